// Display list and capture against a virtual X server of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "eventually.h"
#include "mac/capture.h"
#include "mac/display.h"
#include "process.h"
#include "scoped_env.h"
#include "sockets.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using testing_support::Background;

using testing_support::Painter;
using testing_support::ScopedEnv;
using testing_support::VanishingXServer;
using testing_support::XServer;
using testing_support::XRANDR;

struct Frame {
    Bytes pixels;
    std::uint64_t width = 0, height = 0, counter = 0;
    // 0xRRGGBB of a pixel (the fourth byte is no colour: nothing reads it).
    std::uint32_t rgb(std::uint64_t x, std::uint64_t y) const {
        const auto* p = pixels.data() + (y * width + x) * 4;
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }
};

// Waits until the slot holds a frame past `after`, or an error; bounded.
std::optional<Frame> next_frame(capture::FrameSlot& slot, std::uint64_t after, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(slot.lock);
    if (!slot.wake.wait_for(lk, limit, [&] { return slot.counter > after || slot.error; })) return std::nullopt;
    if (slot.counter <= after) return std::nullopt;
    return Frame{slot.pixels, slot.width, slot.height, slot.counter};
}

// The sockets this process holds open, its X connections among them.
int open_sockets() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.native().starts_with("socket:")) ++n;
    }
    return n;
}

std::optional<std::string> wait_error(capture::FrameSlot& slot, std::chrono::milliseconds limit) {
    std::unique_lock lk(slot.lock);
    slot.wake.wait_for(lk, limit, [&] { return slot.error.has_value(); });
    auto e = std::move(slot.error);
    slot.error.reset();
    return e;
}

class CaptureX11 : public ::testing::Test {
protected:
    void start_server(bool shared_memory = true) {
        if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = XServer::start(shared_memory);
        ASSERT_TRUE(server_) << "Xvfb did not start";
        ::setenv("DISPLAY", server_->name().c_str(), 1);
    }
    void two_monitors() {
        if (::access(XRANDR, X_OK) != 0) GTEST_SKIP() << "xrandr is not installed";
        ASSERT_EQ(server_->xrandr({"--setmonitor", "A", "960/254x1080/286+0+0", "screen"}).code, 0);
        ASSERT_EQ(server_->xrandr({"--setmonitor", "B", "960/254x1080/286+960+0", "none"}).code, 0);
    }
    std::uint32_t id_of(const DisplayRect& r) {
        auto id = capture::find_display_id(capture::displays(), r);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0xFFFFFFFF);
    }

    void check_colours();

    // A capture of the whole screen, painted in one colour first, once its
    // first frame is in; none (with a failure) when that does not happen.
    std::optional<capture::CaptureStream> whole_screen(Painter& paint) {
        paint.fill(0, 0, 1920, 1080, 0x204080);
        auto cap = capture::start(id_of({0, 0, 1920, 1080, true}), 1920, 1080);
        EXPECT_TRUE(cap.has_value()) << (cap ? "" : cap.error());
        if (!cap) return std::nullopt;
        EXPECT_TRUE(next_frame(*cap->slot(), 0));
        return std::move(*cap);
    }

    const DisplayRect left_{0, 0, 960, 1080, true};
    const DisplayRect right_{960, 0, 960, 1080, false};
    std::unique_ptr<XServer> server_;
};

}  // namespace

TEST_F(CaptureX11, ListsTheScreenThenTwoMonitorsLeftFirst) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(capture::display_rects(), (std::vector<DisplayRect>{{0, 0, 1920, 1080, true}}));

    two_monitors();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto list = capture::displays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].id, list[1].id);
    // Neither is flagged primary here: the one at the origin is the main display.
    EXPECT_EQ(capture::display_rects(), (std::vector<DisplayRect>{left_, right_}));
}

TEST_F(CaptureX11, CapturesKnownColoursAtKnownPlaces) {
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "plain GetImage");
        start_server(shm);
        if (HasFatalFailure() || IsSkipped()) return;
        two_monitors();
        if (HasFatalFailure() || IsSkipped()) return;
        check_colours();
        if (HasFatalFailure()) return;
        server_.reset();
    }
}

