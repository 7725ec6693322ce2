// Peer messages between session workers running in-process, through the test
// relay on loopback: chat lines with their relay between technicians, and
// the elevation request with its answer.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "engine_support.h"
#include "identity.h"
#include "msgs.h"
#include "net.h"
#include "process.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

std::string chat_text(const ChatMessage& m) {
    if (std::holds_alternative<ChatMessage::Open>(m.v)) return "Open";
    if (const auto* t = std::get_if<ChatMessage::Text>(&m.v)) return "Text '" + t->text + "'";
    const auto& n = std::get<ChatMessage::Named>(m.v);
    return "Named '" + n.name + "' '" + n.text + "'";
}

std::string describe_event(const UiEvent& e) {
    if (const auto* c = e.as<UiEvent::Chat>()) return "Chat: " + chat_text(c->message);
    if (e.is<UiEvent::ChatNotify>()) return "ChatNotify";
    return describe(e);
}

// One session worker and the channels the desktop would hold.
class Instance {
public:
    Instance(std::uint16_t relay_port, const std::filesystem::path& home, const std::string& alias = "") {
        Identity ident = identity::new_identity();
        ident.path = home / "Palvero-Remote" / "identity.txt";
        (void)identity::save(ident);
        password = identity::new_password();
        Settings s;
        s.alias = alias;
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        commands = std::move(ctx);
        events = std::move(erx);
        net::WorkerInputs in;
        in.server = ServerAddress{"127.0.0.1", "/ws", relay_port, false};
        in.identity = std::move(ident);
        in.access_password = password;
        in.settings = make_shared_settings(s);
        in.commands = std::move(crx);
        in.events = std::move(etx);
        in.stop = stop;
        in.options.reconnect_delay = 200ms;
        in.options.ping_interval = 1s;
        in.options.connect.connect_timeout = 2s;
        in.options.connect.handshake_recv_timeout = 2s;
        done = std::async(std::launch::async, [in = std::move(in)]() mutable { net::session_worker(std::move(in)); });
        id = expect("Registered: ").substr(12);
    }
    ~Instance() {
        *stop = true;
        commands.reset();
        if (done.valid()) (void)done.wait_for(10s);
    }

    // The first event whose description starts with `prefix`; others are noted and skipped.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            UiEvent e;
            if (events.recv_until(until, e) != RecvStatus::Item) {
                ADD_FAILURE() << "no event \"" << prefix << "\"; seen:\n" << seen_text();
                return {};
            }
            std::string d = describe_event(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return d;
        }
    }
    // True when no event with this prefix arrives within `pause`.
    bool none(const std::string& prefix, std::chrono::milliseconds pause = 500ms) {
        const auto until = std::chrono::steady_clock::now() + pause;
        UiEvent e;
        while (events.recv_until(until, e) == RecvStatus::Item) {
            std::string d = describe_event(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return false;
        }
        return true;
    }
    std::string seen_text() const {
        std::string s;
        for (const auto& d : seen) s += "  " + d + "\n";
        return s;
    }
    void send(SessionCommand c) { (void)commands.send(std::move(c)); }
    void say(const std::string& text) { send(SessionCommand::PeerMessage{msgs::text_chat_message(text)}); }
    // Connects to the host with its password and waits until both ends started.
    void connect_to(Instance& host) {
        send(SessionCommand::Connect{host.id, host.password});
        expect("SessionStarted: ");
    }

    std::string id;
    std::string password;
    CommandSender commands;
    EventReceiver events;
    net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> seen;

private:
    std::future<void> done;
};

struct DispatchE2E : ::testing::Test {
    TempDir appdata;
    ScopedEnv env{"APPDATA", appdata.path().string()};
    TempDir homes;
    Relay relay{{"--max-seconds", "240"}};
    int n = 0;
    DispatchE2E() { std::filesystem::create_directories(appdata.path() / "Palvero-Remote"); }
    std::filesystem::path home() { return homes.path() / std::to_string(++n); }
    ~DispatchE2E() override { net::ELEVATION_ASKED = false; }
};

TEST_F(DispatchE2E, ChatBetweenHostAndViewer) {
    Instance host(relay.port(), home());
    Instance viewer(relay.port(), home());
    viewer.connect_to(host);
    host.expect("SessionStarted: ");

    viewer.say("bom dia");
    EXPECT_EQ(host.expect("Chat: "), "Chat: Text 'bom dia'");
    EXPECT_EQ(host.expect("ChatNotify"), "ChatNotify");

    host.say("olá, pode falar");
    EXPECT_EQ(viewer.expect("Chat: "), "Chat: Text 'olá, pode falar'");
    EXPECT_TRUE(viewer.none("ChatNotify"));
}

TEST_F(DispatchE2E, TechniciansSeeEachOthersLinesUnderTheirIds) {
    Instance host(relay.port(), home());
    Instance t1(relay.port(), home(), "ana-1");
    Instance t2(relay.port(), home(), "bia-2");
    t1.connect_to(host);
    host.expect("SessionStarted: ");
    t2.connect_to(host);
    host.expect("TechnicianJoined");
    const std::string joined =
        fmt::format("Chat: Named 'Palvero' 'O técnico bia-2 ({}) entrou na sessão.'", identity::format_id(t2.id));
    EXPECT_EQ(t1.expect("Chat: "), joined);

    const std::string label = identity::format_id(t2.id);
    t2.say("estou vendo a tela");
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
    Instance host(relay.port(), home());
    Instance t1(relay.port(), home());
    Instance t2(relay.port(), home());
    t1.connect_to(host);
    host.expect("SessionStarted: ");
    t2.connect_to(host);
    host.expect("TechnicianJoined");

    t2.send(SessionCommand::PeerMessage{Bytes{23}});
    EXPECT_EQ(host.expect("Notice: O técnico pediu"),
              "Notice: O técnico pediu acesso de administrador. Confirme o aviso do Windows (UAC).");
    EXPECT_EQ(host.expect("Notice: A elevação"), "Notice: A elevação a administrador foi cancelada ou falhou.");
    EXPECT_EQ(t2.expect("Notice: A elevação"), "Notice: A elevação a administrador não foi concluída.");
    EXPECT_TRUE(t1.none("Notice: A elevação", 1s)) << "only the technician who asked is answered";
    EXPECT_TRUE(net::ELEVATION_ASKED.exchange(false));
}

}  // namespace
