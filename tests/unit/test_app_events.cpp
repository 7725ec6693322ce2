// The desktop side of the engine's events, the status bar and the session
// controls, without a toolkit.
#include <gtest/gtest.h>

#include <functional>

#include "history.h"
#include "relay_fields.h"
#include "settings.h"
#include "test_app_rig.h"
#include "utf8.h"

namespace {

using app_rig::AppTest;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The cases pin how a ping text is read. White space around the number is skipped, an EM SPACE
// included. One leading + is allowed, and ms is optional but needs a space before it. Only the
// first ms counts, so "5 ms ms" gives 5. Two numbers, a doubled sign, a minus, no digits, a stray
// leading byte and 4294967296, one past the largest uint32, all give no value.
TEST(AppTexts, PingNumbers) {
    const struct {
        std::string_view text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"42 ms", 42u},       {"+7", 7u},           {"abc ms", std::nullopt}, {"5 ms ms", 5u},
        {"  8  ms", 8u},      {"", std::nullopt},   {" ms", std::nullopt},    {"4294967295 ms", 4294967295u},
        {"4294967296", std::nullopt},               {"-1", std::nullopt},     {"1 2 ms", std::nullopt},
        {"42ms", std::nullopt}, {"++3", std::nullopt}, {"\xe2\x80\x83" "9 ms", 9u},  // EM SPACE is white space
        {"\xff 9", std::nullopt},
    };
    // The text is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(app::parse_ping_ms(c.text), c.want) << c.text;
}

// Each known reason has its own sentence, and empty, unknown and differently cased reasons all
// fall back to the rejected text. A nine-digit ID is shown in groups of three, 123456789 as 123
// 456 789, while a nickname is shown as typed.
TEST(AppTexts, RefusalReasons) {
    const struct {
        std::string_view reason, want;
    } cases[] = {
        {"busy", "O computador 123 456 789 está em outra sessão."},
        {"self", "Esse é o ID deste computador."},
        {"offline", "O computador 123 456 789 não está online."},
        {"blocked", "O computador 123 456 789 está bloqueado por senhas erradas. Tente em 10 minutos."},
        {"timeout", "O computador 123 456 789 não respondeu ao pedido."},
        {"outdated", "Esta versão está desatualizada: atualize o Palvero Remote para conectar."},
        {"bad_password", "Senha incorreta."},
        {"target_outdated", "O computador 123 456 789 precisa atualizar o Palvero Remote."},
        {"rejected", "O computador 123 456 789 recusou o acesso."},
        {"", "O computador 123 456 789 recusou o acesso."},
        {"BUSY", "O computador 123 456 789 recusou o acesso."},
    };
    for (const auto& c : cases) EXPECT_EQ(app::refusal_text(c.reason, "123456789"), c.want) << c.reason;
    EXPECT_EQ(app::refusal_text("offline", "casa"), "O computador casa não está online.") << "a nickname as typed";
}

// Percentages are floored, so 199 of 200 gives 99, and 0 of 0 gives 0 instead of dividing by zero.
// A Done with a path says received and shows the path; without a path it says sent and shows the
// name. A Failed with an empty name still keeps the colon.
TEST(AppTexts, TransferTexts) {
    const struct {
        TransferEvent event;
        std::string_view want;
    } cases[] = {
        {TransferEvent::Progress{true, 0, 0, "vazio.txt"}, "Enviando vazio.txt (0%)"},
        {TransferEvent::Progress{false, 50, 200, "a.bin"}, "Recebendo a.bin (25%)"},
        {TransferEvent::Progress{true, 199, 200, "a.bin"}, "Enviando a.bin (99%)"},
        // done × 100 would wrap around in 64 bits.
        {TransferEvent::Progress{true, 1ull << 62, 1ull << 63, "grande"}, "Enviando grande (50%)"},
        {TransferEvent::Done{std::string("/home/u/Arquivos recebidos/a (1).txt"), "a.txt"},
         "Arquivo recebido: /home/u/Arquivos recebidos/a (1).txt"},
        {TransferEvent::Done{std::nullopt, "foto.jpg"}, "Arquivo enviado: foto.jpg"},
        {TransferEvent::Failed{"", "sem conexão"}, ": sem conexão"},
        {TransferEvent::Failed{"b.txt", "já há um envio em andamento"}, "b.txt: já há um envio em andamento"},
        // A name from the other side turns no sentence around and hides nothing.
        {TransferEvent::Progress{false, 0, 1, "relatório\u202Efdp.exe"}, "Recebendo \u2068relatóriofdp.exe\u2069 (0%)"},
        {TransferEvent::Done{std::nullopt, "a\u200Bb.txt"}, "Arquivo enviado: ab.txt"},
        {TransferEvent::Failed{"\u202Ex.txt", "sem espaço"}, "x.txt: sem espaço"},
    };
    // Each case is compared whole, so a character that should be dropped but is left in, or a
    // wrapper added where none is due, fails it.
    for (const auto& c : cases) EXPECT_EQ(app::transfer_text(c.event), c.want);
}

// The shared fixture as it stands, named for the event tests.
struct AppEvents : AppTest {};

// The ping shown is replaced only by a status whose text yields a number. A status without one,
// including the connecting and dropped states, keeps the last value, so 42 outlives the next three
// steps and 8 outlives the drop to state 2.
TEST_F(AppEvents, ServerStatusKeepsTheLastPing) {
    const struct {
        std::string text;
        std::uint8_t state;
        std::optional<std::uint32_t> ping;
    } steps[] = {
        {"Conectando...", 0, std::nullopt},
        {"Online · test-relay 1.0 (build 1)", 1, std::nullopt},
        {"Online · ping 42 ms", 1, 42u},
        {"Conectando...", 0, 42u},
        {"Online · ping abc ms", 1, 42u},
        {"Online · ping 7 ms ping 9 ms", 1, 42u},  // the piece between them, "7 ms ", is no number
        {"Online · ping 8 ms", 1, 8u},
        {"Sem conexão: recusada", 2, 8u},
    };
    for (const auto& s : steps) {
        // States are given as the numbers 0 to 2 and cast; both the app state and the home window
        // must agree after each step.
        const auto server = static_cast<ServerState>(s.state);
        event(UiEvent::ServerStatus{s.text, server});
        EXPECT_EQ(state.server_state, server) << s.text;
        EXPECT_EQ(home().server_state, server) << s.text;
        EXPECT_EQ(home().ping_ms, s.ping) << s.text;
    }
}

