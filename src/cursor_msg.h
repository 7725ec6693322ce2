#pragma once
// The cursor message: which pointer shape the viewer shows. The host builds
// it, the viewer parses it; the two-byte form 25, 2 (the technician's pointer
// left the picture) is the dispatcher's own and never a shape.
#include <optional>

#include "bytes.h"
#include "cursor_shape.h"

namespace stream {

// Byte 1: the form.
inline constexpr std::uint8_t kCursorSimple = 0;       // then byte 2: hidden or a standard shape
inline constexpr std::uint8_t kCursorBitmap = 1;
inline constexpr std::uint8_t kCursorPointerLeft = 2;  // viewer to host, 2 bytes: the pointer left the picture
// Byte 2 of the simple form.
inline constexpr std::uint8_t kCursorHidden = 0;
inline constexpr std::uint8_t kCursorStandard = 1;

inline constexpr std::size_t kCursorBitmapHead = 16;
inline constexpr std::uint16_t kCursorMaxSide = 256;

// Hidden and Standard as 4 bytes; a bitmap with its head, mask and colour
// pixels exactly as stored.
Bytes cursor_message(const CursorShape& shape);

// None for every message that is not exactly one well-formed shape.
std::optional<CursorShape> parse_cursor(ByteView message);

}  // namespace stream
