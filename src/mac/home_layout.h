#pragma once
// Places and colours of the home window that the painter and the hit test
// (and their tests) share, so a click lands exactly where the item is drawn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mac/colours.h"
#include "mac/draw.h"
#include "mac/home.h"

namespace home::layout {

using draw::Color;
using draw::Rect;

// Whether a point lies in a rectangle, its right and bottom edges excluded.
inline constexpr bool contains(const Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

inline constexpr Color kWhite = colours::kWhite;
inline constexpr Color kRed = colours::kRed;
inline constexpr Color kMainText = colours::kMainText;
inline constexpr Color kSecondaryText = colours::kSecondaryText;
inline constexpr Color kBodyText = 0x2D313A;
inline constexpr Color kPlaceholder = colours::kPlaceholder;
inline constexpr Color kSidebarText = colours::kLightText;
inline constexpr Color kBorder = colours::kBorder;
inline constexpr Color kInputBorder = colours::kInputBorder;
inline constexpr Color kInputFill = colours::kInputFill;
inline constexpr Color kCopyFill = 0xE6E9EF;
inline constexpr Color kCopyPressed = 0xD8DCE4;
inline constexpr Color kGreen = 0x24A148;
inline constexpr Color kGreenPressed = 0x1C8A3C;
inline constexpr Color kSelectedRow = 0xCCE8FF;
inline constexpr Color kTopBar = colours::kNavy;
inline constexpr Color kSidebarFill = 0x121A27;
inline constexpr Color kServerBox = colours::kSlate;
inline constexpr Color kServerDimText = colours::kDimText;  // the server box's second line
inline constexpr Color kAmber = colours::kAmber;             // the server still connecting

// The status bar and a page's notice by kind: the dot, and the box behind
// the text. A success's dot is kGreen, an error's kRed.
inline constexpr Color kSuccessFill = 0xECF7EE;
inline constexpr Color kWaitingDot = 0xE08E0B;
inline constexpr Color kWaitingFill = 0xFFF6E5;
inline constexpr Color kErrorFill = 0xFDECEE;
inline constexpr Color kInfoDot = 0x2563EB;
inline constexpr Color kInfoFill = 0xEAF3FF;
// The secondary button pressed: the pale red of an error's box.
inline constexpr Color kSecondaryPressed = kErrorFill;

// The top bar, whose right end holds the minimise and hide buttons; the
// rest of it drags the window.
inline constexpr double kTopBarHeight = 48;
inline constexpr double kMinimiseX = 846;
inline constexpr double kHideX = 890;

// The sidebar, left of the pages.
inline constexpr double kSidebarWidth = 196;

inline constexpr draw::Font kIdFont{30, draw::Weight::bold};
inline constexpr draw::Font kPasswordFont{26, draw::Weight::bold};

// Text of the ID and password cards starts here; their copy buttons follow
// the text but never start right of kCopyMax.
inline constexpr double kCardTextX = 312;
inline constexpr double kCopyGap = 13;
inline constexpr double kCopyMax = 538;
inline constexpr double kCopySide = 30;
inline constexpr double kCopyIdY = 213;
inline constexpr double kCopyPasswordY = 265;

// Left edge of the copy button after a text, measured as the painter measures it.
inline double copy_button_x(std::string_view text, const draw::Font& font) {
    return std::min(kCardTextX + draw::text_width(text, font) + kCopyGap, kCopyMax);
}

// The sidebar's entries: 38 high, 46 apart, from y = 196.
inline constexpr double kSidebarTop = 196;
inline constexpr double kSidebarPitch = 46;
inline constexpr double kSidebarEntryHeight = 38;
inline constexpr double kSidebarEntryX = 14;
inline constexpr double kSidebarEntryWidth = 168;

inline constexpr Rect sidebar_entry(std::size_t i) {
    return {kSidebarEntryX, kSidebarTop + kSidebarPitch * static_cast<double>(i), kSidebarEntryWidth,
            kSidebarEntryHeight};
}

// Which of the status bar's buttons a mode shows.
inline constexpr bool shows_accept(ButtonMode m) { return m == ButtonMode::accept_and_secondary; }
inline constexpr bool shows_secondary(ButtonMode m) {
    return m == ButtonMode::secondary_only || m == ButtonMode::accept_and_secondary;
}

// Page 0's status bar, and the place of its text left of its buttons.
inline constexpr Rect kStatusBar{220, 358, 692, 40};
inline constexpr Rect status_text_box(ButtonMode buttons) {
    return {260, kStatusBar.y, shows_accept(buttons) ? 380.0 : shows_secondary(buttons) ? 508.0 : 644.0,
            kStatusBar.height};
}

// How the status bar sets a text so that it is read whole: in 15, or 13, or
// a little smaller on one line; else on two lines, then three, each from 13
// down in half points. Only a text too long even for three lines of the
// smallest size is cut, ending in "…".
struct StatusLook {
    draw::Font font;
    int lines = 1;
};
// The smallest size a text of the window is set in so that it is read whole.
inline constexpr double kSmallestTextSize = 9;
StatusLook status_look(std::string_view text, ButtonMode buttons);

// The input boxes: page 0's for the ID and the password, each with its
// icon at the left, and the settings page's for the nickname and the fixed
// password.
inline constexpr Rect kIdBox{612, 230, 280, 36};
inline constexpr Rect kPasswordBox{612, 276, 150, 36};
inline constexpr Rect kAliasBox{245, 274, 305, 34};
inline constexpr Rect kFixedPasswordBox{245, 380, 305, 34};

// The real entries laid over those boxes, one line of text high: on page 0
// right of the icon, on the settings page a little in from the left; both
// end 10 short of the box's right edge.
inline constexpr Rect field_over(const Rect& box, double left, double top) {
    return {box.x + left, box.y + top, box.width - left - 10, draw::kTextFieldHeight};
}
inline constexpr Rect kIdField = field_over(kIdBox, 34, 8);
inline constexpr Rect kPasswordField = field_over(kPasswordBox, 34, 8);
inline constexpr Rect kAliasField = field_over(kAliasBox, 10, 6);
inline constexpr Rect kFixedPasswordField = field_over(kFixedPasswordBox, 10, 6);

// Page 0's buttons.
inline constexpr Rect kConnect{774, 276, 118, 36};
inline constexpr Rect kAccept{648, 360, 120, 36};
inline constexpr Rect kSecondary{776, 360, 120, 36};
inline constexpr Rect kSeeAll{504, 428, 108, 28};

// Rows of the list pages: 36 high from y = 264, inside an area that clicks
// reach below the last drawn row.
inline constexpr double kListTop = 264;
inline constexpr double kListRowHeight = 36;
inline constexpr Rect kListArea{236, kListTop, 660, 606 - kListTop};

// Rows of the recent card: 50 apart from y = 466, each with its connect
// button and, right of it, its menu.
inline constexpr double kRecentTop = 466;
inline constexpr double kRecentPitch = 50;

inline constexpr double recent_row_top(std::size_t r) { return kRecentTop + kRecentPitch * static_cast<double>(r); }
inline constexpr Rect recent_connect(std::size_t r) { return {498, recent_row_top(r) + 10, 86, 30}; }
inline constexpr Rect recent_menu(std::size_t r) { return {586, recent_row_top(r), 20, kRecentPitch}; }
// The menu's glyph, and where the row menu it opens appears: below the
// glyph, at its left edge.
inline constexpr Rect recent_menu_glyph(std::size_t r) {
    const Rect menu = recent_menu(r);
    return {menu.x + 4, menu.y + 14, 10, 22};
}
struct Point {
    double x = 0, y = 0;
};
inline constexpr Point recent_menu_opens_at(std::size_t r) {
    const Rect glyph = recent_menu_glyph(r);
    return {glyph.x, glyph.y + glyph.height};
}

// The settings page's buttons and its one check box with its text.
inline constexpr Rect kSave{637, 566, 120, 36};
inline constexpr Rect kCancel{767, 566, 120, 36};
inline constexpr Rect kStartWithMac{582, 380, 305, 28};

// The notice of a list or settings page: a box of its kind's colours around
// its text, below the settings or at the foot of a list, never taller than
// the room the settings leave above "Salvar". The text is wrapped whole in
// 13, or a little smaller down to the smallest size when 13 needs more
// lines than the box holds; only a text too long even then is cut, in 13,
// each of its lines in its middle, so that the start of a reason and the
// file it names at its end are read.
inline constexpr draw::Font kPageNoticeFont{13, draw::Weight::regular};
inline constexpr double kPageNoticePad = 10;      // above and below the text
inline constexpr double kPageNoticeTextInset = 28;  // left of the text: the dot
inline constexpr double kSettingsNoticeTop = 450;
inline constexpr double kPageNoticeMaxHeight = kSave.y - 8 - kSettingsNoticeTop;
inline constexpr double kListNoticeBottom = 612;  // inside the page's card

struct PageNotice {
    Rect box;
    draw::Font font;
    std::string text;  // as it is painted: whole, or cut
};
PageNotice page_notice(std::uint8_t page, std::string_view text);
// Where the text goes in the box: right of the dot, inside the padding.
inline constexpr Rect page_notice_text_area(const Rect& box) {
    return {box.x + kPageNoticeTextInset, box.y + kPageNoticePad, box.width - kPageNoticeTextInset - kPageNoticePad,
            box.height - 2 * kPageNoticePad};
}
inline Rect page_notice_box(std::uint8_t page, std::string_view text) { return page_notice(page, text).box; }

// How many rows a list page draws, and so offers to clicks: nine, less those
// whose place its notice takes.
inline std::size_t list_rows_shown(const HomeState& s) {
    if (!s.page_notice) return kListRowsShown;
    const double room = page_notice_box(s.page, s.page_notice->text).y - 4 - kListTop;
    return std::min(kListRowsShown, static_cast<std::size_t>(std::max(room, 0.0) / kListRowHeight));
}

}  // namespace home::layout
