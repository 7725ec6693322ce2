#pragma once
// The composed remote screen of a viewer session.
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "tile_rect.h"

// Where the canvas changed since the window last took it, so that the window
// copies only those pixels: the tiles as they came, or one box around them
// all once more piled up than a frame of the largest screen has tiles.
class ChangedArea {
public:
    static constexpr std::size_t kMaxRects = 1024;

    // Nothing for an empty rectangle or one inside the first kept (the whole
    // canvas, after a new picture).
    void add(const TileRect& r);
    // Everything else is inside this one now.
    void reset_to(const TileRect& r);
    // What was collected, leaving nothing.
    std::vector<TileRect> take();
    const std::vector<TileRect>& rects() const { return rects_; }

private:
    std::vector<TileRect> rects_;
};

struct FrameBuffer {
    Bytes pixels;             // width × height × 4 bytes
    std::uint64_t width = 0;  // pixels; 0 until the first frame
    std::uint64_t height = 0;
    ChangedArea changed;  // since the window last took it
};
