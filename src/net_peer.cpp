// The peer-message dispatcher: every binary message from the relay or the
// direct link, routed by kind, by the session's role and by the technician
// who sent it; and the replies addressed to one technician.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec.h"
#include "cursor_msg.h"
#include "identity.h"
#include "input.h"
#include "le.h"
#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "remote_pointer.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace net {

namespace {

using Kind = PeerMessageKind;

bool has_host_state(SessionShared& s) {
    std::lock_guard lk(s.stream_mu);
    return static_cast<bool>(s.stream);
}

std::shared_ptr<ViewerShared> viewer_state(SessionShared& s) {
    std::lock_guard lk(s.viewer_mu);
    return s.viewer;
}

// Which of this computer's sessions a message belongs to; it is handled in
// that role only, so that nothing of one session reaches the other.
enum class Role { Host, Viewer };

// One message after its envelope is gone, with everything a handler needs.
struct Incoming {
    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& s;
    ByteView m;
    ViewerSlot sender;
    Role role;
    const EventSender& events;
    const Spawn& spawn;
    bool over_link = false;  // else through the relay
};

// A host session runs and the message is one of its technicians'.
bool host_role(const Incoming& in) { return in.role == Role::Host && has_host_state(*in.s); }

// The same, from a technician the session knows: what acts on this computer
// (input, files, folders, the stream's choices) needs it.
bool from_technician(const Incoming& in) { return host_role(in) && is_known_sender(*in.s, in.sender); }

// The viewer session, for a message of the host this computer views.
std::shared_ptr<ViewerShared> viewer_role(const Incoming& in) {
    return in.role == Role::Viewer ? viewer_state(*in.s) : nullptr;
}

// A frame of the host through the relay, newer than the last one it sent
// over the link, means that the host has left the link: this side leaves it
// too, rather than send its acknowledgements and input into it.
void follow_host_off_link(const Incoming& in, std::uint32_t seq) {
    SessionShared& s = *in.s;
    std::lock_guard lk(s.link_mu);
    auto& last = s.link_frame_seq;
    if (in.over_link) {
        last = seq;
        return;
    }
    // An older frame sent through the relay before the link came up may still arrive.
    if (!last || seq == *last || codec::is_late(seq, *last)) return;
    last.reset();
    p2p::cut_link(s.link_state);
}

Status screen_frame(const Incoming& in) {
    const auto v = viewer_role(in);
    if (!v) return {};
    const auto t0 = in.s->clock->now();
    auto decoded = decode_screen_frame(*v, in.m);
    if (!decoded) {
        post_event(in.events, UiEvent::Notice{fmt::format("Quadro de tela inválido: {}", decoded.error())});
        return {};
    }
    const std::uint32_t seq = *decoded;
    follow_host_off_link(in, seq);
    v->frames_received.fetch_add(1);
    v->received_bytes.fetch_add(in.m.size());
    v->h264 = 0;
    const auto elapsed = in.s->clock->now() - t0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto decode_ms = static_cast<std::uint8_t>(std::clamp<std::int64_t>(ms, 0, 255));
    const auto present_ms = static_cast<std::uint8_t>(std::min<std::uint32_t>(v->display_latency_us / 1000, 255));
    const std::uint32_t shown = v->displayed_size;
    const Bytes ack = stream::ack_message_with_stats(seq, decode_ms, present_ms, static_cast<std::uint16_t>(shown >> 16),
                                                     static_cast<std::uint16_t>(shown));
    if (!in.conn) return {};
    return ws7::send_binary(*in.conn, ack);
}

void frame_ack(const Incoming& in) {
    if (in.m.size() < 5 || !from_technician(in)) return;
    std::lock_guard lk(in.s->stream_mu);
    if (!in.s->stream) return;
    stream::on_frame_ack(*in.s->stream, le::u32(in.m, 1), stream::parse_ack_stats(in.m));
}

void remote_input(const Incoming& in) {
    SessionShared& s = *in.s;
    if (in.role != Role::Host || !is_known_sender(s, in.sender)) return;
    std::optional<DisplayRect> display;
    {
        std::lock_guard lk(s.stream_mu);
        if (!s.stream) return;
        display = stream::selected_display(*s.stream);
    }
    {
        std::lock_guard lk(s.held_mu);
        input::track_held(s.held[in.sender], in.m);
    }
    input::note_remote_pointer(in.m, display);
    std::lock_guard lk(s.injector_mu);
    (void)s.injector.send(InjectItem{Bytes(in.m.begin(), in.m.end()), display});
}

// Kept per technician: a host this computer views has no say in them.
void viewer_caps(const Incoming& in) {
    if (in.role != Role::Host) return;
    const std::uint8_t bits = in.m.size() >= 2 ? (in.m[1] & 3) : 0;
    {
        std::lock_guard lk(in.s->caps_mu);
        in.s->viewer_caps[in.sender] = bits;
    }
    merge_viewer_caps(*in.s);
}

void feature_bits(const Incoming& in) {
    if (in.m.size() < 5 || in.role != Role::Host) return;
    {
        std::lock_guard lk(in.s->features_mu);
        in.s->viewer_features[in.sender] = le::u32(in.m, 1);
    }
    merge_feature_bits(*in.s);
}

bool streaming(SessionShared& s) {
    std::lock_guard lk(s.stream_mu);
    return static_cast<bool>(s.stream);
}

void recording_state(const Incoming& in) {
    SessionShared& s = *in.s;
    const bool on = in.m.size() >= 2 && in.m[1] == 1;
    if (in.role != Role::Host || !is_known_sender(s, in.sender)) return;
    // One of the record's locks at a time: the stream's, the set's, the stream's.
    if (!streaming(s)) return;
    bool any = false;
    {
        std::lock_guard rec(s.recording_mu);
        if (on)
            s.recording.insert(in.sender);
        else
            s.recording.erase(in.sender);
        any = !s.recording.empty();
    }
    {
        std::lock_guard lk(s.stream_mu);
        if (!s.stream) return;
        s.stream->recording = any;
    }
    post_event(in.events, UiEvent::RemoteRecording{any});
}

void chat(const Incoming& in) {
    SessionShared& s = *in.s;
    const bool host = host_role(in);
    if (!host && !viewer_role(in)) return;
    auto line = msgs::parse_chat(in.m);
    if (!line) return;
    const bool notify = host && !std::holds_alternative<ChatMessage::Open>(line->v);
    if (host) {
        // Named lines go from the host to its technicians only: a technician's
        // line is shown under that technician's label, never a name it picked.
        if (auto* named = std::get_if<ChatMessage::Named>(&line->v))
            *line = ChatMessage{ChatMessage::Text{std::move(named->text)}};
    }
    std::optional<std::string> label;
    {
        std::lock_guard lk(s.list_mu);
        if (s.sessions.size() >= 2) label = sender_label(s.sessions, in.sender);
    }
    const auto* text = std::get_if<ChatMessage::Text>(&line->v);
    if (label && text) {
        if (in.conn) relay_chat(*in.conn, s, in.sender, *label, text->text);
        post_event(in.events, UiEvent::Chat{ChatMessage{ChatMessage::Named{*label, text->text}}});
    } else {
        post_event(in.events, UiEvent::Chat{std::move(*line)});
    }
    if (notify) post_event(in.events, UiEvent::ChatNotify{});
}

void elevation_request(const Incoming& in) {
    SessionShared& s = *in.s;
    const std::uint64_t generation = s.generation.load();
    if (!from_technician(in)) return;
    if (s.elevation_asked.exchange(1) != 0) return;  // an answer is under way
    const bool started = in.spawn([events = in.events, shared = in.s, generation, asker = in.sender]() mutable {
        elevation_request_thread(std::move(events), std::move(shared), generation, asker);
    });
    // Without a thread nobody would ever clear the flag, and every later
    // request would be ignored.
    if (!started) s.elevation_asked = 0;
}

void elevation_result(const Incoming& in) {
    if (in.role != Role::Viewer) return;
    std::lock_guard lk(in.s->viewer_mu);
    if (!in.s->viewer) return;
    if (in.m.size() >= 2 && in.m[1] == 1) {
        in.s->viewer->elevation = Elevation::Granted;
        post_event(in.events, UiEvent::Notice{"Administrador liberado no cliente."});
    } else {
        in.s->viewer->elevation = Elevation::None;
        post_event(in.events, UiEvent::Notice{"A elevação a administrador não foi concluída."});
    }
}

void cursor(const Incoming& in) {
    if (in.m.size() == 2 && in.m[1] == 2) {
        if (from_technician(in)) input::clear_remote_pointer();
        return;
    }
    if (in.role != Role::Viewer) return;
    std::lock_guard lk(in.s->viewer_mu);
    if (!in.s->viewer) return;
    if (auto shape = stream::parse_cursor(in.m)) viewer::set_remote_cursor(*in.s->viewer, std::move(*shape));
}

void monitor_list(const Incoming& in) {
    if (in.role != Role::Viewer) return;
    std::lock_guard lk(in.s->viewer_mu);
    if (!in.s->viewer) return;
    if (auto list = msgs::decode_monitor_list(in.m))
        viewer::set_monitors(*in.s->viewer, list->first, std::move(list->second));
}

void remote_activity(const Incoming& in) {
    if (in.role != Role::Viewer) return;
    std::lock_guard lk(in.s->viewer_mu);
    if (!in.s->viewer) return;
    const bool on = in.m.size() >= 2 && in.m[1] == 1;
    viewer::set_remote_activity(*in.s->viewer, on, on && in.m.size() >= 3 ? in.m[2] : 0);
}

void desktop_state(const Incoming& in) {
    if (in.role != Role::Viewer) return;
    std::lock_guard lk(in.s->viewer_mu);
    if (!in.s->viewer) return;
    viewer::set_remote_desktop_state(*in.s->viewer, in.m.size() >= 2 ? in.m[1] : 0);
}

void refresh_request(const Incoming& in) {
    if (!from_technician(in)) return;
    std::lock_guard lk(in.s->stream_mu);
    if (in.s->stream) in.s->stream->refresh = true;
}

void clipboard(const Incoming& in) {
    if (from_technician(in) || viewer_role(in))
        post_event(in.events, UiEvent::RemoteClipboard{Bytes(in.m.begin(), in.m.end())});
}

void select_monitor(const Incoming& in) {
    if (in.m.size() < 2 || !from_technician(in)) return;
    std::lock_guard lk(in.s->stream_mu);
    if (in.s->stream) in.s->stream->monitor_request = in.m[1];
}

// A file's start, chunks, end, acknowledgement or abort, either way.
void file_transfer(const Incoming& in) {
    if (const bool technician = from_technician(in); technician || viewer_role(in))
        handle_transfer_message(in.conn, in.s, in.m, in.sender, in.events, technician);
}

// A technician asks for a folder's listing or a file of this computer.
void folder_request(const Incoming& in) {
    if (from_technician(in)) handle_folder_message(in.conn, in.s, in.m, in.sender, in.events);
}

void folder_reply(const Incoming& in) {
    if (viewer_role(in)) handle_folder_message(in.conn, in.s, in.m, in.sender, in.events);
}

// Clipboard files and manifests go both ways.
void clipboard_files(const Incoming& in) {
    if (from_technician(in) || viewer_role(in)) handle_folder_message(in.conn, in.s, in.m, in.sender, in.events);
}

void manifest_file_request(const Incoming& in) {
    if (in.m.size() >= 13 && in.conn && (from_technician(in) || viewer_role(in)))
        start_requested_send(in.conn, in.sender, le::u32(in.m, 9));
}

Status dispatch(const Incoming& in) {
    switch (static_cast<Kind>(in.m[0])) {
        case Kind::ScreenFrame:
            return screen_frame(in);
        case Kind::FrameAck:
            frame_ack(in);
            break;
        case Kind::Mouse:
        case Kind::Key:
            remote_input(in);
            break;
        case Kind::VideoFrame:
            break;  // never asked for: this viewer shows JPEG tiles only
        case Kind::ViewerCaps:
            viewer_caps(in);
            break;
        case Kind::RefreshRequest:
            refresh_request(in);
            break;
        case Kind::Clipboard:
            clipboard(in);
            break;
        case Kind::MonitorList:
            monitor_list(in);
            break;
        case Kind::SelectMonitor:
            select_monitor(in);
            break;
        case Kind::Chat:
            chat(in);
            break;
        case Kind::FileStart:
        case Kind::FileChunk:
        case Kind::FileEnd:
        case Kind::FileAck:
        case Kind::FileAbort:
            file_transfer(in);
            break;
        case Kind::RecordingState:
            recording_state(in);
            break;
        case Kind::FolderListRequest:
        case Kind::FetchPath:
            folder_request(in);
            break;
        case Kind::FolderListReply:
            folder_reply(in);
            break;
        case Kind::ClipboardFilesBegin:
        case Kind::ClipboardFilesEnd:
        case Kind::FileManifest:
            clipboard_files(in);
            break;
        case Kind::ManifestFileRequest:
            manifest_file_request(in);
            break;
        case Kind::ElevationRequest:
            elevation_request(in);
            break;
        case Kind::ElevationResult:
            elevation_result(in);
            break;
        case Kind::Cursor:
            cursor(in);
            break;
        case Kind::RemoteActivity:
            remote_activity(in);
            break;
        case Kind::FeatureBits:
            feature_bits(in);
            break;
        case Kind::FromSlot:  // an envelope where none belongs, or nested
        case Kind::ToSlot:    // only ever sent by clients
            break;
        case Kind::DesktopState:
            desktop_state(in);
            break;
        default:
            break;  // 0 and 33..255
    }
    return {};
}

// A message with its envelope taken off: who sent it and which of this
// computer's sessions it belongs to. Empty: nothing to handle.
struct Opened {
    ByteView m;
    ViewerSlot sender;
    Role role = Role::Host;
};

ViewerSlot first_technician(SessionShared& s) {
    std::lock_guard lk(s.list_mu);
    return s.sessions.empty() ? ViewerSlot{} : s.sessions.front().slot;
}

Opened open_envelope(SessionShared& s, ByteView m, PeerSource source) {
    switch (source) {
        case PeerSource::Relay:
            if (m.size() >= 2 && m[0] == msgs::kFromSlot && s.multi) {
                if (m.size() == 2) return {};
                return {m.subspan(2), m[1], Role::Host};
            }
            // The relay wraps every technician's message, and without
            // "multi" the two cannot be told apart: either way this one
            // goes to the viewer session only.
            if (viewer_state(s)) return {m, {}, Role::Viewer};
            // Only hosting: a relay that sends a technician's traffic bare
            // still gets its input and acknowledgements handled.
            return {m, first_technician(s), Role::Host};
        case PeerSource::HostLink:
            // The link carries no envelope; it only ever serves a single technician.
            return {m, first_technician(s), Role::Host};
        case PeerSource::ViewerLink:
            return {m, {}, Role::Viewer};
    }
    return {m, {}, Role::Host};
}

}  // namespace

