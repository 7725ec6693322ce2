#pragma once
// The viewer view's input: the local mouse, wheel and keyboard become input
// messages for the remote computer (positions normalised to the remote
// image, keys as PC scan codes), and the remote cursor shape picks the local
// cursor. Plain functions over the viewer window's record; the GTK handlers
// only translate their events into these calls.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cursor_shape.h"
#include "mac/draw.h"

struct ViewerWindow;

// One row of the key table.
struct KeyMapEntry {
    std::uint16_t mac_key_code = 0;  // macOS virtual key code
    std::uint16_t scan = 0;          // PC scan code set 1 without the 0xE0 prefix
    std::uint8_t extended = 0;       // 1 when the PC key carries the 0xE0 prefix
    std::uint16_t vk = 0;            // Windows virtual-key code
};

namespace viewer {

inline constexpr std::size_t kKeyTableRows = 103;
const std::array<KeyMapEntry, kKeyTableRows>& key_table();
// The first row with that code; null for a key not in the table.
const KeyMapEntry* find_key(std::uint16_t mac_key_code);

// The modifier keys' macOS codes: one run from right Command to right
// Control, with Caps Lock, which toggles instead of being held, among them.
inline constexpr std::uint16_t kFirstModifier = 54;  // right Command
inline constexpr std::uint16_t kLastModifier = 62;   // right Control
inline constexpr std::uint16_t kCapsLock = 57;
inline constexpr bool is_modifier(std::uint16_t mac_key_code) {
    return mac_key_code >= kFirstModifier && mac_key_code <= kLastModifier;
}

// The macOS key code of the same physical key as an X keycode (evdev + 8,
// as the X server's evdev rules number them); none for a key the table
// has no row for.
std::optional<std::uint16_t> mac_key_from_x(std::uint16_t x_keycode);

// The local cursor (a freedesktop cursor name) for a remote shape.
std::string_view cursor_name(const CursorShape& shape);

// A point of the view as a position normalised to the image (0..65535 each
// axis); none outside the image or over the toolbar.
std::optional<std::pair<std::uint16_t, std::uint16_t>> image_position(const draw::Rect& image, bool toolbar_shown,
                                                                       double x, double y);

}  // namespace viewer

namespace viewwin {

// Each sends zero, one or two input messages on the record's command sender;
// a failed send is ignored. Points are view points, y downwards.
void pointer_moved(ViewerWindow& w, double x, double y);
// Buttons 1 left, 2 right, 3 middle, 4 and 5 the side buttons.
void mouse_button(ViewerWindow& w, double x, double y, int button, bool down);
// Deltas as the other platform gives them: positive dy scrolls up (away),
// positive dx scrolls left; `precise` for touchpads.
void wheel(ViewerWindow& w, double x, double y, double dx, double dy, bool precise);
// A macOS key code going down or up (auto-repeat passes on more downs).
void key(ViewerWindow& w, std::uint16_t mac_key_code, bool down);
// A modifier key (viewer::is_modifier) going down or up. Caps Lock sends a
// down and an up for every press, since each press toggles the lock.
void modifier_changed(ViewerWindow& w, std::uint16_t mac_key_code, bool down);
// Releases every held key on the host and empties the list.
void release_held_keys(ViewerWindow& w);

}  // namespace viewwin
