#include "pointer_map.h"

#include <algorithm>
#include <cmath>

namespace input {

namespace {

// The span is taken on 64 bits, so that no width overflows it.
double span(std::int32_t size) { return static_cast<double>(std::max<std::int64_t>(std::int64_t{size} - 1, 0)); }

std::int32_t nearest(double v) {
    // std::round takes halves away from zero.
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

DisplayPoint map_position(InputPosition at, const DisplayRect& d) {
    return {d.x + at.x / 65535.0 * span(d.width), d.y + at.y / 65535.0 * span(d.height)};
}

Pixel nearest_pixel(DisplayPoint p) { return {nearest(p.x), nearest(p.y)}; }

}  // namespace input