void CaptureX11::check_colours() {
    {
        Painter paint(server_->name());
        ASSERT_TRUE(paint);
        paint.fill(0, 0, 960, 1080, 0x204080);
        paint.fill(960, 0, 960, 1080, 0x10C030);
        paint.fill(50, 60, 10, 10, 0xFF0000);
        paint.fill(1000, 100, 10, 10, 0x0000FF);

        auto right = capture::start(id_of(right_), 960, 1080);
        ASSERT_TRUE(right.has_value()) << right.error();
        auto f = next_frame(*right->slot(), 0);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->width, 960u);
        EXPECT_EQ(f->height, 1080u);
        EXPECT_EQ(f->pixels.size(), 960u * 1080 * 4);
        EXPECT_EQ(f->rgb(0, 0), 0x10C030u);
        EXPECT_EQ(f->rgb(1000 - 960, 100), 0x0000FFu);
        EXPECT_EQ(f->rgb(1009 - 960, 109), 0x0000FFu);
        EXPECT_EQ(f->rgb(1010 - 960, 110), 0x10C030u);
        EXPECT_EQ(f->rgb(959, 1079), 0x10C030u);

        // An unchanged screen stores nothing new; a change arrives as a new frame.
        EXPECT_FALSE(next_frame(*right->slot(), f->counter, 300ms));
        paint.fill(1500, 500, 4, 4, 0xFFFFFF);
        auto changed = next_frame(*right->slot(), f->counter);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->counter, f->counter + 1);  // the change is the one new frame
        EXPECT_EQ(changed->rgb(1500 - 960, 500), 0xFFFFFFu);
        EXPECT_TRUE(capture::FRAME_SEEN);

        auto left = capture::start(id_of(left_), 960, 1080);
        ASSERT_TRUE(left.has_value()) << left.error();
        auto g = next_frame(*left->slot(), 0);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->rgb(0, 0), 0x204080u);
        EXPECT_EQ(g->rgb(55, 65), 0xFF0000u);
        EXPECT_EQ(g->rgb(959, 0), 0x204080u);

        // Stopped: no more frames, whatever the screen does.
        auto slot = right->slot();
        const auto seen = changed->counter;
        right->stop();
        paint.fill(1500, 500, 4, 4, 0x000000);
        EXPECT_FALSE(next_frame(*slot, seen, 300ms));
        left->stop();
    }
}

// A stop returns once the capture thread has closed its X connection, so
// that nothing is left inside Xlib when the session or the process ends.
TEST_F(CaptureX11, AStopReturnsOnceTheCaptureHasClosedItsConnection) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto list = capture::displays();
    ASSERT_EQ(list.size(), 1u);
    const int before = open_sockets();
    auto cap = capture::start(list[0].id, 1920, 1080);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    ASSERT_TRUE(next_frame(*cap->slot(), 0));
    ASSERT_GT(open_sockets(), before) << "the capture holds a connection of its own";
    // A grace no loaded machine runs out of: what counts here is the order.
    cap->stop(30s);
    EXPECT_EQ(open_sockets(), before) << "the capture's connection outlived its stop";
}

TEST_F(CaptureX11, AMonitorThatGoesAwayStopsTheCaptureWhichRestartsOnAnother) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    two_monitors();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto right_id = id_of(right_);
    auto cap = capture::start(right_id, 960, 1080);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    ASSERT_TRUE(next_frame(*cap->slot(), 0));

    ASSERT_EQ(server_->xrandr({"--delmonitor", "B"}).code, 0);
    EXPECT_EQ(wait_error(*cap->slot(), 30s), "o monitor foi desconectado");
    cap->stop();

    auto again = capture::start(right_id, 960, 1080);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "monitor não encontrado na captura");

    // The list now holds the left monitor only, and capturing it works.
    const auto rects = capture::display_rects();
    ASSERT_EQ(rects, (std::vector<DisplayRect>{left_}));
    auto other = capture::start(id_of(rects[0]), 960, 1080);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_TRUE(next_frame(*other->slot(), 0));
}

