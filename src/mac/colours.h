#pragma once
// The colours the program's windows have in common, each written here once.
// The windows name them for their own places (home_layout.h,
// viewwin_palette.h, the chat window); draw's button, card and page header
// paint in them too.
#include <cstdint>

namespace colours {

using Color = std::uint32_t;  // 0xRRGGBB, sRGB, opaque

inline constexpr Color kWhite = 0xFFFFFF;

// The brand's red, and the dark red its gradient ends in, which is also
// a red button pressed.
inline constexpr Color kRed = 0xE11B2E;
inline constexpr Color kRedDark = 0xB41222;

// The dark bars (the home window's top bar, the viewer's toolbar) and what
// sits on dark ground (the server box, the toolbar's items).
inline constexpr Color kNavy = 0x111C32;
inline constexpr Color kSlate = 0x27303F;

// Texts on white.
inline constexpr Color kMainText = 0x20252B;
inline constexpr Color kSecondaryText = 0x5B616B;
inline constexpr Color kPlaceholder = 0x979DA8;

// Texts on dark ground: the light one and the dim one.
inline constexpr Color kLightText = 0xC6CBD6;
inline constexpr Color kDimText = 0x8A909E;

// On white: a card's border, and the boxes of the inputs.
inline constexpr Color kBorder = 0xE3E6EB;
inline constexpr Color kInputFill = 0xF1F3F7;
inline constexpr Color kInputBorder = 0xCDD3DD;

// Something on its way: the server still connecting, an answer awaited,
// the remote user at work.
inline constexpr Color kAmber = 0xF5A524;

}  // namespace colours
