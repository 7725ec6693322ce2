#include "msgs.h"

#include <algorithm>

namespace msgs {

Bytes feature_bits_message() { return {kFeatureBits, 0, 0, 0, 0}; }

Bytes named_chat_message(std::string_view name, std::string_view text) {
    const std::size_t n = std::min<std::size_t>(name.size(), 255);
    Bytes out;
    out.reserve(3 + n + text.size());
    out.push_back(kChat);
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes text_message(std::uint8_t kind, std::string_view text) {
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(kind);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace msgs
