// The viewer's side of screen frames: checking and decoding the message,
// composing into the canvas, late frames, and the acknowledgement the
// dispatcher sends for a decoded frame.
#include "codec.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec_encode.h"
#include "conn_pair.h"
#include "entry.h"
#include "le.h"
#include "net.h"
#include "screen_update.h"
#include "session_shared.h"
#include "stream.h"
#include "viewer_shared.h"

namespace {

using namespace std::chrono_literals;

// A BGRA picture of one colour.
Bytes solid(std::uint64_t w, std::uint64_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Bytes go blue, green, red, alpha, with alpha always 255, matching the BGRA order the decoder
    // produces.
    Bytes px(w * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 255;
    return px;
}

Bytes jpeg_of(const Bytes& bgra, std::uint64_t w, std::uint64_t h, int quality = 90) {
    codec::Compressor comp;
    // One tile covering the whole picture, with a row stride of four bytes per pixel; on failure
    // the expectation fails and empty bytes come back, so a later decode check fails as well.
    auto j = codec::encode_jpeg(comp, bgra.data(), w * 4, TileRect{0, 0, w, h}, quality);
    EXPECT_TRUE(j.has_value());
    return j.value_or(Bytes{});
}

Bytes solid_jpeg(std::uint64_t w, std::uint64_t h, std::uint8_t b = 30, std::uint8_t g = 140, std::uint8_t r = 220) {
    return jpeg_of(solid(w, h, b, g, r), w, h);
}

struct TileSpec {
    std::uint16_t x, y, w, h;
    Bytes jpeg;
};

// A screen-frame message; `count` overrides the tile count in the head.
Bytes message(std::uint32_t seq, std::uint16_t width, std::uint16_t height, const std::vector<TileSpec>& tiles,
              std::optional<std::uint16_t> count = std::nullopt) {
    // The head is 11 bytes: kind 1, the sequence number in 4 little-endian bytes, width and height
    // in 2 each, then the tile count in 2.
    Bytes m{1};
    le::put(m, seq, 4);
    le::put(m, width, 2);
    le::put(m, height, 2);
    // count lets a test announce more tiles than it sends, to make the message run out early.
    le::put(m, count.value_or(static_cast<std::uint16_t>(tiles.size())), 2);
    for (const auto& t : tiles) {
        // Each tile head is x, y, w and h in 2 bytes each, then the JPEG's length in 4 bytes, then
        // the JPEG itself.
        le::put(m, t.x, 2);
        le::put(m, t.y, 2);
        le::put(m, t.w, 2);
        le::put(m, t.h, 2);
        le::put(m, static_cast<std::uint32_t>(t.jpeg.size()), 4);
        m.insert(m.end(), t.jpeg.begin(), t.jpeg.end());
    }
    return m;
}

Bytes cut(Bytes b, std::size_t drop) {
    // Drops bytes from the end; drop must not exceed the size.
    b.resize(b.size() - drop);
    return b;
}

TEST(DecodeFrame, RejectsWithTheTextOfTheFirstFailingCheck) {
    const Bytes j16 = solid_jpeg(16, 16);
    const Bytes j64 = solid_jpeg(64, 64);
    Bytes garbage(200, 0x5A);
    // A third of the bytes are dropped from the end, which leaves the header whole but not the
    // image data.
    Bytes truncated = cut(j16, j16.size() / 3);  // its header is whole, its data is not
    // The tile's length says one byte more than the message holds.
    Bytes bad_length = message(1, 16, 16, {{0, 0, 16, 16, j16}});
    Bytes longer;
    le::put(longer, static_cast<std::uint32_t>(j16.size() + 1), 4);
    // The first tile's length field begins after the 11-byte head and the tile's 8 bytes of x, y,
    // w and h, at offset 19; it now claims one byte more than the message holds.
    std::copy(longer.begin(), longer.end(), bad_length.begin() + 11 + 8);

    struct Case {
        const char* name;
        Bytes message;
        std::string error;
    } cases[] = {
        {"empty message", {}, "não é um quadro de tela"},
        {"another kind", Bytes{2, 0, 0, 0, 0, 16, 0, 16, 0, 0, 0}, "não é um quadro de tela"},
        {"8 bytes", Bytes{1, 0, 0, 0, 0, 16, 0, 16}, "mensagem curta demais"},
        {"10 bytes", Bytes{1, 0, 0, 0, 0, 16, 0, 16, 0, 0}, "mensagem curta demais"},
        {"two tiles announced, one sent", message(1, 16, 16, {{0, 0, 16, 16, j16}}, 2), "mensagem curta demais"},
        {"tile head cut short", cut(message(1, 16, 16, {{0, 0, 16, 16, {}}}), 1), "mensagem curta demais"},
        {"JPEG data cut short", bad_length, "mensagem curta demais"},
        {"x + w one past the edge", message(1, 16, 16, {{1, 0, 16, 16, j16}}), "bloco fora da tela"},
        {"y + h one past the edge", message(1, 16, 16, {{0, 1, 16, 16, j16}}), "bloco fora da tela"},
        {"zero width", message(1, 16, 16, {{0, 0, 0, 16, j16}}), "bloco fora da tela"},
        {"zero height", message(1, 16, 16, {{0, 0, 16, 0, j16}}), "bloco fora da tela"},
        {"16-bit edge does not wrap", message(1, 16, 16, {{65535, 0, 2, 16, j16}}), "bloco fora da tela"},
        {"tile in a frame of no size", message(1, 0, 0, {{0, 0, 16, 16, j16}}), "bloco fora da tela"},
        {"not a JPEG", message(1, 16, 16, {{0, 0, 16, 16, garbage}}), "imagem (JPEG inválido)"},
        {"no JPEG bytes", message(1, 16, 16, {{0, 0, 16, 16, {}}}), "imagem (JPEG inválido)"},
        {"JPEG with its data cut", message(1, 16, 16, {{0, 0, 16, 16, truncated}}), "imagem (JPEG inválido)"},
        {"JPEG smaller than its tile", message(1, 128, 128, {{0, 0, 128, 128, j64}}), "JPEG de 64x64, esperado 128x128"},
        {"JPEG larger than its tile", message(1, 64, 64, {{0, 0, 16, 16, j64}}), "JPEG de 64x64, esperado 16x16"},
        {"a bad second tile fails the frame",
         message(1, 32, 16, {{0, 0, 16, 16, j16}, {16, 0, 16, 16, garbage}}), "imagem (JPEG inválido)"},
        {"first failure wins over a later short tile",
         message(1, 32, 16, {{0, 0, 16, 16, garbage}, {16, 0, 16, 16, j16}}, 3), "imagem (JPEG inválido)"},
        {"frame wider than the bound", message(1, 16385, 16, {}), "quadro de 16385x16 grande demais"},
        {"frame taller than the bound", message(1, 16, 65535, {}), "quadro de 16x65535 grande demais"},
        {"tiles covering far more than the frame",
         message(1, 16, 16, {{0, 0, 16, 16, j16}, {0, 0, 16, 16, j16}, {0, 0, 16, 16, j16}}),
         "blocos demais para o tamanho do quadro"},
    };
    // Each case must fail with exactly the text of its first failing check, not merely fail.
    for (const auto& c : cases) {
        auto r = codec::decode_frame(c.message);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(DecodeFrame, AcceptsWhatLiesWithinTheBounds) {
    const Bytes j16 = solid_jpeg(16, 16);
    struct Case {
        const char* name;
        Bytes message;
        std::size_t tiles;
    } cases[] = {
        {"11 bytes without tiles", Bytes{1, 9, 0, 0, 0, 16, 0, 16, 0, 0, 0}, 0},
        {"tile ending exactly at the edges", message(9, 32, 32, {{16, 16, 16, 16, j16}}), 1},
        {"bytes after the last tile", [&] {
             Bytes m = message(9, 16, 16, {{0, 0, 16, 16, j16}});
             // Bytes after the last announced tile are ignored.
             m.insert(m.end(), {7, 7, 7});
             return m;
         }(), 1},
        {"tiles covering twice the frame", message(9, 16, 16, {{0, 0, 16, 16, j16}, {0, 0, 16, 16, j16}}), 2},
        {"frame at the bound", message(9, 16384, 1, {}), 0},
    };
    for (const auto& c : cases) {
        auto r = codec::decode_frame(c.message);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->sequence, 9u) << c.name;
        EXPECT_EQ(r->tiles.size(), c.tiles) << c.name;
    }
}

// A failed tile, whether its data is cut or it is not a JPEG at all, must leave nothing behind
// that spoils decoding the next good frame.
TEST(DecodeFrame, ABrokenTileDoesNotSpoilTheNextFrame) {
    const Bytes j16 = solid_jpeg(16, 16);
    const Bytes good = message(2, 16, 16, {{0, 0, 16, 16, j16}});
    for (const Bytes& broken : {cut(j16, j16.size() / 3), Bytes(40, 0xFF), cut(j16, j16.size() - 20)}) {
        ASSERT_FALSE(codec::decode_frame(message(1, 16, 16, {{0, 0, 16, 16, broken}})).has_value());
        auto next = codec::decode_frame(good);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(next->tiles.size(), 1u);
    }
}

TEST(DecodeFrame, TilesAreDecodedInPlaceInMessageOrder) {
    const auto m = message(0xA1B2C3D4, 48, 16,
                           {{32, 0, 16, 16, solid_jpeg(16, 16, 250, 10, 10)}, {0, 0, 16, 8, solid_jpeg(16, 8, 10, 250, 10)}});
    auto f = codec::decode_frame(m);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->sequence, 0xA1B2C3D4u);
    EXPECT_EQ(f->width, 48u);
    EXPECT_EQ(f->height, 16u);
    ASSERT_EQ(f->tiles.size(), 2u);
    EXPECT_EQ(f->tiles[0].x, 32u);
    EXPECT_EQ(f->tiles[1].height, 8u);
    // The decoded pixels form the whole frame's BGRA block, 48 × 16 × 4 bytes.
    ASSERT_EQ(f->pixels.size(), 48u * 16 * 4);
    const auto near = [&](std::uint64_t x, std::uint64_t y, int b, int g, int r) {
        const auto* p = f->pixels.data() + (y * 48 + x) * 4;
        // A difference of up to 3 per colour byte allows for JPEG loss on a solid colour.
        return std::abs(p[0] - b) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - r) <= 3;
    };
    EXPECT_TRUE(near(40, 15, 250, 10, 10));  // blue-ish, bytes in blue-green-red order
    EXPECT_TRUE(near(5, 7, 10, 250, 10));
}

// ---- composition ----

// Hand-made frames paint each tile with one value; the block outside the
// tiles holds 'z', as a reused block holds an older frame's pixels.
struct TileFill {
    // Position and size in pixels, and the one value written into all four bytes of each of the
    // tile's pixels.
    std::uint64_t x, y, w, h;
    char v;
};

DecodedFrame hand_frame(std::uint32_t seq, std::uint64_t w, std::uint64_t h, const std::vector<TileFill>& tiles) {
    DecodedFrame f;
    f.sequence = seq, f.width = w, f.height = h;
    // A frame without tiles keeps an empty pixel block.
    if (tiles.empty()) return f;
    // Outside the tiles every byte is 'z', so a test can see whether compose copied anything that
    // no tile covered.
    f.pixels.assign(w * h * 4, static_cast<std::uint8_t>('z'));
    for (const auto& t : tiles) {
        f.tiles.push_back(DecodedTile{t.x, t.y, t.w, t.h});
        for (std::uint64_t y = t.y; y < t.y + t.h; ++y)
            for (std::uint64_t x = t.x; x < t.x + t.w; ++x)
                std::fill_n(f.pixels.data() + (y * w + x) * 4, 4, static_cast<std::uint8_t>(t.v));
    }
    return f;
}

// A tile whose pixels are cut short, as no decoder makes them.
DecodedFrame misfit_frame(std::uint64_t w, std::uint64_t h) {
    DecodedFrame f = hand_frame(1, w, h, {{0, 0, w, h, 'a'}});
    // Four bytes cannot hold a 1-pixel-high tile of width w ≥ 1 plus the rest; compose treats such
    // a frame as one without tiles.
    f.pixels.resize(4);
    return f;
}

// One character a pixel: '.' for black, else the value it was painted with.
std::vector<std::string> rows(const FrameBuffer& c) {
    EXPECT_EQ(c.pixels.size(), c.width * c.height * 4);
    std::vector<std::string> out;
    for (std::uint64_t y = 0; y < c.height; ++y) {
        std::string row;
        for (std::uint64_t x = 0; x < c.width; ++x) {
            const auto* p = c.pixels.data() + (y * c.width + x) * 4;
            // Black needs all four bytes zero, alpha included, which a canvas cleared for a new
            // size has and a painted value never does.
            const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
            // A painted pixel holds its value in every byte, so the blue byte alone gives the
            // character.
            row += black ? '.' : static_cast<char>(p[0]);
        }
        out.push_back(row);
    }
    return out;
}

FrameBuffer painted(std::uint64_t w, std::uint64_t h, char v) {
    FrameBuffer c;
    c.width = w, c.height = h;
    // Every byte holds v, so rows() shows the canvas as rows of that character.
    c.pixels.assign(w * h * 4, static_cast<std::uint8_t>(v));
    return c;
}

TEST(Compose, CanvasTable) {
    struct Case {
        const char* name;
        FrameBuffer canvas;
        DecodedFrame frame;
        std::vector<std::string> expected;
        std::vector<TileRect> changed;  // what the window is told to copy again
    };
    std::vector<Case> cases;
    cases.push_back({"the first frame starts black", FrameBuffer{}, hand_frame(1, 4, 2, {{1, 0, 2, 1, 'a'}}),
                     {".aa.", "...."}, {{0, 0, 4, 2}}});
    cases.push_back({"the same size changes only the tile's rectangle", painted(4, 3, 'b'),
                     hand_frame(2, 4, 3, {{1, 1, 2, 2, 'a'}}), {"bbbb", "baab", "baab"}, {{1, 1, 2, 2}}});
    cases.push_back({"a new size clears the old picture", painted(4, 2, 'b'), hand_frame(3, 3, 2, {{2, 1, 1, 1, 'a'}}),
                     {"...", "..a"}, {{0, 0, 3, 2}}});
    cases.push_back({"no tiles keep the picture", painted(2, 1, 'b'), hand_frame(4, 2, 1, {}), {"bb"}, {}});
    // With no tiles the canvas keeps both its old picture and its old size, and reports no change.
    cases.push_back(
        {"no tiles at a new size keep the picture", painted(2, 1, 'b'), hand_frame(5, 3, 1, {}), {"bb"}, {}});
    // A frame whose pixels do not fit its tiles is treated as if it had none, so the canvas keeps
    // its picture.
    cases.push_back({"tiles that fail their layout are no tiles", painted(2, 1, 'b'), misfit_frame(3, 1), {"bb"}, {}});
    cases.push_back({"one whole-frame tile replaces everything", painted(2, 2, 'b'),
                     hand_frame(6, 2, 2, {{0, 0, 2, 2, 'a'}}), {"aa", "aa"}, {{0, 0, 2, 2}}});
    cases.push_back({"a whole-frame tile at a new size", painted(2, 2, 'b'), hand_frame(7, 3, 1, {{0, 0, 3, 1, 'a'}}),
                     {"aaa"}, {{0, 0, 3, 1}}});
    cases.push_back({"overlapping tiles: the later one wins", painted(3, 1, 'b'),
                     hand_frame(8, 3, 1, {{0, 0, 2, 1, 'a'}, {1, 0, 2, 1, 'c'}}), {"acc"}, {{0, 0, 2, 1}, {1, 0, 2, 1}}});
    // A 0 × 0 frame leaves the canvas with no pixels, so rows() gives no rows.
    cases.push_back({"a frame of no size empties the canvas", painted(2, 1, 'b'), hand_frame(9, 0, 0, {}), {}, {}});
    for (auto& c : cases) {
        const std::uint32_t seq = c.frame.sequence;
        // compose answers with the frame's sequence number, which the caller gets even when
        // nothing is drawn.
        EXPECT_EQ(codec::compose(std::move(c.frame), c.canvas), seq) << c.name;
        EXPECT_EQ(rows(c.canvas), c.expected) << c.name;
        // take() hands over the rectangles gathered since the last take and empties the list.
        EXPECT_EQ(c.canvas.changed.take(), c.changed) << c.name;
    }
}

TEST(Compose, ChangesPileUpUntilTakenAndALateFrameAddsNone) {
    FrameBuffer canvas;
    // The history carries the newest sequence number from frame to frame, which the late-frame
    // rule measures against.
    codec::ComposeHistory history;
    codec::compose(hand_frame(10, 8, 2, {{0, 0, 8, 2, 'a'}}), canvas, history);
    codec::compose(hand_frame(11, 8, 2, {{1, 0, 1, 1, 'b'}}), canvas, history);
    // Frame 11's rectangle lies inside frame 10's whole-frame change, so only the larger rectangle
    // is reported.
    EXPECT_EQ(canvas.changed.take(), (std::vector<TileRect>{{0, 0, 8, 2}})) << "inside the new picture";
    EXPECT_TRUE(canvas.changed.take().empty()) << "taking leaves nothing";

    codec::compose(hand_frame(12, 8, 2, {{1, 0, 1, 1, 'c'}}), canvas, history);
    codec::compose(hand_frame(13, 8, 2, {{5, 1, 2, 1, 'd'}}), canvas, history);
    // 12 after 13 is late: nothing is drawn and no rectangle is added.
    codec::compose(hand_frame(12, 8, 2, {{3, 0, 1, 1, 'e'}}), canvas, history);
    EXPECT_EQ(rows(canvas)[0][3], 'a') << "the late frame is not drawn";
    // Rectangles gathered over several frames come out together, in the order they were drawn.
    EXPECT_EQ(canvas.changed.take(), (std::vector<TileRect>{{1, 0, 1, 1}, {5, 1, 2, 1}}));
}

TEST(Compose, OnlyTheCompleteGridReplacesTheCanvasWhole) {
    // 130 × 130 is a grid of four tiles: 128 and 2 pixels each way.
    const std::vector<TileFill> grid = {
        {0, 0, 128, 128, 'a'}, {128, 0, 2, 128, 'a'}, {0, 128, 128, 2, 'a'}, {128, 128, 2, 2, 'a'}};
    struct Case {
        const char* name;
        std::vector<TileFill> tiles;
        char corner;  // at (129, 129)
    } cases[] = {
        {"complete grid", grid, 'a'},
        {"grid without its last tile", {grid[0], grid[1], grid[2]}, 'b'},
        {"the same tiles out of order", {grid[1], grid[0], grid[3], grid[2]}, 'a'},
        {"as many tiles, one twice", {grid[0], grid[1], grid[2], grid[2]}, 'b'},
    };
    for (const auto& c : cases) {
        FrameBuffer canvas = painted(130, 130, 'b');
        codec::compose(hand_frame(1, 130, 130, c.tiles), canvas);
        const auto r = rows(canvas);
        ASSERT_EQ(r.size(), 130u) << c.name;
        EXPECT_EQ(r[129][129], c.corner) << c.name;
        EXPECT_EQ(r[0][0], 'a') << c.name;
        // Even a whole replacement never shows the 'z' bytes that lie outside the tiles.
        EXPECT_EQ(r[129].find('z'), std::string::npos) << c.name;
    }
}

TEST(Compose, LateFramesFromTheOtherPathAreSkippedButNumbered) {
    struct Step {
        std::uint32_t seq;
        char v;
        // Each step composes a width × 1 frame; a non-whole step paints only its first pixel.
        std::uint64_t width = 4;  // the canvas is width × 1
        bool whole = false;       // one whole-frame tile instead of the first pixel
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string expected;
    } cases[] = {
        {"newer frame", {{100, 'a'}, {101, 'b'}}, "b..."},
        {"one behind", {{100, 'a'}, {99, 'b'}}, "a..."},
        {"at the edge of the window", {{100, 'a'}, {100 - codec::LATE_FRAME_WINDOW, 'b'}}, "a..."},
        {"beyond the window: numbering started again", {{100, 'a'}, {100 - codec::LATE_FRAME_WINDOW - 1, 'b'}}, "b..."},
        {"the same number again", {{100, 'a'}, {100, 'b'}}, "b..."},
        {"behind across the wrap", {{0xFFFFFFFF, 'a'}, {1, 'b'}, {0xFFFFFFFE, 'c'}}, "b..."},
        {"ahead across the wrap", {{0xFFFFFFF0, 'a'}, {5, 'b'}}, "b..."},
        {"a restarted host's whole frame", {{100, 'a'}, {40, 'w', 4, true}, {41, 'b'}}, "bwww"},
        {"a late whole frame still shows", {{100, 'a'}, {99, 'w', 4, true}}, "wwww"},
        {"a late frame of a new size", {{100, 'a'}, {99, 'b', 3}}, "b.."},
        {"late after a skipped one", {{100, 'a'}, {98, 'b'}, {99, 'c'}}, "a..."},
    };
    for (const auto& c : cases) {
        FrameBuffer canvas;
        codec::ComposeHistory history;
        for (const auto& s : c.steps) {
            auto f = s.whole ? hand_frame(s.seq, s.width, 1, {{0, 0, s.width, 1, s.v}})
                             : hand_frame(s.seq, s.width, 1, {{0, 0, 1, 1, s.v}});
            // Late or not, every step answers with its own sequence number.
            EXPECT_EQ(codec::compose(std::move(f), canvas, history), s.seq) << c.name;
        }
        EXPECT_EQ(rows(canvas), std::vector<std::string>{c.expected}) << c.name;
    }
}

// is_late(seq, last) holds when last − seq, counted modulo 2^32, lies from 1 to 64: 0xFFFFFFC0 is
// 64 behind 0 and late, 0xFFFFFFBF is 65 behind and not, and 0x80000000 is half the range away and
// counts as ahead.
TEST(Compose, IsLateCountsInSerialNumbers) {
    struct Case {
        std::uint32_t seq, last;
        bool late;
    } cases[] = {
        {99, 100, true},       {36, 100, true},         {35, 100, false},          {100, 100, false},
        {101, 100, false},     {0xFFFFFFFF, 0, true},   {0xFFFFFFC0, 0, true},     {0xFFFFFFBF, 0, false},
        {0, 0xFFFFFFFF, false}, {0x80000000, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(codec::is_late(c.seq, c.last), c.late) << c.seq << " after " << c.last;
}

TEST(Compose, SparseTilesLandWhereTheirHeadsSay) {
    // Two small tiles in a large frame: decoding packs them, composing places them.
    const auto m = message(3, 256, 64,
                           {{200, 40, 16, 16, solid_jpeg(16, 16, 250, 10, 10)}, {8, 0, 8, 8, solid_jpeg(8, 8, 10, 250, 10)}});
    auto f = codec::decode_frame(m);
    ASSERT_TRUE(f.has_value()) << f.error();
    // 256 × 64 bytes is a quarter of the frame's 256 × 64 × 4, while the two tiles decode to far
    // less, so decoding keeps only the tiles' pixels packed together.
    EXPECT_LT(f->pixels.size(), 256u * 64);  // a quarter of the frame's block
    FrameBuffer canvas = painted(256, 64, 'b');
    codec::compose(std::move(*f), canvas);
    const auto near = [&](std::uint64_t x, std::uint64_t y, int b, int g, int r) {
        const auto* p = canvas.pixels.data() + (y * 256 + x) * 4;
        return std::abs(p[0] - b) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - r) <= 3;
    };
    EXPECT_TRUE(near(200, 40, 250, 10, 10));
    EXPECT_TRUE(near(215, 55, 250, 10, 10));
    EXPECT_TRUE(near(8, 0, 10, 250, 10));
    EXPECT_TRUE(near(15, 7, 10, 250, 10));
    // The pixel one step outside each tile's edge keeps the 'b' the canvas was painted with.
    for (const auto& [x, y] : {std::pair{199, 40}, {216, 55}, {200, 39}, {7, 0}, {16, 7}, {8, 8}})
        EXPECT_TRUE(near(x, y, 'b', 'b', 'b')) << x << "," << y;
}

// A frame too large to stand beside its canvas is decoded straight into it,
// by the rules of composition, and says what it changed.
TEST(DecodeInto, TilesLandInTheCanvasByTheRulesOfCompose) {
    const auto blue = [](const FrameBuffer& c, std::uint64_t x, std::uint64_t y) {
        const auto* p = c.pixels.data() + (y * c.width + x) * 4;
        return std::abs(p[0] - 250) <= 3 && std::abs(p[1] - 10) <= 3 && std::abs(p[2] - 10) <= 3;
    };
    // check_frame validates the message first, and decode_into then writes the tiles straight into
    // the canvas using the same history.
    const auto into = [](const Bytes& m, FrameBuffer& canvas, codec::ComposeHistory& h) -> Result<std::uint32_t> {
        auto checked = codec::check_frame(m);
        if (!checked) return fail(checked.error());
        return codec::decode_into(*checked, canvas, h);
    };
    const Bytes j16 = solid_jpeg(16, 16, 250, 10, 10);
    FrameBuffer canvas = painted(32, 16, 'b');
    codec::ComposeHistory history;
    ASSERT_EQ(into(message(7, 32, 16, {{16, 0, 16, 16, j16}}), canvas, history), 7u);
    EXPECT_TRUE(blue(canvas, 16, 0) && blue(canvas, 31, 15));
    EXPECT_EQ(canvas.pixels[0], 'b') << "the rest kept";
    EXPECT_EQ(canvas.changed.take(), (std::vector<TileRect>{{16, 0, 16, 16}}));

    // A late frame of the same size paints nothing over newer tiles.
    ASSERT_EQ(into(message(6, 32, 16, {{0, 0, 16, 16, j16}}), canvas, history), 6u);
    EXPECT_EQ(canvas.pixels[0], 'b');
    EXPECT_TRUE(canvas.changed.take().empty());

    // A new size starts black, and all of it changed.
    ASSERT_EQ(into(message(8, 48, 16, {{0, 0, 16, 16, j16}}), canvas, history), 8u);
    ASSERT_EQ(canvas.width, 48u);
    ASSERT_EQ(canvas.pixels.size(), 48u * 16 * 4);
    EXPECT_TRUE(blue(canvas, 0, 0));
    // Byte 64 is pixel 16 of row 0, just right of the tile, which is still black.
    EXPECT_EQ(canvas.pixels[(16 * 4)], 0) << "black beside the tile";
    EXPECT_EQ(canvas.changed.take(), (std::vector<TileRect>{{0, 0, 48, 16}}));

    // A tile that fails midway leaves what came before it, and says so. Its
    // header is whole: only its last bytes are gone.
    const Bytes broken = cut(j16, 4);
    FrameBuffer other = painted(32, 16, 'b');
    codec::ComposeHistory fresh;
    auto r = into(message(1, 32, 16, {{0, 0, 16, 16, j16}, {16, 0, 16, 16, broken}}), other, fresh);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "imagem (JPEG inválido)");
    EXPECT_TRUE(blue(other, 0, 0));
    // The first tile's pixels stay, and both rectangles are reported, the failed tile's too, since
    // it may have drawn part of itself.
    EXPECT_EQ(other.changed.take(), (std::vector<TileRect>{{0, 0, 16, 16}, {16, 0, 16, 16}}));
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed memory is held back, so the hostile cases below skip their memory
// bounds when they free canvases.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What decoding and composing these messages into one canvas, the way the
// dispatcher does, answer with (the last error, or "" when all decoded), how
// far the peak resident memory grew meanwhile and how much more is resident
// at the end. Run in a child, so that each case starts from the same memory
// and no earlier block lingers; its address space is capped, so a runaway
// allocation fails there instead of loading the machine.
struct MemoryUse {
    std::string error;
    // -1 marks a figure the child never reported.
    long peak_kib = -1;
    long live_kib = -1;
};

long resident_kib() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field of /proc/self/statm is the resident set in pages; a read that fails
        // leaves 0.
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // Pages are turned into KiB by the page size, e.g. 1000 pages of 4096 bytes give 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

MemoryUse memory_use(const std::vector<Bytes>& messages) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe"};
    const pid_t child = fork();
    // Only the child runs this branch: it measures and reports through the pipe, so each case's
    // memory starts from the same state and does not carry into the parent.
    if (child == 0) {
        close(fds[0]);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            // The first statm field is the whole program size in pages, the base for the
            // address-space cap.
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // The cap is the current size plus 1 GiB, so an allocation much larger than that fails
        // inside the child.
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
        const rlimit lim{cap, cap};
        setrlimit(RLIMIT_AS, &lim);
        // As the program does: the allocator as it sets it up at start, the
        // frames decoded on a thread of their own, with its own heap.
        entry::tune_allocator();
        auto v = viewer::new_shared();
        const long start = resident_kib();
        rusage before{};
        // ru_maxrss is the peak resident set in KiB on Linux; the difference before and after is
        // how far the peak grew during decoding.
        getrusage(RUSAGE_SELF, &before);
        std::string error;
        std::thread worker([&] {
            for (const Bytes& m : messages)
                if (auto seq = net::decode_screen_frame(*v, m); !seq) error = seq.error();
        });
        worker.join();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Format "peak live error"; the error may be empty, which leaves a trailing space.
        const std::string out = fmt::format("{} {} {}", after.ru_maxrss - before.ru_maxrss, resident_kib() - start, error);
        const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        // _exit ends the child without running exit handlers or flushing the parent's copies of
        // stdio and test state.
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    // Reads until the child closes its end, which happens at its exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    long peak = 0, live = 0;
    int used = 0;
    // A fork that failed, a child that did not exit normally, or output without two numbers all
    // read as "child failed".
    if (child <= 0 || !WIFEXITED(status) || std::sscanf(got.c_str(), "%ld %ld %n", &peak, &live, &used) < 2)
        return {"child failed"};
    // %n marked where the two numbers and the space after them end, so the rest is the error text,
    // empty when all decoded.
    return {got.substr(static_cast<std::size_t>(used)), peak, live};
}

// A JPEG header of one 7680 × 4320 image with three components, of the given
// frame marker, and a first scan carrying `scanned` of them; no image data.
Bytes header_only_jpeg(std::uint8_t frame_marker, std::uint8_t scanned = 3) {
    // Start of image, then a frame header of length 17: precision 8, height 0x10E0 and width
    // 0x1E00, three components each with 1×1 sampling and table 0.
    Bytes j{0xFF, 0xD8, 0xFF, frame_marker, 0x00, 0x11, 8, 0x10, 0xE0, 0x1E, 0x00, 3,
            1,    0x11, 0,    2,            0x11, 0,    3, 0x11, 0};
    // A start-of-scan header: its length is 6 plus 2 per component listed, then the count of
    // components.
    const Bytes sos{0xFF, 0xDA, 0x00, static_cast<std::uint8_t>(6 + 2 * scanned), scanned};
    j.insert(j.end(), sos.begin(), sos.end());
    for (std::uint8_t c = 1; c <= scanned; ++c) j.insert(j.end(), {c, 0});
    // Spectral selection 0 to 63 and approximation 0; no entropy-coded data follows.
    j.insert(j.end(), {0, 63, 0});
    return j;
}

Bytes progressive_jpeg(std::uint64_t w, std::uint64_t h) {
    const Bytes px = solid(w, h, 30, 140, 220);
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(t, px.data(), static_cast<int>(w), static_cast<int>(w * 4), static_cast<int>(h),
                              TJPF_BGRX, &out, &size, TJSAMP_444, 80, TJFLAG_PROGRESSIVE);
    Bytes j = r == 0 ? Bytes(out, out + size) : Bytes{};
    tjFree(out);
    tjDestroy(t);
    return j;
}

// One hostile sequence of frames and what it may cost. Its messages are
// made when the case runs, so that each case runs alone and in parallel.
struct HostileFrames {
    const char* name;
    std::function<std::vector<Bytes>()> messages;
    std::string error;
    // 200 MiB peak by default.
    long limit_kib = 200 * 1024;
    // -1 means the same bound as limit_kib applies to what is left.
    long left_kib = -1;  // what may stay afterwards, when less than the limit
    // Frees a canvas for another: AddressSanitizer keeps freed memory aside
    // on purpose, so under it neither figure says anything of the program.
    bool frees_canvases = false;
};

std::ostream& operator<<(std::ostream& os, const HostileFrames& c) { return os << c.name; }

// 7680 × 4320 frames.
constexpr std::uint16_t W = 7680, H = 4320;

// One 8 × 8 tile near the bottom-right corner of an otherwise empty 8K frame.
Bytes tiny_8k() { return message(1, W, H, {{7000, 4000, 8, 8, solid_jpeg(8, 8)}}); }
Bytes whole_8k(std::uint32_t seq) { return message(seq, W, H, {{0, 0, W, H, solid_jpeg(W, H)}}); }
// One 8 × 8 tile at the origin, whatever the frame's size.
Bytes small(std::uint32_t seq, std::uint16_t w, std::uint16_t h) { return message(seq, w, h, {{0, 0, 8, 8, solid_jpeg(8, 8)}}); }

const std::vector<HostileFrames>& hostile_frames() {
    static const std::string unsupported = "imagem (JPEG não suportado)";
    // Built once and kept, but each case's messages are made only when it runs.
    static const std::vector<HostileFrames> cases = {
        {"16384x16384 with one 8x8 tile", [] { return std::vector<Bytes>{small(1, 16384, 16384)}; },
         "quadro de 16384x16384 grande demais"},
        {"16384x16384 without tiles", [] { return std::vector<Bytes>{message(1, 16384, 16384, {})}; },
         "quadro de 16384x16384 grande demais"},
        {"one row more than 8K", [] { return std::vector<Bytes>{small(1, W, 4321)}; }, "quadro de 7680x4321 grande demais"},
        {"8K with one 8x8 tile", [] { return std::vector<Bytes>{tiny_8k()}; }, ""},
        {"as many pixels as 8K, wider",
         [] { return std::vector<Bytes>{message(1, 16384, 2025, {{16376, 2017, 8, 8, solid_jpeg(8, 8)}})}; }, ""},
        {"six 8K frames turning between sizes",
         [] {
             std::vector<Bytes> out;
             // Odd steps swap width and height, so every frame changes the canvas's size.
             for (std::uint32_t i = 0; i < 6; ++i) out.push_back(i % 2 ? small(i, H, W) : small(i, W, H));
             return out;
         },
         ""},
        // A size change without tiles allocates nothing until tiles come.
        {"8K without tiles after a small frame", [] { return std::vector<Bytes>{small(1, 64, 64), message(2, W, H, {})}; }, "",
         16 * 1024},
        {"six tileless frames turning between sizes",
         [] {
             std::vector<Bytes> out;
             for (std::uint32_t i = 0; i < 6; ++i) out.push_back(message(i, i % 2 ? H : W, i % 2 ? W : H, {}));
             return out;
         },
         "", 16 * 1024},
        {"8K tile and then an oversized frame", [] { return std::vector<Bytes>{tiny_8k(), small(2, 16384, 16384)}; },
         "quadro de 16384x16384 grande demais"},
        // Refused from their headers, before the frame or the JPEG library takes memory.
        {"8K whole tile of a progressive header alone",
         [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W, H, header_only_jpeg(0xC2)}})}; }, unsupported, 16 * 1024},
        {"8K whole tile of an arithmetic-coded header",
         [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W, H, header_only_jpeg(0xC9)}})}; }, unsupported, 16 * 1024},
        {"8K whole tile scanned one component at a time",
         [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W, H, header_only_jpeg(0xC0, 1)}})}; }, unsupported,
         16 * 1024},
        {"a valid progressive 8K picture",
         [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W, H, progressive_jpeg(W, H)}})}; }, unsupported,
         16 * 1024},
        {"one row short of 8K, then 8K, one small tile each", [] { return std::vector<Bytes>{small(1, W, H - 1), small(2, W, H)}; },
         "", 200 * 1024, -1, true},
        {"one tile over a quarter of 8K",
         [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W / 2, H / 2, solid_jpeg(W / 2, H / 2)}})}; }, ""},
        {"one tile over half of 8K", [] { return std::vector<Bytes>{message(1, W, H, {{0, 0, W, H / 2, solid_jpeg(W, H / 2)}})}; },
         ""},
        {"whole 8K pictures of 4320, 4319 and 4318 rows",
         [] {
             std::vector<Bytes> out;
             for (std::uint16_t rows : {H, std::uint16_t(H - 1), std::uint16_t(H - 2)})
                 out.push_back(message(rows, W, rows, {{0, 0, W, rows, solid_jpeg(W, rows)}}));
             return out;
         },
         "", 200 * 1024, -1, true},
        {"three whole 8K pictures", [] { return std::vector<Bytes>{whole_8k(1), whole_8k(2), whole_8k(3)}; }, ""},
        // The host's grid over the top half of the screen, beside a whole picture.
        {"a whole 8K picture, then tiles over its top half",
         [] {
             std::vector<TileSpec> top_half;
             const Bytes j128 = solid_jpeg(128, 128);
             for (std::uint16_t y = 0; y + 128 <= H / 2; y += 128)
                 for (std::uint16_t x = 0; x + 128 <= W; x += 128) top_half.push_back({x, y, 128, 128, j128});
             return std::vector<Bytes>{whole_8k(1), message(2, W, H, top_half)};
         },
         ""},
        {"a quarter tile of 8K beside a whole 8K picture",
         [] { return std::vector<Bytes>{whole_8k(1), message(2, W, H, {{0, 0, W / 2, H / 2, solid_jpeg(W / 2, H / 2)}})}; }, ""},
        // What a smaller screen no longer needs goes: the canvas's old
        // pixels, and no block kept for the old size.
        {"8K, then 16x16", [] { return std::vector<Bytes>{tiny_8k(), small(2, 16, 16)}; }, "", 200 * 1024, 16 * 1024,
         true},
        {"8K, then a whole 64x64 picture",
         [] { return std::vector<Bytes>{tiny_8k(), message(2, 64, 64, {{0, 0, 64, 64, solid_jpeg(64, 64)}})}; }, "", 200 * 1024,
         16 * 1024, true},
        // Canvases small enough for the allocator to keep in its heap once
        // its threshold has risen past them: a smaller screen gives them back too.
        {"two turns of 4K and 3839x2159, then 1280x720",
         [] {
             return std::vector<Bytes>{small(1, 3840, 2160), small(2, 3839, 2159), small(3, 3840, 2160),
                                       small(4, 3839, 2159), small(5, 1280, 720)};
         },
         "", 200 * 1024, 16 * 1024, true},
        {"twenty turns of 8K, 7679x4319 and 16x16, then 1280x720",
         [] {
             std::vector<Bytes> storm;
             for (std::uint32_t i = 0; i < 60; ++i) {
                 // Steps cycle through 8K, one pixel less each way, and 16 × 16, twenty times
                 // each.
                 const std::uint16_t sizes[3][2] = {{W, H}, {W - 1, H - 1}, {16, 16}};
                 storm.push_back(small(i, sizes[i % 3][0], sizes[i % 3][1]));
             }
             storm.push_back(small(60, 1280, 720));
             return storm;
         },
         "", 200 * 1024, 16 * 1024, true},
    };
    return cases;
}

