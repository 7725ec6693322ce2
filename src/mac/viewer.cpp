// The viewer view's input rules and tables.
#include "mac/viewer.h"

#include "mac/viewwin.h"

namespace viewer {

const std::array<KeyMapEntry, kKeyTableRows>& key_table() {
    static const std::array<KeyMapEntry, kKeyTableRows> table{};
    return table;
}
const KeyMapEntry* find_key(std::uint16_t) { return nullptr; }
std::optional<std::uint16_t> mac_key_from_x(std::uint16_t) { return std::nullopt; }
std::string_view cursor_name(const CursorShape&) { return "default"; }
std::optional<std::pair<std::uint16_t, std::uint16_t>> image_position(const draw::Rect&, bool, double, double) {
    return std::nullopt;
}

}  // namespace viewer

namespace viewwin {

void pointer_moved(ViewerWindow&, double, double) {}
void mouse_button(ViewerWindow&, double, double, int, bool) {}
void wheel(ViewerWindow&, double, double, double, double, bool) {}
void key(ViewerWindow&, std::uint16_t, bool) {}
void modifier_changed(ViewerWindow&, std::uint16_t, bool) {}
void release_held_keys(ViewerWindow&) {}

}  // namespace viewwin
