#pragma once
// The viewer window's colours, shared by its painter and the tests that
// probe what it paints.
#include "mac/draw.h"

namespace viewwin::palette {

inline constexpr draw::Color kBackground = 0x0B111C;
inline constexpr draw::Color kBar = 0x111C32;
inline constexpr draw::Color kBarEdge = 0x242E42;
inline constexpr draw::Color kRed = 0xE11B2E;
inline constexpr draw::Color kRedPressed = 0xB41222;
inline constexpr draw::Color kItem = 0x27303F;
inline constexpr draw::Color kItemPressed = 0x343E50;
inline constexpr draw::Color kWhite = 0xFFFFFF;
inline constexpr draw::Color kAmber = 0xF5A524;
inline constexpr draw::Color kGreen = 0x3FB950;
inline constexpr draw::Color kGrey = 0x8A909E;
inline constexpr draw::Color kLight = 0xC6CBD6;

}  // namespace viewwin::palette
