#pragma once
// Every peer message read into the value its handler takes: one reading per
// kind, pure over the bytes, and the reader that picks it by the kind byte,
// so that no handler looks at a byte of a message.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ack_msg.h"
#include "bytes.h"
#include "chat_message.h"
#include "cursor_shape.h"
#include "display_rect.h"
#include "input.h"
#include "msgs.h"
#include "peer_kind.h"

namespace msgs {

// 1. The whole message: its tiles are the frame decoder's to check.
struct ScreenFrame {
    ByteView message;
};

// 2. Statistics only in the 12-byte form.
struct FrameAck {
    std::uint32_t sequence = 0;
    stream::AckStats stats;
    bool operator==(const FrameAck&) const = default;
};

// 3 and 4, as they came: the injector and the record of held input read
// them. A Mouse message long enough to say where also places the pointer.
struct RemoteInput {
    ByteView message;
    std::optional<input::InputPosition> pointer;
};

// 6. Only the two bits below are kept.
struct ViewerCaps {
    static constexpr std::uint8_t kVideo = 0x01;   // wants H.264 video
    static constexpr std::uint8_t kCursor = 0x02;  // takes cursor messages and draws the pointer itself
    static constexpr std::uint8_t kAll = kVideo | kCursor;
    std::uint8_t bits = 0;
    bool operator==(const ViewerCaps&) const = default;
};

// 7.
struct RefreshRequest {
    bool operator==(const RefreshRequest&) const = default;
};

// 8. Opaque: the whole message, kind byte included, goes to the desktop.
struct Clipboard {
    ByteView message;
};

// 9.
struct MonitorList {
    std::uint8_t current = 0;
    std::vector<DisplayRect> monitors;
    bool operator==(const MonitorList&) const = default;
};

// 10.
struct SelectMonitor {
    std::uint8_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
};

// 11 is a ChatMessage, 12 a FileStartFields.

// 13.
struct FileChunk {
    std::uint32_t id = 0;
    ByteView data;
};

// 14. Cut short of its digest it still ends its file, which is then not saved.
struct FileEnd {
    std::uint32_t id = 0;
    std::optional<std::array<std::uint8_t, 32>> digest;
    bool operator==(const FileEnd&) const = default;
};

// 15.
struct FileAck {
    std::uint32_t id = 0;
    std::uint64_t received = 0;
    bool operator==(const FileAck&) const = default;
};

// 16. Without an ID it applies to whatever transfers are current.
struct FileAbort {
    std::optional<std::uint32_t> id;
    bool operator==(const FileAbort&) const = default;
};

// 17.
struct RecordingState {
    static constexpr std::uint8_t kRecording = 1;  // byte 1; anything else is not
    bool recording = false;
    bool operator==(const RecordingState&) const = default;
};

// 18.
struct FolderListRequest {
    std::string path;  // invalid sequences replaced
    bool operator==(const FolderListRequest&) const = default;
};

// 19 is a FolderReply.

// 20.
struct FetchPath {
    std::string path;  // invalid sequences replaced
    bool operator==(const FetchPath&) const = default;
};

// 21 and 22.
struct ClipboardFilesBegin {
    bool operator==(const ClipboardFilesBegin&) const = default;
};
struct ClipboardFilesEnd {
    bool operator==(const ClipboardFilesEnd&) const = default;
};

// 23.
struct ElevationRequest {
    bool operator==(const ElevationRequest&) const = default;
};

// 24.
struct ElevationResult {
    static constexpr std::uint8_t kGranted = 1;  // byte 1; anything else is not
    static constexpr std::uint8_t kDeclined = 0;
    bool granted = false;
    bool operator==(const ElevationResult&) const = default;
};

// 25 is a CursorShape from the host, or this two-byte notice from the
// technician: the pointer left the picture.
struct PointerLeft {
    bool operator==(const PointerLeft&) const = default;
};

// 26.
struct RemoteActivity {
    static constexpr std::uint8_t kOn = 1;  // byte 1; anything else is off
    bool on = false;
    std::uint8_t what = 0;  // 1 mouse, 2 keyboard, 3 both; 0 when not said
    bool operator==(const RemoteActivity&) const = default;
};

// 27.
struct FeatureBits {
    std::uint32_t bits = 0;
    bool operator==(const FeatureBits&) const = default;
};

// 28 is a FileManifest.

// 29.
struct ManifestFileRequest {
    std::uint32_t manifest = 0;
    std::uint32_t entry = 0;
    std::uint32_t transfer = 0;
    bool operator==(const ManifestFileRequest&) const = default;
};

// 32.
struct DesktopState {
    std::uint8_t state = 0;  // 1 secure desktop, 2 administrator window, 0 none
    bool operator==(const DesktopState&) const = default;
};

using PeerMessage =
    std::variant<ScreenFrame, FrameAck, RemoteInput, ViewerCaps, RefreshRequest, Clipboard, MonitorList, SelectMonitor,
                 ChatMessage, FileStartFields, FileChunk, FileEnd, FileAck, FileAbort, RecordingState, FolderListRequest,
                 FolderReply, FetchPath, ClipboardFilesBegin, ClipboardFilesEnd, ElevationRequest, ElevationResult,
                 PointerLeft, CursorShape, RemoteActivity, FeatureBits, FileManifest, ManifestFileRequest, DesktopState>;

// The message (envelope taken off) as the value of its kind. None for a
// kind nothing acts on (0, VideoFrame, the envelopes as kinds, 33..255), for
// a message too short for its kind, and for one its kind's parser refuses.
std::optional<PeerMessage> read_message(ByteView message);

// The ViewerCaps message: 6, the bits.
Bytes viewer_caps_message(ViewerCaps caps);

}  // namespace msgs
