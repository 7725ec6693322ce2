// Session workers run in-process, driven over their channels like the
// desktop drives them, against the test relay on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "engine_support.h"
#include "identity.h"
#include "msgs.h"
#include "net.h"
#include "process.h"
#include "sockets.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The relay with its control port.
class TestRelay {
public:
    explicit TestRelay(std::vector<std::string> args = {}) : relay_(with_record(std::move(args))) {
        auto line = relay_.process().wait_line("CONTROL ");
        if (!line) throw std::runtime_error("relay without control port: " + relay_.process().stderr_text());
        control_port_ = static_cast<std::uint16_t>(std::stoi(*line));
    }

    ServerAddress address() const { return ServerAddress{"127.0.0.1", "/ws", relay_.port(), false}; }

    // One control request; the reply line.
    std::string control(const std::string& request) {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(control_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
        sockets::set_recv_timeout(s.get(), 15s);
        const std::string line = request + "\n";
        if (!sockets::send_all(s.get(), as_bytes(line))) return "";
        std::string reply;
        char buf[4096];
        while (reply.find('\n') == std::string::npos) {
            const long n = sockets::recv_some(s.get(), buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        return reply;
    }
    static bool ok(const std::string& reply) { return std::regex_search(reply, std::regex(R"("ok":\s*true)")); }
    bool wait(const std::string& conditions, int seconds = 5) {
        return ok(control(fmt::format(R"({{"cmd":"wait",{},"timeout":{}}})", conditions, seconds)));
    }

    // "hexhead/length" of the binary messages the relay received on a connection.
    std::vector<std::string> binary_heads(int conn) {
        std::vector<std::string> out;
        std::istringstream lines(slurp(record_path_));
        std::string l;
        const std::regex kind(R"("kind":\s*"binary")");
        const std::regex conn_re(fmt::format(R"("conn":\s*{}[,}}])", conn));
        const std::regex head(R"re("head":\s*"([0-9a-f]*)")re");
        const std::regex len(R"re("len":\s*(\d+))re");
        for (; std::getline(lines, l);) {
            std::smatch m, n;
            if (std::regex_search(l, kind) && std::regex_search(l, conn_re) && std::regex_search(l, m, head) &&
                std::regex_search(l, n, len))
                out.push_back(fmt::format("{}/{}", m[1].str(), n[1].str()));
        }
        return out;
    }
    // The relay's connection number of a registered ID.
    int conn_of(const std::string& id) {
        const std::string state = control(R"({"cmd":"state"})");
        std::smatch m;
        if (std::regex_search(state, m, std::regex("\"" + id + R"(":\s*(\d+))"))) return std::stoi(m[1]);
        return -1;
    }
    const std::filesystem::path& record() const { return record_path_; }

private:
    std::vector<std::string> with_record(std::vector<std::string> args) {
        record_path_ = record_dir_.path() / "record.jsonl";
        args.insert(args.end(), {"--record", record_path_.string(), "--max-seconds", "300"});
        return args;
    }
    TempDir record_dir_;
    std::filesystem::path record_path_;
    Relay relay_;
    std::uint16_t control_port_ = 0;
};

// One session worker and the channels the desktop would hold.
class Instance {
public:
    Instance(const ServerAddress& server, const std::filesystem::path& home, const std::string& alias = "",
             const std::string& fixed_password = "") {
        Identity ident = identity::new_identity();
        ident.path = home / "Palvero-Remote" / "identity.txt";
        (void)identity::save(ident);
        password = identity::new_password();
        Settings s;
        s.alias = alias;
        s.fixed_password = fixed_password;
        settings = make_shared_settings(s);
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        commands = std::move(ctx);
        events = std::move(erx);
        net::WorkerInputs in;
        in.server = server;
        in.identity = std::move(ident);
        in.access_password = password;
        in.settings = settings;
        in.commands = std::move(crx);
        in.events = std::move(etx);
        in.stop = stop;
        in.options.reconnect_delay = 200ms;
        in.options.ping_interval = 1s;
        in.options.connect.connect_timeout = 2s;
        in.options.connect.handshake_recv_timeout = 2s;
        done = std::async(std::launch::async, [in = std::move(in)]() mutable { net::session_worker(std::move(in)); });
    }
    ~Instance() {
        *stop = true;
        commands.reset();  // the command loop ends and closes the connection
        if (done.valid()) (void)done.wait_for(10s);
    }

    // The first event whose description starts with `prefix`, waiting a few
    // seconds; other events are noted and skipped.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            UiEvent e;
            if (events.recv_until(until, e) != RecvStatus::Item) {
                ADD_FAILURE() << "no event \"" << prefix << "\"; seen:\n" << seen_text();
                return {};
            }
            last = e;
            std::string d = describe(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return d;
        }
    }
    // True when no event with this prefix arrives within `pause`.
    bool none(const std::string& prefix, std::chrono::milliseconds pause = 500ms) {
        const auto until = std::chrono::steady_clock::now() + pause;
        UiEvent e;
        while (events.recv_until(until, e) == RecvStatus::Item) {
            std::string d = describe(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return false;
        }
        return true;
    }
    std::string registered() {
        id = expect("Registered: ").substr(12);
        return id;
    }
    void send(SessionCommand c) { commands.send(std::move(c)); }
    std::string seen_text() const {
        std::string s;
        for (const auto& d : seen) s += "  " + d + "\n";
        return s;
    }

    std::string id;
    std::string password;
    SettingsRef settings;
    CommandSender commands;
    EventReceiver events;
    net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> seen;
    UiEvent last;

private:
    std::future<void> done;
};

struct EngineE2E : ::testing::Test {
    TempDir appdata;
    ScopedEnv env{"APPDATA", appdata.path().string()};
    TempDir homes;
    int n = 0;
    // The data folder, where the connection log goes (it is never made by the log itself).
    EngineE2E() { std::filesystem::create_directories(appdata.path() / "Palvero-Remote"); }
    std::filesystem::path home() { return homes.path() / std::to_string(++n); }
    std::filesystem::path log_file() const { return appdata.path() / "Palvero-Remote" / "conexao.txt"; }
};

Bytes msgs_line(const std::string& text) { return msgs::named_chat_message("Palvero", text); }

// As the relay records a binary message: its first 32 bytes in hex and its length.
std::string hex_head(std::uint8_t a, std::uint8_t b, const Bytes& rest) {
    Bytes all{a, b};
    all.insert(all.end(), rest.begin(), rest.end());
    std::string out;
    for (std::size_t i = 0; i < all.size() && i < 32; ++i) out += fmt::format("{:02x}", all[i]);
    return fmt::format("{}/{}", out, all.size());
}

std::string session_of(const std::string& described) {
    // "SessionStarted: {session} ..." / "IncomingRequest: {session} from ..."
    const auto a = described.find(": ") + 2;
    return described.substr(a, described.find(' ', a) - a);
}

TEST_F(EngineE2E, StatusTextsReconnectAndTheLogLine) {
    TestRelay relay;
    Instance a(relay.address(), home());
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    const std::string id = a.registered();
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(1): Online · test-relay 1.0 (build 1)");
    EXPECT_NE(a.expect("ServerStatus(1): Online · ping "), "");
    ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"drop","id":")" + id + "\"}")));
    const std::string lost = a.expect("ServerStatus(2)");
    EXPECT_EQ(lost.rfind("ServerStatus(2): Sem conexão: ", 0), 0u) << lost;
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    EXPECT_EQ(a.registered(), id);
    const std::string error = lost.substr(std::string("ServerStatus(2): Sem conexão: ").size());
    const std::string log = slurp(log_file());
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d v0\.17\.6 )" + id +
                                                 R"( principal online \d+s, sem atendimento: )" +
                                                 std::regex_replace(error, std::regex(R"([()\[\].*+?^$\\|{}])"),
                                                                    R"(\$&)") +
                                                 "\n")))
        << log;
}

