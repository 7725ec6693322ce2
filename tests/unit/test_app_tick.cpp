// The tick and the actions it runs, without a toolkit.
#include <gtest/gtest.h>

#include <functional>

#include "capture_frame.h"
#include "history.h"
#include "net.h"
#include "test_app_rig.h"
#include "viewer_shared.h"

namespace {

using namespace std::chrono_literals;
using app_rig::AppTest;
using Texts = std::vector<std::string>;

// Queues an action for the next tick to run.
void post(UiAction a) { appkit::post_action(std::move(a)); }
// The sub field is used as a page number in button(3, page) calls below.
UiAction button(std::uint8_t code, std::uint8_t sub = 0, std::uint64_t row = 0) {
    return UiAction::HomeButton{code, sub, row};
}

struct Tick : AppTest {
    Tick() {
        // Leave the first permission poll and presence query behind.
        tick();
        // Calls and redraws are zeroed so each test counts only what it caused.
        ui->take();
        ui->redraws = 0;
    }
};

// All three posted actions run in one tick in the order posted; here codes 1 and 2 came out as
// miniaturize and hide, and nothing stays queued.
TEST_F(Tick, ActionsQueuedTogetherRunInOneTickInOrder) {
    post(UiAction::Tag{tags::kShowHome});
    post(button(1));
    post(button(2));
    tick();
    EXPECT_EQ(ui->take(), (Texts{"show_home(false)", "miniaturize", "hide"}));
    EXPECT_EQ(appkit::pending_actions(), 0u);
}

TEST_F(Tick, ActionsRunBeforeTheEventsOfTheSameTick) {
    // The pending session can only be learnt when the connect ran first.
    ui->fields[app::Field::Id] = "123456789";
    // The action and the event are queued before the same tick; pending_connect pairs the engine's
    // session with the typed ID only because the connect ran first. The empty password field gives
    // ''.
    post(UiAction::Tag{tags::kConnect});
    engine.send(UiEvent::ConnectPending{"p1"});
    tick();
    EXPECT_EQ(commands(), Texts{"Connect 123456789 ''"});
    EXPECT_EQ(state.pending_connect, (app::PendingConnect{"p1", "123456789"}));
}

// Two events in one tick yield a single redraw, and a following tick with no change yields none.
TEST_F(Tick, EventsAreAllTakenAndTheStatusRefreshedOnce) {
    engine.send(UiEvent::ServerStatus{"Online · ping 12 ms", ServerState::Online});
    engine.send(UiEvent::Registered{"555666777"});
    tick();
    EXPECT_EQ(home().own_id, "555666777");
    EXPECT_EQ(home().status_text,
              "Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador.");
    EXPECT_EQ(ui->redraws, 1);
    tick();
    EXPECT_EQ(ui->redraws, 1) << "nothing changed, nothing redrawn";
}

TEST_F(Tick, TheTimerSkipsWhileTheStateIsTaken) {
    {
        // The state is moved into the shared cell so on_timer works on it as the running program
        // does.
        auto cell = app::state_cell().try_borrow_mut();
        ASSERT_TRUE(cell);
        **cell = std::move(state);
    }
    post(UiAction::Tag{tags::kShowHome});
    {
        auto held = app::state_cell().try_borrow_mut();  // as a modal dialog run by the tick holds it
        ASSERT_TRUE(held);
        app::on_timer();
        // While any borrow of the cell is held, on_timer leaves the queued action in place.
        EXPECT_EQ(appkit::pending_actions(), 1u);
    }
    {
        auto reader = app::state_cell().try_borrow();
        app::on_timer();
        EXPECT_EQ(appkit::pending_actions(), 1u) << "a reader also keeps the tick out";
    }
    app::on_timer();
    EXPECT_EQ(appkit::pending_actions(), 0u);
    EXPECT_EQ(ui->take(), Texts{"show_home(false)"});
    // Empties the cell so the moved state does not reach later tests.
    if (auto cell = app::state_cell().try_borrow_mut()) (*cell)->reset();
}

TEST_F(Tick, AnElevationRequestPromptsOnceAndPollsAtOnce) {
    ui->access = false;
    // The flag makes the tick ask with a prompt, clear the flag, and poll in the same tick, so the
    // refusal shows at once; the next tick prompts nothing.
    net::ELEVATION_ASKED = true;
    tick();
    EXPECT_EQ(ui->take(), Texts{"check_permissions(true)"});
    EXPECT_FALSE(state.accessibility_ok) << "polled in the same tick";
    EXPECT_FALSE(net::ELEVATION_ASKED);
    tick();
    EXPECT_EQ(ui->take(), Texts{});
}

TEST_F(Tick, PermissionsArePolledOncePerSecond) {
    ui->screen = false;
    // The fixture's first tick polled, so a tick 0 ms and 999 ms later keeps the old value; only
    // at 1000 ms does the false answer appear.
    tick();
    EXPECT_TRUE(state.screen_recording_ok) << "less than a second since the last poll";
    clock->advance(999ms);
    tick();
    EXPECT_TRUE(state.screen_recording_ok);
    clock->advance(1ms);
    tick();
    EXPECT_FALSE(state.screen_recording_ok);
    state.server_state = ServerState::Online;
    app::refresh_home_status(state);
    // Online without screen permission puts "Permitir" on the bar's second button.
    EXPECT_EQ(home().secondary_label, "Permitir");

    // A captured frame proves the permission whatever the check says.
    const bool seen = capture::FRAME_SEEN.exchange(true);
    clock->advance(1s);
    tick();
    EXPECT_TRUE(state.screen_recording_ok);
    EXPECT_EQ(home().secondary_label, "") << "the change refreshed the status";
    capture::FRAME_SEEN = seen;
}

// Sixty history IDs while offline after 60 s send nothing; once online one query goes out with the
// first fifty, 100000000 to 100000049. Another comes only 30 s later, and a round with an empty
// history still restarts that 30 s count.
TEST_F(Tick, PresenceIsAskedEveryThirtySecondsWhileOnlineForFiftyIdsAtMost) {
    std::vector<HistoryEntry> many;
    for (int i = 0; i < 60; ++i) many.push_back({std::to_string(100000000 + i), ""});
    set_history(many);
    clock->advance(60s);
    tick();
    EXPECT_EQ(commands(), Texts{}) << "not while offline";
    state.server_state = ServerState::Online;
    tick();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    // rfind from position 0 returning 0 checks that the text starts with the prefix.
    EXPECT_EQ(sent[0].rfind("Presence 100000000,100000001,", 0), 0u);
    EXPECT_NE(sent[0].find(",100000049"), std::string::npos);
    EXPECT_EQ(sent[0].find("100000050"), std::string::npos);
    clock->advance(29s);
    tick();
    EXPECT_EQ(commands(), Texts{});
    clock->advance(1s);
    tick();
    EXPECT_EQ(commands().size(), 1u);

    set_history({});
    clock->advance(30s);
    tick();
    EXPECT_EQ(commands(), Texts{}) << "an empty history asks nothing";
    set_history({{"123456789", ""}});
    clock->advance(29s);
    tick();
    EXPECT_EQ(commands(), Texts{}) << "the empty round still counted";
}

TEST_F(Tick, AClosedViewerWindowEndsTheSessionOnce) {
    state.viewer_session = app::ViewerSession{"v", "123456789"};
    ui->viewer = true;
    // The first tick's answer false does nothing; the second, true, sends the End and the notice;
    // after that the queue is empty and no second End goes out.
    ui->refreshes = {false, true};
    tick();
    EXPECT_EQ(commands(), Texts{});
    tick();
    EXPECT_EQ(commands(), Texts{"End 'v'"});
    EXPECT_EQ(notice(), "3:Sessão encerrada.");
    tick();
    EXPECT_EQ(commands(), Texts{});
}

// Nothing runs without a folder; 1999 ms after the start no step runs, and at 2000 ms two ticks at
// the same instant make only one step.
TEST_F(Tick, SnapshotStepsEveryTwoSeconds) {
    tick();
    EXPECT_EQ(ui->snapshot_steps, 0) << "off without a folder";
    state.snapshot_dir = tmp.root().string();
    clock->advance(1999ms);
    tick();
    EXPECT_EQ(ui->snapshot_steps, 0);
    clock->advance(1ms);
    tick();
    tick();
    EXPECT_EQ(ui->snapshot_steps, 1);
}

// Rows are indexed into the history set here. Code 4 copies the own ID formatted, code 5 copies
// the password given to start(), 11 with row 1 connects to that row's ID, 12 with row 2 opens the
// menu at fixed coordinates, and 0, 10 and 255 do nothing.
TEST_F(Tick, HomeButtons) {
    edit_home([](HomeState& h) {
        h.own_id = "555666777";
        h.history_entries = {{"111222333", ""}, {"444555666", "Casa"}, {"777888999", ""}};
        h.selected = 1;
        h.settings_saved = true;
    });
    settings->s.alias = "meu-pc";
    const struct {
        UiAction action;
        Texts calls, sent;
        std::string notice;
    } cases[] = {
        {button(4), {"copy '555 666 777'"}, {}, "0:ID copiado: cole e envie ao técnico."},
        {button(5), {"copy 'k3m9pa'"}, {}, "0:Senha copiada: cole e envie ao técnico."},
        {button(11, 0, 1), {}, {"Connect 444555666 ''"}, ""},
        {button(12, 0, 2), {"menu(590, 602)"}, {}, ""},
        {button(0), {}, {}, ""},
        {button(10, 0, 1), {}, {}, ""},
        {button(255), {}, {}, ""},
    };
    for (const auto& c : cases) {
        // Cleared before each case so one case's notice or connect cannot show in the next.
        state.notice.reset();
        state.pending_connect.reset();
        post(c.action);
        tick();
        EXPECT_EQ(ui->take(), c.calls);
        EXPECT_EQ(commands(), c.sent);
        EXPECT_EQ(notice(), c.notice);
    }
    EXPECT_EQ(ui->fields[app::Field::Id], "444 555 666") << "the row's ID, formatted, went into the field";
    // The menu remembers both the row index and its ID.
    EXPECT_EQ(state.menu_row, (app::MenuRow{2, "777888999"}));
}

// The settings page hides the ID and password fields, shows the nickname and fixed password as
// stored with their spaces kept, and clears the selection; code 15 restores the stored nickname
// over typed text, and code 7 opens the recent list.
TEST_F(Tick, PagesShowTheirFields) {
    settings->s.alias = "meu-pc";
    settings->s.fixed_password = " fixa ";
    ui->login_enabled = true;
    edit_home([](HomeState& h) { h.selected = 0; h.settings_saved = true; });
    post(button(3, page::kSettings));
    tick();
    EXPECT_EQ(home().page, page::kSettings);
    EXPECT_FALSE(home().selected);
    EXPECT_TRUE(home().start_with_mac) << "the box shows the login item";
    EXPECT_EQ(ui->fields[app::Field::Alias], "meu-pc");
    EXPECT_EQ(ui->fields[app::Field::FixedPassword], " fixa ");
    EXPECT_EQ(ui->hidden, (std::map<app::Field, bool>{{app::Field::Id, true},
                                                     {app::Field::Password, true},
                                                     {app::Field::Alias, false},
                                                     {app::Field::FixedPassword, false}}));
    ui->fields[app::Field::Alias] = "digitado";
    post(button(15));  // Cancelar
    tick();
    EXPECT_EQ(ui->fields[app::Field::Alias], "meu-pc");
    post(button(7));  // Ver todas
    tick();
    EXPECT_EQ(home().page, page::kRecent);
    EXPECT_TRUE(ui->hidden[app::Field::Id]);
    EXPECT_TRUE(ui->hidden[app::Field::Alias]);
    post(button(3, page::kHome));
    tick();
    EXPECT_FALSE(ui->hidden[app::Field::Id]);
    EXPECT_FALSE(ui->hidden[app::Field::Password]);
}

// A single click only selects; a double click connects to that row's ID and returns to the home
// page, which clears the selection; an index past the list is ignored.
TEST_F(Tick, RowClicksSelectAndADoubleClickConnects) {
    set_history({{"111222333", ""}, {"444555666", ""}});
    edit_home([](HomeState& h) { h.page = page::kRecent; });
    post(UiAction::RowClick{1, false});
    tick();
    EXPECT_EQ(home().selected, 1u);
    EXPECT_EQ(commands(), Texts{});
    post(UiAction::RowClick{0, true});
    tick();
    EXPECT_EQ(commands(), Texts{"Connect 111222333 ''"});
    EXPECT_EQ(home().page, page::kHome);
    EXPECT_FALSE(home().selected) << "switching to page 0 clears the selection";
    post(UiAction::RowClick{5, true});
    tick();
    EXPECT_EQ(commands(), Texts{}) << "a row beyond the list does nothing";
}

// Each case starts a fresh state and presses with the clock's current time. Code 8 accepts a
// request shown earlier but not one shown at the press instant, and does nothing with no request.
// Code 9 refuses a request before touching a pending connect, ends a pending connect, ends every
// host session in order, ends the viewer session alone when one exists, and with nothing to end
// asks for permissions.
TEST_F(Tick, TheStatusBarButtons) {
    const struct {
        std::function<void(AppState&)> setup;
        std::uint8_t code;
        Texts sent, calls;
        std::string notice;
        bool stays = false;
    } cases[] = {
        {[](AppState& s) { s.incoming_request = app::IncomingRequestInfo{"r1", "1"}; }, 8, {"Answer r1 true"}, {}, ""},
        // Shown at the very instant of the press: not read, so not accepted, and it stays.
        {[](AppState& s) { s.incoming_request = app::IncomingRequestInfo{"r1", "1", s.clock->now()}; }, 8, {}, {}, "",
         true},
        {[](AppState&) {}, 8, {}, {}, ""},
        {[](AppState& s) {
             s.incoming_request = app::IncomingRequestInfo{"r1", "1"};
             s.pending_connect = app::PendingConnect{"p", "2"};
         },
         9, {"Answer r1 false"}, {}, ""},
        {[](AppState& s) { s.pending_connect = app::PendingConnect{"", "2"}; }, 9, {"End ''"}, {}, ""},
        {[](AppState& s) { s.host_sessions = {{"h1", "a"}, {"h2", "b"}}; }, 9, {"End 'h1'", "End 'h2'"},
         {"chat_close"}, "3:Sessão encerrada."},
        {[](AppState&) {}, 9, {}, {"check_permissions(true)"}, ""},
        {[](AppState& s) {
             s.viewer_session = app::ViewerSession{"v", "3"};
             s.host_sessions = {{"h1", "a"}};
         },
         9, {"End 'v'"}, {"viewer_close", "chat_close"}, "3:Sessão encerrada."},
    };
    for (const auto& c : cases) {
        AppState fresh = start(std::nullopt);
        c.setup(fresh);
        // The fresh state takes the place of state, and the earlier one is destroyed when fresh
        // goes out of scope; start() already tied commands() to the fresh state's channel.
        std::swap(state, fresh);
        // Drops the calls made by start().
        ui->take();
        post(UiAction::HomeButton{c.code, 0, 0, clock->now()});
        tick();
        EXPECT_EQ(commands(), c.sent);
        EXPECT_EQ(ui->take(), c.calls);
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(state.incoming_request.has_value(), c.stays);
    }
}

// Every RowMenu test begins with the menu opened on row 1, the computer 222222222 named "Casa".
struct RowMenu : Tick {
    RowMenu() {
        set_history({{"111111111", ""}, {"222222222", "Casa"}, {"333333333", ""}});
        post(UiAction::RowMenu{1, 300, 400});
        tick();
        EXPECT_EQ(ui->take(), Texts{"menu(300, 400)"});
    }
};

// The started session puts 999999999 at the front, so index 1 now holds another computer; removal
// still takes 222222222 by its ID and writes one tab-separated ID and name per line.
TEST_F(RowMenu, RemoveActsOnTheComputerItWasOpenedFor) {
    // A session started while the menu was open: every row moved down.
    engine.send(UiEvent::SessionStarted{"v", "999999999", "", nullptr, true});
    tick();
    post(UiAction::Tag{tags::kRowRemove});
    tick();
    EXPECT_EQ(history_ids(), (Texts{"999999999", "111111111", "333333333"}));
    EXPECT_EQ(testing_support::slurp(tmp.data_dir() / "history.txt"), "999999999\t\n111111111\t\n333333333\t\n");
    EXPECT_FALSE(state.menu_row);
    post(UiAction::Tag{tags::kRowRemove});
    tick();
    EXPECT_EQ(history_ids().size(), 3u) << "the menu acts once";
}

// With the menu's computer gone from the list, connect does nothing rather than act on whatever
// now sits at row 1.
TEST_F(RowMenu, AComputerThatWentAwayIsNotReplacedByItsNeighbour) {
    set_history({{"111111111", ""}, {"333333333", ""}});
    post(UiAction::Tag{tags::kRowConnect});
    tick();
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(history_ids(), (Texts{"111111111", "333333333"}));
}

// From the saved page, connect puts the formatted ID in the field, switches to the home page and
// uses the typed password.
TEST_F(RowMenu, ConnectFillsTheFieldAndConnects) {
    edit_home([](HomeState& h) { h.page = page::kSaved; });
    ui->fields[app::Field::Password] = "abc";
    post(UiAction::Tag{tags::kRowConnect});
    tick();
    EXPECT_EQ(ui->fields[app::Field::Id], "222 222 222");
    EXPECT_EQ(home().page, page::kHome);
    EXPECT_EQ(commands(), Texts{"Connect 222222222 'abc'"});
}

// The answer is trimmed of spaces and the newline; the alert shows the formatted ID and the
// current name. The menu is reopened before each rename because it acts once; no answer keeps the
// name and a blank one clears it.
TEST_F(RowMenu, RenameTrimsTheNameAndSaves) {
    ui->rename_answer = "  Escritório \n";
    post(UiAction::Tag{tags::kRowRename});
    tick();
    EXPECT_EQ(ui->take(),
              Texts{"rename[Renomear computador|Nome para 222 222 222 (em branco = sem nome).|Casa]"});
    EXPECT_EQ(home().history_entries[1], (HistoryEntry{"222222222", "Escritório"}));
    EXPECT_EQ(testing_support::slurp(tmp.data_dir() / "history.txt"), "111111111\t\n222222222\tEscritório\n333333333\t\n");

    post(UiAction::RowMenu{1, 0, 0});
    ui->rename_answer.reset();  // Cancelar
    post(UiAction::Tag{tags::kRowRename});
    tick();
    EXPECT_EQ(home().history_entries[1].name, "Escritório");

    post(UiAction::RowMenu{1, 0, 0});
    ui->rename_answer = "   ";  // blank: no name
    post(UiAction::Tag{tags::kRowRename});
    tick();
    EXPECT_EQ(home().history_entries[1].name, "");
}

// From these cases: empty is accepted; otherwise 3 to 32 characters from ASCII letters, digits and
// . _ -, and not digits only, so 32 passes, 33 and 2 fail, "123a" passes and "12345" fails.
TEST(Nicknames, Rules) {
    const struct {
        std::string_view nickname;
        bool ok;
    } cases[] = {
        {"", true},
        {"abc", true},
        {"a.b_c-9", true},
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcdef"), true},  // 32
        {"123a", true},
        {"ab", false},
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefg"), false},  // 33
        {"12345", false},
        {"meu pc", false},
        {"café", false},
        {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::valid_nickname(c.nickname), c.ok) << c.nickname;
}

struct Save : Tick {
    Save() {
        // Fields in the order the written JSON shows them: nickname, fixed password, recording
        // folder, auto record, autostart, firewall setup, agent synced.
        settings->s = Settings{"antigo", "", "/gravações", true, false, false, true};
        post(button(3, page::kSettings));
        tick();
        ui->take();
    }
    void save(std::string alias, std::string fixed) {
        ui->fields[app::Field::Alias] = std::move(alias);
        ui->fields[app::Field::FixedPassword] = std::move(fixed);
        // Code 14 saves the fields typed on the settings page.
        post(button(14));
        tick();
    }
    std::filesystem::path file() const { return tmp.data_dir() / "settings.json"; }
};

TEST_F(Save, ANewNicknameIsStoredWrittenAndRegistered) {
    // The nickname is trimmed but the fixed password keeps its spaces; the nickname change sends
    // Reconnect.
    save("  novo-pc  ", " s3nha ");
    EXPECT_EQ(settings->s.alias, "novo-pc");
    EXPECT_EQ(settings->s.fixed_password, " s3nha ");
    EXPECT_EQ(testing_support::slurp(file()),
              R"({"alias":"novo-pc","fixed_password":" s3nha ","recording_dir":"/gravações","auto_record":true,)"
              R"("autostart":false,"firewall_setup":false,"agent_synced":true})");
    EXPECT_EQ(commands(), Texts{"Reconnect"});
    EXPECT_TRUE(home().settings_saved);
    EXPECT_EQ(notice(), "");
}

// The same nickname after trimming, or a changed password alone, sends nothing, while clearing the
// nickname reconnects.
TEST_F(Save, OnlyANicknameChangeReconnects) {
    for (const auto& [alias, fixed] : {std::pair{"antigo", "outra"}, std::pair{" antigo ", ""}}) {
        save(alias, fixed);
        EXPECT_EQ(commands(), Texts{}) << alias << "|" << fixed;
        EXPECT_TRUE(home().settings_saved);
    }
    save("", "");
    EXPECT_EQ(commands(), Texts{"Reconnect"}) << "clearing the nickname is a change";
}

TEST_F(Save, AnInvalidNicknameChangesNothing) {
    // Digits only, and one far longer than any nickname (pasted into the field).
    for (const std::string& alias : {std::string("12345"), std::string(1 << 20, 'a')}) {
        SCOPED_TRACE(alias.size());
        save(alias, "nova");
        EXPECT_EQ(page_notice(), "2:Apelido inválido: 3 a 32 letras, números, . _ - (não só números).")
            << "on the page where it was typed";
        EXPECT_EQ(notice(), "");
        EXPECT_EQ(settings->s.alias, "antigo");
        EXPECT_EQ(settings->s.fixed_password, "");
        EXPECT_FALSE(std::filesystem::exists(file()));
        EXPECT_EQ(commands(), Texts{});
        EXPECT_FALSE(home().settings_saved);
        EXPECT_EQ(ui->take(), Texts{}) << "the login item is not touched";
    }
}

TEST_F(Save, AFileThatCannotBeWrittenIsSaidWholeOnTheSettingsPage) {
    {
        // The limit holds only inside this scope, so the next save can write.
        testing_support::FileSizeLimit full(16);  // a full disk that even root cannot write past
        save("novo", "");
    }
    EXPECT_FALSE(home().settings_saved);
    EXPECT_EQ(page_notice(),
              "2:Não foi possível salvar as configurações: " + file().string() + ": File too large");
    EXPECT_EQ(notice(), "") << "not on Início, where the user is not";
    // A failed write still applies the new nickname in memory and reconnects; a later successful
    // save clears the page notice, and leaving the page and coming back clears it too.
    EXPECT_EQ(settings->s.alias, "novo") << "the running program still uses it";
    EXPECT_EQ(commands(), Texts{"Reconnect"});

    save("novo", "");
    EXPECT_TRUE(home().settings_saved);
    EXPECT_EQ(page_notice(), "") << "a save that worked says only that";
    post(button(16));
    tick();
    save("novo", "");
    post(button(3, page::kHome));
    post(button(3, page::kSettings));
    tick();
    EXPECT_EQ(page_notice(), "") << "another page, and back: the page starts anew";
}

TEST_F(Save, InAReadOnlyDataFolderSalvarSaysWhyOnThePage) {
    ASSERT_TRUE(save_settings(settings->s));
    const std::string before = testing_support::slurp(file());
    const auto said = testing_support::in_read_only_folder(tmp.data_dir(), [this] {
        save("novo-nome", "");
        return fmt::format("{}|{}|{}", home().settings_saved, page_notice(), notice());
    });
    // in_read_only_folder gives no result when it cannot set up the read-only folder, and the test
    // is skipped.
    if (!said) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*said, "false|2:Não foi possível salvar as configurações: " + file().string() +
                         ": Read-only file system|");
    EXPECT_EQ(testing_support::slurp(file()), before);
}

TEST_F(Save, AnOldFileThatCouldNotBeReadIsKeptAsideAndTheUserToldWhere) {
    // An unreadable old file is moved to settings.json.bak, the save succeeds, and the page notice
    // is informational (kind 1).
    testing_support::write_raw(file(), R"({"alias":"meupc01","fixed_password":"segr)");
    save("novo", "");
    EXPECT_TRUE(home().settings_saved);
    EXPECT_EQ(page_notice(),
              "1:O arquivo antigo das configurações, que não pôde ser lido, ficou em settings.json.bak.");
    EXPECT_EQ(testing_support::slurp(tmp.data_dir() / "settings.json.bak"),
              R"({"alias":"meupc01","fixed_password":"segr)");
}

TEST_F(Save, TheLoginItemFollowsTheBoxAndAFailureShowsTheRealState) {
    // Code 16 flips the start box; the login item is set only on save.
    post(button(16));
    tick();
    EXPECT_TRUE(home().start_with_mac);
    EXPECT_EQ(ui->take(), Texts{}) << "the box alone changes nothing";

    ui->login_result = fail("sem permissão");
    save("antigo", "");
    EXPECT_EQ(ui->take(), Texts{"set_login_item(true)"});
    // On failure the box goes back to what the system reports and the save is not marked done; on
    // success it is, and a later save with the box already matching makes no call.
    EXPECT_FALSE(home().start_with_mac) << "the box shows what the system did";
    EXPECT_FALSE(home().settings_saved);
    EXPECT_EQ(page_notice(), "2:Não foi possível mudar o início automático: sem permissão");
    EXPECT_EQ(notice(), "");

    ui->login_result = {};
    post(button(16));
    save("antigo", "");
    EXPECT_EQ(ui->take(), Texts{"set_login_item(true)"});
    EXPECT_TRUE(home().start_with_mac);
    EXPECT_TRUE(home().settings_saved);
    save("antigo", "");
    EXPECT_EQ(ui->take(), Texts{}) << "already as the box says";
}

TEST_F(Save, EveryLoginItemFailureIsSaidWholeOnTheSettingsPage) {
    const std::string foreign =
        "o arquivo /home/ana/.config/autostart/palvero-remote.desktop é de outro programa (/usr/bin/xmessage) e "
        "foi mantido";
    const std::string percent =
        "o caminho do programa contém \"%\", que o início automático do sistema não aceita";
    // Each failure text is quoted whole after the same prefix; when the settings file also fails,
    // its line comes first and the login item line follows after a newline.
    for (const std::string& why : {foreign, percent}) {
        ui->login_result = fail(why);
        post(button(16));
        save("antigo", "");
        EXPECT_EQ(page_notice(), "2:Não foi possível mudar o início automático: " + why);
        EXPECT_FALSE(home().start_with_mac);
    }
    // Both at once: each on its own line.
    {
        testing_support::FileSizeLimit full(16);
        post(button(16));
        save("antigo", "");
    }
    EXPECT_EQ(page_notice(), "2:Não foi possível salvar as configurações: " + file().string() +
                                 ": File too large\nNão foi possível mudar o início automático: " + percent);
}

TEST_F(RowMenu, AFailedSaveIsSaidOnThePageTheUserIsOn) {
    struct Case {
        std::uint8_t page;
        std::string page_notice, notice;
    };
    const std::string said = "2:Não foi possível salvar o histórico: " + (tmp.data_dir() / "history.txt").string() +
                             ": File too large";
    // A failed history save is said on the recent and saved pages themselves, and on the home page
    // through the main notice; the renamed entry stays in memory either way.
    const Case cases[] = {
        {page::kRecent, said, ""},
        {page::kSaved, said, ""},
        {page::kHome, "", said},
    };
    for (const auto& c : cases) {
        state.notice.reset();
        edit_home([&](HomeState& h) {
            h.page = c.page;
            h.page_notice.reset();
        });
        ui->rename_answer = "Escritório";
        post(UiAction::RowMenu{0, 0, 0});
        post(UiAction::Tag{tags::kRowRename});
        {
            testing_support::FileSizeLimit full(8);
            tick();
        }
        EXPECT_EQ(page_notice(), c.page_notice) << int(c.page);
        EXPECT_EQ(notice(), c.notice) << int(c.page);
        EXPECT_EQ(home().history_entries[0].name, "Escritório") << "the list in memory keeps the change";
    }
    edit_home([&](HomeState& h) { h.page = page::kRecent; });
    post(UiAction::RowMenu{0, 0, 0});
    post(UiAction::Tag{tags::kRowRemove});
    {
        testing_support::FileSizeLimit full(8);
        tick();
    }
    EXPECT_EQ(page_notice(), said) << "removing too";
}

// The removal still takes effect in memory, leaving two entries, while the page says why the file
// was not written.
TEST_F(RowMenu, InAReadOnlyDataFolderRemovingSaysWhyOnThePage) {
    ASSERT_TRUE(history::save(home().history_entries));
    edit_home([&](HomeState& h) { h.page = page::kRecent; });
    const auto said = testing_support::in_read_only_folder(tmp.data_dir(), [this] {
        post(UiAction::Tag{tags::kRowRemove});
        tick();
        return fmt::format("{}|{}", history_ids().size(), page_notice());
    });
    if (!said) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*said, "2|2:Não foi possível salvar o histórico: " + (tmp.data_dir() / "history.txt").string() +
                         ": Read-only file system");
}

