// Every kind of peer message read into its value, as the dispatcher's
// handlers take it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cursor_msg.h"
#include "input.h"
#include "msgs.h"
#include "overloaded.h"
#include "peer_message.h"

namespace {

// Lets rows be written as integer lists; each value is cut to its low 8 bits by the cast.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Takes the head by value, so the caller's buffer is left alone, and returns head followed by
// tail.
Bytes cat(Bytes a, const Bytes& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// Writes two lowercase hex digits per byte with no separators, so {1, 7} becomes "0107".
std::string hex(ByteView v) {
    std::string out;
    for (auto c : v) out += fmt::format("{:02x}", c);
    return out;
}

// Writes the ID in decimal, or "-" when the message carried none.
std::string optional_id(const std::optional<std::uint32_t>& id) { return id ? std::to_string(*id) : "-"; }

// One line per value, every field in it.
std::string describe(const msgs::PeerMessage& m) {
    // Every variant alternative has its own lambda. A new alternative with no matching lambda
    // makes std::visit fail to compile, so the rows below cover the whole set.
    return std::visit(
        Overloaded{
            [](const msgs::ScreenFrame& f) { return "ScreenFrame " + hex(f.message); },
            [](const msgs::FrameAck& a) {
                // The statistics fields are printed even when present is false, so rows without
                // statistics show zeros.
                return fmt::format("FrameAck {} stats={} {}x{} {} {}", a.sequence, a.stats.present, a.stats.view_width,
                                   a.stats.view_height, a.stats.decode_ms, a.stats.present_ms);
            },
            [](const msgs::RemoteInput& in) {
                // The pointer position is optional and is shown only when the reader worked one
                // out from the mouse message.
                return "RemoteInput " + hex(in.message) +
                       (in.pointer ? fmt::format(" at {},{}", in.pointer->x, in.pointer->y) : "");
            },
            [](const msgs::ViewerCaps& c) { return fmt::format("ViewerCaps {}", c.bits); },
            [](const msgs::RefreshRequest&) { return std::string("RefreshRequest"); },
            [](const msgs::Clipboard& c) { return "Clipboard " + hex(c.message); },
            [](const msgs::MonitorList& l) {
                // Prints the current index, then each monitor's origin and size, with a star on
                // the main one.
                std::string out = fmt::format("MonitorList {}:", l.current);
                for (const auto& d : l.monitors) out += fmt::format(" {},{},{}x{}{}", d.x, d.y, d.width, d.height, d.main ? "*" : "");
                return out;
            },
            [](const msgs::SelectMonitor& s) { return fmt::format("SelectMonitor {}", s.index); },
            [](const ChatMessage& c) {
                return std::visit(Overloaded{
                                      [](const ChatMessage::Open&) { return std::string("Chat open"); },
                                      [](const ChatMessage::Text& t) { return "Chat text '" + t.text + "'"; },
                                      [](const ChatMessage::Named& n) { return "Chat named '" + n.name + "' '" + n.text + "'"; },
                                  },
                                  c.v);
            },
            [](const msgs::FileStartFields& f) {
                // Folder and name are quoted, so empty strings show as ''.
                return fmt::format("FileStart {} size={} flags={} folder='{}' name='{}'", f.id, f.size, f.flags, f.folder, f.name);
            },
            [](const msgs::FileChunk& c) { return fmt::format("FileChunk {} {}", c.id, hex(c.data)); },
            [](const msgs::FileEnd& e) {
                // A present digest is printed as its full 32 bytes.
                return fmt::format("FileEnd {} {}", e.id, e.digest ? hex(ByteView(e.digest->data(), 32)) : "no digest");
            },
            [](const msgs::FileAck& a) { return fmt::format("FileAck {} {}", a.id, a.received); },
            [](const msgs::FileAbort& a) { return "FileAbort " + optional_id(a.id); },
            [](const msgs::RecordingState& r) { return fmt::format("RecordingState {}", r.recording); },
            [](const msgs::FolderListRequest& r) { return "FolderListRequest '" + r.path + "'"; },
            [](const msgs::FolderReply& r) {
                // The error is optional and prints "-" when absent.
                return fmt::format("FolderReply '{}' {} entries error '{}'", r.path, r.entries.size(), r.error.value_or("-"));
            },
            [](const msgs::FetchPath& f) { return "FetchPath '" + f.path + "'"; },
            [](const msgs::ClipboardFilesBegin&) { return std::string("ClipboardFilesBegin"); },
            [](const msgs::ClipboardFilesEnd&) { return std::string("ClipboardFilesEnd"); },
            [](const msgs::ElevationRequest&) { return std::string("ElevationRequest"); },
            [](const msgs::ElevationResult& r) { return fmt::format("ElevationResult {}", r.granted); },
            [](const msgs::PointerLeft&) { return std::string("PointerLeft"); },
            [](const CursorShape& c) {
                return std::visit(Overloaded{
                                      [](const CursorShape::Hidden&) { return std::string("Cursor hidden"); },
                                      [](const CursorShape::Standard& s) { return fmt::format("Cursor standard {}", s.id); },
                                      [](const CursorShape::Bitmap& m) { return fmt::format("Cursor {}x{}", m.width, m.height); },
                                  },
                                  c.shape);
            },
            [](const msgs::RemoteActivity& a) { return fmt::format("RemoteActivity {} {}", a.on, a.what); },
            [](const msgs::FeatureBits& f) { return fmt::format("FeatureBits {:#x}", f.bits); },
            [](const msgs::FileManifest& f) { return fmt::format("FileManifest {} {} entries", f.id, f.entries.size()); },
            [](const msgs::ManifestFileRequest& r) {
                return fmt::format("ManifestFileRequest {} {} {}", r.manifest, r.entry, r.transfer);
            },
            [](const msgs::DesktopState& d) { return fmt::format("DesktopState {}", d.state); },
        },
        m);
}

// "none" marks a message that read_message rejected.
std::string read(const Bytes& m) {
    const auto v = msgs::read_message(m);
    return v ? describe(*v) : "none";
}

// Kind 28, then 3 and 1 as little-endian 32-bit values, which the reader reports as ID 3 with one
// entry. The name's length follows in two bytes, low byte first, with the high byte fixed at 0, so
// names must be shorter than 256 bytes.
Bytes manifest(const std::string& name) {
    Bytes m = b({28, 3, 0, 0, 0, 1, 0, 0, 0});
    m = cat(m, Bytes(20, 0));
    m = cat(m, b({static_cast<int>(name.size()), 0}));
    return cat(m, Bytes(name.begin(), name.end()));
}

TEST(ReadMessage, EveryKindIntoItsValue) {
    // Kind 2, sequence 9 as four little-endian bytes, the statistics flag 1, then 5 and 6. 0x80,7
    // is 0x0780 = 1920 and 0x38,4 is 0x0438 = 1080, both read low byte first.
    const Bytes ack_stats = b({2, 9, 0, 0, 0, 1, 5, 6, 0x80, 7, 0x38, 4});
    // 0x1234 is 4660 and 0xFFFF is 65535, the position the mouse row expects.
    const Bytes move = input::mouse_message(MouseAction::move(), 0x1234, 0xFFFF);
    const Bytes key = input::key_message(0x1E, 0x41, false, false);
    // 32 bytes, the digest length FileEnd prints.
    const Bytes digest = Bytes(32, 0xAB);
    struct Row {
        const char* what;
        Bytes in;
        std::string want;
    };
    // Rows run in kind order. Kinds 0, 5, 30 and 31, kinds from 33 up, and any message shorter
    // than its fixed fields all read as none. Some kinds instead keep a shorter message: a file
    // end with an incomplete digest keeps its ID, a file abort without an ID still reads, and
    // single-byte state messages default to false or 0. Screen frames and clipboard messages keep
    // every byte, kind included.
    const std::vector<Row> rows = {
        {"empty", {}, "none"},
        {"kind 0", b({0, 1}), "none"},
        {"a video frame is never asked for", b({5, 1, 0, 0, 0, 4, 0, 4, 0, 1, 9}), "none"},
        {"an envelope as a kind", b({30, 1, 7}), "none"},
        {"the relay's own envelope", b({31, 1, 7}), "none"},
        {"kinds past the table", b({33}), "none"},
        {"kind 255", b({255, 0}), "none"},

        {"a screen frame is the decoder's whole", b({1, 7}), "ScreenFrame 0107"},
        {"frame ack", b({2, 9, 0, 0, 0}), "FrameAck 9 stats=false 0x0 0 0"},
        {"frame ack with statistics", ack_stats, "FrameAck 9 stats=true 1920x1080 5 6"},
        {"twelve bytes without the statistics flag", b({2, 9, 0, 0, 0, 0, 5, 6, 0x80, 7, 0x38, 4}),
         "FrameAck 9 stats=false 0x0 0 0"},
        {"short frame ack", b({2, 9, 0, 0}), "none"},
        {"mouse", move, "RemoteInput " + hex(move) + " at 4660,65535"},
        {"a mouse message long enough to place the pointer", b({3, 0, 1, 0, 2, 0}), "RemoteInput 030001000200 at 1,2"},
        {"a mouse message too short to", b({3, 0, 1, 0, 2}), "RemoteInput 0300010002"},
        {"a key never places the pointer", key, "RemoteInput " + hex(key)},
        {"1-byte caps", b({6}), "ViewerCaps 0"},
        {"caps keep bits 0 and 1", b({6, 0xFF}), "ViewerCaps 3"},
        {"refresh", b({7}), "RefreshRequest"},
        {"clipboard, kind byte and all", b({8, 1, 2}), "Clipboard 080102"},
        {"monitor list", msgs::encode_monitor_list(1, {{-1280, 0, 1280, 1024, false}, {0, 0, 1920, 1080, true}}),
         "MonitorList 1: -1280,0,1280x1024 0,0,1920x1080*"},
        {"monitor list one byte too long", cat(msgs::encode_monitor_list(0, {{0, 0, 1, 1, true}}), b({0})), "none"},
        {"select monitor", b({10, 2}), "SelectMonitor 2"},
        {"select monitor without index", b({10}), "none"},
        {"chat text, empty", b({11, 1}), "Chat text ''"},
        {"chat opened", b({11, 0, 65}), "Chat open"},
        {"chat of no known form", b({11, 9}), "none"},
        {"file start of 13 bytes", b({12, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}), "FileStart 1 size=5 flags=0 folder='' name=''"},
        {"file start cut short", b({12, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}), "none"},
        {"file chunk", b({13, 1, 0, 0, 0, 0xCA, 0xFE}), "FileChunk 1 cafe"},
        {"file chunk without ID", b({13, 1, 0, 0}), "none"},
        {"file end", cat(b({14, 2, 0, 0, 0}), digest), "FileEnd 2 " + hex(digest)},
        {"file end without its digest", b({14, 2, 0, 0, 0, 0xAB}), "FileEnd 2 no digest"},
        {"file end without ID", b({14, 2, 0, 0}), "none"},
        {"file ack", msgs::file_ack_message(3, 131072), "FileAck 3 131072"},
        {"file ack cut short", b({15, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}), "none"},
        {"file abort", msgs::file_abort_message(4), "FileAbort 4"},
        {"file abort without ID", b({16, 4, 0, 0}), "FileAbort -"},
        {"recording", b({17, 1}), "RecordingState true"},
        {"recording, anything else", b({17, 2}), "RecordingState false"},
        {"recording, 1 byte", b({17}), "RecordingState false"},
        {"folder list request", b({18, 'a', 0xFF}), "FolderListRequest 'a\xEF\xBF\xBD'"},
        {"folder reply too short", b({19}), "FolderReply '' 0 entries error 'resposta inválida'"},
        {"folder reply", msgs::folder_listing_reply("/x", {{"a", 1, false}}), "FolderReply '/x' 1 entries error '-'"},
        {"fetch path", b({20, 'x'}), "FetchPath 'x'"},
        {"clipboard files begin", b({21}), "ClipboardFilesBegin"},
        {"clipboard files end", b({22, 0}), "ClipboardFilesEnd"},
        {"elevation request", b({23}), "ElevationRequest"},
        {"elevation granted", b({24, 1}), "ElevationResult true"},
        {"elevation declined", b({24, 0}), "ElevationResult false"},
        {"elevation, 1 byte", b({24}), "ElevationResult false"},
        {"the pointer left the picture", b({25, 2}), "PointerLeft"},
        {"a longer 25, 2 is no shape either", b({25, 2, 0}), "none"},
        {"cursor hidden", b({25, 0, 0}), "Cursor hidden"},
        {"cursor standard", stream::cursor_message(CursorShape{CursorShape::Standard{7}}), "Cursor standard 7"},
        {"malformed cursor", b({25, 0, 1, 7, 0}), "none"},
        {"activity on without a kind", b({26, 1}), "RemoteActivity true 0"},
        {"activity on, keyboard", b({26, 1, 2}), "RemoteActivity true 2"},
        {"activity off keeps no kind", b({26, 0, 3}), "RemoteActivity false 0"},
        {"feature bits", b({27, 0x0F, 0, 0, 0x80}), "FeatureBits 0x8000000f"},
        {"short feature bits", b({27, 1, 2, 3}), "none"},
        {"manifest", manifest("a/b.txt"), "FileManifest 3 1 entries"},
        {"manifest leaving its folder", manifest("a/../b"), "none"},
        {"manifest file request", b({29, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), "ManifestFileRequest 1 2 3"},
        {"manifest file request of 12 bytes", b({29, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0}), "none"},
        {"desktop state", b({32, 1}), "DesktopState 1"},
        {"a 1-byte desktop state", b({32}), "DesktopState 0"},
    };
    // row.what names the failing row in the message.
    for (const auto& row : rows) EXPECT_EQ(read(row.in), row.want) << row.what;
}

TEST(ReadMessage, ViewerCapsRoundTrip) {
    // Each bit pattern 0 to 3 encodes as kind 6 and one byte and reads back unchanged. Higher bits
    // are dropped on reading, as the 0xFF row shows.
    for (std::uint8_t bits : {0, 1, 2, 3}) {
        const Bytes m = msgs::viewer_caps_message(msgs::ViewerCaps{bits});
        EXPECT_EQ(m, b({6, bits}));
        EXPECT_EQ(read(m), fmt::format("ViewerCaps {}", bits));
    }
}

}  // namespace
