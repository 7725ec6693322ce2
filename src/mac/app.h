#pragma once
// The desktop application: its main-thread state, the 15 ms tick that runs
// the user's actions and drains the engine's events, the session controls of
// the home window, and the start-up on GTK.
//
// The logic here never calls the toolkit itself: everything that shows,
// asks or opens goes through `app::Ui`, which the GTK side implements and
// tests replace.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels.h"
#include "clock.h"
#include "entry.h"
#include "fd.h"
#include "history.h"
#include "identity.h"
#include "mac/appkit.h"
#include "mac/home.h"
#include "result.h"
#include "server_address.h"
#include "settings.h"
#include "viewer_shared.h"

struct AppState;

namespace app {

// The four text fields of the home window.
enum class Field : std::uint8_t { Id, Password, Alias, FixedPassword };

enum class ViewerToggle : std::uint8_t { Toolbar, Fit };

// A transfer's failure holds the viewer window's notice for its time; the
// news that comes meanwhile waits for it. The window's reply to what its
// user just did there is shown at once.
enum class ViewerNoticeKind : std::uint8_t { Plain, Failure, Reply };

// What a viewer window lends to the toolbar actions run by the tick.
struct ViewerLink {
    std::shared_ptr<ViewerShared> shared;
    CommandSender commands;  // the window's own clone
};

// The toolkit and the windows that live in their own modules, as the logic
// sees them. Main thread only.
class Ui {
public:
    virtual ~Ui() = default;

    // ---- home window ----
    virtual std::string field_text(Field f) = 0;
    virtual void set_field_text(Field f, std::string_view text) = 0;
    virtual void set_field_hidden(Field f, bool hidden) = 0;
    virtual void redraw_home() = 0;
    // Deiconify, raise and focus; `attention` also asks the window manager
    // to mark it urgent (an incoming request).
    virtual void show_home(bool attention) = 0;
    // The window manager's urgency mark: on while a request waits for an answer.
    virtual void set_home_urgent(bool urgent) = 0;
    virtual void miniaturize_home() = 0;
    virtual void hide_home() = 0;
    // The row menu at a point of the home view; its items queue tags 70 to 72.
    virtual void popup_row_menu(double x, double y) = 0;
    // Modal; the text of the field when the first button ("Salvar") was chosen.
    virtual std::optional<std::string> run_rename_alert(std::string_view message, std::string_view informative,
                                                        std::string_view name) = 0;
    // Modal; the chosen files, none when cancelled.
    virtual std::optional<std::vector<std::string>> run_open_panel(std::string_view message,
                                                                   std::string_view prompt) = 0;
    virtual void copy_to_pasteboard(std::string_view text) = 0;

    // ---- permissions and the login item ----
    virtual void check_permissions(bool ask) = 0;
    virtual bool screen_recording_granted() = 0;
    virtual bool accessibility_granted() = 0;
    virtual bool login_item_enabled() = 0;
    virtual Status set_login_item(bool enabled) = 0;

    // ---- viewer window ----
    // A viewer window exists (it may be busy for a moment).
    virtual bool viewer_exists() = 0;
    virtual void viewer_open(std::shared_ptr<ViewerShared> shared, const std::string& session,
                             const std::string& peer_id, CommandSender commands) = 0;
    virtual void viewer_close() = 0;
    // False when the window is busy or missing: the text is dropped.
    virtual bool viewer_notice(std::string_view text, ViewerNoticeKind kind) = 0;
    // The window's part of a tick: new frame, keys to release, title. True
    // once, when it finds that the user closed the window.
    virtual bool viewer_refresh() = 0;
    // None when there is no window or it is busy.
    virtual std::optional<ViewerLink> viewer_link() = 0;
    // Toggles the toolbar or the fit mode and lays the window out again.
    virtual void viewer_toggle(ViewerToggle which) = 0;
    virtual void viewer_focus() = 0;

