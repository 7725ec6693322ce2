// The 15 ms tick: the user's queued actions, the engine's events, the
// periodic polls, the viewer window's refresh and snapshot mode.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "capture_frame.h"
#include "history.h"
#include "identity.h"
#include "mac/app.h"
#include "mac/home_layout.h"
#include "mac/viewwin.h"
#include "msgs.h"
#include "net.h"
#include "overloaded.h"
#include "paths.h"
#include "utf8.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// The tick polls permissions this often. start_state and an elevation request set the last check
// 10 s back, so the next poll runs at once.
constexpr auto kPermissionPoll = 1s;
// While online, the tick asks about presence this often, timed from last_presence_query.
constexpr auto kPresenceInterval = 30s;
// The tick runs a snapshot step this often, measured from last_snapshot_step.
constexpr auto kSnapshotInterval = 2s;
// Only the first 50 history entries are asked about.
constexpr std::size_t kPresenceLimit = 50;

// The send result is dropped: a command the channel refuses is lost without a word.
void send(AppState& state, SessionCommand cmd) { (void)state.commands.send(std::move(cmd)); }

std::string trimmed(std::string_view text) { return std::string(utf8::trim(utf8::lossy(text))); }

// The index of the entry a menu was opened for: the same place when it still
// holds that computer, else wherever that computer went.
std::optional<std::size_t> resolve_row(const HomeState& home, const MenuRow& row) {
    const auto& entries = home.history_entries;
    // For example, a menu opened on row 2 for id X gives 2 while entry 2 is still X. If X has
    // moved to 1, it gives 1. If X is gone, it gives none.
    if (row.index < entries.size() && entries[row.index].id == row.id) return row.index;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == row.id) return i;
    return std::nullopt;
}

void connect_to_row(AppState& state, std::uint64_t row) {
    std::string id;
    {
        // The borrow ends at the closing brace, before show_page and connect run. A held cell or
        // an out-of-range row does nothing.
        auto home = home::state_cell().try_borrow();
        if (!home || row >= (*home)->history_entries.size()) return;
        id = (*home)->history_entries[row].id;
    }
    state.ui->set_field_text(Field::Id, identity::format_id(id));
    show_page(state, page::kHome);
    connect(state);
}

void row_menu(AppState& state, std::uint64_t row, double x, double y) {
    std::string id;
    // With the cell held or the row out of range, the id stays empty. The row and id are kept so
    // the chosen menu item can still find the computer after the list changes.
    if (auto home = home::state_cell().try_borrow(); home && row < (*home)->history_entries.size())
        id = (*home)->history_entries[row].id;
    state.menu_row = MenuRow{row, std::move(id)};
    state.ui->popup_row_menu(x, y);
}

void menu_connect(AppState& state, const MenuRow& row) {
    std::optional<std::size_t> index;
    if (auto home = home::state_cell().try_borrow()) index = resolve_row(**home, row);
    if (index) connect_to_row(state, *index);
}

void menu_rename(AppState& state, const MenuRow& row) {
    std::string name;
    {
        // The borrow is released before the modal alert, which runs the main loop. After the alert
        // the row is resolved again, because the list may have changed meanwhile.
        auto home = home::state_cell().try_borrow();
        if (!home) return;
        const auto index = resolve_row(**home, row);
        if (!index) return;
        name = (*home)->history_entries[*index].name;
    }
    const auto answer = state.ui->run_rename_alert(
        "Renomear computador", fmt::format("Nome para {} (em branco = sem nome).", identity::format_id(row.id)), name);
    if (!answer) return;
    // A blank answer trims to the empty name, which clears it. A cancelled alert changes nothing.
    const std::string new_name = trimmed(*answer);
    std::optional<Result<std::optional<std::filesystem::path>>> saved;
    if (auto home = home::state_cell().try_borrow_mut()) {
        // If the entry vanished during the alert, no name is set, but the list is still saved.
        if (const auto index = resolve_row(**home, row)) (*home)->history_entries[*index].name = new_name;
        // saved stays empty when the cell is held; then nothing is reported.
        saved = history::save((*home)->history_entries);
    }
    if (saved) report_history_save(state, *saved);
    state.ui->redraw_home();
}

void menu_remove(AppState& state, const MenuRow& row) {
    std::optional<Result<std::optional<std::filesystem::path>>> saved;
    if (auto home = home::state_cell().try_borrow_mut()) {
        // Only an actual removal clears the selection, whose index would now point elsewhere, and
        // saves the list.
        if (const auto index = resolve_row(**home, row)) {
            (*home)->history_entries.erase((*home)->history_entries.begin() + static_cast<std::ptrdiff_t>(*index));
            (*home)->selected.reset();
            saved = history::save((*home)->history_entries);
        }
    }
    if (saved) report_history_save(state, *saved);
    state.ui->redraw_home();
}

