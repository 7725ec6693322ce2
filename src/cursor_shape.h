/*
 * A value type with three forms: hidden, a standard shape by id, or a bitmap with hotspot, size,
 * mask and optional colour pixels. It starts as standard shape 0 and compares field by field.
 */
#pragma once
// The pointer shape a host tells its viewer to show.
#include <cstdint>
#include <optional>
#include <variant>

#include "bytes.h"

struct CursorShape {
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };
    struct Standard {
        std::uint8_t id = 0;
        bool operator==(const Standard&) const = default;
    };
    struct Bitmap {
        Bytes mask;
        std::optional<Bytes> colour;
        std::uint16_t hot_x = 0;
        std::uint16_t hot_y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        bool operator==(const Bitmap&) const = default;
    };

    std::variant<Hidden, Standard, Bitmap> shape = Standard{0};

    bool operator==(const CursorShape&) const = default;
};
