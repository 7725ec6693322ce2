/*
 * Checks the display list built from a DisplaySource: the rounding done by round_bound, which
 * entry displays marks as main, the MAX_DISPLAYS cap, the order from display_rects, lookup by
 * find_display_id, and how map_input maps 16-bit normalised input onto a display. FakeSource
 * returns a fixed optional list of MonitorReport, so each test drives displays, display_rects and
 * map_input with exactly the monitors it builds through mon. A nullopt list stands for a source
 * that gives no answer.
 */
#include "mac/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Returns the same optional list on every call, so repeated calls to displays or display_rects in
// one test see identical input.
class FakeSource final : public capture::DisplaySource {
public:
    explicit FakeSource(std::optional<std::vector<capture::MonitorReport>> m) : monitors_(std::move(m)) {}
    std::optional<std::vector<capture::MonitorReport>> monitors() override { return monitors_; }

private:
    std::optional<std::vector<capture::MonitorReport>> monitors_;
};

// Fields go in the order id, x, y, width, height, primary. Primary defaults to false, so only the
// cases that test it set it.
capture::MonitorReport mon(std::uint32_t id, double x, double y, double w, double h, bool primary = false) {
    return {id, x, y, w, h, primary};
}

}  // namespace

TEST(DisplayList, RoundsHalvesAwayFromZeroAndSaturates) {
    // Each pair is an input and its expected int32. Halves go away from zero, so -0.5 becomes -1.
    // Values beyond the int32 range saturate at its limits, and NaN becomes 0.
    const std::pair<double, std::int32_t> cases[] = {
        {2.5, 3},     {-2.5, -3},         {-0.5, -1},         {2.4, 2},
        {-2.4, -2},   {1919.5, 1920},     {0.0, 0},           {1e12, std::numeric_limits<std::int32_t>::max()},
        {NAN, 0},     {-1e12, std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(capture::round_bound(in), want) << in;

    // Traced: x -0.5 rounds to -1, y 2.5 to 3, width 1919.5 to 1920 and height 1080.4 to 1080. The
    // only display is main even though it is not flagged primary.
    FakeSource src({{mon(7, -0.5, 2.5, 1919.5, 1080.4)}});
    const auto list = capture::displays(src);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (capture::DisplayInfo{7, -1, 3, 1920, 1080, true}));
}

TEST(DisplayList, MainIsPrimaryElseAtOriginElseFirst) {
    struct Case {
        const char* name;
        std::vector<capture::MonitorReport> monitors;
        // Index of the one entry expected to have main set. Every other entry must have it clear.
        std::size_t main;
    } cases[] = {
        {"primary wins over origin", {mon(1, 0, 0, 800, 600), mon(2, 800, 0, 800, 600, true)}, 1},
        {"first primary only", {mon(1, 0, 0, 800, 600, true), mon(2, 800, 0, 800, 600, true)}, 0},
        {"origin without primary", {mon(1, 800, 0, 800, 600), mon(2, 0, 0, 800, 600)}, 1},
        {"origin after rounding", {mon(1, 800, 0, 800, 600), mon(2, 0.4, -0.4, 800, 600)}, 1},
        {"else the first", {mon(1, 10, 0, 800, 600), mon(2, 900, 0, 800, 600)}, 0},
        {"one display", {mon(1, 5, 5, 800, 600)}, 0},
    };
    // In "origin after rounding", 0.4 and -0.4 both round to 0, so display 2 counts as at the
    // origin. In "first primary only", two primaries still leave only the first as main.
    for (const auto& c : cases) {
        FakeSource src(c.monitors);
        const auto list = capture::displays(src);
        ASSERT_EQ(list.size(), c.monitors.size()) << c.name;
        // Each flag is compared with i == c.main, so every list must hold exactly one main
        // display.
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].main, i == c.main) << c.name << " " << i;
    }
}