class HostileFrameMemory : public ::testing::TestWithParam<HostileFrames> {};

TEST_P(HostileFrameMemory, StaysWithinItsBound) {
    const HostileFrames& c = GetParam();
    const MemoryUse use = memory_use(c.messages());
    EXPECT_EQ(use.error, c.error);
    EXPECT_GE(use.peak_kib, 0);
    // Under AddressSanitizer, cases that free canvases skip both bounds, since freed memory is
    // held back; the error is checked in every case.
    if (!(kSanitized && c.frees_canvases)) {
        EXPECT_LT(use.peak_kib, c.limit_kib) << "peak";
        // left_kib, when set, bounds what stays resident after decoding; otherwise the peak's
        // bound applies.
        EXPECT_LT(use.live_kib, c.left_kib >= 0 ? c.left_kib : c.limit_kib) << "left afterwards";
    }
    RecordProperty("figures", fmt::format("peak {} KiB, left {} KiB", use.peak_kib, use.live_kib));
    // The figures are printed for each case so changes in memory use can be seen.
    std::printf("%-55s peak %7ld KiB  left %7ld KiB\n", c.name, use.peak_kib, use.live_kib);
}

INSTANTIATE_TEST_SUITE_P(DecodeFrame, HostileFrameMemory, ::testing::ValuesIn(hostile_frames()),
                         [](const ::testing::TestParamInfo<HostileFrames>& info) {
                             std::string name;
                             // Test parameter names may hold only letters, digits and underscores,
                             // so every other character becomes '_'.
                             for (const char ch : std::string_view(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The frame fuzz target's checked-in seeds, replayed as it replays them (the
// first byte's lowest bit asking for a small frame memory bound), reach both
// ways a frame is decoded: apart from the canvas, and straight into it for a
// frame too large to stand beside it, where one also decodes whole.
// The frame fuzz target's small bound.
constexpr std::uint64_t kFuzzSmallFrameMemory = 64 << 10;

TEST(DecodeFrame, TheFuzzSeedsReachBothWaysOfDecoding) {
    const auto corpus = std::filesystem::path(PALVERO_RELAY_DIR).parent_path() / "fuzz" / "corpus" / "fuzz_frame";
    int beside = 0, into = 0, into_decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream f(entry.path(), std::ios::binary);
        const Bytes input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (input.empty()) continue;
        // The lowest bit of the first byte picks the small memory bound, 64 KiB, or
        // codec::FRAME_MEMORY.
        const std::uint64_t memory = (input[0] & 1) != 0 ? kFuzzSmallFrameMemory : codec::FRAME_MEMORY;
        auto v = viewer::new_shared();
        // After the first byte come up to 16 messages, each a 2-byte little-endian length and then
        // its bytes; a length past the end is clipped to what is left.
        for (std::size_t at = 1, n = 0; at + 2 <= input.size() && n < 16; ++n) {
            const std::size_t len = std::min<std::size_t>(le::u16(input, at), input.size() - at - 2);
            const ByteView m(input.data() + at + 2, len);
            at += 2 + len;
            codec::CanvasSize size;
            {
                // The canvas size is read under canvas_mu, as the dispatcher reads it.
                std::lock_guard lk(v->canvas_mu);
                size = {v->canvas.width, v->canvas.height};
            }
            const auto checked = codec::check_frame(m);
            // A checked frame that cannot fit beside the canvas within the memory bound is decoded
            // straight into it; frames that fail check_frame are counted on neither side.
            const bool straight_in = checked && !codec::fits_beside(*checked, size, memory);
            (straight_in ? into : beside) += checked ? 1 : 0;
            const bool decoded = net::decode_screen_frame(*v, m, memory).has_value();
            // into_decoded counts frames that took the direct path and decoded whole.
            if (straight_in && decoded) ++into_decoded;
        }
    }
    RecordProperty("frames", fmt::format("{} beside the canvas, {} into it ({} whole)", beside, into, into_decoded));
    EXPECT_GT(beside, 0);
    EXPECT_GT(into, 0) << "no seed reaches decode_into";
    EXPECT_GT(into_decoded, 0);
}

// ---- round trip with the host's encoder ----

Bytes picture(std::uint64_t w, std::uint64_t h, int shift) {
    Bytes px(w * h * 4);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            auto* p = px.data() + (y * w + x) * 4;
            // A flat panel in the middle-right of the picture, with a gradient everywhere else, so
            // JPEG loss stays small but the picture is not uniform.
            const bool panel = x > w / 3 && x < w / 2 && y > h / 4;
            // shift moves the blue gradient, so two pictures with different shifts differ
            // everywhere.
            p[0] = panel ? 200 : static_cast<std::uint8_t>((x + shift) * 255 / (w + shift));
            p[1] = panel ? 60 : static_cast<std::uint8_t>(y * 255 / h);
            p[2] = panel ? 30 : 120;
            p[3] = 255;
        }
    }
    return px;
}

// Largest and mean difference over the colour bytes.
std::pair<int, double> difference(const Bytes& a, const Bytes& b) {
    int worst = 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Alpha bytes are skipped; only blue, green and red count.
        if (i % 4 == 3) continue;
        const int d = std::abs(int(a[i]) - int(b[i]));
        worst = std::max(worst, d);
        sum += d;
        ++n;
    }
    // With empty input n is 0 and the mean is not a number.
    return {worst, sum / double(n)};
}

