/*
 * Tests the record that the session and the viewer window share, each against a fresh record built
 * by viewer::new_shared with its own fake clock, so the fading indicators can be timed to the
 * millisecond. The accessors named take_ are read-and-clear: the cursor slot and the two counters
 * give back what was stored and leave nothing behind. Monitors, activity and desktop state are
 * read in place.
 */
#include <gtest/gtest.h>

#include "viewer_shared.h"

namespace {

using namespace std::chrono_literals;

struct ViewerSharedTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ViewerShared> v = viewer::new_shared(clock);
};

TEST_F(ViewerSharedTest, NewRecordIsEmpty) {
    EXPECT_EQ(v->canvas.width, 0u);
    EXPECT_TRUE(v->canvas.pixels.empty());
    EXPECT_EQ(viewer::monitors(*v).first, 0);
    EXPECT_TRUE(viewer::monitors(*v).second.empty());
    EXPECT_FALSE(viewer::take_remote_cursor(*v).has_value());
    EXPECT_EQ(viewer::remote_activity(*v), 0);
    EXPECT_EQ(viewer::remote_desktop_state(*v), 0);
    EXPECT_EQ(v->direct_link, 0);
    EXPECT_EQ(v->elevation, Elevation::None);
}

// Activity set on with kind 0 reads back as 1, and it fades 2500 ms after it was set, so it still
// shows at 2499 ms.
TEST_F(ViewerSharedTest, ActivityKindZeroReadsAsOneUntilItFades) {
    viewer::set_remote_activity(*v, true, 0);
    EXPECT_EQ(viewer::remote_activity(*v), 1);
    clock->advance(2499ms);
    EXPECT_EQ(viewer::remote_activity(*v), 1);
    clock->advance(1ms);  // now == deadline: gone
    EXPECT_EQ(viewer::remote_activity(*v), 0);
}

TEST_F(ViewerSharedTest, ActivityOffClearsAtOnceAndKindIsKept) {
    viewer::set_remote_activity(*v, true, 3);
    EXPECT_EQ(viewer::remote_activity(*v), 3);
    viewer::set_remote_activity(*v, false, 3);
    EXPECT_EQ(viewer::remote_activity(*v), 0);
}

// The desktop state also fades 2500 ms after its latest set. The repeat at 2 s moves the end to
// 4.5 s, so 4 s still shows 2 and 4.5 s shows 0. Setting 0 clears it without waiting.
TEST_F(ViewerSharedTest, DesktopStateFadesWithoutFurtherMessage) {
    viewer::set_remote_desktop_state(*v, 2);
    clock->advance(2s);
    EXPECT_EQ(viewer::remote_desktop_state(*v), 2);
    viewer::set_remote_desktop_state(*v, 2);  // a repeat pushes the deadline
    clock->advance(2s);
    EXPECT_EQ(viewer::remote_desktop_state(*v), 2);
    clock->advance(500ms);
    EXPECT_EQ(viewer::remote_desktop_state(*v), 0);
    viewer::set_remote_desktop_state(*v, 1);
    viewer::set_remote_desktop_state(*v, 0);
    EXPECT_EQ(viewer::remote_desktop_state(*v), 0);
}

// The slot holds one shape: a second set overwrites the first, and taking it leaves the slot
// empty.
TEST_F(ViewerSharedTest, OnlyTheNewestCursorReachesTheWindow) {
    viewer::set_remote_cursor(*v, CursorShape{CursorShape::Standard{3}});
    viewer::set_remote_cursor(*v, CursorShape{CursorShape::Hidden{}});
    auto got = viewer::take_remote_cursor(*v);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<CursorShape::Hidden>(got->shape));
    EXPECT_FALSE(viewer::take_remote_cursor(*v));
}

TEST_F(ViewerSharedTest, CountersAreTakenSinceTheLastReading) {
    v->frames_received += 3;
    v->received_bytes += 1000;
    EXPECT_EQ(viewer::take_frames_received(*v), 3u);
    EXPECT_EQ(viewer::take_received_bytes(*v), 1000u);
    EXPECT_EQ(viewer::take_frames_received(*v), 0u);
    EXPECT_EQ(viewer::take_received_bytes(*v), 0u);
}

TEST_F(ViewerSharedTest, MonitorsAreReplacedWhole) {
    viewer::set_monitors(*v, 1, {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}});
    viewer::set_monitors(*v, 0, {{-1280, 0, 1280, 1024, false}});
    auto [index, list] = viewer::monitors(*v);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (DisplayRect{-1280, 0, 1280, 1024, false}));
}

}  // namespace
