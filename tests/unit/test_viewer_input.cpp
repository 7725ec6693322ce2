// The viewer view's input rules as tables over the event functions: what
// reaches the host for each pointer, button, wheel and key event, decoded
// from the messages the view sent.
#include <gtest/gtest.h>

#include <set>

#include "viewer_rig.h"
#include "mac/viewer.h"

namespace {

using viewer_rig::monitor;
using viewer_rig::Rig;
using Pos = std::pair<std::uint16_t, std::uint16_t>;

// ---- positions ----

TEST(ViewerInput, NormalisedPositions) {
    // One row per point: image is the fitted image's frame in view coordinates (x, y, width,
    // height), and toolbar says whether the toolbar is shown. In the 3-pixel image the middle
    // offset 1, out of a last offset of 2, gives 65535 / 2 = 32767.5, which rounds to 32768.
    // Points past the last pixel clamp to 65535, and points outside give no position. With the
    // toolbar shown, a point over it gives none even where the image lies beneath.
    struct Case {
        draw::Rect image;
        bool toolbar;
        double x, y;
        std::optional<Pos> want;
    } cases[] = {
        {{100, 44, 960, 540}, true, 100, 44, Pos{0, 0}},               // left and top edges
        {{100, 44, 960, 540}, true, 1059, 583, Pos{65535, 65535}},     // right-most column, bottom row
        {{100, 44, 960, 540}, true, 1059.5, 583.5, Pos{65535, 65535}}, // past the last pixel: at most 65535
        {{100, 44, 960, 540}, true, 1060, 300, std::nullopt},          // right of the image
        {{100, 44, 960, 540}, true, 99.9, 300, std::nullopt},
        {{100, 44, 960, 540}, true, 500, 43.9, std::nullopt},          // above it
        {{100, 44, 960, 540}, true, 500, 584, std::nullopt},           // below it
        {{10, 50, 3, 3}, true, 11, 51, Pos{32768, 32768}},             // half-way rounds away from zero
        {{10, 50, 1, 1}, true, 10.5, 50, Pos{32768, 0}},               // a one-pixel image
        {{0, -226, 1920, 1080}, true, 500, 30, std::nullopt},          // image under the toolbar
        {{0, -226, 1920, 1080}, false, 500, 30, Pos{17075, 15549}},    // no toolbar: the image is there
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viewer::image_position(c.image, c.toolbar, c.x, c.y), c.want) << "at (" << c.x << ", " << c.y << ")";
    }
}

// ---- pointer ----

TEST(ViewerInput, PointerMovesOncePerPositionAndSetsTheCursor) {
    // The default rig shows the 1920 x 1080 remote fitted into the view; the positions used here
    // put its corners at (0, 44) and (959, 583).
    Rig r;
    r.remote(1920, 1080);
    // Standard shape 1 is named "text" (see CursorNames), so each move over the image sets that
    // cursor.
    r.w.cursor = CursorShape{CursorShape::Standard{1}};
    viewwin::pointer_moved(r.w, 0, 44);
    // Rounds to the same (0, 0) as the last move, so no second Move is sent, though the cursor is
    // still set again.
    viewwin::pointer_moved(r.w, 0.0001, 44);  // within the same rounded position
    viewwin::pointer_moved(r.w, 959, 583);
    // Over the toolbar no Move goes out and the cursor falls back to "default"; pointer keeps the
    // last position sent.
    viewwin::pointer_moved(r.w, 500, 20);  // over the toolbar
    const auto m = r.mice();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].kind(), MouseAction::Move);
    EXPECT_EQ(m[0].x, 0);
    EXPECT_EQ(m[0].y, 0);
    EXPECT_EQ(m[1].x, 65535);
    EXPECT_EQ(m[1].y, 65535);
    EXPECT_EQ(r.w.pointer, (Pos{65535, 65535}));
    // There is one cursor entry per event, four in all, while only two events changed the host's
    // position.
    EXPECT_EQ(r.surface->cursors, (std::vector<std::string>{"text", "text", "text", "default"}));
}