TEST(DecodeFrame, RoundTripWithTheTileEncoder) {
    constexpr std::uint64_t W = 300, H = 200;
    EncoderState enc;
    FrameBuffer canvas;
    codec::ComposeHistory history;
    const Bytes first = picture(W, H, 0);
    Bytes second = first;
    // Change one tile's worth in the middle of the second picture.
    for (std::uint64_t y = 140; y < 170; ++y)
        for (std::uint64_t x = 150; x < 200; ++x) second[(y * W + x) * 4 + 1] = 250;
    TileMask changed = TileMask::none(W, H);
    changed.add_rect(150, 140, 50, 30);

    std::uint32_t seq = 1;
    std::size_t tiles = 0;  // of the last picture
    for (const Bytes* pic : {&first, static_cast<const Bytes*>(&second)}) {
        tiles = 0;
        // The first picture is encoded with a default-constructed mask, the second with the
        // changed rectangle only, both with no size limit.
        auto messages = codec::encode_changes(enc, seq, W, H, *pic, codec::NO_LIMIT, pic == &first ? TileMask() : changed);
        ASSERT_TRUE(messages.has_value()) << messages.error();
        ASSERT_FALSE(messages->empty());
        for (const auto& m : *messages) {
            auto f = codec::decode_frame(m);
            ASSERT_TRUE(f.has_value()) << f.error();
            tiles += f->tiles.size();
            // The encoder numbers messages from seq, one after another, and compose answers with
            // each number in turn.
            EXPECT_EQ(codec::compose(std::move(*f), canvas, history), seq++);
        }
        ASSERT_EQ(canvas.width, W);
        ASSERT_EQ(canvas.height, H);
        const auto [worst, mean] = difference(canvas.pixels, *pic);
        EXPECT_LE(mean, 2.0) << (pic == &first ? "first" : "second");
        // A mean difference of at most 2 and a largest of at most 64 allow for JPEG loss at edges
        // and gradients.
        EXPECT_LE(worst, 64) << (pic == &first ? "first" : "second");
    }
    // The second picture matched although only its changed tiles travelled:
    // the rest of the canvas kept the first picture.
    EXPECT_LT(tiles, codec::tile_grid(W, H).size());
    EXPECT_GT(tiles, 0u);
}

