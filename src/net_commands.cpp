// The command loop: desktop commands become relay texts and peer messages;
// keep-alive pings; pointer moves paced.
#include <fmt/format.h>

#include <filesystem>

#include "input.h"
#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "session_shared.h"
#include "transfer.h"

namespace net {

namespace {

constexpr const char* kNoServer = "Sem conexão com o servidor. Tente de novo.";
constexpr const char* kClipboardNotSent = "A área de transferência não foi enviada: sem conexão.";

// The size check comes before bytes[1] is read; a pointer move is a Mouse peer message whose
// second byte is MouseAction::Move.
bool is_pointer_move(const SessionCommand& cmd) {
    const auto* pm = cmd.as<SessionCommand::PeerMessage>();
    return pm && pm->bytes.size() >= 2 && msgs::is_kind(pm->bytes, PeerMessageKind::Mouse) && pm->bytes[1] == MouseAction::Move;
}

// {"1","2"} gives "1,2", and an empty list gives "".
std::string join_commas(const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += ids[i];
    }
    return out;
}

// The files of the viewer's file panel as one batch without slot, destination
// or end marker; a folder among them is sent with its tree.
void send_files(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& shared,
                const std::vector<std::string>& paths, const EventSender& events,
                const transfer::SendTimings& timings) {
    // An empty list does nothing; with no connection, no batch starts and each path gets its own
    // Failed event.
    if (paths.empty()) return;
    if (!conn) {
        // Each told by its name, as a batch tells each file it cannot open.
        for (const auto& text : paths)
            post_transfer_event(events, TransferEvent::Failed{transfer::file_name_of(text), "sem conexão"});
        return;
    }
    std::vector<transfer::BatchEntry> entries;
    for (const auto& text : paths) {
        const std::filesystem::path p(text);
        std::error_code ec;
        // The error_code form does not throw: a path that cannot be checked counts as a file and
        // goes into the batch as one.
        if (std::filesystem::is_directory(p, ec)) {
            for (auto& e : transfer::walk_folder(p)) entries.push_back(std::move(e));
        } else {
            entries.push_back(transfer::BatchEntry{p, ""});  // the batch reports one it cannot open
        }
    }
    BatchInputs batch = batch_inputs(shared, conn, std::nullopt, std::move(entries), events);
    batch.timings = timings;
    start_batch_send(std::move(batch));
}

}  // namespace

namespace {

std::string control_text(const SessionCommand::Connect& c) {
    return json::write_object(
        {json::str("type", "connect"), json::str("target", c.target), json::str("password", c.password)});
}

std::string control_text(const SessionCommand::Answer& a) {
    if (a.accept)
        return json::write_object(
            {json::str("type", "answer"), json::str("session", a.session), json::boolean("accept", true)});
    return json::write_object(
        {json::str("type", "answer"), json::str("session", a.session), json::str("reason", "rejected")});
}

std::string control_text(const SessionCommand::End& e) { return end_text(e.session); }

}  // namespace

// The requires-expression picks by type: only Connect, Answer and End have a control_text, so
// every other command gives nullopt.
std::optional<std::string> control_message(const SessionCommand& cmd) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
            if constexpr (requires { control_text(c); })
                return control_text(c);
            else
                return std::nullopt;
        },
        cmd.v);
}

CommandLoop::CommandLoop(std::shared_ptr<SessionShared> shared, EventSender events, const EngineOptions& options)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      clock_(options.clock ? options.clock : shared_->clock),
      ping_interval_(options.ping_interval),
      move_interval_(options.move_interval),
      transfers_(options.transfers) {
    // The first ping falls due one interval after start.
    const auto start = clock_->now();
    ping_deadline_ = start + ping_interval_;
    // Example: with a 16 ms interval, now - last_move_ is exactly 16 ms, which is not less than
    // the interval, so the first move is not held.
    last_move_ = start - move_interval_;  // the first move goes out at once
}

