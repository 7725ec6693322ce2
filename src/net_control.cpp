// One relay session: set-up after registration, the message loop and the
// relay's control messages.
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lock_order.h"
#include "log.h"
#include "net.h"
#include "net/ws7.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace net {

namespace {

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

constexpr const char* kRefusingGuesses =
    "Muitas tentativas de acesso: novos pedidos estão sendo recusados enquanto as tentativas continuarem.";

std::string bad_password_answer(std::string_view session) {
    return json::write_object(
        {json::str("type", "answer"), json::str("session", session), json::str("reason", "bad_password")});
}

// Text from the relay placed into one of our notices.
std::string outside(std::string_view text) { return conn_log::sanitize(text); }

std::optional<sockaddr_storage> resolve_first(const ServerAddress& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string host = server.bare_host();
    const std::string port = std::to_string(server.port);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
    sockaddr_storage out{};
    std::memcpy(&out, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof out));
    ::freeaddrinfo(list);
    return out;
}

// Reads the relay connection into the session's incoming channel. A write
// failure shuts the socket down, which ends the read too; the writer's own
// text says better what went wrong, so it replaces the read error.
void relay_reader(Sender<SessionInput> incoming, std::shared_ptr<ws7::WsConnection> conn,
                  Receiver<WsMessage> writer_errors) {
    for (;;) {
        WsMessage m = ws7::read_message(*conn);
        if (m.kind == WsMessage::Kind::Err) {
            WsMessage w;
            if (writer_errors.try_recv(w) == RecvStatus::Item && w.kind == WsMessage::Kind::Err) m = std::move(w);
            (void)incoming.send(std::move(m));
            return;
        }
        if (!incoming.send(std::move(m))) return;
    }
}

// The next item of the incoming channel; counted log lines that fall due
// meanwhile are written.
std::optional<SessionInput> next_input(Receiver<SessionInput>& items, MessageLoop& loop, const Clock& clock) {
    for (;;) {
        const auto due = loop.log_due();
        if (!due) return items.recv();
        const auto left = *due - clock.now();
        SessionInput in;
        const RecvStatus got = left.count() > 0 ? items.recv_for(left, in) : items.try_recv(in);
        if (got == RecvStatus::Item) return in;
        if (got == RecvStatus::Disconnected) return std::nullopt;
        loop.flush_log();
    }
}

struct SinkTarget {
    OrderedMutex mu{LockRank::LinkSink};
    Sender<SessionInput> incoming;
};

}  // namespace

std::string end_reason_text(std::string_view reason) {
    if (reason == "peer_offline") return "O outro computador desconectou. A sessão foi encerrada.";
    return "O outro lado encerrou a sessão.";
}

