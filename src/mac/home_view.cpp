// The home view's mouse rules, apart from the toolkit that delivers the events.
#include "mac/home.h"

namespace home {

namespace {

// The release acts on the item the press went down on, and on nothing else.
bool same_item(const HomeHit& press, const HomeHit& release) {
    // Different codes never match. Sidebar items must also share `sub`, and codes from `kListRow`
    // through `kRecentMenu` must share `row`; that range check relies on how those codes are
    // numbered.
    if (press.code != release.code) return false;
    if (press.code == hit::kSidebar) return press.sub == release.sub;
    if (press.code >= hit::kListRow && press.code <= hit::kRecentMenu) return press.row == release.row;
    return true;
}

}  // namespace

// Drag areas and list rows act on the press itself, and a list row reports a double click when
// `click_count` is above 1. Any other hit is only recorded as pressed, and the action waits for
// `mouse_up`.
ViewResponse mouse_down(HomeState& s, double x, double y, int click_count, Clock::time_point now) {
    const HomeHit h = draw::hit_test_home(s, x, y);
    ViewResponse out;
    switch (h.code) {
        case hit::kDrag:
            out.drag = true;
            break;
        case hit::kListRow:
            out.action = UiAction::RowClick{h.row, click_count > 1};
            break;
        case hit::kNone:
            break;
        default:
            s.pressed = h;
            s.pressed_at = now;
            // The secondary label is kept at press time so `mouse_up` can tell whether the button
            // changed meaning during the press.
            s.pressed_label = s.secondary_label;
            out.redraw = true;
            break;
    }
    return out;
}

ViewResponse mouse_up(HomeState& s, double x, double y) {
    const HomeHit press = s.pressed;
    if (press.code == hit::kNone) return {};
    // The press is cleared before the release hit test, and a redraw is asked for whatever
    // happens, so the pressed look always goes away.
    s.pressed = HomeHit{};
    ViewResponse out;
    out.redraw = true;
    const HomeHit release = draw::hit_test_home(s, x, y);
    // "Recusar" that became "Encerrar" under the press ends nothing.
    const bool changed_under = press.code == hit::kSecondary && s.secondary_label != s.pressed_label;
    if (same_item(press, release) && !changed_under)
        out.action = UiAction::HomeButton{release.code, release.sub, release.row, s.pressed_at};
    return out;
}

ViewResponse right_mouse_down(const HomeState& s, double x, double y) {
    const HomeHit h = draw::hit_test_home(s, x, y);
    ViewResponse out;
    // The row menu opens from a list row or from a recent row's button or menu glyph, at the click
    // point. The press state is left alone.
    if (h.code == hit::kListRow || h.code == hit::kRecentConnect || h.code == hit::kRecentMenu)
        out.action = UiAction::RowMenu{h.row, x, y};
    return out;
}

ViewResponse cancel_press(HomeState& s) {
    // Without a press there is nothing to undo; otherwise the press is cleared and a redraw is
    // asked for.
    if (s.pressed.code == hit::kNone) return {};
    s.pressed = HomeHit{};
    return ViewResponse{std::nullopt, false, true};
}

}  // namespace home