// With fit off, layout must run again so image_frame takes the image's own size, wider than the
// view, and starts at x 0. Moving to the view's right edge then shifts the frame left by more than
// 400 to bring the hidden part into view.
TEST(ViewerInput, AtActualSizeThePointerPansTheImage) {
    Rig r;
    r.remote(1920, 1080);
    r.w.fit = false;
    viewwin::layout(r.w);
    EXPECT_EQ(r.w.image_frame.x, 0);
    viewwin::pointer_moved(r.w, 959, 583);
    EXPECT_LT(r.w.image_frame.x, -400) << "the image followed the pointer";
}

// ---- buttons ----

struct Click {
    double x, y;
    int button;
    bool down;
};

// Each case gets a fresh rig, so what one case holds pressed never carries into the next. A press
// reaches the host only inside the image and only for buttons 1 to 5. A release is sent only for a
// button the host saw pressed, and only once. When it falls outside the image, it is sent at the
// last position the host had.
TEST(ViewerInput, ButtonsInAndOutOfTheImage) {
    struct Case {
        const char* name;
        std::vector<Click> events;
        // Expected messages in order, as (MouseAction kind, button, normalised position).
        std::vector<std::tuple<std::uint8_t, std::uint8_t, Pos>> want;  // kind, button, position
    } cases[] = {
        {"left click in the image", {{0, 44, 1, true}, {959, 583, 1, false}},
         {{MouseAction::Down, 1, {0, 0}}, {MouseAction::Up, 1, {65535, 65535}}}},
        {"drag released over the toolbar ends at the last point inside", {{0, 44, 1, true}, {500, 20, 1, false}},
         {{MouseAction::Down, 1, {0, 0}}, {MouseAction::Up, 1, {0, 0}}}},
        {"right drag released outside", {{959, 583, 2, true}, {500, 600, 2, false}},
         {{MouseAction::Down, 2, {65535, 65535}}, {MouseAction::Up, 2, {65535, 65535}}}},
        {"middle and side buttons", {{0, 44, 3, true}, {0, 44, 3, false}, {0, 44, 4, true}, {0, 44, 5, true}},
         {{MouseAction::Down, 3, {0, 0}}, {MouseAction::Up, 3, {0, 0}}, {MouseAction::Down, 4, {0, 0}},
          {MouseAction::Down, 5, {0, 0}}}},
        {"a press outside sends nothing", {{500, 600, 2, true}, {500, 20, 1, true}}, {}},
        // A click that began elsewhere (title bar, toolbar gap, another window).
        {"a release the host never saw pressed", {{500, 600, 1, false}, {500, 600, 2, false}, {50, 20, 3, false}}, {}},
        {"released once, not twice", {{0, 44, 2, true}, {500, 600, 2, false}, {500, 600, 2, false}},
         {{MouseAction::Down, 2, {0, 0}}, {MouseAction::Up, 2, {0, 0}}}},
        {"only the held button is released", {{0, 44, 2, true}, {500, 600, 1, false}, {500, 600, 2, false}},
         {{MouseAction::Down, 2, {0, 0}}, {MouseAction::Up, 2, {0, 0}}}},
        {"no such button", {{0, 44, 0, true}, {0, 44, 6, true}}, {}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.remote(1920, 1080);
        for (const auto& e : c.events) viewwin::mouse_button(r.w, e.x, e.y, e.button, e.down);
        const auto m = r.mice();
        ASSERT_EQ(m.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < m.size(); ++i) {
            const auto& [kind, button, at] = c.want[i];
            EXPECT_EQ(m[i].kind(), kind) << c.name << " #" << i;
            EXPECT_EQ(m[i].button, button) << c.name << " #" << i;
            EXPECT_EQ((Pos{m[i].x, m[i].y}), at) << c.name << " #" << i;
        }
        // None of these events queues a toolbar action.
        EXPECT_TRUE(viewer_rig::take_actions().empty()) << c.name;
    }
}

// A toolbar item acts only when the left button is pressed and released over the same item. The
// press sets pressed_action, and the release clears it and redraws whatever the outcome. The rig
// here is 1600 x 900 with no remote set up, and nothing goes to the host either way.
TEST(ViewerInput, ToolbarButtonsActOnPressAndReleaseOverTheSameItem) {
    struct Case {
        const char* name;
        bool toolbar_shown;
        Click press, release;
        // The action expected, or none when the release misses the pressed item.
        std::optional<UiAction::ToolbarAction> want;
    } cases[] = {
        {"Encerrar", true, {1500, 20, 1, true}, {1500, 30, 1, false}, UiAction::ToolbarAction{7, 0}},
        {"pressed on Encerrar, released on Chat", true, {1500, 20, 1, true}, {1400, 20, 1, false}, std::nullopt},
        {"released below the button", true, {1500, 20, 1, true}, {1500, 37, 1, false}, std::nullopt},
        {"Monitor 2", true, {400, 20, 1, true}, {450, 20, 1, false}, UiAction::ToolbarAction{1, 1}},
        {"pressed on Monitor 1, released on Monitor 2", true, {200, 20, 1, true}, {400, 20, 1, false}, std::nullopt},
        {"the pull tab", false, {800, 5, 1, true}, {800, 10, 1, false}, UiAction::ToolbarAction{8, 0}},
    };
    for (const auto& c : cases) {
        Rig r(1600, 900);
        // Two monitors give the toolbar one button per monitor, which the Monitor 1 and Monitor 2
        // cases hit at x 200 and x 400.
        viewer::set_monitors(*r.shared, 0, {monitor(1920, 1080, true), monitor(1280, 1024)});
        // With the toolbar hidden, the last case hits the pull tab near the top edge.
        r.w.toolbar_shown = c.toolbar_shown;
        viewwin::mouse_button(r.w, c.press.x, c.press.y, 1, true);
        EXPECT_NE(r.w.pressed_action, toolbar::kNone) << c.name;
        const int redraws = r.surface->redraws;
        viewwin::mouse_button(r.w, c.release.x, c.release.y, 1, false);
        EXPECT_EQ(r.w.pressed_action, toolbar::kNone) << c.name;
        // The release must redraw so the pressed look goes away even when no action fires.
        EXPECT_GT(r.surface->redraws, redraws) << c.name;
        const auto actions = viewer_rig::take_actions();
        if (c.want) {
            ASSERT_EQ(actions.size(), 1u) << c.name;
            EXPECT_EQ(actions[0], UiAction(*c.want)) << c.name;
        } else {
            EXPECT_TRUE(actions.empty()) << c.name;
        }
        EXPECT_TRUE(r.sent().empty()) << c.name << ": nothing goes to the host";
    }
}

// Only button 1 works the toolbar: a right press over an item sets no pressed_action, queues no
// action and sends nothing.
TEST(ViewerInput, RightButtonOnTheToolbarIsNoToolbarClick) {
    Rig r(1600, 900);
    viewwin::mouse_button(r.w, 1500, 20, 2, true);
    viewwin::mouse_button(r.w, 1500, 20, 2, false);
    EXPECT_EQ(r.w.pressed_action, toolbar::kNone);
    EXPECT_TRUE(viewer_rig::take_actions().empty());
    EXPECT_TRUE(r.sent().empty());
}

// ---- wheel ----

TEST(ViewerInput, PreciseWheelAccumulatesFractions) {
    // Precise deltas are fractions that build up in wheel_accumulator. The first two 0.1 steps
    // send nothing; the third sends one WheelV of delta 1, not 120, and leaves 0.2 for the next
    // turn.
    Rig r;
    r.remote(1920, 1080);
    viewwin::wheel(r.w, 10, 100, 0, 0.1, true);
    viewwin::wheel(r.w, 10, 100, 0, 0.1, true);
    EXPECT_TRUE(r.sent().empty());
    viewwin::wheel(r.w, 10, 100, 0, 0.1, true);
    const auto m = r.mice();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].kind(), MouseAction::WheelV);
    EXPECT_EQ(m[0].delta, 1);
    EXPECT_NEAR(r.w.wheel_accumulator, 0.2, 1e-9);
}

