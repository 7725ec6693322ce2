// What the person at a host reads in the home window's status bar while a
// technician is connected, with the host's real engine behind the desktop's
// logic: over a direct link and through the relay alone, the bar names who is
// watching, a notice standing in its place for a few seconds only, and a file
// given up is read there before the next file's news.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "engine_instance.h"
#include "engine_support.h"
#include "host_bar.h"
#include "identity.h"
#include "msgs.h"
#include "sha256.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// A technician connected to the host, both able to set up the direct link.
struct LinkablePair {
    TestRelay relay;
    Instance host, viewer;
    std::string session;  // as the technician's engine named it

    explicit LinkablePair(EngineHomes& homes)
        : host(relay.address(), homes.home(), InstanceConfig{.loopback_direct_link = true}),
          viewer(relay.address(), homes.home(), InstanceConfig{.loopback_direct_link = true}) {
        host.registered();
        viewer.registered();
        viewer.send(SessionCommand::Connect{host.id, host.password});
        viewer.expect("SessionStarted: ");
        if (const auto* started = viewer.last.as<UiEvent::SessionStarted>()) session = started->session;
    }
};

struct HostStatusE2E : host_bar::HostBarTest {
    // Hands the host engine's events to the desktop until `count` of them
    // contain `text` (bounded).
    bool seen(Instance& host, const std::string& text, std::size_t count, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            tick();
            if (std::size_t(std::count_if(host.seen.begin(), host.seen.end(), [&](const std::string& e) {
                    return e.find(text) != std::string::npos;
                })) >= count)
                return true;
            UiEvent e;
            if (host.events.recv_until(std::min(std::chrono::steady_clock::now() + 50ms, deadline), e) ==
                RecvStatus::Item) {
                hand_over(host, std::move(e));
            } else if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "status: " << status() << "\nevents:\n" << host.seen_text();
                return false;
            }
        }
    }
    // The bar's texts, each once in the order shown, while the host engine's
    // events are handed to the desktop, until `after` of the desktop's time
    // has passed since the session's end (bounded). That time passes only
    // while no event comes.
    std::vector<std::string> bars_until_after_end(Instance& host, Clock::duration after) {
        std::vector<std::string> out;
        std::optional<Clock::time_point> ended_at;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            tick();
            if (const std::string now = status(); out.empty() || out.back() != now) out.push_back(now);
            if (ended_at && clock->now() - *ended_at >= after) return out;
            UiEvent e;
            if (host.events.recv_until(std::min(std::chrono::steady_clock::now() + 50ms, deadline), e) ==
                RecvStatus::Item) {
                const bool end = e.as<UiEvent::SessionEnded>() != nullptr;
                hand_over(host, std::move(e));
                if (end) ended_at = clock->now();
            } else if (ended_at) {
                clock->advance(100ms);
            }
        }
        ADD_FAILURE() << "no end within the time\nevents:\n" << host.seen_text();
        return out;
    }
};

TEST_F(HostStatusE2E, OverTheDirectLinkTheBarSaysWhoIsWatching) {
    LinkablePair pair(homes);
    Instance& host = pair.host;
    Instance& viewer = pair.viewer;
    // First the bar says who is watching ...
    ASSERT_TRUE(shows(host, watching(viewer)));
    clock->advance(5s);
    // ... then the link's notice stands in its place for a moment ...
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
    clock->advance(5s);
    // Someone else's wrong passwords are told as one notice, counted, which
    // then gives the bar back to who is watching for as long again.
    const std::string wrong = "3|1|Encerrar|" + identity::format_id(guesser.id) + " tentou acessar com a senha errada.";
    const auto guess = [&] {
        guesser.send(SessionCommand::Connect{host.id, "errada"});
        guesser.expect("ConnectRefused");
    };
    guess();
    ASSERT_TRUE(shows(host, wrong));
    guess();
    guess();
    ASSERT_TRUE(shows(host, wrong + " (3 vezes)"));
    clock->advance(5s);
    EXPECT_TRUE(shows(host, watching(viewer)));
    guess();
    ASSERT_TRUE(seen(host, "tentou acessar com a senha errada.", 4));
    EXPECT_EQ(status(), watching(viewer)) << "who is watching holds the bar between two notices";
    clock->advance(5s);
    EXPECT_TRUE(shows(host, wrong));
    clock->advance(5s);
    EXPECT_TRUE(shows(host, watching(viewer)));
}

