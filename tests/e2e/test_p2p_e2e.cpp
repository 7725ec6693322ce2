// Two or three session workers in this process bring up the direct link
// through the test relay, strictly on loopback (the relay rewrites the
// announced candidates to 127.0.0.1 and the workers listen on it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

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

const std::string kUp = "Notice: Conexão direta (P2P) ativa.";
const std::string kDown = "Notice: Conexão direta encerrada; usando o servidor.";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// As the relay records a binary message: its first 32 bytes in hex and its length.
std::string record_head(const Bytes& m) {
    std::string out;
    for (std::size_t i = 0; i < m.size() && i < 32; ++i) out += fmt::format("{:02x}", m[i]);
    return fmt::format("{}/{}", out, m.size());
}

class TestRelay {
public:
    TestRelay() : relay_({"--record", record_file_.string(), "--max-seconds", "300"}) {
        auto line = relay_.process().wait_line("CONTROL ");
        if (!line) throw std::runtime_error("relay without control port: " + relay_.process().stderr_text());
        control_port_ = static_cast<std::uint16_t>(std::stoi(*line));
    }

    ServerAddress address() const { return ServerAddress{"127.0.0.1", "/ws", relay_.port(), false}; }
    std::uint16_t port() const { return relay_.port(); }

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
    int conn_of(const std::string& id) {
        std::smatch m;
        const std::string state = control(R"({"cmd":"state"})");
        if (std::regex_search(state, m, std::regex("\"" + id + R"(":\s*(\d+))"))) return std::stoi(m[1]);
        return -1;
    }
    // How often the relay received this binary message on a connection.
    int received(int conn, const Bytes& message) {
        const std::string want = record_head(message);
        const std::regex kind(R"("kind":\s*"binary")");
        const std::regex conn_re(fmt::format(R"("conn":\s*{}[,}}])", conn));
        const std::regex head(R"re("head":\s*"([0-9a-f]*)")re");
        const std::regex len(R"re("len":\s*(\d+))re");
        std::istringstream lines(slurp(record_file_));
        int n = 0;
        for (std::string l; std::getline(lines, l);) {
            std::smatch h, k;
            if (std::regex_search(l, kind) && std::regex_search(l, conn_re) && std::regex_search(l, h, head) &&
                std::regex_search(l, k, len) && fmt::format("{}/{}", h[1].str(), k[1].str()) == want)
                ++n;
        }
        return n;
    }
    bool eventually_received(int conn, const Bytes& message, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (received(conn, message) == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    TempDir record_dir_;
    std::filesystem::path record_file_ = record_dir_.path() / "record.jsonl";
    Relay relay_;
    std::uint16_t control_port_ = 0;
};

// One session worker with the channels the desktop would hold.
class Instance {
public:
    Instance(const ServerAddress& server, const std::filesystem::path& home) {
        Identity ident = identity::new_identity();
        ident.path = home / "Palvero-Remote" / "identity.txt";
        (void)identity::save(ident);
        password = identity::new_password();
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        commands = std::move(ctx);
        events = std::move(erx);
        net::WorkerInputs in;
        in.server = server;
        in.identity = std::move(ident);
        in.access_password = password;
        in.settings = make_shared_settings(Settings{});
        in.commands = std::move(crx);
        in.events = std::move(etx);
        in.stop = stop;
        in.options.reconnect_delay = 200ms;
        in.options.connect.connect_timeout = 2s;
        in.options.connect.handshake_recv_timeout = 2s;
        // Listen on loopback only and never probe a route toward the internet.
        in.options.direct_link.listen_address = "127.0.0.1";
        in.options.direct_link.fallback_target = "127.0.0.1";
        in.options.direct_link.limit = 4s;
        done = std::async(std::launch::async, [in = std::move(in)]() mutable { net::session_worker(std::move(in)); });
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
            std::string d = text_of(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return d;
        }
    }
    bool none(const std::string& prefix, std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        UiEvent e;
        while (events.recv_until(until, e) == RecvStatus::Item) {
            std::string d = text_of(e);
            seen.push_back(d);
            if (d.rfind(prefix, 0) == 0) return false;
        }
        return true;
    }
    std::string registered() { return id = expect("Registered: ").substr(12); }
    void send_peer(const Bytes& m) { commands.send(SessionCommand::PeerMessage{m}); }
    void send(SessionCommand c) { commands.send(std::move(c)); }
    std::string seen_text() const {
        std::string s;
        for (const auto& d : seen) s += "  " + d + "\n";
        return s;
    }

    std::string id;
    std::string password;

private:
    static std::string text_of(const UiEvent& e) {
        if (const auto* c = e.as<UiEvent::Chat>())
            if (const auto* t = std::get_if<ChatMessage::Text>(&c->message.v)) return "Chat: " + t->text;
        return describe(e);
    }
    CommandSender commands;
    EventReceiver events;
    net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> seen;
    std::future<void> done;
};

// Cuts, inside this process, every TCP connection between two loopback
// ports that is not a relay connection: the instances' direct links. The
// sockets stay open; their owners see the link fail as on a real network.
int cut_direct_links(std::uint16_t relay_port) {
    int cut = 0;
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        try {
            fds.push_back(std::stoi(e.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    for (const int fd : fds) {
        int type = 0;
        socklen_t tl = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
        if (local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
        if (ntohs(peer.sin_port) == relay_port || ntohs(local.sin_port) == relay_port) continue;
        (void)::shutdown(fd, SHUT_RDWR);
        ++cut;
    }
    return cut;
}

struct P2pE2E : ::testing::Test {
    TempDir appdata;
    ScopedEnv env{"APPDATA", appdata.path().string()};
    TempDir homes;
    int n = 0;
    P2pE2E() { std::filesystem::create_directories(appdata.path() / "Palvero-Remote"); }
    std::filesystem::path home() { return homes.path() / std::to_string(++n); }
};

TEST_F(P2pE2E, LinkCarriesTrafficAndFallsBackToTheRelay) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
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
    Instance host(relay.address(), home());
    Instance first(relay.address(), home());
    Instance second(relay.address(), home());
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