// Line steps are 120 per line. Vertical keeps its sign and horizontal flips it, so dx -1 gives
// +120, and when both axes move the vertical message goes first. Deltas clamp to 32000, so 1000
// lines, 120000 in either direction, send 32000. Each message carries the position: x 480 in an
// image spanning 0..959 gives 480 * 65535 / 959 = 32801.7, rounded to 32802.
TEST(ViewerInput, WheelSignsAndLimits) {
    struct Case {
        const char* name;
        double dx, dy;
        bool precise;
        std::vector<std::pair<std::uint8_t, std::int16_t>> want;
    } cases[] = {
        {"one line down", 0, -1, false, {{MouseAction::WheelV, -120}}},
        {"one line up", 0, 1, false, {{MouseAction::WheelV, 120}}},
        {"horizontal is inverted", -1, 0, false, {{MouseAction::WheelH, 120}}},
        {"both, vertical first", 2, 1, false, {{MouseAction::WheelV, 120}, {MouseAction::WheelH, -240}}},
        {"horizontal is not accumulated", 0.2, 0, true, {}},
        {"clamped", -1000, 1000, false, {{MouseAction::WheelV, 32000}, {MouseAction::WheelH, 32000}}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.remote(1920, 1080);
        viewwin::wheel(r.w, 480, 300, c.dx, c.dy, c.precise);
        const auto m = r.mice();
        ASSERT_EQ(m.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].kind(), c.want[i].first) << c.name;
            EXPECT_EQ(m[i].delta, c.want[i].second) << c.name;
            EXPECT_EQ(m[i].x, 32802) << c.name;  // where the wheel turned
        }
    }
}