// Each row of the status table, with a state that only that row fits.
TEST_F(AppEvents, StatusBarRows) {
    using Setup = std::function<void(AppState&)>;
    // Builds a setup step that places a notice of the given kind number, with its last field
    // empty.
    const auto notice = [](std::uint8_t kind, std::string text) {
        return [=](AppState& s) { s.notice = Notice{text, static_cast<NoticeKind>(kind), {}}; };
    };
    const auto hosts = [](std::vector<app::HostSession> h) { return [=](AppState& s) { s.host_sessions = h; }; };
    // One technician with a nickname and one shown by grouped ID, the two forms the bar uses when
    // naming them.
    const app::HostSession ana{"h1", "Ana (111 222 333)"}, other{"h2", "444 555 666"};
    // Each want reads as kind|number|button|text, where the number is 0 in every row without a
    // button. An incoming request beats both a notice and watching technicians and shows kind 3
    // whatever the notice's kind. A notice beats the watching text but keeps Encerrar, and it also
    // beats an available update. A missing screen or accessibility permission each brings
    // Permitir, and a pending connect hides a notice.
    const struct {
        std::vector<Setup> setup;
        std::string want;
    } rows[] = {
        {{[](AppState& s) { s.incoming_request = app::IncomingRequestInfo{"s", "987654321"}; }, hosts({ana}),
          notice(2, "x")},
         "3|2|Recusar|O técnico 987 654 321 quer acessar este computador."},
        {{hosts({ana}), notice(2, "Falhou.")}, "2|1|Encerrar|Falhou."},
        {{hosts({ana})}, "0|1|Encerrar|O técnico Ana (111 222 333) está vendo e controlando esta tela."},
        {{hosts({ana, other})},
         "0|1|Encerrar|Os técnicos Ana (111 222 333) e 444 555 666 estão vendo e controlando esta tela."},
        {{notice(0, "ID copiado."), [](AppState& s) { s.update_available = true; }}, "0|0||ID copiado."},
        {{[](AppState& s) { s.update_available = true; s.server_state = ServerState::Online; }},
         "1|0||Atualize o Palvero Remote: esta versão não conecta nem aceita conexões."},
        {{[](AppState& s) { s.server_state = ServerState::Online; }},
         "0|0||Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador."},
        {{[](AppState& s) { s.server_state = ServerState::Online; s.accessibility_ok = false; }},
         "1|1|Permitir|Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador."},
        {{[](AppState& s) { s.server_state = ServerState::Online; s.screen_recording_ok = false; }},
         "1|1|Permitir|Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador."},
        {{[](AppState& s) { s.server_state = ServerState::Offline; }}, "1|0||Aguardando a conexão com o servidor..."},
        {{[](AppState& s) { s.pending_connect = app::PendingConnect{"", "123456789"}; }, notice(3, "x")},
         "1|1|Cancelar|Aguardando autorização de 123 456 789..."},
        {{[](AppState& s) { s.viewer_session = app::ViewerSession{"v", "123456789"}; }, notice(3, "Enviando...")},
         "3|1|Encerrar|Enviando..."},
        {{[](AppState& s) {
             // A viewer session and a pending connect at once: the session's text wins, and the
             // pending one goes unmentioned.
             s.viewer_session = app::ViewerSession{"v", "123456789"};
             s.pending_connect = app::PendingConnect{"", "1"};
         }},
         "0|1|Encerrar|Sessão ativa com 123 456 789. Use a outra janela para ver e controlar."},
    };
    // Each row starts from a fresh start state, so nothing leaks in from the previous row; the
    // swap puts it where status reads it.
    for (const auto& r : rows) {
        AppState fresh = start(std::nullopt);
        for (const auto& s : r.setup) s(fresh);
        std::swap(state, fresh);
        EXPECT_EQ(status(), r.want);
    }
}

// Only a replaced or an unsaved ID leaves a notice, and that notice stays on the bar instead of
// the ready text after the server comes online. A replaced ID names only the backup's file name,
// not its folder, and an unsaved ID shows with kind 2.
TEST_F(AppEvents, TheHomeWindowSaysWhenTheIdIsNewOrWillNotLast) {
    const struct {
        identity::Origin origin;
        std::optional<std::filesystem::path> kept;
        std::string want;  // the status bar once the server is online
    } cases[] = {
        {identity::Origin::read, std::nullopt,
         "0|0||Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador."},
        {identity::Origin::created, std::nullopt,
         "0|0||Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador."},
        {identity::Origin::replaced, std::filesystem::path("/home/ana/dados/identity.txt.bak.2"),
         "1|0||Um novo ID foi criado: o arquivo do ID não pôde ser lido e ficou em identity.txt.bak.2."},
        {identity::Origin::unsaved, std::nullopt,
         "2|0||A pasta de dados não pode ser gravada: este ID mudará quando o programa reiniciar."},
    };
    for (const auto& c : cases) {
        const identity::Loaded loaded{Identity{"123456789", std::string(32, 'a'), std::nullopt}, c.origin, c.kept};
        const auto notice = app::identity_notice(loaded);
        state = start(std::nullopt, notice);
        // Where there is a notice, the home window shows it before any server status arrives.
        if (notice) {
            EXPECT_EQ(home().status_text, notice->text) << "shown from the start";
        }
        event(UiEvent::ServerStatus{"Online · relay", ServerState::Online});
        EXPECT_EQ(status(), c.want) << static_cast<int>(c.origin);
    }
}

