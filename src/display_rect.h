#pragma once
// One display's rectangle in global points, as it crosses modules: the
// streamed display of a host session, the target of injected input and each
// entry of the monitor list.
#include <cstdint>

struct DisplayRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool main = false;

    bool operator==(const DisplayRect&) const = default;
};