// At y 20 the wheel is over the toolbar, not the image. Nothing is sent, the half step already in
// the accumulator stays for later, and pointer stays empty.
TEST(ViewerInput, WheelOutsideTheImageIsDropped) {
    Rig r;
    r.remote(1920, 1080);
    r.w.wheel_accumulator = 0.5;
    viewwin::wheel(r.w, 480, 20, 0, 3, false);
    EXPECT_TRUE(r.sent().empty());
    EXPECT_EQ(r.w.wheel_accumulator, 0.5);
    EXPECT_FALSE(r.w.pointer) << "the wheel moves no pointer";
}

// ---- keys ----

struct KeyWant {
    std::uint16_t scan, vk;
    bool up, extended;
};

// Compares the key messages sent so far, in order, against want; a count mismatch ends the check
// at once, since ASSERT returns from this helper.
void expect_keys(Rig& r, const std::vector<KeyWant>& want, const char* name) {
    const auto k = r.keys();
    ASSERT_EQ(k.size(), want.size()) << name;
    for (std::size_t i = 0; i < k.size(); ++i) {
        EXPECT_EQ(k[i].scan, want[i].scan) << name << " #" << i;
        EXPECT_EQ(k[i].vk, want[i].vk) << name << " #" << i;
        EXPECT_EQ(k[i].up(), want[i].up) << name << " #" << i;
        EXPECT_EQ(k[i].extended(), want[i].extended) << name << " #" << i;
    }
}

