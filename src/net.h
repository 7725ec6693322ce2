#pragma once
// The session engine: the session worker and its reconnect loop, the relay
// session with its control messages, session start and end, the upkeep of
// the session record, and the command loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bytes.h"
#include "channels.h"
#include "clock.h"
#include "identity.h"
#include "json.h"
#include "log_repeats.h"
#include "net/connect_options.h"
#include "net/ws_message.h"
#include "p2p_link.h"
#include "relay_fields.h"
#include "result.h"
#include "server_address.h"
#include "settings.h"
#include "timeouts.h"
#include "transfer.h"
#include "viewer_slot.h"

namespace ws7 {
struct Lane;
struct WsConnection;
}  // namespace ws7
struct SessionShared;
struct ViewerShared;

namespace net {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Intervals and time-outs of the engine; tests pass shorter ones.
struct EngineOptions {
    ws7::ConnectOptions connect;
    Clock::duration reconnect_delay = timeouts::kReconnectDelay;
    Clock::duration ping_interval = timeouts::kPingInterval;
    Clock::duration move_interval = timeouts::kPointerMoveInterval;
    std::shared_ptr<Clock> clock;  // null: the system clock
    p2p::SetupOptions direct_link;
    transfer::SendTimings transfers;  // of the files the desktop sends
};

// A local notice of the direct link. It travels as its own item, so that the
// same words sent by the relay can never pass for it.
struct LinkNotice {
    bool up = false;
    std::weak_ptr<p2p::DirectLinkState> of;  // the set-up whose link it is
};

// What the direct link's notices say.
inline constexpr std::string_view kLinkUpNotice = "Conexão direta (P2P) ativa.";
inline constexpr std::string_view kLinkDownNotice = "Conexão direta encerrada; usando o servidor.";

// A peer message that came over the direct link of one of this computer's
// sessions; the link carries no slot envelope.
struct LinkMessage {
    Bytes data;
    bool viewer_session = false;  // else the host session's link
};

// One item of a relay session's incoming channel.
using SessionInput = std::variant<WsMessage, LinkNotice, LinkMessage>;

// What may wait in a relay session's incoming channel, in bytes: a reader that
// is that far ahead of the worker waits, so a flood from the relay or a link
// holds no more memory than this (and the one message each reader holds).
inline constexpr std::size_t kIncomingBytes = std::size_t{8} << 20;
// Once this much has passed through and the channel is empty, the worker hands
// the freed memory back to the system: after a burst, the readers' and the
// worker's allocations sit in different arenas, which the allocator keeps.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{32} << 20;
// An item's bytes as counted against kIncomingBytes; a link's notice costs none.
std::size_t input_bytes(const SessionInput& in);

// ---- registration and update check ----

// The nickname to register with: none for a throw-away identity, else the
// settings' alias without white space around it; none either when that is
// longer than a nickname can be (nickname_too_long).
std::string requested_nickname(const Identity& ident, SharedSettings& settings);
// An alias that, without white space around it, is longer than any field of
// the relay's that names a computer (kNameBytes): no relay could grant it and
// no peer would take it, so registration leaves it out.
bool nickname_too_long(std::string_view alias);

// Sends "register" and reads the reply; on "id_in_use" draws, saves and
// registers a new identity, three times at most.
Result<JsonObject> register_client(ws7::WsConnection& conn, Identity& ident, std::string_view nickname);

// Outdated flag from "latest", then UpdateAvailable.
void read_update_fields(SessionShared& shared, const JsonObject& reply, const EventSender& events);

// The steps after a successful registration: flags, current connection,
// Registered, update fields, nickname notice, "Online · {label}".
void after_register(SessionShared& shared, const std::shared_ptr<ws7::WsConnection>& conn, const JsonObject& reply,
                    const Identity& ident, std::string_view requested, std::string_view label,
                    const EventSender& events);

// ---- relay session ----

// The user text for the reason of an ended session.
std::string end_reason_text(std::string_view reason);

// Candidates and port of a "p2p" message; none when the port cannot be a port.
struct P2pCandidates {
    std::vector<std::string> candidates;
    std::uint16_t port = 0;
};
std::optional<P2pCandidates> parse_p2p(const JsonObject& msg);

// Puts a direct link's event into the relay session's incoming channel.
void direct_link_events(const Sender<SessionInput>& incoming, p2p::DirectLinkEvent event);

// Handles the messages of one relay session, one at a time.
class MessageLoop {
public:
    // Lines about ignored messages go to the connection log unless `log` is given.
    MessageLoop(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<SessionShared> shared, EventSender events,
                std::string access_password, DirectLinkContext link_context, conn_log::RepeatedLines::Writer log = {});

