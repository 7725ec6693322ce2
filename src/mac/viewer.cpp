// The viewer view's input rules: positions normalised to the remote image,
// buttons with the toolbar's press-and-release rule, the wheel with its
// remainder, keys as PC scan codes, and the local cursor for a remote shape.
#include "mac/viewer.h"

#include <algorithm>
#include <cmath>

#include "channels.h"
#include "input.h"
#include "mac/appkit.h"
#include "mac/viewwin.h"
#include "viewer_shared.h"

namespace viewer {

namespace {

// macOS key code, PC set-1 scan code, 0xE0 prefix, Windows virtual key.
// Command and Control both become the PC's Control, Option its Alt.
constexpr std::array<KeyMapEntry, kKeyTableRows> kKeyTable{{
    {0, 0x1E, 0, 0x41},  // A
    {1, 0x1F, 0, 0x53},  // S
    {2, 0x20, 0, 0x44},  // D
    {3, 0x21, 0, 0x46},  // F
    {4, 0x23, 0, 0x48},  // H
    {5, 0x22, 0, 0x47},  // G
    {6, 0x2C, 0, 0x5A},  // Z
    {7, 0x2D, 0, 0x58},  // X
    {8, 0x2E, 0, 0x43},  // C
    {9, 0x2F, 0, 0x56},  // V
    {10, 0x56, 0, 0xE2},  // ISO section key (left of 1 on ISO keyboards)
    {11, 0x30, 0, 0x42},  // B
    {12, 0x10, 0, 0x51},  // Q
    {13, 0x11, 0, 0x57},  // W
    {14, 0x12, 0, 0x45},  // E
    {15, 0x13, 0, 0x52},  // R
    {16, 0x15, 0, 0x59},  // Y
    {17, 0x14, 0, 0x54},  // T
    {18, 0x02, 0, 0x31},  // 1
    {19, 0x03, 0, 0x32},  // 2
    {20, 0x04, 0, 0x33},  // 3
    {21, 0x05, 0, 0x34},  // 4
    {22, 0x07, 0, 0x36},  // 6
    {23, 0x06, 0, 0x35},  // 5
    {24, 0x0D, 0, 0xBB},  // = (equals)
    {25, 0x0A, 0, 0x39},  // 9
    {26, 0x08, 0, 0x37},  // 7
    {27, 0x0C, 0, 0xBD},  // - (minus)
    {28, 0x09, 0, 0x38},  // 8
    {29, 0x0B, 0, 0x30},  // 0
    {30, 0x1B, 0, 0xDD},  // ] (right bracket)
    {31, 0x18, 0, 0x4F},  // O
    {32, 0x16, 0, 0x55},  // U
    {33, 0x1A, 0, 0xDB},  // [ (left bracket)
    {34, 0x17, 0, 0x49},  // I
    {35, 0x19, 0, 0x50},  // P
    {36, 0x1C, 0, 0x0D},  // Return
    {37, 0x26, 0, 0x4C},  // L
    {38, 0x24, 0, 0x4A},  // J
    {39, 0x28, 0, 0xDE},  // ' (quote)
    {40, 0x25, 0, 0x4B},  // K
    {41, 0x27, 0, 0xBA},  // ; (semicolon)
    {42, 0x2B, 0, 0xDC},  // \ (backslash)
    {43, 0x33, 0, 0xBC},  // , (comma)
    {44, 0x35, 0, 0xBF},  // / (slash)
    {45, 0x31, 0, 0x4E},  // N
    {46, 0x32, 0, 0x4D},  // M
    {47, 0x34, 0, 0xBE},  // . (period)
    {48, 0x0F, 0, 0x09},  // Tab
    {49, 0x39, 0, 0x20},  // Space
    {50, 0x29, 0, 0xC0},  // ` (grave)
    {51, 0x0E, 0, 0x08},  // Delete (backspace)
    {53, 0x01, 0, 0x1B},  // Escape
    {54, 0x1D, 1, 0xA3},  // right Command
    {55, 0x1D, 0, 0xA2},  // left Command
    {56, 0x2A, 0, 0xA0},  // left Shift
    {57, 0x3A, 0, 0x14},  // Caps Lock
    {58, 0x38, 0, 0xA4},  // left Option
    {59, 0x1D, 0, 0xA2},  // left Control
    {60, 0x36, 0, 0xA1},  // right Shift
    {61, 0x38, 1, 0xA5},  // right Option
    {62, 0x1D, 1, 0xA3},  // right Control
    {65, 0x53, 0, 0x6E},  // keypad .
    {67, 0x37, 0, 0x6A},  // keypad *
    {69, 0x4E, 0, 0x6B},  // keypad +
    {71, 0x45, 0, 0x90},  // keypad Clear
    {75, 0x35, 1, 0x6F},  // keypad /
    {76, 0x1C, 1, 0x0D},  // keypad Enter
    {78, 0x4A, 0, 0x6D},  // keypad -
    {82, 0x52, 0, 0x60},  // keypad 0
    {83, 0x4F, 0, 0x61},  // keypad 1
    {84, 0x50, 0, 0x62},  // keypad 2
    {85, 0x51, 0, 0x63},  // keypad 3
    {86, 0x4B, 0, 0x64},  // keypad 4
    {87, 0x4C, 0, 0x65},  // keypad 5
    {88, 0x4D, 0, 0x66},  // keypad 6
    {89, 0x47, 0, 0x67},  // keypad 7
    {91, 0x48, 0, 0x68},  // keypad 8
    {92, 0x49, 0, 0x69},  // keypad 9
    {94, 0x73, 0, 0xC1},  // JIS underscore
    {95, 0x7E, 0, 0xC2},  // JIS keypad comma
    {96, 0x3F, 0, 0x74},  // F5
    {97, 0x40, 0, 0x75},  // F6
    {98, 0x41, 0, 0x76},  // F7
    {99, 0x3D, 0, 0x72},  // F3
    {100, 0x42, 0, 0x77},  // F8
    {101, 0x43, 0, 0x78},  // F9
    {103, 0x57, 0, 0x7A},  // F11
    {109, 0x44, 0, 0x79},  // F10
    {111, 0x58, 0, 0x7B},  // F12
    {114, 0x52, 1, 0x2D},  // Help
    {115, 0x47, 1, 0x24},  // Home
    {116, 0x49, 1, 0x21},  // Page Up
    {117, 0x53, 1, 0x2E},  // Forward Delete
    {118, 0x3E, 0, 0x73},  // F4
    {119, 0x4F, 1, 0x23},  // End
    {120, 0x3C, 0, 0x71},  // F2
    {121, 0x51, 1, 0x22},  // Page Down
    {122, 0x3B, 0, 0x70},  // F1
    {123, 0x4B, 1, 0x25},  // Left Arrow
    {124, 0x4D, 1, 0x27},  // Right Arrow
    {125, 0x50, 1, 0x28},  // Down Arrow
    {126, 0x48, 1, 0x26},  // Up Arrow
}};

// X keycode (evdev + 8) → macOS key code of the key in the same place on a
// PC105 keyboard. Where macOS numbers the two ISO keys oddly, the code is the
// one whose PC scan code is the physical key pressed: the key left of 1 is
// the PC's grave key, the one right of left Shift the PC's 102nd key.
struct XKey {
    std::uint16_t x;
    std::uint16_t mac;
};
constexpr XKey kXKeys[] = {
    {9, 53},     // Escape
    {10, 18},    // 1
    {11, 19},    // 2
    {12, 20},    // 3
    {13, 21},    // 4
    {14, 23},    // 5
    {15, 22},    // 6
    {16, 26},    // 7
    {17, 28},    // 8
    {18, 25},    // 9
    {19, 29},    // 0
    {20, 27},    // minus
    {21, 24},    // equal
    {22, 51},    // BackSpace
    {23, 48},    // Tab
    {24, 12},    // q
    {25, 13},    // w
    {26, 14},    // e
    {27, 15},    // r
    {28, 17},    // t
    {29, 16},    // y
    {30, 32},    // u
    {31, 34},    // i
    {32, 31},    // o
    {33, 35},    // p
    {34, 33},    // bracketleft
    {35, 30},    // bracketright
    {36, 36},    // Return
    {37, 59},    // Control_L
    {38, 0},     // a
    {39, 1},     // s
    {40, 2},     // d
    {41, 3},     // f
    {42, 5},     // g
    {43, 4},     // h
    {44, 38},    // j
    {45, 40},    // k
    {46, 37},    // l
    {47, 41},    // semicolon
    {48, 39},    // apostrophe
    {49, 50},    // grave, left of 1
    {50, 56},    // Shift_L
    {51, 42},    // backslash (left of Return on ISO)
    {52, 6},     // z
    {53, 7},     // x
    {54, 8},     // c
    {55, 9},     // v
    {56, 11},    // b
    {57, 45},    // n
    {58, 46},    // m
    {59, 43},    // comma
    {60, 47},    // period
    {61, 44},    // slash
    {62, 60},    // Shift_R
    {63, 67},    // KP_Multiply
    {64, 58},    // Alt_L
    {65, 49},    // space
    {66, 57},    // Caps_Lock
    {67, 122},   // F1
    {68, 120},   // F2
    {69, 99},    // F3
    {70, 118},   // F4
    {71, 96},    // F5
    {72, 97},    // F6
    {73, 98},    // F7
    {74, 100},   // F8
    {75, 101},   // F9
    {76, 109},   // F10
    {77, 71},    // Num_Lock, where the Mac keypad has Clear
    {79, 89},    // KP_7
    {80, 91},    // KP_8
    {81, 92},    // KP_9
    {82, 78},    // KP_Subtract
    {83, 86},    // KP_4
    {84, 87},    // KP_5
    {85, 88},    // KP_6
    {86, 69},    // KP_Add
    {87, 83},    // KP_1
    {88, 84},    // KP_2
    {89, 85},    // KP_3
    {90, 82},    // KP_0
    {91, 65},    // KP_Decimal
    {94, 10},    // less/greater, right of Shift_L
    {95, 103},   // F11
    {96, 111},   // F12
    {104, 76},   // KP_Enter
    {105, 62},   // Control_R
    {106, 75},   // KP_Divide
    {108, 61},   // Alt_R / ISO_Level3_Shift (AltGr)
    {110, 115},  // Home
    {111, 126},  // Up
    {112, 116},  // Prior
    {113, 123},  // Left
    {114, 124},  // Right
    {115, 119},  // End
    {116, 125},  // Down
    {117, 121},  // Next
    {118, 114},  // Insert, where the Mac has Help
    {119, 117},  // Delete (forward)
    {133, 55},   // Super_L
    {134, 54},   // Super_R
};

}  // namespace

const std::array<KeyMapEntry, kKeyTableRows>& key_table() { return kKeyTable; }

const KeyMapEntry* find_key(std::uint16_t mac_key_code) {
    for (const auto& row : kKeyTable)
        if (row.mac_key_code == mac_key_code) return &row;
    return nullptr;
}

std::optional<std::uint16_t> mac_key_from_x(std::uint16_t x_keycode) {
    for (const auto& k : kXKeys)
        if (k.x == x_keycode) return k.mac;
    return std::nullopt;
}

std::string_view cursor_name(const CursorShape& shape) {
    const auto* standard = std::get_if<CursorShape::Standard>(&shape.shape);
    if (!standard) return "default";
    switch (standard->id) {
        case 1: return "text";
        case 3: return "crosshair";
        case 7: return "ew-resize";
        case 8: return "ns-resize";
        case 9: return "grab";
        case 10: return "not-allowed";
        case 11: return "pointer";
        default: return "default";
    }
}

namespace {

std::uint16_t normalise(double p, double origin, double size) {
    double n = (p - origin) / std::max(size - 1, 1.0);
    n = std::clamp(n, 0.0, 1.0);
    // std::round takes halves away from zero.
    return static_cast<std::uint16_t>(std::min(std::round(n * 65535.0), 65535.0));
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> image_position(const draw::Rect& image, bool toolbar_shown,
                                                                       double x, double y) {
    const double top = toolbar_shown ? toolbar::kHeight : 0;
    if (!(x >= image.x && x < image.x + image.width && y >= image.y && y < image.y + image.height && y >= top))
        return std::nullopt;
    return std::pair{normalise(x, image.x, image.width), normalise(y, image.y, image.height)};
}

}  // namespace viewer

namespace viewwin {

namespace {

void send(const ViewerWindow& w, Bytes message) {
    (void)w.commands.send(SessionCommand::PeerMessage{std::move(message)});
}

void send_mouse(const ViewerWindow& w, MouseAction action, std::pair<std::uint16_t, std::uint16_t> at) {
    send(w, input::mouse_message(action, at.first, at.second));
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> position(const ViewerWindow& w, double x, double y) {
    return viewer::image_position(image_rect(w), w.toolbar_shown, x, y);
}

std::uint8_t button_bit(int button) { return static_cast<std::uint8_t>(1u << button); }

void send_key(const ViewerWindow& w, const KeyMapEntry& row, bool up) {
    send(w, input::key_message(row.scan, row.vk, up, row.extended != 0));
}

// Truncated toward zero and kept inside what a wheel message carries.
std::int16_t wheel_delta(double v) {
    return static_cast<std::int16_t>(std::clamp(std::trunc(v), -32000.0, 32000.0));
}

}  // namespace

void pointer_moved(ViewerWindow& w, double x, double y) {
    const auto at = position(w, x, y);
    if (!at) {
        w.surface->set_cursor("default");
        return;
    }
    w.surface->set_cursor(viewer::cursor_name(w.cursor));
    if (w.pointer == at) return;
    w.pointer = at;
    send_mouse(w, MouseAction::move(), *at);
    // At actual size the image pans with the pointer.
    if (!w.fit) layout(w);
}

void mouse_button(ViewerWindow& w, double x, double y, int button, bool down) {
    if (button < 1 || button > 5) return;
    const std::uint8_t b = static_cast<std::uint8_t>(button);
    if (b == 1) {
        if (down) {
            const ToolbarHit hit = toolbar_hit(w, x, y);
            if (hit.action != toolbar::kNone) {
                w.pressed_action = hit.action;
                w.pressed_sub = hit.sub;
                w.surface->redraw();
                return;
            }
        } else if (w.pressed_action != toolbar::kNone) {
            const ToolbarHit pressed{w.pressed_action, w.pressed_sub};
            w.pressed_action = toolbar::kNone;
            w.surface->redraw();
            const ToolbarHit hit = toolbar_hit(w, x, y);
            if (hit.action == pressed.action && (hit.action != toolbar::kMonitor || hit.sub == pressed.sub))
                appkit::post_action(UiAction::ToolbarAction{hit.action, hit.sub});
            return;
        }
    }
    if (const auto at = position(w, x, y)) {
        w.pointer = at;
        send_mouse(w, down ? MouseAction::down(b) : MouseAction::up(b), *at);
        if (down)
            w.buttons_down |= button_bit(button);
        else
            w.buttons_down &= static_cast<std::uint8_t>(~button_bit(button));
        return;
    }
    // Outside the image a press goes nowhere; a release goes to the host only
    // for a button the host holds down from a press in the image.
    if (down || (w.buttons_down & button_bit(button)) == 0) return;
    w.buttons_down &= static_cast<std::uint8_t>(~button_bit(button));
    send_mouse(w, MouseAction::up(b), w.pointer.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

void wheel(ViewerWindow& w, double x, double y, double dx, double dy, bool precise) {
    const auto at = position(w, x, y);
    if (!at) return;
    const double factor = precise ? 4 : 120;
    if (std::isfinite(dy)) {
        w.wheel_accumulator += dy * factor;
        const double whole = std::trunc(w.wheel_accumulator);
        if (std::abs(whole) >= 1) {
            w.wheel_accumulator -= whole;
            send_mouse(w, MouseAction::wheel_v(wheel_delta(whole)), *at);
        }
    }
    const double t = dx * factor;
    if (std::isfinite(t) && std::abs(t) >= 1) send_mouse(w, MouseAction::wheel_h(wheel_delta(-t)), *at);
}

void key(ViewerWindow& w, std::uint16_t mac_key_code, bool down) {
    const KeyMapEntry* row = viewer::find_key(mac_key_code);
    if (!row) return;
    auto held = std::find(w.held_keys.begin(), w.held_keys.end(), mac_key_code);
    if (down) {
        if (held == w.held_keys.end()) w.held_keys.push_back(mac_key_code);
    } else if (held != w.held_keys.end()) {
        w.held_keys.erase(held);
    }
    send_key(w, *row, !down);
}

void modifier_changed(ViewerWindow& w, std::uint16_t mac_key_code, bool down) {
    if (!viewer::is_modifier(mac_key_code)) return;
    if (mac_key_code == viewer::kCapsLock) {
        // Each press toggles the lock: the host gets a whole press for it.
        if (!down) return;
        key(w, mac_key_code, true);
        key(w, mac_key_code, false);
        return;
    }
    key(w, mac_key_code, down);
}

void release_held_keys(ViewerWindow& w) {
    const std::vector<std::uint16_t> held = std::exchange(w.held_keys, {});
    for (std::uint16_t code : held)
        if (const KeyMapEntry* row = viewer::find_key(code)) send_key(w, *row, true);
}

}  // namespace viewwin
