// The viewer window's logic without a window: where the image sits, the
// displayed size, the toolbar's items and hit test, the title, the notice,
// the tick's refresh and the record in its cell.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "canvas.h"

#include "mac/viewer.h"
#include "viewer_rig.h"

namespace {

using namespace std::chrono_literals;
using viewer_rig::monitor;
using viewer_rig::Rig;

// One image_rect scenario. The expected x and y come out truncated, as the tall-screen case shows
// (142.5 becomes 142).
struct RectCase {
    const char* name;
    double view_w, view_h;
    std::int32_t remote_w, remote_h;  // 0: no monitor list, the frame size counts
    std::uint64_t frame_w, frame_h;
    bool fit, toolbar;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer;
    draw::Rect want;
};

// The view is 960x584 and the toolbar is 44 points high. A shown toolbar leaves 540 points below
// it, and a hidden one centres the image in all 584, giving (584 - 540) / 2 = 22.
TEST(ViewerGeometry, ImageRectangle) {
    const std::pair<std::uint16_t, std::uint16_t> centre{32767, 32767};
    // Actual size pans by the pointer fraction of the overflow. The centre pointer gives x = (960
    // - 1920) * 0.5 = -480 and y = 44 + (540 - 1080) * 0.5 = -226, while 65535 gives the whole
    // overflow, -960 and -496. Fit for 1280x1024 scales by 540 / 1024, giving a width of 675 and x
    // = (960 - 675) / 2.
    const RectCase cases[] = {
        {"fit halves a 1920x1080 screen", 960, 584, 1920, 1080, 0, 0, true, true, {}, {0, 44, 960, 540}},
        {"actual size pans to the pointer", 960, 584, 1920, 1080, 0, 0, false, true, centre, {-480, -226, 1920, 1080}},
        {"actual size without pointer shows the top left", 960, 584, 1920, 1080, 0, 0, false, true, {}, {0, 44, 1920, 1080}},
        {"actual size at the far corner", 960, 584, 1920, 1080, 0, 0, false, true, std::pair<std::uint16_t, std::uint16_t>{65535, 65535}, {-960, -496, 1920, 1080}},
        {"actual size centres a small screen", 960, 584, 800, 400, 0, 0, false, true, centre, {80, 114, 800, 400}},
        {"fit never enlarges", 960, 584, 800, 400, 0, 0, true, true, {}, {80, 114, 800, 400}},
        {"hidden toolbar gives the whole height", 960, 584, 1920, 1080, 0, 0, true, false, {}, {0, 22, 960, 540}},
        {"tall screen is limited by the height", 960, 584, 1280, 1024, 0, 0, true, true, {}, {142, 44, 675, 540}},
        {"no monitor list: the frame size", 960, 584, 0, 0, 1920, 1080, true, true, {}, {0, 44, 960, 540}},
        {"nothing known: one pixel, centred", 960, 584, 0, 0, 0, 0, true, true, {}, {479, 313, 1, 1}},
        {"view lower than the toolbar", 960, 30, 1920, 1080, 0, 0, true, true, {}, {479, 44, 1, 1}},
    };
    for (const auto& c : cases) {
        Rig r(c.view_w, c.view_h);
        // With remote_w at 0 no monitor list is set, so the frame size alone decides the image
        // size.
        if (c.remote_w) r.remote(c.remote_w, c.remote_h);
        r.w.frame_width = c.frame_w;
        r.w.frame_height = c.frame_h;
        r.w.fit = c.fit;
        r.w.toolbar_shown = c.toolbar;
        r.w.pointer = c.pointer;
        const draw::Rect got = viewwin::image_rect(r.w);
        EXPECT_EQ(got.x, c.want.x) << c.name;
        EXPECT_EQ(got.y, c.want.y) << c.name;
        EXPECT_EQ(got.width, c.want.width) << c.name;
        EXPECT_EQ(got.height, c.want.height) << c.name;
    }
}

// A valid monitor index picks that monitor's size. An index past the list, or a monitor whose
// width is 0, falls back to the frame size.
TEST(ViewerGeometry, CurrentMonitorCountsAndABadIndexFallsBackToTheFrame) {
    Rig r;
    viewer::set_monitors(*r.shared, 1, {monitor(1920, 1080), monitor(800, 400)});
    EXPECT_EQ(viewwin::image_rect(r.w).width, 800);
    viewer::set_monitors(*r.shared, 2, {monitor(1920, 1080), monitor(800, 400)});
    r.w.frame_width = 480;
    r.w.frame_height = 270;
    EXPECT_EQ(viewwin::image_rect(r.w).width, 480);
    viewer::set_monitors(*r.shared, 0, {monitor(0, 1080)});
    EXPECT_EQ(viewwin::image_rect(r.w).width, 480) << "a monitor without size is no size";
}

// With the default view, layout fits 1920x1080 into 960x540 points. At scale 2 that is 1920x1080
// device pixels, packed as width << 16 | height for the host, and layout also zeroes
// display_latency_us.
TEST(ViewerGeometry, LayoutPlacesTheImageAndTellsTheHostItsDeviceSize) {
    Rig r;
    r.remote(1920, 1080);
    r.surface->scale = 2;
    r.shared->display_latency_us = 1234;
    viewwin::layout(r.w);
    EXPECT_EQ(r.w.image_frame.y, 44);
    EXPECT_EQ(r.shared->displayed_size.load(), (1920u << 16) | 1080u);
    EXPECT_EQ(r.shared->display_latency_us.load(), 0u);
    EXPECT_GT(r.surface->redraws, 0);

    // At scale 100, 960 * 100 = 96000 no longer fits and becomes 65535, while 540 * 100 = 54000
    // still fits.
    r.surface->scale = 100;  // clamped to what 16 bits hold
    viewwin::layout(r.w);
    EXPECT_EQ(r.shared->displayed_size.load(), (65535u << 16) | 54000u);

    // Actual size publishes 0, so the host gets no displayed size to go by.
    r.w.fit = false;
    viewwin::layout(r.w);
    EXPECT_EQ(r.shared->displayed_size.load(), 0u) << "actual size reports no size";
    EXPECT_EQ(r.w.image_frame.width, 1920);
}

// Each item is label, x, width, item id, monitor index and style. The right group ends 10 points
// short of the 1600 edge with 8-point gaps: Encerrar at 1480 + 110 = 1590, Chat at 1382 + 90 + 8 =
// 1480. The toggle starts at 96, after the link label.
TEST(ViewerToolbar, ItemsAtAWideWindow) {
    Rig r(1600, 900);
    constexpr auto plain = ToolbarStyle::Plain;
    const std::vector<ToolbarItem> want{
        {"Ocultar", 96, 80, 0, 0, plain},     {"Tamanho real", 900, 130, 2, 0, plain},
        {"Pedir admin", 1038, 110, 3, 0, plain}, {"Gravar", 1156, 100, 4, 0, plain},
        {"Arquivos", 1264, 110, 5, 0, plain}, {"Chat", 1382, 90, 6, 0, plain},
        {"Encerrar", 1480, 110, 7, 0, ToolbarStyle::Red},
    };
    EXPECT_EQ(viewwin::toolbar_items(r.w, 1600), want);
}

// Monitor buttons share item id 1 and differ by list index. They follow the toggle at 96 + 80 + 8
// = 184 and 184 + 170 + 8 = 362, and the current index gets the Active style.
TEST(ViewerToolbar, MonitorButtonsOnlyForTwoOrMore) {
    Rig r(1600, 900);
    viewer::set_monitors(*r.shared, 0, {monitor(1920, 1080, true)});
    EXPECT_EQ(viewwin::toolbar_items(r.w, 1600).size(), 7u) << "one monitor: no buttons";

    viewer::set_monitors(*r.shared, 1, {monitor(1920, 1080, true), monitor(1280, 1024)});
    const auto items = viewwin::toolbar_items(r.w, 1600);
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[1], (ToolbarItem{"Monitor 1 (principal)", 184, 170, 1, 0, ToolbarStyle::Plain}));
    EXPECT_EQ(items[2], (ToolbarItem{"Monitor 2", 362, 170, 1, 1, ToolbarStyle::Active})) << "the current one is drawn red";
}

