#pragma once
// What the home window shows and works on: its state record, kept in a
// main-thread cell, and the small operations on it that need no toolkit.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "history.h"
#include "mac/appkit.h"

namespace app {
class Ui;
}

// The item of the home window under a point; code 255 is nothing.
struct HomeHit {
    std::uint8_t code = 255;
    std::uint8_t sub = 0;   // page of a sidebar entry (code 3)
    std::uint64_t row = 0;  // history index (codes 10 to 12)
    bool operator==(const HomeHit&) const = default;
};

// Kinds of notices and of the status bar.
namespace notice_kind {
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kWaiting = 1;
inline constexpr std::uint8_t kError = 2;
inline constexpr std::uint8_t kInfo = 3;
}  // namespace notice_kind

// The home window's notice; it stays until replaced or cleared.
struct Notice {
    std::string text;
    std::uint8_t kind = notice_kind::kInfo;
    Clock::time_point set_at{};
};

// Pages of the home window.
namespace page {
inline constexpr std::uint8_t kHome = 0;
inline constexpr std::uint8_t kRecent = 1;
inline constexpr std::uint8_t kSaved = 2;
inline constexpr std::uint8_t kSettings = 3;
inline constexpr std::uint8_t kHelp = 4;
}  // namespace page

struct HomeState {
    std::optional<std::uint64_t> selected;  // highlighted row of a list page
    std::string own_id;                     // as registered
    std::string access_password;
    std::vector<HistoryEntry> history_entries;  // newest first
    std::uint8_t status_kind = notice_kind::kWaiting;
    std::string status_text = "Aguardando a conexão com o servidor...";
    std::optional<std::uint32_t> ping_ms;
    HomeHit pressed;  // under the last left-button press
    std::string secondary_label = "Recusar";
    std::set<std::string> online_ids;
    bool presence_known = false;
    bool settings_saved = false;
    bool start_with_mac = false;
    std::uint8_t server_state = 0;  // 0 connecting, 1 online, 2 no connection
    std::uint8_t page = page::kHome;
    std::uint8_t button_mode = 0;  // 0 none, 1 secondary only, 2 "Aceitar" and secondary
};

namespace home {

HomeState init_state();

// The main thread's home state, made with init_state on first use.
appkit::Cell<HomeState>& state_cell();

// The rows of a list page: on page 2 only the named entries, else all, as
// (index into history_entries, entry), newest first.
std::vector<std::pair<std::uint64_t, const HistoryEntry*>> list_rows(const HomeState& s);

// The ID and password fields on page 0 only, the two settings fields on page 3 only.
void show_page_fields(app::Ui& ui, std::uint8_t page);

}  // namespace home
