/*
 * Builds a session record wired to one end of a socket-pair relay connection, lets a test push raw
 * peer messages through net::handle_peer_message, and flattens every observable result into
 * strings. The Rig constructor sets up the inject channel, the event channel, a host stream and a
 * viewer record according to role bits, then registers one technician per slot. After feed,
 * effects first collects the binary frames that were sent, by queuing a text marker behind them.
 * It then reads events, injections, held counts, the input module's remote pointer and the stream,
 * session and viewer fields in a fixed order, so two runs compare line by line. HeldLink adds a
 * direct link adopted over a second socket pair.
 */
#pragma once
// A session record with a relay connection over a socket pair, for feeding
// the peer-message dispatcher and reading back everything it did.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>

#include "conn_pair.h"
#include "engine_support.h"
#include "link_events.h"
#include "net.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "remote_pointer.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace dispatch_rig {

using namespace std::chrono_literals;

// Bit flags tested with & in the constructor: Both is Host | Viewer and sets up both the stream
// and the viewer record, while None sets up neither.
enum Role { None = 0, Host = 1, Viewer = 2, Both = 3 };

// Lowercase, two digits per byte with no separator, so Bytes{30, 1} gives "1e01"; an empty input
// gives an empty string.
inline std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// Takes the head by value and appends in place, so calls chain as cat(cat(a, b), c) without
// touching the caller's own buffers; from_slot builds Bytes{30, slot} followed by the inner
// message this way.
inline Bytes cat(Bytes a, const Bytes& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// Same as the Bytes overload, but appends each character of the text as one byte, for messages
// that end in plain text.
inline Bytes cat(Bytes a, std::string_view tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// From the relay: the inner message from that slot.
inline Bytes from_slot(std::uint8_t slot, const Bytes& inner) { return cat(Bytes{30, slot}, inner); }

// Checks Open, then Text, and treats anything else as Named; std::get throws
// std::bad_variant_access if the message holds some other alternative.
inline std::string chat_text(const ChatMessage& m) {
    if (std::holds_alternative<ChatMessage::Open>(m.v)) return "Open";
    if (const auto* t = std::get_if<ChatMessage::Text>(&m.v)) return "Text '" + t->text + "'";
    const auto& n = std::get<ChatMessage::Named>(m.v);
    return "Named '" + n.name + "' '" + n.text + "'";
}

// Spells out the chat, chat-notify and clipboard events here, with clipboard bytes in hex, and
// leaves every other kind to testing_support::describe.
inline std::string describe(const UiEvent& e) {
    if (const auto* c = e.as<UiEvent::Chat>()) return "Chat: " + chat_text(c->message);
    if (e.is<UiEvent::ChatNotify>()) return "ChatNotify";
    if (const auto* c = e.as<UiEvent::RemoteClipboard>()) return "Clipboard: " + hex(c->bytes);
    return testing_support::describe(e);
}

// The technician IDs of the session list: slot n belongs to ID n repeated nine times.
inline std::string peer_of(ViewerSlot slot) { return std::string(9, static_cast<char>('0' + (slot ? *slot % 10 : 0))); }

// One session under test; spawn captures this, so a copied or moved Rig would still push its
// spawned bodies into the original.
struct Rig {
    // The session gets the sender; once the constructor resets inj_tx, the rig keeps only the
    // receiver, and effects reads injections from inj_rx.
    Sender<InjectItem> inj_tx;
    Receiver<InjectItem> inj_rx;
    // One fake clock shared by the session and, when there is one, the viewer record, so a test
    // moves time for both at once.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<SessionShared> s;
    EventSender tx;
    EventReceiver rx;
    testing_support::ConnPair p;
    std::shared_ptr<StreamShared> stream;
    std::shared_ptr<ViewerShared> viewer;
    // Bodies handed to spawn are stored and never run; spawn reports success, and effects prints
    // one "answer thread" line per stored body.
    std::vector<std::function<void()>> spawned;
    net::Spawn spawn = [this](std::function<void()> body) {
        spawned.push_back(std::move(body));
        return true;
    };

    // The single display the host stream reports: origin 0,0, 1920 by 1080, with the last field
    // true.
    static constexpr DisplayRect kDisplay{0, 0, 1920, 1080, true};

    // role is a Role bit set. Each slot becomes a technician with session id s1, s2, ... in order
    // and the peer id from peer_of; add's result is ignored, so the session's list alone decides
    // what a duplicate slot does.
    Rig(bool multi, int role, const std::vector<ViewerSlot>& slots) {
        std::tie(inj_tx, inj_rx) = make_channel<InjectItem>();
        s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), inj_tx, clock);
        inj_tx.reset();
        std::tie(tx, rx) = make_event_channel();
        s->multi = multi;
        // Sends from the dispatcher go out on p.conn, which is where sent reads them back.
        s->connection.set(p.conn);
        if (role & Host) {
            stream = stream::new_shared(0);
            {
                // display is guarded by display_mu, so it is written under the lock even before
                // the stream is started.
                std::lock_guard lk(stream->display_mu);
                stream->display = kDisplay;
            }
            s->stream.start(StreamHandle(stream));
        }
        if (role & Viewer) {
            viewer = viewer::new_shared(clock);
            (void)s->viewer.start(viewer, "");
        }
        int n = 0;
        for (const auto& slot : slots) (void)s->technicians.add(PeerEntry{"s" + std::to_string(++n), peer_of(slot), "", slot});
        // The remote pointer lives outside the session record, so it is cleared here to keep an
        // earlier test's pointer out of effects.
        input::clear_remote_pointer();
    }

    // Dispatches one raw message as if it came from the relay unless another source is given; the
    // returned Status is the dispatcher's verdict, and its side effects are read later with
    // effects.
    Status feed(const Bytes& m, net::PeerSource source = net::PeerSource::Relay) {
        return net::handle_peer_message(p.conn, s, m, tx, spawn, source);
    }

    // The binary messages the engine sent, up to a marker queued behind them.
    std::vector<Bytes> sent() {
        (void)ws7::send_text(*p.conn, "marker");
        // Frames arrive in order, so meeting the marker means every binary frame sent before this
        // call has been collected; other text frames are skipped. Opcode 1 is text and 2 is
        // binary; each round calls frames(1, 2s), and at most 50 rounds are tried.
        std::vector<Bytes> out;
        for (int i = 0; i < 50; ++i) {
            for (auto& [op, payload] : p.frames(1, 2s)) {
                if (op == 1 && as_text(payload) == "marker") return out;
                if (op == 2) out.push_back(std::move(payload));
            }
        }
        // A non-fatal failure: the test goes on with whatever binary frames did arrive.
        ADD_FAILURE() << "the marker never came";
        return out;
    }

    // Everything the dispatcher changed, in a fixed order of places.
    std::vector<std::string> effects() {
        std::vector<std::string> out;
        // Sends come first, then events and injections, then counters and flags, so the same run
        // always lists them in the same order.
        for (const auto& m : sent()) out.push_back("send " + hex(m));
        for (const auto& e : testing_support::drain(rx)) out.push_back(describe(e));
        while (auto item = inj_rx.try_recv())
            out.push_back("inject " + hex(item->message) + (item->display ? " on display" : ""));
        // An empty ViewerSlot is printed as 0 here and in the caps, features and recording lines
        // below, so slot 0 and no slot read alike.
        for (const auto& [slot, n] : s->held.counts()) out.push_back(fmt::format("held[{}] {}", slot ? *slot : 0, n));
        if (auto ptr = input::remote_pointer()) out.push_back(fmt::format("pointer {},{}", ptr->x, ptr->y));
        if (stream) {
            if (stream->refresh) out.push_back("refresh");
            // Only values other than 255 are listed; the unary + prints the byte as a number
            // instead of a character.
            if (stream->monitor_request != 255) out.push_back(fmt::format("monitor request {}", +stream->monitor_request));
            if (stream->recording) out.push_back("recording");
            if (stream->acked_seq != 0) out.push_back(fmt::format("acked {}", stream->acked_seq));
            if (stream->caps_known)
                out.push_back(fmt::format("stream caps video={} cursor={}", +stream->wants_video, +stream->viewer_cursor));
        }
        if (s->capability != 0) out.push_back(fmt::format("capability {:#x}", +s->capability));
        for (const auto& [slot, caps] : s->wishes.caps()) out.push_back(fmt::format("caps[{}] {}", slot ? *slot : 0, caps));
        for (const auto& [slot, bits] : s->wishes.features())
            out.push_back(fmt::format("features[{}] {:#x}", slot ? *slot : 0, bits));
        for (const auto& slot : s->wishes.recording()) out.push_back(fmt::format("recording[{}]", slot ? *slot : 0));
        if (s->elevation_asked != 0) out.push_back("elevation asked");
        // One line per body the dispatcher spawned, in place of running it.
        for (std::size_t i = 0; i < spawned.size(); ++i) out.push_back("answer thread");
        if (viewer) {
            auto [index, list] = viewer::monitors(*viewer);
            // Listed only when the viewer has monitors, as the index followed by x,y,widthxheight
            // and a * on the main one, e.g. "monitors 0: 0,0,1920x1080*".
            if (!list.empty()) {
                std::string l = fmt::format("monitors {}:", index);
                for (const auto& d : list) l += fmt::format(" {},{},{}x{}{}", d.x, d.y, d.width, d.height, d.main ? "*" : "");
                out.push_back(l);
            }
            // A hidden shape, a standard shape with its id, or any other shape printed as bitmap.
            if (auto c = viewer::take_remote_cursor(*viewer)) {
                if (std::holds_alternative<CursorShape::Hidden>(c->shape))
                    out.push_back("cursor hidden");
                else if (const auto* st = std::get_if<CursorShape::Standard>(&c->shape))
                    out.push_back(fmt::format("cursor standard {}", st->id));
                else
                    out.push_back("cursor bitmap");
            }
            if (auto a = viewer::remote_activity(*viewer)) out.push_back(fmt::format("activity {}", a));
            if (auto d = viewer::remote_desktop_state(*viewer)) out.push_back(fmt::format("desktop {}", d));
            if (viewer->elevation != Elevation::None)
                out.push_back(fmt::format("elevation {}", std::to_underlying(viewer->elevation.load())));
            // canvas is read under canvas_mu; the line appears once any frame generation has been
            // counted.
            if (viewer->frame_generation != 0) {
                std::lock_guard lk(viewer->canvas_mu);
                out.push_back(fmt::format("frame {} canvas {}x{}", viewer->frame_generation.load(), viewer->canvas.width,
                                          viewer->canvas.height));
            }
            // Frames and bytes received are listed together, and only when at least one frame
            // came.
            if (auto f = viewer->frames_received.load())
                out.push_back(fmt::format("received {} frames {} bytes", f, viewer->received_bytes.load()));
        }
        return out;
    }
};

