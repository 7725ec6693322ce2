#pragma once
// Host side of the screen stream: a BGRA frame becomes screen-frame messages
// (kind 1) carrying only the 128×128 tiles that changed since the last frame
// that was encoded, as the capture found them, each tile a JPEG of its own.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "bytes.h"
#include "peer_kind.h"
#include "result.h"
#include "tile_mask.h"
#include "tile_rect.h"

namespace codec {
struct CompressorFree {
    void operator()(void* handle) const;
};
struct JpegBufferFree {
    void operator()(unsigned char* buffer) const;
};

// A JPEG compressor and its output buffer, both made on first use and kept.
struct Compressor {
    std::unique_ptr<void, CompressorFree> handle;
    std::unique_ptr<unsigned char, JpegBufferFree> buffer;
    std::size_t capacity = 0;
};

// Helper threads that encode tiles side by side, each with its own compressor.
class TilePool;
struct TilePoolFree {
    TilePoolFree() = default;
    TilePoolFree(std::default_delete<TilePool>) {}
    void operator()(TilePool* pool) const;
};
}  // namespace codec

// The encoder's memory between frames, owned by the screen loop.
struct EncoderState {
    // The size of the last frame encoded successfully; 0 × 0: none, so the
    // next goes whole.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    float quality = 0.7f;  // set by the caller before every call

    // Threads that encode one frame's tiles: 0 picks by the machine, 1 is the
    // calling thread alone. The bytes produced are the same either way.
    unsigned threads = 0;

    codec::Compressor compressor;
    std::unique_ptr<codec::TilePool, codec::TilePoolFree> pool;
};

namespace codec {

inline constexpr std::size_t FRAME_HEAD_BYTES = 11;
inline constexpr std::size_t TILE_HEAD_BYTES = 12;
inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// Row-major 128×128 grid; the last column and row take what is left.
std::vector<TileRect> tile_grid(std::uint64_t width, std::uint64_t height);

// round(quality × 100), halves away from zero, within 1..100.
int jpeg_quality(float quality);

// Forgets the last frame and goes back to quality 0.7.
void reset(EncoderState& state);

// Forgets the last frame but keeps the quality, so the next frame goes out
// whole at the quality the link has.
void forget_previous(EncoderState& state);

// Encodes the tiles of `changed`: what the caller (its capture compared the
// pixels) knows to differ from the last frame encoded successfully. No
// message (an empty list) when none did; otherwise one screen-frame message
// numbered `sequence`, or, when that would be larger than `max_message`
// bytes, several messages of row bands (or runs of tiles) that each stay
// within it, numbered sequence, sequence + 1, … (wrapping). More than half
// the tiles go as one whole-frame tile. A state without a frame of this size
// sends it whole, as does a mask made for another size. A failure leaves the
// state as it was.
Result<std::vector<Bytes>> encode_changes(EncoderState& state, std::uint32_t sequence, std::uint64_t width,
                                          std::uint64_t height, ByteView pixels, std::size_t max_message,
                                          const TileMask& changed);

// One rectangle of a BGRA frame (rows `pitch` bytes apart) as a baseline
// JFIF stream with 4:4:4 sampling.
Result<Bytes> encode_jpeg(Compressor& compressor, const std::uint8_t* frame, std::size_t pitch, const TileRect& rect,
                          int quality);

}  // namespace codec