    // An error ends the relay session with its text.
    Status handle(const SessionInput& input);
    Status handle_text(std::string_view text);
    Status handle_binary(ByteView message);
    void handle_link(LinkNotice notice);

    bool suppressing() const { return suppress_; }
    // When counted log lines fall due; writing them (all: also those not due).
    std::optional<Clock::time_point> log_due() const { return ignored_.next_due(); }
    void flush_log(bool all = false);

private:
    Status on_pong(const JsonObject& m);
    void on_error(const JsonObject& m);
    Status on_incoming(const JsonObject& m);
    void on_incoming_cancelled(const JsonObject& m);
    void on_connect_pending(const JsonObject& m);
    void ignored(std::string_view kind, std::string_view why);
    Status refuse_unchecked(const std::string& session, bool with_password);
    void on_presence(const JsonObject& m);
    void on_p2p(const JsonObject& m);
    Status on_connect_result(const JsonObject& m);
    Status on_session_started(const JsonObject& m);
    Status on_ended(const JsonObject& m);
    Status queue_text(const std::string& text);

    std::shared_ptr<ws7::WsConnection> conn_;
    std::shared_ptr<SessionShared> shared_;
    EventSender events_;
    std::string password_;
    DirectLinkContext link_;
    bool suppress_ = false;
    conn_log::RepeatedLines ignored_;
};

// One relay session: connect, register, then the message loop until the
// connection ends. Always ends with an error text.
Status run_session(const ServerAddress& server, Identity& ident, std::string_view access_password,
                   const std::shared_ptr<SessionShared>& shared, const EventSender& events,
                   const EngineOptions& options = {});

// ---- session record upkeep ----

// Everything of the sessions goes: stream, viewer session, sends, the file
// being received, held input (released on the injector), technicians,
// capabilities, the direct link; the threads that hold its files are waited
// for. Takes the session transition lock.
void reset_session(SessionShared& s);
// The same for a caller that already holds the transition lock.
void reset_session_unlocked(SessionShared& s);

// This computer's session `named` ends, and every other one with it (the
// technicians' and its own viewer session): the relay is told to end each
// of the others. Caller holds the transition lock.
void end_all_sessions_unlocked(SessionShared& s, ws7::WsConnection* conn, std::string_view named);
// The relay text that ends a session.
std::string end_text(std::string_view session);

// This computer answers "accept" for the requester's session: its start is awaited.
void note_accepted(SessionShared& s, std::string_view session, std::string_view from);
// The user accepted the request of the session; false when it no longer waits.
bool note_user_accepted(SessionShared& s, std::string_view session);
// This computer sends "connect" for the target: the relay's answer is awaited.
void note_connect(SessionShared& s, std::string_view target);

// One technician of several leaves. True when it was the last one recording.
bool remove_viewer(SessionShared& s, ViewerSlot slot);
// The host role alone ends while this computer's viewer session goes on: the
// stream, the technicians and what is kept for them go; the viewer session,
// its transfers and the generation stay. Caller holds the transition lock.
void end_host_role_unlocked(SessionShared& s);
// The direct link is given up (both roles at once, or several technicians):
// the traffic goes through the relay.
void give_up_direct_link(SessionShared& s);
void merge_viewer_caps(SessionShared& s);
// The stream starts afresh on the new path.
void direct_link_changed(SessionShared& s);
// The direct link ended: the file coming over it is given up, and a viewer
// asks the host for its screen through the relay, which also tells a host
// that still holds the link that its technician has left it.
void direct_link_ended(const std::shared_ptr<ws7::WsConnection>& conn, SessionShared& s, const EventSender& events);
// The sender is one of the host session's technicians (any is, without "multi").
bool is_known_sender(SessionShared& s, ViewerSlot slot);

// ---- peer messages ----

// A reply to one technician: wrapped as 31, slot, message unless the slot
// is absent or the direct link carries it.
Status send_to_slot(ws7::WsConnection& conn, ViewerSlot slot, ByteView message);
// The same over one run's own path (a transfer's lane).
Status send_to_slot(ws7::WsConnection& conn, const ws7::Lane& lane, ViewerSlot slot, ByteView message);

// One named chat line to every technician whose slot differs from the sender's.
void relay_chat(ws7::WsConnection& conn, SessionShared& s, ViewerSlot sender, std::string_view name,
                std::string_view text);

// Starts a short-lived helper thread running `body`; false when none could
// be started. Tests hand the dispatcher one that keeps the body for later.
using Spawn = std::function<bool(std::function<void()>)>;
bool spawn_detached(std::function<void()> body);

// Where a peer message came from. A technician's message comes from the
// relay in a slot envelope, or over the host session's link; anything else
// from the relay, while this computer views another, is that host's.
enum class PeerSource { Relay, HostLink, ViewerLink };

// Acts on one binary peer message from the relay or the direct link. Only a
// failed frame acknowledgement ends the relay session with its error.
Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, PeerSource source = PeerSource::Relay);
Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events, const Spawn& spawn,
                           PeerSource source = PeerSource::Relay);