// A direct link over a socket pair, adopted and held by the rig's session:
// the host session's, or the viewer session's.
struct HeldLink {
    // Records the link's events, so the constructor and left can wait for Up and Down.
    testing_support::LinkEventLog log;
    std::shared_ptr<p2p::DirectLinkState> state;
    // The other end of the socket pair, held open for the link's lifetime so the adopted end sees
    // no peer close.
    UniqueFd far;

    // Makes a connector-side state over the rig's relay connection and adopts one end of a fresh
    // socket pair. It installs the state as the session's link only if the first logged event is
    // Up. If socketpair fails, nothing is adopted and far stays empty.
    HeldLink(Rig& rig, bool viewer_side) {
        state = p2p::new_state("t", p2p::kConnector, rig.p.conn, log.sink, p2p::SetupOptions{.viewer_side = viewer_side});
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        far.reset(sv[1]);
        p2p::adopt_socket(state, UniqueFd(sv[0]));
        if (log.next_kind() == p2p::DirectLinkEvent::Kind::Up) rig.s->link.replace(state);
    }
    // Closes the link, then waits up to ten seconds for its threads to go idle before the state
    // and far are released; the wait's result is ignored.
    ~HeldLink() {
        p2p::close_state(state);
        (void)state->threads->wait_idle(10s);
    }
    // Asks the relay connection whether it sees a direct link up.
    bool up(Rig& rig) const { return ws7::direct_link_up(*rig.p.conn); }
    // This side left the link: it reports its end.
    bool left(std::chrono::milliseconds wait = 10s) { return log.next_kind(wait) == p2p::DirectLinkEvent::Kind::Down; }
};

}  // namespace dispatch_rig