// A settings file cut off mid-value loads as defaults and is kept byte for byte in
// settings.json.bak. The second history line is dropped while the first stays, and the identity
// still reads. The home text joins both notices with a space, in kind Waiting.
TEST_F(AppEvents, DamagedDataFilesAreToldAtStart) {
    const std::string cut = R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)";
    testing_support::write_raw(tmp.data_dir() / "identity.txt", "123456789\n" + std::string(32, 'a') + "\n");
    testing_support::write_raw(tmp.data_dir() / "settings.json", cut);
    testing_support::write_raw(tmp.data_dir() / "history.txt", "111111111\tLoja\n22222\xFF\tperdida\n");
    app::DataFiles files = app::load_data_files();
    EXPECT_EQ(files.identity.origin, identity::Origin::read);
    EXPECT_EQ(files.settings.settings, Settings{});
    ASSERT_TRUE(files.notice);
    EXPECT_EQ(files.notice->text,
              "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido e ficou em settings.json.bak.");
    state = start(std::nullopt, files.notice);
    EXPECT_EQ(home().status_text,
              "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido e ficou em settings.json.bak. "
              "O histórico não pôde ser lido inteiro: o arquivo antigo ficou em history.txt.bak.");
    EXPECT_EQ(home().status_kind, NoticeKind::Waiting);
    EXPECT_EQ(history_ids(), Texts{"111111111"});
    EXPECT_EQ(testing_support::slurp(tmp.data_dir() / "settings.json.bak"), cut);

    // The next start finds nothing to tell.
    EXPECT_FALSE(app::load_data_files().notice);
    // After the status goes online the bar shows the ready text, so no notice was carried into
    // this start.
    state = start(std::nullopt);
    event(UiEvent::ServerStatus{"Online · relay", ServerState::Online});
    EXPECT_EQ(status(), "0|0||Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador.");
}

// An alias of exactly net::kNameBytes bytes passes. One byte more, or 100 << 10 = 102400 bytes,
// brings the invalid-nickname notice in kind Waiting, while the settings keep the alias unchanged.
TEST_F(AppEvents, ANicknameTooLongToRegisterIsToldAtStart) {
    testing_support::write_raw(tmp.data_dir() / "identity.txt", "123456789\n" + std::string(32, 'a') + "\n");
    const struct {
        std::size_t bytes;
        std::optional<std::string> told;
    } cases[] = {
        {net::kNameBytes, std::nullopt},
        {net::kNameBytes + 1, "Apelido inválido: 3 a 32 letras, números, . _ - (não só números)."},
        {100 << 10, "Apelido inválido: 3 a 32 letras, números, . _ - (não só números)."},
    };
    for (const auto& c : cases) {
        const std::string alias(c.bytes, 'a');
        testing_support::write_raw(tmp.data_dir() / "settings.json", R"({"alias":")" + alias + R"("})");
        app::DataFiles files = app::load_data_files();
        EXPECT_EQ(files.settings.settings.alias, alias) << "kept as the file has it, for the settings page";
        // The optional text is compared as a whole, so a notice where none is due fails as surely
        // as a missing one.
        EXPECT_EQ(files.notice ? std::optional(files.notice->text) : std::nullopt, c.told) << c.bytes;
        if (files.notice) {
            EXPECT_EQ(files.notice->kind, NoticeKind::Waiting);
        }
    }
}

// Each damage kind has its own sentence. With a backup path only its file name is added, so
// /x/settings.json.bak.2 ends the text in settings.json.bak.2; without a path the sentence stops
// after the cause.
TEST_F(AppEvents, WhatEachDamagedFileSaysAtStart) {
    const std::filesystem::path bak = "/x/settings.json.bak.2";
    const struct {
        SettingsDamage damage;
        std::optional<std::filesystem::path> kept;
        std::optional<std::string> want;
    } settings[] = {
        {SettingsDamage::none, std::nullopt, std::nullopt},
        {SettingsDamage::unreadable, bak,
         "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido e ficou em settings.json.bak.2."},
        {SettingsDamage::unreadable, std::nullopt,
         "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido."},
        {SettingsDamage::bad_bytes, bak,
         "Confira as configurações: o arquivo delas tinha caracteres inválidos e ficou em settings.json.bak.2."},
        {SettingsDamage::bad_bytes, std::nullopt,
         "Confira as configurações: o arquivo delas tinha caracteres inválidos."},
    };
    for (const auto& c : settings) {
        const auto n = app::settings_notice(SettingsLoaded{{}, c.damage, c.kept});
        EXPECT_EQ(n ? std::optional(n->text) : std::nullopt, c.want);
    }
    // A history read with nothing lost gives no notice at all.
    EXPECT_FALSE(app::history_notice(history::Loaded{{}, false, std::nullopt}));
    EXPECT_EQ(app::history_notice(history::Loaded{{}, true, std::filesystem::path("/x/history.txt.bak")})->text,
              "O histórico não pôde ser lido inteiro: o arquivo antigo ficou em history.txt.bak.");
    EXPECT_EQ(app::history_notice(history::Loaded{{}, true, std::nullopt})->text,
              "O histórico não pôde ser lido inteiro.");

    // Told together, in the gravest kind.
    std::optional<Notice> told = app::settings_notice(SettingsLoaded{{}, SettingsDamage::unreadable, std::nullopt});
    // add_notice appends the second text after a space and raises the kind to Error; adding an
    // empty optional next leaves the joined notice as it is.
    app::add_notice(told, app::data_folder_notice(fail("/x: Read-only file system")));
    app::add_notice(told, std::nullopt);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->kind, NoticeKind::Error);
    EXPECT_EQ(told->text,
              "As configurações voltaram ao padrão: o arquivo delas não pôde ser lido. A pasta de dados não pode ser "
              "gravada: as configurações e o histórico não serão salvos.");
}

