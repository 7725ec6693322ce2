#pragma once
// What the home window shows and works on: its state record, kept in a
// main-thread cell, and the small operations on it that need no toolkit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "history.h"
#include "mac/appkit.h"
#include "server_state.h"

typedef struct _cairo cairo_t;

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

// The items of the home window, as the hit test names them.
namespace hit {
inline constexpr std::uint8_t kDrag = 0;        // the top bar outside its two glyphs
inline constexpr std::uint8_t kMinimise = 1;
inline constexpr std::uint8_t kHide = 2;
inline constexpr std::uint8_t kSidebar = 3;     // sub: the page
inline constexpr std::uint8_t kCopyId = 4;
inline constexpr std::uint8_t kCopyPassword = 5;
inline constexpr std::uint8_t kConnect = 6;
inline constexpr std::uint8_t kSeeAll = 7;      // "Ver todas →"
inline constexpr std::uint8_t kAccept = 8;
inline constexpr std::uint8_t kSecondary = 9;
inline constexpr std::uint8_t kListRow = 10;    // row: history index
inline constexpr std::uint8_t kRecentConnect = 11;
inline constexpr std::uint8_t kRecentMenu = 12;
inline constexpr std::uint8_t kSave = 14;
inline constexpr std::uint8_t kCancel = 15;
inline constexpr std::uint8_t kStartWithMac = 16;
inline constexpr std::uint8_t kNone = 255;
}  // namespace hit

// Kinds of notices and of the status bar.
enum class NoticeKind : std::uint8_t { Success = 0, Waiting = 1, Error = 2, Info = 3 };

// What a transfer's notice says of its file, so that the file's later news
// finds the notice it follows.
struct NoticeFile {
    enum class Stage : std::uint8_t { progress, done, failed };
    std::string name;
    std::optional<bool> sending;  // a failure does not say
    Stage stage = Stage::progress;
};

// The home window's notice; it stays until replaced or cleared (while
// technicians watch, for its time on the bar only).
struct Notice {
    std::string text;
    NoticeKind kind = NoticeKind::Info;
    Clock::time_point set_at{};
    std::uint32_t count = 1;  // the same notice again while it was shown or waiting
    std::optional<NoticeFile> file;
    bool session_end = false;  // says that the sessions ended: older news never takes its place
};

// The buttons the status bar shows right of its text: none, the secondary
// one alone ("Encerrar", "Cancelar", "Permitir"), or "Aceitar" and the
// secondary one ("Recusar").
enum class ButtonMode : std::uint8_t { none = 0, secondary_only = 1, accept_and_secondary = 2 };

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
    NoticeKind status_kind = NoticeKind::Waiting;
    std::string status_text = "Aguardando a conexão com o servidor...";
    std::optional<std::uint32_t> ping_ms;
    HomeHit pressed;  // under the last left-button press
    Clock::time_point pressed_at{};
    std::string pressed_label;  // the second button's, when it was pressed
    std::string secondary_label = "Recusar";
    std::set<std::string> online_ids;
    // What a save on the list or settings page could not do (or kept aside),
    // said on that page, which has no status bar; cleared when the page changes.
    std::optional<Notice> page_notice;
    bool presence_known = false;
    bool settings_saved = false;
    bool start_with_mac = false;
    ServerState server_state = ServerState::Connecting;
    std::uint8_t page = page::kHome;
    ButtonMode button_mode = ButtonMode::none;
};

namespace home {

HomeState init_state();

// The main thread's home state, made with init_state on first use.
appkit::Cell<HomeState>& state_cell();

// The rows of a list page: on page 2 only the named entries, else all, as
// (index into history_entries, entry), newest first.
std::vector<std::pair<std::uint64_t, const HistoryEntry*>> list_rows(const HomeState& s);

// How many rows the painter draws, and so how many the hit test offers.
inline constexpr std::size_t kListRowsShown = 9;    // pages 1 and 2
inline constexpr std::size_t kRecentRowsShown = 3;  // the recent card of page 0

// The ID and password fields on page 0 only, the two settings fields on page 3 only.
void show_page_fields(app::Ui& ui, std::uint8_t page);

// Reported online by the last presence reply, by its ID or by its name; an
// empty name never matches.
bool is_online(const HomeState& s, const HistoryEntry& entry);

// The ID as page 0 shows it: three groups of three digits, or "--- --- ---"
// while it is not known yet.
std::string id_text(const HomeState& s);

// What a mouse event on the home view asks of the window.
struct ViewResponse {
    std::optional<UiAction> action;  // for the tick
    bool drag = false;               // start moving the window with this press
    bool redraw = false;
    bool operator==(const ViewResponse&) const = default;
};

// The left button went down at `now`; `click_count` is 2 for the second
// press of a double click. Rows act at once; other items become pressed.
ViewResponse mouse_down(HomeState& s, double x, double y, int click_count, Clock::time_point now);
// The left button came up: the pressed item acts only when the release is
// over the same item, and the status bar's second button only when it still
// says what it said at the press. Nothing stays pressed.
ViewResponse mouse_up(HomeState& s, double x, double y);
// The right button went down: the row menu of a row.
ViewResponse right_mouse_down(const HomeState& s, double x, double y);
// The press will see no release (the pointer grab was taken away).
ViewResponse cancel_press(HomeState& s);

}  // namespace home

namespace draw {

inline constexpr int kHomeWidth = 940;
inline constexpr int kHomeHeight = 712;

// The item of the home window at a point of the view (top-left origin).
HomeHit hit_test_home(const HomeState& s, double x, double y);

// The whole home window from the state; reads the state only.
void paint_home(cairo_t* cr, const HomeState& s);

}  // namespace draw
