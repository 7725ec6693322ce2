/*
 * Tests codec::encode_changes, which turns a BGRX frame and a mask of changed 128-pixel tiles into
 * one or more screen-frame messages carrying JPEG tiles. It also tests tile_grid, jpeg_quality,
 * forget_previous and reset. Helpers build test frames, parse messages back into rectangles and
 * JPEG bytes, decode and paint tiles onto a canvas, and measure colour error, so each test can
 * check both the byte layout and what a receiver would show. An EncoderState carries the last
 * frame's size and the quality between calls. Most tests therefore encode a first frame to make a
 * size known, then send a second frame with a mask and check which rectangles come out.
 */
#include "codec_encode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "le.h"

namespace {

// Owns a tightly packed buffer of 4 bytes per pixel: B, G, R, then a fourth byte that set() fills
// with 255. Rows are width*4 bytes with no padding, the same pitch the encoder input and decode()
// use.
struct Frame {
    std::uint64_t width = 0, height = 0;
    Bytes pixels;

    Frame(std::uint64_t w, std::uint64_t h) : width(w), height(h), pixels(w * h * 4) {}
    // The offset is (y*width + x)*4, so (1, 2) in a 300-wide frame is byte 2404; callers must stay
    // inside the frame.
    std::uint8_t* at(std::uint64_t x, std::uint64_t y) { return pixels.data() + (y * width + x) * 4; }
    void set(std::uint64_t x, std::uint64_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        auto* p = at(x, y);
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
};

// Smooth picture: gradients and flat panels, what JPEG keeps close.
Frame smooth_frame(std::uint64_t w, std::uint64_t h) {
    Frame f(w, h);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            // The lower-right quadrant is one flat colour. The rest is a gradient of blue along x
            // and green along y, so the panel border is the one hard edge in the picture.
            if (x > w / 2 && y > h / 2) {
                f.set(x, y, 200, 120, 40);
            } else {
                f.set(x, y, static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h), 90);
            }
        }
    }
    return f;
}

// Every byte, the fourth included, takes the low byte of a Mersenne Twister draw, so a seed always
// yields the same picture. Noise compresses poorly, which the size-limit cases rely on.
Frame noise_frame(std::uint64_t w, std::uint64_t h, unsigned seed) {
    Frame f(w, h);
    std::mt19937 rng(seed);
    for (auto& b : f.pixels) b = static_cast<std::uint8_t>(rng());
    return f;
}

// One tile as read back: the rectangle from its head and a copy of its JPEG bytes.
struct ParsedTile {
    TileRect rect;
    Bytes jpeg;
};
// The message head fields, followed by the tiles in the order they appear in the message.
struct ParsedMessage {
    std::uint32_t sequence = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<ParsedTile> tiles;
};

// Reads a screen-frame message back, checking that its lengths add up exactly.
ParsedMessage parse(const Bytes& m) {
    // The layout is all little-endian: a type byte that must be 1, a 4-byte sequence, 2-byte width
    // and height, and a 2-byte tile count (11 bytes). Then, per tile, come 2-byte x, y, width and
    // height, a 4-byte JPEG length, and the JPEG itself. Each bounds miss records a failure and
    // returns what was read so far, rather than reading past the end.
    ParsedMessage out;
    EXPECT_GE(m.size(), codec::FRAME_HEAD_BYTES);
    if (m.size() < codec::FRAME_HEAD_BYTES) return out;
    EXPECT_EQ(m[0], 1);
    out.sequence = le::get(m, 1, 4);
    out.width = le::get(m, 5, 2);
    out.height = le::get(m, 7, 2);
    const std::uint32_t n = le::get(m, 9, 2);
    // Each tile takes 12 head bytes before its JPEG, so after n tiles p must land exactly on the
    // end; trailing bytes fail the check below.
    std::size_t p = 11;
    for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_LE(p + 12, m.size());
        if (p + 12 > m.size()) return out;
        ParsedTile t;
        t.rect = {le::get(m, p, 2), le::get(m, p + 2, 2), le::get(m, p + 4, 2), le::get(m, p + 6, 2)};
        const std::size_t len = le::get(m, p + 8, 4);
        EXPECT_LE(p + 12 + len, m.size());
        if (p + 12 + len > m.size()) return out;
        t.jpeg.assign(m.begin() + static_cast<long>(p + 12), m.begin() + static_cast<long>(p + 12 + len));
        out.tiles.push_back(std::move(t));
        p += 12 + len;
    }
    EXPECT_EQ(p, m.size());
    return out;
}

// Only the rectangles, in message order, which is what most cases compare against.
std::vector<TileRect> rects_of(const ParsedMessage& m) {
    std::vector<TileRect> r;
    for (const auto& t : m.tiles) r.push_back(t.rect);
    return r;
}