    // ---- chat window ----
    virtual void chat_open(std::string_view label, bool focus_input) = 0;
    virtual void chat_append(std::string_view name, std::string_view text) = 0;
    virtual void chat_close() = 0;
    // The input field's text; none without a chat window.
    virtual std::optional<std::string> chat_input() = 0;
    virtual void clear_chat_input() = 0;

    // ---- snapshot mode ----
    virtual void snapshot_step(AppState& state) = 0;
};

struct HostSession {
    std::string session;
    std::string label;  // as the home window shows it
    bool operator==(const HostSession&) const = default;
};
struct IncomingRequestInfo {
    std::string session;
    std::string from;
    Clock::time_point shown_at{};  // when it last went on the status bar
    // Off the bar: while technicians watch, who is watching has its turn.
    bool resting = false;
    bool announced = false;  // the home window was brought forward for it
    bool operator==(const IncomingRequestInfo&) const = default;
};
struct PendingConnect {
    std::string session;  // empty until the relay answered "connect_pending"
    std::string target;
    bool operator==(const PendingConnect&) const = default;
};
struct ViewerSession {
    std::string session;
    std::string peer_id;
    bool operator==(const ViewerSession&) const = default;
};

// The entry a row menu was opened for: its index then, and its ID, which
// finds it again when the history changed while the menu was open.
struct MenuRow {
    std::uint64_t index = 0;
    std::string id;
    bool operator==(const MenuRow&) const = default;
};

// Snapshot mode's own progress record.
struct SnapshotState;

}  // namespace app

// All state of the desktop that is not a window's own; main thread only.
struct AppState {
    std::optional<app::MenuRow> menu_row;  // the history entry whose row menu was opened last
    CommandSender commands;
    EventReceiver events;
    std::vector<app::HostSession> host_sessions;  // technicians connected to this computer
    std::optional<app::IncomingRequestInfo> incoming_request;  // the one asked now
    std::deque<app::IncomingRequestInfo> waiting_requests;    // asked after it, oldest first
    Clock::time_point request_shown_at{};  // when a request last went on the status bar
    std::optional<app::PendingConnect> pending_connect;
    std::optional<app::ViewerSession> viewer_session;
    std::optional<Notice> notice;  // on the home window's status bar
    std::deque<Notice> waiting_notices;  // the engine's, each waiting for its turn on the bar
    Clock::time_point watching_since{};  // when the bar last went back to who is watching
    std::optional<std::string> snapshot_dir;
    std::shared_ptr<app::SnapshotState> snapshot_state;
    Clock::time_point last_permission_check{};
    Clock::time_point last_presence_query{};
    Clock::time_point last_snapshot_step{};
    std::optional<Clock::time_point> snapshot_started;  // the first picture of a viewer window
    bool snapshot_input_sent = false;                    // its synthetic input, sent once
    std::shared_ptr<app::Ui> ui;
    SettingsRef shared_settings;
    bool screen_recording_ok = true;
    bool accessibility_ok = true;
    bool update_available = false;
    bool auto_connect = false;
    ServerState server_state = ServerState::Connecting;
    std::shared_ptr<Clock> clock = system_clock();
};

