/*
 * Reads one peer message, envelope already removed, into the PeerMessage variant. read_message
 * switches on the kind byte and hands the whole message to a per-kind reader, which checks the
 * length and takes little-endian fields at fixed offsets counted from the kind byte. ScreenFrame,
 * RemoteInput, Clipboard and FileChunk hold views into the caller's bytes, so those bytes must
 * outlive the result. A message too short for its kind gives none, except for kinds whose missing
 * bytes read as defaults.
 */
#include "peer_message.h"

#include <algorithm>

#include "cursor_msg.h"
#include "le.h"

namespace msgs {

namespace {

using Kind = PeerMessageKind;
using Read = std::optional<PeerMessage>;

// Byte 1, or `absent` for a message of the kind byte alone.
std::uint8_t byte1(ByteView m, std::uint8_t absent = 0) { return m.size() >= 2 ? m[1] : absent; }

// The sequence number is the u32 at offset 1; everything after it is left to
// stream::parse_ack_stats.
Read frame_ack(ByteView m) {
    if (m.size() < stream::kAckSize) return std::nullopt;
    return FrameAck{le::u32(m, 1), stream::parse_ack_stats(m)};
}

// A Key message, or a Mouse message shorter than 6 bytes, keeps no pointer; for example 3, b,
// 0x10, 0x00, 0x20, 0x00 gives the position (16, 32), with byte 1 not read here.
Read remote_input(ByteView m) {
    RemoteInput in{m, std::nullopt};
    if (is_kind(m, Kind::Mouse) && m.size() >= 6) in.pointer = input::InputPosition{le::u16(m, 2), le::u16(m, 4)};
    return in;
}

Read monitor_list(ByteView m) {
    auto list = decode_monitor_list(m);
    if (!list) return std::nullopt;
    return MonitorList{list->first, std::move(list->second)};
}

Read select_monitor(ByteView m) {
    if (m.size() < 2) return std::nullopt;
    return SelectMonitor{m[1]};
}

// Turns a parser's empty result into none and wraps any value in the variant.
template <class T>
Read optional_value(std::optional<T> v) {
    if (!v) return std::nullopt;
    return PeerMessage{std::move(*v)};
}

// The ID takes bytes 1 to 4 and the data is the view of the rest, so an exactly 5-byte message
// gives an empty chunk.
Read file_chunk(ByteView m) {
    if (m.size() < 5) return std::nullopt;
    return FileChunk{le::u32(m, 1), m.subspan(5)};
}

// A message of at least 5 bytes but shorter than kFileEndSize still gives a FileEnd, with no
// digest; the digest is the 32 bytes from offset 5.
Read file_end(ByteView m) {
    if (m.size() < 5) return std::nullopt;
    FileEnd end{le::u32(m, 1), std::nullopt};
    if (m.size() >= kFileEndSize) {
        std::array<std::uint8_t, 32> digest{};
        std::copy_n(m.begin() + 5, digest.size(), digest.begin());
        end.digest = digest;
    }
    return end;
}

// The 13 bytes are the kind, a u32 ID at offset 1, and a u64 received count at offset 5.
Read file_ack(ByteView m) {
    if (m.size() < 13) return std::nullopt;
    return FileAck{le::u32(m, 1), le::u64(m, 5)};
}

// A short message is not refused: it becomes an abort with no ID.
Read file_abort(ByteView m) {
    if (m.size() < 5) return FileAbort{};
    return FileAbort{le::u32(m, 1)};
}

// 25, 2 is the technician's notice and never a shape.
Read cursor(ByteView m) {
    // Only exactly two bytes with that value count as the notice; every other length goes to the
    // shape parser.
    if (m.size() == 2 && m[1] == stream::kCursorPointerLeft) return PointerLeft{};
    return optional_value(stream::parse_cursor(m));
}

Read remote_activity(ByteView m) {
    const bool on = byte1(m) == RemoteActivity::kOn;
    // The third byte is read only when on is set; when off, or when that byte is absent, what is
    // 0.
    return RemoteActivity{on, on && m.size() >= 3 ? m[2] : std::uint8_t{0}};
}

Read feature_bits(ByteView m) {
    if (m.size() < 5) return std::nullopt;
    return FeatureBits{le::u32(m, 1)};
}

Read manifest_file_request(ByteView m) {
    if (m.size() < 13) return std::nullopt;
    // Manifest, entry and transfer are u32 values at offsets 1, 5 and 9.
    return ManifestFileRequest{le::u32(m, 1), le::u32(m, 5), le::u32(m, 9)};
}

}  // namespace

std::optional<PeerMessage> read_message(ByteView m) {
    if (m.empty()) return std::nullopt;
    // The enum's underlying type is uint8_t, so any byte converts; values with no case fall
    // through to the final return.
    switch (static_cast<Kind>(m[0])) {
        case Kind::ScreenFrame:
            return ScreenFrame{m};
        case Kind::FrameAck:
            return frame_ack(m);
        case Kind::Mouse:
        case Kind::Key:
            return remote_input(m);
        case Kind::ViewerCaps:
            // Unknown bits are masked away: a byte of 0x07 keeps 0x03, and a missing byte gives 0.
            return ViewerCaps{static_cast<std::uint8_t>(byte1(m) & ViewerCaps::kAll)};
        case Kind::RefreshRequest:
            return RefreshRequest{};
        case Kind::Clipboard:
            return Clipboard{m};
        case Kind::MonitorList:
            return monitor_list(m);
        case Kind::SelectMonitor:
            return select_monitor(m);
        case Kind::Chat:
            return optional_value(parse_chat(m));
        case Kind::FileStart:
            return optional_value(parse_file_start(m));
        case Kind::FileChunk:
            return file_chunk(m);
        case Kind::FileEnd:
            return file_end(m);
        case Kind::FileAck:
            return file_ack(m);
        case Kind::FileAbort:
            return file_abort(m);
        case Kind::RecordingState:
            // Only exactly 1 means recording; a missing byte reads as 0.
            return RecordingState{byte1(m) == RecordingState::kRecording};
        case Kind::FolderListRequest:
            return FolderListRequest{payload_text(m)};
        case Kind::FolderListReply:
            return parse_folder_reply(m);
        case Kind::FetchPath:
            return FetchPath{payload_text(m)};
        case Kind::ClipboardFilesBegin:
            return ClipboardFilesBegin{};
        case Kind::ClipboardFilesEnd:
            return ClipboardFilesEnd{};
        case Kind::ElevationRequest:
            return ElevationRequest{};
        case Kind::ElevationResult:
            return ElevationResult{byte1(m) == ElevationResult::kGranted};
        case Kind::Cursor:
            return cursor(m);
        case Kind::RemoteActivity:
            return remote_activity(m);
        case Kind::FeatureBits:
            return feature_bits(m);
        case Kind::FileManifest:
            return optional_value(parse_file_manifest(m));
        case Kind::ManifestFileRequest:
            return manifest_file_request(m);
        case Kind::DesktopState:
            return DesktopState{byte1(m)};
        case Kind::VideoFrame:  // never asked for: this viewer shows JPEG tiles only
        case Kind::FromSlot:    // an envelope where none belongs, or nested
        case Kind::ToSlot:      // only ever sent by clients
            return std::nullopt;
    }
    return std::nullopt;  // 0 and 33..255
}

Bytes viewer_caps_message(ViewerCaps caps) { return {kind_byte(PeerMessageKind::ViewerCaps), caps.bits}; }

}  // namespace msgs
