#pragma once
// The relay's number (1..255) for one technician of a host session; absent
// for a single technician and on a viewer. Two slots match when both are
// absent or both present and equal, which is std::optional's ==.
#include <cstdint>
#include <optional>

using ViewerSlot = std::optional<std::uint8_t>;
