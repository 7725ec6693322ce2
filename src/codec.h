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

// The pixel memory of a canvas and a frame decoded beside it, together, at any
// moment of decoding and composing. Two frame-sized blocks of an 8K screen
// would pass it: such a frame is decoded straight into the canvas instead.
// The viewer's frame path takes it as a parameter (tests pass a small one).
inline constexpr std::uint64_t FRAME_MEMORY = std::uint64_t{176} << 20;

// A screen-frame message that passed every check short of decoding its
// pixels: heads, bounds, and each tile's JPEG header, which must be of the
// kind the host's encoder makes (sequential, Huffman-coded, one scan) so that
// the JPEG library needs no whole-image buffers of its own. It points into the
// message, which must outlive it.
struct CheckedFrame {
    DecodedFrame frame;           // the tiles' places; no pixels yet
    std::vector<ByteView> jpegs;  // one per tile
    std::uint64_t covered = 0;    // pixels of the tiles together
};

// The size of the canvas a frame is decoded beside.
struct CanvasSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The whole peer message, kind byte included; the error is the text the
// viewer shows. Nothing is allocated for pixels.
Result<CheckedFrame> check_frame(ByteView message);

// True when the frame can be decoded apart from a canvas of that size and
// then composed into it within `memory` bytes.
bool fits_beside(const CheckedFrame& frame, CanvasSize canvas, std::uint64_t memory = FRAME_MEMORY);

// Decodes the tiles apart from the canvas, laid out so that `memory` holds
// (else "imagem (memória)").
Result<DecodedFrame> decode_checked(CheckedFrame frame, CanvasSize canvas = {}, std::uint64_t memory = FRAME_MEMORY);

// check_frame, then decode_checked beside an empty canvas.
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

// For a frame that does not fit beside the canvas: its tiles are decoded
// straight into the canvas, under the caller's lock of it, with the rules of
// compose (late frames, a new size starting black; the old canvas goes before
// the new one is made). A tile that fails midway leaves in the canvas what was
// decoded before it. Returns the frame's sequence number.
Result<std::uint32_t> decode_into(const CheckedFrame& frame, FrameBuffer& canvas, ComposeHistory& history);

}  // namespace codec