Clock::time_point CommandLoop::wait_deadline() const {
    // Example: with a move held after a move sent at t=100 ms, a 16 ms interval and a ping due at
    // 5000 ms, the loop wakes at 116 ms.
    if (held_move_) return std::min(ping_deadline_, last_move_ + move_interval_);
    return ping_deadline_;
}

// The held move is sent even before its interval has passed; with no connection it is dropped, and
// either way pacing starts again from now.
void CommandLoop::send_held(const std::shared_ptr<ws7::WsConnection>& conn) {
    if (!held_move_) return;
    if (conn) (void)ws7::send_binary(*conn, *held_move_);
    held_move_.reset();
    last_move_ = clock_->now();
}

void CommandLoop::on_command(SessionCommand cmd) {
    auto conn = shared_->connection.get();
    if (is_pointer_move(cmd)) {
        const auto now = clock_->now();
        auto& bytes = std::get<SessionCommand::PeerMessage>(cmd.v).bytes;
        // Example: with a 16 ms interval and moves at 0, 5 and 10 ms, the one at 5 is held, the
        // one at 10 replaces it, and the wake-up at 16 ms sends it.
        if (now - last_move_ < move_interval_) {
            held_move_ = std::move(bytes);  // a newer move replaces a held one
            return;
        }
        held_move_.reset();
        last_move_ = now;
        if (conn) (void)ws7::send_binary(*conn, bytes);
        return;
    }
    // Flushing the held move first keeps it ahead of the command that follows it, such as a click.
    send_held(conn);
    execute(conn, cmd);
}

// The ping sequence is recorded even without a connection, so the counter keeps rising across
// sessions and on_pong can match only pings it knows.
void CommandLoop::on_timeout() {
    auto conn = shared_->connection.get();
    send_held(conn);
    const auto now = clock_->now();
    if (now < ping_deadline_) return;
    ping_deadline_ = now + ping_interval_;
    const std::uint64_t seq = ++ping_counter_;
    shared_->ping.sent(seq, now);
    if (!conn) return;
    if (!ws7::send_text(*conn, json::write_object({json::str("type", "ping"), json::num("seq", seq)})))
        ws7::close(*conn);  // the worker reconnects
}

namespace {

// One command with what its handler needs: the connection of the moment
// (null between two relay sessions) and the loop's record and channel.
struct Command {
    // These are references, valid only during the execute call that builds the Command.
    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& shared;
    const EventSender& events;
    const transfer::SendTimings& transfers;