// Each case gives the toggle label, then the fit and elevation labels with their raw style values.
// Actual size gives the fit button style 2; Requested and Granted elevation give styles 3 and 2.
// An elevation value of 9, matching no case, reads like 0.
TEST(ViewerToolbar, LabelsAndStylesFollowTheState) {
    struct Case {
        bool shown, fit;
        std::uint8_t elevation;
        const char *toggle, *fit_label;
        std::uint8_t fit_style;
        const char* elevation_label;
        std::uint8_t elevation_style;
    } cases[] = {
        {true, true, 0, "Ocultar", "Tamanho real", 0, "Pedir admin", 0},
        {false, false, 1, "Fixar", "Ajustar", 2, "Aguardando...", 3},
        {true, true, 2, "Ocultar", "Tamanho real", 0, "Admin ✓", 2},
        {true, true, 9, "Ocultar", "Tamanho real", 0, "Pedir admin", 0},
    };
    for (const auto& c : cases) {
        Rig r(1600, 900);
        r.w.toolbar_shown = c.shown;
        r.w.fit = c.fit;
        r.shared->elevation = static_cast<Elevation>(c.elevation);
        const auto items = viewwin::toolbar_items(r.w, 1600);
        EXPECT_EQ(items[0].label, c.toggle);
        EXPECT_EQ(items[1].label, c.fit_label);
        EXPECT_EQ(std::to_underlying(items[1].style), c.fit_style) << c.fit_label;
        EXPECT_EQ(items[2].label, c.elevation_label);
        EXPECT_EQ(std::to_underlying(items[2].style), c.elevation_style) << c.elevation_label;
    }
}

