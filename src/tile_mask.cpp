/*
 * Marks tiles of a 128-pixel grid with one byte per tile and keeps marked_ as the number of set
 * bytes, so empty and count need no scan. A default mask stands for every tile of any frame.
 */
#include "tile_mask.h"

#include <algorithm>

namespace {

// Rounds up, so 300 pixels span (300 + 127) / 128 = 3 cells.
std::uint64_t cells(std::uint64_t pixels) { return (pixels + TILE_SIZE - 1) / TILE_SIZE; }

}  // namespace

TileMask TileMask::none(std::uint64_t width, std::uint64_t height) {
    TileMask m;
    m.all_ = false;
    m.columns_ = cells(width);
    m.rows_ = cells(height);
    m.tiles_.assign(static_cast<std::size_t>(m.columns_ * m.rows_), 0);
    return m;
}

std::size_t TileMask::count(std::uint64_t width, std::uint64_t height) const {
    // A 1920 × 1080 frame gives 15 × 9 = 135 tiles.
    if (all_) return static_cast<std::size_t>(cells(width) * cells(height));
    return marked_;
}

bool TileMask::has(std::uint64_t column, std::uint64_t row) const {
    if (all_) return true;
    return column < columns_ && row < rows_ && tiles_[static_cast<std::size_t>(row * columns_ + column)] != 0;
}

bool TileMask::fits(std::uint64_t width, std::uint64_t height) const {
    return all_ || (columns_ == cells(width) && rows_ == cells(height));
}

void TileMask::add(std::uint64_t column, std::uint64_t row) {
    if (all_ || column >= columns_ || row >= rows_) return;
    auto& t = tiles_[static_cast<std::size_t>(row * columns_ + column)];
    if (t == 0) ++marked_;
    t = 1;
}

void TileMask::add_rect(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    if (all_ || width == 0 || height == 0) return;
    // Runs from the cell of x up to the cell holding pixel x + width − 1, clipped to the grid; x
    // 100 with width 60 covers columns 0 and 1.
    const std::uint64_t c1 = std::min(columns_, cells(x + width)), r1 = std::min(rows_, cells(y + height));
    for (std::uint64_t r = y / TILE_SIZE; r < r1; ++r)
        for (std::uint64_t c = x / TILE_SIZE; c < c1; ++c) add(c, r);
}

void TileMask::join(const TileMask& other) {
    if (all_ || other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    // Grids that differ cannot be merged tile by tile, so the mask falls back to all tiles.
    if (other.all_ || other.columns_ != columns_ || other.rows_ != rows_) {
        *this = TileMask();
        return;
    }
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        if (other.tiles_[i] && !tiles_[i]) {
            tiles_[i] = 1;
            ++marked_;
        }
    }
}
