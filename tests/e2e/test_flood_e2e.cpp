// The real program as a host under floods of large texts from its relay: a
// stand-in relay on loopback registers it and then sends hundreds of 4 MB
// texts, or requests whose fields are megabytes long, while the test watches
// the program's resident memory.
#include <gtest/gtest.h>

#include <algorithm>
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
// Requests with megabytes of ID are ignored as they come: at its peak the
// program holds what waits to be read (the incoming queue's 8 MB, a message
// being read and one being parsed) and little more.
constexpr long kRequestPeakAboveKib = 48 * 1024;

// Starts the process's peak ("VmHWM") again from its resident size now, so
// that the start-up's own peak (the font caches of a fresh home) is left out.
void reset_peak(pid_t pid) {
    if (std::FILE* f = std::fopen(fmt::format("/proc/{}/clear_refs", pid).c_str(), "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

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

// Whether the named top-level window asks for the user's attention (its
// WM_HINTS urgency), as the home window does while a technician's request waits.
bool window_urgent(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    bool urgent = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            if (!XFetchName(d, children[i], &name) || !name) continue;
            if (title == name) {
                if (XWMHints* hints = XGetWMHints(d, children[i])) {
                    urgent = urgent || (hints->flags & XUrgencyHint) != 0;
                    XFree(hints);
                }
            }
            XFree(name);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return urgent;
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

// A request waiting for the user, its ID and session each `bytes` long.
std::string incoming_text(std::size_t bytes) {
    return R"({"type":"incoming","session":")" + std::string(bytes, 's') + R"(","from":")" + std::string(bytes, '7') +
           R"(","password":""})";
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
    // The peak is held below `peak_limit`, or below the resident size before
    // the flood plus `peak_above` when that is given.
    // `while_running` looks at the program once the flood is handled.
    void flood(const std::string& name, std::string text, int count, std::optional<long> peak_above = std::nullopt,
               const std::function<void()>& while_running = {}) {
        FloodRelay relay(std::move(text), kSanitized ? std::max(1, count / 10) : count);
        testing_support::Background program(
            {PALVERO_BINARY}, {{"HOME", home.string()},
                               {"DISPLAY", x->name()},
                               {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay.port())},
                               {"APPDATA", std::nullopt},
                               {"PALVERO_SNAPSHOT_PAGES", std::nullopt}});
        ASSERT_TRUE(eventually([&] { return relay.registered(); }, 30s)) << program.stderr_text();
        ASSERT_TRUE(eventually([&] { return window_shown(x->name(), "Palvero Remote"); }, 30s));
        const long start = status_kib(program.pid(), "VmRSS");
        reset_peak(program.pid());
        relay.go();
        ASSERT_TRUE(eventually([&] { return relay.done(); }, 240s)) << name;
        EXPECT_TRUE(relay.answered()) << name << ": the program went on answering";
        if (while_running) while_running();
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
        EXPECT_LT(peak, peak_above ? start + *peak_above : kPeakLimitKib) << name;
        RecordProperty(name, fmt::format("start {} KiB, peak {} KiB, after {} KiB", start, peak, now));
        std::printf("%s: start %ld KiB, peak %ld KiB, after %ld KiB\n", name.c_str(), start, peak, now);
    }
};

TEST_F(FloodE2E, SixHundredPresenceTextsOfFourMegabytes) {
    flood("presence", presence_text(4'000'000), 600);
    // No answer holds that many IDs: each was dropped, and the log says so, in
    // one line while the flood lasts less than a minute.
    const std::string log =
        testing_support::slurp(home / "Library" / "Application Support" / "Palvero-Remote" / "conexao.txt");
    EXPECT_NE(log.find("mensagem \"presence\" ignorada: o campo \"online\" tem"), std::string::npos)
        << log.substr(0, 500);
    EXPECT_LT(log.size(), 1024u) << log.substr(0, 1000);
}

TEST_F(FloodE2E, ThreeHundredTextsOfAnUnknownTypeOfFourMegabytes) { flood("unknown", unknown_text(4'000'000), 300); }

// No ID is that long: the requests are ignored, nothing of them is shown, and
// the log says so in one line.
TEST_F(FloodE2E, RequestsWithFieldsOfTwoMegabytes) {
    for (const int count : {1, 40}) {
        flood(fmt::format("incoming x{}", count), incoming_text(2'000'000), count, kRequestPeakAboveKib, [&] {
            EXPECT_FALSE(window_urgent(x->name(), "Palvero Remote")) << "no request reached the home window";
        });
        const fs::path log = home / "Library" / "Application Support" / "Palvero-Remote" / "conexao.txt";
        const std::string text = testing_support::slurp(log);
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find("mensagem \"incoming\" ignorada: o campo \"session\" tem 2000000 bytes", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, 1u) << "one line, the others counted: " << text.substr(0, 1000);
        EXPECT_LT(text.size(), 4096u) << "nothing of the fields in the log";
        fs::remove(log);
    }
}

}  // namespace
