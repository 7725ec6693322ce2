// The start of the desktop's state once the home window and its fields exist.
#include <fmt/format.h>

#include "history.h"
#include "mac/app.h"
#include "utf8.h"

namespace app {

using namespace std::chrono_literals;

std::optional<Notice> identity_notice(const identity::Loaded& loaded) {
    switch (loaded.origin) {
        case identity::Origin::replaced:
            return Notice{fmt::format("Um novo ID foi criado: o arquivo do ID não pôde ser lido e ficou em {}.",
                                      utf8::lossy(loaded.kept_as ? loaded.kept_as->filename().string() : "")),
                          NoticeKind::Waiting, {}};
        case identity::Origin::unsaved:
            return Notice{"A pasta de dados não pode ser gravada: este ID mudará quando o programa reiniciar.",
                          NoticeKind::Error, {}};
        default:
            return std::nullopt;
    }
}

AppState start_state(RunInputs in, std::shared_ptr<Ui> ui, std::shared_ptr<Clock> clock) {
    auto entries = history::load();
    const bool login_item = ui->login_item_enabled();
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
    state.last_snapshot_step = now;

    if (in.start_notice) {
        state.notice = std::move(in.start_notice);
        state.notice->set_at = now;
        refresh_home_status(state);
    }

    refresh_settings_page(state);
    if (in.connect) {
        state.ui->set_field_text(Field::Id, in.connect->first);
        state.ui->set_field_text(Field::Password, in.connect->second);
        state.auto_connect = true;
    }
    state.ui->check_permissions(false);
    return state;
}

}  // namespace app