// Key code 0 has the row 0x1E / 0x41. Every down is sent again, but held_keys lists the code only
// once, and a single up both sends the release and clears it.
TEST(ViewerInput, HoldingAKeyRepeatsItsDown) {
    Rig r;
    for (int i = 0; i < 3; ++i) viewwin::key(r.w, 0, true);
    EXPECT_EQ(r.w.held_keys, (std::vector<std::uint16_t>{0}));
    viewwin::key(r.w, 0, false);
    EXPECT_TRUE(r.w.held_keys.empty());
    expect_keys(r, {{0x1E, 0x41, false, false}, {0x1E, 0x41, false, false}, {0x1E, 0x41, false, false}, {0x1E, 0x41, true, false}}, "A");
}

TEST(ViewerInput, KeysOutsideTheTableAreNotSentAndStrayUpsAre) {
    Rig r;
    // Codes with no table row, like these three, send nothing and are not recorded as held.
    viewwin::key(r.w, 63, true);   // Fn
    viewwin::key(r.w, 105, true);  // F13
    viewwin::key(r.w, 81, true);   // keypad =
    EXPECT_TRUE(r.w.held_keys.empty());
    // An up for a code that has a row is sent even though no down was seen, so this release is the
    // only message.
    viewwin::key(r.w, 36, false);  // Return up, never seen down
    expect_keys(r, {{0x1C, 0x0D, true, false}}, "stray up");
}

// Command (55) goes out as the control row 0x1D / 0xA2, so Command-Q reaches the host as
// Control-Q. Only Q's release is reported, so 55 stays in held_keys.
TEST(ViewerInput, CommandQGoesToTheHostAsControlQ) {
    Rig r;
    viewwin::modifier_changed(r.w, 55, true);
    viewwin::key(r.w, 12, true);
    viewwin::key(r.w, 12, false);
    expect_keys(r, {{0x1D, 0xA2, false, false}, {0x10, 0x51, false, false}, {0x10, 0x51, true, false}}, "Command-Q");
    EXPECT_EQ(r.w.held_keys, (std::vector<std::uint16_t>{55}));
}

// modifier_changed takes codes 54 to 62 as modifiers. Caps Lock (57) in that run has its own rule,
// tested below, and so has no row in this table.
TEST(ViewerInput, ModifierKeys) {
    // The run of codes both the rules and the window take for modifiers.
    EXPECT_EQ(viewer::kFirstModifier, 54);
    EXPECT_EQ(viewer::kLastModifier, 62);
    EXPECT_EQ(viewer::kCapsLock, 57);
    // Codes 55 and 59 share one row; 54, 61 and 62 carry the extended flag.
    struct Case {
        std::uint16_t code;
        KeyWant key;
    } cases[] = {
        {54, {0x1D, 0xA3, false, true}}, {55, {0x1D, 0xA2, false, false}}, {56, {0x2A, 0xA0, false, false}},
        {58, {0x38, 0xA4, false, false}}, {59, {0x1D, 0xA2, false, false}}, {60, {0x36, 0xA1, false, false}},
        {61, {0x38, 0xA5, false, true}}, {62, {0x1D, 0xA3, false, true}},
    };
    for (const auto& c : cases) {
        Rig r;
        viewwin::modifier_changed(r.w, c.code, true);
        EXPECT_EQ(r.w.held_keys, (std::vector<std::uint16_t>{c.code}));
        viewwin::modifier_changed(r.w, c.code, false);
        EXPECT_TRUE(r.w.held_keys.empty());
        // The release must match the press except for the up flag.
        KeyWant up = c.key;
        up.up = true;
        expect_keys(r, {c.key, up}, std::to_string(c.code).c_str());
    }
}

// Each report with down set sends a whole down-and-up, one per toggle. The report with down false
// sends nothing, and the key is never held. Fn (63) and a non-modifier code (0) passed here send
// nothing.
TEST(ViewerInput, CapsLockSendsAWholePressPerToggle) {
    Rig r;
    viewwin::modifier_changed(r.w, 57, true);
    viewwin::modifier_changed(r.w, 57, false);  // its release: nothing
    viewwin::modifier_changed(r.w, 57, true);
    expect_keys(r, {{0x3A, 0x14, false, false}, {0x3A, 0x14, true, false}, {0x3A, 0x14, false, false}, {0x3A, 0x14, true, false}}, "Caps Lock");
    EXPECT_TRUE(r.w.held_keys.empty());
    viewwin::modifier_changed(r.w, 63, true);  // Fn
    viewwin::modifier_changed(r.w, 0, true);   // not a modifier
    EXPECT_TRUE(r.sent().empty());
}