// A button spans y from 7 up to 37 and x from its left edge up to its right edge. Both lower
// bounds are inclusive and both upper bounds exclusive, so 1590 and 37 miss. A hit gives {item id,
// monitor index}, and a miss the default.
TEST(ViewerToolbar, HitTest) {
    using H = viewwin::ToolbarHit;
    struct Case {
        double x, y;
        H want;
    } cases[] = {
        {1480, 20, {7, 0}},     // Encerrar's left edge
        {1589.9, 20, {7, 0}},   // its right edge
        {1590, 20, {}},         // past it
        {1500, 36.9, {7, 0}},   // bottom row of the button
        {1500, 37, {}},         // below it
        {1500, 7, {7, 0}},      {1500, 6.9, {}},  {1500, 44, {}},
        {1400, 20, {6, 0}},     // Chat
        {1376, 20, {}},         // between Arquivos and Chat
        {100, 20, {0, 0}},      // Ocultar
        {50, 20, {}},           // the link label is no button
        {920, 20, {2, 0}},      {1100, 20, {3, 0}}, {1200, 20, {4, 0}}, {1300, 20, {5, 0}},
    };
    Rig r(1600, 900);
    for (const auto& c : cases)
        EXPECT_EQ(viewwin::toolbar_hit(r.w, c.x, c.y), c.want) << "at (" << c.x << ", " << c.y << ")";
}

// With the toolbar hidden, only the pull tab answers, as item 8. It is 72 points wide and centred
// at (1600 - 72) / 2 = 764, so it covers x 764 up to 836 and y 0 up to 16.
TEST(ViewerToolbar, HiddenToolbarHasOnlyThePullTab) {
    using H = viewwin::ToolbarHit;
    Rig r(1600, 900);
    r.w.toolbar_shown = false;
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 764, 0), (H{8, 0}));
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 835.9, 15.9), (H{8, 0}));
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 836, 5), H{});
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 763.9, 5), H{});
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 800, 16), H{});
    EXPECT_EQ(viewwin::toolbar_hit(r.w, 1500, 20), H{}) << "Encerrar is not there";
}

// Where items overlap, the one later in the list wins. At 134, Tamanho real (0 to 130) has ended
// while Ocultar (96 to 176) has not.
TEST(ViewerToolbar, OverlappingItemsGoToTheOnePaintedOnTop) {
    using H = viewwin::ToolbarHit;
    // 700 points: "Tamanho real" starts at 0 and lies over "Ocultar".
    Rig narrow(700, 500);
    EXPECT_EQ(viewwin::toolbar_hit(narrow.w, 100, 20), (H{2, 0}));
    EXPECT_EQ(viewwin::toolbar_hit(narrow.w, 134, 20), (H{0, 0})) << "Ocultar in the gap between the two";
    // 900 points with two monitors: "Tamanho real" (200..330) over "Monitor 1".
    Rig two(900, 500);
    viewer::set_monitors(*two.shared, 0, {monitor(1920, 1080, true), monitor(1280, 1024)});
    EXPECT_EQ(viewwin::toolbar_hit(two.w, 250, 20), (H{2, 0}));
    EXPECT_EQ(viewwin::toolbar_hit(two.w, 190, 20), (H{1, 0}));
    // From 330 on, Pedir admin is the later item over both monitor buttons, and Gravar at 500 is
    // later still.
    EXPECT_EQ(viewwin::toolbar_hit(two.w, 340, 20), (H{3, 0})) << "Pedir admin over Monitor 1";
    EXPECT_EQ(viewwin::toolbar_hit(two.w, 400, 20), (H{3, 0})) << "Pedir admin over Monitor 2";
    EXPECT_EQ(viewwin::toolbar_hit(two.w, 500, 20), (H{4, 0})) << "Gravar over Monitor 2";
}

// ---- title and notice ----

TEST(ViewerTitle, EmptyIntervalShowsZeroes) {
    // The rig's default clock is advanced by one second with nothing counted, so every rate reads
    // zero.
    Rig r;
    r.clock->advance(1s);
    viewer::refresh_title(r.w);
    ASSERT_EQ(r.surface->titles.size(), 1u);
    EXPECT_EQ(r.surface->titles.back(), "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms");
    // Refreshing the title also starts the next counting interval at now.
    EXPECT_EQ(r.w.last_title_refresh, r.clock->now());
}

