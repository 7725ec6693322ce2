#pragma once
// Mouse and key messages from the technician to the host, and the host's
// record of what each technician holds down, so that a technician who leaves
// mid-press does not leave keys or buttons stuck on the host.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bytes.h"
#include "peer_kind.h"

// The encoder's argument, packed in 32 bits: bits 0..7 the kind byte (its
// bit 7 is the "pointer stays" bit), bits 8..15 the button, bits 16..31 the
// signed wheel delta in 1/120 of a notch.
struct MouseAction {
    enum Kind : std::uint8_t { Move = 0, Down = 1, Up = 2, WheelV = 3, WheelH = 4 };
    static constexpr std::uint8_t STAY = 0x80;  // position fields not used

    std::uint32_t packed = 0;

    static constexpr MouseAction make(std::uint8_t kind_byte, std::uint8_t button = 0,
                                      std::int16_t delta = 0) {
        return {static_cast<std::uint32_t>(kind_byte) | (static_cast<std::uint32_t>(button) << 8) |
                (static_cast<std::uint32_t>(static_cast<std::uint16_t>(delta)) << 16)};
    }
    static constexpr MouseAction move() { return make(Move); }
    static constexpr MouseAction down(std::uint8_t button) { return make(Down, button); }
    static constexpr MouseAction up(std::uint8_t button) { return make(Up, button); }
    static constexpr MouseAction wheel_v(std::int16_t delta) { return make(WheelV, 0, delta); }
    static constexpr MouseAction wheel_h(std::int16_t delta) { return make(WheelH, 0, delta); }
    // The same action with the pointer left where it is.
    constexpr MouseAction staying() const { return {packed | STAY}; }

    constexpr std::uint8_t kind_byte() const { return static_cast<std::uint8_t>(packed); }
    constexpr std::uint8_t kind() const { return kind_byte() & 0x7F; }
    constexpr bool stays() const { return (kind_byte() & STAY) != 0; }
    constexpr std::uint8_t button() const { return static_cast<std::uint8_t>(packed >> 8); }
    constexpr std::int16_t delta() const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 16));
    }
};

// One key or mouse button a technician holds down. The whole record is the
// identity: a key up must match scan code, virtual key and extended flag.
struct HeldInput {
    std::uint8_t type = 0;  // 1 key, 0 mouse button
    std::uint8_t code = 0;  // key: extended flag 0/1; button: button number
    std::uint16_t scan = 0; // key only
    std::uint16_t vk = 0;   // key only

    static constexpr HeldInput key(std::uint16_t scan, std::uint16_t vk, bool extended) {
        return {1, static_cast<std::uint8_t>(extended ? 1 : 0), scan, vk};
    }
    static constexpr HeldInput button(std::uint8_t number) { return {0, number, 0, 0}; }
    constexpr bool is_key() const { return type == 1; }

    friend constexpr auto operator<=>(const HeldInput&, const HeldInput&) = default;
};

// Ordered by the record's bytes, so buttons come before keys: releasing
// buttons first lets their ups happen under the same modifiers as their downs.
using HeldInputSet = std::set<HeldInput>;

namespace input {

inline constexpr std::size_t MOUSE_MESSAGE_SIZE = 9;
inline constexpr std::size_t KEY_MESSAGE_SIZE = 6;
inline constexpr std::uint8_t KEY_UP = 0x01;
inline constexpr std::uint8_t KEY_EXTENDED = 0x02;
// No real keyboard and mouse hold this many things at once; beyond it a
// misbehaving peer would only grow the host's memory.
inline constexpr std::size_t MAX_HELD = 512;

// Where a Mouse message puts the pointer: 0..65535 across the captured
// display, left to right and top to bottom.
struct InputPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const InputPosition&) const = default;
};

// A mouse message as read on the host.
struct MouseMessage {
    std::uint8_t action = 0;  // kind byte, stay bit included
    std::uint16_t x = 0;      // 0..65535 across the captured display
    std::uint16_t y = 0;
    std::uint8_t button = 0;
    std::int16_t delta = 0;

    std::uint8_t kind() const { return action & 0x7F; }
    bool stays() const { return (action & MouseAction::STAY) != 0; }
};

// A key message as read on the host.
struct KeyMessage {
    std::uint16_t scan = 0;  // set-1 make code without the 0xE0 prefix
    std::uint16_t vk = 0;    // Windows virtual-key code
    std::uint8_t flags = 0;

    bool up() const { return (flags & KEY_UP) != 0; }
    bool extended() const { return (flags & KEY_EXTENDED) != 0; }
};

// The 9-byte mouse message. Only Down and Up carry the button, only the two
// wheels carry the delta; the stay bit does not change that.
Bytes mouse_message(MouseAction action, std::uint16_t x, std::uint16_t y);
// The 6-byte key message.
Bytes key_message(std::uint16_t scan, std::uint16_t vk, bool up, bool extended);

// None unless the bytes are exactly one message of that kind.
std::optional<MouseMessage> parse_mouse(ByteView message);
std::optional<KeyMessage> parse_key(ByteView message);

// Updates a technician's held set from one message it sent. It follows what
// the injector acts on: only whole 9-byte mouse and 6-byte key messages count,
// and a button down or up counts with or without the stay bit.
void track_held(HeldInputSet& held, ByteView message);
// The messages that let go of everything in the set, in the set's order;
// the set is left empty.
std::vector<Bytes> release_all_held(HeldInputSet& held);

}  // namespace input