// No answer yields empty lists from both displays and display_rects, not an error.
TEST(DisplayList, NoAnswerIsAnEmptyListAndSixteenAtMost) {
    FakeSource none(std::nullopt);
    EXPECT_TRUE(capture::displays(none).empty());
    EXPECT_TRUE(capture::display_rects(none).empty());

    std::vector<capture::MonitorReport> many;
    // Twenty non-primary monitors with ids 1 to 20 sit at x = 100, 200, ... 2000, so none is at
    // the origin.
    for (std::uint32_t i = 0; i < 20; ++i) many.push_back(mon(i + 1, 100.0 * i + 100, 0, 100, 100));
    many.push_back(mon(99, 0, 0, 100, 100, true));  // the 21st: not listed, so not main
    FakeSource src(many);
    const auto list = capture::displays(src);
    // Only the first MAX_DISPLAYS reports are kept, so with sixteen kept and ids starting at 1,
    // the last id is 16.
    ASSERT_EQ(list.size(), capture::MAX_DISPLAYS);
    EXPECT_EQ(list.back().id, 16u);
    // The primary monitor at the origin is the one cut off, so main falls back to the first listed
    // entry.
    EXPECT_TRUE(list[0].main);  // none listed is primary or at the origin
}

TEST(DisplayList, SortsByXThenYKeepingTiesInOrder) {
    // Reported in an order unlike the one the viewer sees.
    FakeSource src({{
        mon(1, 0, 0, 1920, 1080, true),     // main
        mon(2, -1280, 0, 1280, 1024),       // left of it
        mon(3, 1920, 500, 800, 600),        // right, lower
        mon(4, 1920, -600, 800, 600),       // right, upper
        mon(5, 0, 0, 640, 480),             // same origin as the main: stays after it
    }});
    // Sorted by x, then by y. Monitor 5 shares the origin with monitor 1 and stays after it,
    // because ties keep the order they were reported in.
    const auto rects = capture::display_rects(src);
    const std::vector<DisplayRect> want{
        {-1280, 0, 1280, 1024, false}, {0, 0, 1920, 1080, true}, {0, 0, 640, 480, false},
        {1920, -600, 800, 600, false}, {1920, 500, 800, 600, false},
    };
    EXPECT_EQ(rects, want);

    // The identifier is found again by the whole rectangle, main flag included.
    const auto list = capture::displays(src);
    // A match needs every field, so the main flag tells the two origin rectangles apart. The
    // 1920x1080 rectangle with main false matches nothing.
    EXPECT_EQ(capture::find_display_id(list, {0, 0, 640, 480, false}), 5u);
    EXPECT_EQ(capture::find_display_id(list, {0, 0, 1920, 1080, true}), 1u);
    EXPECT_EQ(capture::find_display_id(list, {0, 0, 1920, 1080, false}), std::nullopt);
}

TEST(DisplayList, MapsInputOntoTheDisplay) {
    struct Case {
        DisplayRect rect;
        std::uint16_t nx, ny;
        capture::InputPoint want;
    } cases[] = {
        {{0, 0, 1920, 1080, true}, 0, 0, {0, 0}},
        {{0, 0, 1920, 1080, true}, 65535, 65535, {1919, 1079}},  // last pixel, never one past
        {{-1920, 0, 1920, 1080, false}, 65535, 0, {-1, 0}},
        {{100, 50, 1, 0, false}, 40000, 65535, {100, 50}},       // width 1 and 0: the edge
        {{0, 0, 101, 201, false}, 32768, 16384, {32768.0 / 65535 * 100, 16384.0 / 65535 * 200}},
    };
    // nx 65535 lands on the last pixel, x + width - 1, so the scale is n / 65535 * (size - 1). For
    // example, 32768 on width 101 gives 32768 / 65535 * 100. Width 1 and height 0 both leave the
    // point on the rectangle's own x and y.
    for (const auto& c : cases) {
        const auto p = capture::map_input(c.nx, c.ny, c.rect);
        // DOUBLE_EQ allows a few ulps, so the computed fractions need not match bit for bit.
        EXPECT_DOUBLE_EQ(p.x, c.want.x);
        EXPECT_DOUBLE_EQ(p.y, c.want.y);
    }

    // Without a rectangle: the main display's bounds, truncated toward zero.
    FakeSource src({{mon(1, -100.7, 0, 800, 600), mon(2, 700.9, 10.9, 1000.9, 500.6, true)}});
    // With no rectangle, the main display is monitor 2, which is flagged primary. Its bounds
    // truncate to x 700, y 10 and width 1000, so nx 65535 lands on 700 + 999.
    const auto p = capture::map_input(65535, 0, std::nullopt, src);
    EXPECT_DOUBLE_EQ(p.x, 700 + 999);
    EXPECT_DOUBLE_EQ(p.y, 10);
    FakeSource none(std::nullopt);
    // A source with no answer maps every input to the origin.
    EXPECT_EQ(capture::map_input(65535, 65535, std::nullopt, none), (capture::InputPoint{0, 0}));
}
