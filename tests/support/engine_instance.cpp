/*
 * Drives end-to-end engine tests: a relay process whose control port and record file the test
 * reads, and session workers run on threads of this process. TestRelay learns the control port
 * from the relay's output, sends one-line JSON requests to it and reads the record file with
 * regular expressions to see which binary messages arrived on which connection. Instance saves a
 * fresh identity, wires the command and event channels and starts the worker; expect() and none()
 * then read its events as text. cut_direct_links() breaks the instances' loopback links without
 * closing their sockets.
 */
#include "engine_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_support.h"
#include "eventually.h"
#include "identity.h"
#include "sockets.h"
#include "temp_home.h"

using namespace std::chrono_literals;

namespace testing_support {

// Example: bytes 01 ab give "01ab/2"; a 40-byte message gives the hex of its first 32 bytes, then
// "/40".
std::string record_head(const Bytes& message) {
    std::string out;
    for (std::size_t i = 0; i < message.size() && i < 32; ++i) out += fmt::format("{:02x}", message[i]);
    return fmt::format("{}/{}", out, message.size());
}

// std::stoi throws when the text from the CONTROL line does not start with a number.
TestRelay::TestRelay(std::vector<std::string> args) : relay_(with_record(std::move(args))) {
    auto line = relay_.process().wait_line("CONTROL ");
    if (!line) throw std::runtime_error("relay without control port: " + relay_.process().stderr_text());
    control_port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

// The record options go after the caller's arguments.
std::vector<std::string> TestRelay::with_record(std::vector<std::string> args) const {
    args.insert(args.end(), {"--record", record_file_.string(), "--max-seconds", "300"});
    return args;
}

ServerAddress TestRelay::address() const { return ServerAddress{"127.0.0.1", "/ws", relay_.port(), false}; }

// std::nullopt marks variables the program must not take from the test's environment, so the
// test's APPDATA cannot leak into it.
std::map<std::string, std::optional<std::string>> TestRelay::desktop_env(const std::filesystem::path& home,
                                                                         const std::string& display) const {
    return {{"HOME", home.string()},
            {"DISPLAY", display},
            {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", port())},
            {"APPDATA", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"PALVERO_SNAPSHOT_PAGES", std::nullopt}};
}

// Every failure, whether connecting or sending, yields an empty reply, which ok() rejects.
std::string TestRelay::control(const std::string& request) {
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
    // Reads until a newline arrives or recv ends (closed, error or the 15 s timeout); bytes after
    // the newline stay in the reply.
    while (reply.find('\n') == std::string::npos) {
        const long n = sockets::recv_some(s.get(), buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

bool TestRelay::ok(const std::string& reply) { return std::regex_search(reply, std::regex(R"("ok":\s*true)")); }

// conditions are JSON members without braces, e.g. "a":1 gives {"cmd":"wait","a":1,"timeout":30};
// the doubled braces in the format string are literal ones.
bool TestRelay::wait(const std::string& conditions, int seconds) {
    return ok(control(fmt::format(R"({{"cmd":"wait",{},"timeout":{}}})", conditions, seconds)));
}

std::vector<std::string> TestRelay::binary_heads(int conn) {
    std::vector<std::string> out;
    // The whole record is read again on each call.
    std::istringstream lines(slurp(record_file_));
    const std::regex kind(R"("kind":\s*"binary")");
    // The comma or closing brace after the number keeps conn 1 from matching a line of conn 12.
    const std::regex conn_re(fmt::format(R"("conn":\s*{}[,}}])", conn));
    const std::regex head(R"re("head":\s*"([0-9a-f]*)")re");
    const std::regex len(R"re("len":\s*(\d+))re");
    for (std::string l; std::getline(lines, l);) {
        std::smatch m, n;
        if (std::regex_search(l, kind) && std::regex_search(l, conn_re) && std::regex_search(l, m, head) &&
            std::regex_search(l, n, len))
            out.push_back(fmt::format("{}/{}", m[1].str(), n[1].str()));
    }
    return out;
}

int TestRelay::received(int conn, const Bytes& message) {
    const auto heads = binary_heads(conn);
    // Messages that share their first 32 bytes and their length count as the same message.
    return static_cast<int>(std::count(heads.begin(), heads.end(), record_head(message)));
}

bool TestRelay::eventually_received(int conn, const Bytes& message, std::chrono::milliseconds limit) {
    // Each look reads the relay's whole record.
    return eventually([&] { return received(conn, message) > 0; }, limit, 50ms);
}

// -1 when the state reply has no number for this ID, including when the control request fails.
int TestRelay::conn_of(const std::string& id) {
    const std::string state = control(R"({"cmd":"state"})");
    std::smatch m;
    if (std::regex_search(state, m, std::regex("\"" + id + R"(":\s*(\d+))"))) return std::stoi(m[1]);
    return -1;
}

std::optional<std::uint16_t> TestRelay::announced_p2p_port() {
    // As recorded: the message's text escaped inside the record line.
    const std::regex p2p(R"re(\\"type\\":\\"p2p\\".*\\"port\\":(\d+))re");
    std::optional<std::uint16_t> port;
    std::istringstream lines(slurp(record_file_));
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        // Each match overwrites the last, so the final announcement in the record wins; with none
        // the result stays empty.
        if (std::regex_search(l, m, p2p)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    return port;
}

int cut_direct_links(std::uint16_t relay_port) {
    int cut = 0;
    std::vector<int> fds;
    // The fd numbers are collected before any is touched; a name that is not a number is skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        try {
            fds.push_back(std::stoi(e.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    for (const int fd : fds) {
        int type = 0;
        socklen_t tl = sizeof type;
        // getsockopt fails on descriptors that are not sockets, so files, pipes and the
        // directory's own descriptor drop out here, as do datagram sockets.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
        if (local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
        // A connection with the relay port at either end is a relay connection and stays intact.
        if (ntohs(peer.sin_port) == relay_port || ntohs(local.sin_port) == relay_port) continue;
        (void)::shutdown(fd, SHUT_RDWR);
        ++cut;
    }
    return cut;
}

Instance::Instance(const ServerAddress& server, const std::filesystem::path& home, const std::string& alias,
                   const std::string& fixed_password)
    : Instance(server, home, InstanceConfig{.alias = alias, .fixed_password = fixed_password}) {}

// Without a describe function, events are read with testing_support::describe().
Instance::Instance(const ServerAddress& server, const std::filesystem::path& home, InstanceConfig config)
    : describe_(config.describe ? std::move(config.describe)
                                : std::function<std::string(const UiEvent&)>(
                                      [](const UiEvent& e) { return testing_support::describe(e); })) {
    // The identity file is written under the home before the worker starts; the result of save is
    // ignored.
    Identity ident = identity::new_identity();
    ident.path = home / "Palvero-Remote" / "identity.txt";
    (void)identity::save(ident);
    password = identity::new_password();
    Settings s;
    s.alias = config.alias;
    s.fixed_password = config.fixed_password;
    settings = make_shared_settings(s);
    // The test keeps the command sender and the event receiver; the worker gets the other ends.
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
    if (config.ping_interval) in.options.ping_interval = *config.ping_interval;
    in.options.connect.connect_timeout = 2s;
    in.options.connect.handshake_recv_timeout = 2s;
    in.options.direct_link.threads = link_threads_;
    in.options.transfers = config.transfers;
    if (config.loopback_direct_link) {
        in.options.direct_link.listen_address = "127.0.0.1";
        in.options.direct_link.fallback_target = "127.0.0.1";
        in.options.direct_link.limit = 4s;
    }
    // The worker runs on its own thread until stop is set or the command channel closes.
    done = std::async(std::launch::async, [in = std::move(in)]() mutable { net::session_worker(std::move(in)); });
}

// A future from std::async blocks in its destructor until the task ends, so a worker still running
// after the 10 s wait still delays this destructor.
Instance::~Instance() {
    *stop = true;
    commands.reset();  // the command loop ends and closes the connection
    if (done.valid()) (void)done.wait_for(10s);
    // The worker's reset closed its set-up; the threads end soon after.
    EXPECT_TRUE(link_threads_->wait_idle(10s)) << "a direct-link set-up outlived its instance";
}

// One deadline covers every event read; each is kept in last and seen. On timeout a test failure
// listing the seen events is added and an empty string returned.
std::string Instance::expect(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        UiEvent e;
        if (events.recv_until(until, e) != RecvStatus::Item) {
            ADD_FAILURE() << "no event \"" << prefix << "\"; seen:\n" << seen_text();
            return {};
        }
        last = e;
        std::string d = describe_(e);
        seen.push_back(d);
        if (d.rfind(prefix, 0) == 0) return d;
    }
}

// Stops at the first matching event, leaving later events in the channel; unlike expect(), last is
// not updated.
bool Instance::none(const std::string& prefix, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    UiEvent e;
    while (events.recv_until(until, e) == RecvStatus::Item) {
        std::string d = describe_(e);
        seen.push_back(d);
        if (d.rfind(prefix, 0) == 0) return false;
    }
    return true;
}

std::string Instance::registered() {
    // 12 is the length of "Registered: ", so only the ID remains.
    id = expect("Registered: ").substr(12);
    return id;
}

void Instance::send(SessionCommand c) { (void)commands.send(std::move(c)); }

void Instance::send_peer(const Bytes& m) { send(SessionCommand::PeerMessage{m}); }

// Each description on its own line, indented two spaces.
std::string Instance::seen_text() const {
    std::string s;
    for (const auto& d : seen) s += "  " + d + "\n";
    return s;
}

}  // namespace testing_support