Status send_to_slot(ws7::WsConnection& conn, ViewerSlot slot, ByteView message) {
    // An empty message has no kind, and over the link its zero length would end the link.
    if (message.empty()) return {};
    // The envelope goes on the relay only; the send path picks the path.
    const std::uint8_t envelope[2] = {msgs::kToSlot, slot.value_or(0)};
    return ws7::send_binary(conn, message, slot ? ByteView(envelope, 2) : ByteView{});
}

Status send_to_slot(ws7::WsConnection& conn, const ws7::Lane& lane, ViewerSlot slot, ByteView message) {
    if (message.empty()) return {};
    const std::uint8_t envelope[2] = {msgs::kToSlot, slot.value_or(0)};
    return ws7::send_binary(conn, lane, message, slot ? ByteView(envelope, 2) : ByteView{});
}

void relay_chat(ws7::WsConnection& conn, SessionShared& s, ViewerSlot sender, std::string_view name,
                std::string_view text) {
    std::vector<ViewerSlot> targets;
    {
        std::lock_guard lk(s.list_mu);
        for (const auto& e : s.sessions)
            if (e.slot != sender) targets.push_back(e.slot);
    }
    if (targets.empty()) return;
    const Bytes line = msgs::named_chat_message(name, text);
    for (const auto& slot : targets) (void)send_to_slot(conn, slot, line);
}

