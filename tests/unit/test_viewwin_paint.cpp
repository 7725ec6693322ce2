// The viewer view's painting on an offscreen surface, probed at known
// points. Each look is also written as a PNG into the build folder for a
// person to see.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "canvas.h"
#include "mac/viewwin_palette.h"
#include "viewer_rig.h"

namespace {

using namespace std::chrono_literals;
using canvas_rig::Canvas;
using canvas_rig::near;
using draw::Color;
using viewer_rig::monitor;
using viewer_rig::Rig;

using namespace viewwin::palette;
// The two halves of the split screen differ by 0x90 in each channel, so a probe within a tolerance
// of 2 of one colour can never match the other.
constexpr Color kLeft = 0x3060C0;
constexpr Color kRight = 0xC06030;

// Paints the rig's window at its surface size into a fresh canvas. The canvas starts black, so any
// pixel the painter leaves alone reads 0x000000.
std::unique_ptr<Canvas> paint(Rig& r) {
    const auto size = r.surface->size;
    auto c = std::make_unique<Canvas>(static_cast<int>(size.width), static_cast<int>(size.height), 0x000000);
    viewwin::paint(c->cr(), &r.w, size.width, size.height);
    return c;
}

// A screen of two colours, split down the middle, taken by the tick.
void two_colour_screen(Rig& r, std::uint64_t w = 1920, std::uint64_t h = 1080) {
    // Columns below w / 2 get kLeft and the rest get kRight. For 1920, columns 0–959 are kLeft and
    // 960–1919 are kRight. refresh must follow set_frame, or the window would still hold the
    // previous frame.
    viewer_rig::set_frame(*r.shared, w, h, [w](std::uint64_t x, std::uint64_t) { return x < w / 2 ? kLeft : kRight; });
    viewwin::refresh(r.w);
}

// Something like a desktop, for the pictures.
void desktop_screen(Rig& r) {
    // Gives a task bar, a title bar, a checkered window of 40-pixel squares, and a vertical
    // gradient behind them.
    viewer_rig::set_frame(*r.shared, 1920, 1080, [](std::uint64_t x, std::uint64_t y) -> std::uint32_t {
        if (y >= 1040) return 0x202830;                                                  // task bar
        if (x >= 300 && x < 1300 && y >= 200 && y < 260) return 0x2B579A;                // a title bar
        if (x >= 300 && x < 1300 && y >= 260 && y < 800) return ((x / 40 + y / 40) % 2) ? 0xF3F3F3 : 0xE0E4EA;
        // g runs from 40 at y 0 to 119 at y 1079, so g + 100 tops out at 219. No channel spills
        // into its neighbour.
        const auto g = static_cast<std::uint32_t>(40 + y * 80 / 1080);
        return g << 16 | (g + 40) << 8 | (g + 100);
    });
    viewwin::refresh(r.w);
}

// create_directories does nothing when the folder already exists, so every test can call this.
std::filesystem::path pictures() {
    const auto dir = std::filesystem::path(PALVERO_PICTURES_OUT).parent_path() / "viewer-pages";
    std::filesystem::create_directories(dir);
    return dir;
}

// Counts the pixels within tolerance of colour. All four box edges are inclusive, so {1038, 7,
// 1147, 36} covers 110 × 30 pixels.
int count_near(const Canvas& c, Canvas::Box box, Color colour, int tolerance) {
    int n = 0;
    for (int y = box.top; y <= box.bottom; ++y)
        for (int x = box.left; x <= box.right; ++x) n += near(c.at(x, y), colour, tolerance) ? 1 : 0;
    return n;
}

// The palette and the toolbar's measures the painter and the hit test share,
// against the window's own values written out here.
TEST(ViewerPaint, TheToolbarsOwnColoursAndMeasures) {
    // Both sides are compared as strings, so a mismatch prints readable values. Colours are
    // written as six upper-case hex digits, and doubles in fmt's shortest form, which prints 44.0
    // as "44".
    const auto colour = [](draw::Color c) { return fmt::format("0x{:06X}", c); };
    const auto number = [](double v) { return fmt::format("{}", v); };
    const struct {
        const char* name;
        std::string shared, own;
    } rows[] = {
        {"background", colour(kBackground), "0x0B111C"},
        {"toolbar", colour(kBar), "0x111C32"},
        {"toolbar's lower edge", colour(kBarEdge), "0x242E42"},
        {"red", colour(kRed), "0xE11B2E"},
        {"red pressed", colour(kRedPressed), "0xB41222"},
        {"item", colour(kItem), "0x27303F"},
        {"item pressed", colour(kItemPressed), "0x343E50"},
        {"label", colour(kWhite), "0xFFFFFF"},
        {"waiting label, activity", colour(kAmber), "0xF5A524"},
        {"Direto", colour(kGreen), "0x3FB950"},
        {"Relay", colour(kGrey), "0x8A909E"},
        {"notice, pull tab line", colour(kLight), "0xC6CBD6"},
        {"toolbar height", number(toolbar::kHeight), "44"},
        {"item top", number(toolbar::kItemTop), "7"},
        {"item height", number(toolbar::kItemHeight), "30"},
        {"pull tab width", number(toolbar::kPullTabWidth), "72"},
        {"pull tab height", number(toolbar::kPullTabHeight), "16"},
        {"Ocultar from", number(toolbar::kToggleX), "96"},
        {"Ocultar width", number(toolbar::kToggleWidth), "80"},
        {"first monitor from", number(toolbar::kMonitorX), "184"},
        {"monitors apart", number(toolbar::kMonitorPitch), "178"},
        {"monitor width", number(toolbar::kMonitorWidth), "170"},
        {"Tamanho real left of the right edge", number(toolbar::kFitFromRight), "700"},
        {"pill clear of its neighbours", number(toolbar::kPillGap), "8"},
        {"pill padding", number(toolbar::kPillPadding), "24"},
        {"pill width", number(toolbar::kPillWidth), "190"},
        {"pill left out below", number(toolbar::kPillMinRoom), "150"},
    };
    // Each row is its own expectation, named, so one wrong value does not hide the rest.
    for (const auto& r : rows) EXPECT_EQ(r.shared, r.own) << r.name;
}

TEST(ViewerPaint, ToolbarImageAndPill) {
    Rig r(1600, 900);
    // Monitor index 1 is current. The first monitor sits at x 184 and the second at 184 + 178 =
    // 362, each 170 wide.
    viewer::set_monitors(*r.shared, 1, {monitor(1920, 1080, true), monitor(1920, 1080)});
    // With elevation requested, the label between x 1038 and 1147 is expected in amber.
    r.shared->elevation = Elevation::Requested;
    two_colour_screen(r);
    viewwin::set_notice(r.w, "Enviando 2 arquivo(s)...");
    const auto c = paint(r);
    ASSERT_TRUE(image::write_png(c->surface(), pictures() / "viewer-two-colours.png"));

    EXPECT_EQ(c->at(5, 500), kBackground);
    EXPECT_EQ(c->at(860, 20), kBar);
    EXPECT_EQ(c->at(860, 43), kBarEdge);
    // Encerrar is a gradient. It is near kRed at its top row and near kRedPressed at its bottom,
    // hence the wider tolerance of 16.
    EXPECT_TRUE(near(c->at(1489, 9), kRed, 16)) << "Encerrar starts red";
    EXPECT_TRUE(near(c->at(1489, 35), kRedPressed, 16)) << "and fades to dark red";
    // x 367 falls inside the second monitor's item (362–531), which is the current one.
    EXPECT_EQ(c->at(367, 22), kRed) << "the current monitor";
    EXPECT_EQ(c->at(260, 35), kItem) << "the other monitor";
    EXPECT_GT(count_near(*c, {1038, 7, 1147, 36}, kAmber, 40), 20) << "Aguardando... in amber";
    EXPECT_GT(count_near(*c, {10, 0, 87, 43}, 0x8A909E, 30), 10) << "the link label";

    // The pill starts 8 points right of Monitor 2 (362 + 170) and is 190 wide.
    EXPECT_TRUE(near(c->at(540, 22), kLight, 8)) << "pill border";
    EXPECT_EQ(c->at(545, 12), kItem) << "pill inside";
    const double text = draw::text_width("Enviando 2 arquivo(s)...", {15, draw::Weight::semibold});
    // The pill is at least 190 wide, or its text plus 24 if that is more. For text measuring 150,
    // 174 < 190 gives width 190, so the right border is at 540 + 190 − 1 = 729.
    const int right = 540 + static_cast<int>(std::max(190.0, text + 24)) - 1;
    EXPECT_TRUE(near(c->at(right, 22), kLight, 8)) << "pill's right border";
    // Three pixels past the border the bar shows again, so the pill ends where its width says.
    EXPECT_EQ(c->at(right + 3, 22), kBar);

    // The image fills its rectangle, left half and right half.
    const draw::Rect f = r.w.image_frame;
    // Asserted so the quarter and three-quarter probes below land well inside each half.
    ASSERT_GT(f.width, 1000);
    const int mid_y = static_cast<int>(f.y + f.height / 2);
    EXPECT_TRUE(near(c->at(static_cast<int>(f.x + f.width / 4), mid_y), kLeft, 2));
    EXPECT_TRUE(near(c->at(static_cast<int>(f.x + 3 * f.width / 4), mid_y), kRight, 2));
    // The corners are checked too, so a dark frame drawn around or blended into the image would
    // fail here.
    EXPECT_TRUE(near(c->at(static_cast<int>(f.x), static_cast<int>(f.y)), kLeft, 2)) << "no dark edge";
    EXPECT_TRUE(near(c->at(static_cast<int>(f.x + f.width - 1), static_cast<int>(f.y + f.height - 1)), kRight, 2));
    // Two pixels left of the image is still background, so the image does not spill past its
    // frame.
    EXPECT_EQ(c->at(static_cast<int>(f.x) - 2, mid_y), kBackground);
}

TEST(ViewerPaint, PressedItems) {
    struct Case {
        const char* name;
        std::uint8_t action, sub;
        int x, y;
        Color want;
    } cases[] = {
        {"Encerrar pressed is flat dark red", 7, 0, 1489, 9, kRedPressed},
        {"Chat pressed", 6, 0, 1387, 22, kItemPressed},
        {"Chat not pressed", 255, 0, 1387, 22, kItem},
        {"the pressed monitor", 1, 0, 260, 35, kItemPressed},
        {"the other monitor stays", 1, 1, 260, 35, kItem},
    };
    // Each case builds its own rig, so one case's pressed state cannot leak into the next.
    for (const auto& c : cases) {
        Rig r(1600, 900);
        viewer::set_monitors(*r.shared, 1, {monitor(1920, 1080, true), monitor(1920, 1080)});
        // 255 for the action leaves Chat unpressed. With action 1, sub picks the monitor: sub 0
        // darkens the first monitor at x 260 (184–353), while sub 1 leaves it as kItem.
        r.w.pressed_action = c.action;
        r.w.pressed_sub = c.sub;
        const auto canvas = paint(r);
        EXPECT_TRUE(near(canvas->at(c.x, c.y), c.want, 2)) << c.name;
    }
}

// A notice is read in one place while it lasts: the pill where it shows it,
// else the title.
TEST(ViewerPaint, PillNeedsTextAndRoom) {
    struct Case {
        const char* name;
        double width;
        bool notice;
        std::chrono::milliseconds age;
        std::uint8_t activity;
        bool shown;
        Color border;
        bool in_title;
        bool toolbar = true;
    } cases[] = {
        {"a fresh notice at 1600", 1600, true, 0ms, 0, true, kLight, false},
        {"no notice", 1600, false, 0ms, 0, false, 0, false},
        {"a notice six seconds old", 1600, true, 6000ms, 0, false, 0, false},
        {"remote activity wins over the notice", 1600, true, 0ms, 2, true, kAmber, true},
        {"just room at 1400", 1400, true, 0ms, 0, true, kLight, false},
        {"too narrow at 1399", 1399, true, 0ms, 0, false, 0, true},
        {"too narrow at 1024", 1024, true, 0ms, 0, false, 0, true},
        {"too narrow, six seconds old", 1024, true, 6000ms, 0, false, 0, false},
        {"the toolbar hidden at 1600", 1600, true, 0ms, 0, false, 0, true, false},
    };
    for (const auto& c : cases) {
        // With no monitors, the pill sits at 184, which is kToggleX + kToggleWidth (176) plus the
        // 8-point gap.
        Rig r(c.width, 700);
        r.w.toolbar_shown = c.toolbar;
        if (c.notice) viewwin::set_notice(r.w, "Pronto");
        // Ageing the notice by six seconds hides it both in the pill and in the title, as the
        // cases expect.
        r.clock->advance(c.age);
        // With remote activity, the pill takes the amber border and the notice moves to the title
        // instead.
        if (c.activity) viewer::set_remote_activity(*r.shared, true, c.activity);
        // The title carries the notice only in the cases where the pill cannot.
        EXPECT_EQ(viewer::title_text(r.w).find(" · Pronto · ") != std::string::npos, c.in_title) << c.name;
        const auto canvas = paint(r);
        // The box runs from the toggle's right edge at 176 to just short of the middle. Any kItem
        // pixel there would belong to a pill.
        const int pill_pixels = count_near(*canvas, {176, 7, static_cast<int>(c.width / 2) - 2, 36}, kItem, 0);
        if (c.shown) {
            EXPECT_TRUE(near(canvas->at(184, 22), c.border, 8)) << c.name;
            EXPECT_EQ(canvas->at(190, 12), kItem) << c.name;
            if (c.border == kLight) {  // the short text: the pill's least width
                // The shortest pill is 190 wide: 184 + 190 − 1 = 373 is its right border, and 376
                // is bar again.
                EXPECT_TRUE(near(canvas->at(373, 22), c.border, 8)) << c.name << ": 190 points wide";
                EXPECT_EQ(canvas->at(376, 22), kBar) << c.name;
            }
        } else if (c.width / 2 - 2 < c.width - toolbar::kFitFromRight) {
            EXPECT_EQ(pill_pixels, 0) << c.name;
        } else {
            // "Tamanho real" reaches into the left half: the bar is as it is without a notice.
            Rig bare(c.width, 700);
            bare.w.toolbar_shown = c.toolbar;
            const auto without = paint(bare);
            int differ = 0;
            for (int y = 0; y < static_cast<int>(toolbar::kHeight); ++y)
                for (int x = 0; x < static_cast<int>(c.width); ++x) differ += canvas->at(x, y) != without->at(x, y);
            EXPECT_EQ(differ, 0) << c.name;
        }
    }
}

TEST(ViewerPaint, HiddenToolbarLeavesAPullTabOverTheImage) {
    Rig r(1600, 900);
    // Hiding the toolbar lets the image start at y 0, as the next line checks.
    r.w.toolbar_shown = false;
    two_colour_screen(r);
    const auto c = paint(r);
    EXPECT_EQ(r.w.image_frame.y, 0);
    // The 72-wide tab, centred on 1600, spans 764–835, so x 770 at y 3 lies inside it.
    EXPECT_EQ(c->at(770, 3), kBar) << "the tab";
    // The tab's line must be far brighter than the bar, more than 200 above it.
    EXPECT_GT(canvas_rig::brightness(c->at(800, 8)), canvas_rig::brightness(kBar) + 200) << "its line";
    EXPECT_TRUE(near(c->at(700, 20), kLeft, 2)) << "no bar: the image";
    EXPECT_TRUE(near(c->at(1500, 20), kRight, 2)) << "no Encerrar";
}

TEST(ViewerPaint, ImagePixelsAtScaleOne) {
    // The frame is smaller than the image area, so both settings of fit are expected to show it
    // pixel for pixel.
    for (bool fit : {true, false}) {
        Rig r(960, 584);
        r.w.fit = fit;
        viewer_rig::set_frame(*r.shared, 200, 100, [](std::uint64_t x, std::uint64_t y) {
            // Red holds x and green holds y, both below 256, and blue mixes them. This gives each
            // probed pixel its own value, so any shift or resampling shows.
            return static_cast<std::uint32_t>(x << 16 | y << 8 | ((x * 7 + y * 3) & 0xFF));
        });
        viewwin::refresh(r.w);
        const auto c = paint(r);
        const draw::Rect f = r.w.image_frame;
        // The frame is centred: x is (960 − 200) / 2 = 380, and y is 44 + (584 − 44 − 100) / 2 =
        // 264.
        EXPECT_EQ(f.x, 380);
        EXPECT_EQ(f.y, 264);
        for (std::uint32_t y : {0u, 1u, 50u, 99u})
            for (std::uint32_t x : {0u, 1u, 120u, 199u})
                EXPECT_EQ(c->at(static_cast<int>(f.x) + static_cast<int>(x), static_cast<int>(f.y) + static_cast<int>(y)),
                          x << 16 | y << 8 | ((x * 7 + y * 3) & 0xFF))
                    << "pixel (" << x << ", " << y << "), fit " << fit;
    }
}

TEST(ViewerPaint, ShrinkingAveragesThePixels) {
    // The image area is 960 × 540 under the 44-point bar. That is exactly half of 1920 × 1080, so
    // each output pixel covers two checks that average to 0x808080.
    Rig r(960, 584);
    // One-pixel checks: a shrink that samples would show black or white.
    viewer_rig::set_frame(*r.shared, 1920, 1080,
                          [](std::uint64_t x, std::uint64_t y) { return (x + y) % 2 ? 0xFFFFFFu : 0x000000u; });
    viewwin::refresh(r.w);
    const auto c = paint(r);
    for (auto [x, y] : {std::pair{100, 100}, std::pair{480, 300}, std::pair{901, 555}})
        EXPECT_TRUE(near(c->at(x, y), 0x808080, 40)) << std::hex << c->at(x, y) << " at " << std::dec << x << "," << y;
}

TEST(ViewerPaint, AQuarterSizeImageStillAveragesThePixels) {
    // The area is 480 × 270, a quarter of 1920 × 1080. Four columns holding one white column
    // average 255 / 4, about 0x40 per channel.
    Rig r(480, 314);
    // A white line every fourth column: a quarter of the light, where a
    // filter that reads only some pixels would show black or white.
    viewer_rig::set_frame(*r.shared, 1920, 1080,
                          [](std::uint64_t x, std::uint64_t) { return x % 4 == 0 ? 0xFFFFFFu : 0x000000u; });
    viewwin::refresh(r.w);
    ASSERT_EQ(r.w.image_frame.width, 480);
    const auto c = paint(r);
    for (auto [x, y] : {std::pair{10, 60}, std::pair{240, 150}, std::pair{477, 300}})
        EXPECT_TRUE(near(c->at(x, y), 0x404040, 24)) << std::hex << c->at(x, y) << " at " << std::dec << x << "," << y;
}

TEST(ViewerPaint, PaintingNeverWaitsForTheCanvas) {
    Rig r;
    two_colour_screen(r);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, painted = false, paint_came_first = false;
    // The engine composes a frame meanwhile: it holds the canvas until the
    // paint is done, or gives up after a while.
    std::thread engine([&] {
        std::lock_guard canvas(r.shared->canvas_mu);
        std::unique_lock lk(m);
        held = true;
        cv.notify_all();
        // paint_came_first is true only if the main thread signals painted while this thread still
        // holds canvas_mu. After 10 seconds of waiting it gives up and records false.
        paint_came_first = cv.wait_for(lk, 10s, [&] { return painted; });
    });
    {
        std::unique_lock lk(m);
        // Waiting for held makes sure the paint below runs while canvas_mu is locked by the other
        // thread.
        cv.wait(lk, [&] { return held; });
    }
    // If paint locked canvas_mu, it would block here until the engine's 10-second wait ran out.
    const auto c = paint(r);
    {
        std::lock_guard lk(m);
        painted = true;
    }
    cv.notify_all();
    engine.join();
    EXPECT_TRUE(paint_came_first) << "the paint waited for the engine to let go";
    // The image still shows, drawn from the window's own picture rather than from the locked
    // canvas.
    EXPECT_TRUE(near(c->at(r.w.image_frame.x + 10, r.w.image_frame.y + 10), kLeft, 2));
}

TEST(ViewerPaint, FirstPaintOfAFrameWritesTheDisplayLatency) {
    Rig r;
    two_colour_screen(r);
    // refresh marks the frame as waiting for its first paint, and that paint measures the latency.
    ASSERT_TRUE(r.w.present_started);
    r.clock->advance(1500us);
    paint(r);
    // The latency is the time from refresh to the first paint: 1500 µs.
    EXPECT_EQ(r.shared->display_latency_us.load(), 1500u);
    EXPECT_FALSE(r.w.present_started);
    r.clock->advance(10ms);
    paint(r);
    // present_started was cleared by the first paint, so a later paint leaves the value alone.
    EXPECT_EQ(r.shared->display_latency_us.load(), 1500u) << "only the first paint of a frame counts";

    two_colour_screen(r);
    // 5000 seconds is 5 × 10⁹ µs, beyond the 32-bit maximum, so the stored value is clamped at
    // 4294967295.
    r.clock->advance(std::chrono::seconds(5000));
    paint(r);
    EXPECT_EQ(r.shared->display_latency_us.load(), 4294967295u) << "saturated";
}

TEST(ViewerPaint, WithoutARecordOnlyTheBackground) {
    Canvas c(400, 300, 0xFFFFFF);
    // With no window record, only the background is painted, over the whole 400 × 300.
    viewwin::paint(c.cr(), nullptr, 400, 300);
    // changed_box is false when no pixel in the box differs from kBackground, with a tolerance of
    // 0.
    EXPECT_FALSE(c.changed_box({0, 0, 399, 299}, kBackground, 0));
}

TEST(ViewerPaint, PicturesForAPerson) {
    {
        Rig r(1600, 944);
        viewer::set_monitors(*r.shared, 0, {monitor(1920, 1080, true), monitor(1280, 1024)});
        r.shared->direct_link = 1;
        desktop_screen(r);
        viewwin::set_notice(r.w, "A gravação ainda não existe neste computador.");
        // Chat is pressed so the picture shows a pressed item next to a notice too long for its
        // least width.
        r.w.pressed_action = toolbar::kChat;
        ASSERT_TRUE(image::write_png(paint(r)->surface(), pictures() / "viewer-toolbar.png"));
    }
    {
        Rig r(1280, 720);
        r.w.toolbar_shown = false;
        desktop_screen(r);
        ASSERT_TRUE(image::write_png(paint(r)->surface(), pictures() / "viewer-hidden-toolbar.png"));
    }
    {
        Rig r(900, 600);
        viewer::set_monitors(*r.shared, 1, {monitor(1920, 1080, true), monitor(1920, 1080)});
        r.shared->elevation = Elevation::Granted;
        r.w.fit = false;
        desktop_screen(r);
        // A pointer position far beyond the 1920 × 1080 frame. layout runs after it so the picture
        // is taken with the layout that follows from this pointer and from fit off.
        r.w.pointer = std::pair<std::uint16_t, std::uint16_t>{20000, 20000};
        viewwin::layout(r.w);
        ASSERT_TRUE(image::write_png(paint(r)->surface(), pictures() / "viewer-narrow-actual-size.png"));
    }
}

}  // namespace
