#pragma once
// Which cells of a frame's 128×128 tile grid may differ from an earlier
// frame: what the capture saw change, handed on to the encoder so that it
// looks nowhere else. The default mask holds every tile of any frame, which is
// always true.
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint64_t TILE_SIZE = 128;

class TileMask {
public:
    TileMask() = default;
    // No tile of a width × height frame's grid.
    static TileMask none(std::uint64_t width, std::uint64_t height);

    bool all() const { return all_; }
    bool empty() const { return !all_ && marked_ == 0; }
    // Tiles held, for a frame of this size.
    std::size_t count(std::uint64_t width, std::uint64_t height) const;
    bool has(std::uint64_t column, std::uint64_t row) const;
    // Whether this mask was made for a frame of that size (or holds everything).
    bool fits(std::uint64_t width, std::uint64_t height) const;

    void add(std::uint64_t column, std::uint64_t row);
    // Every tile that a rectangle of pixels touches.
    void add_rect(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height);
    // The tiles of both; masks of different grids give every tile.
    void join(const TileMask& other);

    bool operator==(const TileMask&) const = default;

private:
    bool all_ = true;
    std::uint64_t columns_ = 0;
    std::uint64_t rows_ = 0;
    std::size_t marked_ = 0;
    std::vector<std::uint8_t> tiles_;  // one byte a tile, row by row
};
