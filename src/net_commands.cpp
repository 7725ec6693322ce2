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

bool is_pointer_move(const SessionCommand& cmd) {
    const auto* pm = cmd.as<SessionCommand::PeerMessage>();
    return pm && pm->bytes.size() >= 2 && msgs::is_kind(pm->bytes, PeerMessageKind::Mouse) && pm->bytes[1] == MouseAction::Move;
}

std::string end_text(std::string_view session) {
    return json::write_object({json::str("type", "end"), json::str("session", session)});
}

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
    if (paths.empty()) return;
    if (!conn) {
        post_transfer_event(events, TransferEvent::Failed{"", "sem conexão"});
        return;
    }
    std::vector<transfer::BatchEntry> entries;
    for (const auto& text : paths) {
        const std::filesystem::path p(text);
        std::error_code ec;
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

std::optional<std::string> control_message(const SessionCommand& cmd) {
    if (const auto* c = cmd.as<SessionCommand::Connect>())
        return json::write_object(
            {json::str("type", "connect"), json::str("target", c->target), json::str("password", c->password)});
    if (const auto* a = cmd.as<SessionCommand::Answer>()) {
        if (a->accept)
            return json::write_object(
                {json::str("type", "answer"), json::str("session", a->session), json::boolean("accept", true)});
        return json::write_object(
            {json::str("type", "answer"), json::str("session", a->session), json::str("reason", "rejected")});
    }
    if (const auto* e = cmd.as<SessionCommand::End>()) return end_text(e->session);
    return std::nullopt;
}

CommandLoop::CommandLoop(std::shared_ptr<SessionShared> shared, EventSender events, const EngineOptions& options)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      clock_(options.clock ? options.clock : shared_->clock),
      ping_interval_(options.ping_interval),
      move_interval_(options.move_interval),
      transfers_(options.transfers) {
    const auto start = clock_->now();
    ping_deadline_ = start + ping_interval_;
    last_move_ = start - move_interval_;  // the first move goes out at once
}

Clock::time_point CommandLoop::wait_deadline() const {
    if (held_move_) return std::min(ping_deadline_, last_move_ + move_interval_);
    return ping_deadline_;
}

void CommandLoop::send_held(const std::shared_ptr<ws7::WsConnection>& conn) {
    if (!held_move_) return;
    if (conn) (void)ws7::send_binary(*conn, *held_move_);
    held_move_.reset();
    last_move_ = clock_->now();
}

void CommandLoop::on_command(SessionCommand cmd) {
    auto conn = current_connection(*shared_);
    if (is_pointer_move(cmd)) {
        const auto now = clock_->now();
        auto& bytes = std::get<SessionCommand::PeerMessage>(cmd.v).bytes;
        if (now - last_move_ < move_interval_) {
            held_move_ = std::move(bytes);  // a newer move replaces a held one
            return;
        }
        held_move_.reset();
        last_move_ = now;
        if (conn) (void)ws7::send_binary(*conn, bytes);
        return;
    }
    send_held(conn);
    execute(conn, cmd);
}

void CommandLoop::on_timeout() {
    auto conn = current_connection(*shared_);
    send_held(conn);
    const auto now = clock_->now();
    if (now < ping_deadline_) return;
    ping_deadline_ = now + ping_interval_;
    const std::uint64_t seq = ++ping_counter_;
    {
        std::lock_guard lk(shared_->ping_mu);
        shared_->ping.seq = seq;
        shared_->ping.sent = now;
    }
    if (!conn) return;
    if (!ws7::send_text(*conn, json::write_object({json::str("type", "ping"), json::num("seq", seq)})))
        ws7::close(*conn);  // the worker reconnects
}

void CommandLoop::queue_or_notice(const std::shared_ptr<ws7::WsConnection>& conn, const std::string& text) {
    if (!conn || !ws7::send_text(*conn, text)) post_event(events_, UiEvent::Notice{kNoServer});
}

void CommandLoop::execute(const std::shared_ptr<ws7::WsConnection>& conn, SessionCommand& cmd) {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SessionCommand::Connect> || std::is_same_v<T, SessionCommand::Answer>) {
                // Noted first: the relay's answer may come back before the send returns.
                if constexpr (std::is_same_v<T, SessionCommand::Answer>) {
                    if (c.accept) (void)note_user_accepted(*shared_, c.session);
                } else if (conn) {
                    note_connect(*shared_, c.target);
                }
                queue_or_notice(conn, *control_message(cmd));
            } else if constexpr (std::is_same_v<T, SessionCommand::End>) {
                {
                    std::lock_guard lk(shared_->connect_mu);
                    shared_->connecting.cancel(c.session);
                }
                std::vector<std::string> others;
                {
                    // The copy and the reset are one step for the worker, which
                    // may be starting or ending a session meanwhile.
                    std::lock_guard transition(shared_->transition_mu);
                    {
                        std::lock_guard lk(shared_->list_mu);
                        for (const auto& e : shared_->sessions)
                            if (e.session != c.session) others.push_back(e.session);
                    }
                    {
                        // The reset ends this computer's own viewer session too.
                        std::lock_guard lk(shared_->viewer_mu);
                        if (shared_->viewer && !shared_->viewer_session.empty() &&
                            shared_->viewer_session != c.session)
                            others.push_back(shared_->viewer_session);
                    }
                    reset_session_unlocked(*shared_);
                }
                if (conn)
                    for (const auto& s : others) (void)ws7::send_text(*conn, end_text(s));
                queue_or_notice(conn, end_text(c.session));
            } else if constexpr (std::is_same_v<T, SessionCommand::PeerMessage>) {
                if (conn) (void)ws7::send_binary(*conn, c.bytes);
            } else if constexpr (std::is_same_v<T, SessionCommand::SendClipboard>) {
                if (!conn || !ws7::send_binary(*conn, c.bytes)) post_event(events_, UiEvent::Notice{kClipboardNotSent});
            } else if constexpr (std::is_same_v<T, SessionCommand::SendFile>) {
                start_file_send(conn, shared_, c.path, c.dest_folder, events_, transfers_);
            } else if constexpr (std::is_same_v<T, SessionCommand::ListFolder>) {
                if (conn) (void)ws7::send_binary(*conn, msgs::text_message(PeerMessageKind::FolderListRequest, c.path));
            } else if constexpr (std::is_same_v<T, SessionCommand::FetchFile>) {
                {
                    std::lock_guard lk(shared_->fetch_mu);
                    shared_->fetch_folder = c.local_folder;
                }
                if (conn) (void)ws7::send_binary(*conn, msgs::text_message(PeerMessageKind::FetchPath, c.path));
            } else if constexpr (std::is_same_v<T, SessionCommand::SendClipboardFiles>) {
                send_clipboard_files(conn, shared_, c.paths, events_, transfers_);
            } else if constexpr (std::is_same_v<T, SessionCommand::SendFiles>) {
                send_files(conn, shared_, c.paths, events_, transfers_);
            } else if constexpr (std::is_same_v<T, SessionCommand::Reconnect>) {
                if (conn) ws7::close(*conn);
            } else if constexpr (std::is_same_v<T, SessionCommand::Wake>) {
            } else if constexpr (std::is_same_v<T, SessionCommand::PresenceQuery>) {
                if (shared_->presence && conn && !c.ids.empty()) {
                    if (c.ids.size() > PresenceQueries::kMaxIds) c.ids.resize(PresenceQueries::kMaxIds);
                    {
                        std::lock_guard lk(shared_->presence_mu);
                        shared_->presence_asked.note(c.ids, shared_->clock->now());
                    }
                    (void)ws7::send_text(*conn, json::write_object({json::str("type", "presence"),
                                                                    json::str("ids", join_commas(c.ids))}));
                }
            }
        },
        cmd.v);
}

void CommandLoop::finish() {
    held_move_.reset();
    if (auto conn = current_connection(*shared_)) ws7::close(*conn);
}

void command_loop(std::shared_ptr<SessionShared> shared, CommandReceiver commands, StopFlag stop,
                  EventSender events, EngineOptions options) {
    auto clock = options.clock ? options.clock : shared->clock;
    CommandLoop loop(shared, std::move(events), options);
    for (;;) {
        if (stop && *stop) break;
        const auto remaining = loop.wait_deadline() - clock->now();
        SessionCommand cmd;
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
