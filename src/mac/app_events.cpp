// The desktop side of the engine's events, the status bar of the home window,
// and the controls that start and end a viewer session.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "identity.h"
#include "mac/app.h"
#include "net.h"
#include "overloaded.h"
#include "update.h"
#include "utf8.h"

namespace app {

namespace {

// Replaces any engine notice whose text contains "(UAC)" (see the Notice handler), so the user is
// told to grant the two macOS permissions instead.
constexpr const char* kUacNotice = "O técnico pediu acesso total: permita a Gravação de Tela e a Acessibilidade.";

// Discards the channel's send result, so callers never learn whether the command was queued.
void send(AppState& state, SessionCommand cmd) { (void)state.commands.send(std::move(cmd)); }

void on_server_status(AppState& state, const UiEvent::ServerStatus& e) {
    // Only a change away from Online counts as a drop; an offline status arriving while already
    // offline, or an Online-to-Online update, leaves pending requests alone.
    const bool dropped = state.server_state == ServerState::Online && e.state != ServerState::Online;
    state.server_state = e.state;
    // A request waiting on the other side went with the server's connection:
    // nobody can answer it any more.
    if (dropped && (state.pending_connect || state.incoming_request || !state.waiting_requests.empty())) {
        state.pending_connect.reset();
        drop_requests(state);
        show_notice(state, NoticeKind::Error, "A conexão com o servidor caiu. O pedido foi cancelado.");
    }
    // The ping is whatever follows the first "ping " up to any later "ping ": "online, ping 42 ms"
    // gives "42 ms", which parse_ping_ms turns into 42.
    std::optional<std::uint32_t> ping;
    if (const auto at = e.text.find("ping "); at != std::string::npos) {
        const std::string_view rest = std::string_view(e.text).substr(at + 5);
        ping = parse_ping_ms(rest.substr(0, rest.find("ping ")));
    }
    // If the home state is already borrowed, this event's status and ping never reach the window,
    // though state.server_state is already updated.
    if (auto home = home::state_cell().try_borrow_mut()) {
        (*home)->server_state = e.state;
        // A status without a readable ping keeps the last ping shown instead of clearing it.
        if (ping) (*home)->ping_ms = ping;
    }
}

void on_viewer_started(AppState& state, UiEvent::SessionStarted& e) {
    // A started session settles the pending connect and any earlier notice.
    state.pending_connect.reset();
    clear_notices(state);
    // An ID that could forge a history line is never recorded.
    std::optional<Result<std::optional<std::filesystem::path>>> saved;
    if (auto home = home::state_cell().try_borrow_mut()) {
        // The list is saved only when record returns true; the save result is reported after the
        // borrow ends, because say_on_page borrows the home state itself and would otherwise fall
        // back to the status notice.
        if (history::record((*home)->history_entries, e.peer_id)) saved = history::save((*home)->history_entries);
    }
    if (saved) report_history_save(state, *saved);
    state.ui->redraw_home();
    // viewer_session is set even when no viewer window came with the event, so end_session and the
    // end handler still treat the session as active.
    if (e.viewer) state.ui->viewer_open(std::move(e.viewer), e.session, e.peer_id, state.commands);
    state.viewer_session = ViewerSession{e.session, e.peer_id};
}

// An older notice ("ID copiado…", the end of an earlier session) must not
// stand where the user learns that a technician is watching.
void on_host_started(AppState& state, const std::string& session, std::string_view peer_id,
                     std::string_view peer_alias) {
    // The entry stays until TechnicianLeft removes its session or a SessionEnded clears them all.
    state.host_sessions.push_back(HostSession{session, identity::display_name(peer_id, peer_alias)});
    watching_begins(state);
}

// Labels are joined with " e ": ["A", "B", "C"] gives "A e B e C".
std::string joined_labels(const std::vector<HostSession>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i) out += " e ";
        out += hosts[i].label;
    }
    return out;
}

// The engine resets both roles before it reports an end, so whatever this
// computer was doing is over.
void on_session_ended(AppState& state, const UiEvent::SessionEnded& e) {
    const bool had_viewer = state.viewer_session.has_value();
    const bool had_hosts = !state.host_sessions.empty();
    // An end with neither role active is ignored, so a second end report shows no second notice.
    if (!had_viewer && !had_hosts) return;
    // The text is built before host_sessions is cleared, because lost_connection_text reads it to
    // name the technicians.
    std::string text = e.connection_lost ? lost_connection_text(had_viewer, state.host_sessions)
                                         : net::end_reason_text(e.reason);
    if (had_viewer) {
        state.viewer_session.reset();
        state.ui->viewer_close();
    }
    state.host_sessions.clear();
    state.ui->chat_close();
    // Waiting when this computer was the viewer, Info when it was only being watched.
    show_session_end(state, had_viewer ? NoticeKind::Waiting : NoticeKind::Info, std::move(text));
}

