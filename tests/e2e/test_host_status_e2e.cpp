// What the person at a host reads in the home window's status bar while a
// technician is connected, with the host's real engine behind the desktop's
// logic: over a direct link and through the relay alone, the bar names who is
// watching, a notice standing in its place for a few seconds only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "../unit/test_app_rig.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "identity.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

struct HostStatusE2E : app_rig::AppTest {
    EngineHomes homes;

    // Hands the host engine's events to the desktop, as the UI tick does,
    // until the status bar says `want` (bounded).
    bool shows(Instance& host, const std::string& want, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            tick();
            if (status() == want) return true;
            UiEvent e;
            const auto slice = std::min(std::chrono::steady_clock::now() + 50ms, deadline);
            const RecvStatus got = host.events.recv_until(slice, e);
            if (got == RecvStatus::Item) {
                host.seen.push_back(describe(e));
                app::handle_session_event(state, std::move(e));
            } else if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "status: " << status() << "\nevents:\n" << host.seen_text();
                return false;
            }
        }
    }
    std::string watching(const Instance& viewer) {
        return "0|1|Encerrar|O técnico " + identity::format_id(viewer.id) + " está vendo e controlando esta tela.";
    }
};

TEST_F(HostStatusE2E, OverTheDirectLinkTheBarSaysWhoIsWatching) {
    TestRelay relay;
    const InstanceConfig config{.loopback_direct_link = true};
    Instance host(relay.address(), homes.home(), config);
    Instance viewer(relay.address(), homes.home(), config);
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    // The link's notice may stand in the bar's place for a moment ...
    ASSERT_TRUE(shows(host, "3|1|Encerrar|Conexão direta (P2P) ativa."));
    clock->advance(5s);
    // ... and then the bar says who is watching, for as long as the session lasts.
    EXPECT_TRUE(shows(host, watching(viewer)));
    clock->advance(10min);
    EXPECT_TRUE(shows(host, watching(viewer)));
}

TEST_F(HostStatusE2E, ThroughTheRelayTheBarSaysWhoIsWatching) {
    TestRelay relay({"--no-p2p-forward"});
    Instance host(relay.address(), homes.home());
    Instance viewer(relay.address(), homes.home());
    Instance guesser(relay.address(), homes.home());
    host.registered();
    viewer.registered();
    guesser.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    ASSERT_TRUE(shows(host, watching(viewer)));
    // Someone else's wrong password is told, then gives the bar back.
    guesser.send(SessionCommand::Connect{host.id, "errada"});
    ASSERT_TRUE(shows(host, "3|1|Encerrar|" + identity::format_id(guesser.id) + " tentou acessar com a senha errada."));
    clock->advance(5s);
    EXPECT_TRUE(shows(host, watching(viewer)));
}

}  // namespace
