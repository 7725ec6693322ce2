// Which item of the home window is under a point.
#include "mac/home.h"
#include "mac/home_layout.h"

namespace draw {

namespace {

using namespace home::layout;

bool in(double v, double lo, double hi) { return v >= lo && v < hi; }

HomeHit code(std::uint8_t c) { return HomeHit{c, 0, 0}; }

HomeHit none() { return code(hit::kNone); }

HomeHit sidebar(double x, double y) {
    if (!in(x, 14, 182)) return none();
    for (std::uint8_t i = 0; i < 5; ++i) {
        const double top = kSidebarTop + kSidebarPitch * i;
        if (in(y, top, top + kSidebarEntryHeight)) return HomeHit{hit::kSidebar, i, 0};
    }
    return none();
}

HomeHit home_page(const HomeState& s, double x, double y) {
    if (in(y, kCopyIdY, kCopyIdY + kCopySide)) {
        const double c = copy_button_x(home::id_text(s), kIdFont);
        if (in(x, c, c + kCopySide)) return code(hit::kCopyId);
    }
    if (in(y, kCopyPasswordY, kCopyPasswordY + kCopySide)) {
        const double c = copy_button_x(s.access_password, kPasswordFont);
        if (in(x, c, c + kCopySide)) return code(hit::kCopyPassword);
    }
    if (in(x, 774, 892) && in(y, 276, 312)) return code(hit::kConnect);
    if (s.button_mode == 2 && in(x, 648, 768) && in(y, 360, 396)) return code(hit::kAccept);
    if ((s.button_mode == 1 || s.button_mode == 2) && in(x, 776, 896) && in(y, 360, 396))
        return code(hit::kSecondary);
    if (in(x, 504, 612) && in(y, 428, 456)) return code(hit::kSeeAll);

    const std::size_t count = std::min(s.history_entries.size(), home::kRecentRowsShown);
    if (count == 0) return none();
    if (in(x, 498, 584)) {
        for (std::size_t r = 0; r < count; ++r) {
            const double top = kRecentTop + 10 + kRecentPitch * static_cast<double>(r);
            if (in(y, top, top + 30)) return HomeHit{hit::kRecentConnect, 0, r};
        }
        return none();
    }
    if (in(x, 586, 606)) {
        for (std::size_t r = 0; r < count; ++r) {
            const double top = kRecentTop + kRecentPitch * static_cast<double>(r);
            if (in(y, top, top + kRecentPitch)) return HomeHit{hit::kRecentMenu, 0, r};
        }
    }
    return none();
}

HomeHit list_page(const HomeState& s, double x, double y) {
    if (!in(x, 236, 896) || !in(y, kListTop, 606)) return none();
    const auto k = static_cast<std::size_t>((y - kListTop) / kListRowHeight);
    // Only the rows that are drawn: the area reaches below the ninth.
    if (k >= home::kListRowsShown) return none();
    const auto rows = home::list_rows(s);
    if (k >= rows.size()) return none();
    return HomeHit{hit::kListRow, 0, rows[k].first};
}

HomeHit settings_page(const HomeState&, double x, double y) {
    if (in(x, 637, 757) && in(y, 566, 602)) return code(hit::kSave);
    if (in(x, 767, 887) && in(y, 566, 602)) return code(hit::kCancel);
    if (in(x, 582, 887) && in(y, 380, 408)) return code(hit::kStartWithMac);
    return none();
}

}  // namespace

HomeHit hit_test_home(const HomeState& s, double x, double y) {
    // A release dragged out of the window is over none of its items.
    if (!in(x, 0, kHomeWidth) || !in(y, 0, kHomeHeight)) return none();
    if (y < 48) {
        if (x >= 890) return code(hit::kHide);
        if (x >= 846) return code(hit::kMinimise);
        return code(hit::kDrag);
    }
    if (x < 196) return sidebar(x, y);
    switch (s.page) {
        case page::kHome:
            return home_page(s, x, y);
        case page::kRecent:
        case page::kSaved:
            return list_page(s, x, y);
        case page::kSettings:
            return settings_page(s, x, y);
        default:
            return none();
    }
}

}  // namespace draw
