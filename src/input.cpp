/*
 * Builds and reads the two fixed-size little-endian peer messages for mouse and keys, and keeps a
 * technician's held set in step with them. Mouse: byte 0 kind, 1 action, 2..3 x, 4..5 y, 6 button,
 * 7..8 delta. Key: byte 0 kind, 1..2 scan, 3..4 vk, 5 flags. track_held runs every incoming
 * message through the same parsers, adding on a down and erasing on an up. When the technician
 * leaves, release_all_held turns what remains into up messages and empties the set.
 */
#include "input.h"

#include "le.h"

namespace input {
namespace {

void put_u16(Bytes& out, std::size_t at, std::uint16_t v) { le::store(out.data() + at, v, 2); }

}  // namespace

Bytes mouse_message(MouseAction action, std::uint16_t x, std::uint16_t y) {
    // Zero-filled so the fields a kind does not carry stay zero, such as the button of a move or
    // the delta of a down.
    Bytes out(MOUSE_MESSAGE_SIZE, 0);
    out[0] = msgs::kind_byte(PeerMessageKind::Mouse);
    out[1] = action.kind_byte();
    put_u16(out, 2, x);
    put_u16(out, 4, y);
    const std::uint8_t kind = action.kind();
    if (kind == MouseAction::Down || kind == MouseAction::Up) out[6] = action.button();
    // The delta goes out as its 16-bit two's-complement pattern, so -120 is stored as 0xFF88 and
    // parse_mouse casts it back to -120.
    if (kind == MouseAction::WheelV || kind == MouseAction::WheelH)
        put_u16(out, 7, static_cast<std::uint16_t>(action.delta()));
    return out;
}

Bytes key_message(std::uint16_t scan, std::uint16_t vk, bool up, bool extended) {
    Bytes out(KEY_MESSAGE_SIZE, 0);
    out[0] = msgs::kind_byte(PeerMessageKind::Key);
    put_u16(out, 1, scan);
    put_u16(out, 3, vk);
    // For example, an extended key release gives flags 0x03.
    out[5] = static_cast<std::uint8_t>((extended ? KEY_EXTENDED : 0) | (up ? KEY_UP : 0));
    return out;
}

std::optional<MouseMessage> parse_mouse(ByteView m) {
    if (m.size() != MOUSE_MESSAGE_SIZE || !msgs::is_kind(m, PeerMessageKind::Mouse)) return std::nullopt;
    MouseMessage out;
    out.action = m[1];
    out.x = le::u16(m, 2);
    out.y = le::u16(m, 4);
    out.button = m[6];
    out.delta = static_cast<std::int16_t>(le::u16(m, 7));
    return out;
}

std::optional<KeyMessage> parse_key(ByteView m) {
    if (m.size() != KEY_MESSAGE_SIZE || !msgs::is_kind(m, PeerMessageKind::Key)) return std::nullopt;
    KeyMessage out;
    out.scan = le::u16(m, 1);
    out.vk = le::u16(m, 3);
    out.flags = m[5];
    return out;
}

namespace {

void press(HeldInputSet& held, HeldInput entry) {
    // A press past MAX_HELD entries is not recorded, so release_all_held will not let go of it. A
    // repeated down of the same entry collapses into one entry in the set.
    if (held.size() < MAX_HELD) held.insert(entry);
}

}  // namespace

void track_held(HeldInputSet& held, ByteView message) {
    if (auto key = parse_key(message)) {
        // An up erases only an entry that is equal in all fields, so an up with a different vk or
        // extended flag than its down leaves the down recorded.
        const HeldInput entry = HeldInput::key(key->scan, key->vk, key->extended());
        if (key->up())
            held.erase(entry);
        else
            press(held, entry);
        return;
    }
    if (auto mouse = parse_mouse(message)) {
        // The injector posts a down or up whether or not the pointer stays,
        // so the record has to follow both forms.
        const HeldInput entry = HeldInput::button(mouse->button);
        // kind() masks off the stay bit, so both forms count. Moves and wheels leave the set as it
        // is.
        if (mouse->kind() == MouseAction::Down)
            press(held, entry);
        else if (mouse->kind() == MouseAction::Up)
            held.erase(entry);
    }
}

std::vector<Bytes> release_all_held(HeldInputSet& held) {
    std::vector<Bytes> out;
    out.reserve(held.size());
    for (const HeldInput& e : held) {
        if (e.is_key())
            out.push_back(key_message(e.scan, e.vk, true, e.code != 0));
        else
            // Let go where the pointer is: the technician is gone, nothing to aim at.
            out.push_back(mouse_message(MouseAction::up(e.code).staying(), 0, 0));
    }
    held.clear();
    return out;
}

}  // namespace input