void chat_line(AppState& state) {
    const auto input = state.ui->chat_input();
    if (!input) return;
    const std::string text = trimmed(*input);
    // A blank or whitespace-only line sends nothing and leaves the input as it was.
    if (text.empty()) return;
    state.ui->clear_chat_input();
    send(state, SessionCommand::PeerMessage{msgs::text_chat_message(text)});
    state.ui->chat_append("Você", text);
}

void on_tag(AppState& state, std::int64_t tag) {
    switch (tag) {
        case tags::kConnect:
            connect(state);
            break;
        case tags::kChatSend:
            chat_line(state);
            break;
        case tags::kRowConnect:
        case tags::kRowRename:
        case tags::kRowRemove: {
            // The menu row is taken once. A second item from the same menu finds none and does
            // nothing.
            const auto row = std::exchange(state.menu_row, std::nullopt);
            if (!row) break;
            if (tag == tags::kRowConnect) menu_connect(state, *row);
            if (tag == tags::kRowRename) menu_rename(state, *row);
            if (tag == tags::kRowRemove) menu_remove(state, *row);
            break;
        }
        case tags::kShowHome:
            state.ui->show_home(false);
            break;
        default:
            break;
    }
}

void secondary_button(AppState& state) {
    // First match wins: decline the shown request, else cancel a pending connect, else, with no
    // viewer, end every host session. With no viewer and no hosts, permissions are checked again;
    // otherwise the viewer session ends.
    if (auto request = take_shown_request(state)) {
        send(state, SessionCommand::Answer{request->session, false});
        refresh_home_status(state);
    } else if (auto pending = std::exchange(state.pending_connect, std::nullopt)) {
        send(state, SessionCommand::End{pending->session});
        refresh_home_status(state);
    } else if (!state.viewer_session && !state.host_sessions.empty()) {
        for (auto& host : std::exchange(state.host_sessions, {})) send(state, SessionCommand::End{host.session});
        state.ui->chat_close();
        show_session_end(state, NoticeKind::Info, "Sessão encerrada.");
        refresh_home_status(state);
    } else if (!state.viewer_session) {
        state.ui->check_permissions(true);
    } else {
        end_session(state);
    }
}