// in_read_only_folder returns nothing when it cannot make the folder read-only, and the test then
// skips. Otherwise the ID and the history still load, and the bar shows kind 2 with the
// data-folder sentence.
TEST_F(AppEvents, AReadOnlyDataFolderIsToldAtStartAlsoWithAGoodId) {
    testing_support::write_raw(tmp.data_dir() / "identity.txt", "123456789\n" + std::string(32, 'a') + "\n");
    testing_support::write_raw(tmp.data_dir() / "history.txt", "111111111\tLoja\n");
    const auto said = testing_support::in_read_only_folder(tmp.data_dir(), [this] {
        app::DataFiles files = app::load_data_files();
        state = start(std::nullopt, files.notice);
        return fmt::format("{}|{}|{}|{}", files.identity.identity.id, std::to_underlying(home().status_kind),
                           home().status_text, fmt::join(history_ids(), ","));
    });
    if (!said) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*said,
              "123456789|2|A pasta de dados não pode ser gravada: as configurações e o histórico não serão "
              "salvos.|111111111");
}

// The first request raises the home window. A cancellation for another session id keeps the
// request, while one for its own id, or with an empty id, clears it. Each case asks again first,
// so the cases do not depend on each other.
TEST_F(AppEvents, IncomingRequestAndItsCancellation) {
    event(UiEvent::IncomingRequest{"s1", "987654321"});
    EXPECT_EQ(ui->take(), Texts{"show_home(true)"});
    const struct {
        std::string cancelled;
        bool stays;
    } cases[] = {{"s2", true}, {"s1", false}, {"", false}};
    for (const auto& c : cases) {
        event(UiEvent::IncomingRequest{"s1", "987654321"});
        event(UiEvent::IncomingCancelled{c.cancelled});
        EXPECT_EQ(state.incoming_request.has_value(), c.stays) << c.cancelled;
    }
}

// From the settings page, a request moves the window to the home page, shows the Id field, hides
// Alias and marks the window urgent. The mark stays until the request is gone, whether it is
// accepted with button 8, refused with button 9 or withdrawn.
TEST_F(AppEvents, AnIncomingRequestIsShownOnTheHomePageAndMarksTheWindowUntilAnswered) {
    struct Case {
        const char* what;
        std::function<void()> answer;
    } cases[] = {
        {"accepted", [&] { app::execute_action(state, UiAction::HomeButton{8, 0, 0, clock->now()}); }},
        {"refused", [&] { app::execute_action(state, UiAction::HomeButton{9, 0, 0}); }},
        {"withdrawn", [&] {
             event(UiEvent::IncomingCancelled{"s1"});
             app::refresh_home_status(state);  // as the tick does after its events
         }},
    };
    for (const auto& c : cases) {
        app::show_page(state, page::kSettings);
        event(UiEvent::IncomingRequest{"s1", "987654321"});
        EXPECT_EQ(home().page, page::kHome) << c.what << ": where Aceitar and Recusar are";
        EXPECT_FALSE(ui->hidden[app::Field::Id]) << c.what;
        EXPECT_TRUE(ui->hidden[app::Field::Alias]) << c.what;
        EXPECT_TRUE(ui->urgent) << c.what;
        // A refresh while the request still waits must not clear the mark.
        app::refresh_home_status(state);
        EXPECT_TRUE(ui->urgent) << c.what << ": still waiting";
        clock->advance(app::kRequestReadable);  // read before it is answered
        c.answer();
        EXPECT_FALSE(state.incoming_request) << c.what;
        EXPECT_FALSE(ui->urgent) << c.what;
    }
}

// Button 4 leaves a notice first; a host session starting, or a technician joining, must replace
// it with who is watching. A notice that arrives afterwards waits until the watching text has held
// the bar for kNoticeShown and a tick has run.
TEST_F(AppEvents, ATechnicianWatchingIsNeverHiddenByAnOlderNotice) {
    const std::function<void()> starts[] = {
        [&] { event(UiEvent::SessionStarted{"h1", "111222333", "", nullptr, false}); },
        [&] { event(UiEvent::TechnicianJoined{"h1", "111222333", ""}); },
    };
    for (const auto& start : starts) {
        state.host_sessions.clear();
        app::execute_action(state, UiAction::HomeButton{4, 0, 0});  // "ID copiado…"
        start();
        EXPECT_EQ(status(), "0|1|Encerrar|O técnico 111 222 333 está vendo e controlando esta tela.");
        // A notice that comes during the session is shown, with the way to end it,
        // once the bar has said who is watching for a notice's time.
        event(UiEvent::Notice{"Arquivo recebido: a.txt"});
        EXPECT_EQ(status(), "0|1|Encerrar|O técnico 111 222 333 está vendo e controlando esta tela.");
        clock->advance(app::kNoticeShown);
        tick();
        EXPECT_EQ(status(), "3|1|Encerrar|Arquivo recebido: a.txt");
        // Runs this notice's time out as well, before the next round clears the host sessions.
        clock->advance(app::kNoticeShown);
        tick();
    }
}

// A tick after each clock step applies the elapsed time. During a session a notice holds the bar
// past four seconds but not past five, and then the watching text returns. After the session ends,
// its notice still shows 60 seconds later.
TEST_F(AppEvents, WhileTechniciansWatchANoticeStandsInTheirPlaceForAFewSecondsOnly) {
    const std::string watching = "0|1|Encerrar|O técnico Ana (111 222 333) está vendo e controlando esta tela.";
    event(UiEvent::SessionStarted{"h1", "111222333", "Ana", nullptr, false});
    tick();
    EXPECT_EQ(status(), watching);
    for (const char* text : {"Conexão direta (P2P) ativa.", "Arquivo recebido: a.txt"}) {
        clock->advance(app::kNoticeShown);  // who is watching holds the bar first
        tick();
        event(UiEvent::Notice{text});
        tick();
        EXPECT_EQ(status(), fmt::format("3|1|Encerrar|{}", text));
        clock->advance(4s);
        tick();
        EXPECT_EQ(status(), fmt::format("3|1|Encerrar|{}", text)) << "for a few seconds";
        clock->advance(1s);
        tick();
        // The home text alone is the part after the last |, so this checks the watching sentence
        // itself is back, not just the button.
        EXPECT_EQ(home().status_text, watching.substr(watching.rfind('|') + 1)) << "then who is watching, again";
        EXPECT_EQ(status(), watching);
    }
    // Without technicians a notice stays as long as it did.
    event(UiEvent::SessionEnded{"peer_ended"});
    tick();
    clock->advance(60s);
    tick();
    EXPECT_EQ(status(), "3|0||O outro lado encerrou a sessão.");
}