TEST_F(EngineE2E, RefusedRegistrationLeavesNoLogLine) {
    TestRelay relay({"--register-error", "banido"});
    Instance a(relay.address(), home());
    EXPECT_EQ(a.expect("ServerStatus(2)"), "ServerStatus(2): Sem conexão: o servidor recusou o registro: banido");
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(EngineE2E, IdInUseDrawsANewIdentity) {
    TestRelay relay({"--id-in-use-count", "1"});
    const auto h = home();
    Instance a(relay.address(), h);
    const std::string first_file = slurp(h / "Palvero-Remote" / "identity.txt");
    const std::string id = a.registered();
    EXPECT_NE(first_file.substr(0, 9), id);
    EXPECT_EQ(slurp(h / "Palvero-Remote" / "identity.txt").substr(0, 10), id + "\n");
}

TEST_F(EngineE2E, AutoAcceptByAccessPassword) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("ConnectPending: ");
    const std::string started = viewer.expect("SessionStarted: ");
    EXPECT_EQ(started, "SessionStarted: " + session_of(started) + " " + host.id + " '' viewer");
    ASSERT_NE(viewer.last.as<UiEvent::SessionStarted>()->viewer, nullptr);
    EXPECT_EQ(host.expect("SessionStarted: "),
              "SessionStarted: " + session_of(started) + " " + viewer.id + " '' host");
    EXPECT_TRUE(host.none("IncomingRequest"));
    // The viewer's first peer messages are exactly its capabilities and feature bits.
    const int vconn = relay.conn_of(viewer.id);
    EXPECT_EQ(relay.binary_heads(vconn), (std::vector<std::string>{"0602/2", "1b00000000/5"}));

    // End from the viewer: the host hears of it.
    viewer.send(SessionCommand::End{session_of(started)});
    EXPECT_EQ(host.expect("SessionEnded"), "SessionEnded: peer_ended");
    EXPECT_TRUE(relay.wait(R"("sessions":0)"));
}

