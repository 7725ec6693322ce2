#pragma once
// The kind byte that starts every peer message, on its own so that a module
// can name a kind without the message formats.
#include <cstdint>

#include "bytes.h"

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

// The message is not empty and starts with kind k.
inline constexpr bool is_kind(ByteView m, PeerMessageKind k) { return !m.empty() && m[0] == kind_byte(k); }

}  // namespace msgs
