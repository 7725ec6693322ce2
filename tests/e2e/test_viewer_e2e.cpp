// A viewer session against a host that streams a real virtual X screen, both
// engines in this process through the test relay: the viewer's canvas shows
// the host's screen, and the viewer's input moves the host's pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine_instance.h"
#include "engine_support.h"
#include "eventually.h"
#include "input.h"
#include "mac/capture.h"
#include "mac/inject_x11.h"
#include "mac/screen_source_x11.h"
#include "scoped_env.h"
#include "stream.h"
#include "temp_dir.h"
#include "viewer_shared.h"
#include "xserver.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

constexpr int W = 1024, H = 768;

struct ViewerE2E : ::testing::Test {
    EngineHomes homes;
    ~ViewerE2E() override {
        stream::set_screen_source_factory(nullptr);
        inject::set_sink_factory(nullptr);
    }
    std::filesystem::path home() { return homes.home(); }
};

struct Picture {
    std::uint64_t width = 0, height = 0;
    Bytes bgrx;
    std::uint64_t generation = 0;
};

Picture canvas_of(ViewerShared& v) {
    std::lock_guard lk(v.canvas_mu);
    return {v.canvas.width, v.canvas.height, v.canvas.pixels, v.frame_generation.load()};
}

// The root window as the X server holds it, in the canvas's byte order.
Bytes screen_of(Display* d) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, W, H, AllPlanes, ZPixmap);
    Bytes out(static_cast<std::size_t>(W) * H * 4);
    for (int y = 0; img && y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            auto* o = out.data() + (static_cast<std::size_t>(y) * W + x) * 4;
            o[0] = p & 0xFF, o[1] = (p >> 8) & 0xFF, o[2] = (p >> 16) & 0xFF;
        }
    }
    if (img) XDestroyImage(img);
    return out;
}

// Mean difference over the colour bytes of pixels that lie away from the
// host's pointer, which the host may paint into its frames.
double mean_difference(const Bytes& a, const Bytes& b, std::pair<int, int> pointer) {
    double sum = 0;
    std::size_t count = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (std::abs(x - pointer.first) < 40 && std::abs(y - pointer.second) < 40) continue;
            const std::size_t i = (static_cast<std::size_t>(y) * W + x) * 4;
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a[i + c]) - int(b[i + c]));
            count += 3;
        }
    }
    return count ? sum / double(count) : 1e9;
}

std::pair<int, int> pointer_of(Display* d) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