TEST_F(Tick, ChatLines) {
    // The input is trimmed, sent as one peer message, cleared, and appended under "Você"; a blank
    // input sends nothing and is left as typed, and with no chat window nothing happens.
    ui->chat = "  olá, tudo bem? \n";
    post(UiAction::Tag{tags::kChatSend});
    tick();
    EXPECT_EQ(commands(), Texts{"Peer 0b01" + std::string("6f6cc3a12c20") + "7475646f" + "20" + "62656d3f"});
    EXPECT_EQ(ui->take(), (Texts{"clear_chat_input", "chat 'Você': 'olá, tudo bem?'"}));
    ui->chat = " \t ";
    post(UiAction::Tag{tags::kChatSend});
    tick();
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(ui->chat, " \t ") << "a blank input stays";
    ui->chat.reset();
    post(UiAction::Tag{tags::kChatSend});
    tick();
    EXPECT_EQ(ui->take(), Texts{});
}

// The viewer window gets its own command channel through its link; viewer_commands drains that
// one, separate from commands().
struct Toolbar : Tick {
    std::shared_ptr<ViewerShared> shared = viewer::new_shared(clock);
    CommandReceiver viewer_sent;
    Toolbar() {
        auto [tx, rx] = make_command_channel();
        viewer_sent = std::move(rx);
        ui->link = app::ViewerLink{shared, tx};
        ui->viewer = true;
        state.viewer_session = app::ViewerSession{"v", "123456789"};
    }
    Texts viewer_commands() {
        Texts out;
        while (auto c = viewer_sent.try_recv()) out.push_back(app_rig::describe(*c));
        return out;
    }
    void act(std::uint8_t action, std::uint8_t sub = 0) {
        post(UiAction::ToolbarAction{action, sub});
        tick();
    }
};

