// Page switching, the settings page's fields and the home notice.
#include <mutex>

#include <fmt/format.h>

#include "atomic_file.h"
#include "mac/app.h"
#include "paths.h"
#include "utf8.h"

namespace app {

void show_page(AppState& state, std::uint8_t page) {
    // Opening settings reloads its fields before the page is shown; every switch clears the saved
    // flag, page notice and selection.
    if (page == page::kSettings) refresh_settings_page(state);
    if (auto home = home::state_cell().try_borrow_mut()) {
        (*home)->page = page;
        (*home)->settings_saved = false;
        (*home)->page_notice.reset();
        (*home)->selected.reset();
    }
    home::show_page_fields(*state.ui, page);
    state.ui->redraw_home();
}

void refresh_settings_page(AppState& state) {
    std::string alias, fixed;
    {
        // Values are copied under the lock, which is released before any UI call.
        std::lock_guard lk(state.shared_settings->mu);
        alias = state.shared_settings->s.alias;
        fixed = state.shared_settings->s.fixed_password;
    }
    state.ui->set_field_text(Field::Alias, alias);
    state.ui->set_field_text(Field::FixedPassword, fixed);
    // Whether the app starts with the Mac is asked again each time settings are refreshed.
    const bool enabled = state.ui->login_item_enabled();
    if (auto home = home::state_cell().try_borrow_mut()) {
        (*home)->start_with_mac = enabled;
        (*home)->settings_saved = false;
        (*home)->page_notice.reset();
    }
    state.ui->redraw_home();
}

void set_notice(AppState& state, NoticeKind kind, std::string text) {
    show_notice(state, kind, std::move(text));
    // Refreshing right away makes the notice visible in the status bar.
    refresh_home_status(state);
}

void say_on_page(AppState& state, NoticeKind kind, std::string text) {
    bool said = false;
    if (auto home = home::state_cell().try_borrow_mut()) {
        const std::uint8_t page = (*home)->page;
        // Only these three pages show a page notice; on any other page, or if the state is
        // borrowed, the text becomes the home status notice.
        if (page == page::kRecent || page == page::kSaved || page == page::kSettings) {
            (*home)->page_notice = Notice{std::move(text), kind, state.clock->now()};
            said = true;
        }
    }
    if (said)
        state.ui->redraw_home();
    else
        set_notice(state, kind, std::move(text));
}

void report_history_save(AppState& state, const Result<std::optional<std::filesystem::path>>& saved) {
    // A failure is an error; a success with a path means the unreadable old file was kept aside,
    // and only its name is shown; a success without one says nothing.
    if (!saved) {
        say_on_page(state, NoticeKind::Error, fmt::format("Não foi possível salvar o histórico: {}", saved.error()));
    } else if (*saved) {
        say_on_page(state, NoticeKind::Waiting,
                    fmt::format("O arquivo antigo do histórico, que não pôde ser lido inteiro, ficou em {}.",
                                utf8::lossy((*saved)->filename().string())));
    }
}

bool valid_nickname(std::string_view nickname) {
    // Empty means no nickname; otherwise 3 to 32 ASCII letters, digits, '.', '_' or '-', not all
    // digits: "a.b" passes, "ab" and "12345" fail.
    if (nickname.empty()) return true;
    if (nickname.size() < 3 || nickname.size() > 32) return false;
    bool all_digits = true;
    for (const char c : nickname) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!digit && !letter && c != '.' && c != '_' && c != '-') return false;
        if (!digit) all_digits = false;
    }
    return !all_digits;
}


}  // namespace app
