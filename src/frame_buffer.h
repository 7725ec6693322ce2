#pragma once
// The composed remote screen of a viewer session.
#include <cstdint>

#include "bytes.h"

struct FrameBuffer {
    Bytes pixels;             // width × height × 4 bytes
    std::uint64_t width = 0;  // pixels; 0 until the first frame
    std::uint64_t height = 0;
};