std::optional<P2pCandidates> parse_p2p(const JsonObject& msg) {
    P2pCandidates out;
    out.candidates = split_commas(json::get_string(msg, "ips"));
    std::string ip = json::get_string(msg, "ip");
    if (!ip.empty()) out.candidates.push_back(std::move(ip));
    const std::uint64_t port = json::get_u64(msg, "port").value_or(0);
    if (port > 65535) return std::nullopt;  // not a port: never cut it down to one
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

std::size_t input_bytes(const SessionInput& in) {
    // A small floor, so that an empty item still counts.
    constexpr std::size_t kItem = 64;
    if (const auto* m = std::get_if<WsMessage>(&in)) return kItem + m->text.size() + m->data.size();
    if (const auto* l = std::get_if<LinkMessage>(&in)) return kItem + l->data.size();
    // A link's notices cost nothing, so they never wait for room: there are
    // two a link, and a link reports its end holding the link counter, which
    // a thread adopting a link waits for while the worker may wait for it.
    return 0;
}

void direct_link_events(const Sender<SessionInput>& incoming, p2p::DirectLinkEvent event) {
    switch (event.kind) {
        case p2p::DirectLinkEvent::Kind::Up:
            (void)incoming.send(LinkNotice{true, std::move(event.of)});
            break;
        case p2p::DirectLinkEvent::Kind::Down:
            (void)incoming.send(LinkNotice{false, std::move(event.of)});
            break;
        case p2p::DirectLinkEvent::Kind::Data:
            (void)incoming.send(LinkMessage{std::move(event.data), event.viewer_session});
            break;
    }
}

MessageLoop::MessageLoop(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<SessionShared> shared,
                         EventSender events, std::string access_password, DirectLinkContext link_context,
                         conn_log::RepeatedLines::Writer log)
    : conn_(std::move(conn)),
      shared_(std::move(shared)),
      events_(std::move(events)),
      password_(std::move(access_password)),
      link_(std::move(link_context)),
      ignored_(shared_->clock, std::move(log)) {}

void MessageLoop::flush_log(bool all) {
    if (all)
        ignored_.flush_all();
    else
        ignored_.flush_due();
}

void MessageLoop::ignored(std::string_view kind, std::string_view why) {
    ignored_.add(kind, fmt::format("{}: {}", kind, why));
}

Status MessageLoop::handle(const SessionInput& input) {
    if (const auto* notice = std::get_if<LinkNotice>(&input)) {
        handle_link(*notice);
        return {};
    }
    if (const auto* link = std::get_if<LinkMessage>(&input))
        return handle_peer_message(conn_, shared_, link->data, events_,
                                   link->viewer_session ? PeerSource::ViewerLink : PeerSource::HostLink);
    const auto& m = std::get<WsMessage>(input);
    switch (m.kind) {
        case WsMessage::Kind::Err:
            return fail(m.text);
        case WsMessage::Kind::Binary:
            return handle_binary(m.data);
        case WsMessage::Kind::Text:
            return handle_text(m.text);
    }
    return {};
}

Status MessageLoop::handle_binary(ByteView message) {
    return handle_peer_message(conn_, shared_, message, events_);
}

Status MessageLoop::queue_text(const std::string& text) { return ws7::send_text(*conn_, text); }

Status MessageLoop::handle_text(std::string_view text) {
    auto parsed = json::parse_object(text);
    if (!parsed) return {};
    const JsonObject& m = *parsed;
    const JsonEntry* type_entry = m.find("type");
    const bool was_suppressing = std::exchange(suppress_, false);
    if (!type_entry || type_entry->kind != JsonEntry::String) return {};
    const std::string& type = type_entry->value;
    // "p2p_up" and "p2p_down" are not in this list: only the local link sends them.
    if (type == "hello" || type == "registered") return {};
    if (const auto bad = bad_field(type, m)) {
        // Nothing of it is kept or shown: it is no answer to anything of ours.
        ignored(fmt::format("mensagem \"{}\" ignorada", type),
                bad->not_an_id ? fmt::format("o campo \"{}\" não é um ID de nove dígitos", bad->key)
                               : fmt::format("o campo \"{}\" tem {} bytes, mais do que os {} que cabem nele",
                                             bad->key, bad->bytes, bad->limit));
        return {};
    }
    if (type == "pong") return on_pong(m);
    if (type == "error") {
        if (!was_suppressing) on_error(m);
        return {};
    }
    if (type == "incoming") return on_incoming(m);
    if (type == "incoming_cancelled") {
        on_incoming_cancelled(m);
        return {};
    }
    if (type == "connect_pending") {
        on_connect_pending(m);
        return {};
    }
    if (type == "connect_result") return on_connect_result(m);
    if (type == "session_started") return on_session_started(m);
    if (type == "ended") return on_ended(m);
    if (type == "presence") {
        on_presence(m);
        return {};
    }
    if (type == "p2p") {
        on_p2p(m);
        return {};
    }
    return {};
}

Status MessageLoop::on_pong(const JsonObject& m) {
    const auto seq = json::get_u64(m, "seq");
    if (!seq || *seq == 0) return {};  // no ping carries 0
    const auto sent = shared_->ping.sent_at(*seq);
    if (!sent) return {};
    const auto elapsed = shared_->clock->now() - *sent;
    const auto ms = elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
    if (auto v = shared_->viewer.get()) v->ping_ms = static_cast<std::uint32_t>(ms);
    post_event(events_, UiEvent::ServerStatus{fmt::format("Online · ping {} ms", ms), ServerState::Online});
    return {};
}

void MessageLoop::on_error(const JsonObject& m) {
    post_event(events_, UiEvent::Notice{fmt::format("Servidor: {}", outside(json::get_string(m, "error")))});
}

Status MessageLoop::on_incoming(const JsonObject& m) {
    const std::string session = json::get_string(m, "session");
    const std::string from = json::get_string(m, "from");
    if (shared_->outdated) {
        if (auto st = queue_text(json::write_object(
                {json::str("type", "answer"), json::str("session", session), json::str("reason", "outdated")}));
            !st)
            return st;
        post_event(events_, UiEvent::Notice{fmt::format(
                                "{} tentou acessar, mas esta versão está desatualizada: atualize o Palvero Remote "
                                "para aceitar conexões.",
                                outside(identity::format_id(from)))});
        return {};
    }
    const auto password = json::get_password(m);
    const bool with_password = password && !password->empty();
    const auto now = shared_->clock->now();
    // A request without a password is no guess: it still reaches the user
    // while others guess, but not from a requester that keeps guessing, nor
    // while requests without a password come as fast as guesses would.
    const auto kind = with_password ? GuessLimit::Kind::Password : GuessLimit::Kind::Ask;
    if (shared_->guesses.refused(from, kind, now)) return refuse_unchecked(session, with_password);
    if (with_password) {
        std::string fixed;
        {
            std::lock_guard lk(shared_->settings->mu);
            fixed = shared_->settings->s.fixed_password;
        }
        const bool match = *password == password_ || (!fixed.empty() && *password == fixed);
        if (match) {
            shared_->guesses.got_in(from);
            note_accepted(*shared_, session, from);
            return queue_text(json::write_object(
                {json::str("type", "answer"), json::str("session", session), json::boolean("accept", true)}));
        }
        shared_->guesses.wrong(from, now);
        if (auto st = queue_text(bad_password_answer(session)); !st) return st;
        post_event(events_, UiEvent::Notice{fmt::format("{} tentou acessar com a senha errada.",
                                                        outside(identity::format_id(from)))});
        return {};
    }
    shared_->guesses.asked(from, now);
    shared_->accepted.asked(session, from);
    post_event(events_, UiEvent::IncomingRequest{session, from});
    return {};
}

// A request withdrawn before its start: an accept already given goes with it.
void MessageLoop::on_incoming_cancelled(const JsonObject& m) {
    const std::string session = json::get_string(m, "session");
    shared_->accepted.withdraw(session);
    post_event(events_, UiEvent::IncomingCancelled{session});
}

void MessageLoop::on_connect_pending(const JsonObject& m) {
    const std::string session = json::get_string(m, "session");
    if (!shared_->connecting.pending(session, json::get_string(m, "target"))) {
        ignored("aviso de pedido pendente ignorado",
                fmt::format("a sessão {} não é de um pedido deste computador", session));
        return;
    }
    post_event(events_, UiEvent::ConnectPending{session});
}

// Answered as a wrong password, or as the user's "Recusar", is, without
// looking at it; the user hears of it once while the limits stand.
Status MessageLoop::refuse_unchecked(const std::string& session, bool with_password) {
    const std::string answer =
        with_password ? bad_password_answer(session) : *control_message(SessionCommand::Answer{session, false});
    if (auto st = queue_text(answer); !st) return st;
    if (shared_->guesses.tell_refusing()) post_event(events_, UiEvent::Notice{kRefusingGuesses});
    return {};
}

void MessageLoop::on_presence(const JsonObject& m) {
    auto ids = shared_->presence_asked.answer(json::get_string(m, "online"), shared_->clock->now());
    if (!ids) {
        ignored("resposta de presença ignorada", "não responde a nenhuma consulta feita");
        return;
    }
    post_event(events_, UiEvent::PresenceOnline{std::move(*ids)});
}

void MessageLoop::on_p2p(const JsonObject& m) {
    const auto state = shared_->link.state();
    if (!state) return;
    auto parsed = parse_p2p(m);
    if (!parsed) return;
    p2p::connect_candidates(state, parsed->candidates, parsed->port);
}

void MessageLoop::handle_link(LinkNotice notice) {
    // Handled like the relay's texts of these types were: they clear it.
    suppress_ = false;
    shared_->link.forget_frames();
    const auto viewer = shared_->viewer.get();
    // The user hears of a link only while its session goes on: a link that
    // ended with its session, or whose news comes after that end, says
    // nothing, also when the next session already runs.
    const bool session_goes_on = shared_->link.holds(notice.of);
    if (notice.up) {
        if (session_goes_on) post_event(events_, UiEvent::Notice{std::string(kLinkUpNotice)});
        if (viewer) viewer->direct_link = 1;
    } else {
        if (session_goes_on && (shared_->stream.streaming() || viewer))
            post_event(events_, UiEvent::Notice{std::string(kLinkDownNotice)});
        if (viewer) viewer->direct_link = 0;
    }
    if (!notice.up) direct_link_ended(conn_, *shared_, events_);
    direct_link_changed(*shared_);
}

Status run_session(const ServerAddress& server, Identity& ident, std::string_view access_password,
                   const std::shared_ptr<SessionShared>& shared, const EventSender& events,
                   const EngineOptions& options) {
    auto connected = ws7::connect(server, options.connect);
    if (!connected) return fail(connected.error());
    std::shared_ptr<ws7::WsConnection> conn = std::move(connected->conn);

    const std::string requested = requested_nickname(ident, *shared->settings);
    auto reply = register_client(*conn, ident, requested);
    if (!reply) return fail(reply.error());
    after_register(*shared, conn, *reply, ident, requested, connected->label, events);

    auto [incoming, items] = make_bounded_channel<SessionInput>(kIncomingBytes, input_bytes);
    auto [writer_errors_tx, writer_errors] = make_channel<WsMessage>();
    ws7::set_error_sender(*conn, std::move(writer_errors_tx));
    try {
        std::thread(relay_reader, incoming, conn, std::move(writer_errors)).detach();
    } catch (const std::system_error& e) {
        ws7::close(*conn);
        return fail(fmt::format("não foi possível iniciar a leitura ({})", e.what()));
    }

    auto sink_target = std::make_shared<SinkTarget>();
    sink_target->incoming = incoming;
    auto sink = std::make_shared<p2p::LinkSink>([sink_target](p2p::DirectLinkEvent e) {
        // Sent outside the lock: a message may wait for room, and nothing
        // that waits for the worker holds a lock.
        Sender<SessionInput> incoming;
        {
            std::lock_guard lk(sink_target->mu);
            incoming = sink_target->incoming;
        }
        direct_link_events(incoming, std::move(e));
    });
    incoming.reset();  // the reader and the sink hold the only senders now

    DirectLinkContext context{conn, ident.id, shared, sink, resolve_first(server), options.direct_link};
    MessageLoop loop(conn, shared, events, std::string(access_password), std::move(context));

    Status result;
    std::size_t since_trim = 0;  // bytes handled
    for (;;) {
        auto item = items.try_recv();
        if (!item) {
            if (since_trim >= kTrimAfterBytes) {
                ::malloc_trim(0);
                since_trim = 0;
            }
            item = next_input(items, loop, *shared->clock);
        }
        if (!item) {
            result = fail("conexão encerrada");
            break;
        }
        since_trim += input_bytes(*item);
        if (auto st = loop.handle(*item); !st) {
            result = st;
            break;
        }
    }
    loop.flush_log(true);
    // What waited for this relay's answer cannot get one any more.
    shared->connecting.clear();
    shared->accepted.clear();
    // A link thread waiting for room lets go, and later ones send into nothing.
    items.close();
    {
        std::lock_guard lk(sink_target->mu);
        sink_target->incoming.reset();
    }
    // Whatever ended the loop, this connection is finished with: let the
    // reader and the relay go at once.
    ws7::close(*conn);
    return result;
}

}  // namespace net