// A technician sends half a file, then starts another: the host's engine
// gives the first up and says so, and the second comes whole a moment later.
// The person at the host reads the failure, not the next file's progress.
TEST_F(HostStatusE2E, AFileGivenUpForTheNextIsReadOnTheBar) {
    TestRelay relay({"--no-p2p-forward"});
    Instance host(relay.address(), homes.home());
    Instance viewer(relay.address(), homes.home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    ASSERT_TRUE(shows(host, watching(viewer)));
    clock->advance(5s);

    const Bytes half(2000, 'a'), second(3000, 'b');
    viewer.send_peer(*msgs::file_start_message(1, 4000, msgs::kAbortOnRefusal, "", "um.bin"));
    viewer.send_peer(msgs::file_chunk_message(1, half));
    viewer.send_peer(*msgs::file_start_message(2, second.size(), msgs::kAbortOnRefusal, "", "segundo.bin"));
    viewer.send_peer(msgs::file_chunk_message(2, second));
    viewer.send_peer(msgs::file_end_message(2, sha256::of(second)));

    // The bar after each of the second file's events, up to its end.
    const std::string failed = "3|1|Encerrar|um.bin: o arquivo chegou incompleto: outro envio começou antes do fim";
    std::vector<std::string> bars;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (bool done = false; !done;) {
        UiEvent e;
        if (host.events.recv_until(deadline, e) != RecvStatus::Item) {
            ADD_FAILURE() << "events:\n" << host.seen_text();
            break;
        }
        host.seen.push_back(describe(e));
        const auto* t = std::get_if<UiEvent::Transfer>(&e.v);
        const bool of_second =
            t && std::visit([](const auto& x) { return x.name == "segundo.bin"; }, t->event.v);
        done = t && of_second && std::holds_alternative<TransferEvent::Done>(t->event.v);
        app::handle_session_event(state, std::move(e));
        tick();
        if (of_second) bars.push_back(status());
    }
    ASSERT_GE(bars.size(), 2u) << "its first progress and its end";
    for (const std::string& bar : bars) EXPECT_EQ(bar, failed);

    clock->advance(5s);
    EXPECT_TRUE(shows(host, watching(viewer)));
    clock->advance(5s);
    tick();
    EXPECT_TRUE(status().starts_with("3|1|Encerrar|Arquivo recebido: ")) << status();
    EXPECT_TRUE(status().ends_with("/segundo.bin")) << status();
}

// The technician ends a session that ran over the direct link, while the
// link's start still holds the bar. The link's end reaches the host before
// or after the relay's "ended", or drops a moment before: from the end on,
// for 10 s, the bar says that the session ended, and nothing says it goes on.
TEST_F(HostStatusE2E, AfterASessionOverTheDirectLinkTheBarSaysItEnded) {
    const std::string ended = "3|0||O outro lado encerrou a sessão.";
    for (const bool link_drops_first : {false, true}) {
        SCOPED_TRACE(link_drops_first ? "the link drops just before the end" : "the technician ends it");
        state = start(std::nullopt);
        LinkablePair pair(homes);
        ASSERT_TRUE(shows(pair.host, watching(pair.viewer)));
        clock->advance(5s);
        ASSERT_TRUE(shows(pair.host, "3|1|Encerrar|Conexão direta (P2P) ativa."));
        if (link_drops_first) {
            ASSERT_GT(cut_direct_links(pair.relay.port()), 0);
            ASSERT_TRUE(seen(pair.host, "Notice: Conexão direta encerrada; usando o servidor.", 1));
        }
        pair.viewer.send(SessionCommand::End{pair.session});

        const std::vector<std::string> bars = bars_until_after_end(pair.host, 10s);
        const auto end = std::find(bars.begin(), bars.end(), ended);
        ASSERT_NE(end, bars.end()) << fmt::format("{}", fmt::join(bars, "\n"));
        EXPECT_EQ(std::vector<std::string>(end, bars.end()), std::vector<std::string>{ended})
            << fmt::format("{}", fmt::join(bars, "\n")) << "\nevents:\n" << pair.host.seen_text();
    }
}

}  // namespace