TEST_F(EngineE2E, FixedPasswordAndBadPassword) {
    TestRelay relay;
    Instance host(relay.address(), home(), "", "sempre-123");
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, "errada"});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " bad_password");
    EXPECT_EQ(host.expect("Notice"), "Notice: " + identity::format_id(viewer.id) + " tentou acessar com a senha errada.");
    viewer.send(SessionCommand::Connect{host.id, "sempre-123"});
    viewer.expect("SessionStarted: ");
    host.expect("SessionStarted: ");
}

TEST_F(EngineE2E, AskTheUserAcceptAndRefuse) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();

    viewer.send(SessionCommand::Connect{host.id, ""});
    std::string asked = host.expect("IncomingRequest");
    EXPECT_EQ(asked, "IncomingRequest: " + session_of(asked) + " from " + viewer.id);
    host.send(SessionCommand::Answer{session_of(asked), false});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " rejected");

    viewer.send(SessionCommand::Connect{host.id, ""});
    asked = host.expect("IncomingRequest");
    host.send(SessionCommand::Answer{session_of(asked), true});
    viewer.expect("SessionStarted: " + session_of(asked));
    host.expect("SessionStarted: " + session_of(asked));
}

TEST_F(EngineE2E, WithdrawnRequestIsCancelled) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, ""});
    const std::string pending = viewer.expect("ConnectPending: ");
    const std::string asked = host.expect("IncomingRequest");
    viewer.send(SessionCommand::End{session_of(pending)});
    EXPECT_EQ(host.expect("IncomingCancelled"), "IncomingCancelled: " + session_of(asked));
}

TEST_F(EngineE2E, OutdatedHostRefusesEveryRequest) {
    TestRelay relay({"--latest", "0.18.0"});
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    EXPECT_EQ(host.expect("UpdateAvailable"), "UpdateAvailable: '0.18.0' '' ''");
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " target_outdated");
    EXPECT_EQ(host.expect("Notice"),
              "Notice: " + identity::format_id(viewer.id) +
                  " tentou acessar, mas esta versão está desatualizada: atualize o Palvero Remote para aceitar "
                  "conexões.");
}