// Blue, green, red of one canvas pixel, each within `tolerance` of 0xRRGGBB.
bool shows(const Picture& p, int x, int y, std::uint32_t rgb, int tolerance = 12) {
    if (p.width != W || p.height != H) return false;
    const auto* px = p.bgrx.data() + (static_cast<std::size_t>(y) * W + x) * 4;
    return std::abs(px[0] - int(rgb & 0xFF)) <= tolerance && std::abs(px[1] - int((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(px[2] - int((rgb >> 16) & 0xFF)) <= tolerance;
}

TEST_F(ViewerE2E, TheCanvasShowsTheHostsScreenAndInputMovesItsPointer) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    capture::init_threads();
    auto x = XServer::start(true, "1024x768x24");
    ASSERT_TRUE(x);
    ScopedEnv display{"DISPLAY", x->name()};
    Painter painter(x->name());
    ASSERT_TRUE(painter);
    painter.fill(0, 0, W, H, 0x336699);
    painter.fill(0, 0, W / 2, H / 2, 0xE0C020);
    painter.fill(W / 2, H / 2, W / 2, H / 2, 0x20A050);
    painter.fill(100, 500, 200, 150, 0xFFFFFF);
    Display* d = XOpenDisplay(x->name().c_str());
    ASSERT_TRUE(d);
    stream::set_screen_source_factory(capture::x11_screen_source);
    inject::set_sink_factory(inject::x11_sink);

    TestRelay relay({"--no-p2p-forward"});
    Instance host(relay.address(), home());
    host.registered();
    Instance viewer(relay.address(), home());
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    const auto* started = viewer.last.as<UiEvent::SessionStarted>();
    ASSERT_TRUE(started && started->viewer);
    const std::shared_ptr<ViewerShared> shared = started->viewer;
    host.expect("SessionStarted: ");

    // The first frame: the whole screen.
    Picture p;
    (void)eventually(
        [&] {
            p = canvas_of(*shared);
            return shows(p, 10, 10, 0xE0C020) && shows(p, 1000, 700, 0x20A050);
        },
        30s, 50ms);
    ASSERT_EQ(p.width, std::uint64_t{W});
    ASSERT_EQ(p.height, std::uint64_t{H});
    EXPECT_TRUE(shows(p, 10, 10, 0xE0C020));
    EXPECT_TRUE(shows(p, 1000, 10, 0x336699));
    EXPECT_TRUE(shows(p, 150, 550, 0xFFFFFF));
    EXPECT_TRUE(shows(p, 1000, 700, 0x20A050));
    EXPECT_LT(mean_difference(p.bgrx, screen_of(d), pointer_of(d)), 3.0);

    // A small change reaches the canvas, and the rest stays as it was.
    const std::uint64_t before = p.generation;
    painter.fill(700, 100, 40, 40, 0xC02030);
    (void)eventually(
        [&] {
            p = canvas_of(*shared);
            return shows(p, 720, 120, 0xC02030);
        },
        30s, 50ms);
    EXPECT_TRUE(shows(p, 720, 120, 0xC02030));
    EXPECT_GT(p.generation, before);
    EXPECT_LT(mean_difference(p.bgrx, screen_of(d), pointer_of(d)), 3.0);

    // The technician's pointer lands where the viewer put it on the host's screen.
    viewer.send_peer(input::mouse_message(MouseAction::move(), 16384, 49152));
    std::pair<int, int> at;
    (void)eventually([&] { return (at = pointer_of(d)) == std::make_pair(256, 575); }, 30s, 50ms);
    EXPECT_EQ(at, std::make_pair(256, 575));  // 1023 and 767 across, rounded
    viewer.send_peer(input::mouse_message(MouseAction::move(), 65535, 0));
    (void)eventually([&] { return (at = pointer_of(d)) == std::make_pair(1023, 0); }, 30s, 50ms);
    EXPECT_EQ(at, std::make_pair(1023, 0));

    XCloseDisplay(d);
}

// The injector lets go of its display server before its worker returns: a
// process that ends right after (its X clean-up) finds no connection open.
// The sink's close takes a while, as a round trip to a slow server does.
TEST_F(ViewerE2E, TheInjectorClosesItsSinkBeforeTheWorkerReturns) {
    struct SlowToClose final : inject::EventSink {
        explicit SlowToClose(std::atomic<int>& open) : open_(open) { ++open_; }
        ~SlowToClose() override {
            std::this_thread::sleep_for(300ms);
            --open_;
        }
        std::optional<DisplayRect> main_display() override { return DisplayRect{0, 0, 1024, 768, true}; }
        void move(std::int32_t, std::int32_t) override {}
        void button(unsigned, bool) override {}
        void key(unsigned, bool) override {}
        bool flush() override { return true; }
        std::atomic<int>& open_;
    };
    static std::atomic<int> open{0};
    inject::set_sink_factory([] { return std::make_unique<SlowToClose>(open); });

    TestRelay relay({"--no-p2p-forward"});
    auto host = std::make_unique<Instance>(relay.address(), home());
    host->registered();
    Instance viewer(relay.address(), home());
    viewer.registered();
    viewer.send(SessionCommand::Connect{host->id, host->password});
    viewer.expect("SessionStarted: ");
    host->expect("SessionStarted: ");
    viewer.send_peer(input::mouse_message(MouseAction::move(), 100, 100));
    (void)eventually([&] { return open != 0; }, 30s, 50ms);
    ASSERT_EQ(open, 1) << "the injector never made its sink";

    host.reset();  // returns once the host's worker has
    EXPECT_EQ(open, 0) << "the injector's sink outlived its worker";
}

}  // namespace
