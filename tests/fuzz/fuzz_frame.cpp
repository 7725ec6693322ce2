// Screen frames on the viewer. The input is a byte whose lowest bit asks for a
// small frame memory bound, then several messages, each led by its 16-bit
// length: decode_frame then compose into one canvas, and the viewer's frame
// path into another (which decodes a frame too large to stand beside its
// canvas straight into it). With the small bound, frames of a few thousand
// pixels already go straight in, so that path is fuzzed without the cost of
// huge frames. The run script gives this target a memory limit: no message
// may cost more than the decoder's own bound lets it.
#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "fuzz_support.h"
#include "le.h"
#include "screen_update.h"
#include "viewer_shared.h"

namespace {

// A 128 × 100 canvas and a whole picture beside it pass this.
constexpr std::uint64_t kSmallFrameMemory = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint64_t memory = (data[0] & 1) != 0 ? kSmallFrameMemory : codec::FRAME_MEMORY;
    FrameBuffer canvas;
    codec::ComposeHistory history;
    auto viewer = viewer::new_shared();
    for (std::size_t at = 1, n = 0; at + 2 <= size && n < 16; ++n) {
        const std::size_t len = std::min<std::size_t>(le::load(data + at, 2), size - at - 2);
        const ByteView message(data + at + 2, len);
        at += 2 + len;

        if (auto seq = net::decode_screen_frame(*viewer, message, memory); !seq)
            fuzz::require(!seq.error().empty(), "an error says why");
        const FrameBuffer& shown = viewer->canvas;
        fuzz::require(shown.pixels.size() == shown.width * shown.height * 4, "the viewer's canvas holds its pixels");
        for (const TileRect& r : shown.changed.rects())
            fuzz::require(r.width != 0 && r.height != 0 && r.x + r.width <= shown.width &&
                              r.y + r.height <= shown.height,
                          "what changed lies in the viewer's canvas");

        auto frame = codec::decode_frame(message);
        if (!frame) {
            fuzz::require(!frame.error().empty(), "an error says why");
            continue;
        }
        fuzz::require(frame->width * frame->height <= codec::MAX_FRAME_AREA, "frame within the area bound");
        std::uint64_t covered = 0;
        for (const auto& t : frame->tiles) {
            fuzz::require(t.x + t.width <= frame->width && t.y + t.height <= frame->height, "tile inside its frame");
            covered += t.width * t.height;
        }
        if (frame->packed) fuzz::require(frame->pixels.size() == covered * 4, "packed pixels match the tiles");
        const std::uint64_t w = frame->width, h = frame->height;
        const bool has_tiles = !frame->tiles.empty();
        codec::compose(std::move(*frame), canvas, history);
        fuzz::require(canvas.pixels.size() == canvas.width * canvas.height * 4, "canvas holds its pixels");
        for (const TileRect& r : canvas.changed.rects())
            fuzz::require(r.width != 0 && r.height != 0 && r.x + r.width <= canvas.width &&
                              r.y + r.height <= canvas.height,
                          "what changed lies in the canvas");
        if (has_tiles && canvas.width != 0) fuzz::require(canvas.width == w && canvas.height == h, "canvas took the size");
    }
    return 0;
}
