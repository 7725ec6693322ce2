// The real program under floods from its relay, while the test watches its
// resident memory: as a host, a stand-in relay on loopback sends hundreds of
// 4 MB texts, or requests whose fields are megabytes long, and a technician
// through the test relay one chat line of 3 MB; as a viewer, a stand-in host
// sends screen frames that change size at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec_encode.h"
#include "engine_instance.h"
#include "eventually.h"
#include "le.h"
#include "msgs.h"
#include "proc_status.h"
#include "process.h"
#include "raw_server.h"
#include "sockets.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "x_desk.h"
#include "xserver.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::RawServer;
using testing_support::reset_peak;
using testing_support::status_kib;
using testing_support::XDesk;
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
        (void)eventually([this] { return go_.load(); }, 120s);
        const Bytes frame = testing_support::server_frame(0x81, testing_support::to_bytes(text_));
        for (int i = 0; i < count_; ++i) testing_support::send_bytes(fd, frame);
        send(fd, R"({"type":"incoming","session":"probe","from":"555666777","password":"errada"})");
        answered_ = client_sent(fd, wire, R"("reason":"bad_password")");
        done_ = true;
        // Stay connected until the test is done reading memory.
        (void)eventually([this] { return stop_.load(); }, 120s);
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
    std::unique_ptr<XDesk> desk;  // after the server: closed before it goes
    testing_support::TempDir root;
    fs::path home = root.path() / "home";

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = testing_support::XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        desk = std::make_unique<XDesk>(x->name());
        ASSERT_TRUE(*desk);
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
        ASSERT_TRUE(desk->wait_viewable("Palvero Remote", true));
        const long start = status_kib(program.pid(), "VmRSS");
        ASSERT_TRUE(reset_peak(program.pid()));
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
            const auto shown = desk->viewable("Palvero Remote", true);
            EXPECT_FALSE(shown && desk->urgent(*shown)) << "no request reached the home window";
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

// One chat line of 3 MB from a technician, through the test relay: the host
// keeps and shows its start, so its memory hardly moves and the chat window
// shows the line at once.
TEST_F(FloodE2E, AChatLineOfThreeMegabytesCostsTheHostLittle) {
    constexpr const char* kPassword = "fixa-chat-42";
    testing_support::write_raw(home / "Library" / "Application Support" / "Palvero-Remote" / "settings.json",
                               fmt::format(R"({{"fixed_password":"{}"}})", kPassword));
    testing_support::EngineHomes homes;
    testing_support::TestRelay relay({"--no-p2p-forward"});
    testing_support::Background program({PALVERO_BINARY}, {{"HOME", home.string()},
                                                           {"DISPLAY", x->name()},
                                                           {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay.port())},
                                                           {"APPDATA", std::nullopt},
                                                           {"PALVERO_SNAPSHOT_PAGES", std::nullopt}});
    ASSERT_TRUE(relay.wait(fmt::format(R"("registered":"{}")", kId), 30)) << program.stderr_text();
    testing_support::Instance technician(relay.address(), homes.home());
    technician.registered();
    technician.send(SessionCommand::Connect{kId, kPassword});
    ASSERT_NE(technician.expect("SessionStarted: "), "") << program.stderr_text();
    // The stream's own memory first: frames until the host's figure settles.
    long start = status_kib(program.pid(), "VmRSS");
    const bool steady = eventually(
        [&] {
            std::this_thread::sleep_for(500ms);
            const long now = status_kib(program.pid(), "VmRSS");
            return std::abs(now - std::exchange(start, now)) < 1024;
        },
        60s);
    // Under AddressSanitizer the figure wanders with its quarantine.
    ASSERT_TRUE(steady || kSanitized);
    ASSERT_TRUE(reset_peak(program.pid()));

    std::string line;
    while (line.size() < 3'000'000) line += "um texto colado várias vezes, ";
    const auto sent = std::chrono::steady_clock::now();
    technician.send(SessionCommand::PeerMessage{msgs::text_chat_message(line)});
    const std::optional<XDesk::Window> chat = desk->wait_viewable("Chat · ", false, 60s);
    ASSERT_TRUE(chat) << program.stderr_text();
    // Its transcript panel is painted (its colour beside the text) and shows text, the line's start.
    EXPECT_TRUE(eventually(
        [&] { return desk->pixel(*chat, 21, 140) == 0xF1F3F7 && desk->inked_rows(*chat, 28, 26, 364, 234) > 20; },
        30s));
    const auto shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // Then until the host's figure settles: laying a line out goes on after its first picture.
    long settled = status_kib(program.pid(), "VmRSS");
    const bool laid_out = eventually(
        [&] {
            std::this_thread::sleep_for(1s);
            const long now = status_kib(program.pid(), "VmRSS");
            return std::abs(now - std::exchange(settled, now)) < 1024;
        },
        60s);
    EXPECT_TRUE(laid_out || kSanitized);
    const long peak = status_kib(program.pid(), "VmHWM");
    long now = status_kib(program.pid(), "VmRSS");
    desk->save(*chat, fs::path(PALVERO_PICTURES_OUT).parent_path() / "viewer-pages" / "host-chat-long-line.png");
    if (kSanitized) return;
    EXPECT_LT(peak - start, 32 * 1024) << "peak " << peak << " KiB, " << start << " KiB before the line";
    EXPECT_TRUE(eventually(
        [&] {
            now = status_kib(program.pid(), "VmRSS");
            return now <= start + 16 * 1024;
        },
        10s))
        << now << " KiB resident after the line, " << start << " KiB before";
    EXPECT_LT(shown_after, 10s);
    const std::string figures = fmt::format("start {} KiB, peak {} KiB, after {} KiB, shown after {} ms", start, peak,
                                            now, shown_after.count());
    RecordProperty("chat line of 3 MB", figures);
    std::printf("chat line of 3 MB: %s\n", figures.c_str());
}

