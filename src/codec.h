#pragma once
// Screen frames on the viewer: the checked and decoded message, and its
// composition into the frame canvas.
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "frame_buffer.h"
#include "result.h"

struct DecodedTile {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes pixels;  // width × height × 4: blue, green, red, unused
};

struct DecodedFrame {
    std::vector<DecodedTile> tiles;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t sequence = 0;
};

namespace codec {

// The whole peer message, kind byte included; the error is the text the
// viewer shows.
Result<DecodedFrame> decode_frame(ByteView message);

// Copies the tiles into the canvas, which takes the frame's size first (a new
// size starts black). Returns the frame's sequence number.
std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas);

}  // namespace codec
