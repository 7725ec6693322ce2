#pragma once
// Places on the home window that the painter and the hit test both need, so
// a click lands exactly where the item is drawn.
#include <algorithm>
#include <string_view>

#include "mac/draw.h"
#include "mac/home.h"

namespace home::layout {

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

// Rows of the list pages: 36 high from y = 264.
inline constexpr double kListTop = 264;
inline constexpr double kListRowHeight = 36;

// Rows of the recent card: 50 apart from y = 466.
inline constexpr double kRecentTop = 466;
inline constexpr double kRecentPitch = 50;

}  // namespace home::layout