// A stand-in relay that registers the viewer, accepts its connection as if
// the host had, and then plays the host: it sends the given screen frames,
// each after the viewer acknowledged the one before it or `gap` after it,
// whichever is later.
class FakeHostRelay {
public:
    FakeHostRelay(std::vector<Bytes> frames, std::chrono::milliseconds gap)
        : frames_(std::move(frames)), gap_(gap), server_([this](int fd) { serve(fd); }) {}
    ~FakeHostRelay() { stop_ = true; }
    std::uint16_t port() const { return server_.port(); }
    void go() { go_ = true; }
    bool connected() const { return connected_; }
    bool done() const { return done_; }
    // Frames the viewer acknowledged.
    int acknowledged() const { return acked_; }
    // The shown size the last acknowledgement carried (width << 16 | height).
    std::uint32_t view_size() const { return view_size_; }

private:
    void serve(int fd) {
        sockets::set_recv_timeout(fd, 120s);
        testing_support::read_head(fd);
        testing_support::send_text(fd, testing_support::kSwitching);
        send(fd, R"({"type":"hello","server":"fake-host","version":"1.0","build":"1"})");
        Bytes wire;
        if (!client_sent(fd, wire, R"("type":"register")")) return finish();
        send(fd, R"({"type":"registered","alias":"","multi":false,"presence":true})");
        if (!client_sent(fd, wire, R"("type":"connect")")) return finish();
        send(fd, R"({"type":"connect_result","accept":true,"target":"712345678","session":"tela-1"})");
        connected_ = true;
        (void)eventually([this] { return go_.load(); }, 120s);
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const auto next = std::chrono::steady_clock::now() + gap_;
            testing_support::send_bytes(fd, testing_support::server_frame(0x82, frames_[i]));
            if (!acked(fd, wire, le::u32(frames_[i], 1), view_size_)) return finish();
            acked_ = static_cast<int>(i + 1);
            std::this_thread::sleep_until(next);
        }
        finish();
        // Stay connected until the test is done reading memory.
        (void)eventually([this] { return stop_.load(); }, 120s);
    }
    void finish() { done_ = true; }
    // Reads until the viewer acknowledges frame `seq` (bounded by the receive time-out).
    static bool acked(int fd, Bytes& wire, std::uint32_t seq, std::atomic<std::uint32_t>& view_size) {
        for (;;) {
            for (const auto& [op, payload] : testing_support::client_frames(wire))
                if (op == 2 && payload.size() >= 12 && payload[0] == 2 && le::u32(payload, 1) == seq) {
                    view_size = static_cast<std::uint32_t>(le::u16(payload, 8)) << 16 | le::u16(payload, 10);
                    wire.clear();
                    return true;
                }
            std::uint8_t buf[65536];
            const long n = sockets::recv_some(fd, buf, sizeof buf);
            if (n <= 0) return false;
            wire.insert(wire.end(), buf, buf + n);
        }
    }
    static void send(int fd, const std::string& text) {
        testing_support::send_bytes(fd, testing_support::server_frame(0x81, testing_support::to_bytes(text)));
    }

    std::vector<Bytes> frames_;
    std::chrono::milliseconds gap_;
    std::atomic<bool> go_{false}, connected_{false}, done_{false}, stop_{false};
    std::atomic<int> acked_{0};
    std::atomic<std::uint32_t> view_size_{0};
    RawServer server_;  // last: its thread uses everything above
};

