#pragma once
// How a 0..65535 input position lands on a display: the one rule, for the
// injector and for the record of where the technician put the pointer.
#include <cstdint>

#include "display_rect.h"
#include "input.h"

namespace input {

// A point in global display points, before it is rounded to a pixel.
struct DisplayPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DisplayPoint&) const = default;
};

struct Pixel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Pixel&) const = default;
};

// 0 is the display's left (top) edge and 65535 its last point inside
// (x + width - 1), never one past it; on a display 1 point wide or less
// every position is its edge.
DisplayPoint map_position(InputPosition at, const DisplayRect& display);

// The nearest pixel, halves away from zero, held within 32-bit coordinates.
Pixel nearest_pixel(DisplayPoint p);

// The pixel an input position lands on.
inline Pixel pixel_at(InputPosition at, const DisplayRect& display) { return nearest_pixel(map_position(at, display)); }

}  // namespace input