// Codes 0, 8 and 200 toggle the toolbar, 2 toggles fit, 1 with sub 3 sends a peer message on the
// window's sender, and 4 shows a notice; every action ends by focusing the window.
TEST_F(Toolbar, ActionsOnTheWindow) {
    const struct {
        std::uint8_t action, sub;
        Texts calls, on_window;
    } cases[] = {
        {0, 0, {"toggle toolbar", "focus"}, {}},
        {8, 0, {"toggle toolbar", "focus"}, {}},
        {200, 0, {"toggle toolbar", "focus"}, {}},
        {2, 0, {"toggle fit", "focus"}, {}},
        {1, 3, {"focus"}, {"Peer 0a03"}},
        {4, 0, {"viewer_notice 'A gravação ainda não existe neste computador.'", "focus"}, {}},
    };
    for (const auto& c : cases) {
        act(c.action, c.sub);
        EXPECT_EQ(ui->take(), c.calls) << int(c.action);
        EXPECT_EQ(viewer_commands(), c.on_window) << int(c.action);
    }
    EXPECT_EQ(commands(), Texts{}) << "the window's own sender carries them";
}

// The second request sends nothing once elevation is already Requested, but still focuses the
// window.
TEST_F(Toolbar, AdminIsAskedOnce) {
    act(3);
    act(3);
    EXPECT_EQ(viewer_commands(), Texts{"Peer 17"});
    EXPECT_EQ(shared->elevation, Elevation::Requested);
    EXPECT_EQ(ui->take(), (Texts{"focus", "focus"}));
}