// What "Salvar" could not do, or kept aside, in one text for the page.
std::string settings_page_text(const Result<std::optional<std::filesystem::path>>& written, const Status& login) {
    // Each failure or kept file adds one line, joined by newlines. A save with nothing kept and no
    // login failure gives the empty text.
    std::vector<std::string> lines;
    if (!written)
        lines.push_back(fmt::format("Não foi possível salvar as configurações: {}", written.error()));
    else if (*written)
        lines.push_back(fmt::format("O arquivo antigo das configurações, que não pôde ser lido, ficou em {}.",
                                    utf8::lossy((*written)->filename().string())));
    if (!login) lines.push_back(fmt::format("Não foi possível mudar o início automático: {}", login.error()));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

void save_settings_page(AppState& state) {
    const std::string nickname = trimmed(state.ui->field_text(Field::Alias));
    const std::string fixed = state.ui->field_text(Field::FixedPassword);
    // An invalid nickname stops here, before anything is written.
    if (!valid_nickname(nickname)) {
        say_on_page(state, NoticeKind::Error, std::string(kInvalidNicknameText));
        return;
    }
    bool nickname_changed = false;
    Result<std::optional<std::filesystem::path>> written;
    {
        // The shared settings are changed and saved under their mutex, held through save_settings.
        std::lock_guard lk(state.shared_settings->mu);
        auto& s = state.shared_settings->s;
        nickname_changed = s.alias != nickname;
        s.alias = nickname;
        s.fixed_password = fixed;
        written = save_settings(s);
    }
    // The Reconnect goes out only after the lock is released, and only when the nickname differs
    // from the stored one.
    if (nickname_changed) send(state, SessionCommand::Reconnect{});

    bool wanted = false;
    if (auto home = home::state_cell().try_borrow()) wanted = (*home)->start_with_mac;
    Status login = {};
    // The login item is set only when it differs from the box. login stays a success otherwise.
    if (state.ui->login_item_enabled() != wanted) login = state.ui->set_login_item(wanted);
    const bool really = state.ui->login_item_enabled();
    // Said on this page, whole: the user is here, and the reason is what helps.
    std::string told = settings_page_text(written, login);
    // Any failure makes the page notice an Error; a kept old file alone makes it Waiting.
    const bool failed = !written || !login;
    if (auto home = home::state_cell().try_borrow_mut()) {
        (*home)->start_with_mac = really;  // the box shows what the system did
        (*home)->settings_saved = !failed;
        if (told.empty())
            (*home)->page_notice.reset();
        else
            (*home)->page_notice = Notice{std::move(told), failed ? NoticeKind::Error : NoticeKind::Waiting,
                                          state.clock->now()};
    }
    state.ui->redraw_home();
}

void on_home_button(AppState& state, const UiAction::HomeButton& b) {
    switch (b.code) {
        case hit::kMinimise:
            state.ui->miniaturize_home();
            break;
        case hit::kHide:
            state.ui->hide_home();
            break;
        case hit::kSidebar:
            show_page(state, b.sub);
            break;
        case hit::kCopyId: {
            std::string id;
            if (auto home = home::state_cell().try_borrow()) id = identity::format_id((*home)->own_id);
            state.ui->copy_to_pasteboard(id);
            set_notice(state, NoticeKind::Success, "ID copiado: cole e envie ao técnico.");
            break;
        }
        case hit::kCopyPassword: {
            std::string password;
            if (auto home = home::state_cell().try_borrow()) password = (*home)->access_password;
            state.ui->copy_to_pasteboard(password);
            set_notice(state, NoticeKind::Success, "Senha copiada: cole e envie ao técnico.");
            break;
        }
        case hit::kConnect:
            connect(state);
            break;
        case hit::kSeeAll:
            show_page(state, page::kRecent);
            break;
        case hit::kAccept:
            // A press on a request that had no time to be read leaves it there.
            if (auto request = take_readable_request(state, b.pressed_at))
                send(state, SessionCommand::Answer{request->session, true});
            // The status is refreshed whether or not a request was taken.
            refresh_home_status(state);
            break;
        case hit::kSecondary:
            secondary_button(state);
            break;
        case hit::kRecentConnect:
            connect_to_row(state, b.row);
            break;
        case hit::kRecentMenu: {
            const auto at = home::layout::recent_menu_opens_at(b.row);
            row_menu(state, b.row, at.x, at.y);
            break;
        }
        case hit::kSave:
            save_settings_page(state);
            break;
        case hit::kCancel:
            refresh_settings_page(state);
            break;
        case hit::kStartWithMac:
            // Only the box flips here; the system login item changes when the page is saved.
            if (auto home = home::state_cell().try_borrow_mut()) (*home)->start_with_mac = !(*home)->start_with_mac;
            state.ui->redraw_home();
            break;
        default:
            break;
    }
}

void send_files(AppState& state) {
    const auto chosen = state.ui->run_open_panel("Escolha os arquivos para enviar ao outro computador", "Enviar");
    // A cancelled panel or an empty choice sends nothing.
    if (!chosen || chosen->empty()) return;
    const std::size_t count = chosen->size();
    // One batch: each file waits for the one before instead of being refused.
    send(state, SessionCommand::SendFiles{*chosen});
    if (state.ui->viewer_exists())
        (void)state.ui->viewer_notice(fmt::format("Enviando {} arquivo(s)...", count), ViewerNoticeKind::Reply);
}

void on_toolbar(AppState& state, const UiAction::ToolbarAction& t) {
    // Every toolbar action is ignored while no viewer window exists.
    if (!state.ui->viewer_exists()) return;
    switch (t.action) {
        case toolbar::kMonitor:
            if (auto link = state.ui->viewer_link()) {
                // The message is two bytes: the kind byte, then the monitor number from sub.
                const Bytes select{msgs::kind_byte(PeerMessageKind::SelectMonitor), t.sub};
                (void)link->commands.send(SessionCommand::PeerMessage{select});
            }
            state.ui->viewer_focus();
            break;
        case toolbar::kFit:
            state.ui->viewer_toggle(ViewerToggle::Fit);
            state.ui->viewer_focus();
            break;
        case toolbar::kElevation:
            if (auto link = state.ui->viewer_link()) {
                Elevation none = Elevation::None;
                // The request is sent only when the elevation goes from None to Requested. Any
                // other state sends nothing.
                if (link->shared->elevation.compare_exchange_strong(none, Elevation::Requested)) {
                    const Bytes request{msgs::kind_byte(PeerMessageKind::ElevationRequest)};
                    (void)link->commands.send(SessionCommand::PeerMessage{request});
                }
            }
            state.ui->viewer_focus();
            break;
        case toolbar::kRecord:
            (void)state.ui->viewer_notice("A gravação ainda não existe neste computador.", ViewerNoticeKind::Reply);
            state.ui->viewer_focus();
            break;
        case toolbar::kFiles:
            send_files(state);
            break;
        case toolbar::kChat:
            // Chat opens only with a viewer session; otherwise nothing happens, not even focus.
            if (state.viewer_session) {
                state.ui->chat_open(identity::format_id(state.viewer_session->peer_id), true);
                send(state, SessionCommand::PeerMessage{msgs::chat_opened_message()});
            }
            break;
        case toolbar::kEnd:
            end_session(state);
            break;
        default:  // kToggle, kPullTab and anything unknown
            state.ui->viewer_toggle(ViewerToggle::Toolbar);
            state.ui->viewer_focus();
            break;
    }
}

}  // namespace