void on_chat(AppState& state, const ChatMessage& message) {
    // The label is the viewer's peer ID, else the first technician's label, else empty.
    std::string label;
    if (state.viewer_session)
        label = identity::format_id(state.viewer_session->peer_id);
    else if (!state.host_sessions.empty())
        label = state.host_sessions.front().label;
    // Every chat message opens or raises the window, including Open, which appends nothing.
    state.ui->chat_open(label, false);
    std::visit(Overloaded{
                   [&](const ChatMessage::Open&) {},
                   [&](const ChatMessage::Text& t) { state.ui->chat_append(label, t.text); },
                   [&](const ChatMessage::Named& n) { state.ui->chat_append(identity::shown_name(n.name), n.text); },
               },
               message.v);
}

// Every character with the White_Space property, wherever it stands.
std::string without_white_space(std::string_view text) {
    // Lossy conversion first makes the text valid UTF-8 so decode can step through it; each code
    // point's bytes are copied unless it is white space, so "123 456\t789" becomes "123456789".
    const std::string valid = utf8::lossy(text);
    std::string out;
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t start = i;
        const char32_t cp = utf8::decode(valid, i);
        if (!utf8::is_white_space(cp)) out.append(valid, start, i - start);
    }
    return out;
}

}  // namespace

void handle_session_event(AppState& state, UiEvent event) {
    // Event kinds without a handler here fall to the final generic lambda and are ignored.
    std::visit(
        Overloaded{
            [&](UiEvent::ServerStatus& e) { on_server_status(state, e); },
            [&](UiEvent::Registered& e) {
                if (auto home = home::state_cell().try_borrow_mut()) (*home)->own_id = e.id;
                // The flag is cleared before connect so a later Registered event does not connect
                // again.
                if (state.auto_connect) {
                    state.auto_connect = false;
                    connect(state);
                }
            },
            [&](UiEvent::IncomingRequest& e) { request_arrives(state, std::move(e.session), std::move(e.from)); },
            [&](UiEvent::IncomingCancelled& e) { request_withdrawn(state, e.session); },
            [&](UiEvent::ConnectPending& e) {
                // Fills in the session for the connect started with an empty one; if the user
                // already cancelled, the event changes nothing.
                if (state.pending_connect) state.pending_connect->session = e.session;
            },
            [&](UiEvent::ConnectRefused& e) {
                state.pending_connect.reset();
                show_notice(state, NoticeKind::Error, refusal_text(e.reason, e.target));
            },
            [&](UiEvent::SessionStarted& e) {
                // as_viewer picks the role: this computer watching another, or being watched.
                if (e.as_viewer)
                    on_viewer_started(state, e);
                else
                    on_host_started(state, e.session, e.peer_id, e.peer_alias);
            },
            [&](UiEvent::TechnicianJoined& e) { on_host_started(state, e.session, e.peer_id, e.peer_alias); },
            [&](UiEvent::TechnicianLeft& e) {
                // Removes only that technician; once none remain, the status bar falls back to the
                // idle messages.
                std::erase_if(state.host_sessions, [&](const HostSession& h) { return h.session == e.session; });
            },
            [&](UiEvent::SessionEnded& e) { on_session_ended(state, e); },
            [&](UiEvent::UpdateAvailable& e) {
                // An empty version string clears the flag as well as an older one does.
                state.update_available = !e.latest.empty() && update::is_newer_version(e.latest);
            },
            [&](UiEvent::Notice& e) {
                if (e.text.find("(UAC)") != std::string::npos) e.text = kUacNotice;
                route_notice(state, std::move(e.text));
            },
            [&](UiEvent::Chat& e) { on_chat(state, e.message); },
            [&](UiEvent::Transfer& e) { route_notice(state, transfer_notice(e.event)); },
            [&](UiEvent::PresenceOnline& e) {
                // The whole set is replaced on each event, collapsing duplicate IDs;
                // presence_known is only ever set here, never cleared.
                if (auto home = home::state_cell().try_borrow_mut()) {
                    (*home)->online_ids = std::set<std::string>(e.ids.begin(), e.ids.end());
                    (*home)->presence_known = true;
                }
            },
            [&](auto&) {},
        },
        event.v);
}

