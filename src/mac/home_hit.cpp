// Which item of the home window is under a point.
#include <algorithm>

#include "mac/home.h"
#include "mac/home_layout.h"

namespace draw {

namespace {

using namespace home::layout;

// Items that need neither a sidebar page nor a history row carry sub and row as zero.
HomeHit code(std::uint8_t c) { return HomeHit{c, 0, 0}; }

HomeHit none() { return code(hit::kNone); }

// Entries are 38 high and 46 apart, so a point in the 8-unit gap is none; for example, y = 238
// lies past entry 0 (196 to 234) and before entry 1 (from 242).
HomeHit sidebar(double x, double y) {
    for (std::uint8_t i = 0; i < 5; ++i)
        if (contains(sidebar_entry(i), x, y)) return HomeHit{hit::kSidebar, i, 0};
    return none();
}

HomeHit home_page(const HomeState& s, double x, double y) {
    // The copy buttons follow the text as measured by copy_button_x, the same measure the painter
    // uses, so each click lands where the button is drawn.
    const Rect copy_id{copy_button_x(home::id_text(s), kIdFont), kCopyIdY, kCopySide, kCopySide};
    if (contains(copy_id, x, y)) return code(hit::kCopyId);
    const Rect copy_password{copy_button_x(s.access_password, kPasswordFont), kCopyPasswordY, kCopySide, kCopySide};
    if (contains(copy_password, x, y)) return code(hit::kCopyPassword);
    if (contains(kConnect, x, y)) return code(hit::kConnect);
    if (shows_accept(s.button_mode) && contains(kAccept, x, y)) return code(hit::kAccept);
    if (shows_secondary(s.button_mode) && contains(kSecondary, x, y)) return code(hit::kSecondary);
    if (contains(kSeeAll, x, y)) return code(hit::kSeeAll);

    // Only the recent rows the card draws can be hit: at most three, and fewer when the history is
    // shorter.
    const std::size_t count = std::min(s.history_entries.size(), home::kRecentRowsShown);
    for (std::size_t r = 0; r < count; ++r) {
        if (contains(recent_connect(r), x, y)) return HomeHit{hit::kRecentConnect, 0, r};
        if (contains(recent_menu(r), x, y)) return HomeHit{hit::kRecentMenu, 0, r};
    }
    return none();
}

HomeHit list_page(const HomeState& s, double x, double y) {
    if (!contains(kListArea, x, y)) return none();
    // A point in kListArea has y at or above kListTop, so k is never negative; for example, y =
    // 300 gives (300 − 264) / 36 = 1, the second row.
    const auto k = static_cast<std::size_t>((y - kListTop) / kListRowHeight);
    // Only the rows that are drawn: the area reaches below the ninth.
    if (k >= list_rows_shown(s)) return none();
    const auto rows = home::list_rows(s);
    if (k >= rows.size()) return none();
    // On page 2 the rows skip unnamed entries, so the hit carries the history index, not k.
    return HomeHit{hit::kListRow, 0, rows[k].first};
}

HomeHit settings_page(const HomeState&, double x, double y) {
    if (contains(kSave, x, y)) return code(hit::kSave);
    if (contains(kCancel, x, y)) return code(hit::kCancel);
    if (contains(kStartWithMac, x, y)) return code(hit::kStartWithMac);
    return none();
}

}  // namespace

HomeHit hit_test_home(const HomeState& s, double x, double y) {
    // A release dragged out of the window is over none of its items.
    if (!contains({0, 0, kHomeWidth, kHomeHeight}, x, y)) return none();
    if (y < kTopBarHeight) {
        // Hide is checked before minimise because kHideX lies right of kMinimiseX; x = 900 is
        // hide, and x = 850 is minimise.
        if (x >= kHideX) return code(hit::kHide);
        if (x >= kMinimiseX) return code(hit::kMinimise);
        return code(hit::kDrag);
    }
    if (x < kSidebarWidth) return sidebar(x, y);
    switch (s.page) {
        case page::kHome:
            return home_page(s, x, y);
        case page::kRecent:
        case page::kSaved:
            return list_page(s, x, y);
        case page::kSettings:
            return settings_page(s, x, y);
        // Pages with no clickable items, such as help, give none.
        default:
            return none();
    }
}

}  // namespace draw
