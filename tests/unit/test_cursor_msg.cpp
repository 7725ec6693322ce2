/*
 * Checks the cursor message codec: stream::parse_cursor turns bytes into an optional CursorShape,
 * and stream::cursor_message turns a shape back into bytes. The table test feeds hand-built
 * messages and compares a one-line summary from show, so a rejected message and each shape variant
 * can be told apart as text. Bitmap messages come from a helper that lays out a 16-byte head and
 * then filler. The filler's byte values let the field test see which bytes went into the mask and
 * which into the colour data. The last test builds each variant, parses it back, and pins the
 * exact head of a plain bitmap.
 */
#include <gtest/gtest.h>

#include "cursor_msg.h"
#include "le.h"

namespace {

// Narrows each int to a byte, so table rows can be written as brace lists of small numbers.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// A bitmap message head with the given fields, then `body` bytes of filler.
Bytes bitmap(std::uint16_t w, std::uint16_t h, int colour, std::uint32_t mask_len, std::size_t body) {
    // The head starts with the kind byte 25 and the bytes 1 and 1 of a bitmap, then hot_x 3 and
    // hot_y 4 as little-endian 16-bit values, which BitmapFieldsAreKept checks.
    Bytes m{25, 1, 1, 3, 0, 4, 0};
    le::put_u16(m, w);
    le::put_u16(m, h);
    m.push_back(static_cast<std::uint8_t>(colour));
    // With width, height and the colour byte this gives a 16-byte head; mask_len is written as
    // given, so a row can make it disagree with the body.
    le::put_u32(m, mask_len);
    // Filler byte i holds i modulo 256, so the mask starts at 0 and the colour data carries on
    // from the mask's length.
    for (std::size_t i = 0; i < body; ++i) m.push_back(static_cast<std::uint8_t>(i));
    return m;
}

// Gives none, hidden, standard with its id, or bitmap with its size, its mask length and, when
// present, its colour length.
std::string show(const std::optional<CursorShape>& c) {
    if (!c) return "none";
    if (std::holds_alternative<CursorShape::Hidden>(c->shape)) return "hidden";
    if (const auto* s = std::get_if<CursorShape::Standard>(&c->shape)) return "standard " + std::to_string(s->id);
    const auto& bm = std::get<CursorShape::Bitmap>(c->shape);
    return "bitmap " + std::to_string(bm.width) + "x" + std::to_string(bm.height) + " mask " +
           std::to_string(bm.mask.size()) + (bm.colour ? " colour " + std::to_string(bm.colour->size()) : "");
}

TEST(CursorMsg, Parse) {
    struct Row {
        const char* what;
        Bytes in;
        std::string want;
    };
    // Expected mask lengths follow rows rounded up to 2 bytes (16 wide gives 2, 17 wide gives 4),
    // with two planes without colour and one with colour, whose data is 4 bytes a pixel; e.g.
    // 16x16 plain is 2*16*2 = 64. Lengths must match exactly, width runs 1 to 256 and height may
    // not be 0, hidden accepts trailing bytes, and standard must be exactly 4 bytes.
    const Row rows[] = {
        {"too short", b({25, 0}), "none"},
        {"pointer left is not a shape", b({25, 2}), "none"},
        {"wrong kind", b({24, 0, 0, 0}), "none"},
        {"hidden in 3 bytes", b({25, 0, 0}), "hidden"},
        {"hidden with more bytes", b({25, 0, 0, 0, 9}), "hidden"},
        {"standard", b({25, 0, 1, 11}), "standard 11"},
        {"standard in 5 bytes", b({25, 0, 1, 7, 0}), "none"},
        {"standard without id", b({25, 0, 1}), "none"},
        {"other byte 2", b({25, 0, 2, 0}), "none"},
        {"byte 1 of 2 or more", b({25, 3, 0, 0}), "none"},
        {"16x16 without colour", bitmap(16, 16, 0, 64, 64), "bitmap 16x16 mask 64"},
        {"16x16 with colour", bitmap(16, 16, 1, 32, 32 + 1024), "bitmap 16x16 mask 32 colour 1024"},
        {"17 wide: 4-byte rows", bitmap(17, 2, 1, 8, 8 + 17 * 2 * 4), "bitmap 17x2 mask 8 colour 136"},
        {"colour byte other than 1 means none", bitmap(16, 1, 2, 4, 4), "bitmap 16x1 mask 4"},
        {"256 square", bitmap(256, 256, 0, 32 * 256 * 2, 32 * 256 * 2), "bitmap 256x256 mask 16384"},
        {"width 0", bitmap(0, 16, 0, 0, 0), "none"},
        {"width 257", bitmap(257, 1, 0, 68, 68), "none"},
        {"height 0", bitmap(16, 0, 0, 0, 0), "none"},
        {"mask length off by two", bitmap(16, 16, 0, 62, 62), "none"},
        {"one byte too many", bitmap(16, 16, 0, 64, 65), "none"},
        {"one byte too few", bitmap(16, 16, 1, 32, 32 + 1023), "none"},
        {"huge mask length", bitmap(16, 16, 0, 0xFFFFFFFF, 64), "none"},
        {"bitmap head cut short", b({25, 1, 1, 0, 0, 0, 0, 16, 0, 16, 0, 0, 64, 0, 0}), "none"},
    };
    for (const auto& r : rows) EXPECT_EQ(show(stream::parse_cursor(r.in)), r.want) << r.what;
}

TEST(CursorMsg, BitmapFieldsAreKept) {
    // A 16x1 bitmap with colour: the 2-byte mask is filler 0 and 1, so the colour data is filler 2
    // through 65, that is 16 pixels of 4 bytes.
    const auto c = stream::parse_cursor(bitmap(16, 1, 1, 2, 2 + 64));
    ASSERT_TRUE(c);
    const auto& bm = std::get<CursorShape::Bitmap>(c->shape);
    EXPECT_EQ(bm.hot_x, 3);
    EXPECT_EQ(bm.hot_y, 4);
    EXPECT_EQ(bm.mask, b({0, 1}));
    ASSERT_TRUE(bm.colour);
    EXPECT_EQ(bm.colour->front(), 2);
    EXPECT_EQ(bm.colour->back(), 65);
}

TEST(CursorMsg, BuildAndParseBack) {
    // Hidden is built as 4 bytes, though 3 bytes already parse as hidden.
    EXPECT_EQ(stream::cursor_message(CursorShape{CursorShape::Standard{0}}), b({25, 0, 1, 0}));
    EXPECT_EQ(stream::cursor_message(CursorShape{CursorShape::Hidden{}}), b({25, 0, 0, 0}));

    // Aggregate fields in order: mask, colour, hot_x, hot_y, width, height.
    CursorShape::Bitmap plain{Bytes(64, 0xAA), std::nullopt, 1, 2, 16, 16};
    CursorShape::Bitmap coloured{Bytes(32, 0x55), Bytes(1024, 7), 15, 0, 16, 16};
    for (const CursorShape& shape : {CursorShape{CursorShape::Hidden{}}, CursorShape{CursorShape::Standard{9}},
                                     CursorShape{plain}, CursorShape{coloured}}) {
        const Bytes m = stream::cursor_message(shape);
        EXPECT_EQ(stream::parse_cursor(m), shape) << show(shape);
    }
    const Bytes m = stream::cursor_message(CursorShape{plain});
    // The plain bitmap's head: hot spot 1 and 2, 16 by 16, colour byte 0, mask length 64; 80 bytes
    // is that 16-byte head plus the 64-byte mask.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 16), b({25, 1, 1, 1, 0, 2, 0, 16, 0, 16, 0, 0, 64, 0, 0, 0}));
    EXPECT_EQ(m.size(), 80u);
}

}  // namespace