TEST_F(EngineE2E, ThreeInstancesWithSlots) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance t1(relay.address(), home(), "ana-1");
    Instance t2(relay.address(), home(), "bia-2");
    host.registered();
    t1.registered();
    t2.registered();
    t1.send(SessionCommand::Connect{host.id, host.password});
    const std::string s1 = session_of(t1.expect("SessionStarted: "));
    EXPECT_EQ(host.expect("SessionStarted: "), "SessionStarted: " + s1 + " " + t1.id + " 'ana-1' host");
    t2.send(SessionCommand::Connect{host.id, host.password});
    const std::string s2 = session_of(t2.expect("SessionStarted: "));
    EXPECT_EQ(host.expect("TechnicianJoined"), "TechnicianJoined: " + s2 + " " + t2.id + " 'bia-2'");
    EXPECT_TRUE(host.none("SessionStarted"));

    // The host told technician 1 (slot 1), and only it, that technician 2 joined.
    const int hconn = relay.conn_of(host.id);
    const Bytes joined = msgs_line("O técnico bia-2 (" + identity::format_id(t2.id) + ") entrou na sessão.");
    auto heads = relay.binary_heads(hconn);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), "1b00000000/5"), 2) << "feature bits at each start";
    EXPECT_EQ(std::count(heads.begin(), heads.end(), hex_head(31, 1, joined)), 1);
    EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.rfind("1f02", 0) == 0; }),
              0)
        << "the newcomer is not told of itself";

    // Technician 2 ends: technician 1 is told; the stream goes on.
    t2.send(SessionCommand::End{s2});
    EXPECT_EQ(host.expect("TechnicianLeft"), "TechnicianLeft: " + s2);
    EXPECT_TRUE(relay.wait(R"("sessions":1)"));
    const Bytes left = msgs_line("O técnico bia-2 (" + identity::format_id(t2.id) + ") saiu da sessão.");
    heads = relay.binary_heads(hconn);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), hex_head(31, 1, left)), 1);

    // Technician 1's socket dies: the last session ends.
    ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"drop","id":")" + t1.id + "\"}")));
    EXPECT_EQ(host.expect("SessionEnded"), "SessionEnded: peer_offline");
}

TEST_F(EngineE2E, ReconnectAfterANicknameChange) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    {
        std::lock_guard lk(host.settings->mu);
        host.settings->s.alias = "loja-centro";
    }
    host.send(SessionCommand::Reconnect{});
    EXPECT_EQ(host.registered(), host.id);
    EXPECT_TRUE(host.none("Notice: O apelido")) << host.seen_text();
    viewer.send(SessionCommand::Connect{"LOJA-CENTRO", host.password});
    viewer.expect("SessionStarted: ");
    EXPECT_NE(host.expect("SessionStarted: "), "");

    // A second computer asking for the same nickname is told to connect by ID.
    Instance other(relay.address(), home(), "loja-centro");
    other.registered();
    EXPECT_EQ(other.expect("Notice"),
              "Notice: O apelido \"loja-centro\" já está em uso por outro computador. Conecte por ID.");
}

TEST_F(EngineE2E, PresenceOnAndOff) {
    {
        TestRelay relay;
        Instance a(relay.address(), home());
        Instance b(relay.address(), home());
        a.registered();
        b.registered();
        a.send(SessionCommand::PresenceQuery{{"100000001", b.id}});
        EXPECT_EQ(a.expect("PresenceOnline"), "PresenceOnline: [" + b.id + "]");
    }
    {
        TestRelay relay({"--no-presence"});
        Instance a(relay.address(), home());
        a.registered();
        a.send(SessionCommand::PresenceQuery{{"100000001"}});
        EXPECT_TRUE(a.none("PresenceOnline"));
    }
}

TEST_F(EngineE2E, ConnectWithoutAServerGetsTheNotice) {
    TestRelay relay({"--register-error", "x"});
    Instance a(relay.address(), home());
    a.expect("ServerStatus(2)");
    a.send(SessionCommand::Connect{"123456789", ""});
    EXPECT_EQ(a.expect("Notice"), "Notice: Sem conexão com o servidor. Tente de novo.");
}

}  // namespace
