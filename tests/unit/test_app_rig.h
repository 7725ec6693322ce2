/*
 * Builds the application's state the way start-up does, against a FakeUi that logs each request as
 * a line of text and a FakeClock that moves only when told, so tests can drive it and read what
 * came out. AppTest::start makes fresh command and event channels, keeps the engine's sending end
 * and the command receiving end, and hands the other ends to app::start_state. Tests feed events
 * directly with event() or queue them on engine for the next tick, run ticks with tick() or
 * pass(), and read back commands(), status(), notice() and ui->take(). The home view's state lives
 * in a shared cell outside AppState, which the fixture resets before and after each test, along
 * with any queued actions. BarTurns groups per-tick readings of the status bar into runs for
 * timing checks.
 */
#pragma once
// The desktop's logic without a toolkit: a Ui that records what it was asked
// to do, and a state started the way the application starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels.h"
#include "clock.h"
#include "mac/app.h"
#include "temp_home.h"
#include "viewer_shared.h"

namespace app_rig {

// Every method that has a visible effect appends one formatted line to calls, in call order, so a
// test compares the exact sequence. Queries answer from public members the test sets beforehand.
class FakeUi final : public app::Ui {
public:
    std::vector<std::string> calls;
    // Read through operator[] in field_text, so reading a field never set returns an empty string
    // and adds it to the map.
    std::map<app::Field, std::string> fields;
    std::map<app::Field, bool> hidden;
    std::optional<std::string> rename_answer;
    std::optional<std::vector<std::string>> panel_answer;
    bool login_enabled = false;
    Status login_result = {};  // what set_login_item returns; on success the state follows
    bool screen = true, access = true;
    bool viewer = false;          // a viewer window exists
    bool viewer_busy = false;     // it is borrowed: notices are dropped
    std::deque<bool> refreshes;   // what viewer_refresh answers, front first (then false)
    std::optional<app::ViewerLink> link;
    std::optional<std::string> chat;  // the chat window's input; none = no chat window
    int redraws = 0;
    bool urgent = false;  // the window's urgency mark
    int snapshot_steps = 0;

    std::string field_text(app::Field f) override { return fields[f]; }
    void set_field_text(app::Field f, std::string_view t) override { fields[f] = std::string(t); }
    void set_field_hidden(app::Field f, bool h) override { hidden[f] = h; }
    void redraw_home() override { ++redraws; }
    // Only an attention request raises urgent here; only set_home_urgent lowers it, which lets a
    // test check that the mark is cleared.
    void show_home(bool attention) override {
        calls.push_back(fmt::format("show_home({})", attention));
        if (attention) urgent = true;
    }
    void set_home_urgent(bool u) override { urgent = u; }
    void miniaturize_home() override { calls.push_back("miniaturize"); }
    void hide_home() override { calls.push_back("hide"); }
    void popup_row_menu(double x, double y) override { calls.push_back(fmt::format("menu({}, {})", x, y)); }
    // The three texts are joined with '|' into one line; an empty rename_answer is what the code
    // under test receives when nothing was answered.
    std::optional<std::string> run_rename_alert(std::string_view m, std::string_view i, std::string_view n) override {
        calls.push_back(fmt::format("rename[{}|{}|{}]", m, i, n));
        return rename_answer;
    }
    std::optional<std::vector<std::string>> run_open_panel(std::string_view m, std::string_view p) override {
        calls.push_back(fmt::format("panel[{}|{}]", m, p));
        return panel_answer;
    }
    void copy_to_pasteboard(std::string_view t) override { calls.push_back(fmt::format("copy '{}'", t)); }
    void check_permissions(bool ask) override { calls.push_back(fmt::format("check_permissions({})", ask)); }
    bool screen_recording_granted() override { return screen; }
    bool accessibility_granted() override { return access; }
    bool login_item_enabled() override { return login_enabled; }
    // login_enabled changes only when login_result tests true, so a failure leaves the previous
    // state for the code to read back.
    Status set_login_item(bool enabled) override {
        calls.push_back(fmt::format("set_login_item({})", enabled));
        if (login_result) login_enabled = enabled;
        return login_result;
    }
    bool viewer_exists() override { return viewer; }
    // Logs whether a shared object was passed rather than its contents; the sender argument is
    // dropped.
    void viewer_open(std::shared_ptr<ViewerShared> s, const std::string& session, const std::string& peer,
                     CommandSender) override {
        calls.push_back(fmt::format("viewer_open({}, {}, {})", session, peer, s != nullptr));
        viewer = true;
    }
    void viewer_close() override {
        calls.push_back("viewer_close");
        viewer = false;
    }
    // While viewer_busy is set, nothing is logged and false is returned, so the caller sees the
    // notice as not delivered.
    bool viewer_notice(std::string_view t, app::ViewerNoticeKind kind) override {
        if (viewer_busy) return false;
        const bool failure = kind == app::ViewerNoticeKind::Failure;
        calls.push_back(fmt::format("{} '{}'", failure ? "viewer_failure" : "viewer_notice", t));
        return true;
    }
    // Answers are replayed front first; once the queue is empty every call returns false. With
    // {false, true} the first call gives false, the second true, and later ones false.
    bool viewer_refresh() override {
        if (refreshes.empty()) return false;
        const bool r = refreshes.front();
        refreshes.pop_front();
        return r;
    }
    std::optional<app::ViewerLink> viewer_link() override { return link; }
    void viewer_toggle(app::ViewerToggle w) override {
        calls.push_back(w == app::ViewerToggle::Fit ? "toggle fit" : "toggle toolbar");
    }
    void viewer_focus() override { calls.push_back("focus"); }
    void chat_open(std::string_view label, bool focus) override {
        calls.push_back(fmt::format("chat_open('{}', {})", label, focus));
    }
    void chat_append(std::string_view name, std::string_view text) override {
        calls.push_back(fmt::format("chat '{}': '{}'", name, text));
    }
    void chat_close() override { calls.push_back("chat_close"); }
    std::optional<std::string> chat_input() override { return chat; }
    // Leaves an empty input rather than no input, so the chat window still counts as present
    // afterwards.
    void clear_chat_input() override {
        calls.push_back("clear_chat_input");
        chat = "";
    }
    void snapshot_step(AppState&) override { ++snapshot_steps; }

