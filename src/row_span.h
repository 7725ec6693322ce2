#pragma once
// A run of frame rows [begin, end): where a frame may differ from an earlier
// one. The default spans every row, which is always true.
#include <algorithm>
#include <cstdint>
#include <limits>

struct RowSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();

    static constexpr RowSpan none() { return {0, 0}; }
    bool empty() const { return begin >= end; }
    bool all() const { return begin == 0 && end == std::numeric_limits<std::uint64_t>::max(); }
    // The smallest span holding both.
    RowSpan joined(const RowSpan& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        return {std::min(begin, o.begin), std::max(end, o.end)};
    }
    bool operator==(const RowSpan&) const = default;
};