// The tiles of `changed` (every one by default, which goes whole) as one message.
ParsedMessage encode_one(EncoderState& st, const Frame& f, std::uint32_t seq = 1, const TileMask& changed = {}) {
    // With NO_LIMIT everything is expected in one message; zero messages or several count as
    // failures here and give an empty ParsedMessage.
    auto r = codec::encode_changes(st, seq, f.width, f.height, f.pixels, codec::NO_LIMIT, changed);
    // The error text is streamed only when r holds an error, because the ternary keeps r.error()
    // from being called on a value.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r || r->size() != 1) {
        ADD_FAILURE() << "expected one message";
        return {};
    }
    return parse(r->front());
}

// BGRX pixels of a decoded JPEG, or nothing.
std::optional<Bytes> decode(const Bytes& jpeg, int w, int h) {
    // The header is read first, so a JPEG whose size differs from the tile rectangle is rejected
    // before decoding. Pixels come out as BGRX with a pitch of w*4, matching Frame, and the handle
    // is destroyed on every path.
    tjhandle d = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    std::optional<Bytes> out;
    if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &cs) == 0 && jw == w && jh == h) {
        Bytes px(static_cast<std::size_t>(w) * h * 4);
        if (tjDecompress2(d, jpeg.data(), jpeg.size(), px.data(), w, w * 4, h, TJPF_BGRX, 0) == 0) out = std::move(px);
    }
    tjDestroy(d);
    return out;
}

// Paints every tile of the messages into a canvas of the frame's size.
Frame compose(const std::vector<Bytes>& messages, std::uint64_t w, std::uint64_t h) {
    // Tiles are copied row by row, each row t.rect.width*4 bytes, into their place. Later messages
    // overwrite earlier ones where they overlap, and areas no tile covers keep what Frame's
    // constructor left. A tile that fails to decode is skipped after recording a failure.
    Frame canvas(w, h);
    for (const auto& m : messages) {
        for (const auto& t : parse(m).tiles) {
            auto px = decode(t.jpeg, static_cast<int>(t.rect.width), static_cast<int>(t.rect.height));
            EXPECT_TRUE(px.has_value());
            if (!px) continue;
            for (std::uint64_t r = 0; r < t.rect.height; ++r) {
                std::memcpy(canvas.at(t.rect.x, t.rect.y + r), px->data() + r * t.rect.width * 4, t.rect.width * 4);
            }
        }
    }
    return canvas;
}

// Mean difference of the colour bytes, and the share of them off by more than 8.
std::pair<double, double> difference(const Frame& a, const Frame& b) {
    // Every byte with i%4 == 3 is each pixel's fourth byte: 255 from set(), random in noise, and
    // whatever decoding wrote. It is left out of the comparison. Both frames must be the same
    // size; with no pixels, n is 0 and both results are NaN.
    double sum = 0;
    std::size_t n = 0, far = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        sum += d;
        far += d > 8;
        ++n;
    }
    return {sum / static_cast<double>(n), static_cast<double>(far) / static_cast<double>(n)};
}

}  // namespace

// Each case gives the tile count and last rectangle. 1920×1080 is 15 columns by 9 rows, with a
// last row 1080 − 8·128 = 56 tall. 1440×900 is 12 by 8, with a last tile 1440 − 1408 = 32 wide and
// 900 − 896 = 4 tall.
TEST(TileGrid, CoversTheImageRowByRow) {
    struct Case {
        std::uint64_t w, h;
        std::size_t count;
        TileRect last;
    } cases[] = {
        {1920, 1080, 135, {1792, 1024, 128, 56}},
        {1440, 900, 96, {1408, 896, 32, 4}},
        {128, 128, 1, {0, 0, 128, 128}},
        {129, 1, 2, {128, 0, 1, 1}},
        {1, 300, 3, {0, 256, 1, 44}},
    };
    for (const auto& c : cases) {
        const auto grid = codec::tile_grid(c.w, c.h);
        ASSERT_EQ(grid.size(), c.count) << c.w << "x" << c.h;
        EXPECT_EQ(grid.back(), c.last);
        // Row-major, gapless: the pixel areas add up and each tile follows the last.
        std::uint64_t area = 0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            area += grid[i].width * grid[i].height;
            if (i > 0) {
                const auto& a = grid[i - 1];
                const auto& b = grid[i];
                // Tile b either continues the same row directly right of a, or starts the next row
                // at x 0 directly below a; with the area total, this checks the tiles follow one
                // another across the image.
                EXPECT_TRUE((b.y == a.y && b.x == a.x + a.width) || (b.x == 0 && b.y == a.y + a.height));
            }
        }
        EXPECT_EQ(area, c.w * c.h);
    }
    // A zero dimension yields no tiles at all rather than a zero-sized one.
    EXPECT_TRUE(codec::tile_grid(0, 10).empty());
    EXPECT_TRUE(codec::tile_grid(10, 0).empty());
    // 1920 is a multiple of 128: no narrow column on the right.
    for (const auto& t : codec::tile_grid(1920, 1080)) EXPECT_EQ(t.width, 128u);
}

