#pragma once
// The viewer window's colours, shared by its painter and the tests that
// probe what it paints; those the other windows have too come from colours.h.
#include "mac/colours.h"
#include "mac/draw.h"

namespace viewwin::palette {

inline constexpr draw::Color kBackground = 0x0B111C;
inline constexpr draw::Color kBar = colours::kNavy;
inline constexpr draw::Color kBarEdge = 0x242E42;
inline constexpr draw::Color kRed = colours::kRed;
inline constexpr draw::Color kRedPressed = colours::kRedDark;
inline constexpr draw::Color kItem = colours::kSlate;
inline constexpr draw::Color kItemPressed = 0x343E50;
inline constexpr draw::Color kWhite = colours::kWhite;
inline constexpr draw::Color kAmber = colours::kAmber;
inline constexpr draw::Color kGreen = 0x3FB950;
inline constexpr draw::Color kGrey = colours::kDimText;
inline constexpr draw::Color kLight = colours::kLightText;

}  // namespace viewwin::palette
