/*
 * Drives the tune controller with a hand-advanced clock and checks each decision it makes. The
 * tests cover the frame interval per level, the level floor, easing and backing off on viewer
 * speed, half resolution by view size, congestion handling, window growth and probes, bit-rate
 * raises, sample filtering and link changes. Each test builds a Rig, whose TuneState comes from
 * make_state at a fixed instant. It feeds acknowledgements through on_rtt_sample and frame sizes
 * through on_frame_sent, and advances time before calling tick so that per-second decisions fall
 * on known instants. Many tests set TuneState fields directly to reach a starting situation
 * instead of playing it out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "tune.h"

namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Converts a millisecond count that may carry a fraction, such as 69.5, into the steady clock's
// own duration; duration_cast truncates any remainder finer than the clock's tick.
std::chrono::steady_clock::duration ms(double v) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(v));
}

// A tuner and a hand-driven clock.
struct Rig {
    // The clock starts at a fixed instant and moves only through advance or direct assignment to
    // now, so every interval a test checks between ticks is exact.
    Instant t0{std::chrono::hours(5)};
    Instant now = t0;
    // make_state takes t0 as its creation time; the two-second statistics floor and the first
    // ten-second easing wait are measured from it.
    TuneState st = tune::make_state(t0);

    void advance(std::chrono::steady_clock::duration d) { now += d; }

    // A plain acknowledgement without viewer statistics, stamped with the current clock value.
    void ack(double rtt_ms) {
        RttSample s;
        s.rtt = ms(rtt_ms);
        tune::on_rtt_sample(st, s, now);
    }

    // An acknowledgement with statistics whose round trip, less the decode time, is `net_ms`.
    void ack_stats(int decode, int present, double net_ms = 10, int vw = 0, int vh = 0) {
        // The stats fields are, in order, a presence flag, the view width and height, and the
        // decode and present times; the narrowing casts mean decode and present must stay within 0
        // to 255.
        RttSample s;
        s.stats = {true, static_cast<std::uint16_t>(vw), static_cast<std::uint16_t>(vh),
                   static_cast<std::uint8_t>(decode), static_cast<std::uint8_t>(present)};
        // Adding decode here cancels the decode time that on_rtt_sample subtracts: decode 17 with
        // net 10 gives a 27 ms sample that is taken as a 10 ms round trip.
        s.rtt = ms(decode + net_ms);
        tune::on_rtt_sample(st, s, now);
    }

    // `n` acknowledgements whose decode + present time is `viewer_ms`.
    void viewer(int viewer_ms, int n = 30, int vw = 0, int vh = 0) {
        // Splits the viewer time into decode and present halves, so 35 ms gives 17 and 18. With vw
        // and vh left at 0 the view reads as 0x0, which TuneViewSize treats as a large view.
        for (int i = 0; i < n; ++i) ack_stats(viewer_ms / 2, viewer_ms - viewer_ms / 2, 10, vw, vh);
    }

    // Advances before ticking, so the tick sees every sample given since the previous tick;
    // tick_in(0ms) ticks at an instant already advanced by hand.
    void tick_in(std::chrono::steady_clock::duration d = 1s) {
        advance(d);
        tune::tick(st, now);
    }
};

TEST(TuneInterval, ByLevel) {
    // Levels 0 to 4 map to 33, 40, 50, 66 and 100 ms; out-of-range levels clamp, -1 to level 0's
    // interval and 9 to level 4's.
    const std::pair<int, int> rows[] = {{0, 33}, {1, 40}, {2, 50}, {3, 66}, {4, 100}, {-1, 33}, {9, 100}};
    for (auto [level, want] : rows) EXPECT_EQ(tune::interval(level), std::chrono::milliseconds(want)) << level;
    Rig g;
    // The TuneState overload reads the interval from the state's own level.
    g.st.level = 3;
    EXPECT_EQ(tune::interval(g.st), 66ms);
}

TEST(TuneMinLevel, NoStatisticsHoldsLevelTwoAfterTwoSeconds) {
    struct Row {
        bool direct;
        int at_start, at_1s, at_2s;
    };
    // Relay starts at level 2 from make_state; direct starts at 0 through set_link. Without
    // statistics the floor is the link's own, 0 or 1, until 2 s after t0, and 2 from then on.
    const Row rows[] = {{false, 2, 2, 2}, {true, 0, 0, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.direct ? "direct" : "relay");
        Rig g;
        tune::set_link(g.st, r.direct, g.now);
        EXPECT_EQ(g.st.level, r.at_start);
        EXPECT_EQ(tune::min_level(g.st, g.t0 + 1999ms), r.direct ? 0 : 1);
        EXPECT_EQ(tune::min_level(g.st, g.t0 + 2s), 2);
        g.ack(30);
        g.tick_in();
        EXPECT_EQ(g.st.level, r.at_1s);
        g.ack(30);
        g.tick_in();
        EXPECT_EQ(g.st.level, r.at_2s);
        // Forty more ticks of plain acknowledgements must never ease below the floor of 2.
        for (int i = 0; i < 40; ++i) {
            g.ack(30);
            g.tick_in();
            ASSERT_GE(g.st.level, 2) << "tick " << i;
        }
        // Statistics lift the floor back to the link's own.
        g.viewer(2, 1);
        // One statistics sample sets stats_seen, after which min_level returns to 0 for direct and
        // 1 for relay.
        EXPECT_EQ(tune::min_level(g.st, g.now), r.direct ? 0 : 1);
    }
}

TEST(TuneEasing, FastViewerEasesToTheLinkFloorInTenSecondSteps) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "relay");
        Rig g;
        // A 200x200 capture is too small for half resolution, so slow ticks raise the level
        // instead.
        g.st.capture_width = 200;
        g.st.capture_height = 200;
        // The third slow tick backs off from level 2 to 3, as TuneSlowViewer shows.
        for (int i = 0; i < 3; ++i) {
            g.viewer(200, 5);
            g.tick_in();
        }
        ASSERT_EQ(g.st.level, 3);
        // Within 10 s of the back-off the new link keeps the higher level.
        tune::set_link(g.st, direct, g.now);
        ASSERT_EQ(g.st.level, 3);

        std::vector<int> levels{g.st.level};
        std::vector<Instant> changes{g.now};
        // Seventy 1 s ticks with a 2 ms viewer leave room for every ten-second step; the recorded
        // change instants must sit exactly 10 s apart, starting from the back-off, and the level
        // stops at the link's floor.
        for (int i = 0; i < 70; ++i) {
            g.viewer(2, 20);
            g.tick_in();
            if (g.st.level != levels.back()) {
                levels.push_back(g.st.level);
                changes.push_back(g.now);
            }
        }
        EXPECT_EQ(levels, direct ? std::vector<int>({3, 2, 1, 0}) : std::vector<int>({3, 2, 1}));
        for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i] - changes[i - 1], 10s) << i;
    }
}

TEST(TuneEasing, LevelStepsDown) {
    struct Row {
        const char* what;
        int level;
        std::uint32_t congestion_levels;
        int viewer_ms;
        int want_level;
        std::uint32_t want_congestion_levels;
    };
    // Without congestion levels a step down needs the viewer under half of the next lower level's
    // interval: level 3 to 2 under 25 ms (24 eases, 30 does not), 4 to 3 under 33 ms, 2 to 1 under
    // 20 ms. With congestion_levels set, 35 ms eases and 45 ms does not, either side of 40 ms,
    // four fifths of level 2's 50 ms, and the step clears the count.
    const Row rows[] = {
        {"viewer fits one level down", 3, 1, 35, 2, 0},
        {"same viewer without congestion levels", 3, 0, 35, 3, 0},
        {"viewer too slow for one level down", 3, 1, 45, 3, 0},
        {"already at the floor", 1, 1, 2, 1, 1},
        {"level 3 needs half of level 2's interval", 3, 0, 30, 3, 0},
        {"level 3, fast viewer", 3, 0, 24, 2, 0},
        {"level 4 needs half of level 3's interval", 4, 0, 33, 4, 0},
        {"level 4, fast viewer", 4, 0, 32, 3, 0},
        {"level 2 needs half of level 1's interval", 2, 0, 21, 2, 0},
        {"level 2, fast viewer", 2, 0, 19, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.st.level = r.level;
        g.st.congestion_levels = r.congestion_levels;
        // Nine calm ticks reach 9 s after t0, still inside the ten seconds since make_state, so
        // the level must hold; the tenth tick is the first that may ease.
        for (int i = 0; i < 9; ++i) {
            g.viewer(r.viewer_ms, 3);
            g.tick_in();
        }
        ASSERT_EQ(g.st.level, r.level);
        g.viewer(r.viewer_ms, 3);
        g.tick_in();
        EXPECT_EQ(g.st.level, r.want_level);
        EXPECT_EQ(g.st.congestion_levels, r.want_congestion_levels);
    }
}

TEST(TuneEasing, HalfResolutionFromBackOff) {
    struct Row {
        int viewer_ms;
        Instant::duration off_at;  // after the back-off
    };
    // Fast enough: off after the 10 s calm; otherwise only once 30 s passed since the back-off.
    const Row rows[] = {{2, 10s}, {10, 30s}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.viewer_ms);
        Rig g;
        // A 1920x1080 capture is big enough that the first back-off at level 2 turns on half
        // resolution instead of raising the level.
        g.st.capture_width = 1920;
        g.st.capture_height = 1080;
        for (int i = 0; i < 3; ++i) {
            g.viewer(200, 5);
            g.tick_in();
        }
        ASSERT_TRUE(g.st.half_res);
        ASSERT_EQ(g.st.level, 2);
        const Instant backoff = g.now;
        // A large view does not undo a back-off's half resolution.
        while (g.now - backoff < r.off_at - 1s) {
            g.viewer(r.viewer_ms, 30);
            g.tick_in();
            ASSERT_TRUE(g.st.half_res) << (g.now - backoff) / 1s;
        }
        g.viewer(r.viewer_ms, 30);
        g.tick_in();
        EXPECT_FALSE(g.st.half_res);
        EXPECT_EQ(g.st.level, 2);
    }
}

TEST(TuneEasing, WaitsTenSecondsAfterABackOffThatChangedNothing) {
    Rig g;
    g.st.capture_width = 200;
    g.st.capture_height = 200;
    // Level 4 is the top and the capture is small, so the back-off that follows changes neither
    // level nor resolution; easing still waits ten seconds from it.
    g.st.level = 4;
    for (int i = 0; i < 3; ++i) {
        g.viewer(200, 5);
        g.tick_in();
    }
    const Instant backoff = g.now;
    // Ticks from 1 s through 9 s after the back-off must hold level 4; the tick at 10 s eases to
    // 3.
    while (g.now - backoff < 9s) {
        g.viewer(2, 30);
        g.tick_in();
        ASSERT_EQ(g.st.level, 4);
    }
    g.viewer(2, 30);
    g.tick_in();
    EXPECT_EQ(g.st.level, 3);
}

TEST(TuneEasing, WaitsForACongestedTickToPass) {
    Rig g;
    g.st.level = 3;
    for (int i = 0; i < 9; ++i) {
        g.viewer(2, 5);
        g.tick_in();
    }
    // Samples after a gap restart the smoothed RTT: 200 ms against a 10 ms minimum.
    g.advance(1500ms);
    // 1.5 s after the 9 s tick a 200 ms round trip makes a congested tick, which holds level 3
    // although ten seconds have passed since t0.
    g.ack_stats(1, 1, 200);
    g.tick_in(0ms);
    EXPECT_EQ(g.st.level, 3);
    EXPECT_EQ(g.st.congestion_count, 1u);
    g.advance(1500ms);
    // The next tick is calm, so easing goes ahead to level 2.
    g.ack_stats(1, 1, 10);
    g.tick_in(0ms);
    EXPECT_EQ(g.st.level, 2);
}

TEST(TuneSlowViewer, BackOffStep) {
    struct Row {
        const char* what;
        std::uint32_t cw, ch;
        int level;
        bool half_res;
        int want_level;
        bool want_half_res;
    };
    // A capture counts as big when width and height are both at least 256, as the 256 and 255 rows
    // show. A big capture at level 2 without half resolution turns it on; at level 1 the level
    // rises to 2 instead; once half resolution is on, or the capture is small, the level rises.
    // Level 4 cannot rise, so nothing changes there.
    const Row rows[] = {
        {"big capture at level 2: half resolution first", 1920, 1080, 2, false, 2, true},
        {"smallest big capture", 256, 256, 2, false, 2, true},
        {"big capture at level 1", 1920, 1080, 1, false, 2, false},
        {"half resolution already on", 1920, 1080, 2, true, 3, true},
        {"narrow capture", 255, 1080, 2, false, 3, false},
        {"low capture", 1920, 255, 3, false, 4, false},
        {"narrow capture at level 4", 200, 200, 4, false, 4, false},
        {"big capture at level 4 with half resolution", 1920, 1080, 4, true, 4, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.st.capture_width = r.cw;
        g.st.capture_height = r.ch;
        g.st.level = r.level;
        g.st.half_res = r.half_res;
        // congestion_levels starts at 1 so that a back-off that changes something can be seen
        // clearing it to 0, while one that changes nothing leaves it at 1.
        g.st.congestion_levels = 1;
        // Two slow ticks are not enough; the third one backs off.
        for (int i = 0; i < 2; ++i) {
            g.viewer(200, 5);
            g.tick_in();
        }
        EXPECT_EQ(g.st.level, r.level);
        EXPECT_EQ(g.st.half_res, r.half_res);
        g.viewer(200, 5);
        g.tick_in();
        EXPECT_EQ(g.st.level, r.want_level);
        EXPECT_EQ(g.st.half_res, r.want_half_res);
        const bool changed = r.want_level != r.level || r.want_half_res != r.half_res;
        EXPECT_EQ(g.st.congestion_levels, changed ? 0u : 1u);
    }
}

TEST(TuneSlowViewer, SlowAboveFourFifthsOfTheInterval) {
    struct Row {
        int level;
        int viewer_ms;
        int want_level;
    };
    // Four fifths of level 2's 50 ms is 40 ms, so 40 stays and 41 backs off; for level 3's 66 ms
    // it is 52.8, so 52 stays and 53 backs off.
    const Row rows[] = {{2, 40, 2}, {2, 41, 3}, {3, 52, 3}, {3, 53, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << r.level << ", " << r.viewer_ms << " ms");
        Rig g;
        g.st.capture_width = 200;
        g.st.capture_height = 200;
        g.st.level = r.level;
        for (int i = 0; i < 3; ++i) {
            g.viewer(r.viewer_ms, 5);
            g.tick_in();
        }
        EXPECT_EQ(g.st.level, r.want_level);
    }
}

TEST(TuneSlowViewer, OneFastTickRestartsTheCount) {
    Rig g;
    g.st.capture_width = 200;
    g.st.capture_height = 200;
    // The fast tick between two pairs of slow ticks resets the count, so the fifth tick is only
    // the second slow one in a row and the sixth is the third.
    for (int slow : {1, 1, 0, 1, 1}) {
        g.viewer(slow ? 200 : 2, 40);
        g.tick_in();
        ASSERT_EQ(g.st.level, 2);
    }
    g.viewer(200, 40);
    g.tick_in();
    EXPECT_EQ(g.st.level, 3);
}

TEST(TuneSlowViewer, TicksWithoutStatisticsNeitherCountNorReset) {
    Rig g;
    g.st.capture_width = 200;
    g.st.capture_height = 200;
    // Ticks with only plain acknowledgements carry no viewer time, so the three slow ticks count
    // as consecutive and the sixth tick backs off to level 3.
    for (int with_stats : {1, 0, 1, 0, 0, 1}) {
        if (with_stats) g.viewer(200, 5);
        else g.ack(20);
        g.tick_in();
    }
    EXPECT_EQ(g.st.level, 3);
}

TEST(TuneViewSize, ClassesForFullHdCapture) {
    enum Class { Small, Between, Large };
    struct Row {
        int vw, vh;
        Class cls;
    };
    // For a 1920x1080 capture, views up to 960x540 are small; beyond that but within 1056x594 they
    // are in between; a width over 1056 or a height over 594 is large, and so is 0x0.
    const Row rows[] = {
        {900, 500, Small},     {960, 540, Small},     {961, 540, Between},  {1000, 560, Between},
        {1056, 594, Between},  {1057, 594, Large},    {1056, 595, Large},   {1100, 600, Large},
        {500, 700, Large},     {0, 0, Large},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.vw << "x" << r.vh);
        {
            // Only a small view switches half resolution on, after 2 s of it.
            Rig g;
            g.st.capture_width = 1920;
            g.st.capture_height = 1080;
            // The third tick comes 2 s after the first small view, so the first two ticks must
            // keep half resolution off.
            for (int i = 0; i < 2; ++i) {
                g.viewer(2, 3, r.vw, r.vh);
                g.tick_in();
                EXPECT_FALSE(g.st.half_res) << "tick " << i;
            }
            g.viewer(2, 3, r.vw, r.vh);
            g.tick_in();
            EXPECT_EQ(g.st.half_res, r.cls == Small);
            EXPECT_EQ(g.st.level, 2);
        }
        {
            // Only a large view undoes what a small view switched on.
            Rig g;
            g.st.capture_width = 1920;
            g.st.capture_height = 1080;
            // Three ticks of a 900x500 view switch half resolution on first.
            for (int i = 0; i < 3; ++i) {
                g.viewer(2, 3, 900, 500);
                g.tick_in();
            }
            ASSERT_TRUE(g.st.half_res);
            g.viewer(2, 3, r.vw, r.vh);
            g.tick_in();
            EXPECT_EQ(g.st.half_res, r.cls != Large);
        }
    }
}

TEST(TuneViewSize, SmallViewThenOthers) {
    Rig g;
    g.st.capture_width = 1920;
    g.st.capture_height = 1080;
    auto tick_with_view = [&](int vw, int vh) {
        g.viewer(2, 3, vw, vh);
        g.tick_in();
    };
    // An interruption restarts the 2 s.
    tick_with_view(900, 500);
    // The in-between view on the second tick restarts the count, so half resolution comes on at
    // the fifth tick, 2 s after the third.
    tick_with_view(1000, 560);
    tick_with_view(900, 500);
    tick_with_view(900, 500);
    EXPECT_FALSE(g.st.half_res);
    tick_with_view(900, 500);
    ASSERT_TRUE(g.st.half_res);
    // Easing leaves it to the view size.
    for (int i = 0; i < 15; ++i) {
        // Fifteen more ticks span the ten-second easing wait, and the fast viewer must not turn
        // half resolution off while the view stays small.
        tick_with_view(900, 500);
        ASSERT_TRUE(g.st.half_res) << i;
    }
    // In-between keeps it, large undoes it.
    for (int i = 0; i < 3; ++i) tick_with_view(1000, 560);
    EXPECT_TRUE(g.st.half_res);
    tick_with_view(1100, 600);
    EXPECT_FALSE(g.st.half_res);
}

TEST(TuneCongestion, SecondCongestedTick) {
    struct Row {
        const char* what;
        bool direct;
        double bitrate;
        int level;
        bool third_samples;  // else the third tick only reports 300 ms blocked
        double want_bitrate;
        int want_level;
        std::uint32_t want_congestion_levels;
    };
    // The lowest bit rate is 1,000,000 for relay and 2,000,000 for direct. A second congested tick
    // multiplies the bit rate by 0.8, so 3,000,000 becomes 2,400,000 and 1,100,000 stops at
    // 1,000,000. Already at the lowest, the level rises instead and congestion_levels becomes 1;
    // at level 4 neither can move.
    const Row rows[] = {
        {"lowest relay bit rate raises the level", false, 1'000'000, 2, true, 1'000'000, 3, 1},
        {"start bit rate comes down", false, 3'000'000, 2, true, 2'400'000, 2, 0},
        {"not below the lowest", false, 1'100'000, 2, true, 1'000'000, 2, 0},
        {"level 4 stays", false, 1'000'000, 4, true, 1'000'000, 4, 0},
        {"blocked long without samples", false, 3'000'000, 2, false, 2'400'000, 2, 0},
        {"lowest direct bit rate raises the level", true, 2'000'000, 2, true, 2'000'000, 3, 1},
        {"not below the lowest direct", true, 2'200'000, 2, true, 2'000'000, 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.st.direct = r.direct;
        g.st.bitrate = r.bitrate;
        g.st.level = r.level;
        // A window of 5 makes the fall to 2 on the second congested tick visible.
        g.st.window = 5;
        // A calm first tick with 50 ms samples fixes the minimum; the window it leaves is recorded
        // because the window also shrinks toward the round trip.
        for (int i = 0; i < 5; ++i) g.ack(50);
        g.tick_in();
        const std::uint32_t window = g.st.window;
        // The 400 ms samples make the first congested tick, which must change nothing.
        for (int i = 0; i < 30; ++i) g.ack(400);
        g.tick_in();
        EXPECT_EQ(g.st.bitrate, r.bitrate);
        EXPECT_EQ(g.st.window, window);
        EXPECT_EQ(g.st.level, r.level);
        if (r.third_samples) {
            for (int i = 0; i < 30; ++i) g.ack(400);
        } else {
            // 300 ms blocked with no samples also counts as a congested tick.
            g.st.blocked = 300ms;
        }
        g.tick_in();
        EXPECT_DOUBLE_EQ(g.st.bitrate, r.want_bitrate);
        EXPECT_EQ(g.st.level, r.want_level);
        EXPECT_EQ(g.st.congestion_levels, r.want_congestion_levels);
        EXPECT_EQ(g.st.window, 2u);
    }
}

TEST(TuneCongestion, ShortBlockWithoutSamplesIsNoEvidence) {
    Rig g;
    for (int i = 0; i < 5; ++i) g.ack(50);
    g.tick_in();
    for (int i = 0; i < 30; ++i) g.ack(400);
    g.tick_in();
    // 200 ms blocked with no samples is not enough evidence of congestion; the tick neither counts
    // nor resets the congested count.
    g.st.blocked = 200ms;
    g.tick_in();
    for (int i = 0; i < 30; ++i) g.ack(400);
    g.tick_in();
    // The quiet tick left the count where it was, so this is the second congested tick.
    EXPECT_DOUBLE_EQ(g.st.bitrate, 2'400'000);
}

// A 50 ms minimum, the smoothed RTT near `rtt_ms`, and a blocked tick start a probe.
Rig probing(double rtt_ms = 50) {
    // The single 50 ms sample sets the minimum, forty samples pull the smoothed RTT toward rtt_ms,
    // and the blocked tick at 1 s grows the window from 2 to 3 and starts the probe.
    Rig g;
    g.ack(50);
    for (int i = 0; i < 40; ++i) g.ack(rtt_ms);
    g.st.blocked = 100ms;
    g.tick_in();
    return g;
}

TEST(TuneProbe, SuccessAndFailure) {
    struct Row {
        double baseline_ms, rise_ms;
        std::uint32_t want_window;
        double want_bitrate;
    };
    // Level 2: the probe fails above baseline + max(25, 15) ms; the baseline is
    // the smoothed RTT at the start of the probe, not the minimum.
    const Row rows[] = {{50, 20, 3, 3'000'000}, {50, 30, 2, 2'400'000}, {80, 20, 3, 3'000'000},
                        {80, 30, 2, 2'400'000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rise_ms << " ms over " << r.baseline_ms);
        Rig g = probing(r.baseline_ms);
        ASSERT_EQ(g.st.window, 3u);
        // After a gap of more than 1 s the smoothed RTT restarts at the sample. At
        // 1 s the probe is too young to judge, and nothing grows meanwhile.
        g.advance(1s);
        g.ack(r.baseline_ms + r.rise_ms);
        g.st.blocked = 100ms;
        // This tick falls 1 s after the probe began.
        g.tick_in(0ms);
        EXPECT_EQ(g.st.window, 3u);
        EXPECT_EQ(g.st.bitrate, 3'000'000);
        g.advance(500ms);
        g.ack(r.baseline_ms + r.rise_ms);
        // This tick falls 1.5 s after the probe began, when it is judged.
        g.tick_in(500ms);
        EXPECT_EQ(g.st.window, r.want_window);
        EXPECT_EQ(g.st.bitrate, r.want_bitrate);
    }
}

TEST(TuneProbe, FailureHoldsBitRateRaisesForFiveSeconds) {
    Rig g = probing();
    g.advance(1500ms);
    // A 200 ms sample 1.5 s into the probe fails it.
    g.ack(200);
    g.tick_in(500ms);
    ASSERT_EQ(g.st.bitrate, 2'400'000);
    const Instant failed = g.now;
    auto calm_tick = [&] {
        for (int i = 0; i < 30; ++i) g.ack(50);
        g.tick_in();
    };
    // Four calm ticks at 1 s steps stay within the five-second hold; the fifth, exactly 5 s after
    // the failure, raises by 10 % to 2,640,000.
    for (int i = 0; i < 4; ++i) {
        calm_tick();
        ASSERT_EQ(g.st.bitrate, 2'400'000) << i;
    }
    calm_tick();
    ASSERT_EQ(g.now - failed, 5s);
    EXPECT_DOUBLE_EQ(g.st.bitrate, 2'640'000);
}

TEST(TuneProbe, EndsAfterFourSecondsAndGrowthGoesOn) {
    Rig g = probing();
    // 70 ms stays within 25 ms of the 50 ms baseline, so the probe does not fail; the ticks at 1,
    // 2 and 3 s after it started keep window 3 without growing.
    for (int i = 0; i < 3; ++i) {
        g.ack(70);
        g.st.blocked = 100ms;
        g.tick_in();
        ASSERT_EQ(g.st.window, 3u) << i;
    }
    // At 4 s the probe is over, and the still-blocked tick grows the window to 4.
    g.ack(70);
    g.st.blocked = 100ms;
    g.tick_in();
    EXPECT_EQ(g.st.window, 4u);
}

TEST(TuneWindow, SlowishViewerNeitherGrowsNorRaises) {
    struct Row {
        const char* what;
        int viewer_ms;  // level 2: slow-ish above 30 ms
        Instant::duration blocked;
        std::uint32_t want_window;
        double want_bitrate;
    };
    // At level 2 a slow-ish viewer stops window growth and keeps blocked time from counting as
    // congestion, but an unblocked tick still gets the 10 % raise at the 2 s mark.
    const Row rows[] = {
        {"fast viewer, blocked: grows", 2, 100ms, 3, 2'000'000},
        {"slow-ish viewer, blocked", 35, 100ms, 2, 2'000'000},
        {"slow-ish viewer, blocked long is not congestion", 35, 300ms, 2, 2'000'000},
        {"slow-ish viewer, not blocked: raises", 35, 0ms, 2, 2'200'000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.st.bitrate = 2'000'000;
        g.viewer(r.viewer_ms, 30);
        g.tick_in();
        g.viewer(r.viewer_ms, 30);
        g.st.blocked = r.blocked;
        g.tick_in();
        EXPECT_EQ(g.st.window, r.want_window);
        EXPECT_DOUBLE_EQ(g.st.bitrate, r.want_bitrate);
        EXPECT_EQ(g.st.congestion_count, 0u);
    }
}

TEST(TuneWindow, GrowsToEightAndNoFurther) {
    Rig g;
    std::uint32_t highest = 0;
    // Every tick is blocked with a round trip at the minimum, so the window grows until it reaches
    // the cap of 8 and stays there.
    for (int i = 0; i < 40; ++i) {
        g.ack(50);
        g.st.blocked = 100ms;
        g.tick_in();
        ASSERT_GE(g.st.window, 2u);
        ASSERT_LE(g.st.window, 8u);
        highest = std::max(highest, g.st.window);
    }
    EXPECT_EQ(highest, 8u);
    EXPECT_EQ(g.st.window, 8u);
}

TEST(TuneWindow, ShrinksToTheRoundTrip) {
    struct Row {
        std::uint32_t window;
        double rtt_ms;
        std::uint32_t want;
    };
    // Level 2: interval 50 ms.
    const Row rows[] = {{8, 0, 2}, {8, 1, 2}, {8, 100, 3}, {8, 120, 4}, {3, 120, 3}, {8, 500, 8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.window << " frames, " << r.rtt_ms << " ms");
        Rig g;
        g.st.window = r.window;
        for (int i = 0; i < 3; ++i) g.ack(r.rtt_ms);
        g.tick_in();
        EXPECT_EQ(g.st.window, r.want);
    }
}

TEST(TuneWindow, GrowthNeedsRoundTripNearTheMinimum) {
    struct Row {
        double min_ms, rtt_ms;
        std::uint32_t want;
    };
    // The margin is half the minimum, at least 40 ms.
    const Row rows[] = {{50, 90, 3}, {50, 91, 2}, {100, 150, 3}, {100, 151, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.min_ms << " ms minimum, " << r.rtt_ms << " ms now");
        Rig g;
        g.ack(r.min_ms);
        // The 1.5 s gap restarts the smoothed RTT at the second sample.
        g.advance(1500ms);
        g.ack(r.rtt_ms);
        g.st.blocked = 100ms;
        g.tick_in(0ms);
        EXPECT_EQ(g.st.window, r.want);
        EXPECT_EQ(g.st.congestion_count, r.want == 2 ? 1u : 0u);
    }
}

TEST(TuneWindow, ProbeFailureAtTheBottomStaysAtTwo) {
    Rig g = probing();
    // Forcing the window to 2 before the failing judgement shows that the failure does not take it
    // below 2, while the bit rate still falls to 2,400,000.
    g.st.window = 2;
    g.advance(1500ms);
    g.ack(200);
    g.tick_in(500ms);
    EXPECT_EQ(g.st.window, 2u);
    EXPECT_EQ(g.st.bitrate, 2'400'000);
}

TEST(TuneBitrate, RaiseEveryTwoSeconds) {
    struct Row {
        const char* what;
        bool direct;
        double bitrate;
        int frames;  // of 26,250 bytes per 1.5 s tick: 140,000 bit/s each
        double rtt_ms;  // the minimum is 50 ms
        double want;
    };
    // Relay starts at 3,000,000 with a highest of 8,000,000; direct has a highest of 20,000,000.
    // Idle ticks raise by 10 % only up to the start rate; 15 frames make 2,100,000 bit/s, 70 % of
    // 3,000,000, which allows a busy raise past it, while 14 make 1,960,000 and do not. A round
    // trip 20 ms over the minimum blocks the raise.
    const Row rows[] = {
        {"below start, idle", false, 2'000'000, 0, 50, 2'200'000},
        {"idle raise stops at start", false, 2'900'000, 0, 50, 3'000'000},
        {"at start, idle", false, 3'000'000, 0, 50, 3'000'000},
        {"at start, just under 70 % used", false, 3'000'000, 14, 50, 3'000'000},
        {"at start, 70 % used", false, 3'000'000, 15, 50, 3'300'000},
        {"busy raise stops at highest", false, 7'500'000, 40, 50, 8'000'000},
        {"below start, round trip 19 ms over the minimum", false, 2'000'000, 0, 69, 2'200'000},
        {"below start, round trip 20 ms over the minimum", false, 2'000'000, 0, 70, 2'000'000},
        {"direct below start, idle", true, 5'000'000, 0, 50, 5'500'000},
        {"direct at highest", true, 20'000'000, 150, 50, 20'000'000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.st.direct = r.direct;
        g.st.stats_seen = true;  // keeps the relay floor at level 1 out of the way
        g.st.bitrate = r.bitrate;
        g.ack(50);
        // Samples 1.5 s apart: each one restarts the smoothed RTT.
        auto pass = [&] {
            g.advance(1200ms);
            g.ack(r.rtt_ms);
            for (int i = 0; i < r.frames; ++i) tune::on_frame_sent(g.st, 26'250, false, g.now);
            g.tick_in(300ms);
        };
        pass();  // 1.5 s since the last raise: too soon
        EXPECT_EQ(g.st.bitrate, r.bitrate);
        // At 3 s the raise comes; the third pass, 1.5 s after it, is again too soon.
        pass();
        EXPECT_DOUBLE_EQ(g.st.bitrate, r.want);
        const double after = g.st.bitrate;
        pass();
        EXPECT_EQ(g.st.bitrate, after);
    }
}

TEST(TuneSample, StatisticsAndRoundTrip) {
    struct Row {
        const char* what;
        bool stats;
        int decode, present;
        double rtt_ms;
        double want_rtt;
        std::optional<double> want_viewer;
    };
    // Decode time is subtracted from the round trip, 50 - 30 = 20, and clamped at 0 for 50 - 60;
    // viewer time is decode plus present, 35 and 65.
    const Row rows[] = {
        {"plain", false, 0, 0, 50, 50, std::nullopt},
        {"decode time comes off", true, 30, 5, 50, 20, 35},
        {"never below 0", true, 60, 5, 50, 0, 65},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        RttSample s;
        s.rtt = ms(r.rtt_ms);
        if (r.stats) s.stats = {true, 1280, 720, static_cast<std::uint8_t>(r.decode), static_cast<std::uint8_t>(r.present)};
        tune::on_rtt_sample(g.st, s, g.now);
        EXPECT_EQ(g.st.smoothed_rtt_ms, r.want_rtt);
        EXPECT_EQ(g.st.cur_min_rtt_ms, r.want_rtt);
        EXPECT_EQ(g.st.viewer_ms, r.want_viewer);
        EXPECT_EQ(g.st.stats_seen, r.stats);
        EXPECT_EQ(g.st.view_width, r.stats ? 1280u : 0u);
        EXPECT_EQ(g.st.view_height, r.stats ? 720u : 0u);
        EXPECT_EQ(g.st.stats_this_tick, r.stats ? 1u : 0u);
    }
}

TEST(TuneSample, MinimumOverTwoFiveSecondWindows) {
    Rig g;
    g.ack(30);
    g.advance(5s);
    g.ack(60);  // a new window: the old one's 30 still counts
    EXPECT_EQ(g.st.prev_min_rtt_ms, 30);
    EXPECT_EQ(g.st.cur_min_rtt_ms, 60);
    // Another 5 s rolls the windows again, so the 30 ms minimum drops out.
    g.advance(5s);
    g.ack(80);
    EXPECT_EQ(g.st.prev_min_rtt_ms, 60);
    EXPECT_EQ(g.st.cur_min_rtt_ms, 80);
}

TEST(TuneFrameSize, AverageAndCountedBytes) {
    struct Frame {
        std::size_t size;
        bool key;
    };
    struct Row {
        const char* what;
        std::vector<Frame> frames;
        std::optional<double> want_average;
        double want_bytes;
    };
    // The first non-key frame sets the average, clamped to 40,000. A frame over four times the
    // larger of the average and 10,000 is a burst and is counted at that limit, and the average
    // moves an eighth of the way to the counted size: 5,000 then 50,000 counts 40,000, giving
    // 45,000 bytes and an average of 5,000 + 35,000 / 8 = 9,375. A frame of exactly four times is
    // counted whole. Key frames count in full but never enter the average.
    const Row rows[] = {
        {"first frame is clamped to 40,000", {{100'000, false}}, 40'000, 100'000},
        {"small first frame", {{5'000, false}}, 5'000, 5'000},
        {"burst over four times 10,000", {{5'000, false}, {50'000, false}}, 9'375, 45'000},
        {"burst over four times the average", {{100'000, false}, {200'000, false}}, 55'000, 260'000},
        {"no burst at four times", {{40'000, false}, {160'000, false}}, 55'000, 200'000},
        {"key frames stay out of the average", {{100'000, true}}, std::nullopt, 100'000},
        {"a key frame does not end the first", {{100'000, true}, {100'000, false}}, 40'000, 200'000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        for (const auto& f : r.frames) tune::on_frame_sent(g.st, f.size, f.key, g.now);
        EXPECT_EQ(g.st.frame_size_avg, r.want_average);
        EXPECT_EQ(g.st.bytes_this_tick, r.want_bytes);
    }
}

TEST(TuneFrameSize, BurstHoldsOffRoundTrips) {
    struct Row {
        const char* what;
        bool known_minimum;  // a 20 ms minimum RTT before the burst
        std::size_t burst;
        bool key;
        Instant::duration ignored, counted;  // after the frame
    };
    const Row rows[] = {
        // (100,000 - 10,000) * 8 / 3,000,000 = 240 ms, plus the 20 ms minimum
        {"burst", true, 100'000, false, 259ms, 261ms},
        {"burst, minimum unknown", false, 100'000, false, 239ms, 241ms},
        {"huge burst holds at most 1 s", true, 10'000'000, false, 999ms, 1000ms},
        {"key frame holds 1 s", true, 20'000, true, 999ms, 1000ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        if (r.known_minimum) g.ack(20);
        // A 10,000-byte frame sets the average, so the burst's size beyond it can be measured.
        tune::on_frame_sent(g.st, 10'000, false, g.now);
        const Instant sent = g.now;
        tune::on_frame_sent(g.st, r.burst, r.key, sent);
        // Samples that arrive during the hold must not reach samples_this_tick.
        const std::uint32_t before = g.st.samples_this_tick;
        g.now = sent + r.ignored;
        g.ack(20);
        EXPECT_EQ(g.st.samples_this_tick, before);
        g.now = sent + r.counted;
        g.ack(20);
        EXPECT_EQ(g.st.samples_this_tick, before + 1);
    }
}

TEST(TuneSetLink, ResetsLinkState) {
    Rig g;
    g.st.stats_seen = true;
    for (int i = 0; i < 5; ++i) g.ack(50);
    g.st.window = 6;
    g.st.bitrate = 2'000'000;
    g.st.congestion_count = 1;
    g.st.congestion_levels = 2;
    g.st.probe_started = g.now;
    g.st.growth_hold_until = g.now + 5s;
    g.advance(3s);

    tune::set_link(g.st, false, g.now);  // unchanged: nothing happens
    EXPECT_EQ(g.st.window, 6u);
    EXPECT_EQ(g.st.bitrate, 2'000'000);

    // Changing the link resets the window to 2, the bit rate to the direct start, the congestion
    // and probe state and the RTT history, and stamps the growth hold and the level change with
    // now.
    tune::set_link(g.st, true, g.now);
    EXPECT_TRUE(g.st.direct);
    EXPECT_EQ(g.st.level, 0);
    EXPECT_EQ(g.st.bitrate, 10'000'000);
    EXPECT_EQ(g.st.window, 2u);
    EXPECT_EQ(g.st.congestion_count, 0u);
    EXPECT_EQ(g.st.congestion_levels, 0u);
    EXPECT_FALSE(g.st.probe_started);
    EXPECT_FALSE(g.st.smoothed_rtt_ms);
    EXPECT_FALSE(g.st.last_sample);
    EXPECT_EQ(g.st.prev_min_rtt_ms, TuneState::kNoRtt);
    EXPECT_EQ(g.st.cur_min_rtt_ms, TuneState::kNoRtt);
    EXPECT_EQ(g.st.growth_hold_until, g.now);
    EXPECT_EQ(g.st.last_level_change, g.now);

    const Instant changed = g.now;
    // Samples within the first second after the change are ignored; at exactly 1 s they restart
    // the smoothed RTT and the minimum.
    g.now = changed + 999ms;
    g.ack(80);
    EXPECT_FALSE(g.st.smoothed_rtt_ms);
    g.now = changed + 1s;
    g.ack(80);
    EXPECT_EQ(g.st.smoothed_rtt_ms, 80);
    EXPECT_EQ(g.st.cur_min_rtt_ms, 80);
}

TEST(TuneSetLink, Level) {
    struct Row {
        const char* what;
        bool to_direct;
        int level;
        std::optional<Instant::duration> backoff_ago;
        bool stats;
        int want;
    };
    // Moving to direct drops to level 0 unless a back-off came less than 10 s ago, or no
    // statistics have been seen, which gives 2; moving to relay gives at least 2 and keeps a
    // higher level after a recent back-off.
    const Row rows[] = {
        {"to direct", true, 3, std::nullopt, true, 0},
        {"to direct after a recent back-off", true, 3, 5s, true, 3},
        {"back-off exactly 10 s ago", true, 3, 10s, true, 0},
        {"to relay", false, 0, std::nullopt, true, 2},
        {"to relay after a recent back-off at level 1", false, 1, 5s, true, 2},
        {"to relay after a recent back-off at level 4", false, 4, 5s, true, 4},
        {"to direct without statistics", true, 3, std::nullopt, false, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Rig g;
        g.advance(20s);
        g.st.direct = !r.to_direct;
        g.st.level = r.level;
        g.st.stats_seen = r.stats;
        if (r.backoff_ago) g.st.last_backoff = g.now - *r.backoff_ago;
        tune::set_link(g.st, r.to_direct, g.now);
        EXPECT_EQ(g.st.level, r.want);
        // The bit rate becomes the new link's start bit rate in every row.
        EXPECT_EQ(g.st.bitrate, tune::profile(r.to_direct).start_bitrate);
    }
}

TEST(TuneTick, ActsOncePerSecond) {
    Rig g;
    g.st.blocked = 50ms;
    g.st.capture_width = 1920;
    g.st.capture_height = 1080;
    g.viewer(2, 3, 900, 500);
    // At 999 ms the tick does nothing, leaving the blocked time and the per-tick statistics count
    // alone.
    g.tick_in(999ms);
    EXPECT_EQ(g.st.blocked, 50ms);
    EXPECT_EQ(g.st.stats_this_tick, 3u);
    // At 1 s the tick acts: it clears the per-tick counters and marks the small 900x500 view as
    // starting at this instant.
    g.tick_in(1ms);
    EXPECT_EQ(g.st.blocked, 0ms);
    EXPECT_EQ(g.st.stats_this_tick, 0u);
    EXPECT_EQ(g.st.view_small_since, g.now);
}

}  // namespace
