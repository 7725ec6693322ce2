/*
 * Turns a cursor shape into its message and back. Hidden and standard shapes take the four-byte
 * simple form, and a bitmap takes a sixteen-byte head, its mask and, when present, its colour
 * pixels. Parsing works out the expected mask and colour lengths from width, height and the colour
 * flag, and accepts only a message of exactly that size.
 */
#include "cursor_msg.h"

#include <cstdint>

#include "le.h"
#include "overloaded.h"
#include "peer_kind.h"

namespace stream {

namespace {

constexpr auto put_u16 = le::put_u16;

Bytes simple_form(std::uint8_t which, std::uint8_t id) {
    return {msgs::kind_byte(PeerMessageKind::Cursor), kCursorSimple, which, id};
}

}  // namespace

Bytes cursor_message(const CursorShape& shape) {
    return std::visit(
        Overloaded{
            [](const CursorShape::Hidden&) { return simple_form(kCursorHidden, 0); },
            [](const CursorShape::Standard& s) { return simple_form(kCursorStandard, s.id); },
            [](const CursorShape::Bitmap& b) {
                Bytes out;
                const std::size_t colour = b.colour ? b.colour->size() : 0;
                // Head layout: kind, form, a byte of 1, then hot x, hot y, width and height as two
                // bytes each at offsets 3, 5, 7 and 9, the colour flag at 11, and the mask length
                // in four bytes at 12.
                out.reserve(kCursorBitmapHead + b.mask.size() + colour);
                out.push_back(msgs::kind_byte(PeerMessageKind::Cursor));
                out.push_back(kCursorBitmap);
                out.push_back(1);  // read past by the parser
                put_u16(out, b.hot_x);
                put_u16(out, b.hot_y);
                put_u16(out, b.width);
                put_u16(out, b.height);
                out.push_back(b.colour ? 1 : 0);
                le::put_u32(out, static_cast<std::uint32_t>(b.mask.size()));
                out.insert(out.end(), b.mask.begin(), b.mask.end());
                if (b.colour) out.insert(out.end(), b.colour->begin(), b.colour->end());
                return out;
            },
        },
        shape.shape);
}

std::optional<CursorShape> parse_cursor(ByteView m) {
    if (m.size() < 3 || !msgs::is_kind(m, PeerMessageKind::Cursor)) return std::nullopt;
    if (m[1] == kCursorSimple) {
        if (m[2] == kCursorHidden) return CursorShape{CursorShape::Hidden{}};
        // Hidden needs only three bytes, but a standard shape must be exactly four.
        if (m[2] == kCursorStandard && m.size() == 4) return CursorShape{CursorShape::Standard{m[3]}};
        return std::nullopt;
    }
    if (m[1] != kCursorBitmap || m.size() < kCursorBitmapHead) return std::nullopt;
    const std::uint16_t w = le::u16(m, 7);
    const std::uint16_t h = le::u16(m, 9);
    if (w < 1 || w > kCursorMaxSide || h < 1 || h > kCursorMaxSide) return std::nullopt;
    // Any flag value other than 1 reads as no colour.
    const bool colour = m[11] == 1;
    // Each mask row is padded to whole 16-pixel words: width 20 gives (20+15)/16×2 = 4 bytes.
    const std::uint64_t row = (static_cast<std::uint64_t>(w) + 15) / 16 * 2;
    // Without colour the mask has two planes; with colour it has one plane plus 4 bytes a pixel,
    // so a 32×32 colour cursor gives 16 + 128 + 4096 = 4240 bytes.
    const std::uint64_t mask_len = row * h * (colour ? 1 : 2);
    const std::uint64_t colour_len = colour ? static_cast<std::uint64_t>(w) * h * 4 : 0;
    if (le::u32(m, 12) != mask_len) return std::nullopt;
    if (m.size() != kCursorBitmapHead + mask_len + colour_len) return std::nullopt;
    CursorShape::Bitmap b;
    b.hot_x = le::u16(m, 3);
    b.hot_y = le::u16(m, 5);
    b.width = w;
    b.height = h;
    const auto mask = m.subspan(kCursorBitmapHead, static_cast<std::size_t>(mask_len));
    b.mask.assign(mask.begin(), mask.end());
    if (colour) {
        const auto pixels = m.subspan(kCursorBitmapHead + static_cast<std::size_t>(mask_len));
        b.colour = Bytes(pixels.begin(), pixels.end());
    }
    return CursorShape{std::move(b)};
}

}  // namespace stream