// ConnectPending is taken only for a connect this app started. After connect it fills in the
// session id, and a refusal clears it and leaves a kind 2 notice with the ID grouped.
TEST_F(AppEvents, PendingConnectLearnsItsSessionAndARefusalEndsIt) {
    event(UiEvent::ConnectPending{"p0"});
    EXPECT_FALSE(state.pending_connect) << "ignored without a connect of ours";
    ui->fields[app::Field::Id] = "123456789";
    app::connect(state);
    event(UiEvent::ConnectPending{"p1"});
    EXPECT_EQ(state.pending_connect, (app::PendingConnect{"p1", "123456789"}));
    event(UiEvent::ConnectRefused{"123456789", "blocked"});
    EXPECT_FALSE(state.pending_connect);
    EXPECT_EQ(notice(), "2:O computador 123 456 789 está bloqueado por senhas erradas. Tente em 10 minutos.");
}

// White space anywhere in the ID is removed, including the NBSP and EM SPACE in the third case. A
// nickname passes unchanged, and the password keeps its spaces.
TEST_F(AppEvents, ConnectTakesTheIdWithoutWhiteSpace) {
    const struct {
        std::string typed, want;
    } cases[] = {
        {"123 456 789", "Connect 123456789 'se nha '"},
        {"123456789\n", "Connect 123456789 'se nha '"},
        {"\t123\xc2\xa0" "456\xe2\x80\x83" "789 ", "Connect 123456789 'se nha '"},  // NBSP, EM SPACE
        {"casa", "Connect casa 'se nha '"},
    };
    ui->fields[app::Field::Password] = "se nha ";  // the password goes as typed
    for (const auto& c : cases) {
        ui->fields[app::Field::Id] = c.typed;
        app::connect(state);
        EXPECT_EQ(commands(), Texts{c.want}) << c.typed;
        EXPECT_EQ(notice(), "");
    }
    // Only white space, so nothing is left after stripping: no command goes out, and the kind 2
    // notice also shows on the home bar.
    ui->fields[app::Field::Id] = " \n\xe2\x80\x83 ";
    // Cleared so the check below shows that a blank ID starts no pending connect on its own.
    state.pending_connect.reset();
    app::connect(state);
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(notice(), "2:Digite o ID do computador.");
    EXPECT_FALSE(state.pending_connect);
    EXPECT_EQ(home().status_text, "Digite o ID do computador.");
}

// A running host session leaves connect free; an open viewer session blocks it with a kind 1
// notice and sends nothing.
TEST_F(AppEvents, AViewerSessionBlocksAnotherConnectButTechniciansDoNot) {
    ui->fields[app::Field::Id] = "123456789";
    state.host_sessions.push_back({"h", "111 222 333"});
    app::connect(state);
    EXPECT_EQ(commands(), Texts{"Connect 123456789 ''"});
    state.viewer_session = app::ViewerSession{"v", "555666777"};
    app::connect(state);
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(notice(), "1:Já existe uma sessão aberta: encerre-a antes de conectar em outro computador.");
}

// A started viewer session moves its ID to the front with its nickname kept. It rewrites the file
// as one line per entry, ID then tab then nickname, and clears both the pending connect and the
// old notice.
TEST_F(AppEvents, AViewerSessionGoesToTheFrontOfTheHistoryAndIsSaved) {
    set_history({{"111111111", ""}, {"222222222", "Escritório"}, {"333333333", ""}});
    state.pending_connect = app::PendingConnect{"p", "222222222"};
    state.notice = Notice{"antiga", NoticeKind::Info, {}};
    event(UiEvent::SessionStarted{"v1", "222222222", "alias", viewer::new_shared(), true});
    EXPECT_EQ(home().history_entries,
              (std::vector<HistoryEntry>{{"222222222", "Escritório"}, {"111111111", ""}, {"333333333", ""}}));
    EXPECT_EQ(testing_support::slurp(tmp.data_dir() / "history.txt"),
              "222222222\tEscritório\n111111111\t\n333333333\t\n");
    EXPECT_FALSE(state.pending_connect);
    EXPECT_FALSE(state.notice);
    EXPECT_EQ(state.viewer_session, (app::ViewerSession{"v1", "222222222"}));
    EXPECT_EQ(ui->take(), Texts{"viewer_open(v1, 222222222, true)"});

    // Without a viewer record the session is still recorded, but no window opens.
    event(UiEvent::SessionStarted{"v2", "444444444", "", nullptr, true});
    EXPECT_EQ(history_ids(), (Texts{"444444444", "222222222", "111111111", "333333333"}));
    EXPECT_EQ(state.viewer_session, (app::ViewerSession{"v2", "444444444"}));
    EXPECT_EQ(ui->take(), Texts{});
}

// With FileSizeLimit(4) in force the save fails with File too large. The entry stays in memory,
// and the failure shows with kind 2 on the bar next to Encerrar; the read-only mount case then
// gives the same sentence with that error.
TEST_F(AppEvents, AHistoryThatCannotBeSavedAtASessionStartIsSaid) {
    const std::string said = "2:Não foi possível salvar o histórico: " + (tmp.data_dir() / "history.txt").string();
    {
        testing_support::FileSizeLimit full(4);
        event(UiEvent::SessionStarted{"v1", "222222222", "", nullptr, true});
    }
    EXPECT_EQ(notice(), said + ": File too large");
    EXPECT_EQ(history_ids(), Texts{"222222222"}) << "the list in memory has it";
    EXPECT_EQ(status(), "2|1|Encerrar|Não foi possível salvar o histórico: " +
                            (tmp.data_dir() / "history.txt").string() + ": File too large")
        << "where the session is shown";

    // Ends the first session so the second starts as a new viewer session.
    event(UiEvent::SessionEnded{"ended", false});
    std::filesystem::create_directories(tmp.data_dir());
    const auto in_mount = testing_support::in_read_only_folder(tmp.data_dir(), [this] {
        event(UiEvent::SessionStarted{"v2", "333333333", "", nullptr, true});
        return notice();
    });
    if (!in_mount) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*in_mount, said + ": Read-only file system");
}