    // The calls so far, leaving none.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A short text for each command, for assertions.
inline std::string describe(const SessionCommand& c) {
    // Each command kind is tried in turn and the first match formats it; a kind not listed gives
    // "other". Text fields are quoted so an empty value shows as ''.
    if (const auto* x = c.as<SessionCommand::Connect>()) return fmt::format("Connect {} '{}'", x->target, x->password);
    if (const auto* x = c.as<SessionCommand::Answer>()) return fmt::format("Answer {} {}", x->session, x->accept);
    if (const auto* x = c.as<SessionCommand::End>()) return fmt::format("End '{}'", x->session);
    if (const auto* x = c.as<SessionCommand::PeerMessage>()) {
        std::string hex;
        // Each byte becomes two lowercase hex digits with no separator, so bytes {0x0b, 0x00} read
        // "0b00".
        for (auto b : x->bytes) hex += fmt::format("{:02x}", b);
        return "Peer " + hex;
    }
    if (const auto* x = c.as<SessionCommand::SendFile>()) return fmt::format("SendFile {}", x->path);
    if (const auto* x = c.as<SessionCommand::SendFiles>()) return fmt::format("SendFiles {}", fmt::join(x->paths, ","));
    if (c.is<SessionCommand::Reconnect>()) return "Reconnect";
    if (const auto* x = c.as<SessionCommand::PresenceQuery>())
        return fmt::format("Presence {}", fmt::join(x->ids, ","));
    return "other";
}

// Who is watching and the rest taking turns on the status bar, followed tick
// by tick: how long each held the bar, and how many samples read who is watching.
struct BarTurns {
    // One stretch of consecutive ticks in which the bar showed the same side, and its total time.
    struct Run {
        bool watching;
        std::chrono::milliseconds length;
    };
    std::vector<Run> runs;
    int samples = 0, watching_samples = 0;

    // A new run starts only when watching differs from the last run's value; the step is added on
    // every call, sample or not. Example: add(true, 15, true), add(true, 15, false), add(false,
    // 15, true) gives runs {true, 30} and {false, 15}, samples 2 and watching_samples 1.
    void add(bool watching, std::chrono::milliseconds step, bool sample) {
        if (runs.empty() || runs.back().watching != watching) runs.push_back({watching, {}});
        runs.back().length += step;
        if (!sample) return;
        ++samples;
        // The bool adds 1 or 0.
        watching_samples += watching;
    }
    // Between the first and the last run, which the test's start and end cut,
    // who is watching held the bar for a turn at least, anything else for a turn only.
    void expect_turns(std::chrono::milliseconds turn, std::chrono::milliseconds step) const {
        // The first and last runs are skipped, so with fewer than three runs nothing is checked.
        // The extra step for the other side allows its run to end one tick past the turn.
        for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
            if (runs[i].watching)
                EXPECT_GE(runs[i].length, turn) << "who is watching holds between two turns, run " << i;
            else
                EXPECT_LE(runs[i].length, turn + step) << "the other holds for its turn only, run " << i;
        }
    }
};

// The UI timer's period.
inline constexpr std::chrono::milliseconds kTickStep{15};

struct AppTest : ::testing::Test {
    testing_support::TempHome tmp;
    // Shared so start_state holds the same objects the test keeps handles to, letting the test set
    // answers and move the clock.
    std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SettingsRef settings = make_shared_settings(Settings{});
    // Both are replaced by every start(), so they always belong to the state start() returned
    // last.
    EventSender engine;
    CommandReceiver sent;
    AppState state;