namespace {

// cells holds (column, row) tile indices, not pixels; the mask starts empty for a w×h frame.
TileMask tiles_mask(std::uint64_t w, std::uint64_t h, std::vector<std::pair<std::uint64_t, std::uint64_t>> cells) {
    TileMask m = TileMask::none(w, h);
    for (const auto& [c, r] : cells) m.add(c, r);
    return m;
}

// Every n-th tile of the grid, from the first, and the mask of them.
std::pair<std::vector<TileRect>, TileMask> every_nth_tile(std::uint64_t w, std::uint64_t h, std::size_t n) {
    // Each picked tile maps to its cell by dividing its corner by TILE_SIZE. For 1024×1024 with n
    // = 3, this picks indices 0, 3, …, 63: 22 of 64 tiles.
    const auto grid = codec::tile_grid(w, h);
    std::vector<TileRect> picked;
    TileMask mask = TileMask::none(w, h);
    for (std::size_t i = 0; i < grid.size(); i += n) {
        picked.push_back(grid[i]);
        mask.add(grid[i].x / TILE_SIZE, grid[i].y / TILE_SIZE);
    }
    return {picked, mask};
}

}  // namespace

// The first call has no previous frame, so even with the default mask it sends one tile covering
// the whole frame and records the size.
TEST(EncodeChanges, FirstFrameGoesWholeAndNothingChangedSendsNothing) {
    EncoderState st;
    const Frame f = smooth_frame(1920, 1080);
    const auto m = encode_one(st, f, 7);
    EXPECT_EQ(m.sequence, 7u);
    EXPECT_EQ(m.width, 1920u);
    EXPECT_EQ(m.height, 1080u);
    EXPECT_EQ(rects_of(m), (std::vector<TileRect>{{0, 0, 1920, 1080}}));
    EXPECT_EQ(st.width, 1920u);

    // Nothing changed: no message, and the state is exactly as it was.
    st.quality = 0.8f;
    // An empty mask gives no messages, not an empty message. Quality is set just before so the
    // checks below show the call left it untouched.
    auto again = codec::encode_changes(st, 8, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask::none(1920, 1080));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(st.width, 1920u);
    EXPECT_EQ(st.height, 1080u);
    EXPECT_FLOAT_EQ(st.quality, 0.8f);
}

TEST(EncodeChanges, SendsTheTilesItIsToldOfInGridOrder) {
    // Each thread setting runs the same checks and must give the same rectangles.
    for (const unsigned threads : {1u, 0u}) {
        SCOPED_TRACE(threads);
        EncoderState told;
        told.threads = threads;
        told.quality = 0.8f;
        Frame f = smooth_frame(1920, 1080);
        EXPECT_EQ(rects_of(encode_one(told, f)), (std::vector<TileRect>{{0, 0, 1920, 1080}}));
        EXPECT_EQ(told.width, 1920u);
        EXPECT_EQ(told.height, 1080u);

        // Three tiles changed, and the caller says so, in any order.
        TileMask mask = TileMask::none(1920, 1080);
        // The points are given out of grid order. Their cells are (0, 0), (7, 5) and (14, 8), and
        // cell (14, 8) sits at 1792, 1024 with 1080 − 1024 = 56 rows. XOR on the red byte
        // guarantees the pixel really differs.
        for (const auto& [x, y] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1919, 1079}, {5, 5}, {1000, 700}}) {
            f.at(x, y)[2] ^= 0x55;
            mask.add(x / 128, y / 128);
        }
        EXPECT_EQ(rects_of(encode_one(told, f, 2, mask)),
                  (std::vector<TileRect>{{0, 0, 128, 128}, {896, 640, 128, 128}, {1792, 1024, 128, 56}}));
    }
}