// History holds at most 50 entries: the new ID goes first and the oldest, 100000049 at the end,
// drops out, leaving 100000048 last.
TEST_F(AppEvents, TheFiftyFirstComputerPushesTheOldestOut) {
    std::vector<HistoryEntry> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back({std::to_string(100000000 + i), ""});
    set_history(fifty);
    event(UiEvent::SessionStarted{"v", "999999999", "", nullptr, true});
    const auto ids = history_ids();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "999999999");
    EXPECT_EQ(ids.back(), "100000048") << "100000049 went";
}

// IDs holding a newline, tab or carriage return would break the one-line-per-entry file. They are
// neither listed nor written, and since nothing else was saved no history file appears; the
// session still opens.
TEST_F(AppEvents, AnIdThatWouldForgeHistoryLinesIsNotRecorded) {
    set_history({{"111111111", ""}});
    for (const std::string id : {"123\n999999999\tforjado", "12\t3", "1\r2"}) {
        event(UiEvent::SessionStarted{"v", id, "", nullptr, true});
        EXPECT_EQ(history_ids(), Texts{"111111111"});
        ASSERT_TRUE(state.viewer_session);
        EXPECT_EQ(state.viewer_session->peer_id, id) << "the session itself goes on";
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.data_dir() / "history.txt"));
}

// A nickname is shown before the grouped ID in parentheses, and an empty or all-space nickname
// gives the ID alone. Leaving removes one entry by session id and keeps the others in order.
TEST_F(AppEvents, TechniciansComeAndGo) {
    event(UiEvent::SessionStarted{"h1", "111222333", "Ana", nullptr, false});
    event(UiEvent::TechnicianJoined{"h2", "444555666", ""});
    event(UiEvent::TechnicianJoined{"h3", "777888999", "  "});
    EXPECT_EQ(state.host_sessions, (std::vector<app::HostSession>{
                                       {"h1", "Ana (111 222 333)"}, {"h2", "444 555 666"}, {"h3", "777 888 999"}}));
    EXPECT_EQ(ui->take(), Texts{}) << "a host session opens no viewer";
    event(UiEvent::TechnicianLeft{"h2"});
    EXPECT_EQ(state.host_sessions,
              (std::vector<app::HostSession>{{"h1", "Ana (111 222 333)"}, {"h3", "777 888 999"}}));
    EXPECT_EQ(status(),
              "0|1|Encerrar|Os técnicos Ana (111 222 333) e 777 888 999 estão vendo e controlando esta tela.");
}

// A session end clears the viewer session and every host session at once. The notice is kind 1
// when a viewer session was open and kind 3 with only technicians. With nothing running, no window
// closes and no notice is set.
TEST_F(AppEvents, ASessionEndEndsBothRoles) {
    const struct {
        bool viewer, hosts;
        std::string notice;
        Texts calls;
    } cases[] = {
        {true, false, "1:O outro computador desconectou. A sessão foi encerrada.", {"viewer_close", "chat_close"}},
        {false, true, "3:O outro computador desconectou. A sessão foi encerrada.", {"chat_close"}},
        // Host and viewer at once: the engine reset both, so both lists go.
        {true, true, "1:O outro computador desconectou. A sessão foi encerrada.", {"viewer_close", "chat_close"}},
        {false, false, "", {}},
    };
    for (const auto& c : cases) {
        // The notice and the call log are reset each round, so each case is judged alone.
        state.notice.reset();
        if (c.viewer) state.viewer_session = app::ViewerSession{"v", "123456789"};
        if (c.hosts) state.host_sessions = {{"h", "111 222 333"}};
        ui->take();
        event(UiEvent::SessionEnded{"peer_offline"});
        EXPECT_FALSE(state.viewer_session);
        EXPECT_TRUE(state.host_sessions.empty());
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(ui->take(), c.calls);
    }
}