namespace app {

// ---- start-up ----

// What the entry hands to the application.
struct RunInputs {
    CommandSender commands;
    EventReceiver events;
    std::optional<std::pair<std::string, std::string>> connect;  // --connect ID SENHA
    std::optional<std::string> snapshot_dir;
    std::string access_password;
    SettingsRef settings;
    std::optional<Notice> start_notice;  // shown on the home window from the start
};

// What the home window says about how this start's identity came about:
// nothing when it was read, or made on a first start.
std::optional<Notice> identity_notice(const identity::Loaded& loaded);
// ... about a data folder that cannot be written (the answer of a try).
std::optional<Notice> data_folder_notice(const Status& writable);
// ... about a settings.json or history.txt that could not be read whole.
std::optional<Notice> settings_notice(const SettingsLoaded& loaded);
// ... about a nickname in the settings too long to be registered.
std::optional<Notice> nickname_notice(const Settings& settings);
std::optional<Notice> history_notice(const history::Loaded& loaded);
// Several things told at start are told together: the texts one after the
// other, in the gravest of their kinds.
void add_notice(std::optional<Notice>& to, std::optional<Notice> more);

// The identity and the settings as this start finds them, and what the home
// window says about them and about the data folder.
struct DataFiles {
    identity::Loaded identity;
    SettingsLoaded settings;
    std::optional<Notice> notice;
};
DataFiles load_data_files();

// The start's steps that need no toolkit, once the fields exist: history
// into the home state with the access password and the login item's state,
// the AppState with the start notice (and what the history file adds to it), the settings page, the --connect
// fields, the first permission check.
AppState start_state(RunInputs in, std::shared_ptr<Ui> ui, std::shared_ptr<Clock> clock = system_clock());

// The main thread's AppState, absent until run stores it.
appkit::Cell<std::optional<AppState>>& state_cell();

// GTK on the main thread until the user quits; reopen requests of later
// launches arrive on the listener (-1: none). Needs start_toolkit first.
int run(RunInputs in, int reopen_listener = -1);

// GTK on the X11 backend; false (with the reason) when there is no display.
Status start_toolkit();

// The whole desktop mode after the command line was read: one desktop per
// data folder, identity, password, settings, channels, the session worker,
// then run. The exit code.
int desktop_main(const entry::LaunchOptions& options, const ServerAddress& server, int argc, char** argv);

// Indices of command-line arguments that hold a password of --connect, as
// the parser reads them (values are simply the next arguments).
std::vector<std::size_t> secret_argument_indices(std::span<const std::string> args);
// Overwrites those arguments in the process's own argument memory, so the
// password does not stay readable in its command line.
void scrub_secret_arguments(int argc, char** argv);

// ---- one desktop per data folder ----

struct InstanceClaim {
    bool primary = false;  // this process runs the desktop
    bool signalled = false;  // a secondary: the running desktop was told to come forward
    UniqueFd lock;
    UniqueFd listener;  // a primary: reopen requests arrive here
};

// Takes the data folder's lock, or signals the desktop that holds it.
// Without a data folder every process is a primary without a lock.
InstanceClaim claim_instance(const std::optional<std::filesystem::path>& data_dir,
                             std::chrono::milliseconds patience = std::chrono::seconds(2));
// Accepts and closes every waiting reopen request; how many there were.
int accept_reopen_requests(int listener);

// ---- permissions, login item, snapshot mode (this platform's own) ----

// Asks for what is missing; with `ask` also opens where the user grants it.
void check_permissions(bool ask);
bool screen_recording_preflight();
bool accessibility_trusted();
bool login_item_enabled();
Status set_login_item(bool enabled);
// The text on the CLIPBOARD selection.
void copy_to_pasteboard(std::string_view text);
// One step of snapshot mode, photographing this home window.
void snapshot_step(AppState& state, GtkWidget* home_window);

// ---- the timer and the tick ----

// The timer's body: one tick when the state is free, else nothing.
void on_timer();
void tick(AppState& state);
void execute_action(AppState& state, UiAction action);

// ---- session events and controls ----

void handle_session_event(AppState& state, UiEvent event);

struct StatusBar {
    std::string text;
    NoticeKind kind = NoticeKind::Success;
    ButtonMode button_mode = ButtonMode::none;
    std::string secondary_label;
    bool operator==(const StatusBar&) const = default;
};
// The status bar that the state calls for.
StatusBar status_bar(const AppState& state);
// Stores it into the home state and redraws.
void refresh_home_status(AppState& state);

void connect(AppState& state);
void end_session(AppState& state);

std::optional<std::uint32_t> parse_ping_ms(std::string_view text);
// The notice for a refused connect; `target` is the ID as given.
std::string refusal_text(std::string_view reason, std::string_view target);
std::string transfer_text(const TransferEvent& event);
// The notice when the relay connection ended under the sessions: this
// computer's own viewer session, or the technicians who were connected.
std::string lost_connection_text(bool viewing, const std::vector<HostSession>& technicians);
// A notice or transfer text: to the viewer window when one exists, else the
// home notice (kind 3), posted as post_notice does.
void route_notice(AppState& state, std::string text);
void route_notice(AppState& state, Notice notice);
// The home notice of a transfer event, naming its file.
Notice transfer_notice(const TransferEvent& event);

// ---- the home notice ----

// How long a notice holds the status bar before another one may take it; and,
// while technicians watch, how long the bar then says who is watching before
// the next notice, and how long a notice stays at all.
inline constexpr auto kNoticeShown = std::chrono::seconds(5);
// Notices that may wait for their turn; more push out the oldest, a
// transfer's failure last.
inline constexpr std::size_t kNoticesWaiting = 4;
// How long a request stands on the status bar, unchanged, before a press of
// "Aceitar" that begins then accepts it; no other request takes its place
// sooner.
inline constexpr auto kRequestReadable = std::chrono::seconds(1);
// Requests that may wait while another one is asked; one more is refused.
inline constexpr std::size_t kRequestsWaiting = 3;

// The notice's text as the status bar shows it, its repeats counted.
std::string notice_text(const Notice& notice);
// A notice from the engine for the home window: merged into the one it
// repeats or whose file it follows, shown when the bar is free for it, else
// waiting for its turn.
void post_notice(AppState& state, Notice notice);
// Shown at once (the answer to the user's own click, a session's end); a
// transfer's failure it takes the place of comes back after it.
void show_notice(AppState& state, NoticeKind kind, std::string text);
// The sessions ended: their news still to be read comes first, in order, and
// the end's text last, which then stays; news that the end makes untrue (a
// file's progress, the direct link's state) is not shown.
void show_session_end(AppState& state, NoticeKind kind, std::string text);
// Neither shown nor waiting: a connection or a viewer session begins.
void clear_notices(AppState& state);
// A technician joined: the bar says who is watching, for a notice's time at least.
void watching_begins(AppState& state);
// The tick's part: a notice whose time is over gives the bar back to who is
// watching, a waiting one takes it when its turn comes. True when it changed.
bool advance_notices(AppState& state);

// ---- requests to this computer ----

// A request from the engine: asked at once when the bar is free for it, else
// waiting; the same requester again takes its older session's place, which is
// refused, as is a request that finds no room.
void request_arrives(AppState& state, std::string session, std::string from);
// Withdrawn by its requester; without a session, every request.
void request_withdrawn(AppState& state, std::string_view session);
// Nobody can answer any more: the server's connection is gone.
void drop_requests(AppState& state);
// The request on the status bar now.
bool request_shown(const AppState& state);
// "Recusar": the request on the bar, taken.
std::optional<IncomingRequestInfo> take_shown_request(AppState& state);
// "Aceitar" pressed at that instant: the request on the bar, taken, when it
// stood there for kRequestReadable before it.
std::optional<IncomingRequestInfo> take_readable_request(AppState& state, Clock::time_point pressed_at);
// The tick's part: the next request takes the bar when its turn comes, and
// while technicians watch, gives it back to who is watching after a notice's
// time. True when the bar changed.
bool advance_requests(AppState& state);
// A technician joined: the request on the bar makes way for who is watching.
void rest_request(AppState& state);

// ---- home pages ----

void show_page(AppState& state, std::uint8_t page);
void refresh_settings_page(AppState& state);
void set_notice(AppState& state, NoticeKind kind, std::string text);
// Said where the user is: on a list or settings page in that page's notice,
// elsewhere as the home notice.
void say_on_page(AppState& state, NoticeKind kind, std::string text);
// What the user is told after a save of the history: why it failed, or
// where an old file that could not be read whole was kept; nothing else.
void report_history_save(AppState& state, const Result<std::optional<std::filesystem::path>>& saved);

// Empty, or 3 to 32 ASCII letters, digits, ".", "_", "-", not digits only.
bool valid_nickname(std::string_view nickname);
// What the user is told of a nickname that is not one.
inline constexpr std::string_view kInvalidNicknameText =
    "Apelido inválido: 3 a 32 letras, números, . _ - (não só números).";


}  // namespace app