// Rates are counted over the time since the last refresh. 30 frames in 2 s gives 15 fps, and
// 1,250,000 bytes * 8 / 2 s gives 5.0 Mbps. The frame size appears only once it is known. The
// indicator texts follow the statistics in the order elevation, desktop state, activity.
TEST(ViewerTitle, StatisticsAndIndicators) {
    struct Case {
        const char* name;
        void (*setup)(Rig&);
        std::chrono::milliseconds interval;
        const char* want;
    } cases[] = {
        {"counts over the interval",
         [](Rig& r) {
             r.shared->frames_received = 30;
             r.shared->received_bytes = 1'250'000;
             r.shared->ping_ms = 42;
         },
         2000ms, "Palvero Remote · 123 456 789 · Relay · JPEG · 15 fps · 5.0 Mbps · ping 42 ms"},
        {"rounds frames to the nearest",
         [](Rig& r) { r.shared->frames_received = 5; },
         2000ms, "Palvero Remote · 123 456 789 · Relay · JPEG · 3 fps · 0.0 Mbps · ping 0 ms"},
        {"frame size, direct link and H.264",
         [](Rig& r) {
             r.w.frame_width = 1920;
             r.w.frame_height = 1080;
             r.shared->direct_link = 1;
             r.shared->h264 = 1;
         },
         1000ms, "Palvero Remote · 123 456 789 · Direto · H.264 · 1920x1080 · 0 fps · 0.0 Mbps · ping 0 ms"},
        {"elevation requested, secure desktop, mouse",
         [](Rig& r) {
             r.shared->elevation = Elevation::Requested;
             viewer::set_remote_desktop_state(*r.shared, 1);
             viewer::set_remote_activity(*r.shared, true, 1);
         },
         1000ms,
         "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms · aguardando UAC do cliente · "
         "tela protegida no cliente · O cliente está usando o mouse"},
        {"granted, administrator window, both",
         [](Rig& r) {
             r.shared->elevation = Elevation::Granted;
             viewer::set_remote_desktop_state(*r.shared, 2);
             viewer::set_remote_activity(*r.shared, true, 3);
         },
         1000ms,
         "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms · ADMIN · janela de administrador "
         "no cliente · O cliente está usando o mouse e o teclado"},
        {"keyboard",
         [](Rig& r) { viewer::set_remote_activity(*r.shared, true, 2); },
         1000ms, "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms · O cliente está usando o teclado"},
        {"a zero interval counts as a millisecond",
         [](Rig& r) { r.shared->frames_received = 1; },
         0ms, "Palvero Remote · 123 456 789 · Relay · JPEG · 1000 fps · 0.0 Mbps · ping 0 ms"},
    };
    // Each case runs on a fresh rig, so one case's counters and indicators never reach the next.
    for (const auto& c : cases) {
        Rig r;
        c.setup(r);
        r.clock->advance(c.interval);
        viewer::refresh_title(r.w);
        ASSERT_FALSE(r.surface->titles.empty()) << c.name;
        EXPECT_EQ(r.surface->titles.back(), c.want) << c.name;
        // Refreshing the title takes both counters, so the next interval starts from zero.
        EXPECT_EQ(r.shared->frames_received.load(), 0u) << c.name;
        EXPECT_EQ(r.shared->received_bytes.load(), 0u) << c.name;
    }
}

// Both indicators are set at the same moment and are gone 2500 ms later, so the title drops them
// without any further message.
TEST(ViewerTitle, IndicatorsFadeFromTheTitle) {
    Rig r;
    viewer::set_remote_desktop_state(*r.shared, 2);
    viewer::set_remote_activity(*r.shared, true, 2);
    r.clock->advance(2500ms);
    EXPECT_EQ(viewer::title_text(r.w), "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms");
}

// 10 frames in 500 ms reads as 20 fps. Setting a notice refreshes the title at once and starts a
// new interval. The notice lasts 6000 ms, so it still shows at 5999 ms.
TEST(ViewerNotice, ShownForSixSecondsAndStartsANewInterval) {
    Rig r;
    r.shared->frames_received = 10;
    r.clock->advance(500ms);
    viewwin::set_notice(r.w, "A gravação ainda não existe neste computador.");
    ASSERT_EQ(r.surface->titles.size(), 1u) << "the title is refreshed at once";
    EXPECT_NE(r.surface->titles[0].find(" · 20 fps · "), std::string::npos) << r.surface->titles[0];
    EXPECT_EQ(r.w.last_title_refresh, r.clock->now());
    EXPECT_EQ(viewwin::current_notice(r.w), "A gravação ainda não existe neste computador.");
    r.clock->advance(5999ms);
    EXPECT_TRUE(viewwin::current_notice(r.w));
    r.clock->advance(1ms);
    EXPECT_FALSE(viewwin::current_notice(r.w)) << "six seconds old";
}