TEST_F(CaptureX11, ALostServerIsAnErrorNotAnExit) {
    // As the program's main does: Xlib's write to a server that is gone then
    // fails instead of ending the process, whichever of read or write finds it.
    sockets::ignore_sigpipe();
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto list = capture::displays();
    ASSERT_EQ(list.size(), 1u);
    auto cap = capture::start(list[0].id, 1920, 1080);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    ASSERT_TRUE(next_frame(*cap->slot(), 0));

    // The number stays held after the kill: no other server can answer on it.
    server_->kill();
    const auto error = wait_error(*cap->slot(), 30s);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    cap->stop();

    // Still here: the list is empty and a new start fails with a text.
    EXPECT_TRUE(capture::displays().empty());
    auto again = capture::start(list[0].id, 1920, 1080);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().rfind("sem permissão de Gravação de Tela? (", 0), 0u) << again.error();
}

// Lost before the connection is known to be ours, while it is being opened:
// that too is an error text, not an exit.
TEST(CaptureX11Open, AServerLostWhileTheDisplayOpensIsAnErrorNotAnExit) {
    sockets::ignore_sigpipe();  // as the program's main does
    VanishingXServer server(2);
    ASSERT_TRUE(server);
    ScopedEnv display("DISPLAY", server.name());
    EXPECT_TRUE(capture::displays().empty());
    auto cap = capture::start(1, 640, 480);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error().rfind("sem permissão de Gravação de Tela? (", 0), 0u) << cap.error();
    // Both were answered: the server went away after the connection was made.
    EXPECT_TRUE(server.wait_answered(2, 10s));

    // Nothing of those half-made connections is in the way of the next one.
    if (!XServer::available()) return;
    auto real = XServer::start();
    ASSERT_TRUE(real) << "Xvfb did not start";
    ScopedEnv other("DISPLAY", real->name());
    EXPECT_EQ(capture::displays().size(), 1u);
}

TEST_F(CaptureX11, AnXErrorStopsTheCaptureWithItsText) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    two_monitors();
    if (HasFatalFailure() || IsSkipped()) return;
    auto cap = capture::start(id_of(right_), 960, 1080);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    ASSERT_TRUE(next_frame(*cap->slot(), 0));

    // A narrower screen: the right monitor now reaches past the root window,
    // and grabbing it is an X protocol error.
    server_->xrandr({"--fb", "1280x1080"});
    const auto error = wait_error(*cap->slot(), 30s);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("BadMatch"), std::string::npos) << *error;
}

namespace {

// Waits (bounded) until the capture thread has woken `more` times since `from`.
std::optional<capture::CaptureStream::Stats> after_ticks(const capture::CaptureStream& s, std::uint64_t from,
                                                         std::uint64_t more) {
    capture::CaptureStream::Stats st;
    if (!testing_support::eventually([&] { return (st = s.stats()).ticks >= from + more; }, 30s, 10ms))
        return std::nullopt;
    return st;
}

// The tiles the slot says changed since the reader looked last; the reader's
// part: it leaves none.
TileMask take_changed(capture::FrameSlot& slot) {
    std::lock_guard lk(slot.lock);
    return std::exchange(slot.changed, TileMask::none(slot.width, slot.height));
}

TileMask tiles(std::uint64_t w, std::uint64_t h, std::vector<std::pair<std::uint64_t, std::uint64_t>> cells) {
    TileMask m = TileMask::none(w, h);
    for (const auto& [c, r] : cells) m.add(c, r);
    return m;
}

std::uint64_t counter_of(capture::FrameSlot& slot) {
    std::lock_guard lk(slot.lock);
    return slot.counter;
}

}  // namespace

