#include "mac/capture.h"

#include <gtest/gtest.h>

namespace {

// A frame as the server hands it over: rows `pitch` bytes apart, the padding
// filled with a byte that must never reach the slot.
Bytes padded(std::uint64_t w, std::uint64_t h, std::size_t pitch, std::uint8_t seed) {
    Bytes b(pitch * h, 0xEE);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w * 4; ++x) b[y * pitch + x] = static_cast<std::uint8_t>(seed + x + 7 * y);
    }
    return b;
}

Bytes packed(std::uint64_t w, std::uint64_t h, std::uint8_t seed) { return padded(w, h, w * 4, seed); }

}  // namespace

TEST(FrameSlot, FrameSeenWaitsForAStoredFrame) {
    if (capture::FRAME_SEEN) GTEST_SKIP() << "raised by an earlier test in this process";
    capture::FrameSlot slot;
    const Bytes b = packed(2, 2, 1);
    EXPECT_FALSE(capture::store_frame(slot, b.data(), 4, 2, 2));  // rows shorter than the width
    EXPECT_FALSE(capture::store_frame(slot, b.data(), 8, 0, 2));
    capture::store_error(slot, "x");
    EXPECT_FALSE(capture::FRAME_SEEN);
    EXPECT_TRUE(capture::store_frame(slot, b.data(), 8, 2, 2));
    EXPECT_TRUE(capture::FRAME_SEEN);
    capture::store_error(slot, "y");
    EXPECT_TRUE(capture::FRAME_SEEN);
}

TEST(FrameSlot, StoresPackedRowsAndCountsOnlyNewFrames) {
    capture::FrameSlot slot;
    // Padded rows lose their padding.
    const Bytes big = padded(5, 3, 32, 1);
    ASSERT_TRUE(capture::store_frame(slot, big.data(), 32, 5, 3));
    EXPECT_EQ(slot.pixels, packed(5, 3, 1));
    EXPECT_EQ(slot.width, 5u);
    EXPECT_EQ(slot.height, 3u);
    EXPECT_EQ(slot.counter, 1u);

    // The same picture again, even with other padding, is no new frame.
    const Bytes same = padded(5, 3, 40, 1);
    EXPECT_FALSE(capture::store_frame(slot, same.data(), 40, 5, 3));
    EXPECT_EQ(slot.counter, 1u);

    // A smaller frame after a larger one: exactly its size.
    const Bytes small = packed(2, 2, 9);
    ASSERT_TRUE(capture::store_frame(slot, small.data(), 8, 2, 2));
    EXPECT_EQ(slot.pixels, small);
    EXPECT_EQ(slot.counter, 2u);

    // Two frames before the reader looks: counter two higher, the second frame held.
    const Bytes a = packed(2, 2, 20), b = packed(2, 2, 30);
    ASSERT_TRUE(capture::store_frame(slot, a.data(), 8, 2, 2));
    ASSERT_TRUE(capture::store_frame(slot, b.data(), 8, 2, 2));
    EXPECT_EQ(slot.counter, 4u);
    EXPECT_EQ(slot.pixels, b);

    // The same pixels at another size are a new frame.
    const Bytes wide = packed(4, 1, 30);
    EXPECT_TRUE(capture::store_frame(slot, wide.data(), 16, 4, 1));
    EXPECT_EQ(slot.counter, 5u);
}

TEST(FrameSlot, AStopErrorReplacesAnUntakenOne) {
    capture::FrameSlot slot;
    capture::store_error(slot, "primeiro");
    capture::store_error(slot, "segundo");
    EXPECT_EQ(slot.error, "segundo");
    EXPECT_EQ(slot.counter, 0u);
}

TEST(FrameSlot, StoringRowsComparesAndCopiesOnlyThoseAndTellsTheReaderWhich) {
    capture::FrameSlot slot;
    Bytes frame = packed(4, 10, 1);
    // No frame yet: the whole picture goes in, every row changed.
    ASSERT_TRUE(capture::store_rows(slot, frame.data(), 16, 4, 10, 2, 4));
    EXPECT_EQ(slot.pixels, frame);
    EXPECT_TRUE(slot.changed.all());
    slot.changed = RowSpan::none();  // as the reader takes it

    // Rows 3 and 6 change, row 8 too but outside the span given: it is not looked at.
    Bytes next = frame;
    next[3 * 16] ^= 1;
    next[6 * 16 + 5] ^= 1;
    next[8 * 16] ^= 1;
    ASSERT_TRUE(capture::store_rows(slot, next.data(), 16, 4, 10, 1, 8));
    EXPECT_EQ(slot.counter, 2u);
    EXPECT_EQ(slot.changed, (RowSpan{3, 7}));  // narrowed to the rows that differ
    Bytes expected = next;
    expected[8 * 16] ^= 1;
    EXPECT_EQ(slot.pixels, expected);

    // Unchanged rows are no new frame; a second change before the reader looks widens the span.
    EXPECT_FALSE(capture::store_rows(slot, next.data(), 16, 4, 10, 0, 8));
    EXPECT_EQ(slot.counter, 2u);
    next[0] ^= 1;
    ASSERT_TRUE(capture::store_rows(slot, next.data(), 16, 4, 10, 0, 2));
    EXPECT_EQ(slot.changed, (RowSpan{0, 7}));

    // A whole frame marks every row.
    ASSERT_TRUE(capture::store_frame(slot, frame.data(), 16, 4, 10));
    EXPECT_TRUE(slot.changed.all());
}