TEST(ViewerInput, ReleasingHeldKeysInOrder) {
    Rig r;
    viewwin::key(r.w, 56, true);
    viewwin::key(r.w, 0, true);
    viewwin::key(r.w, 123, true);
    r.w.held_keys.push_back(63);  // no row: dropped
    (void)r.sent();
    // Earlier downs were drained by the sent() call above, so only the releases are checked. They
    // come in press order; code 63 has no row and is skipped, and the list ends empty.
    viewwin::release_held_keys(r.w);
    expect_keys(r, {{0x2A, 0xA0, true, false}, {0x1E, 0x41, true, false}, {0x4B, 0x25, true, true}}, "release");
    EXPECT_TRUE(r.w.held_keys.empty());
}

// ---- tables ----

TEST(ViewerKeys, KeyTable) {
    // 103 rows with 103 distinct mac_key_code values means no code has two rows. Each listed code
    // has none, and find_key returns nullptr for it.
    const auto& t = viewer::key_table();
    EXPECT_EQ(t.size(), 103u);
    std::set<std::uint16_t> codes;
    for (const auto& row : t) codes.insert(row.mac_key_code);
    EXPECT_EQ(codes.size(), 103u) << "one row per key code";
    for (std::uint16_t absent : {52, 63, 64, 66, 68, 70, 72, 73, 74, 77, 79, 80, 81, 90, 93, 102, 104, 105, 106, 107,
                                 108, 110, 112, 113, 127})
        EXPECT_EQ(viewer::find_key(absent), nullptr) << absent;
    // Spot checks of single rows: code, scan code, extended flag and virtual key.
    struct Row {
        std::uint16_t code, scan;
        std::uint8_t ext;
        std::uint16_t vk;
    } rows[] = {
        {0, 0x1E, 0, 0x41},  {10, 0x56, 0, 0xE2}, {24, 0x0D, 0, 0xBB}, {36, 0x1C, 0, 0x0D}, {50, 0x29, 0, 0xC0},
        {51, 0x0E, 0, 0x08}, {53, 0x01, 0, 0x1B}, {71, 0x45, 0, 0x90}, {75, 0x35, 1, 0x6F}, {76, 0x1C, 1, 0x0D},
        {94, 0x73, 0, 0xC1}, {95, 0x7E, 0, 0xC2}, {114, 0x52, 1, 0x2D}, {117, 0x53, 1, 0x2E}, {126, 0x48, 1, 0x26},
    };
    for (const auto& row : rows) {
        const KeyMapEntry* e = viewer::find_key(row.code);
        ASSERT_NE(e, nullptr) << row.code;
        EXPECT_EQ(e->scan, row.scan) << row.code;
        EXPECT_EQ(e->extended, row.ext) << row.code;
        EXPECT_EQ(e->vk, row.vk) << row.code;
    }
}

// mac_key_from_x turns an X keycode into the key table's code for the same key, and gives an empty
// result for keycodes with no key in the table.
TEST(ViewerKeys, XKeycodesFindTheSamePhysicalKey) {
    struct Case {
        std::uint16_t x, mac;
    } cases[] = {
        {38, 0},    {24, 12},   {52, 6},    {10, 18},   {19, 29},   {49, 50},   {94, 10},   {51, 42},
        {133, 55},  {134, 54},  {64, 58},   {108, 61},  {37, 59},   {105, 62},  {50, 56},   {62, 60},
        {66, 57},   {36, 36},   {104, 76},  {22, 51},   {119, 117}, {118, 114}, {110, 115}, {115, 119},
        {112, 116}, {117, 121}, {111, 126}, {116, 125}, {113, 123}, {114, 124}, {67, 122},  {76, 109},
        {95, 103},  {96, 111},  {90, 82},   {91, 65},   {106, 75},  {63, 67},   {77, 71},   {9, 53},
    };
    for (const auto& c : cases) EXPECT_EQ(viewer::mac_key_from_x(c.x), c.mac) << "X keycode " << c.x;
    for (std::uint16_t none : {0, 8, 78, 107, 127, 135, 125, 121, 300})
        EXPECT_FALSE(viewer::mac_key_from_x(none)) << "X keycode " << none;
}

