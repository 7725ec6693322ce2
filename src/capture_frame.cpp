#include "capture_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace capture {

std::atomic<bool> FRAME_SEEN{false};

bool store_frame(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                 std::uint64_t height) {
    if (!data || width == 0 || height == 0 || bytes_per_row / 4 < width) return false;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    {
        std::lock_guard lk(slot.lock);
        if (slot.counter > 0 && slot.width == width && slot.height == height) {
            bool same = true;
            for (std::uint64_t r = 0; r < height && same; ++r) {
                same = std::memcmp(slot.pixels.data() + r * row, data + r * bytes_per_row, row) == 0;
            }
            if (same) return false;
        }
        slot.pixels.resize(row * static_cast<std::size_t>(height));
        if (bytes_per_row == row) {
            std::memcpy(slot.pixels.data(), data, slot.pixels.size());
        } else {
            for (std::uint64_t r = 0; r < height; ++r) {
                std::memcpy(slot.pixels.data() + r * row, data + r * bytes_per_row, row);
            }
        }
        slot.width = width;
        slot.height = height;
        slot.changed = RowSpan{};
        ++slot.counter;
        FRAME_SEEN.store(true, std::memory_order_relaxed);
        slot.wake.notify_all();
    }
    return true;
}

bool store_rows(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                std::uint64_t height, std::uint64_t first, std::uint64_t end) {
    if (!data || width == 0 || height == 0 || bytes_per_row / 4 < width) return false;
    end = std::min(end, height);
    if (first >= end) return false;
    {
        std::unique_lock lk(slot.lock);
        if (slot.counter > 0 && slot.width == width && slot.height == height) {
            const std::size_t row = static_cast<std::size_t>(width) * 4;
            auto same = [&](std::uint64_t r) {
                return std::memcmp(slot.pixels.data() + r * row, data + r * bytes_per_row, row) == 0;
            };
            while (first < end && same(first)) ++first;
            while (end > first && same(end - 1)) --end;
            if (first == end) return false;
            for (std::uint64_t r = first; r < end; ++r) {
                std::memcpy(slot.pixels.data() + r * row, data + r * bytes_per_row, row);
            }
            slot.changed = slot.changed.joined({first, end});
            ++slot.counter;
            FRAME_SEEN.store(true, std::memory_order_relaxed);
            slot.wake.notify_all();
            return true;
        }
    }
    return store_frame(slot, data, bytes_per_row, width, height);
}

void store_error(FrameSlot& slot, std::string text) {
    {
        std::lock_guard lk(slot.lock);
        slot.error = std::move(text);
    }
    slot.wake.notify_all();
}

namespace {

// 'B' black, 'W' white, anything else leaves the pixel.
constexpr std::array<std::string_view, CURSOR_ROWS> kArrow{
    "B",          "BB",         "BWB",        "BWWB",        "BWWWB",      "BWWWWB",      "BWWWWWB",
    "BWWWWWWB",   "BWWWWWWWB",  "BWWWWWWWWB", "BWWWWWWWWWB", "BWWWWWWBBBBB", "BWWWBWWB",   "BWWBBWWB",
    "BWB  BWWB",  "BB   BWWB",  "B     BWWB", "      BWWB",  "       BB",
};

}  // namespace

void draw_cursor(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                 std::int32_t y) {
    if (pixels.size() < width * height * 4) return;
    const std::int64_t col0 = std::int64_t{x} - rect.x;
    const std::int64_t row0 = std::int64_t{y} - rect.y;
    for (std::size_t r = 0; r < kArrow.size(); ++r) {
        const std::int64_t fy = row0 + static_cast<std::int64_t>(r);
        if (fy < 0 || fy >= static_cast<std::int64_t>(height)) continue;
        for (std::size_t c = 0; c < kArrow[r].size(); ++c) {
            const std::int64_t fx = col0 + static_cast<std::int64_t>(c);
            if (fx < 0 || fx >= static_cast<std::int64_t>(width)) continue;
            const char ch = kArrow[r][c];
            if (ch != 'B' && ch != 'W') continue;
            const std::uint8_t v = ch == 'W' ? 255 : 0;
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4;
            p[0] = v;
            p[1] = v;
            p[2] = v;
            p[3] = 255;
        }
    }
}

}  // namespace capture