// A screen frame of width × height that carries one 8 × 8 tile at its top left.
Bytes frame_with_one_tile(std::uint32_t seq, std::uint16_t width, std::uint16_t height) {
    EncoderState state;
    state.threads = 1;
    Bytes px(8 * 8 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 40 * (i % 4) + seq);
    auto messages = codec::encode_changes(state, seq, 8, 8, px, codec::NO_LIMIT, TileMask());
    if (!messages || messages->size() != 1) return {};
    Bytes m = std::move(messages->front());
    // The same tile, in a frame of another size.
    m[5] = static_cast<std::uint8_t>(width);
    m[6] = static_cast<std::uint8_t>(width >> 8);
    m[7] = static_cast<std::uint8_t>(height);
    m[8] = static_cast<std::uint8_t>(height >> 8);
    return m;
}

// The viewer under a storm of frames that change size at every step, from
// 8K down to 16 × 16 and back, shown fitted or at its actual size: its
// memory stays within what one 8K canvas and the window's picture of it
// cost, and what a smaller canvas no longer needs goes back to the system.
struct ResizeStorm : FloodE2E {
    struct Size {
        std::uint16_t width, height;
    };
    // The issue's storm: 8K, one pixel less each way, 16x16, turn after turn.
    static std::vector<Size> storm() { return {{7680, 4320}, {7679, 4319}, {16, 16}}; }

    void run(const std::string& name, bool actual_size, const std::vector<Size>& cycle = storm(), int count = 60) {
        std::vector<Bytes> frames;
        std::uint32_t seq = 1;
        for (int i = 0; i < count; ++i) {
            const Size& size = cycle[static_cast<std::size_t>(i) % cycle.size()];
            frames.push_back(frame_with_one_tile(seq++, size.width, size.height));
        }
        frames.push_back(frame_with_one_tile(seq++, 1280, 720));  // a normal screen afterwards
        for (const Bytes& f : frames) ASSERT_FALSE(f.empty());
        FakeHostRelay relay(frames, 50ms);
        testing_support::Background program({PALVERO_BINARY, "--connect", "712345678", "senha"},
                                            {{"HOME", home.string()},
                                             {"DISPLAY", x->name()},
                                             {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay.port())},
                                             {"APPDATA", std::nullopt},
                                             {"PALVERO_SNAPSHOT_PAGES", std::nullopt}});
        ASSERT_TRUE(eventually([&] { return relay.connected(); }, 30s)) << program.stderr_text();
        const std::optional<XDesk::Window> view = desk->wait_viewable("Palvero Remote · 712 345 678");
        ASSERT_TRUE(view);
        // "Tamanho real", 700 points from the toolbar's right end.
        if (actual_size) desk->click(*view, desk->geometry(*view).width - 700 + 65, 22);
        const long start = status_kib(program.pid(), "VmRSS");
        ASSERT_TRUE(reset_peak(program.pid()));
        relay.go();
        ASSERT_TRUE(eventually([&] { return relay.done(); }, 240s));
        ASSERT_EQ(relay.acknowledged(), static_cast<int>(frames.size())) << program.stderr_text();
        // The acknowledgements carry the size the picture is shown at: 0 at actual size.
        EXPECT_EQ(relay.view_size() == 0, actual_size) << relay.view_size();
        const long peak = status_kib(program.pid(), "VmHWM");
        long now = status_kib(program.pid(), "VmRSS");
        if (kSanitized) return;
        EXPECT_LT(peak - start, 200 * 1024) << name << ": peak " << peak << " KiB, " << start << " KiB before";
        EXPECT_TRUE(eventually(
            [&] {
                now = status_kib(program.pid(), "VmRSS");
                return now <= start + 16 * 1024;
            },
            10s))
            << name << ": " << now << " KiB resident after a 1280x720 frame, " << start << " KiB before the storm";
        const std::string figures = fmt::format("start {} KiB, peak {} KiB, after {} KiB", start, peak, now);
        RecordProperty(name, figures);
        std::printf("%s: %s\n", name.c_str(), figures.c_str());
    }
};

TEST_F(ResizeStorm, FittedToTheWindow) { run("resize storm, fitted", false); }

TEST_F(ResizeStorm, AtActualSize) { run("resize storm, actual size", true); }

// Canvases the size of a 4K screen, small enough for a heap to keep once
// the allocator's own bounds have risen past them: a smaller screen gives
// them back too.
TEST_F(ResizeStorm, BetweenScreensOf4K) {
    run("resize storm, 4K", false, {{3840, 2160}, {3839, 2159}}, 4);
}

TEST_F(ResizeStorm, OverFourSizes) {
    run("resize storm, four sizes", false, {{7680, 4320}, {7679, 4319}, {3840, 2160}, {16, 16}}, 120);
}

}  // namespace