// ---- elevation ----

// Raised when a technician asked for administrator rights; the desktop takes
// it (read and clear) and asks for the permissions instead.
extern std::atomic<bool> ELEVATION_ASKED;

// Body of the answer thread of one elevation request: the request is always
// declined, and the answer goes to the technician who asked unless the
// session was reset meanwhile.
void elevation_request_thread(EventSender events, std::shared_ptr<SessionShared> s, std::uint64_t generation,
                              ViewerSlot asker);

// ---- command loop ----

// The JSON text of Connect, Answer and End; none for any other command.
std::optional<std::string> control_message(const SessionCommand& cmd);

// The command loop's state and steps, driven by command_loop; tests drive it
// with a fake clock.
class CommandLoop {
public:
    CommandLoop(std::shared_ptr<SessionShared> shared, EventSender events, const EngineOptions& options);

    // When the next wait must end.
    Clock::time_point wait_deadline() const;
    // One command taken from the channel.
    void on_command(SessionCommand cmd);
    // The wait ended without a command.
    void on_timeout();
    // The loop ends: the current connection is closed, a held move dropped.
    void finish();

    std::uint64_t ping_counter() const { return ping_counter_; }
    bool holding_move() const { return held_move_.has_value(); }

private:
    void send_held(const std::shared_ptr<ws7::WsConnection>& conn);
    // Each command has a handler of its own.
    void execute(const std::shared_ptr<ws7::WsConnection>& conn, SessionCommand& cmd);

    std::shared_ptr<SessionShared> shared_;
    EventSender events_;
    std::shared_ptr<Clock> clock_;
    Clock::duration ping_interval_;
    Clock::duration move_interval_;
    transfer::SendTimings transfers_;
    Clock::time_point ping_deadline_;
    Clock::time_point last_move_;
    std::uint64_t ping_counter_ = 0;
    std::optional<Bytes> held_move_;
};

void command_loop(std::shared_ptr<SessionShared> shared, CommandReceiver commands, StopFlag stop,
                  EventSender events, EngineOptions options = {});
// Body of the command-loop thread.
void command_thread(std::shared_ptr<SessionShared> shared, CommandReceiver commands, StopFlag stop,
                    EventSender events, EngineOptions options = {});

// ---- session worker ----

struct WorkerInputs {
    ServerAddress server;
    Identity identity;
    std::string access_password;
    SettingsRef settings;
    CommandReceiver commands;
    EventSender events;
    StopFlag stop;
    EngineOptions options;
};

struct TestWorkerInputs {
    ServerAddress server;
    SettingsRef settings;
    CommandReceiver commands;
    EventSender events;
    StopFlag stop;
    EngineOptions options;
};

// "{id} {role} online {seconds}s, {state}: {reason}"
std::string connection_log_message(std::string_view id, bool principal, std::uint64_t seconds,
                                   std::string_view state, std::string_view reason);

// The GUI worker: runs until the stop flag is set.
void session_worker(WorkerInputs in);
// The file self-test's worker, with a throw-away identity and password.
void test_session_worker(TestWorkerInputs in);

}  // namespace net