// ---- the acknowledgement the dispatcher sends ----

// Every reading moves time on, so that decoding seems to take long.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(duration step) : step_(step) {}
    // Each reading advances the time by step, so the time between two readings around decoding is
    // at least one step.
    time_point now() const override {
        std::lock_guard lk(mu_);
        t_ += step_;
        return t_;
    }
    // No real wait: the clock jumps ahead by d.
    void sleep_for(duration d) override {
        std::lock_guard lk(mu_);
        t_ += d;
    }

private:
    mutable std::mutex mu_;
    // Readings begin an hour in.
    mutable time_point t_{std::chrono::hours(1)};
    duration step_;
};

TEST(ScreenFrameAck, CarriesStatisticsCappedAt255) {
    struct Case {
        const char* name;
        std::chrono::milliseconds step;
        std::uint32_t latency_us;
        std::uint32_t shown;
        Bytes ack;  // after the sequence number
    } cases[] = {
        {"slow decode and present", 400ms, 300'000, (1280u << 16) | 720u, {1, 255, 255, 0x00, 0x05, 0xD0, 0x02}},
        {"quick, at actual size", 0ms, 16'999, 0, {1, 0, 16, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto [inj_tx, inj_rx] = make_channel<InjectItem>();
        auto s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), inj_tx,
                                                 std::make_shared<SteppingClock>(c.step));
        auto [events, ui] = make_event_channel();
        testing_support::ConnPair pair;
        auto v = viewer::new_shared();
        v->display_latency_us = c.latency_us;
        v->displayed_size = c.shown;
        (void)s->viewer.start(v, "");

        const Bytes frame = message(0x01020304, 16, 16, {{0, 0, 16, 16, solid_jpeg(16, 16)}});
        // Handling the frame decodes it and sends the acknowledgement on the connection.
        ASSERT_TRUE(net::handle_peer_message(pair.conn, s, frame, events)) << c.name;
        const auto sent = pair.frames(1, 30s);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        // Kind 2, then the frame's sequence number 0x01020304 in little-endian order.
        Bytes expected{2, 4, 3, 2, 1};
        expected.insert(expected.end(), c.ack.begin(), c.ack.end());
        EXPECT_EQ(sent[0].second, expected) << c.name;
        // A decoded frame advances frame_generation once.
        EXPECT_EQ(v->frame_generation.load(), 1u) << c.name;
    }
}

}  // namespace
