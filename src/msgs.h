#pragma once
// The small peer-message formats: chat lines, the monitor list, feature bits
// and the text payload of folder requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "chat_message.h"
#include "display_rect.h"
#include "folder_entry.h"

#include "peer_kind.h"

namespace msgs {

// Byte 1 of a chat message: its form.
inline constexpr std::uint8_t kChatOpened = 0;  // 2 bytes: the sender opened its chat window
inline constexpr std::uint8_t kChatText = 1;
inline constexpr std::uint8_t kChatNamed = 2;

inline constexpr std::size_t kMonitorEntrySize = 13;
inline constexpr std::size_t kMaxNameBytes = 255;  // a named line's name length is one byte
// Of a chat line's text, what is kept and shown: more than a person reads in
// a chat window, and the rest would only cost memory and layout time.
inline constexpr std::size_t kMaxChatTextBytes = 4096;

// 27 and a 32-bit bit set of 0: no feature bit has a meaning here.
Bytes feature_bits_message();

// A chat line shown under a name: 11, 2, the name's length (at most 255
// bytes are kept), the name, the text.
Bytes named_chat_message(std::string_view name, std::string_view text);
// 11, 1, the text.
Bytes text_chat_message(std::string_view text);
// 11, 0: the sender opened its chat window.
Bytes chat_opened_message();

// None for anything that is not a well-formed chat line. A text must be
// valid UTF-8; a name is read with replacement characters. A text longer
// than kMaxChatTextBytes keeps its start, cut at a character, and "…".
std::optional<ChatMessage> parse_chat(ByteView message);

// 9, the current index, the entry count, then 13 bytes per entry. At most
// 255 entries are written, so that the count byte always matches.
Bytes encode_monitor_list(std::uint8_t current, const std::vector<DisplayRect>& monitors);
// None unless the length is exactly that of the count byte's entries.
std::optional<std::pair<std::uint8_t, std::vector<DisplayRect>>> decode_monitor_list(ByteView message);

// A kind byte followed by a text.
Bytes text_message(PeerMessageKind kind, std::string_view text);
// The bytes after the kind byte as text, invalid sequences replaced.
std::string payload_text(ByteView message);

}  // namespace msgs

// ---- files, folders and manifests ----

#include <array>

namespace msgs {

// FileStart flags.
inline constexpr std::uint8_t kToFetchFolder = 1;    // the file goes into the receiver's fetch folder
inline constexpr std::uint8_t kAbortOnRefusal = 2;   // a refusal is answered with FileAbort
inline constexpr std::uint8_t kManifestAnswer = 4;   // the file answers a manifest request

inline constexpr std::size_t kMaxChunk = 65536;
inline constexpr std::size_t kMaxLength16 = 65535;   // what a 16-bit length field can say
inline constexpr std::size_t kFileEndSize = 37;
inline constexpr std::size_t kMaxManifestEntries = 20000;

// 12, ID, size, flags, folder length, folder, name. None when the folder
// text does not fit its 16-bit length: the peer would read part of it as the name.
std::optional<Bytes> file_start_message(std::uint32_t id, std::uint64_t size, std::uint8_t flags,
                                        std::string_view folder, std::string_view name);
Bytes file_chunk_message(std::uint32_t id, ByteView data);
Bytes file_end_message(std::uint32_t id, const std::array<std::uint8_t, 32>& digest);
Bytes file_ack_message(std::uint32_t id, std::uint64_t received);
Bytes file_abort_message(std::uint32_t id);

struct FileStartFields {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    std::uint8_t flags = 0;
    std::string folder;  // invalid sequences replaced
    std::string name;    // raw bytes: the receiver sanitises them
    bool operator==(const FileStartFields&) const = default;
};
// None below 13 bytes; 13 bytes: no flags, no texts; 14 or 15: flags only;
// a folder length past the end: both texts empty.
std::optional<FileStartFields> parse_file_start(ByteView message);

// Byte 1 of a folder reply.
inline constexpr std::uint8_t kFolderListing = 0;
inline constexpr std::uint8_t kFolderError = 1;

// 19, 0, path length, path, then per entry: is folder, size, name length, name.
// Texts longer than a 16-bit length can say are cut (at a character
// boundary) so that the length always matches what follows.
Bytes folder_listing_reply(std::string_view path, const std::vector<FolderEntry>& entries);
// 19, 1, text length, text.
Bytes folder_error_reply(std::string_view text);

struct FolderReply {
    std::string path;
    std::vector<FolderEntry> entries;
    std::optional<std::string> error;
    bool operator==(const FolderReply&) const = default;
};
FolderReply parse_folder_reply(ByteView message);

struct ManifestEntry {
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::string name;
    bool operator==(const ManifestEntry&) const = default;
};
struct FileManifest {
    std::uint32_t id = 0;
    std::vector<ManifestEntry> entries;
    bool operator==(const FileManifest&) const = default;
};
// None for a message that is cut short, has too many entries or names a
// file that could leave the folder it is meant for.
std::optional<FileManifest> parse_file_manifest(ByteView message);

}  // namespace msgs