TEST(EncodeChanges, TrustsTheMaskAndGoesWholeWhereItKnowsNoFrame) {
    const Frame f = smooth_frame(640, 480);  // 5 × 4 tiles
    // what labels the case in SCOPED_TRACE. An empty tiles list means no message is expected;
    // otherwise exactly one, holding these rectangles.
    struct Case {
        const char* what;
        bool known;  // a frame of this size was encoded before
        TileMask mask;
        std::vector<TileRect> tiles;
    } cases[] = {
        {"nothing changed", true, TileMask::none(640, 480), {}},
        {"a tile given goes, compared or not", true, tiles_mask(640, 480, {{2, 1}}), {{256, 128, 128, 128}}},
        {"ten of twenty is not more than half", true,
         tiles_mask(640, 480, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}),
         {{0, 0, 128, 128}, {128, 0, 128, 128}, {256, 0, 128, 128}, {384, 0, 128, 128}, {512, 0, 128, 128},
          {0, 128, 128, 128}, {128, 128, 128, 128}, {256, 128, 128, 128}, {384, 128, 128, 128}, {512, 128, 128, 128}}},
        {"eleven is", true,
         tiles_mask(640, 480,
                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {0, 2}}),
         {{0, 0, 640, 480}}},
        {"a mask of another size", true, tiles_mask(800, 600, {{0, 0}}), {{0, 0, 640, 480}}},
        {"no frame before", false, TileMask::none(640, 480), {{0, 0, 640, 480}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EncoderState st;
        if (c.known) {
            ASSERT_TRUE(codec::encode_changes(st, 1, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask()));
        }
        // The frame is identical to the first, so any tile sent here goes because the mask names
        // it, not because its pixels differ. With 20 tiles, 10 go one by one while 11 go as the
        // whole frame.
        auto m = codec::encode_changes(st, 2, f.width, f.height, f.pixels, codec::NO_LIMIT, c.mask);
        ASSERT_TRUE(m.has_value());
        if (c.tiles.empty()) {
            EXPECT_TRUE(m->empty());
        } else {
            ASSERT_EQ(m->size(), 1u);
            EXPECT_EQ(rects_of(parse(m->front())), c.tiles);
        }
    }

    // After forgetting, a frame goes whole whatever the mask.
    EncoderState st;
    ASSERT_TRUE(codec::encode_changes(st, 1, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask()));
    // forget_previous drops the known size, so the empty mask below still yields the whole frame.
    codec::forget_previous(st);
    auto m = codec::encode_changes(st, 2, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask::none(640, 480));
    ASSERT_TRUE(m.has_value() && m->size() == 1u);
    EXPECT_EQ(rects_of(parse(m->front())), (std::vector<TileRect>{{0, 0, 640, 480}}));
}

// Of 135 tiles, 67 is not more than half (67.5) and goes tile by tile; 68 is, and goes whole.
TEST(EncodeChanges, MoreThanHalfTheTilesChangedGoesWhole) {
    const auto grid = codec::tile_grid(1920, 1080);
    ASSERT_EQ(grid.size(), 135u);
    for (const std::size_t changed : {std::size_t{67}, std::size_t{68}}) {
        EncoderState st;
        Frame f = smooth_frame(1920, 1080);
        encode_one(st, f);
        // Every second tile first, then the rest: the picked tiles are not contiguous.
        std::vector<TileRect> picked;
        // The even indices 0…134 are 68 tiles. So 67 takes all but index 134, 68 takes every even
        // index, and the odd loop adds nothing for either count.
        for (std::size_t i = 0; i < grid.size() && picked.size() < changed; i += 2) picked.push_back(grid[i]);
        for (std::size_t i = 1; i < grid.size() && picked.size() < changed; i += 2) picked.push_back(grid[i]);
        TileMask mask = TileMask::none(1920, 1080);
        for (const auto& t : picked) {
            // Flipping all bits of the red byte in each tile's bottom-right pixel puts the change
            // inside that tile, clipped 56-row tiles included.
            f.at(t.x + t.width - 1, t.y + t.height - 1)[2] ^= 0xFF;
            mask.add(t.x / TILE_SIZE, t.y / TILE_SIZE);
        }
        const auto m = encode_one(st, f, 2, mask);
        if (changed == 67) {
            std::vector<TileRect> expected;
            for (const auto& t : grid) {
                // The expected list is the picked tiles filtered in grid order, since output
                // follows the grid rather than the order tiles were picked.
                if (std::find(picked.begin(), picked.end(), t) != picked.end()) expected.push_back(t);
            }
            EXPECT_EQ(rects_of(m), expected);  // grid order, one by one
        } else {
            EXPECT_EQ(rects_of(m), (std::vector<TileRect>{{0, 0, 1920, 1080}}));
        }
    }
}

// The state first knows 640×480. The 800×600 frame differs in size, so it goes whole despite the
// one-tile mask; the next same-size call sends only cell (1, 1) at (128, 128).
TEST(EncodeChanges, NewSizeOrForgottenFrameGoesWhole) {
    EncoderState st;
    encode_one(st, smooth_frame(640, 480));
    const Frame bigger = smooth_frame(800, 600);
    const TileMask one_tile = tiles_mask(800, 600, {{1, 1}});
    EXPECT_EQ(rects_of(encode_one(st, bigger, 2, one_tile)), (std::vector<TileRect>{{0, 0, 800, 600}}));
    EXPECT_EQ(rects_of(encode_one(st, bigger, 3, one_tile)), (std::vector<TileRect>{{128, 128, 128, 128}}));

    // After forgetting, a frame goes out whole whatever the mask, at the quality kept.
    st.quality = 0.8f;
    codec::forget_previous(st);
    EXPECT_FLOAT_EQ(st.quality, 0.8f);
    EXPECT_EQ(st.width, 0u);
    EXPECT_EQ(rects_of(encode_one(st, bigger, 4, one_tile)), (std::vector<TileRect>{{0, 0, 800, 600}}));

    // Unlike forget_previous, reset also brings quality back to 0.7, as well as dropping the size.
    codec::reset(st);
    EXPECT_FLOAT_EQ(st.quality, 0.7f);
    EXPECT_EQ(st.width, 0u);
    EXPECT_EQ(rects_of(encode_one(st, bigger, 5, one_tile)), (std::vector<TileRect>{{0, 0, 800, 600}}));
}

