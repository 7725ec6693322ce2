#pragma once
// Where the technician last placed the host's pointer, and when.
#include <cstdint>
#include <functional>
#include <optional>

#include "display_rect.h"
#include "input.h"

namespace input {

struct RemotePointerSample {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool recent = false;  // placed less than 300 ms ago
};

// Remembers where an accepted Mouse message puts the pointer on `display`
// (none: the main display).
void note_remote_pointer(InputPosition at, const std::optional<DisplayRect>& display);

// Where a position lands when no display is being captured: the main
// display, as the desktop side knows it. Without a lookup, or when it finds
// none, such a position is not noted.
void set_main_display_lookup(std::function<std::optional<DisplayRect>()> lookup);

// Forgets the technician's last pointer position.
void clear_remote_pointer();

// None after a clear or before any placement.
std::optional<RemotePointerSample> remote_pointer();

}  // namespace input