TEST_F(CaptureX11, WithDamageAnIdleScreenIsNeverGrabbedAndAChangeBringsOnlyItsTiles) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    Painter paint(server_->name());
    ASSERT_TRUE(paint);
    auto cap = whole_screen(paint);
    ASSERT_TRUE(cap);
    auto& slot = *cap->slot();
    EXPECT_TRUE(cap->stats().damage);

    // Let whatever was drawn before the start settle, then watch a still screen.
    auto settled = after_ticks(*cap, cap->stats().ticks, 5);
    ASSERT_TRUE(settled);
    auto idle = after_ticks(*cap, settled->ticks, 20);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->grabs, settled->grabs) << "an unchanged screen was grabbed";
    take_changed(slot);
    const auto counter = counter_of(slot);

    paint.fill(100, 700, 40, 30, 0xFF0000);
    auto changed = next_frame(slot, counter);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->rgb(100, 700), 0xFF0000u);
    EXPECT_EQ(changed->rgb(139, 729), 0xFF0000u);
    EXPECT_EQ(changed->rgb(140, 730), 0x204080u);
    EXPECT_EQ(changed->rgb(0, 0), 0x204080u);
    EXPECT_EQ(take_changed(slot), tiles(1920, 1080, {{0, 5}, {1, 5}})) << "the tiles outside the change are no part of it";
    EXPECT_GT(cap->stats().grabs, idle->grabs);
}

TEST_F(CaptureX11, WithoutDamageTheCapturePollsAndStillDeliversChanges) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    server_ = XServer::start(true, "1920x1080x24", {"DAMAGE"});
    ASSERT_TRUE(server_) << "Xvfb did not start";
    ::setenv("DISPLAY", server_->name().c_str(), 1);
    Painter paint(server_->name());
    ASSERT_TRUE(paint);
    auto cap = whole_screen(paint);
    ASSERT_TRUE(cap);
    auto& slot = *cap->slot();
    const auto first = counter_of(slot);
    EXPECT_FALSE(cap->stats().damage);

    // Polling: every wake-up grabs, changed or not.
    const auto before = cap->stats();
    auto later = after_ticks(*cap, before.ticks, 5);
    ASSERT_TRUE(later);
    EXPECT_GE(later->grabs, before.grabs + 4);

    paint.fill(1500, 20, 8, 8, 0x00FF00);
    auto changed = next_frame(slot, first);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->rgb(1503, 23), 0x00FF00u);
    EXPECT_EQ(changed->rgb(0, 0), 0x204080u);
    EXPECT_TRUE(take_changed(slot).all());
}

TEST_F(CaptureX11, AReaderThatAsksGetsAChangeOnlyWhenItAsksAndThenAtOnce) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    Painter paint(server_->name());
    ASSERT_TRUE(paint);
    auto cap = whole_screen(paint);
    ASSERT_TRUE(cap);
    auto& slot = *cap->slot();
    ASSERT_TRUE(cap->stats().damage);
    take_changed(slot);

    // Asked before anything is drawn: the drawing comes.
    cap->want_frame();
    const auto before = counter_of(slot);
    paint.fill(300, 200, 20, 20, 0xFF0000);
    auto asked = next_frame(slot, before);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->rgb(310, 210), 0xFF0000u);
    EXPECT_EQ(take_changed(slot), tiles(1920, 1080, {{2, 1}}));

    // Not asked: drawn on, the thread hears of it, yet grabs nothing.
    const auto idle = cap->stats();
    paint.fill(1500, 900, 20, 20, 0x00FF00);
    auto woken = after_ticks(*cap, idle.ticks, 3);
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->grabs, idle.grabs);
    EXPECT_EQ(counter_of(slot), asked->counter);

    // Asked now: what was drawn meanwhile comes at once.
    cap->want_frame();
    auto late = next_frame(slot, asked->counter);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->rgb(1510, 910), 0x00FF00u);
    EXPECT_EQ(late->rgb(310, 210), 0xFF0000u);
    EXPECT_EQ(take_changed(slot), tiles(1920, 1080, {{11, 7}}));
}

// 0xRRGGBB as a screen of that depth shows it: each colour cut to its bits
// and widened again.
std::uint32_t at_depth(std::uint32_t rgb, int depth) {
    const int bits[3] = {depth == 16 ? 5 : depth == 30 ? 10 : 8, depth == 16 ? 6 : depth == 30 ? 10 : 8,
                         depth == 16 ? 5 : depth == 30 ? 10 : 8};
    std::uint32_t out = 0;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t v8 = (rgb >> (16 - 8 * i)) & 0xFF, top = (1u << bits[i]) - 1;
        const std::uint32_t v = (v8 * top + 127) / 255;
        out |= ((v * 255 + top / 2) / top) << (16 - 8 * i);
    }
    return out;
}