// 300×200 has 3×2 tiles. Cell (2, 1) starts at (256, 128) and is clipped to 300 − 256 = 44 by 200
// − 128 = 72.
TEST(EncodeChanges, MessageLayout) {
    EncoderState st;
    Frame f = smooth_frame(300, 200);
    encode_one(st, f);
    f.set(10, 10, 1, 2, 3);      // tile (0, 0)
    f.set(299, 199, 4, 5, 6);    // tile (256, 128), 44 × 72
    auto r = codec::encode_changes(st, 0x01020304, f.width, f.height, f.pixels, codec::NO_LIMIT,
                                   tiles_mask(300, 200, {{0, 0}, {2, 1}}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    const Bytes& m = r->front();
    // Head, byte by byte.
    const Bytes head{1, 0x04, 0x03, 0x02, 0x01, 44, 1, 200, 0, 2, 0};
    ASSERT_GT(m.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
    // First tile head: x 0, y 0, 128 × 128, then the JPEG length and SOI.
    const Bytes tile{0, 0, 0, 0, 128, 0, 128, 0};
    EXPECT_TRUE(std::equal(tile.begin(), tile.end(), m.begin() + 11));
    // The first tile head starts at 11, its 4-byte length at 19, and its JPEG at 23. The JPEG must
    // open with SOI FF D8 and close with EOI FF D9, and the next head starts at 23 + len.
    const std::size_t len = le::get(m, 19, 4);
    EXPECT_EQ(m[23], 0xFF);
    EXPECT_EQ(m[24], 0xD8);
    EXPECT_EQ(m[23 + len - 2], 0xFF);
    EXPECT_EQ(m[23 + len - 1], 0xD9);
    const std::size_t second = 23 + len;
    // x = 256 is 0x0100, stored low byte first as 0 1.
    const Bytes tile2{0, 1, 128, 0, 44, 0, 72, 0};
    EXPECT_TRUE(std::equal(tile2.begin(), tile2.end(), m.begin() + static_cast<long>(second)));
    const auto parsed = parse(m);
    EXPECT_EQ(rects_of(parsed), (std::vector<TileRect>{{0, 0, 128, 128}, {256, 128, 44, 72}}));
}

namespace {

// Segments of one JPEG up to start of scan: marker bytes in order, plus the bodies of the frame
// header, APP0 and Huffman segments; quant maps a table id to its 64 entries.
struct JpegInfo {
    std::vector<std::uint8_t> markers;            // in order, up to SOS
    std::map<int, std::vector<int>> quant;        // table id -> 64 values, zigzag order
    Bytes sof0, app0;
    std::vector<Bytes> huffman;
    bool ends_with_eoi = false;
};

JpegInfo inspect(const Bytes& j) {
    JpegInfo info;
    EXPECT_GE(j.size(), 4u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    info.ends_with_eoi = j.size() >= 2 && j[j.size() - 2] == 0xFF && j.back() == 0xD9;
    std::size_t p = 2;
    // After SOI, each segment is FF, a marker byte, and a big-endian length that counts its own
    // two bytes but not the marker. The body spans p+4 to p+2+len, and the next segment starts at
    // p+2+len. The walk stops at SOS (DA), after which entropy-coded data follows rather than
    // segments.
    while (p + 4 <= j.size()) {
        EXPECT_EQ(j[p], 0xFF);
        const std::uint8_t marker = j[p + 1];
        const std::size_t len = (std::size_t(j[p + 2]) << 8) | j[p + 3];
        info.markers.push_back(marker);
        const Bytes body(j.begin() + static_cast<long>(p + 4), j.begin() + static_cast<long>(p + 2 + len));
        if (marker == 0xDB) {
            // One DQT segment may carry several tables. Each is a byte with precision in the high
            // nibble and id in the low nibble, followed by 64 one-byte entries: 65 bytes per
            // table.
            for (std::size_t q = 0; q + 65 <= body.size(); q += 65) {
                EXPECT_EQ(body[q] >> 4, 0);  // 8-bit entries
                info.quant[body[q] & 15].assign(body.begin() + static_cast<long>(q + 1),
                                                body.begin() + static_cast<long>(q + 65));
            }
        }
        if (marker == 0xC0) info.sof0 = body;
        if (marker == 0xE0) info.app0 = body;
        if (marker == 0xC4) info.huffman.push_back(body);
        if (marker == 0xDA) break;
        p += 2 + len;
    }
    return info;
}

// The standard tables of the JPEG standard, scaled the way the usual
// quality setting scales them; in zigzag order, as a DQT segment holds them.
std::vector<int> scaled_table(bool chroma, int quality) {
    static const int luma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int natural[64];
    for (int i = 0; i < 64; ++i) {
        const int r = i / 8, c = i % 8;
        // The chroma table takes its top-left 4×4 block from chroma_corner; every other entry is
        // 99.
        static const int chroma_corner[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
        natural[i] = chroma ? (r < 4 && c < 4 ? chroma_corner[r][c] : 99) : luma[i];
    }
    // Scale is a percentage: 5000/q below 50, otherwise 200 − 2q. At 70 it is 60 and at 80 it is
    // 40, so an entry of 16 becomes (16·60 + 50)/100 = 10 at 70 and (16·40 + 50)/100 = 6 at 80.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> out(64);
    // zigzag[i] is the row-major index of the i-th coefficient in zigzag order, so out matches the
    // order a DQT body stores. Results are clamped to 1…255 to fit 8-bit entries.
    for (int i = 0; i < 64; ++i) out[i] = std::clamp((natural[zigzag[i]] * scale + 50) / 100, 1, 255);
    return out;
}

}  // namespace

TEST(EncodeChanges, TilesAreBaselineJfifWithFullChromaAtTheGivenQuality) {
    for (const float q : {0.7f, 0.8f}) {
        EncoderState st;
        st.quality = q;
        const auto m = encode_one(st, smooth_frame(200, 120));
        // 200×120 is more than one tile wide, but as a first frame it goes whole, as a single
        // tile.
        ASSERT_EQ(m.tiles.size(), 1u);
        const auto info = inspect(m.tiles[0].jpeg);
        EXPECT_TRUE(info.ends_with_eoi);
        // JFIF APP0 right after SOI, without density units.
        ASSERT_FALSE(info.markers.empty());
        EXPECT_EQ(info.markers[0], 0xE0);
        ASSERT_GE(info.app0.size(), 8u);
        EXPECT_EQ(std::string(info.app0.begin(), info.app0.begin() + 5), std::string("JFIF\0", 5));
        // Byte 7 is the units field, after the 5-byte identifier and the 2-byte version; 0 means
        // no density units.
        EXPECT_EQ(info.app0[7], 0);
        // Baseline frame, no progressive or arithmetic frame, no restart interval.
        for (auto mk : info.markers) {
            // Only APP0, DQT, SOF0, DHT and SOS may appear before the scan, so a restart interval,
            // a progressive frame or an arithmetic frame would each show up as another marker.
            EXPECT_TRUE(mk == 0xC0 || mk == 0xC4 || mk == 0xDB || mk == 0xDA || mk == 0xE0) << std::hex << int(mk);
        }
        // The SOF0 body is precision, 2-byte height, 2-byte width and component count, then id,
        // sampling factors and table per component. 0x11 is one-by-one sampling, so chroma is not
        // subsampled.
        ASSERT_EQ(info.sof0.size(), 6u + 3 * 3);
        EXPECT_EQ(info.sof0[0], 8);  // precision
        EXPECT_EQ((info.sof0[1] << 8) | info.sof0[2], 120);
        EXPECT_EQ((info.sof0[3] << 8) | info.sof0[4], 200);
        EXPECT_EQ(info.sof0[5], 3);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(info.sof0[6 + 3 * c + 1], 0x11) << "component " << c;
        // Quantisation: the standard tables at quality 70 or 80.
        const int quality = codec::jpeg_quality(q);
        EXPECT_EQ(quality, q == 0.7f ? 70 : 80);
        EXPECT_EQ(info.quant.at(0), scaled_table(false, quality));
        EXPECT_EQ(info.quant.at(1), scaled_table(true, quality));
        // The standard luminance DC Huffman table (class 0, id 0).
        const Bytes dc_luma{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        bool found = false;
        for (const auto& h : info.huffman) {
            for (std::size_t p = 0; p + dc_luma.size() <= h.size(); ++p) {
                if (std::equal(dc_luma.begin(), dc_luma.end(), h.begin() + static_cast<long>(p))) found = true;
            }
        }
        EXPECT_TRUE(found);
    }
    // This guards the checks above: if both qualities gave the same table, they would pass
    // whatever quality the encoder used.
    EXPECT_NE(scaled_table(false, 70), scaled_table(false, 80));
}

// The fraction is scaled to 1…100 and rounded with halves going up (0.125 → 12.5 → 13, 0.375 →
// 37.5 → 38). Zero, negatives and NaN give 1, and anything above 1 gives 100.
TEST(EncodeChanges, QualityFromFraction) {
    const std::pair<float, int> cases[] = {{0.7f, 70}, {0.8f, 80}, {0.125f, 13}, {0.375f, 38}, {0.0f, 1},
                                           {-1.0f, 1}, {1.0f, 100}, {2.5f, 100}, {NAN, 1}};
    for (const auto& [q, want] : cases) EXPECT_EQ(codec::jpeg_quality(q), want) << q;
}

TEST(EncodeChanges, DecodesBackCloseToTheFrame) {
    EncoderState st;
    Frame f = smooth_frame(333, 250);
    // 333×250 goes as one whole-frame tile. Decoded, the mean error must stay under 1.5 per colour
    // byte, and under 1% of bytes may be off by more than 8.
    auto whole = codec::encode_changes(st, 1, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask());
    ASSERT_TRUE(whole.has_value());
    // Close everywhere but at the one hard edge, where JPEG rings.
    auto [mean, far] = difference(compose(*whole, f.width, f.height), f);
    EXPECT_LT(mean, 1.5);
    EXPECT_LT(far, 0.01);

    // A changed tile lands where it belongs, with its own colours.
    for (std::uint64_t y = 130; y < 200; ++y) {
        for (std::uint64_t x = 260; x < 320; ++x) f.set(x, y, 10, 220, 30);
    }
    TileMask changed = TileMask::none(f.width, f.height);
    // The rectangle x 260–319, y 130–199 lies inside cell (2, 1), which spans 256–383 by 128–255.
    // The frame clips that cell to 333 − 256 = 77 by 250 − 128 = 122.
    changed.add_rect(260, 130, 60, 70);
    auto tiles = codec::encode_changes(st, 2, f.width, f.height, f.pixels, codec::NO_LIMIT, changed);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->size(), 1u);
    EXPECT_EQ(rects_of(parse(tiles->front())), (std::vector<TileRect>{{256, 128, 77, 122}}));
    const Frame shown = compose(*tiles, f.width, f.height);
    const auto* p = const_cast<Frame&>(shown).at(290, 160);
    // Only the painted tile is meaningful on this fresh canvas. (290, 160) lies inside it, and a
    // tolerance of 6 allows for JPEG error on a flat colour.
    EXPECT_NEAR(p[0], 10, 6);
    EXPECT_NEAR(p[1], 220, 6);
    EXPECT_NEAR(p[2], 30, 6);
}

// Each case first gives the state a 64×64 frame, so an overwritten size would show. 65536 does not
// fit the 2-byte size fields of the message head, and the third case is one byte short of
// 100×100×4. Each must fail with its own text and leave the size at 64×64.
TEST(EncodeChanges, FailuresLeaveTheStateAlone) {
    struct Case {
        std::uint64_t w, h;
        std::size_t bytes;
        std::string error;
    } cases[] = {
        {65536, 1, 65536 * 4, "imagem larga demais"},
        {1, 65536, 65536 * 4, "imagem alta demais"},
        {100, 100, 100 * 100 * 4 - 1, "imagem com tamanho errado"},
    };
    for (const auto& c : cases) {
        EncoderState st;
        const Frame first = smooth_frame(64, 64);
        encode_one(st, first);
        const Bytes pixels(c.bytes, 0x80);
        auto r = codec::encode_changes(st, 2, c.w, c.h, pixels, codec::NO_LIMIT, TileMask());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(st.width, 64u);
        EXPECT_EQ(st.height, 64u);
    }
}

// The frame encoded without a limit gives the one-message size full. Every limit below it must
// yield at least two messages, each within the limit, holding full-width bands that cover rows
// 0–399 in order.
TEST(EncodeChanges, OversizedFrameGoesAsBandsBelowTheLimit) {
    const Frame f = noise_frame(520, 400, 1);
    EncoderState plain;
    auto one = codec::encode_changes(plain, 1, f.width, f.height, f.pixels, codec::NO_LIMIT, TileMask());
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    const std::size_t full = one->front().size();

    for (const std::size_t limit : {full - 1, full / 3, std::size_t{60000}}) {
        EncoderState st;
        // Starting at 0xFFFFFFFE, the sequences run FFFFFFFE, FFFFFFFF, then wrap to 0 on the
        // third message, one number per message.
        auto r = codec::encode_changes(st, 0xFFFFFFFE, f.width, f.height, f.pixels, limit, TileMask());
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_GE(r->size(), 2u) << limit;
        std::uint64_t next_row = 0;
        for (std::size_t i = 0; i < r->size(); ++i) {
            const Bytes& m = (*r)[i];
            EXPECT_LE(m.size(), limit);
            const auto p = parse(m);
            EXPECT_EQ(p.sequence, static_cast<std::uint32_t>(0xFFFFFFFE + i));  // wraps to 0
            EXPECT_EQ(p.width, 520u);
            EXPECT_EQ(p.height, 400u);
            for (const auto& t : p.tiles) {
                EXPECT_EQ(t.rect.x, 0u);
                EXPECT_EQ(t.rect.width, 520u);
                EXPECT_EQ(t.rect.y, next_row);  // bands in order, no gap, no overlap
                next_row += t.rect.height;
            }
        }
        EXPECT_EQ(next_row, 400u);
        // Noise does not survive JPEG closely; this only shows the bands landed in place.
        EXPECT_LT(difference(compose(*r, f.width, f.height), f).first, 40.0);
        EXPECT_EQ(st.width, 520u);
    }

    // Not even one row fits: an error, and nothing remembered.
    EncoderState st;
    // A 300-byte limit cannot hold even one row of 520 pixels, so the call fails, and the fresh
    // state still knows no size.
    auto r = codec::encode_changes(st, 1, f.width, f.height, f.pixels, 300, TileMask());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(st.width, 0u);
}

// 1024×1024 is 8×8 tiles, and every third gives 22, under half, so tiles go separately. Filled
// with noise, they need more than 200000 bytes and must spread over several messages with
// consecutive sequence numbers.
TEST(EncodeChanges, ManyChangedTilesSplitAcrossMessagesInGridOrder) {
    EncoderState st;
    Frame f = smooth_frame(1024, 1024);
    encode_one(st, f);
    const Frame noise = noise_frame(1024, 1024, 2);
    const auto [changed, mask] = every_nth_tile(1024, 1024, 3);
    for (const auto& t : changed) {
        for (std::uint64_t y = t.y; y < t.y + t.height; ++y) {
            std::memcpy(f.at(t.x, y), const_cast<Frame&>(noise).at(t.x, y), t.width * 4);
        }
    }
    const std::size_t limit = 200000;
    auto r = codec::encode_changes(st, 10, f.width, f.height, f.pixels, limit, mask);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_GE(r->size(), 2u);
    std::vector<TileRect> sent;
    for (std::size_t i = 0; i < r->size(); ++i) {
        EXPECT_LE((*r)[i].size(), limit);
        const auto p = parse((*r)[i]);
        EXPECT_EQ(p.sequence, 10 + i);
        for (const auto& t : p.tiles) sent.push_back(t.rect);
    }
    // Joined across messages, the rectangles must be exactly the chosen tiles in grid order, with
    // none dropped, repeated or reordered at a message boundary.
    EXPECT_EQ(sent, changed);
}

TEST(EncodeChanges, HelperThreadsChangeNothingInTheOutput) {
    // A sequence that takes every path: whole frame, tiles, bands, tiles in
    // several messages, nothing changed.
    Frame a = smooth_frame(1280, 720);
    Frame b = a;
    const Frame noise = noise_frame(1280, 720, 5);
    // 1280×720 is 10×6 = 60 tiles, and every fourth gives 15, under half, so the second step goes
    // tile by tile.
    const auto [quarter, changed] = every_nth_tile(1280, 720, 4);
    for (const auto& t : quarter) {
        for (std::uint64_t y = t.y; y < t.y + t.height; ++y) {
            std::memcpy(b.at(t.x, y), const_cast<Frame&>(noise).at(t.x, y), t.width * 4);
        }
    }
    // A default-constructed TileMask stands for every tile, while none names no tile.
    const TileMask all, none = TileMask::none(1280, 720);
    struct Step {
        const Frame* frame;
        std::size_t limit;
        const TileMask* changed;
    } steps[] = {{&a, codec::NO_LIMIT, &all},
                 {&b, codec::NO_LIMIT, &changed},
                 {&noise, 150000, &all},
                 {&b, 60000, &changed},
                 {&b, codec::NO_LIMIT, &none}};
    EncoderState serial, pooled;
    serial.threads = 1;
    pooled.threads = 4;
    std::uint32_t seq = 1;
    for (const auto& s : steps) {
        const Frame& f = *s.frame;
        auto x = codec::encode_changes(serial, seq, f.width, f.height, f.pixels, s.limit, *s.changed);
        auto y = codec::encode_changes(pooled, seq, f.width, f.height, f.pixels, s.limit, *s.changed);
        ASSERT_TRUE(x.has_value() && y.has_value());
        // Byte-for-byte equality: four threads must produce the same JPEGs, in the same order and
        // split, as one thread.
        EXPECT_EQ(*x, *y) << "step " << seq;
        // seq advances by the messages just sent, so both states get the same sequence numbers
        // next step; those numbers are part of the compared bytes.
        seq += static_cast<std::uint32_t>(x->size());
    }
    // After the last step, the pooled state still answers an empty mask with no messages.
    EXPECT_TRUE(codec::encode_changes(pooled, seq, b.width, b.height, b.pixels, codec::NO_LIMIT, none)->empty());
}