std::optional<std::string> sender_label(const std::vector<PeerEntry>& sessions, ViewerSlot slot) {
    for (const auto& e : sessions)
        if (e.slot == slot) return identity::format_id(e.peer);
    return std::nullopt;
}

bool spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::uint32_t apply_screen_update(ViewerShared& v, DecodedFrame frame) {
    std::uint32_t seq = 0;
    {
        std::lock_guard lk(v.canvas_mu);
        seq = codec::compose(std::move(frame), v.canvas, v.composed);
        v.frame_generation.fetch_add(1);
    }
    // The window shows it now rather than at its next tick.
    viewer::wake_for_frame(v);
    return seq;
}

Result<std::uint32_t> decode_screen_frame(ViewerShared& v, ByteView message) {
    auto checked = codec::check_frame(message);
    if (!checked) return fail(checked.error());
    codec::CanvasSize size;
    {
        std::lock_guard lk(v.canvas_mu);
        size = {v.canvas.width, v.canvas.height};
    }
    // Only this thread composes, so the size stays what it was just read as.
    if (codec::fits_beside(*checked, size)) {
        auto frame = codec::decode_checked(std::move(*checked), size);
        if (!frame) return fail(frame.error());
        return apply_screen_update(v, std::move(*frame));
    }
    // Too large to stand beside the canvas: decoded into it, the window
    // waiting for it meanwhile.
    std::lock_guard lk(v.canvas_mu);
    auto seq = codec::decode_into(*checked, v.canvas, v.composed);
    if (seq) v.frame_generation.fetch_add(1);
    return seq;
}

Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, PeerSource source) {
    static const Spawn detached = spawn_detached;
    return handle_peer_message(conn, s, message, events, detached, source);
}

Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, const Spawn& spawn, PeerSource source) {
    if (!s) return {};
    const Opened opened = open_envelope(*s, message, source);
    if (opened.m.empty()) return {};
    return dispatch(Incoming{conn, s, opened.m, opened.sender, opened.role, events, spawn, source != PeerSource::Relay});
}

}  // namespace net