appkit::Cell<std::optional<AppState>>& state_cell() {
    // There is one cell per thread, starting as an empty optional, so on_timer does nothing until
    // a state is put there.
    thread_local appkit::Cell<std::optional<AppState>> cell;
    return cell;
}

void on_timer() {
    // A modal dialog opened by the tick runs the main loop, so the timer can
    // fire inside the tick: the state is taken then, and this tick is skipped.
    auto cell = state_cell().try_borrow_mut();
    // A held cell, or no state yet, skips this tick.
    if (!cell || !(*cell)->has_value()) return;
    tick(***cell);
}

void execute_action(AppState& state, UiAction action) {
    std::visit(Overloaded{
                   [&](const UiAction::Tag& t) { on_tag(state, t.tag); },
                   [&](const UiAction::HomeButton& b) { on_home_button(state, b); },
                   [&](const UiAction::RowClick& r) {
                       // The selection is set and drawn first; a double click then also connects
                       // to that row.
                       if (auto home = home::state_cell().try_borrow_mut()) (*home)->selected = r.row;
                       state.ui->redraw_home();
                       if (r.double_click) connect_to_row(state, r.row);
                   },
                   [&](const UiAction::RowMenu& m) { row_menu(state, m.row, m.x, m.y); },
                   [&](const UiAction::ToolbarAction& t) { on_toolbar(state, t); },
               },
               action.v);
}

void tick(AppState& state) {
    while (auto action = appkit::take_action()) execute_action(state, std::move(*action));

    bool changed = false;
    for (;;) {
        UiEvent event;
        // Every queued event is drained in this tick, and any event marks the status for refresh.
        if (state.events.try_recv(event) != RecvStatus::Item) break;
        handle_session_event(state, std::move(event));
        changed = true;
    }

    const auto now = state.clock->now();
    // The exchange clears the flag, so one request gives one check. Moving the last check 10 s
    // back makes the poll below run in this same tick.
    if (net::ELEVATION_ASKED.exchange(false)) {
        state.ui->check_permissions(true);
        state.last_permission_check = now - 10s;
    }

    if (now - state.last_permission_check >= kPermissionPoll) {
        state.last_permission_check = now;
        // Screen recording counts as granted once capture::FRAME_SEEN is set, even when the UI
        // check says no.
        const bool screen = state.ui->screen_recording_granted() || capture::FRAME_SEEN.load();
        const bool access = state.ui->accessibility_granted();
        // Only a change in either permission marks the status for refresh.
        if (screen != state.screen_recording_ok || access != state.accessibility_ok) {
            state.screen_recording_ok = screen;
            state.accessibility_ok = access;
            changed = true;
        }
    }

    // For example, a query at t while online means the next one comes at the first tick at or
    // after t + 30 s. Offline, no query is sent.
    if (state.server_state == ServerState::Online && now - state.last_presence_query >= kPresenceInterval) {
        state.last_presence_query = now;
        std::vector<std::string> ids;
        if (auto home = home::state_cell().try_borrow()) {
            const auto& entries = (*home)->history_entries;
            for (std::size_t i = 0; i < std::min(entries.size(), kPresenceLimit); ++i) ids.push_back(entries[i].id);
        }
        if (!ids.empty()) send(state, SessionCommand::PresenceQuery{std::move(ids)});
    }

    // A viewer refresh that returns true ends the session.
    if (state.ui->viewer_exists() && state.ui->viewer_refresh()) end_session(state);

    if (state.snapshot_dir && now - state.last_snapshot_step >= kSnapshotInterval) {
        state.last_snapshot_step = now;
        state.ui->snapshot_step(state);
    }

    if (advance_notices(state)) changed = true;
    if (advance_requests(state)) changed = true;

    // The home status is refreshed at most once per tick, after all the steps that could change
    // it.
    if (changed) refresh_home_status(state);
}

}  // namespace app