// A SessionEnded with the second field true reads as the relay being lost, and the bar shows no
// button. A viewer session gives kind 1 with the viewer sentence, even when technicians were there
// too. Technicians alone give kind 3, named in the singular or the plural.
TEST_F(AppEvents, ALostRelayConnectionEndsTheSessionsAndSaysSo) {
    const std::vector<app::HostSession> ana{{"h1", "Ana (111 222 333)"}};
    const std::vector<app::HostSession> two{{"h1", "Ana (111 222 333)"}, {"h2", "444 555 666"}};
    const struct {
        bool viewer;
        std::vector<app::HostSession> hosts;
        std::string status;
        Texts calls;
    } cases[] = {
        {true, {}, "1|0||A conexão com o servidor caiu. A sessão foi encerrada.", {"viewer_close", "chat_close"}},
        {false, ana, "3|0||A conexão com o servidor caiu. O técnico Ana (111 222 333) foi desconectado.",
         {"chat_close"}},
        {false, two,
         "3|0||A conexão com o servidor caiu. Os técnicos Ana (111 222 333) e 444 555 666 foram desconectados.",
         {"chat_close"}},
        {true, ana, "1|0||A conexão com o servidor caiu. A sessão foi encerrada.", {"viewer_close", "chat_close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        state.notice.reset();
        if (c.viewer) state.viewer_session = app::ViewerSession{"v", "123456789"};
        state.host_sessions = c.hosts;
        ui->take();
        event(UiEvent::SessionEnded{"", true});
        EXPECT_EQ(ui->take(), c.calls);
        EXPECT_EQ(status(), c.status) << "no session is shown as running, no Encerrar";
    }
    // Once the server is back, the same computer can be reached again.
    ui->fields[app::Field::Id] = "123456789";
    app::connect(state);
    EXPECT_EQ(commands(), Texts{"Connect 123456789 ''"});
}

// Going offline cancels both a pending connect and an incoming request, with a kind 2 sentence and
// no button. Each case first goes online and clears the notice.
TEST_F(AppEvents, ALostRelayConnectionCancelsTheRequestsUnderWay) {
    const struct {
        const char* what;
        std::function<void(AppState&)> setup;
    } cases[] = {
        {"waiting for the other computer",
         [](AppState& s) { s.pending_connect = app::PendingConnect{"v1", "123456789"}; }},
        {"asked by a technician", [](AppState& s) { s.incoming_request = app::IncomingRequestInfo{"h1", "111222333"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        event(UiEvent::ServerStatus{"Online · ping 5 ms", ServerState::Online});
        state.notice.reset();
        c.setup(state);
        event(UiEvent::ServerStatus{"Sem conexão: fim", ServerState::Offline});
        EXPECT_FALSE(state.pending_connect);
        EXPECT_FALSE(state.incoming_request);
        EXPECT_EQ(status(), "2|0||A conexão com o servidor caiu. O pedido foi cancelado.")
            << "no Aceitar, no Cancelar of a request that is gone";
    }
    // Connecting while offline waits for the server; a status that is no drop leaves it.
    state.pending_connect = app::PendingConnect{"", "123456789"};
    event(UiEvent::ServerStatus{"Conectando...", ServerState::Connecting});
    EXPECT_TRUE(state.pending_connect);
}

// With no viewer window a notice goes home. With one open, notices and transfer texts go to it,
// failures as viewer_failure, and the home notice is untouched. While the window is busy a notice
// is dropped. Back home, the elevation text is replaced by a request for the two permissions.
TEST_F(AppEvents, NoticesGoToTheViewerWindowWhileOneIsOpen) {
    event(UiEvent::Notice{"Quadro de tela inválido: x"});
    EXPECT_EQ(notice(), "3:Quadro de tela inválido: x");
    ui->viewer = true;
    event(UiEvent::Notice{"Tela: H.264 ainda não existe neste computador. Usando JPEG."});
    event(UiEvent::Transfer{TransferEvent::Progress{true, 1, 2, "a"}});
    event(UiEvent::Transfer{TransferEvent::Failed{"a", "o arquivo chegou incompleto"}});
    event(UiEvent::Transfer{TransferEvent::Done{"/tmp/b", "b"}});
    EXPECT_EQ(ui->take(), (Texts{"viewer_notice 'Tela: H.264 ainda não existe neste computador. Usando JPEG.'",
                                 "viewer_notice 'Enviando a (50%)'", "viewer_failure 'a: o arquivo chegou incompleto'",
                                 "viewer_notice 'Arquivo recebido: /tmp/b'"}))
        << "the window is told which is a failure, to hold it";
    EXPECT_EQ(notice(), "3:Quadro de tela inválido: x") << "the home notice stays as it was";
    ui->viewer_busy = true;
    event(UiEvent::Notice{"perdida"});
    EXPECT_EQ(ui->take(), Texts{});
    EXPECT_EQ(notice(), "3:Quadro de tela inválido: x") << "dropped, not moved home";
    ui->viewer = ui->viewer_busy = false;
    event(UiEvent::Notice{"O técnico pediu elevação (UAC) agora"});
    EXPECT_EQ(notice(), "3:O técnico pediu acesso total: permita a Gravação de Tela e a Acessibilidade.");
}

// A viewer session titles the chat window with its grouped ID; with only technicians the first
// one's name is the title. A Named line shows its own name, and Open with no session opens a
// window with an empty title.
TEST_F(AppEvents, ChatLinesNameTheirPeer) {
    const struct {
        std::function<void(AppState&)> setup;
        ChatMessage message;
        Texts calls;
    } cases[] = {
        {[](AppState& s) { s.viewer_session = app::ViewerSession{"v", "123456789"}; }, ChatMessage::Text{"oi"},
         {"chat_open('123 456 789', false)", "chat '123 456 789': 'oi'"}},
        {[](AppState& s) { s.host_sessions = {{"h1", "Ana (111 222 333)"}, {"h2", "x"}}; },
         ChatMessage::Text{"olá"}, {"chat_open('Ana (111 222 333)', false)", "chat 'Ana (111 222 333)': 'olá'"}},
        {[](AppState& s) { s.host_sessions = {{"h1", "Ana (111 222 333)"}}; },
         ChatMessage::Named{"444 555 666", "eu também"},
         {"chat_open('Ana (111 222 333)', false)", "chat '444 555 666': 'eu também'"}},
        {[](AppState&) {}, ChatMessage::Open{}, {"chat_open('', false)"}},
    };
    for (const auto& c : cases) {
        AppState fresh = start(std::nullopt);
        c.setup(fresh);
        std::swap(state, fresh);
        ui->take();
        event(UiEvent::Chat{c.message});
        EXPECT_EQ(ui->take(), c.calls);
    }
}

// Names from outside on the bar, in the notices and the chat: what is left
// to read turns no sentence around, hides nothing and stays on its line.
TEST_F(AppEvents, NamesFromOutsideAreShownAsTheyCanBeRead) {
    // Built from raw bytes so the test source carries no invisible characters; the names fsi, pdi,
    // rlo and zwsp are used as they stand.
    const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9";
    const std::string rlo = "\xE2\x80\xAE", zwsp = "\xE2\x80\x8B", hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
    // zalgo is a Z followed by 31 copies of one mark, and kept is a Z followed by
    // utf8::kMarksPerBase copies of it: what a name with too many marks is cut to.
    std::string zalgo = "Z", kept = "Z";
    for (int i = 0; i < 31; ++i) zalgo += "\xCC\x81";
    for (std::size_t i = 0; i < utf8::kMarksPerBase; ++i) kept += "\xCC\x81";
    const std::string watching = "0|1|Encerrar|O técnico {} está vendo e controlando esta tela.";
    // rlo and zwsp vanish, and a name with nothing left falls back to the ID alone. A name with
    // too many marks is cut and wrapped in fsi and pdi, as is the hebrew one, while plain names
    // are not wrapped. Refusals and chat lines clean names the same way.
    const struct {
        std::vector<UiEvent> events;
        std::string status;
        Texts calls = {};  // of the chat window
    } cases[] = {
        {{UiEvent::SessionStarted{"h1", "111111111", rlo + "Suporte Oficial", nullptr, false}},
         fmt::format(fmt::runtime(watching), "Suporte Oficial (111 111 111)")},
        {{UiEvent::SessionStarted{"h1", "111111111", zwsp + rlo, nullptr, false}},
         fmt::format(fmt::runtime(watching), "111 111 111")},
        {{UiEvent::SessionStarted{"h1", "111111111", zalgo, nullptr, false}},
         fmt::format(fmt::runtime(watching), fsi + kept + pdi + " (111 111 111)")},
        {{UiEvent::SessionStarted{"h1", "111111111", hebrew + rlo, nullptr, false},
          UiEvent::TechnicianJoined{"h2", "222222222", "Ana" + zwsp}},
         "0|1|Encerrar|Os técnicos " + fsi + hebrew + pdi +
             " (111 111 111) e Ana (222 222 222) estão vendo e controlando esta tela."},
        {{UiEvent::ConnectRefused{rlo + "casa" + zwsp, "offline"}}, "2|0||O computador casa não está online."},
        {{UiEvent::SessionStarted{"h1", "111111111", "Ana", nullptr, false},
          UiEvent::Chat{ChatMessage::Named{rlo + "Palvero" + zwsp, "oi"}}},
         fmt::format(fmt::runtime(watching), "Ana (111 111 111)"),
         {"chat_open('Ana (111 111 111)', false)", "chat 'Palvero': 'oi'"}},
    };
    for (const auto& c : cases) {
        AppState fresh = start(std::nullopt);
        // Online first, so the bar shows the sessions rather than the waiting-for-server text.
        fresh.server_state = ServerState::Online;
        std::swap(state, fresh);
        ui->take();
        for (const auto& e : c.events) event(e);
        std::vector<std::string> chat;
        // Only calls that start with chat are kept; rfind at position 0 is a prefix test.
        for (const auto& call : ui->take())
            if (call.rfind("chat", 0) == 0) chat.push_back(call);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(chat, c.calls);
    }
}

// Each row sets or clears the update flag on its own, and an empty version clears it. Presence
// folds duplicate IDs into a set, and each later reply replaces it; an empty reply leaves none.
TEST_F(AppEvents, UpdateAndPresence) {
    const struct {
        std::string latest;
        bool newer;
    } cases[] = {{"0.18.0", true}, {"", false}, {"0.17.6", false}, {"0.17.6.94", true}, {"0.1", false}};
    for (const auto& c : cases) {
        event(UiEvent::UpdateAvailable{c.latest, "", ""});
        EXPECT_EQ(state.update_available, c.newer) << c.latest;
    }
    EXPECT_FALSE(home().presence_known);
    event(UiEvent::PresenceOnline{{"1", "2", "1"}});
    EXPECT_TRUE(home().presence_known);
    EXPECT_EQ(home().online_ids, (std::set<std::string>{"1", "2"}));
    event(UiEvent::PresenceOnline{{}});
    EXPECT_TRUE(home().online_ids.empty()) << "a reply replaces the set as a whole";
}

// An ID and password from the command line fill the fields at start. The Connect waits for the
// first Registered event, not for the server going online, and goes out once, with the ID stripped
// of spaces.
TEST_F(AppEvents, CommandLineConnectWaitsForTheFirstRegistration) {
    state = start(std::make_pair(std::string("123 456 789"), std::string("k3m9pa")));
    EXPECT_EQ(ui->fields[app::Field::Id], "123 456 789") << "filled before the first tick";
    EXPECT_EQ(ui->fields[app::Field::Password], "k3m9pa");
    EXPECT_EQ(commands(), Texts{});
    event(UiEvent::ServerStatus{"Online · x", ServerState::Online});
    EXPECT_EQ(commands(), Texts{});
    event(UiEvent::Registered{"555666777"});
    EXPECT_EQ(home().own_id, "555666777");
    EXPECT_EQ(commands(), Texts{"Connect 123456789 'k3m9pa'"});
    event(UiEvent::Registered{"555666777"});
    EXPECT_EQ(commands(), Texts{}) << "a later registration does not connect again";
}

// end_session sends End only while a viewer session exists, but it closes the viewer and chat
// windows every time; the first call also leaves a kind 3 notice.
TEST_F(AppEvents, EndSessionAlwaysClosesAndSaysSo) {
    state.viewer_session = app::ViewerSession{"v9", "123456789"};
    app::end_session(state);
    EXPECT_EQ(commands(), Texts{"End 'v9'"});
    EXPECT_EQ(ui->take(), (Texts{"viewer_close", "chat_close"}));
    EXPECT_EQ(notice(), "3:Sessão encerrada.");
    app::end_session(state);
    EXPECT_EQ(commands(), Texts{}) << "no session, no End";
    EXPECT_EQ(ui->take(), (Texts{"viewer_close", "chat_close"}));
}

// Clipboard, chat-notify, folder-listing, received-files and remote-recording events leave no call
// and no notice, and the status stays at its start value of waiting for the server.
TEST_F(AppEvents, EventsWithoutEffectLeaveTheStateAlone) {
    for (UiEvent e : {UiEvent(UiEvent::RemoteClipboard{{8, 1}}), UiEvent(UiEvent::ChatNotify{}),
                      UiEvent(UiEvent::FolderListing{"/", {}, std::nullopt}),
                      UiEvent(UiEvent::ClipboardFilesReceived{{"/tmp/a"}}), UiEvent(UiEvent::RemoteRecording{true})})
        event(std::move(e));
    EXPECT_EQ(ui->take(), Texts{});
    EXPECT_EQ(notice(), "");
    EXPECT_EQ(status(), "1|0||Aguardando a conexão com o servidor...");
}

}  // namespace