// Checked in order: an incoming request, technicians watching, the idle states, a pending connect,
// then an active viewer session; the first match wins.
StatusBar status_bar(const AppState& state) {
    using enum ButtonMode;
    // Dereferences state.notice, so it is called only after a check that a notice exists.
    const auto notice_row = [&](ButtonMode buttons, std::string label) {
        return StatusBar{notice_text(*state.notice), state.notice->kind, buttons, std::move(label)};
    };
    if (request_shown(state))
        return {fmt::format("O técnico {} quer acessar este computador.",
                            identity::format_id(state.incoming_request->from)),
                NoticeKind::Info, accept_and_secondary, "Recusar"};
    // While technicians watch, a notice takes the text but the end button stays.
    if (!state.host_sessions.empty() && state.notice) return notice_row(secondary_only, "Encerrar");
    if (state.host_sessions.size() == 1)
        return {fmt::format("{} vendo e controlando esta tela.",
                            fmt::format("O técnico {} está", state.host_sessions.front().label)),
                NoticeKind::Success, secondary_only, "Encerrar"};
    if (state.host_sessions.size() > 1)
        return {fmt::format("{} vendo e controlando esta tela.",
                            fmt::format("Os técnicos {} estão", joined_labels(state.host_sessions))),
                NoticeKind::Success, secondary_only, "Encerrar"};
    if (!state.viewer_session && !state.pending_connect) {
        if (state.notice) return notice_row(none, "");
        if (state.update_available)
            return {"Atualize o Palvero Remote: esta versão não conecta nem aceita conexões.", NoticeKind::Waiting,
                    none, ""};
        // "Ready" needs all three: server online, screen recording and accessibility granted.
        if (state.server_state == ServerState::Online && state.screen_recording_ok && state.accessibility_ok)
            return {"Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador.",
                    NoticeKind::Success, none, ""};
        // Online but missing a permission: the secondary button offers to grant it.
        if (state.server_state == ServerState::Online)
            return {"Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador.",
                    NoticeKind::Waiting, secondary_only, "Permitir"};
        return {"Aguardando a conexão com o servidor...", NoticeKind::Waiting, none, ""};
    }
    // Reached only with pending_connect set, since the idle branch above returned when both are
    // empty, so the dereference holds.
    if (!state.viewer_session)
        return {fmt::format("Aguardando autorização de {}...", identity::format_id(state.pending_connect->target)),
                NoticeKind::Waiting, secondary_only, "Cancelar"};
    // During a viewer session a notice replaces the session text, keeping the end button.
    if (state.notice) return notice_row(secondary_only, "Encerrar");
    return {fmt::format("Sessão ativa com {}. Use a outra janela para ver e controlar.",
                        identity::format_id(state.viewer_session->peer_id)),
            NoticeKind::Success, secondary_only, "Encerrar"};
}

void refresh_home_status(AppState& state) {
    if (auto home = home::state_cell().try_borrow_mut()) {
        // If the home state is borrowed the new bar is dropped, but urgency and redraw still run.
        StatusBar bar = status_bar(state);
        (*home)->status_text = std::move(bar.text);
        (*home)->status_kind = bar.kind;
        (*home)->button_mode = bar.button_mode;
        (*home)->secondary_label = std::move(bar.secondary_label);
    }
    // Answered, withdrawn or expired: the window stops asking for attention.
    state.ui->set_home_urgent(state.incoming_request || !state.waiting_requests.empty());
    state.ui->redraw_home();
}

void connect(AppState& state) {
    // White space is stripped so a pasted "123 456 789" reaches the engine as one ID; the password
    // is sent exactly as typed.
    const std::string id = without_white_space(state.ui->field_text(Field::Id));
    const std::string password = state.ui->field_text(Field::Password);
    if (id.empty()) {
        set_notice(state, NoticeKind::Error, "Digite o ID do computador.");
        return;
    }
    // Only one viewer session is allowed at a time.
    if (state.viewer_session) {
        set_notice(state, NoticeKind::Waiting,
                   "Já existe uma sessão aberta: encerre-a antes de conectar em outro computador.");
        return;
    }
    send(state, SessionCommand::Connect{id, password});
    // The session stays empty until ConnectPending supplies it.
    state.pending_connect = PendingConnect{"", id};
    clear_notices(state);
    refresh_home_status(state);
}

