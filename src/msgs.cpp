/*
 * Builds and parses the byte messages peers exchange: chat, monitor lists, plain text, file
 * transfers, folder listings and file manifests. Each message starts with a kind byte, and
 * integers are packed little-endian through le. Parsers return nullopt for malformed input, with
 * two exceptions: parse_file_start returns whatever it could read, and parse_folder_reply reports
 * failure in its error field. Neither of those, nor parse_file_manifest or payload_text, checks
 * the kind byte.
 */
#include "msgs.h"

#include <algorithm>

#include "le.h"
#include "utf8.h"

namespace msgs {

namespace {

constexpr auto put_u16 = le::put_u16;
constexpr auto put_u32 = le::put_u32;
constexpr auto put_u64 = le::put_u64;

}  // namespace

Bytes feature_bits_message() { return {kind_byte(PeerMessageKind::FeatureBits), 0, 0, 0, 0}; }

Bytes named_chat_message(std::string_view name, std::string_view text) {
    // The layout is kind, kChatNamed, one name-length byte, the name cut to kMaxNameBytes bytes,
    // then the text running to the end.
    const std::size_t n = std::min(name.size(), kMaxNameBytes);
    Bytes out;
    out.reserve(3 + n + text.size());
    out.push_back(kind_byte(PeerMessageKind::Chat));
    out.push_back(kChatNamed);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes text_chat_message(std::string_view text) {
    Bytes out{kind_byte(PeerMessageKind::Chat), kChatText};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes chat_opened_message() { return {kind_byte(PeerMessageKind::Chat), kChatOpened}; }

std::optional<ChatMessage> parse_chat(ByteView m) {
    if (m.size() < 2 || !is_kind(m, PeerMessageKind::Chat)) return std::nullopt;
    switch (m[1]) {
        case kChatOpened:
            return ChatMessage{ChatMessage::Open{}};
        case kChatText: {
            const std::string_view text = as_text(m.subspan(2));
            // Text that is not valid UTF-8 rejects the message; valid text is then cut to
            // kMaxChatTextBytes.
            if (!utf8::valid(text)) return std::nullopt;
            return ChatMessage{ChatMessage::Text{utf8::cut(text, kMaxChatTextBytes)}};
        }
        case kChatNamed: {
            // m.size() is at least 3 from here on, so m.size() - 3 cannot wrap. The name, unlike
            // the text, is converted lossily instead of being checked.
            if (m.size() < 3) return std::nullopt;
            const std::size_t n = m[2];
            if (n > m.size() - 3) return std::nullopt;
            const std::string_view text = as_text(m.subspan(3 + n));
            if (!utf8::valid(text)) return std::nullopt;
            return ChatMessage{
                ChatMessage::Named{utf8::lossy(as_text(m.subspan(3, n))), utf8::cut(text, kMaxChatTextBytes)}};
        }
        default:
            return std::nullopt;
    }
}

Bytes encode_monitor_list(std::uint8_t current, const std::vector<DisplayRect>& monitors) {
    // The count is a single byte, so monitors past the 255th are dropped. Each entry is a main
    // flag, x and y in four bytes each, then width and height in two each: 13 bytes, matching the
    // decoder's offsets.
    const std::size_t n = std::min<std::size_t>(monitors.size(), 255);
    Bytes out;
    out.reserve(3 + kMonitorEntrySize * n);
    out.push_back(kind_byte(PeerMessageKind::MonitorList));
    out.push_back(current);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const DisplayRect& d = monitors[i];
        out.push_back(d.main ? 1 : 0);
        // Negative positions survive the round trip: -1920 goes out as 4,294,965,376, and
        // decode_monitor_list casts it back to -1920.
        le::put(out, static_cast<std::uint32_t>(d.x), 4);
        le::put(out, static_cast<std::uint32_t>(d.y), 4);
        le::put(out, static_cast<std::uint32_t>(d.width), 2);
        le::put(out, static_cast<std::uint32_t>(d.height), 2);
    }
    return out;
}

std::optional<std::pair<std::uint8_t, std::vector<DisplayRect>>> decode_monitor_list(ByteView m) {
    if (m.size() < 3 || !is_kind(m, PeerMessageKind::MonitorList)) return std::nullopt;
    const std::size_t n = m[2];
    // The size must match the count exactly, so a short or padded message is rejected.
    if (m.size() != 3 + kMonitorEntrySize * n) return std::nullopt;
    std::vector<DisplayRect> list;
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 3 + kMonitorEntrySize * i;
        DisplayRect d;
        d.main = m[at] != 0;
        d.x = static_cast<std::int32_t>(le::get(m, at + 1, 4));
        d.y = static_cast<std::int32_t>(le::get(m, at + 5, 4));
        d.width = static_cast<std::int32_t>(le::get(m, at + 9, 2));
        d.height = static_cast<std::int32_t>(le::get(m, at + 11, 2));
        list.push_back(d);
    }
    return std::pair{m[1], std::move(list)};
}

Bytes text_message(PeerMessageKind kind, std::string_view text) {
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(kind_byte(kind));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::string payload_text(ByteView m) {
    // Drops the kind byte without checking it.
    if (m.empty()) return {};
    return utf8::lossy(as_text(m.subspan(1)));
}

}  // namespace msgs

// ---- files, folders and manifests ----

namespace msgs {

namespace {

void put_text(Bytes& out, std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }

// At most `max` bytes, never splitting a character.
std::string_view cut_at_boundary(std::string_view t, std::size_t max) {
    if (t.size() <= max) return t;
    // A cut that lands on a continuation byte (10xxxxxx) backs up so that the whole character is
    // left out. For "aé" (61 C3 A9) with max 2, t[2] is a continuation byte, so the result is "a".
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    return t.substr(0, n);
}

std::string text_at(ByteView m, std::size_t at, std::size_t n) { return utf8::lossy(as_text(m.subspan(at, n))); }

bool safe_manifest_name(std::string_view name) {
    if (name.empty() || name.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

std::optional<Bytes> file_start_message(std::uint32_t id, std::uint64_t size, std::uint8_t flags,
                                        std::string_view folder, std::string_view name) {
    // The folder length goes into two bytes, so a longer folder refuses the message. The header is
    // 16 bytes: kind, id (4), size (8), flags (1) and folder length (2). The name has no length
    // and runs to the end.
    if (folder.size() > kMaxLength16) return std::nullopt;
    Bytes out;
    out.reserve(16 + folder.size() + name.size());
    out.push_back(kind_byte(PeerMessageKind::FileStart));
    put_u32(out, id);
    put_u64(out, size);
    out.push_back(flags);
    put_u16(out, static_cast<std::uint16_t>(folder.size()));
    put_text(out, folder);
    put_text(out, name);
    return out;
}

Bytes file_chunk_message(std::uint32_t id, ByteView data) {
    Bytes out;
    out.reserve(5 + data.size());
    out.push_back(kind_byte(PeerMessageKind::FileChunk));
    put_u32(out, id);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes file_end_message(std::uint32_t id, const std::array<std::uint8_t, 32>& digest) {
    Bytes out;
    out.reserve(kFileEndSize);
    out.push_back(kind_byte(PeerMessageKind::FileEnd));
    put_u32(out, id);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

Bytes file_ack_message(std::uint32_t id, std::uint64_t received) {
    Bytes out;
    out.reserve(13);
    out.push_back(kind_byte(PeerMessageKind::FileAck));
    put_u32(out, id);
    put_u64(out, received);
    return out;
}

Bytes file_abort_message(std::uint32_t id) {
    Bytes out{kind_byte(PeerMessageKind::FileAbort)};
    put_u32(out, id);
    return out;
}

std::optional<FileStartFields> parse_file_start(ByteView m) {
    // Only id and size are required. Flags, folder and name are filled in as far as the message
    // reaches and keep their defaults otherwise. A folder length that runs past the end leaves
    // both folder and name unset.
    if (m.size() < 13) return std::nullopt;
    FileStartFields f;
    f.id = le::u32(m, 1);
    f.size = le::u64(m, 5);
    if (m.size() < 14) return f;
    f.flags = m[13];
    if (m.size() < 16) return f;
    const std::size_t len = le::u16(m, 14);
    if (16 + len > m.size()) return f;
    f.folder = text_at(m, 16, len);
    f.name = std::string(as_text(m.subspan(16 + len)));
    return f;
}

Bytes folder_listing_reply(std::string_view path, const std::vector<FolderEntry>& entries) {
    // The path and each name are cut to kMaxLength16 bytes without splitting a character. Each
    // entry is a directory flag byte, an 8-byte size, a 2-byte name length and the name.
    const std::string_view p = cut_at_boundary(path, kMaxLength16);
    Bytes out{kind_byte(PeerMessageKind::FolderListReply), kFolderListing};
    put_u16(out, static_cast<std::uint16_t>(p.size()));
    put_text(out, p);
    for (const auto& e : entries) {
        const std::string_view name = cut_at_boundary(e.name, kMaxLength16);
        out.push_back(e.is_dir ? 1 : 0);
        put_u64(out, e.size);
        put_u16(out, static_cast<std::uint16_t>(name.size()));
        put_text(out, name);
    }
    return out;
}

Bytes folder_error_reply(std::string_view text) {
    const std::string_view t = cut_at_boundary(text, kMaxLength16);
    Bytes out{kind_byte(PeerMessageKind::FolderListReply), kFolderError};
    put_u16(out, static_cast<std::uint16_t>(t.size()));
    put_text(out, t);
    return out;
}

FolderReply parse_folder_reply(ByteView m) {
    FolderReply r;
    if (m.size() < 2) {
        r.error = "resposta inválida";
        return r;
    }
    if (m[1] == kFolderError) {
        // An error whose text overruns the message still reports failure, with a generic text.
        if (m.size() >= 4 && m.size() >= 4 + static_cast<std::size_t>(le::u16(m, 2)))
            r.error = text_at(m, 4, le::u16(m, 2));
        else
            r.error = "erro";
        return r;
    }
    // Any second byte other than kFolderError is read as a listing.
    if (m.size() < 4 || m.size() < 4 + static_cast<std::size_t>(le::u16(m, 2))) {
        r.error = "resposta inválida";
        return r;
    }
    const std::size_t path_len = le::u16(m, 2);
    r.path = text_at(m, 4, path_len);
    std::size_t at = 4 + path_len;
    while (at < m.size()) {
        // A truncated trailing entry ends the listing quietly, keeping the entries already read.
        // Only bit 0 of the flag byte marks a directory.
        if (m.size() - at < 11) break;
        const std::size_t name_len = le::u16(m, at + 9);
        if (m.size() - at - 11 < name_len) break;
        r.entries.push_back(FolderEntry{text_at(m, at + 11, name_len), le::u64(m, at + 1), (m[at] & 1) != 0});
        at += 11 + name_len;
    }
    return r;
}

std::optional<FileManifest> parse_file_manifest(ByteView m) {
    if (m.size() < 9) return std::nullopt;
    FileManifest f;
    f.id = le::u32(m, 1);
    const std::uint32_t count = le::u32(m, 5);
    // The header is kind, id and entry count, 9 bytes in all. The count is bounded before reserve,
    // so the number read from the message cannot size the vector freely.
    if (count > kMaxManifestEntries) return std::nullopt;
    f.entries.reserve(count);
    std::size_t at = 9;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry has a 22-byte head: one 4-byte and two 8-byte numbers, then the name length.
        // Any short entry or unsafe name rejects the whole manifest, while bytes after the last
        // entry are ignored.
        if (m.size() - at < 22) return std::nullopt;
        const std::size_t name_len = le::u16(m, at + 20);
        if (m.size() - at - 22 < name_len) return std::nullopt;
        ManifestEntry e{le::u32(m, at), le::u64(m, at + 4), le::u64(m, at + 12), text_at(m, at + 22, name_len)};
        if (!safe_manifest_name(e.name)) return std::nullopt;
        f.entries.push_back(std::move(e));
        at += 22 + name_len;
    }
    return f;
}

}  // namespace msgs
