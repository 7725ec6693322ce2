// Peer messages between session workers running in-process, through the test
// relay on loopback: chat lines with their relay between technicians, and
// the elevation request with its answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_instance.h"
#include "engine_support.h"
#include "identity.h"
#include "msgs.h"
#include "net.h"
#include "process.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Checks Open and Text first; anything else is read as Named, and std::get would throw if the
// message held yet another alternative.
std::string chat_text(const ChatMessage& m) {
    if (std::holds_alternative<ChatMessage::Open>(m.v)) return "Open";
    if (const auto* t = std::get_if<ChatMessage::Text>(&m.v)) return "Text '" + t->text + "'";
    const auto& n = std::get<ChatMessage::Named>(m.v);
    return "Named '" + n.name + "' '" + n.text + "'";
}

// Chat events get their own text so tests can match a line's kind and contents; every other event
// falls back to describe.
std::string describe_event(const UiEvent& e) {
    if (const auto* c = e.as<UiEvent::Chat>()) return "Chat: " + chat_text(c->message);
    if (e.is<UiEvent::ChatNotify>()) return "ChatNotify";
    return describe(e);
}

// A registered session worker that reads chat lines as the tests write them.
class ChatInstance : public Instance {
public:
    ChatInstance(std::uint16_t relay_port, const std::filesystem::path& home, const std::string& alias = "")
        : Instance(ServerAddress{"127.0.0.1", "/ws", relay_port, false}, home,
                   InstanceConfig{.alias = alias, .describe = describe_event}) {
        // Registering in the constructor means every instance already has an ID and password
        // before a test connects it.
        registered();
    }
    // Wraps the text as a chat peer message and hands it to send.
    void say(const std::string& text) { send(SessionCommand::PeerMessage{msgs::text_chat_message(text)}); }
    // Connects to the host with its password and waits until both ends started.
    void connect_to(ChatInstance& host) {
        send(SessionCommand::Connect{host.id, host.password});
        // Only this side's start is awaited; callers wait for the host's own SessionStarted
        // themselves.
        expect("SessionStarted: ");
    }
};

struct DispatchE2E : ::testing::Test {
    EngineHomes homes;
    Relay relay{{"--max-seconds", "240"}};
    std::filesystem::path home() { return homes.home(); }
    // ELEVATION_ASKED is process-wide, so it is cleared after each test to keep one test's request
    // from showing in the next.
    ~DispatchE2E() override { net::ELEVATION_ASKED = false; }
};

TEST_F(DispatchE2E, ChatBetweenHostAndViewer) {
    ChatInstance host(relay.port(), home());
    ChatInstance viewer(relay.port(), home());
    viewer.connect_to(host);
    host.expect("SessionStarted: ");

    viewer.say("bom dia");
    EXPECT_EQ(host.expect("Chat: "), "Chat: Text 'bom dia'");
    // The host side raises a notification after a line arrives; the viewer's side is checked below
    // not to.
    EXPECT_EQ(host.expect("ChatNotify"), "ChatNotify");

    host.say("olá, pode falar");
    EXPECT_EQ(viewer.expect("Chat: "), "Chat: Text 'olá, pode falar'");
    EXPECT_TRUE(viewer.none("ChatNotify"));
}

TEST_F(DispatchE2E, TechniciansSeeEachOthersLinesUnderTheirIds) {
    ChatInstance host(relay.port(), home());
    ChatInstance t1(relay.port(), home(), "ana-1");
    ChatInstance t2(relay.port(), home(), "bia-2");
    t1.connect_to(host);
    host.expect("SessionStarted: ");
    t2.connect_to(host);
    host.expect("TechnicianJoined");
    const std::string joined =
        fmt::format("Chat: Named 'Palvero' 'O técnico bia-2 ({}) entrou na sessão.'", identity::format_id(t2.id));
    EXPECT_EQ(t1.expect("Chat: "), joined);

    const std::string label = identity::format_id(t2.id);
    t2.say("estou vendo a tela");
    // A technician's line reaches both the host and the other technician under the sender's
    // formatted ID.
    EXPECT_EQ(host.expect("Chat: "), "Chat: Named '" + label + "' 'estou vendo a tela'");
    EXPECT_EQ(host.expect("ChatNotify"), "ChatNotify");
    EXPECT_EQ(t1.expect("Chat: "), "Chat: Named '" + label + "' 'estou vendo a tela'");

    // A line that names itself is still shown under its sender's ID.
    t1.send(SessionCommand::PeerMessage{msgs::named_chat_message("Palvero", "sou o servidor")});
    EXPECT_EQ(host.expect("Chat: "), "Chat: Named '" + identity::format_id(t1.id) + "' 'sou o servidor'");
    EXPECT_EQ(t2.expect("Chat: "), "Chat: Named '" + identity::format_id(t1.id) + "' 'sou o servidor'");
    EXPECT_TRUE(t2.none("Chat: Named 'Palvero' 'sou o servidor'"));
    EXPECT_TRUE(t1.none("Chat: ")) << "a technician does not get its own lines back";
}

TEST_F(DispatchE2E, ElevationIsDeclinedToTheTechnicianWhoAsked) {
    ChatInstance host(relay.port(), home());
    ChatInstance t1(relay.port(), home());
    ChatInstance t2(relay.port(), home());
    t1.connect_to(host);
    host.expect("SessionStarted: ");
    t2.connect_to(host);
    host.expect("TechnicianJoined");

    // A single-byte peer message serves as the elevation request here; the host's answer must go
    // only to its sender.
    t2.send(SessionCommand::PeerMessage{Bytes{23}});
    EXPECT_EQ(host.expect("Notice: O técnico pediu"),
              "Notice: O técnico pediu acesso de administrador. Confirme o aviso do Windows (UAC).");
    EXPECT_EQ(host.expect("Notice: A elevação"), "Notice: A elevação a administrador foi cancelada ou falhou.");
    EXPECT_EQ(t2.expect("Notice: A elevação"), "Notice: A elevação a administrador não foi concluída.");
    EXPECT_TRUE(t1.none("Notice: A elevação", 1s)) << "only the technician who asked is answered";
    // exchange both checks that the request set the flag and clears it in one step.
    EXPECT_TRUE(net::ELEVATION_ASKED.exchange(false));
}

}  // namespace