void end_session(AppState& state) {
    // std::exchange clears viewer_session and yields the old value; End is sent only if there was
    // one, while both windows close either way.
    if (auto viewer = std::exchange(state.viewer_session, std::nullopt))
        send(state, SessionCommand::End{viewer->session});
    state.ui->viewer_close();
    state.ui->chat_close();
    set_notice(state, NoticeKind::Info, "Sessão encerrada.");
}

std::optional<std::uint32_t> parse_ping_ms(std::string_view text) {
    while (text.ends_with(" ms")) text.remove_suffix(3);
    if (!utf8::valid(text)) return std::nullopt;
    text = utf8::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string refusal_text(std::string_view reason, std::string_view target) {
    // The relay names what was asked for: an ID, or a nickname of its own.
    const std::string id = identity::shown_name(identity::format_id(target));
    if (reason == "busy") return fmt::format("O computador {} está em outra sessão.", id);
    if (reason == "self") return "Esse é o ID deste computador.";
    if (reason == "offline") return fmt::format("O computador {} não está online.", id);
    if (reason == "blocked")
        return fmt::format("O computador {} está bloqueado por senhas erradas. Tente em 10 minutos.", id);
    if (reason == "timeout") return fmt::format("O computador {} não respondeu ao pedido.", id);
    if (reason == "outdated") return "Esta versão está desatualizada: atualize o Palvero Remote para conectar.";
    if (reason == "bad_password") return "Senha incorreta.";
    if (reason == "target_outdated") return fmt::format("O computador {} precisa atualizar o Palvero Remote.", id);
    return fmt::format("O computador {} recusou o acesso.", id);
}

std::string lost_connection_text(bool viewing, const std::vector<HostSession>& technicians) {
    constexpr const char* kLost = "A conexão com o servidor caiu.";
    // Any viewing, or no technician to name, gets the general line; otherwise one or several
    // technicians are named.
    if (viewing || technicians.empty()) return fmt::format("{} A sessão foi encerrada.", kLost);
    if (technicians.size() == 1)
        return fmt::format("{} O técnico {} foi desconectado.", kLost, technicians.front().label);
    return fmt::format("{} Os técnicos {} foram desconectados.", kLost, joined_labels(technicians));
}

// A file's name comes from the other side: it is shown as a nickname is.
std::string transfer_text(const TransferEvent& event) {
    return std::visit(
        Overloaded{
            [](const TransferEvent::Progress& p) {
                // Wide enough that done × 100 never wraps around.
                const unsigned __int128 percent =
                    p.total == 0 ? 0 : static_cast<unsigned __int128>(p.done) * 100 / p.total;
                return fmt::format("{} {} ({}%)", p.sending ? "Enviando" : "Recebendo", identity::shown_name(p.name),
                                   static_cast<std::uint64_t>(percent));
            },
            [](const TransferEvent::Done& d) {
                // A file that went out is not one that came in.
                if (!d.saved) return fmt::format("Arquivo enviado: {}", identity::shown_name(d.name));
                // Names the saved value instead of the sender's file name.
                return fmt::format("Arquivo recebido: {}", identity::shown_name(*d.saved));
            },
            [](const TransferEvent::Failed& f) { return fmt::format("{}: {}", identity::shown_name(f.name), f.error); },
        },
        event.v);
}

Notice transfer_notice(const TransferEvent& event) {
    using Stage = NoticeFile::Stage;
    // The direction field is the sending flag for progress, true for a done transfer that was not
    // saved (it went out), and empty for a failure.
    const NoticeFile file = std::visit(
        Overloaded{
            [](const TransferEvent::Progress& p) { return NoticeFile{p.name, p.sending, Stage::progress}; },
            [](const TransferEvent::Done& d) { return NoticeFile{d.name, !d.saved, Stage::done}; },
            [](const TransferEvent::Failed& f) { return NoticeFile{f.name, std::nullopt, Stage::failed}; },
        },
        event.v);
    return Notice{transfer_text(event), NoticeKind::Info, {}, 1, file};
}

void route_notice(AppState& state, std::string text) {
    // Plain text becomes an Info notice with no file attached.
    route_notice(state, Notice{std::move(text), NoticeKind::Info, {}});
}

void route_notice(AppState& state, Notice notice) {
    // While a viewer window exists notices go only there and never to the home status; failed
    // transfers are marked as failures.
    if (state.ui->viewer_exists()) {
        const bool failed = notice.file && notice.file->stage == NoticeFile::Stage::failed;
        // A busy window drops it.
        (void)state.ui->viewer_notice(notice.text, failed ? ViewerNoticeKind::Failure : ViewerNoticeKind::Plain);
        return;
    }
    post_notice(state, std::move(notice));
}

}  // namespace app