// A transfer's failure holds the pill as long as the home window holds a
// notice, against the news of the next file that comes at once; the newest of
// that news then has the pill for its own life. A second failure is news too
// and replaces the first at once.
TEST(ViewerNotice, AFailureIsReadBeforeTheNextFilesNews) {
    constexpr auto kPlain = app::ViewerNoticeKind::Plain;
    constexpr auto kFailure = app::ViewerNoticeKind::Failure;
    const std::string first = "segundo.bin: o arquivo chegou incompleto: outro envio começou antes do fim";
    const std::string second = "terceiro.bin: o outro computador cancelou ou não pôde gravar o arquivo";
    // One notice to set at a step, with its kind.
    struct Set {
        std::string text;
        app::ViewerNoticeKind kind;
    };
    // At each step the clock is moved to `at`. The notice in `set` is set if there is one, and
    // then current_notice must equal `shown`.
    struct Step {
        std::chrono::milliseconds at;  // since the first step
        std::optional<Set> set;
        std::optional<std::string> shown;
    };
    // In the first case, a failure at 0 holds the pill until 5000 ms. The newest plain news
    // waiting takes the pill then and lives 6000 ms from that moment, so it ends at 11000 ms. A
    // failure at 2000 ms holds until 7000 ms.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the next file's progress waits, its newest step is shown after the hold",
         {{0ms, Set{first, kFailure}, first},
          {0ms, Set{"Recebendo terceiro.bin (0%)", kPlain}, first},
          {2000ms, Set{"Recebendo terceiro.bin (40%)", kPlain}, first},
          {4999ms, {}, first},
          {5000ms, {}, "Recebendo terceiro.bin (40%)"},
          {10999ms, {}, "Recebendo terceiro.bin (40%)"},
          {11000ms, {}, std::nullopt}}},
        {"news after the hold takes the pill at once",
         {{0ms, Set{first, kFailure}, first},
          {5000ms, Set{"Arquivo recebido: /tmp/terceiro.bin", kPlain}, "Arquivo recebido: /tmp/terceiro.bin"}}},
        {"a reply to what the user just did in the window is shown at once",
         {{0ms, Set{first, kFailure}, first},
          {1000ms, Set{"A gravação ainda não existe neste computador.", app::ViewerNoticeKind::Reply},
           "A gravação ainda não existe neste computador."}}},
        {"a failure alone lives as any notice",
         {{0ms, Set{first, kFailure}, first}, {5999ms, {}, first}, {6000ms, {}, std::nullopt}}},
        {"a second failure replaces the first at once and holds the pill anew",
         {{0ms, Set{first, kFailure}, first},
          {1000ms, Set{"Recebendo terceiro.bin (0%)", kPlain}, first},
          {2000ms, Set{second, kFailure}, second},
          {3000ms, Set{"Recebendo quarto.bin (10%)", kPlain}, second},
          {5000ms, {}, second},
          {6999ms, {}, second},
          {7000ms, {}, "Recebendo quarto.bin (10%)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        const Clock::time_point start = r.clock->now();
        for (const Step& step : c.steps) {
            // Steps are measured from start, so the clock moves by the difference from now. Two
            // steps at the same time advance by zero.
            r.clock->advance(start + step.at - r.clock->now());
            if (step.set) viewwin::set_notice(r.w, step.set->text, step.set->kind);
            EXPECT_EQ(viewwin::current_notice(r.w), step.shown) << "at " << step.at.count() << " ms";
        }
    }
}

// A window too narrow for the pill: the title carries the notice right after
// the ID, by the pill's rules of time, and lets it go where the window grows
// wide enough for the pill to show it.
TEST(ViewerNotice, TheTitleCarriesItWhereThePillHasNoRoom) {
    const std::string failure = "relatorio.txt: o outro computador cancelou ou não pôde gravar o arquivo";
    // The pill has no room at 1024 points wide, so the notice goes into the title right after the
    // ID.
    Rig r(1024, 640);
    r.shared->frames_received = 3;
    r.clock->advance(1s);
    viewwin::set_notice(r.w, failure, app::ViewerNoticeKind::Failure);
    ASSERT_FALSE(r.surface->titles.empty());
    EXPECT_EQ(r.surface->titles.back(), "Palvero Remote · 123 456 789 · " + failure +
                                            " · Relay · JPEG · 3 fps · 0.0 Mbps · ping 0 ms");

    // The next file's news waits for the failure's hold, in the title as in the pill.
    r.clock->advance(1s);
    // Set at 2 s while the failure from 1 s holds until 6 s, so the title still shows the failure.
    viewwin::set_notice(r.w, "Enviando outro.txt (10%)");
    EXPECT_NE(r.surface->titles.back().find(failure), std::string::npos) << r.surface->titles.back();
    r.clock->advance(4s);
    // At 6 s the hold is over, and refresh puts the waiting news into the title.
    viewwin::refresh(r.w);
    EXPECT_NE(r.surface->titles.back().find(" · Enviando outro.txt (10%) · "), std::string::npos)
        << r.surface->titles.back();

    // Widened: the pill shows it, and the title at once no longer does...
    const std::size_t set = r.surface->titles.size();
    // At 1600 points the pill has room. Layout then rewrites the title once without the notice and
    // with a new interval, hence 0 fps.
    r.surface->size = {1600, 900};
    viewwin::layout(r.w);
    ASSERT_EQ(r.surface->titles.size(), set + 1);
    EXPECT_EQ(r.surface->titles.back(), "Palvero Remote · 123 456 789 · Relay · JPEG · 0 fps · 0.0 Mbps · ping 0 ms");
    // Layout writes the title only when what the title carries changes.
    viewwin::layout(r.w);
    EXPECT_EQ(r.surface->titles.size(), set + 1) << "a layout that moves nothing leaves the title";
    // ...narrowed again, the title carries it until it is six seconds old.
    r.surface->size = {1024, 640};
    viewwin::layout(r.w);
    EXPECT_NE(r.surface->titles.back().find(" · Enviando outro.txt (10%) · "), std::string::npos);
    // The news took over at 6 s and lives 6 s, so at 12 s refresh drops it from the title.
    r.clock->advance(6s);
    viewwin::refresh(r.w);
    EXPECT_EQ(r.surface->titles.back().find("Enviando"), std::string::npos) << r.surface->titles.back();
}

// ---- the tick's refresh ----

TEST(ViewerRefresh, NewFrameIsTakenWithItsSizeAndCursor) {
    // At scale 2 the 1920x1080 frame fits into 960 points, as image_frame and displayed_size show
    // below.
    Rig r;
    r.surface->scale = 2;
    viewer_rig::set_frame(*r.shared, 1920, 1080, [](auto, auto) { return 0x102030u; });
    viewer::set_remote_cursor(*r.shared, CursorShape{CursorShape::Standard{1}});
    // refresh returns false while the window stays open. Taking the frame records its generation
    // and starts the present measure at now.
    EXPECT_FALSE(viewwin::refresh(r.w));
    EXPECT_EQ(r.w.shown_generation, 1u);
    EXPECT_EQ(r.w.present_started, r.clock->now());
    EXPECT_EQ(r.w.frame_width, 1920u);
    EXPECT_EQ(r.w.frame_height, 1080u);
    EXPECT_EQ(r.w.image_frame.width, 960) << "laid out for the new size";
    EXPECT_EQ(r.shared->displayed_size.load(), (1920u << 16) | 1080u);
    EXPECT_EQ(r.w.cursor, CursorShape{CursorShape::Standard{1}});

    // Nothing new: nothing taken, the cursor waits for the next frame.
    r.w.present_started.reset();
    viewer::set_remote_cursor(*r.shared, CursorShape{CursorShape::Standard{3}});
    viewwin::refresh(r.w);
    EXPECT_FALSE(r.w.present_started);
    EXPECT_EQ(r.w.cursor, CursorShape{CursorShape::Standard{1}});
    // A frame whose size is unchanged must add no whole-view redraw, only one area covering the
    // image's rows.
    const int whole = r.surface->redraws;
    viewer_rig::set_frame(*r.shared, 1920, 1080, [](auto, auto) { return 0x102030u; });
    viewwin::refresh(r.w);
    EXPECT_EQ(r.w.cursor, CursorShape{CursorShape::Standard{3}});
    // A frame of the same size redraws the image alone.
    EXPECT_EQ(r.surface->redraws, whole);
    ASSERT_EQ(r.surface->redrawn_areas.size(), 1u);
    EXPECT_EQ(r.surface->redrawn_areas[0].y, r.w.image_frame.y);
    EXPECT_EQ(r.surface->redrawn_areas[0].height, r.w.image_frame.height);
}

// A frame of the same size marked with one changed tile.
void change_tile(ViewerShared& v, const TileRect& r, std::uint32_t rgb) {
    // The canvas is written under canvas_mu, the same lock the window takes to read it.
    std::lock_guard lk(v.canvas_mu);
    // The canvas is row-major at 4 bytes a pixel, so (x, y) starts at (y * width + x) * 4.
    for (std::uint64_t y = r.y; y < r.y + r.height; ++y)
        for (std::uint64_t x = r.x; x < r.x + r.width; ++x)
            std::memcpy(&v.canvas.pixels[(y * v.canvas.width + x) * 4], &rgb, 4);
    // Marks the tile as changed and then bumps the generation, which is how present notices a new
    // frame.
    v.canvas.changed.add(r);
    v.frame_generation.fetch_add(1);
}

TEST(ViewerRefresh, AChangedTileIsPaintedAtOnceWhereItShowsWithTheCanvasFree) {
    Rig r;
    // A 960x584 target with all pixels 0. Anything present paints into it can be read back with
    // at().
    canvas_rig::Canvas screen(960, 584, 0x000000);
    viewer_rig::set_frame(*r.shared, 1920, 1080, [](auto, auto) { return 0x102030u; });
    viewwin::refresh(r.w);  // a new size: the whole redraw paints it
    r.surface->now_target = screen.cr();
    // Handing the surface the canvas lock lets the test check that present does not hold that lock
    // while painting.
    r.surface->canvas = &r.shared->canvas_mu;

    change_tile(*r.shared, {128, 128, 128, 128}, 0xC0FFEE);
    EXPECT_TRUE(viewwin::present(r.w));
    EXPECT_FALSE(viewwin::present(r.w)) << "nothing new";
    // Scale 0.5 under the toolbar: (64, 108) to (128, 172), and the filter's reach.
    ASSERT_EQ(r.surface->painted_now.size(), 1u);
    ASSERT_EQ(r.surface->painted_now[0].size(), 1u);
    const draw::Rect a = r.surface->painted_now[0][0];
    // At scale 0.5, tile 128..256 becomes x 64..128 and y 44 + 64..44 + 128. Widening each side by
    // 2 points gives 62, 106, 68, 68.
    EXPECT_EQ(std::vector<double>({a.x, a.y, a.width, a.height}), std::vector<double>({62, 106, 68, 68}));
    EXPECT_EQ(screen.at(96, 140), 0xC0FFEEu) << "the new tile";
    EXPECT_EQ(screen.at(300, 300), 0x000000u) << "nothing else was painted";
    EXPECT_FALSE(r.surface->canvas_held_while_painting);
    EXPECT_FALSE(r.w.present_started) << "that paint was the one that showed it";
    EXPECT_EQ(r.w.shown_generation, r.shared->frame_generation.load());

    // A frame that drew nothing paints nothing and measures nothing.
    r.shared->frame_generation.fetch_add(1);
    EXPECT_TRUE(viewwin::present(r.w));
    EXPECT_EQ(r.surface->painted_now.size(), 1u);
    EXPECT_FALSE(r.w.present_started) << "no paint would ever end that measure";

    // A tile that reaches the toolbar is painted below it only.
    change_tile(*r.shared, {0, 0, 128, 128}, 0xC0FFEE);
    viewwin::present(r.w);
    const draw::Rect top = r.surface->painted_now.back().at(0);
    EXPECT_EQ(std::vector<double>({top.x, top.y, top.width, top.height}), std::vector<double>({0, 44, 66, 66}));
}

TEST(ViewerRefresh, UnderThePullTabTheToolkitPaints) {
    Rig r;
    r.w.toolbar_shown = false;
    // With the toolbar hidden and at actual size, a frame point maps one to one onto a view point.
    r.w.fit = false;  // 1:1 from the top left corner
    viewer_rig::set_frame(*r.shared, 1920, 1080, [](auto, auto) { return 0x102030u; });
    viewwin::refresh(r.w);
    ASSERT_EQ(r.w.image_frame.y, 0);
    // The tab is (444, 0, 72, 16) in a 960-point view.
    const auto areas = viewwin::view_areas(r.w, {{384, 0, 128, 128}});
    auto box = [](const draw::Rect& a) { return std::vector<double>{a.x, a.y, a.width, a.height}; };
    ASSERT_EQ(areas.queued.size(), 1u);
    EXPECT_EQ(box(areas.queued[0]), std::vector<double>({444, 0, 70, 16}));
    ASSERT_EQ(areas.now.size(), 2u);
    EXPECT_EQ(box(areas.now[0]), std::vector<double>({382, 16, 132, 114})) << "below the tab";
    EXPECT_EQ(box(areas.now[1]), std::vector<double>({382, 0, 62, 16})) << "left of it";

    // One tile lies wholly past the 960x584 view and the other has width 0, so both give no area.
    const auto outside = viewwin::view_areas(r.w, {{1900, 1000, 20, 80}, {100, 100, 0, 10}});
    EXPECT_TRUE(outside.now.empty() && outside.queued.empty()) << "beyond the view, or empty";
}

// With a canvas of width 0, refresh takes the generation but no frame size, no present measure and
// no cursor.
TEST(ViewerRefresh, EmptyCanvasOnlyMovesTheGeneration) {
    Rig r;
    r.shared->frame_generation = 5;
    viewer::set_remote_cursor(*r.shared, CursorShape{CursorShape::Standard{1}});
    viewwin::refresh(r.w);
    EXPECT_EQ(r.w.shown_generation, 5u);
    EXPECT_FALSE(r.w.present_started);
    EXPECT_EQ(r.w.frame_width, 0u);
    EXPECT_EQ(r.w.cursor, CursorShape{}) << "the cursor is picked up only with an image";
}

// A window no longer visible makes refresh return true once and set close_handled. The next
// refresh returns false. Held keys are not released in that step, although the window is not the
// key window either.
TEST(ViewerRefresh, ClosedWindowEndsTheSessionOnce) {
    Rig r;
    r.surface->visible = false;
    r.w.held_keys = {0};
    r.surface->key_window = false;
    EXPECT_TRUE(viewwin::refresh(r.w));
    EXPECT_TRUE(r.w.close_handled);
    EXPECT_FALSE(viewwin::refresh(r.w));
    EXPECT_TRUE(r.sent().empty()) << "nothing else happens in that step";
}

// Keys 0 and 56 are pressed, and the sent log is drained so only what refresh sends is checked.
TEST(ViewerRefresh, HeldKeysAreReleasedWhenTheWindowLosesTheFocus) {
    Rig r;
    viewwin::key(r.w, 0, true);
    viewwin::key(r.w, 56, true);
    (void)r.sent();
    viewwin::refresh(r.w);
    EXPECT_TRUE(r.sent().empty()) << "still the key window";
    EXPECT_EQ(r.w.held_keys.size(), 2u);

    r.surface->key_window = false;
    viewwin::refresh(r.w);
    // Losing key window status sends a key-up for each held key, in press order, then empties
    // held_keys.
    const auto ups = r.keys();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].scan, 0x1E);
    EXPECT_TRUE(ups[0].up());
    EXPECT_EQ(ups[1].scan, 0x2A);
    EXPECT_TRUE(ups[1].up());
    EXPECT_TRUE(r.w.held_keys.empty());
}