// A cancelled panel sends nothing; picked files go as one SendFiles on the main channel, with a
// notice giving their count.
TEST_F(Toolbar, SeveralFilesGoAsOneBatch) {
    ui->panel_answer.reset();
    act(5);
    EXPECT_EQ(ui->take(), Texts{"panel[Escolha os arquivos para enviar ao outro computador|Enviar]"});
    EXPECT_EQ(commands(), Texts{}) << "cancelled: nothing sent, no notice";
    ui->panel_answer = Texts{"/tmp/a.txt", "/tmp/b.txt"};
    act(5);
    EXPECT_EQ(commands(), Texts{"SendFiles /tmp/a.txt,/tmp/b.txt"});
    EXPECT_EQ(ui->take(), (Texts{"panel[Escolha os arquivos para enviar ao outro computador|Enviar]",
                                 "viewer_notice 'Enviando 2 arquivo(s)...'"}));
}

// Code 6 opens the chat titled with the formatted peer ID and sends a peer message on the main
// channel; code 7 ends the viewer session and closes both windows.
TEST_F(Toolbar, ChatAndEnd) {
    act(6);
    EXPECT_EQ(ui->take(), Texts{"chat_open('123 456 789', true)"});
    EXPECT_EQ(commands(), Texts{"Peer 0b00"});
    act(7);
    EXPECT_EQ(commands(), Texts{"End 'v'"});
    EXPECT_EQ(ui->take(), (Texts{"viewer_close", "chat_close"}));
}

TEST_F(Toolbar, WithoutAWindowActionsAreDropped) {
    ui->viewer = false;
    // Without a window every action is dropped and the viewer session is kept.
    for (std::uint8_t a : {0, 1, 3, 5, 6, 7}) act(a, 1);
    EXPECT_EQ(ui->take(), Texts{});
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(viewer_commands(), Texts{});
    EXPECT_TRUE(state.viewer_session);
}

}  // namespace