    // A text the user waits on: without the relay, the user hears of it.
    void queue_or_notice(const std::string& text) const {
        // Without a connection or when queueing fails, the user gets the same notice.
        if (!conn || !ws7::send_text(*conn, text)) post_event(events, UiEvent::Notice{kNoServer});
    }
};

void on(const Command& c, SessionCommand::Connect& connect) {
    // Noted first: the relay's answer may come back before the send returns.
    if (c.conn) note_connect(*c.shared, connect.target);
    c.queue_or_notice(control_text(connect));
}

void on(const Command& c, SessionCommand::Answer& answer) {
    if (answer.accept) (void)note_user_accepted(*c.shared, answer.session);
    c.queue_or_notice(control_text(answer));
}

void on(const Command& c, SessionCommand::End& end) {
    // The pending connect is cancelled before the transition is taken; the End text is queued only
    // after the transition has been released.
    c.shared->connecting.cancel(end.session);
    {
        // One step for the worker, which may be starting or ending a session meanwhile.
        auto transition = c.shared->transition();
        end_all_sessions_unlocked(*c.shared, c.conn.get(), end.session);
    }
    c.queue_or_notice(control_text(end));
}

void on(const Command& c, SessionCommand::PeerMessage& m) {
    // With no connection or a failed queue the message is dropped without a notice, unlike the
    // clipboard send.
    if (c.conn) (void)ws7::send_binary(*c.conn, m.bytes);
}

void on(const Command& c, SessionCommand::SendClipboard& m) {
    if (!c.conn || !ws7::send_binary(*c.conn, m.bytes)) post_event(c.events, UiEvent::Notice{kClipboardNotSent});
}

void on(const Command& c, SessionCommand::SendFile& f) {
    start_file_send(c.conn, c.shared, f.path, f.dest_folder, c.events, c.transfers);
}

void on(const Command& c, SessionCommand::ListFolder& l) {
    if (c.conn) (void)ws7::send_binary(*c.conn, msgs::text_message(PeerMessageKind::FolderListRequest, l.path));
}

void on(const Command& c, SessionCommand::FetchFile& f) {
    // The destination is recorded before the request goes out.
    c.shared->folders.fetch_into(f.local_folder);
    if (c.conn) (void)ws7::send_binary(*c.conn, msgs::text_message(PeerMessageKind::FetchPath, f.path));
}

void on(const Command& c, SessionCommand::SendClipboardFiles& f) {
    send_clipboard_files(c.conn, c.shared, f.paths, c.events, c.transfers);
}

void on(const Command& c, SessionCommand::SendFiles& f) { send_files(c.conn, c.shared, f.paths, c.events, c.transfers); }

void on(const Command& c, SessionCommand::Reconnect&) {
    // Closing is all this does; reconnecting is left to the worker.
    if (c.conn) ws7::close(*c.conn);
}

// Wake only ends the wait; on_command still sends a held move first.
void on(const Command&, SessionCommand::Wake&) {}

void on(const Command& c, SessionCommand::PresenceQuery& q) {
    if (!c.shared->presence || !c.conn || q.ids.empty()) return;
    // The list is cut to kMaxIds, and the ids actually asked are noted before sending so that
    // on_presence can match the answer.
    if (q.ids.size() > PresenceQueries::kMaxIds) q.ids.resize(PresenceQueries::kMaxIds);
    c.shared->presence_asked.note(q.ids, c.shared->clock->now());
    (void)ws7::send_text(*c.conn, json::write_object({json::str("type", "presence"), json::str("ids", join_commas(q.ids))}));
}

}  // namespace

void CommandLoop::execute(const std::shared_ptr<ws7::WsConnection>& conn, SessionCommand& cmd) {
    const Command c{conn, shared_, events_, transfers_};
    // std::visit calls the on overload that matches the command's type, so every command type
    // needs an overload for this to compile.
    std::visit([&](auto& command) { on(c, command); }, cmd.v);
}

void CommandLoop::finish() {
    // A move still held at the end is dropped, not sent.
    held_move_.reset();
    if (auto conn = shared_->connection.get()) ws7::close(*conn);
}

void command_loop(std::shared_ptr<SessionShared> shared, CommandReceiver commands, StopFlag stop,
                  EventSender events, EngineOptions options) {
    auto clock = options.clock ? options.clock : shared->clock;
    CommandLoop loop(shared, std::move(events), options);
    for (;;) {
        // The stop flag is checked only between waits, so a stop takes effect after at most one
        // wait.
        if (stop && *stop) break;
        const auto remaining = loop.wait_deadline() - clock->now();
        SessionCommand cmd;
        // When the deadline has already passed, try_recv takes a waiting command without blocking;
        // any result that is neither an item nor Disconnected counts as a timeout.
        const RecvStatus got = remaining.count() > 0 ? commands.recv_for(remaining, cmd) : commands.try_recv(cmd);
        if (got == RecvStatus::Disconnected) break;
        if (got == RecvStatus::Item)
            loop.on_command(std::move(cmd));
        else
            loop.on_timeout();
    }
    loop.finish();
}

void command_thread(std::shared_ptr<SessionShared> shared, CommandReceiver commands, StopFlag stop,
                    EventSender events, EngineOptions options) {
    command_loop(std::move(shared), std::move(commands), std::move(stop), std::move(events), std::move(options));
}

}  // namespace net
