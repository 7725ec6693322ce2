// Screen frames on the viewer, the input being several messages, each led by
// its 16-bit length: decode_frame then compose into one canvas, and the
// dispatcher's path into another (which decodes a frame too large to stand
// beside its canvas straight into it). The run script gives this target a
// memory limit: no message may cost more than the decoder's own bound lets it.
#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "fuzz_support.h"
#include "le.h"
#include "screen_update.h"
#include "viewer_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameBuffer canvas;
    codec::ComposeHistory history;
    auto viewer = viewer::new_shared();
    for (std::size_t at = 0, n = 0; at + 2 <= size && n < 16; ++n) {
        const std::size_t len = std::min<std::size_t>(le::load(data + at, 2), size - at - 2);
        const ByteView message(data + at + 2, len);
        at += 2 + len;

        if (auto seq = net::decode_screen_frame(*viewer, message); !seq)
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
