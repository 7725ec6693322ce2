// The real program as a host under floods of large texts from its relay: a
// stand-in relay on loopback registers it and then sends hundreds of 4 MB
// texts, while the test watches the program's resident memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "process.h"
#include "raw_server.h"
#include "sockets.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using testing_support::RawServer;
namespace fs = std::filesystem;

constexpr const char* kId = "712345678";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr long kPeakLimitKib = 150 * 1024;
// AddressSanitizer keeps freed memory aside on purpose, so under it the
// figures say nothing of the program; a shorter flood still runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// After the burst the program holds at most this much more than before it,
// however long the burst: what the allocator keeps at the top of its
// per-thread arenas, and the connection's read buffer of one message.
constexpr long kBackNearKib = 32 * 1024;

// "VmHWM" (peak) or "VmRSS" (now) of a process, in KiB.
long status_kib(pid_t pid, const std::string& field) {
    const std::string status = testing_support::slurp(fmt::format("/proc/{}/status", pid));
    const auto at = status.find(field + ":");
    if (at == std::string::npos) return -1;
    return std::atol(status.c_str() + at + field.size() + 1);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool window_shown(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes a{};
            if (XFetchName(d, children[i], &name) && name) {
                found = title == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return found;
}

// Reads the client's frames until a text holding `needle` arrives (bounded by
// the socket's receive time-out).
bool client_sent(int fd, Bytes& wire, const std::string& needle) {
    for (;;) {
        for (const auto& [op, payload] : testing_support::client_frames(wire))
            if (op == 1 && std::string(payload.begin(), payload.end()).find(needle) != std::string::npos) return true;
        std::uint8_t buf[65536];
        const long n = sockets::recv_some(fd, buf, sizeof buf);
        if (n <= 0) return false;
        wire.insert(wire.end(), buf, buf + n);
    }
}

// A relay that registers the program, waits for the test's word, sends the
// flood, then a request with a wrong password: its answer shows that the
// program has handled everything before it.
class FloodRelay {
public:
    FloodRelay(std::string flood_text, int count)
        : text_(std::move(flood_text)), count_(count), server_([this](int fd) { serve(fd); }) {}
    ~FloodRelay() { stop_ = true; }
    std::uint16_t port() const { return server_.port(); }
    void go() { go_ = true; }
    bool registered() const { return registered_; }
    bool answered() const { return answered_; }
    bool done() const { return done_; }

private:
    void serve(int fd) {
        sockets::set_recv_timeout(fd, 120s);
        testing_support::read_head(fd);
        testing_support::send_text(fd, testing_support::kSwitching);
        send(fd, R"({"type":"hello","server":"flood","version":"1.0","build":"1"})");
        Bytes wire;
        if (!client_sent(fd, wire, R"("type":"register")")) {
            done_ = true;
            return;
        }
        send(fd, R"({"type":"registered","alias":"","multi":true,"presence":true})");
        registered_ = true;
        for (int i = 0; i < 6000 && !go_; ++i) std::this_thread::sleep_for(20ms);
        const Bytes frame = testing_support::server_frame(0x81, testing_support::to_bytes(text_));
        for (int i = 0; i < count_; ++i) testing_support::send_bytes(fd, frame);
        send(fd, R"({"type":"incoming","session":"probe","from":"555666777","password":"errada"})");
        answered_ = client_sent(fd, wire, R"("reason":"bad_password")");
        done_ = true;
        // Stay connected until the test is done reading memory.
        for (int i = 0; i < 6000 && !stop_; ++i) std::this_thread::sleep_for(20ms);
    }
    static void send(int fd, const std::string& text) {
        testing_support::send_bytes(fd, testing_support::server_frame(0x81, testing_support::to_bytes(text)));
    }

    std::string text_;
    int count_;
    std::atomic<bool> go_{false}, registered_{false}, answered_{false}, done_{false}, stop_{false};
    RawServer server_;  // last: its thread uses everything above
};

std::string presence_text(std::size_t bytes) {
    std::string ids;
    for (std::uint32_t i = 100000000; ids.size() + 10 < bytes; ++i) ids += fmt::format("{},", i);
    return R"({"type":"presence","online":")" + ids + R"("})";
}

std::string unknown_text(std::size_t bytes) {
    return R"({"type":"lixo","dados":")" + std::string(bytes - 30, 'x') + R"("})";
}

struct FloodE2E : ::testing::Test {
    std::unique_ptr<testing_support::XServer> x;
    testing_support::TempDir root;
    fs::path home = root.path() / "home";

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = testing_support::XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        const fs::path data = home / "Library" / "Application Support" / "Palvero-Remote";
        testing_support::write_raw(data / "identity.txt", fmt::format("{}\n{}\n", kId, kSecret));
    }

    // Runs the program against a relay that floods it; its memory figures.
    void flood(const std::string& name, std::string text, int count) {
        FloodRelay relay(std::move(text), kSanitized ? count / 10 : count);
        testing_support::Background program(
            {PALVERO_BINARY}, {{"HOME", home.string()},
                               {"DISPLAY", x->name()},
                               {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay.port())},
                               {"APPDATA", std::nullopt},
                               {"PALVERO_SNAPSHOT_PAGES", std::nullopt}});
        ASSERT_TRUE(eventually([&] { return relay.registered(); }, 30s)) << program.stderr_text();
        ASSERT_TRUE(eventually([&] { return window_shown(x->name(), "Palvero Remote"); }, 30s));
        const long start = status_kib(program.pid(), "VmRSS");
        relay.go();
        ASSERT_TRUE(eventually([&] { return relay.done(); }, 240s)) << name;
        EXPECT_TRUE(relay.answered()) << name << ": the program went on answering";
        const long peak = status_kib(program.pid(), "VmHWM");
        long now = status_kib(program.pid(), "VmRSS");
        if (kSanitized) return;
        EXPECT_TRUE(eventually(
            [&] {
                now = status_kib(program.pid(), "VmRSS");
                return now <= start + kBackNearKib;
            },
            10s))
            << name << ": " << now << " KiB resident after the burst, " << start << " KiB before";
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakLimitKib) << name;
        RecordProperty(name, fmt::format("start {} KiB, peak {} KiB, after {} KiB", start, peak, now));
        std::printf("%s: start %ld KiB, peak %ld KiB, after %ld KiB\n", name.c_str(), start, peak, now);
    }
};

TEST_F(FloodE2E, SixHundredPresenceTextsOfFourMegabytes) {
    flood("presence", presence_text(4'000'000), 600);
    // Nobody asked: each was dropped, and the log says so.
    const std::string log =
        testing_support::slurp(home / "Library" / "Application Support" / "Palvero-Remote" / "conexao.txt");
    EXPECT_NE(log.find("resposta de presença ignorada"), std::string::npos) << log.substr(0, 500);
}

TEST_F(FloodE2E, ThreeHundredTextsOfAnUnknownTypeOfFourMegabytes) { flood("unknown", unknown_text(4'000'000), 300); }

}  // namespace
