// The start of the desktop's state once the home window and its fields exist.
#include <fmt/format.h>

#include "history.h"
#include "mac/app.h"
#include "net.h"
#include "paths.h"
#include "utf8.h"

namespace app {

using namespace std::chrono_literals;

namespace {

// Only the last path component, made valid UTF-8; no path gives the empty text.
std::string file_name(const std::optional<std::filesystem::path>& p) {
    return utf8::lossy(p ? p->filename().string() : "");
}

// Error first, then what waits for the user, then the rest.
int gravity(NoticeKind kind) {
    // add_notice keeps the kind with the highest number: Error 3, Waiting 2, Info 1, and any other
    // kind 0.
    switch (kind) {
        case NoticeKind::Error: return 3;
        case NoticeKind::Waiting: return 2;
        case NoticeKind::Info: return 1;
        default: return 0;
    }
}

}  // namespace

// Only a replaced or an unsaved ID gives a notice. A replaced one waits for the user and names
// where the unreadable file was kept; an unsaved one is an error.
std::optional<Notice> identity_notice(const identity::Loaded& loaded) {
    switch (loaded.origin) {
        case identity::Origin::replaced:
            return Notice{fmt::format("Um novo ID foi criado: o arquivo do ID não pôde ser lido e ficou em {}.",
                                      file_name(loaded.kept_as)),
                          NoticeKind::Waiting, {}};
        case identity::Origin::unsaved:
            return Notice{"A pasta de dados não pode ser gravada: este ID mudará quando o programa reiniciar.",
                          NoticeKind::Error, {}};
        default:
            return std::nullopt;
    }
}

std::optional<Notice> data_folder_notice(const Status& writable) {
    if (writable) return std::nullopt;
    return Notice{"A pasta de dados não pode ser gravada: as configurações e o histórico não serão salvos.",
                  NoticeKind::Error, {}};
}

std::optional<Notice> settings_notice(const SettingsLoaded& loaded) {
    if (loaded.damage == SettingsDamage::none) return std::nullopt;
    // bad_bytes asks the user to check the settings; any other damage means the defaults are back.
    // Both texts end with where the old file went when kept_as is set, else with a period.
    std::string text = loaded.damage == SettingsDamage::bad_bytes
                           ? "Confira as configurações: o arquivo delas tinha caracteres inválidos"
                           : "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido";
    text += loaded.kept_as ? fmt::format(" e ficou em {}.", file_name(loaded.kept_as)) : std::string(".");
    return Notice{std::move(text), NoticeKind::Waiting, {}};
}

std::optional<Notice> nickname_notice(const Settings& settings) {
    // Left out of the registration; the settings page still shows it, to be mended there.
    if (!net::nickname_too_long(settings.alias)) return std::nullopt;
    return Notice{std::string(kInvalidNicknameText), NoticeKind::Waiting, {}};
}

std::optional<Notice> history_notice(const history::Loaded& loaded) {
    if (!loaded.damaged) return std::nullopt;
    std::string text = "O histórico não pôde ser lido inteiro";
    text += loaded.kept_as ? fmt::format(": o arquivo antigo ficou em {}.", file_name(loaded.kept_as))
                           : std::string(".");
    return Notice{std::move(text), NoticeKind::Waiting, {}};
}

// Merges notices into one. Texts are joined with a space in the order they arrive, and the kind
// becomes the gravest seen. For example, Error then Waiting stays Error, and Info then Waiting
// becomes Waiting.
void add_notice(std::optional<Notice>& to, std::optional<Notice> more) {
    if (!more) return;
    if (!to) {
        to = std::move(more);
        return;
    }
    to->text += " " + more->text;
    if (gravity(more->kind) > gravity(to->kind)) to->kind = more->kind;
}

DataFiles load_data_files() {
    // The order of the calls below is the order of the sentences in the joined notice: identity,
    // data folder, settings, nickname.
    DataFiles out{identity::load(), {}, {}};
    out.notice = identity_notice(out.identity);
    // An ID that could not be saved has said so already; one that was read
    // says nothing about whether anything else can be saved.
    if (out.identity.origin != identity::Origin::unsaved) {
        // With no data directory known, there is no check and no notice.
        if (const auto dir = paths::data_dir()) add_notice(out.notice, data_folder_notice(paths::check_writable(*dir)));
    }
    out.settings = load_settings_at_start();
    add_notice(out.notice, settings_notice(out.settings));
    add_notice(out.notice, nickname_notice(out.settings.settings));
    return out;
}

AppState start_state(RunInputs in, std::shared_ptr<Ui> ui, std::shared_ptr<Clock> clock) {
    // History is loaded here, after the data files, so its sentence comes last in the start
    // notice.
    history::Loaded history = history::load_at_start();
    add_notice(in.start_notice, history_notice(history));
    auto entries = std::move(history.entries);
    const bool login_item = ui->login_item_enabled();
    // If the home cell is held, the password, the history entries and the login-item state are not
    // stored in it.
    if (auto home = home::state_cell().try_borrow_mut()) {
        (*home)->access_password = in.access_password;
        (*home)->history_entries = std::move(entries);
        (*home)->start_with_mac = login_item;
    }

    AppState state;
    state.commands = std::move(in.commands);
    state.events = std::move(in.events);
    state.snapshot_dir = std::move(in.snapshot_dir);
    state.ui = std::move(ui);
    state.shared_settings = std::move(in.settings);
    state.clock = std::move(clock);
    const auto now = state.clock->now();
    state.last_permission_check = now - 10s;  // the first tick polls at once
    state.last_presence_query = now - 60s;    // the first online tick asks at once
    // The tick's first snapshot step therefore waits a full kSnapshotInterval after start.
    state.last_snapshot_step = now;

    // Only when a start notice exists is it stamped with the start time and put on the home
    // status.
    if (in.start_notice) {
        state.notice = std::move(in.start_notice);
        state.notice->set_at = now;
        refresh_home_status(state);
    }

    refresh_settings_page(state);
    // The ID and password go into the home fields and auto_connect is set.
    if (in.connect) {
        state.ui->set_field_text(Field::Id, in.connect->first);
        state.ui->set_field_text(Field::Password, in.connect->second);
        state.auto_connect = true;
    }
    // At start it is called with false; the secondary button and an elevation request call it with
    // true.
    state.ui->check_permissions(false);
    return state;
}

}  // namespace app
