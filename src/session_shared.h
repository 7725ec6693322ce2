#pragma once
// The state of one session worker, shared by all of its threads: the relay
// connection of the moment, the ping record, the host stream or viewer
// session, the technicians of a host session, the transfer tables and flags.
// Each group of fields has its own mutex; take one at a time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accepted_sessions.h"
#include "channel.h"
#include "clock.h"
#include "guess_limit.h"
#include "inject.h"
#include "input.h"
#include "p2p_link.h"
#include "pending_connect.h"
#include "presence_queries.h"
#include "settings.h"
#include "stream.h"
#include "transfer.h"
#include "turn_queue.h"
#include "viewer_shared.h"
#include "viewer_slot.h"

namespace ws7 {
struct WsConnection;
}

// One relay session of this computer: one per technician of a host session.
struct PeerEntry {
    std::string session;     // the relay's session identifier
    std::string peer;        // the technician's ID
    std::string peer_alias;  // may be empty
    ViewerSlot slot;
    bool operator==(const PeerEntry&) const = default;
};

struct PingRecord {
    std::uint64_t seq = 0;
    Clock::time_point sent;
};

struct SessionShared {
    SessionShared(SettingsRef settings, Sender<InjectItem> injector, std::shared_ptr<Clock> clock);
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;
    ~SessionShared();

    const SettingsRef settings;
    const std::shared_ptr<Clock> clock;

    // Session start, end and reset take this first, so that a reset from the
    // command loop never interleaves with the worker starting or ending one.
    std::mutex transition_mu;

    std::mutex conn_mu;
    std::shared_ptr<ws7::WsConnection> connection;  // from a successful registration on

    std::mutex ping_mu;
    PingRecord ping;

    std::mutex stream_mu;
    StreamHandle stream;

    std::mutex viewer_mu;
    std::shared_ptr<ViewerShared> viewer;
    std::string viewer_session;  // the relay's session of that viewer session

    std::mutex send_mu;
    std::unique_ptr<CurrentSend> current_send;

    std::mutex delivery_mu;  // alone, or inside send_mu
    std::optional<RelayDelivery> relay_delivery;

    std::mutex incoming_mu;
    std::optional<IncomingFile> incoming_file;

    std::mutex fetch_mu;
    std::optional<std::string> fetch_folder;

    net::FetchQueue fetches;

    // This side's clipboard batches, one at a time from its Begin to its End
    // and in the order they were asked for: the receiver keeps one batch
    // folder, the newest, so batches must neither interleave nor overtake.
    TurnQueue clipboard_turns;

    std::mutex clipboard_mu;
    std::optional<std::string> clipboard_folder;  // of the batch between its begin and end
    // The latest batch's folder, kept after its end (the desktop pastes its
    // paths) until a newer batch or the session's end replaces it.
    transfer::ScratchFolder clipboard_kept;

    std::mutex link_mu;
    std::shared_ptr<p2p::DirectLinkState> link_state;
    // The newest screen frame this computer's viewer session got over the
    // link, since the link came up.
    std::optional<std::uint32_t> link_frame_seq;

    std::atomic<std::uint64_t> generation{0};

    std::mutex recent_mu;
    std::deque<RecentSend> recent_sends;  // at most 32, oldest first

    std::mutex held_mu;
    std::map<ViewerSlot, HeldInputSet> held;

    std::mutex list_mu;
    std::vector<PeerEntry> sessions;

    // Requests that went to the user, and sessions answered with "accept" by
    // the worker or the command loop, until their start arrives.
    std::mutex accepted_mu;
    net::AcceptedSessions accepted;

    // This computer's own "connect", from the command loop's send to the
    // relay's answer.
    std::mutex connect_mu;
    net::PendingConnect connecting;

    std::mutex guesses_mu;
    net::GuessLimit guesses;

    std::mutex presence_mu;
    net::PresenceQueries presence_asked;

    std::mutex caps_mu;
    std::map<ViewerSlot, std::uint8_t> viewer_caps;

    std::mutex features_mu;
    std::map<ViewerSlot, std::uint32_t> viewer_features;

    std::mutex recording_mu;
    std::set<ViewerSlot> recording;

    std::mutex injector_mu;
    Sender<InjectItem> injector;

    std::atomic<std::uint32_t> transfer_ids;
    std::atomic<std::uint32_t> common_features{0};
    std::atomic<std::uint8_t> capability{0};  // bit 7: some viewer's caps known; bits 0, 1: AND over viewers
    std::atomic<std::uint8_t> elevation_asked{0};
    std::atomic<bool> multi{false};
    std::atomic<bool> outdated{false};
    std::atomic<bool> presence{false};
};

// The current connection, or null.
std::shared_ptr<ws7::WsConnection> current_connection(SessionShared& s);
// This computer views another one.
bool viewing(SessionShared& s);
// Technicians are connected to this computer.
bool hosting(SessionShared& s);
