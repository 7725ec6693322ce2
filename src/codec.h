#pragma once
// Screen frames on the viewer: the checked and decoded message, and its
// composition into the frame canvas.
#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.h"
#include "frame_buffer.h"
#include "result.h"

// Where one tile's decoded pixels lie in the frame.
struct DecodedTile {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Tiles covering a good part of the frame are decoded in place into a block
// laid out like the canvas, so that a frame whose tiles cover all of it
// becomes the canvas without a copy. Sparse tiles are packed one after
// another instead, so that a few small tiles never cost a frame-sized block.
struct DecodedFrame {
    std::vector<DecodedTile> tiles;  // in message order
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t sequence = 0;
    // Pixels are 4 bytes (blue, green, red, unused). Unpacked: width × height
    // × 4 bytes, rows packed, only the tiles' rectangles hold decoded pixels.
    // Packed: each tile's width × height × 4 bytes in message order. Empty
    // when there are no tiles.
    Bytes pixels;
    bool packed = false;
};

namespace codec {

// Frames wider or taller than this are refused before anything is allocated:
// a remote host must not be able to make the viewer reserve gigabytes.
inline constexpr std::uint64_t MAX_FRAME_SIDE = 16384;
// Nor may a frame hold more pixels than an 8K screen (7680 × 4320): that
// keeps a canvas within 127 MiB whatever its shape.
inline constexpr std::uint64_t MAX_FRAME_AREA = std::uint64_t{7680} * 4320;
// Tiles of one message may cover at most this many times the frame's area.
// The host's tiles never overlap, so a message beyond it is malformed.
inline constexpr std::uint64_t MAX_TILE_COVER = 2;
// A frame numbered up to this many behind the last one composed is a late
// arrival from the other path (relay or direct link) and is not composed.
// The host keeps at most 64 frames in flight.
inline constexpr std::uint32_t LATE_FRAME_WINDOW = 64;

// The whole peer message, kind byte included; the error is the text the
// viewer shows. Each tile's JPEG header is read and its size checked against
// the tile head before any pixel memory is taken.
Result<DecodedFrame> decode_frame(ByteView message);

// What composition remembers of the frames put into one canvas.
struct ComposeHistory {
    std::optional<std::uint32_t> last_sequence;
};

// True when `sequence` lies 1..LATE_FRAME_WINDOW behind `last`, counted in
// wrapping 32-bit serial numbers.
bool is_late(std::uint32_t sequence, std::uint32_t last);

// Copies the tiles into the canvas, which takes the frame's size first (a new
// size starts black). A frame without tiles at a new size leaves the canvas
// as it is; one of no size empties it. Returns the frame's sequence number.
// A frame that cannot get its canvas memory leaves the canvas empty (0 × 0).
// What it drew is added to the canvas's changed area (all of it for a new
// picture or size).
std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas);

// The same, but a late frame (see `is_late`) of the canvas's size is skipped,
// so that it cannot paint old tiles over newer ones. A frame of a new size or
// one whole-frame tile is always composed and restarts the numbering, so a
// host that starts counting again is never frozen out.
std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas, ComposeHistory& history);

}  // namespace codec