// Below evdev 89 the evdev key numbers are the PC's set-1 scan codes, so
// each X keycode there must come out as scan code keycode - 8, unprefixed:
// that checks both tables against each other key by key.
TEST(ViewerKeys, XKeycodesAgreeWithTheScanCodes) {
    // Walks every X keycode below 256. Each mapped keycode must give a code no other keycode
    // gives, and that code must have a row. In the low range the row's scan code must be the
    // keycode less 8, unextended: X 38 gives code 0, whose row has scan 0x1E = 30.
    std::set<std::uint16_t> macs;
    int mapped = 0;
    for (std::uint16_t x = 0; x < 256; ++x) {
        const auto mac = viewer::mac_key_from_x(x);
        if (!mac) continue;
        ++mapped;
        EXPECT_TRUE(macs.insert(*mac).second) << "two keys give " << *mac;
        const KeyMapEntry* row = viewer::find_key(*mac);
        ASSERT_NE(row, nullptr) << "X keycode " << x << " gives " << *mac << ", which has no row";
        if (x - 8 <= 88) {
            EXPECT_EQ(row->scan, x - 8) << "X keycode " << x;
            EXPECT_EQ(row->extended, 0) << "X keycode " << x;
        }
    }
    // At least 100 of the 103 rows must be reachable from an X keycode.
    EXPECT_GE(mapped, 100);
    // Keycodes in this list do not follow the keycode-less-8 rule, so each is listed with its own
    // scan code, always extended.
    struct Extended {
        std::uint16_t x, scan;
    } extended[] = {{104, 0x1C}, {105, 0x1D}, {106, 0x35}, {108, 0x38}, {110, 0x47}, {111, 0x48}, {112, 0x49},
                    {113, 0x4B}, {114, 0x4D}, {115, 0x4F}, {116, 0x50}, {117, 0x51}, {118, 0x52}, {119, 0x53}};
    for (const auto& e : extended) {
        const KeyMapEntry* row = viewer::find_key(*viewer::mac_key_from_x(e.x));
        EXPECT_EQ(row->scan, e.scan) << "X keycode " << e.x;
        EXPECT_EQ(row->extended, 1) << "X keycode " << e.x;
    }
}

// Shapes with no matching name, the hidden cursor and bitmap cursors all come out as "default".
TEST(ViewerKeys, CursorNames) {
    using S = CursorShape;
    const std::pair<S, const char*> cases[] = {
        {S{S::Standard{0}}, "default"},      {S{S::Standard{1}}, "text"},      {S{S::Standard{2}}, "default"},
        {S{S::Standard{3}}, "crosshair"},    {S{S::Standard{4}}, "default"},   {S{S::Standard{6}}, "default"},
        {S{S::Standard{7}}, "ew-resize"},    {S{S::Standard{8}}, "ns-resize"}, {S{S::Standard{9}}, "grab"},
        {S{S::Standard{10}}, "not-allowed"}, {S{S::Standard{11}}, "pointer"},  {S{S::Standard{12}}, "default"},
        {S{S::Hidden{}}, "default"},         {S{S::Bitmap{}}, "default"},
    };
    for (const auto& [shape, name] : cases) EXPECT_EQ(viewer::cursor_name(shape), name);
}

}  // namespace
