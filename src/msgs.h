#pragma once
// Small peer-message formats that the session engine builds itself.
#include <cstdint>
#include <string_view>

#include "bytes.h"

namespace msgs {

inline constexpr std::uint8_t kViewerCaps = 6;
inline constexpr std::uint8_t kChat = 11;
inline constexpr std::uint8_t kFolderListRequest = 18;
inline constexpr std::uint8_t kFetchPath = 20;
inline constexpr std::uint8_t kFeatureBits = 27;
inline constexpr std::uint8_t kToSlot = 31;

// 27 and a 32-bit bit set of 0: no feature bit has a meaning here.
Bytes feature_bits_message();

// A chat line shown under a name: 11, 2, the name's length (at most 255
// bytes are kept), the name, the text.
Bytes named_chat_message(std::string_view name, std::string_view text);

// A kind byte followed by a text.
Bytes text_message(std::uint8_t kind, std::string_view text);

}  // namespace msgs
