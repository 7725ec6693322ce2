#pragma once
// The state of one session worker, shared by all of its threads: the relay
// connection of the moment, the ping record, the host stream or viewer
// session, the technicians of a host session, the transfer records and the
// flags. Each group is a small class that owns its lock (lock_order.h says
// which may be held while taking which); the flags are atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "accepted_sessions.h"
#include "channel.h"
#include "clock.h"
#include "connection_slot.h"
#include "direct_link_slot.h"
#include "guess_limit.h"
#include "held_input_table.h"
#include "incoming_files.h"
#include "lock_order.h"
#include "outgoing_sends.h"
#include "pending_connect.h"
#include "ping_record.h"
#include "presence_queries.h"
#include "settings.h"
#include "stream_slot.h"
#include "technicians.h"
#include "thread_count.h"
#include "transfer.h"
#include "turn_queue.h"
#include "viewer_session_slot.h"

struct SessionShared {
    SessionShared(SettingsRef settings, Sender<InjectItem> injector, std::shared_ptr<Clock> clock);
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    const SettingsRef settings;
    const std::shared_ptr<Clock> clock;

    // Held across a session's start, end or reset, before any other lock, so
    // that a reset from the command loop never interleaves with the worker
    // starting or ending one.
    [[nodiscard]] std::unique_lock<OrderedMutex> transition() { return std::unique_lock(transition_mu_); }

    ConnectionSlot connection;  // from a successful registration on
    PingRecord ping;

    // The host session: its stream, its technicians and what they hold and want.
    HostStreamSlot stream;
    Technicians technicians;
    TechnicianWishes wishes;
    HeldInputTable held;
    InjectorQueue injector;

    // This computer's own viewer session.
    ViewerSessionSlot viewer;

    DirectLinkSlot link;

    // Files, both ways.
    CurrentSendSlot sends;
    RelayDeliverySlot deliveries;
    IncomingFileSlot incoming;
    ReceiveFolders folders;
    net::FetchQueue fetches;
    // This side's clipboard batches, one at a time from its Begin to its End
    // and in the order they were asked for: the receiver keeps one batch
    // folder, the newest, so batches must neither interleave nor overtake.
    TurnQueue clipboard_turns;
    // The threads that hold the session's files (file senders, batches, the
    // fetch runner), waited for when a session ends.
    const std::shared_ptr<ThreadCount> transfer_threads = std::make_shared<ThreadCount>();

    // What this computer waits to hear from the relay.
    net::AcceptedSessions accepted;  // requests that went to the user, sessions answered "accept"
    net::PendingConnect connecting;  // this computer's own "connect"
    net::GuessLimit guesses;
    net::PresenceQueries presence_asked;

    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> transfer_ids;
    std::atomic<std::uint8_t> capability{0};  // bit 7: some viewer's caps known; bits 0, 1: AND over viewers
    std::atomic<std::uint8_t> elevation_asked{0};
    std::atomic<bool> multi{false};
    std::atomic<bool> outdated{false};
    std::atomic<bool> presence{false};

private:
    OrderedMutex transition_mu_{LockRank::SessionTransition};
};
