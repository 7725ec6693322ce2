// The canvas's record of where it changed since the window last took it.
#include <gtest/gtest.h>

#include "frame_buffer.h"

namespace {

TEST(ChangedArea, KeepsTilesInOrderAndSkipsWhatTheFirstCovers) {
    ChangedArea a;
    a.add({0, 0, 0, 5});
    a.add({3, 3, 4, 0});
    EXPECT_TRUE(a.rects().empty()) << "empty rectangles";
    a.add({10, 10, 4, 4});
    a.add({0, 0, 2, 2});
    a.add({11, 11, 2, 3});  // inside the first
    a.add({0, 0, 2, 2});    // not inside the first: kept again
    EXPECT_EQ(a.take(), (std::vector<TileRect>{{10, 10, 4, 4}, {0, 0, 2, 2}, {0, 0, 2, 2}}));
    EXPECT_TRUE(a.take().empty());

    a.add({1, 1, 1, 1});
    a.reset_to({0, 0, 100, 50});
    a.add({99, 49, 1, 1});
    a.add({99, 49, 2, 1});  // crosses the right edge of the first
    EXPECT_EQ(a.take(), (std::vector<TileRect>{{0, 0, 100, 50}, {99, 49, 2, 1}}));
    a.reset_to({0, 0, 0, 0});
    EXPECT_TRUE(a.rects().empty()) << "a picture of no size changed nothing";
}

TEST(ChangedArea, TooManyBecomeTheirBoundingBox) {
    ChangedArea a;
    // Tiles of a 128 grid over rows that a window never took.
    for (std::uint64_t i = 0; i < ChangedArea::kMaxRects; ++i) a.add({(i % 32) * 128 + 128, (i / 32) * 128, 128, 64});
    ASSERT_EQ(a.rects().size(), ChangedArea::kMaxRects);
    a.add({5, 2000, 3, 7});
    // x from 5 to 128 + 31 × 128 + 128, y from 0 to 31 × 128 + 64.
    EXPECT_EQ(a.rects(), (std::vector<TileRect>{{5, 0, 4219, 4032}}));
    a.add({6, 100, 1, 1});
    EXPECT_EQ(a.rects().size(), 1u) << "and that box takes what lies inside it";
}

}  // namespace