    // The cells are reset before start so home state or actions left by an earlier test cannot
    // leak in; exactly one permission check without asking is expected from start-up.
    AppTest() {
        reset_cells();
        state = start(std::nullopt);
        EXPECT_EQ(ui->take(), std::vector<std::string>{"check_permissions(false)"}) << "asked once at start";
    }
    ~AppTest() override { reset_cells(); }

    static void reset_cells() {
        // If the cell cannot be borrowed mutably the home state is left as it was; the loop then
        // drops every queued action until none is left.
        if (auto h = home::state_cell().try_borrow_mut()) **h = home::init_state();
        while (appkit::take_action()) {
        }
    }

    // Returns the new state without storing it; callers assign it to state or swap it in, and the
    // channel ends kept in the fixture are already the new state's.
    AppState start(std::optional<std::pair<std::string, std::string>> connect,
                   std::optional<Notice> start_notice = std::nullopt) {
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        engine = std::move(etx);
        sent = std::move(crx);
        return app::start_state(app::RunInputs{std::move(ctx), std::move(erx), std::move(connect), std::nullopt,
                                               "k3m9pa", settings, std::move(start_notice)},
                                ui, clock);
    }

    // Every command sent so far, described.
    std::vector<std::string> commands() {
        // Drains without blocking, in the order the commands were sent, so a second call returns
        // only newer ones.
        std::vector<std::string> out;
        while (auto c = sent.try_recv()) out.push_back(describe(*c));
        return out;
    }
    // Hands the event straight to the handler, not through the channel, so it takes effect before
    // the next tick; events sent on engine wait for a tick to read them.
    void event(UiEvent e) { app::handle_session_event(state, std::move(e)); }
    void tick() { app::tick(state); }
    // Time passes in ticks of kTickStep, as the timer runs them.
    void pass(std::chrono::milliseconds d) {
        // Advances by whole ticks with a shorter last one: 40 ms gives steps of 15, 15 and 10 with
        // a tick after each, and zero runs no tick.
        for (auto left = d; left > std::chrono::milliseconds(0); left -= kTickStep) {
            clock->advance(std::min(left, kTickStep));
            tick();
        }
    }
    void technician_joins() {
        event(UiEvent::SessionStarted{"h1", "111222333", "Ana", nullptr, false});
        tick();
    }

    // Returns a copy, so later changes to the cell do not show in it.
    HomeState home() {
        auto h = home::state_cell().try_borrow();
        EXPECT_TRUE(h.has_value());
        return **h;
    }
    template <class F>
    void edit_home(F f) {
        // ASSERT_TRUE returns from edit_home only, so the function is not run when the cell is
        // already borrowed.
        auto h = home::state_cell().try_borrow_mut();
        ASSERT_TRUE(h.has_value());
        f(**h);
    }
    void set_history(std::vector<HistoryEntry> entries) {
        edit_home([&](HomeState& h) { h.history_entries = std::move(entries); });
    }
    std::vector<std::string> history_ids() {
        std::vector<std::string> ids;
        for (const auto& e : home().history_entries) ids.push_back(e.id);
        return ids;
    }
    std::string notice() const {
        // Formats as kind number, colon, text, for example "3:Sessão encerrada."; empty when there
        // is no notice.
        return state.notice ? fmt::format("{}:{}", std::to_underlying(state.notice->kind), state.notice->text) : "";
    }
    std::string page_notice() {
        const HomeState h = home();
        return h.page_notice ? fmt::format("{}:{}", std::to_underlying(h.page_notice->kind), h.page_notice->text) : "";
    }
    std::string status() {
        // Refreshed first so the bar reflects the current state, then read as
        // kind|mode|label|text; "1|0||Aguardando a conexão com o servidor..." has an empty button
        // label.
        app::refresh_home_status(state);
        const HomeState h = home();
        return fmt::format("{}|{}|{}|{}", std::to_underlying(h.status_kind), std::to_underlying(h.button_mode),
                           h.secondary_label, h.status_text);
    }
};

}  // namespace app_rig
