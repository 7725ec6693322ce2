/*
 * Checks how mouse and key messages are written as bytes, how they are parsed back, and how the
 * held-input set tracks presses so they can be released later. A mouse message is 9 bytes: 3, the
 * action byte, x and y as little-endian 16-bit values, a button byte, and a little-endian 16-bit
 * wheel delta. A key message is 6 bytes: 4, the scan code and the virtual key (both
 * little-endian), and a flag byte with bit 0 for up and bit 1 for extended. track_held and
 * release_all_held share one HeldInputSet: track_held adds or removes an entry for each message,
 * and release_all_held empties the set and returns the messages that undo it.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Produces spaced uppercase hex, so a failed comparison shows which byte differs; for example, {3,
// 0x80} becomes "03 80".
std::string hex(const Bytes& b) {
    std::string s;
    for (auto c : b) {
        static const char* d = "0123456789ABCDEF";
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes key_down(std::uint16_t scan, std::uint16_t vk, bool ext = false) {
    return input::key_message(scan, vk, false, ext);
}
Bytes key_up(std::uint16_t scan, std::uint16_t vk, bool ext = false) {
    return input::key_message(scan, vk, true, ext);
}
// Presses and releases happen at a fixed 100,200. The held set matches buttons by number, so a
// later release at another position still undoes them.
Bytes button_down(std::uint8_t b) { return input::mouse_message(MouseAction::down(b), 100, 200); }
Bytes button_up(std::uint8_t b) { return input::mouse_message(MouseAction::up(b), 100, 200); }

}  // namespace

// The action byte is the kind plus 0x80 for stay. The button is filled in only for down and up,
// and the delta only for the two wheels: -120 is 0xFF88, written as 88 FF.
TEST(InputEncode, MouseMessages) {
    struct Case {
        const char* what;
        MouseAction action;
        std::uint16_t x, y;
        Bytes want;
    } cases[] = {
        {"move", MouseAction::move(), 10, 20, {3, 0, 0x0A, 0, 0x14, 0, 0, 0, 0}},
        {"move far corner", MouseAction::move(), 0xFFFF, 0x1234, {3, 0, 0xFF, 0xFF, 0x34, 0x12, 0, 0, 0}},
        {"left down", MouseAction::down(1), 0x0102, 0x0304, {3, 1, 0x02, 0x01, 0x04, 0x03, 1, 0, 0}},
        {"middle up", MouseAction::up(3), 7, 8, {3, 2, 7, 0, 8, 0, 3, 0, 0}},
        {"button 5 down", MouseAction::down(5), 0, 0, {3, 1, 0, 0, 0, 0, 5, 0, 0}},
        {"wheel v -120", MouseAction::wheel_v(-120), 0, 0, {3, 3, 0, 0, 0, 0, 0, 0x88, 0xFF}},
        {"wheel v -1", MouseAction::wheel_v(-1), 1, 1, {3, 3, 1, 0, 1, 0, 0, 0xFF, 0xFF}},
        {"wheel v 240", MouseAction::wheel_v(240), 0, 0, {3, 3, 0, 0, 0, 0, 0, 0xF0, 0x00}},
        {"wheel h -32000", MouseAction::wheel_h(-32000), 0, 0, {3, 4, 0, 0, 0, 0, 0, 0x00, 0x83}},
        {"wheel h 32000", MouseAction::wheel_h(32000), 0, 0, {3, 4, 0, 0, 0, 0, 0, 0x00, 0x7D}},
        // The stay bit travels in the kind byte; button and delta still go by the kind.
        {"stay move", MouseAction::move().staying(), 5, 6, {3, 0x80, 5, 0, 6, 0, 0, 0, 0}},
        {"stay right up", MouseAction::up(2).staying(), 5, 6, {3, 0x82, 5, 0, 6, 0, 2, 0, 0}},
        {"stay left down", MouseAction::down(1).staying(), 0, 0, {3, 0x81, 0, 0, 0, 0, 1, 0, 0}},
        {"stay wheel v", MouseAction::wheel_v(-240).staying(), 9, 9, {3, 0x83, 9, 0, 9, 0, 0, 0x10, 0xFF}},
        {"stay wheel h", MouseAction::wheel_h(1).staying(), 0, 0, {3, 0x84, 0, 0, 0, 0, 0, 1, 0}},
        // Stray packed fields are not leaked into the fields their kind does not use.
        {"move ignores button/delta", MouseAction::make(0, 7, 55), 0, 0, {3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"down ignores delta", MouseAction::make(1, 2, -1), 0, 0, {3, 1, 0, 0, 0, 0, 2, 0, 0}},
        {"wheel ignores button", MouseAction::make(3, 9, 120), 0, 0, {3, 3, 0, 0, 0, 0, 0, 0x78, 0}},
        {"unknown kind", MouseAction::make(5, 9, 9), 1, 2, {3, 5, 1, 0, 2, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(input::mouse_message(c.action, c.x, c.y)), hex(c.want)) << c.what;
}

TEST(InputEncode, MouseActionPacking) {
    constexpr MouseAction a = MouseAction::wheel_h(-300);
    // packed keeps the kind and stay bit in the low byte, the button in the next byte and the
    // delta in the top 16 bits. Since -300 is 0xFED4, wheel_h(-300) packs to 0xFED40004, and
    // down(4).staying() packs to 0x04 << 8 | 0x81, which is 0x0481.
    static_assert(a.packed == 0xFED40004u);
    static_assert(a.kind() == MouseAction::WheelH && a.delta() == -300 && !a.stays());
    constexpr MouseAction b = MouseAction::down(4).staying();
    static_assert(b.packed == 0x0481u && b.kind() == MouseAction::Down && b.button() == 4 && b.stays());
}

// The scan code and virtual key are written low byte first, so 0x1234 becomes 34 12. The flag byte
// runs from 0 to 3 over the four up and extended combinations.
TEST(InputEncode, KeyMessages) {
    struct Case {
        std::uint16_t scan, vk;
        bool up, ext;
        Bytes want;
    } cases[] = {
        {0x1E, 0x41, false, false, {4, 0x1E, 0, 0x41, 0, 0}},
        {0x2A, 0x10, true, false, {4, 0x2A, 0, 0x10, 0, 1}},
        {0x48, 0x26, false, true, {4, 0x48, 0, 0x26, 0, 2}},
        {0x1D, 0xA3, true, true, {4, 0x1D, 0, 0xA3, 0, 3}},
        {0x1234, 0xBEEF, false, false, {4, 0x34, 0x12, 0xEF, 0xBE, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(input::key_message(c.scan, c.vk, c.up, c.ext)), hex(c.want))
            << c.scan << " " << c.up << " " << c.ext;
}

// Covers every known kind, with and without stay, across the delta extremes. Button 3 survives
// only for down and up, and the delta only for the wheels. The parsed action byte keeps the stay
// bit, while kind() and stays() split it apart.
TEST(InputDecode, MouseRoundTrip) {
    const std::uint8_t kinds[] = {0, 1, 2, 3, 4};
    const std::int16_t deltas[] = {-32768, -120, -1, 0, 1, 120, 32767};
    for (std::uint8_t kind : kinds)
        for (bool stay : {false, true})
            for (std::int16_t d : deltas) {
                MouseAction a = MouseAction::make(kind, 3, d);
                if (stay) a = a.staying();
                auto m = input::parse_mouse(input::mouse_message(a, 0xABCD, 0x0102));
                ASSERT_TRUE(m) << int(kind);
                EXPECT_EQ(m->action, a.kind_byte());
                EXPECT_EQ(m->kind(), kind);
                EXPECT_EQ(m->stays(), stay);
                EXPECT_EQ(m->x, 0xABCD);
                EXPECT_EQ(m->y, 0x0102);
                const bool has_button = kind == 1 || kind == 2;
                const bool has_delta = kind == 3 || kind == 4;
                EXPECT_EQ(m->button, has_button ? 3 : 0);
                EXPECT_EQ(m->delta, has_delta ? d : 0);
            }
}

TEST(InputDecode, KeyRoundTrip) {
    for (bool up : {false, true})
        for (bool ext : {false, true}) {
            // 0xE05B uses both scan bytes, so the round trip shows the scan code is not cut to one
            // byte.
            auto k = input::parse_key(input::key_message(0xE05B, 0x005B, up, ext));
            ASSERT_TRUE(k);
            EXPECT_EQ(k->scan, 0xE05B);
            EXPECT_EQ(k->vk, 0x005B);
            EXPECT_EQ(k->up(), up);
            EXPECT_EQ(k->extended(), ext);
        }
    // Flag bits beyond the two known ones are kept but do not disturb them.
    auto k = input::parse_key(Bytes{4, 1, 0, 2, 0, 0xFC});
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->up());
    EXPECT_FALSE(k->extended());
}

// A parser accepts only its exact length and its own kind byte. Every shorter prefix, one extra
// trailing byte, or the other message's kind byte gives nothing.
TEST(InputDecode, RejectsWrongSizeOrKind) {
    const Bytes mouse = input::mouse_message(MouseAction::down(1), 1, 2);
    const Bytes key = input::key_message(0x1E, 0x41, false, false);
    for (std::size_t n = 0; n < mouse.size(); ++n)
        EXPECT_FALSE(input::parse_mouse(ByteView(mouse).first(n))) << n;
    for (std::size_t n = 0; n < key.size(); ++n)
        EXPECT_FALSE(input::parse_key(ByteView(key).first(n))) << n;

    Bytes long_mouse = mouse;
    long_mouse.push_back(0);
    Bytes long_key = key;
    long_key.push_back(0);
    EXPECT_FALSE(input::parse_mouse(long_mouse));
    EXPECT_FALSE(input::parse_key(long_key));

    Bytes wrong = mouse;
    wrong[0] = 4;
    EXPECT_FALSE(input::parse_mouse(wrong));
    wrong = key;
    wrong[0] = 3;
    EXPECT_FALSE(input::parse_key(wrong));
}

TEST(InputHeld, KeyDownUpPairs) {
    HeldInputSet held;
    input::track_held(held, key_down(0x2A, 0x10));
    EXPECT_EQ(held.size(), 1u);
    input::track_held(held, key_up(0x2A, 0x10));
    EXPECT_TRUE(held.empty());

    // An up differing in any of scan, virtual key or extended flag is another key.
    struct Up {
        std::uint16_t scan, vk;
        bool ext;
    } misses[] = {{0x1D, 0x11, false}, {0x1C, 0xA2, true}, {0x1D, 0xA2, false}};
    // Each miss differs from the held Right Control in exactly one field, so the up leaves the key
    // held, and release_all_held then produces the exact extended up for it.
    for (const auto& u : misses) {
        HeldInputSet h;
        input::track_held(h, key_down(0x1D, 0xA2, true));
        input::track_held(h, key_up(u.scan, u.vk, u.ext));
        ASSERT_EQ(h.size(), 1u);
        auto out = input::release_all_held(h);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(hex(out[0]), hex(key_up(0x1D, 0xA2, true)));
        EXPECT_TRUE(h.empty());
    }
}

TEST(InputHeld, RepeatedDownsGiveOneRelease) {
    HeldInputSet held;
    for (int i = 0; i < 3; ++i) {
        input::track_held(held, key_down(0x1E, 0x41));  // auto-repeat
        input::track_held(held, button_down(1));
    }
    // Repeated downs of the same key or button keep one entry each, so three rounds leave two
    // entries. Releasing empties the set, and a second call has nothing to return.
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(input::release_all_held(held).size(), 2u);
    EXPECT_TRUE(input::release_all_held(held).empty());
}

TEST(InputHeld, WhatCountsAsAPressOrRelease) {
    struct Case {
        const char* what;
        Bytes message;
        std::size_t held_after;  // starting from an empty set
    } cases[] = {
        {"left down", button_down(1), 1},
        {"stay down: the injector presses it too", input::mouse_message(MouseAction::down(2).staying(), 0, 0), 1},
        {"button up of nothing", button_up(1), 0},
        {"move", input::mouse_message(MouseAction::move(), 1, 1), 0},
        {"stay move", input::mouse_message(MouseAction::move().staying(), 1, 1), 0},
        {"wheel", input::mouse_message(MouseAction::wheel_v(120), 1, 1), 0},
        {"unknown action 5", {3, 5, 0, 0, 0, 0, 1, 0, 0}, 0},
        {"key down", key_down(0x10, 0x51), 1},
        {"key up of nothing", key_up(0x10, 0x51), 0},
        // The injector acts only on whole messages; neither may the record.
        {"7-byte mouse", {3, 1, 0, 0, 0, 0, 1}, 0},
        {"8-byte mouse", {3, 1, 0, 0, 0, 0, 1, 0}, 0},
        {"10-byte mouse", {3, 1, 0, 0, 0, 0, 1, 0, 0, 0}, 0},
        {"5-byte key", {4, 0x10, 0, 0x51, 0}, 0},
        {"7-byte key", {4, 0x10, 0, 0x51, 0, 0, 0}, 0},
        {"other kind, key size", {5, 0x10, 0, 0x51, 0, 0}, 0},
        {"other kind, mouse size", {1, 1, 0, 0, 0, 0, 1, 0, 0}, 0},
        {"empty", {}, 0},
        {"kind only", {3}, 0},
    };
    // Each case starts from an empty set, so an up never has anything to remove and only downs can
    // raise the count. A staying down still counts, while moves, wheels, unknown actions and any
    // message of the wrong length or kind change nothing.
    for (const auto& c : cases) {
        HeldInputSet held;
        input::track_held(held, c.message);
        EXPECT_EQ(held.size(), c.held_after) << c.what;
    }

    // A truncated up must not drop a press that the injector still holds.
    HeldInputSet held;
    input::track_held(held, button_down(3));
    // This 7-byte button-3 up is ignored, so the press stays held. The whole staying up at 0,0
    // then removes it, even though the press was at 100,200.
    input::track_held(held, Bytes{3, 2, 0, 0, 0, 0, 3});
    EXPECT_EQ(held.size(), 1u);
    input::track_held(held, input::mouse_message(MouseAction::up(3).staying(), 0, 0));
    EXPECT_TRUE(held.empty());
}

TEST(InputHeld, ReleaseAllOrderAndBytes) {
    HeldInputSet held;
    input::track_held(held, key_down(0x2A, 0x10));        // Shift
    input::track_held(held, button_down(2));              // right
    input::track_held(held, key_down(0x1D, 0xA3, true));  // right Control
    input::track_held(held, button_down(1));              // left
    input::track_held(held, key_down(0x1E, 0x41));        // A

    // Buttons come out in button-number order (1 before 2, though 2 went down first), with the
    // stay bit and a zero position. Keys come out as 1E, 2A, then the extended 1D, which is not
    // press order, each with the up bit set.
    auto out = input::release_all_held(held);
    EXPECT_TRUE(held.empty());
    std::vector<std::string> got;
    for (const auto& m : out) got.push_back(hex(m));
    // Buttons first, so they come up under the modifiers they went down with;
    // every button up keeps the pointer where it is.
    const std::vector<std::string> want = {
        "03 82 00 00 00 00 01 00 00",
        "03 82 00 00 00 00 02 00 00",
        "04 1E 00 41 00 01",
        "04 2A 00 10 00 01",
        "04 1D 00 A3 00 03",
    };
    EXPECT_EQ(got, want);
}

// With a fixed seed, random button downs and key downs and ups build a set. Replaying its releases
// into a copy must empty the copy, so each release removes an entry and none is missed.
TEST(InputHeld, ReleasesUndoEveryPress) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        HeldInputSet held;
        for (int i = 0; i < 40; ++i) {
            if (rng() % 3 == 0)
                input::track_held(held, button_down(static_cast<std::uint8_t>(rng() % 6)));
            else
                input::track_held(held, input::key_message(static_cast<std::uint16_t>(rng() % 8),
                                                           static_cast<std::uint16_t>(rng() % 4),
                                                           rng() % 4 == 0, rng() % 2 == 0));
        }
        HeldInputSet copy = held;
        for (const auto& m : input::release_all_held(held)) input::track_held(copy, m);
        EXPECT_TRUE(copy.empty()) << round;
    }
}

// Distinct key downs past MAX_HELD are not added, and the earliest ones stay, so key 0's up still
// removes an entry and frees one slot.
TEST(InputHeld, BoundedAgainstEndlessDistinctDowns) {
    HeldInputSet held;
    for (std::uint32_t i = 0; i < input::MAX_HELD + 100; ++i)
        input::track_held(held, key_down(static_cast<std::uint16_t>(i), 0x41));
    EXPECT_EQ(held.size(), input::MAX_HELD);
    // Releases still work when full.
    input::track_held(held, key_up(0, 0x41));
    EXPECT_EQ(held.size(), input::MAX_HELD - 1);
    EXPECT_EQ(input::release_all_held(held).size(), input::MAX_HELD - 1);
}

TEST(InputHeld, GarbageNeverCrashes) {
    std::mt19937 rng(42);
    HeldInputSet held;
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 11, so both exact sizes and near misses occur. Half the messages
        // get kind 3 or 4, so many of them reach the parsers' field checks instead of failing on
        // the kind byte.
        Bytes m(rng() % 12);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        if (!m.empty() && rng() % 2) m[0] = static_cast<std::uint8_t>(3 + rng() % 2);
        input::track_held(held, m);
        (void)input::parse_mouse(m);
        (void)input::parse_key(m);
    }
    EXPECT_LE(held.size(), input::MAX_HELD);
    // Whatever garbage built the set, each release it yields must parse as a mouse or key message.
    for (const auto& m : input::release_all_held(held))
        EXPECT_TRUE(input::parse_mouse(m) || input::parse_key(m));
}
