#pragma once
// A rectangle of a screen frame in pixels: a cell of the tile grid, or what
// a frame changed in the viewer's canvas.
#include <cstdint>

struct TileRect {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool operator==(const TileRect&) const = default;
};
