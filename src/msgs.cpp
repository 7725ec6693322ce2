#include "msgs.h"

#include <algorithm>

#include "utf8.h"

namespace msgs {

namespace {

void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le(ByteView in, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

}  // namespace

Bytes feature_bits_message() { return {kFeatureBits, 0, 0, 0, 0}; }

Bytes named_chat_message(std::string_view name, std::string_view text) {
    const std::size_t n = std::min(name.size(), kMaxNameBytes);
    Bytes out;
    out.reserve(3 + n + text.size());
    out.push_back(kChat);
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes text_chat_message(std::string_view text) {
    Bytes out{kChat, 1};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes chat_opened_message() { return {kChat, 0}; }

std::optional<ChatMessage> parse_chat(ByteView m) {
    if (m.size() < 2 || m[0] != kChat) return std::nullopt;
    switch (m[1]) {
        case 0:
            return ChatMessage{ChatMessage::Open{}};
        case 1: {
            const std::string_view text = as_text(m.subspan(2));
            if (!utf8::valid(text)) return std::nullopt;
            return ChatMessage{ChatMessage::Text{std::string(text)}};
        }
        case 2: {
            if (m.size() < 3) return std::nullopt;
            const std::size_t n = m[2];
            if (n > m.size() - 3) return std::nullopt;
            const std::string_view text = as_text(m.subspan(3 + n));
            if (!utf8::valid(text)) return std::nullopt;
            return ChatMessage{ChatMessage::Named{utf8::lossy(as_text(m.subspan(3, n))), std::string(text)}};
        }
        default:
            return std::nullopt;
    }
}

Bytes encode_monitor_list(std::uint8_t current, const std::vector<DisplayRect>& monitors) {
    const std::size_t n = std::min<std::size_t>(monitors.size(), 255);
    Bytes out;
    out.reserve(3 + kMonitorEntrySize * n);
    out.push_back(kMonitorList);
    out.push_back(current);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const DisplayRect& d = monitors[i];
        out.push_back(d.main ? 1 : 0);
        put_le(out, static_cast<std::uint32_t>(d.x), 4);
        put_le(out, static_cast<std::uint32_t>(d.y), 4);
        put_le(out, static_cast<std::uint32_t>(d.width), 2);
        put_le(out, static_cast<std::uint32_t>(d.height), 2);
    }
    return out;
}

std::optional<std::pair<std::uint8_t, std::vector<DisplayRect>>> decode_monitor_list(ByteView m) {
    if (m.size() < 3 || m[0] != kMonitorList) return std::nullopt;
    const std::size_t n = m[2];
    if (m.size() != 3 + kMonitorEntrySize * n) return std::nullopt;
    std::vector<DisplayRect> list;
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 3 + kMonitorEntrySize * i;
        DisplayRect d;
        d.main = m[at] != 0;
        d.x = static_cast<std::int32_t>(get_le(m, at + 1, 4));
        d.y = static_cast<std::int32_t>(get_le(m, at + 5, 4));
        d.width = static_cast<std::int32_t>(get_le(m, at + 9, 2));
        d.height = static_cast<std::int32_t>(get_le(m, at + 11, 2));
        list.push_back(d);
    }
    return std::pair{m[1], std::move(list)};
}

Bytes text_message(std::uint8_t kind, std::string_view text) {
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(kind);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::string payload_text(ByteView m) {
    if (m.empty()) return {};
    return utf8::lossy(as_text(m.subspan(1)));
}

}  // namespace msgs
