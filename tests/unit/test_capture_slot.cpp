#include "mac/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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

namespace {

capture::Piece piece_of(const Bytes& frame, std::uint64_t frame_width, std::uint64_t x, std::uint64_t y,
                        std::uint64_t w, std::uint64_t h) {
    return {x, y, w, h, frame.data() + (y * frame_width + x) * 4, frame_width * 4};
}

TileMask tiles(std::uint64_t w, std::uint64_t h, std::vector<std::pair<std::uint64_t, std::uint64_t>> cells) {
    TileMask m = TileMask::none(w, h);
    for (const auto& [c, r] : cells) m.add(c, r);
    return m;
}

}  // namespace

TEST(FrameSlot, StoringPiecesComparesAndCopiesOnlyThemAndTellsTheReaderWhichTiles) {
    const capture::PixelConverter bgra;
    capture::FrameSlot slot;
    constexpr std::uint64_t w = 300, h = 260;  // 3 × 3 tiles
    Bytes frame = packed(w, h, 1);
    // No frame yet: the pieces go into a black frame, every tile changed.
    const capture::Piece top = piece_of(frame, w, 0, 0, w, 10);
    ASSERT_EQ(capture::store_pieces(slot, w, h, bgra, std::span(&top, 1)), capture::Stored::New);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + w * 4 * 10, slot.pixels.begin()));
    EXPECT_EQ(slot.pixels[w * 4 * 10], 0);
    EXPECT_TRUE(slot.changed.all());
    ASSERT_TRUE(capture::store_frame(slot, frame.data(), w * 4, w, h));
    slot.changed = TileMask::none(w, h);  // as the reader takes it

    // Changes at (5, 3), (200, 130) and (299, 259); the last outside the pieces given: not looked at.
    Bytes next = frame;
    for (const auto& [x, y] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 3}, {200, 130}, {299, 259}})
        next[(y * w + x) * 4 + 1] ^= 1;
    const capture::Piece drawn[] = {piece_of(next, w, 0, 0, 50, 50), piece_of(next, w, 150, 100, 100, 100)};
    ASSERT_EQ(capture::store_pieces(slot, w, h, bgra, drawn), capture::Stored::New);
    EXPECT_EQ(slot.counter, 3u);
    EXPECT_EQ(slot.changed, tiles(w, h, {{0, 0}, {1, 1}}));  // only the tiles that differ, not all the pieces touch
    Bytes expected = next;
    expected[(259 * w + 299) * 4 + 1] ^= 1;
    EXPECT_EQ(slot.pixels, expected);

    // Unchanged pieces are no new frame; a second change before the reader looks adds its tile.
    EXPECT_EQ(capture::store_pieces(slot, w, h, bgra, drawn), capture::Stored::Same);
    EXPECT_EQ(slot.counter, 3u);
    const capture::Piece corner = piece_of(next, w, 256, 256, 44, 4);
    ASSERT_EQ(capture::store_pieces(slot, w, h, bgra, std::span(&corner, 1)), capture::Stored::New);
    EXPECT_EQ(slot.changed, tiles(w, h, {{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(slot.pixels, next);

    // Pieces reaching past the frame are cut at its edge; empty or impossible ones are skipped.
    Bytes wide = packed(w + 20, h, 9);
    const capture::Piece over{290, 250, 30, 30, wide.data() + ((250 * (w + 20)) + 290) * 4, (w + 20) * 4};
    const capture::Piece bad[] = {{0, 0, 0, 5, next.data(), w * 4}, {0, 0, 10, 10, nullptr, w * 4},
                                  {0, 0, 10, 10, next.data(), 8}};
    EXPECT_EQ(capture::store_pieces(slot, w, h, bgra, bad), capture::Stored::Same);
    ASSERT_EQ(capture::store_pieces(slot, w, h, bgra, std::span(&over, 1)), capture::Stored::New);
    EXPECT_EQ(slot.pixels.size(), w * h * 4);
    EXPECT_EQ(slot.pixels[(259 * w + 299) * 4], wide[(259 * (w + 20) + 299) * 4]);
}

// A whole grab, as the screen's capture stores it: a changed pixel marks its
// own tile alone, at the edges of tiles and of the frame too.
TEST(FrameSlot, OneChangedPixelOfAWholeFrameMarksItsTileOnly) {
    constexpr std::uint64_t w = 1920, h = 1080;
    struct Case {
        std::uint64_t x, y, column, row;
    } cases[] = {
        {130, 5, 1, 0}, {0, 0, 0, 0}, {1919, 1079, 14, 8}, {1000, 1023, 7, 7}, {1024, 1024, 8, 8},
    };
    const Bytes frame = packed(w, h, 1);
    for (const auto& c : cases) {
        capture::FrameSlot slot;
        ASSERT_TRUE(capture::store_frame(slot, frame.data(), w * 4, w, h));
        slot.changed = TileMask::none(w, h);  // as the reader takes it
        Bytes next = frame;
        next[(c.y * w + c.x) * 4 + 1] ^= 0x40;
        ASSERT_TRUE(capture::store_frame(slot, next.data(), w * 4, w, h));
        EXPECT_EQ(slot.changed, tiles(w, h, {{c.column, c.row}})) << c.x << "," << c.y;
    }
}

TEST(FrameSlot, AWriterWaitsWhileTheReaderHoldsThePixels) {
    auto slot = std::make_shared<capture::FrameSlot>();
    const Bytes a = packed(8, 8, 1), b = packed(8, 8, 2);
    ASSERT_TRUE(capture::store_frame(*slot, a.data(), 32, 8, 8));
    std::promise<bool> result;
    auto stored = result.get_future();
    std::jthread writer;
    {
        capture::FrameLoan loan;
        {
            std::lock_guard lk(slot->lock);
            loan = capture::FrameLoan(slot);
        }
        writer = std::jthread([&] { result.set_value(capture::store_frame(*slot, b.data(), 32, 8, 8)); });
        // Held while the reader reads, however long that takes.
        EXPECT_EQ(stored.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(loan->pixels, a);
    }
    ASSERT_EQ(stored.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(stored.get());
    EXPECT_EQ(slot->pixels, b);
    EXPECT_FALSE(slot->lent);
}

TEST(FrameSlot, AWantIsAnsweredByTheNextNewFrameOnly) {
    capture::FrameSlot slot;
    const Bytes a = packed(4, 4, 1), b = packed(4, 4, 2);
    EXPECT_TRUE(capture::want_frame(slot));
    EXPECT_FALSE(capture::want_frame(slot)) << "asked already: nothing to wake";
    ASSERT_TRUE(capture::store_frame(slot, a.data(), 16, 4, 4));
    EXPECT_FALSE(slot.wanted);
    EXPECT_TRUE(capture::want_frame(slot));
    EXPECT_FALSE(capture::store_frame(slot, a.data(), 16, 4, 4));
    EXPECT_TRUE(slot.wanted) << "the same picture answers nothing";
    ASSERT_TRUE(capture::store_frame(slot, b.data(), 16, 4, 4));
    EXPECT_FALSE(slot.wanted);
}

TEST(PixelConverter, ServerDepthsBecomeBgra) {
    using capture::PixelFormat;
    struct Case {
        const char* what;
        PixelFormat format;
        Bytes pixel;  // one pixel as the server stores it
        std::uint8_t b, g, r;
    } cases[] = {
        {"depth 24", {32, false, 0xFF0000, 0xFF00, 0xFF}, {0x30, 0x20, 0x10, 0x00}, 0x30, 0x20, 0x10},
        {"depth 16, white", {16, false, 0xF800, 0x7E0, 0x1F}, {0xFF, 0xFF}, 255, 255, 255},
        {"depth 16, red", {16, false, 0xF800, 0x7E0, 0x1F}, {0x00, 0xF8}, 0, 0, 255},
        {"depth 16, green", {16, false, 0xF800, 0x7E0, 0x1F}, {0xE0, 0x07}, 0, 255, 0},
        {"depth 16, a middle grey", {16, false, 0xF800, 0x7E0, 0x1F}, {0xEF, 0x7B}, 0x7B, 0x7D, 0x7B},
        {"depth 16 big-endian", {16, true, 0xF800, 0x7E0, 0x1F}, {0x00, 0x1F}, 255, 0, 0},
        {"depth 15", {16, false, 0x7C00, 0x3E0, 0x1F}, {0x00, 0x7C}, 0, 0, 255},
        {"depth 30", {32, false, 0x3FF00000, 0xFFC00, 0x3FF}, {0xFF, 0x03, 0xF0, 0x3F}, 255, 0, 255},
        {"depth 30, a middle level", {32, false, 0x3FF00000, 0xFFC00, 0x3FF}, {0x00, 0x00, 0x08, 0x00}, 0, 128, 0},
        {"depth 24 in three bytes", {24, false, 0xFF0000, 0xFF00, 0xFF}, {0x01, 0x02, 0x03}, 1, 2, 3},
        {"another order of the colours", {32, false, 0xFF, 0xFF00, 0xFF0000}, {0x10, 0x20, 0x30, 0}, 0x30, 0x20, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const capture::PixelConverter conv(c.format);
        ASSERT_TRUE(conv.usable());
        ASSERT_EQ(conv.bytes_per_pixel(), c.pixel.size());
        // Two pixels, so that the step from one to the next is right too.
        Bytes src = c.pixel;
        src.insert(src.end(), c.pixel.begin(), c.pixel.end());
        Bytes out(8);
        conv.convert(src.data(), 2, out.data());
        for (int i : {0, 4}) {
            EXPECT_EQ(out[i], c.b);
            EXPECT_EQ(out[i + 1], c.g);
            EXPECT_EQ(out[i + 2], c.r);
        }
    }
    EXPECT_TRUE(capture::PixelConverter().direct());
    EXPECT_FALSE(capture::PixelConverter({16, false, 0xF800, 0x7E0, 0x1F}).direct());

    // What it cannot read: palettes, overlapping or broken masks, masks past the pixel.
    for (const PixelFormat& bad : {PixelFormat{8, false, 0xE0, 0x1C, 0x3}, PixelFormat{32, false, 0xFF0000, 0xFF00, 0},
                                   PixelFormat{32, false, 0xFF0000, 0xFF8000, 0xFF},
                                   PixelFormat{32, false, 0xF0F000, 0xF00, 0xF}, PixelFormat{16, false, 0xFF0000, 0xFF00, 0xFF}})
        EXPECT_FALSE(capture::PixelConverter(bad).usable());
}

TEST(FrameSlot, PiecesOfAnotherDepthAreComparedAsTheBgraTheyBecome) {
    const capture::PixelConverter rgb565({16, false, 0xF800, 0x7E0, 0x1F});
    capture::FrameSlot slot;
    // 4 × 2 pixels, all red.
    Bytes red(4 * 2 * 2);
    for (std::size_t i = 0; i < red.size(); i += 2) red[i + 1] = 0xF8;
    const capture::Piece whole{0, 0, 4, 2, red.data(), 8};
    ASSERT_EQ(capture::store_pieces(slot, 4, 2, rgb565, std::span(&whole, 1)), capture::Stored::New);
    EXPECT_EQ(slot.pixels[2], 255);
    EXPECT_EQ(slot.pixels[0], 0);
    EXPECT_EQ(capture::store_pieces(slot, 4, 2, rgb565, std::span(&whole, 1)), capture::Stored::Same);
    slot.changed = TileMask::none(4, 2);
    red[3 * 2] = 0x1F;  // pixel (3, 0) gains blue
    ASSERT_EQ(capture::store_pieces(slot, 4, 2, rgb565, std::span(&whole, 1)), capture::Stored::New);
    EXPECT_EQ(slot.pixels[3 * 4], 255);
    EXPECT_EQ(slot.pixels[3 * 4 + 2], 255);
    EXPECT_TRUE(slot.changed.has(0, 0));
}

TEST(TileMask, MarksTheTilesOfRectanglesAndJoins) {
    TileMask m = TileMask::none(300, 260);  // 3 × 3
    EXPECT_TRUE(m.empty());
    m.add_rect(127, 127, 2, 2);  // the corner of four tiles
    EXPECT_EQ(m.count(300, 260), 4u);
    EXPECT_TRUE(m.has(0, 0) && m.has(1, 0) && m.has(0, 1) && m.has(1, 1));
    EXPECT_FALSE(m.has(2, 2));
    m.add_rect(280, 256, 500, 500);  // past the edge: cut there
    EXPECT_EQ(m.count(300, 260), 5u);
    m.add(9, 9);  // outside the grid: nothing
    EXPECT_EQ(m.count(300, 260), 5u);

    TileMask other = TileMask::none(300, 260);
    other.add(2, 0);
    other.add(0, 0);
    m.join(other);
    EXPECT_EQ(m.count(300, 260), 6u);
    TileMask empty = TileMask::none(10, 10);
    empty.join(other);
    EXPECT_EQ(empty, other) << "an empty mask of any grid takes the other";
    m.join(TileMask::none(640, 480));
    EXPECT_EQ(m.count(300, 260), 6u) << "nothing to add";
    TileMask elsewhere = TileMask::none(640, 480);
    elsewhere.add(0, 0);
    m.join(elsewhere);
    EXPECT_TRUE(m.all()) << "another grid: everything may have changed";
    EXPECT_TRUE(m.fits(1, 1));
    EXPECT_FALSE(other.fits(640, 480));
    EXPECT_EQ(TileMask().count(300, 260), 9u);
}
