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
#include "identity.h"
#include "input.h"
#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "overloaded.h"
#include "peer_message.h"
#include "remote_pointer.h"
#include "screen_update.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace net {

namespace {

// Which of this computer's sessions a message belongs to; it is handled in
// that role only, so that nothing of one session reaches the other.
enum class Role { Host, Viewer };

// One message after its envelope is gone, with everything a handler needs.
struct Incoming {
    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& s;
    ViewerSlot sender;
    Role role;
    const EventSender& events;
    const Spawn& spawn;
    bool over_link = false;        // else through the relay
    std::uint64_t generation = 0;  // of the session record when it came
    // Set by the role check: the host session let it in, else the viewer
    // session, which it holds while it is handled.
    bool to_host = false;
    std::shared_ptr<ViewerShared> viewer;
};

// What a message needs of the session it comes to.
enum class Needs {
    HostRole,            // only that it is the host session's: kept per technician, a viewed host has no say
    Technician,          // a host session runs and the sender is one of its technicians
    Viewer,              // a viewer session runs
    HostOrViewer,        // either session runs
    TechnicianOrViewer,  // a technician's, or the viewed host's
};

Needs needs(const msgs::PeerMessage& message) {
    return std::visit(
        Overloaded{
            [](const msgs::ViewerCaps&) { return Needs::HostRole; },
            [](const msgs::FeatureBits&) { return Needs::HostRole; },
            [](const msgs::FrameAck&) { return Needs::Technician; },
            [](const msgs::RemoteInput&) { return Needs::Technician; },
            [](const msgs::RefreshRequest&) { return Needs::Technician; },
            [](const msgs::SelectMonitor&) { return Needs::Technician; },
            [](const msgs::RecordingState&) { return Needs::Technician; },
            [](const msgs::FolderListRequest&) { return Needs::Technician; },
            [](const msgs::FetchPath&) { return Needs::Technician; },
            [](const msgs::ElevationRequest&) { return Needs::Technician; },
            [](const msgs::PointerLeft&) { return Needs::Technician; },
            [](const msgs::ScreenFrame&) { return Needs::Viewer; },
            [](const msgs::MonitorList&) { return Needs::Viewer; },
            [](const msgs::FolderReply&) { return Needs::Viewer; },
            [](const msgs::ElevationResult&) { return Needs::Viewer; },
            [](const CursorShape&) { return Needs::Viewer; },
            [](const msgs::RemoteActivity&) { return Needs::Viewer; },
            [](const msgs::DesktopState&) { return Needs::Viewer; },
            [](const ChatMessage&) { return Needs::HostOrViewer; },
            // Clipboard, files, clipboard batches and manifests go both ways.
            [](const msgs::Clipboard&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileStartFields&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileChunk&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileEnd&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileAck&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileAbort&) { return Needs::TechnicianOrViewer; },
            [](const msgs::ClipboardFilesBegin&) { return Needs::TechnicianOrViewer; },
            [](const msgs::ClipboardFilesEnd&) { return Needs::TechnicianOrViewer; },
            [](const msgs::FileManifest&) { return Needs::TechnicianOrViewer; },
            [](const msgs::ManifestFileRequest&) { return Needs::TechnicianOrViewer; },
        },
        message);
}

// A host session runs and the message is one of its technicians'.
bool host_role(const Incoming& in) { return in.role == Role::Host && in.s->stream.streaming(); }

// The same, from a technician the session knows: what acts on this computer
// (input, files, folders, the stream's choices) needs it.
bool from_technician(const Incoming& in) { return host_role(in) && is_known_sender(*in.s, in.sender); }

// The viewer session, for a message of the host this computer views.
std::shared_ptr<ViewerShared> viewer_role(const Incoming& in) {
    return in.role == Role::Viewer ? in.s->viewer.get() : nullptr;
}

// The role check, for every message: false when the session it needs is not
// there; else the message says which session let it in.
bool admit(Incoming& in, Needs n) {
    switch (n) {
        case Needs::HostRole:
            in.to_host = in.role == Role::Host;
            return in.to_host;
        case Needs::Technician:
            in.to_host = from_technician(in);
            return in.to_host;
        case Needs::HostOrViewer:
            in.to_host = host_role(in);
            break;
        case Needs::TechnicianOrViewer:
            in.to_host = from_technician(in);
            break;
        case Needs::Viewer:
            break;
    }
    if (in.to_host) return true;
    in.viewer = viewer_role(in);
    return in.viewer != nullptr;
}

Status on(const Incoming& in, const msgs::ScreenFrame& f) {
    const auto& v = in.viewer;
    const auto t0 = in.s->clock->now();
    auto decoded = decode_screen_frame(*v, f.message);
    if (!decoded) {
        post_event(in.events, UiEvent::Notice{fmt::format("Quadro de tela inválido: {}", decoded.error())});
        return {};
    }
    const std::uint32_t seq = *decoded;
    in.s->link.frame_arrived(seq, in.over_link);
    v->frames_received.fetch_add(1);
    v->received_bytes.fetch_add(f.message.size());  // without its envelope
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

void on(const Incoming& in, const msgs::FrameAck& a) { in.s->stream.frame_acknowledged(a.sequence, a.stats); }

void on(const Incoming& in, const msgs::RemoteInput& m) {
    SessionShared& s = *in.s;
    const auto capturing = s.stream.capturing();
    if (!capturing) return;
    s.held.track(in.sender, m.message);
    if (m.pointer) input::note_remote_pointer(*m.pointer, capturing->display);
    s.injector.send(InjectItem{Bytes(m.message.begin(), m.message.end()), capturing->display});
}

void on(const Incoming& in, const msgs::ViewerCaps& caps) {
    in.s->wishes.set_caps(in.sender, caps.bits);
    merge_viewer_caps(*in.s);
}

void on(const Incoming& in, const msgs::FeatureBits& f) {
    in.s->wishes.set_features(in.sender, f.bits);
}

void on(const Incoming& in, const msgs::RecordingState& r) {
    SessionShared& s = *in.s;
    if (!s.stream.streaming()) return;
    const bool any = s.wishes.set_recording(in.sender, r.recording);
    if (!s.stream.set_recording(any)) return;
    post_event(in.events, UiEvent::RemoteRecording{any});
}

void on(const Incoming& in, ChatMessage& line) {
    SessionShared& s = *in.s;
    const bool host = in.to_host;
    const bool notify = host && !std::holds_alternative<ChatMessage::Open>(line.v);
    if (host) {
        // Named lines go from the host to its technicians only: a technician's
        // line is shown under that technician's label, never a name it picked.
        if (auto* named = std::get_if<ChatMessage::Named>(&line.v))
            line = ChatMessage{ChatMessage::Text{std::move(named->text)}};
    }
    const std::optional<std::string> label = s.technicians.label_among_several(in.sender);
    const auto* text = std::get_if<ChatMessage::Text>(&line.v);
    if (label && text) {
        if (in.conn) relay_chat(*in.conn, s, in.sender, *label, text->text);
        post_event(in.events, UiEvent::Chat{ChatMessage{ChatMessage::Named{*label, text->text}}});
    } else {
        post_event(in.events, UiEvent::Chat{std::move(line)});
    }
    if (notify) post_event(in.events, UiEvent::ChatNotify{});
}

void on(const Incoming& in, const msgs::ElevationRequest&) {
    SessionShared& s = *in.s;
    if (s.elevation_asked.exchange(1) != 0) return;  // an answer is under way
    const bool started = in.spawn([events = in.events, shared = in.s, generation = in.generation,
                                   asker = in.sender]() mutable {
        elevation_request_thread(std::move(events), std::move(shared), generation, asker);
    });
    // Without a thread nobody would ever clear the flag, and every later
    // request would be ignored.
    if (!started) s.elevation_asked = 0;
}

// The viewer-side handlers below act on the viewer session that let the
// message in (Incoming::viewer).
void on(const Incoming& in, const msgs::ElevationResult& r) {
    if (r.granted) {
        in.viewer->elevation = Elevation::Granted;
        post_event(in.events, UiEvent::Notice{"Administrador liberado no cliente."});
    } else {
        in.viewer->elevation = Elevation::None;
        post_event(in.events, UiEvent::Notice{"A elevação a administrador não foi concluída."});
    }
}

void on(const Incoming&, const msgs::PointerLeft&) { input::clear_remote_pointer(); }

void on(const Incoming& in, CursorShape& shape) { viewer::set_remote_cursor(*in.viewer, std::move(shape)); }

void on(const Incoming& in, msgs::MonitorList& list) {
    viewer::set_monitors(*in.viewer, list.current, std::move(list.monitors));
}

void on(const Incoming& in, const msgs::RemoteActivity& a) { viewer::set_remote_activity(*in.viewer, a.on, a.what); }

void on(const Incoming& in, const msgs::DesktopState& d) { viewer::set_remote_desktop_state(*in.viewer, d.state); }

void on(const Incoming& in, const msgs::RefreshRequest&) { in.s->stream.request_refresh(); }

void on(const Incoming& in, const msgs::Clipboard& c) {
    post_event(in.events, UiEvent::RemoteClipboard{Bytes(c.message.begin(), c.message.end())});
}

void on(const Incoming& in, const msgs::SelectMonitor& m) { in.s->stream.select_monitor(m.index); }

void on(const Incoming& in, const msgs::ManifestFileRequest& r) {
    if (in.conn) start_requested_send(in.conn, in.sender, r.transfer);
}

// Files, folders and clipboard batches: the transfer side's.
template <class M>
void on(const Incoming& in, M& m)
    requires requires(const TransferOrigin& from) { handle_transfer(from, m); }
{
    handle_transfer(TransferOrigin{in.conn, in.s, in.sender, in.events, in.to_host, in.over_link}, m);
}

// Files and clipboard batches keep the path they began on, through the
// relay too while a link is up; answers about them may trail as far behind
// as a slow relay delivers the files.
bool keeps_its_own_path(const msgs::PeerMessage& m) {
    return std::holds_alternative<msgs::FileStartFields>(m) || std::holds_alternative<msgs::FileChunk>(m) ||
           std::holds_alternative<msgs::FileEnd>(m) || std::holds_alternative<msgs::FileAck>(m) ||
           std::holds_alternative<msgs::FileAbort>(m) || std::holds_alternative<msgs::ClipboardFilesBegin>(m) ||
           std::holds_alternative<msgs::ClipboardFilesEnd>(m) || std::holds_alternative<msgs::FileManifest>(m) ||
           std::holds_alternative<msgs::ManifestFileRequest>(m);
}

// Which path the host session's technician sends on tells whether it is
// still on the link (DirectLinkSlot).
void note_path(const Incoming& in, const msgs::PeerMessage& m) {
    SessionShared& s = *in.s;
    if (in.over_link)
        s.link.technician_heard(s.stream.next_frame(), s.clock->now());
    else if (const auto* ack = std::get_if<msgs::FrameAck>(&m))
        s.link.technician_acked_through_relay(ack->sequence);
    else if (!keeps_its_own_path(m))
        s.link.technician_through_relay(s.clock->now());
}

Status dispatch(Incoming in, msgs::PeerMessage& message) {
    if (!admit(in, needs(message))) return {};
    if (in.to_host) note_path(in, message);
    // Only the frame's acknowledgement can fail the dispatcher.
    return std::visit(
        [&](auto& m) -> Status {
            if constexpr (std::is_same_v<decltype(on(in, m)), Status>) {
                return on(in, m);
            } else {
                on(in, m);
                return {};
            }
        },
        message);
}

// A message with its envelope taken off: who sent it and which of this
// computer's sessions it belongs to. Empty: nothing to handle.
struct Opened {
    ByteView m;
    ViewerSlot sender;
    Role role = Role::Host;
};

Opened open_envelope(SessionShared& s, ByteView m, PeerSource source) {
    switch (source) {
        case PeerSource::Relay:
            if (m.size() >= 2 && msgs::is_kind(m, PeerMessageKind::FromSlot) && s.multi) {
                if (m.size() == 2) return {};
                return {m.subspan(2), m[1], Role::Host};
            }
            // The relay wraps every technician's message, and without
            // "multi" the two cannot be told apart: either way this one
            // goes to the viewer session only.
            if (s.viewer.viewing()) return {m, {}, Role::Viewer};
            // Only hosting: a relay that sends a technician's traffic bare
            // still gets its input and acknowledgements handled.
            return {m, s.technicians.first(), Role::Host};
        case PeerSource::HostLink:
            // The link carries no envelope; it only ever serves a single technician.
            return {m, s.technicians.first(), Role::Host};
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
    const std::uint8_t envelope[2] = {msgs::kind_byte(PeerMessageKind::ToSlot), slot.value_or(0)};
    return ws7::send_binary(conn, message, slot ? ByteView(envelope, 2) : ByteView{});
}

Status send_to_slot(ws7::WsConnection& conn, const ws7::Lane& lane, ViewerSlot slot, ByteView message) {
    if (message.empty()) return {};
    const std::uint8_t envelope[2] = {msgs::kind_byte(PeerMessageKind::ToSlot), slot.value_or(0)};
    return ws7::send_binary(conn, lane, message, slot ? ByteView(envelope, 2) : ByteView{});
}

void relay_chat(ws7::WsConnection& conn, SessionShared& s, ViewerSlot sender, std::string_view name,
                std::string_view text) {
    const std::vector<ViewerSlot> targets = s.technicians.slots_other_than(sender);
    if (targets.empty()) return;
    const Bytes line = msgs::named_chat_message(name, text);
    for (const auto& slot : targets) (void)send_to_slot(conn, slot, line);
}

bool spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, PeerSource source) {
    static const Spawn detached = spawn_detached;
    return handle_peer_message(conn, s, message, events, detached, source);
}

Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, const Spawn& spawn, PeerSource source) {
    if (!s) return {};
    const std::uint64_t generation = s->generation.load();
    const Opened opened = open_envelope(*s, message, source);
    auto read = msgs::read_message(opened.m);
    if (!read) return {};
    return dispatch(Incoming{conn, s, opened.sender, opened.role, events, spawn, source != PeerSource::Relay, generation},
                    *read);
}

}  // namespace net
