// Two or three session workers in this process bring up the direct link
// through the test relay, strictly on loopback (the relay rewrites the
// announced candidates to 127.0.0.1 and the workers listen on it).
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_instance.h"
#include "engine_support.h"
#include "identity.h"
#include "msgs.h"
#include "net.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const std::string kUp = "Notice: Conexão direta (P2P) ativa.";
const std::string kDown = "Notice: Conexão direta encerrada; usando o servidor.";

// How the tests read events: a plain chat line as "Chat: text".
std::string text_of(const UiEvent& e) {
    if (const auto* c = e.as<UiEvent::Chat>())
        if (const auto* t = std::get_if<ChatMessage::Text>(&c->message.v)) return "Chat: " + t->text;
    return describe(e);
}

// A session worker whose direct links stay on loopback.
struct LoopbackInstance : Instance {
    LoopbackInstance(const ServerAddress& server, const std::filesystem::path& home)
        : Instance(server, home,
                   InstanceConfig{.ping_interval = std::nullopt, .loopback_direct_link = true, .describe = text_of}) {}
};

struct P2pE2E : ::testing::Test {
    EngineHomes homes;
    std::filesystem::path home() { return homes.home(); }
};

TEST_F(P2pE2E, LinkCarriesTrafficAndFallsBackToTheRelay) {
    TestRelay relay;
    LoopbackInstance host(relay.address(), home());
    LoopbackInstance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    host.expect("SessionStarted: ");
    EXPECT_EQ(viewer.expect(kUp), kUp);
    EXPECT_EQ(host.expect(kUp), kUp);
    const int vconn = relay.conn_of(viewer.id);
    const int hconn = relay.conn_of(host.id);

    // Both ways over the link: the peers get the lines, the relay never sees them.
    const Bytes to_host = msgs::text_chat_message("pela conexão direta");
    const Bytes to_viewer = msgs::text_chat_message("de volta, direto");
    viewer.send_peer(to_host);
    host.send_peer(to_viewer);
    EXPECT_EQ(host.expect("Chat: "), "Chat: pela conexão direta");
    EXPECT_EQ(viewer.expect("Chat: "), "Chat: de volta, direto");
    EXPECT_EQ(relay.received(vconn, to_host), 0);
    EXPECT_EQ(relay.received(hconn, to_viewer), 0);

    // The link fails: both sides report it once and go back to the relay.
    EXPECT_GT(cut_direct_links(relay.port()), 0);
    EXPECT_EQ(viewer.expect(kDown), kDown);
    EXPECT_EQ(host.expect(kDown), kDown);
    const Bytes again = msgs::text_chat_message("pelo servidor");
    viewer.send_peer(again);
    EXPECT_EQ(host.expect("Chat: "), "Chat: pelo servidor");
    EXPECT_TRUE(relay.eventually_received(vconn, again));
    EXPECT_TRUE(host.none(kDown, 300ms)) << "one down per link";
    EXPECT_TRUE(viewer.none(kDown, 0ms));
}

TEST_F(P2pE2E, SecondTechnicianGivesTheLinkUp) {
    TestRelay relay;
    LoopbackInstance host(relay.address(), home());
    LoopbackInstance first(relay.address(), home());
    LoopbackInstance second(relay.address(), home());
    host.registered();
    first.registered();
    second.registered();
    first.send(SessionCommand::Connect{host.id, host.password});
    first.expect("SessionStarted: ");
    host.expect("SessionStarted: ");
    first.expect(kUp);
    host.expect(kUp);

    second.send(SessionCommand::Connect{host.id, host.password});
    second.expect("SessionStarted: ");
    host.expect("TechnicianJoined: ");
    EXPECT_EQ(host.expect(kDown), kDown);
    EXPECT_EQ(first.expect(kDown), kDown);

    // From now on the first technician's messages go through the relay.
    const int fconn = relay.conn_of(first.id);
    const Bytes line = msgs::text_chat_message("pelo servidor agora");
    first.send_peer(line);
    EXPECT_TRUE(relay.eventually_received(fconn, line));
    // The newcomer's own set-up never brings a link up with a shared host.
    EXPECT_TRUE(host.none(kUp, 1500ms)) << host.seen_text();
    EXPECT_TRUE(second.none(kUp, 0ms)) << second.seen_text();
}

}  // namespace