TEST_F(CaptureX11, EveryDepthAServerRunsWithGivesBgraFramesOfTheRightColours) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const int depth : {16, 24, 30}) {
        for (const bool shm : {true, false}) {
            SCOPED_TRACE(fmt::format("depth {}, {}", depth, shm ? "shared memory" : "plain GetImage"));
            server_ = XServer::start(shm, fmt::format("640x480x{}", depth));
            ASSERT_TRUE(server_) << "Xvfb did not start";
            ::setenv("DISPLAY", server_->name().c_str(), 1);
            {
                Painter paint(server_->name());
                ASSERT_TRUE(paint);
                paint.fill(0, 0, 640, 480, 0x204080);
                paint.fill(10, 20, 30, 40, 0xFF0000);
                paint.fill(600, 400, 40, 80, 0x00FF00);
                paint.fill(320, 0, 1, 1, 0xFFFFFF);
                const auto list = capture::displays();
                ASSERT_EQ(list.size(), 1u);
                auto cap = capture::start(list[0].id, 640, 480);
                ASSERT_TRUE(cap.has_value()) << cap.error();
                auto f = next_frame(*cap->slot(), 0);
                ASSERT_TRUE(f);
                ASSERT_EQ(f->pixels.size(), 640u * 480 * 4);
                EXPECT_EQ(f->rgb(0, 0), at_depth(0x204080, depth));
                EXPECT_EQ(f->rgb(10, 20), 0xFF0000u);
                EXPECT_EQ(f->rgb(39, 59), 0xFF0000u);
                EXPECT_EQ(f->rgb(40, 60), at_depth(0x204080, depth));
                EXPECT_EQ(f->rgb(639, 479), 0x00FF00u);
                EXPECT_EQ(f->rgb(320, 0), 0xFFFFFFu);
                EXPECT_EQ(f->rgb(321, 0), at_depth(0x204080, depth));

                // A change at that depth: only it, converted the same way.
                const auto before = counter_of(*cap->slot());
                cap->want_frame();
                paint.fill(200, 300, 8, 8, 0x0000FF);
                auto g = next_frame(*cap->slot(), before);
                ASSERT_TRUE(g);
                EXPECT_EQ(g->rgb(203, 303), 0x0000FFu);
                EXPECT_EQ(g->rgb(10, 20), 0xFF0000u);
                EXPECT_EQ(g->rgb(199, 300), at_depth(0x204080, depth));
                cap->stop();
            }  // the painter's connection closes before its server goes
            server_.reset();
        }
    }
}

TEST_F(CaptureX11, AScreenOfColourIndexesCannotBeCaptured) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    server_ = XServer::start(true, "640x480x8");
    ASSERT_TRUE(server_) << "Xvfb did not start";
    ::setenv("DISPLAY", server_->name().c_str(), 1);
    const auto list = capture::displays();
    ASSERT_EQ(list.size(), 1u);
    auto cap = capture::start(list[0].id, 640, 480);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error(), "a captura de tela não aceitou a saída");
}

TEST_F(CaptureX11, PointerMotionsAreCountedInTheSlot) {
    start_server();
    if (HasFatalFailure() || IsSkipped()) return;
    const DisplayRect screen{0, 0, 1920, 1080, true};
    auto cap = capture::start(id_of(screen), 1920, 1080);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    ASSERT_TRUE(cap->stats().pointer);
    auto& slot = *cap->slot();
    const auto moves = [&] {
        std::lock_guard lk(slot.lock);
        return slot.pointer_moves;
    };
    const auto moved_past = [&](std::uint64_t count) {
        std::unique_lock lk(slot.lock);
        return slot.wake.wait_for(lk, 30s, [&] { return slot.pointer_moves > count; });
    };
    Display* d = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(d, nullptr);
    // As the technician's input arrives (XTEST), and as a program warps it.
    auto before = moves();
    XTestFakeMotionEvent(d, -1, 300, 200, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(moved_past(before));
    before = moves();
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 700, 500);
    XSync(d, False);
    EXPECT_TRUE(moved_past(before));
    XCloseDisplay(d);
}
