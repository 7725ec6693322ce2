#pragma once
// Host side of the screen stream: a BGRA frame becomes screen-frame messages
// (kind 1) carrying only the 128×128 tiles that changed since the last frame
// that was encoded, each tile a JPEG of its own.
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
    Bytes previous;  // last frame encoded successfully, BGRA, rows packed
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    float quality = 0.7f;  // set by the caller before every call

    // Threads that encode one frame's tiles: 0 picks by the machine, 1 is the
    // calling thread alone. The bytes produced are the same either way.
    unsigned threads = 0;

    codec::Compressor compressor;
    std::unique_ptr<codec::TilePool, codec::TilePoolFree> pool;
    Bytes spare;  // the next previous frame while it is being filled
};

namespace codec {

inline constexpr std::size_t FRAME_HEAD_BYTES = 11;
inline constexpr std::size_t TILE_HEAD_BYTES = 12;
inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// Row-major 128×128 grid; the last column and row take what is left.
std::vector<TileRect> tile_grid(std::uint64_t width, std::uint64_t height);

// The grid cells whose pixels differ from the state's previous frame, in
// grid order; every cell when the state holds no frame of this size.
// `pixels` must hold width × 4 × height bytes. Only the cells of `mask` are
// compared: the caller knows the others equal the previous frame's.
std::vector<TileRect> changed_tiles(const EncoderState& state, std::uint64_t width, std::uint64_t height,
                                    ByteView pixels, const TileMask& mask = {});

// round(quality × 100), halves away from zero, within 1..100.
int jpeg_quality(float quality);

// Forgets the previous frame and goes back to quality 0.7.
void reset(EncoderState& state);

// Forgets the previous frame but keeps the quality, so the next frame goes
// out whole at the quality the link has.
void forget_previous(EncoderState& state);

// Encodes what changed since the last successful call. No message (an empty
// list) when nothing changed; otherwise one screen-frame message numbered
// `sequence`, or, when that would be larger than `max_message` bytes, several
// messages of row bands (or runs of tiles) that each stay within it, numbered
// sequence, sequence + 1, … (wrapping). On success only, the frame becomes the
// state's previous frame; a failure leaves the state as it was. `mask`: where
// the frame may differ from the previous one (tiles outside are neither
// compared nor copied); the result is the same as with every tile.
Result<std::vector<Bytes>> encode_frame(EncoderState& state, std::uint32_t sequence, std::uint64_t width,
                                        std::uint64_t height, ByteView pixels, std::size_t max_message = NO_LIMIT,
                                        const TileMask& mask = {});

// Like encode_frame for a caller that already knows what changed since the
// last frame encoded (its capture compared the pixels): the tiles of
// `changed` go out without being compared again, and no copy of the frame is
// kept. A state without a frame of this size sends it whole, as does a mask
// made for another size.
Result<std::vector<Bytes>> encode_changes(EncoderState& state, std::uint32_t sequence, std::uint64_t width,
                                          std::uint64_t height, ByteView pixels, std::size_t max_message,
                                          const TileMask& changed);

// One rectangle of a BGRA frame (rows `pitch` bytes apart) as a baseline
// JFIF stream with 4:4:4 sampling.
Result<Bytes> encode_jpeg(Compressor& compressor, const std::uint8_t* frame, std::size_t pitch, const TileRect& rect,
                          int quality);

}  // namespace codec
