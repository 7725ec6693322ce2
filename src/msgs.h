#pragma once
// Peer-message kinds and the small peer-message formats: chat lines, the
// monitor list, feature bits and the text payload of folder requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "channels.h"
#include "display_rect.h"

// The kind byte that starts every peer message.
enum class PeerMessageKind : std::uint8_t {
    ScreenFrame = 1,
    FrameAck = 2,
    Mouse = 3,
    Key = 4,
    VideoFrame = 5,
    ViewerCaps = 6,
    RefreshRequest = 7,
    Clipboard = 8,
    MonitorList = 9,
    SelectMonitor = 10,
    Chat = 11,
    FileStart = 12,
    FileChunk = 13,
    FileEnd = 14,
    FileAck = 15,
    FileAbort = 16,
    RecordingState = 17,
    FolderListRequest = 18,
    FolderListReply = 19,
    FetchPath = 20,
    ClipboardFilesBegin = 21,
    ClipboardFilesEnd = 22,
    ElevationRequest = 23,
    ElevationResult = 24,
    Cursor = 25,
    RemoteActivity = 26,
    FeatureBits = 27,
    FileManifest = 28,
    ManifestFileRequest = 29,
    FromSlot = 30,  // relay to client: 30, slot, inner message
    ToSlot = 31,    // client to relay: 31, slot, inner message
    DesktopState = 32,
};

namespace msgs {

inline constexpr std::uint8_t kind_byte(PeerMessageKind k) { return static_cast<std::uint8_t>(k); }

inline constexpr std::uint8_t kViewerCaps = kind_byte(PeerMessageKind::ViewerCaps);
inline constexpr std::uint8_t kMonitorList = kind_byte(PeerMessageKind::MonitorList);
inline constexpr std::uint8_t kChat = kind_byte(PeerMessageKind::Chat);
inline constexpr std::uint8_t kFolderListRequest = kind_byte(PeerMessageKind::FolderListRequest);
inline constexpr std::uint8_t kFetchPath = kind_byte(PeerMessageKind::FetchPath);
inline constexpr std::uint8_t kFeatureBits = kind_byte(PeerMessageKind::FeatureBits);
inline constexpr std::uint8_t kFromSlot = kind_byte(PeerMessageKind::FromSlot);
inline constexpr std::uint8_t kToSlot = kind_byte(PeerMessageKind::ToSlot);

inline constexpr std::size_t kMonitorEntrySize = 13;
inline constexpr std::size_t kMaxNameBytes = 255;  // a named line's name length is one byte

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
// valid UTF-8; a name is read with replacement characters.
std::optional<ChatMessage> parse_chat(ByteView message);

// 9, the current index, the entry count, then 13 bytes per entry. At most
// 255 entries are written, so that the count byte always matches.
Bytes encode_monitor_list(std::uint8_t current, const std::vector<DisplayRect>& monitors);
// None unless the length is exactly that of the count byte's entries.
std::optional<std::pair<std::uint8_t, std::vector<DisplayRect>>> decode_monitor_list(ByteView message);

// A kind byte followed by a text.
Bytes text_message(std::uint8_t kind, std::string_view text);
// The bytes after the kind byte as text, invalid sequences replaced.
std::string payload_text(ByteView message);

}  // namespace msgs
