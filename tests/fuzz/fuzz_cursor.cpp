// The cursor message: what parses is one shape whose sizes agree with its
// pixels, and the host's encoder writes it back to a message that parses
// to the same shape.
#include <cstddef>
#include <cstdint>

#include "cursor_msg.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto shape = stream::parse_cursor(ByteView(data, size));
    if (!shape) return 0;
    if (const auto* b = std::get_if<CursorShape::Bitmap>(&shape->shape)) {
        fuzz::require(b->width >= 1 && b->width <= stream::kCursorMaxSide && b->height >= 1 &&
                          b->height <= stream::kCursorMaxSide,
                      "cursor sides within bound");
        const std::size_t row = (b->width + 15u) / 16u * 2u;
        fuzz::require(b->mask.size() == row * b->height * (b->colour ? 1u : 2u), "mask size matches");
        if (b->colour)
            fuzz::require(b->colour->size() == std::size_t{b->width} * b->height * 4u, "colour size matches");
    }
    const Bytes again = stream::cursor_message(*shape);
    fuzz::require(stream::parse_cursor(again) == shape, "cursor round trip");
    return 0;
}