// The title is refreshed on the first refresh a whole second after the last, and not again in the
// same instant.
TEST(ViewerRefresh, TitleOnceAWholeSecond) {
    Rig r;
    r.clock->advance(999ms);
    viewwin::refresh(r.w);
    EXPECT_TRUE(r.surface->titles.empty());
    r.clock->advance(1ms);
    viewwin::refresh(r.w);
    EXPECT_EQ(r.surface->titles.size(), 1u);
    viewwin::refresh(r.w);
    EXPECT_EQ(r.surface->titles.size(), 1u);
}

// ---- the record in its cell ----

struct ViewerCell : ::testing::Test {
    // The window record lives in a single cell that outlasts a test, so each test starts and ends
    // with it closed.
    void SetUp() override { viewwin::close(); }
    void TearDown() override { viewwin::close(); }
};

// Without a window, every wrapper returns false or empty. Installing a second window closes the
// first.
TEST_F(ViewerCell, InstallCloseAndTheWrappers) {
    EXPECT_FALSE(viewwin::exists());
    EXPECT_FALSE(viewwin::set_notice("x"));
    EXPECT_FALSE(viewwin::refresh());
    EXPECT_FALSE(viewwin::link());

    Rig first;
    auto first_log = first.surface;
    viewwin::install(std::move(first.w));
    EXPECT_TRUE(viewwin::exists());

    Rig second;
    auto log = second.surface;
    auto shared = second.shared;
    viewwin::install(std::move(second.w));
    EXPECT_EQ(first_log->closed, 1) << "a second window replaces the first";
    EXPECT_EQ(log->closed, 0);

    EXPECT_TRUE(viewwin::set_notice("Enviando 2 arquivo(s)..."));
    EXPECT_EQ(log->titles.size(), 1u);
    auto link = viewwin::link();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->shared, shared);
    // The link's command channel reaches the installed window's session, which the rig records as
    // one sent message.
    EXPECT_TRUE(link->commands.send(SessionCommand::PeerMessage{{0x17}}));
    EXPECT_EQ(second.sent().size(), 1u);

    // Zeroing the canvas width keeps the monitor list, set just below, the only size source.
    // Turning fit off must then lay out 1920 wide.
    shared->canvas.width = 0;
    second.remote(1920, 1080);
    viewwin::toggle(app::ViewerToggle::Fit);
    {
        // The cell is borrowed read-only, and only inside this scope, so the later wrappers can
        // take it again.
        auto cell = viewwin::window_cell().try_borrow();
        ASSERT_TRUE(cell && **cell);
        EXPECT_FALSE((*cell)->value().fit);
        EXPECT_EQ((*cell)->value().image_frame.width, 1920) << "laid out again";
    }
    viewwin::toggle(app::ViewerToggle::Toolbar);
    {
        auto cell = viewwin::window_cell().try_borrow();
        EXPECT_FALSE((*cell)->value().toolbar_shown);
    }
    viewwin::focus();
    EXPECT_EQ(log->focused, 1);

    // Hiding the surface makes refresh through the cell report the close once, as in the direct
    // test.
    log->visible = false;
    EXPECT_TRUE(viewwin::refresh());
    EXPECT_FALSE(viewwin::refresh());
    viewwin::close();
    EXPECT_EQ(log->closed, 1);
    EXPECT_FALSE(viewwin::exists());
}

// While the cell is borrowed mutably, the record still exists but the wrappers cannot reach it:
// the notice and the link fail, and focus does nothing.
TEST_F(ViewerCell, BusyRecordDropsTheWork) {
    Rig r;
    auto log = r.surface;
    viewwin::install(std::move(r.w));
    auto held = viewwin::window_cell().try_borrow_mut();
    ASSERT_TRUE(held);
    EXPECT_TRUE(viewwin::exists()) << "busy is not gone";
    EXPECT_FALSE(viewwin::set_notice("x"));
    EXPECT_FALSE(viewwin::link());
    viewwin::focus();
    EXPECT_EQ(log->focused, 0);
}

}  // namespace
