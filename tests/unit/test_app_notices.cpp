// The home window's notices on the status bar: who is watching stays readable
// under a stream of notices, repeats are counted, a transfer's failure is read
// whole. Driven through the engine's events and the tick with a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "identity.h"
#include "net.h"
#include "test_app_rig.h"

namespace {

using app_rig::AppTest;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr auto kShown = app::kNoticeShown;
const std::string kWatching = "O técnico Ana (111 222 333) está vendo e controlando esta tela.";

std::string wrong_password(int requester) {
    return fmt::format("{} tentou acessar com a senha errada.", identity::format_id(std::to_string(700000000 + requester)));
}

struct Notices : AppTest {
    // The status bar's text after one tick (events are handed over outside it).
    std::string bar() {
        tick();
        app::refresh_home_status(state);
        return home().status_text;
    }
    void transfer(TransferEvent e) { event(UiEvent::Transfer{std::move(e)}); }
    // The bar's texts, each once in the order shown, over the time that follows.
    Texts bars_during(std::chrono::milliseconds d) {
        Texts out;
        for (auto t = 0ms; t < d; t += 15ms) {
            const std::string now = bar();
            if (out.empty() || out.back() != now) out.push_back(now);
            clock->advance(15ms);
        }
        return out;
    }
};

// A guesser through the relay: one wrong password every 2.1 s, four per ID,
// within both of the host's limits, for 90 s while a technician watches. The
// bar is read as often as the 53 screenshots did, and followed tick by
// tick for how long each thing holds it.
TEST_F(Notices, AGuesserNeverHidesWhoIsWatching) {
    technician_joins();
    const auto step = 15ms;
    const auto guess_every = 2100ms;
    const auto sample_every = std::chrono::duration_cast<std::chrono::milliseconds>(90s) / 53;
    auto next_guess = 0ms, next_sample = 0ms;
    int guesses = 0;
    app_rig::BarTurns turns;
    std::vector<std::string> texts;
    for (auto t = 0ms; t < 90s; t += step) {
        if (t >= next_guess) {
            event(UiEvent::Notice{wrong_password(guesses++ / 4)});
            next_guess += guess_every;
        }
        const std::string now = bar();
        const bool watching = now == kWatching;
        if (!watching && (texts.empty() || texts.back() != now)) texts.push_back(now);
        turns.add(watching, step, t >= next_sample);
        if (t >= next_sample) next_sample += sample_every;
        clock->advance(step);
    }
    ASSERT_EQ(guesses, 43);
    ASSERT_EQ(turns.samples, 53);
    // Before: 0 of 53. Now the bar takes turns, a notice and who is watching.
    EXPECT_GE(turns.watching_samples, 22) << "of " << turns.samples;
    ASSERT_GE(turns.runs.size(), 10u);
    ASSERT_TRUE(turns.runs.front().watching);
    turns.expect_turns(kShown, step);
    // Each requester's wrong passwords read as one notice, counted.
    EXPECT_NE(std::find(texts.begin(), texts.end(), wrong_password(0) + " (3 vezes)"), texts.end())
        << fmt::format("{}", fmt::join(texts, "\n"));
    EXPECT_NE(std::find_if(texts.begin(), texts.end(), [](const std::string& s) { return s.ends_with("(4 vezes)"); }),
              texts.end())
        << "repeats that came while the notice waited are counted on it";
}

TEST_F(Notices, RepeatsAreCountedOnTheNoticeShownOrWaiting) {
    // Without technicians the one notice on the bar counts them.
    for (int i = 1; i <= 3; ++i) event(UiEvent::Notice{wrong_password(1)});
    EXPECT_EQ(bar(), wrong_password(1) + " (3 vezes)");
    event(UiEvent::Notice{wrong_password(2)});
    EXPECT_EQ(bar(), wrong_password(2)) << "another notice replaces it, as it always did";
    pass(60s);
    EXPECT_EQ(bar(), wrong_password(2)) << "and stays";

    // While a technician watches, repeats of a waiting notice are counted on it.
    technician_joins();
    EXPECT_EQ(bar(), kWatching) << "the older notice does not stand where the user learns who watches";
    event(UiEvent::Notice{wrong_password(3)});
    event(UiEvent::Notice{"Conexão direta (P2P) ativa."});
    event(UiEvent::Notice{wrong_password(3)});
    EXPECT_EQ(bar(), kWatching) << "for a notice's time first";
    pass(kShown);
    EXPECT_EQ(bar(), wrong_password(3) + " (2 vezes)");
    event(UiEvent::Notice{wrong_password(3)});
    EXPECT_EQ(bar(), wrong_password(3) + " (3 vezes)");
    pass(kShown);
    EXPECT_EQ(bar(), kWatching);
    pass(kShown);
    EXPECT_EQ(bar(), "Conexão direta (P2P) ativa.");
    pass(kShown);
    EXPECT_EQ(bar(), kWatching);
    pass(10min);
    EXPECT_EQ(bar(), kWatching) << "for as long as nothing else comes";
}

TEST_F(Notices, TheUsersOwnClickIsAnsweredAtOnce) {
    technician_joins();
    app::execute_action(state, UiAction::HomeButton{hit::kCopyId, 0, 0});
    EXPECT_EQ(bar(), "ID copiado: cole e envie ao técnico.");
    pass(kShown);
    EXPECT_EQ(bar(), kWatching);
}

TEST_F(Notices, FewNoticesWaitAndAFailureLongestOfAll) {
    technician_joins();
    transfer(TransferEvent::Failed{"a.bin", "o envio foi cancelado"});
    for (int i = 0; i < int(app::kNoticesWaiting) + 2; ++i) event(UiEvent::Notice{wrong_password(i)});
    ASSERT_EQ(state.waiting_notices.size(), app::kNoticesWaiting);
    EXPECT_EQ(state.waiting_notices.front().text, "a.bin: o envio foi cancelado") << "the oldest plain ones went";
    EXPECT_EQ(state.waiting_notices.back().text, wrong_password(int(app::kNoticesWaiting) + 1));
}

// A technician sends half a file, then a new FileStart: the engine gives the
// first up and says so, and 77 ms later the second one has come whole.
TEST_F(Notices, AFailedTransferIsReadBeforeTheNextFilesNews) {
    const std::string failed = "um.bin: o arquivo chegou incompleto: outro envio começou antes do fim";
    const std::string received = "Arquivo recebido: /home/ana/Documents/Palvero Remote/Arquivos recebidos/segundo.bin";
    const auto second_file = [&] {
        transfer(TransferEvent::Failed{"um.bin", "o arquivo chegou incompleto: outro envio começou antes do fim"});
        transfer(TransferEvent::Progress{false, 0, 2000, "segundo.bin"});
        EXPECT_EQ(bar(), failed) << "after the second file's first progress";
        clock->advance(77ms);
        transfer(TransferEvent::Progress{false, 2000, 2000, "segundo.bin"});
        transfer(TransferEvent::Done{received.substr(std::string("Arquivo recebido: ").size()), "segundo.bin"});
        EXPECT_EQ(bar(), failed) << "after its end";
    };

    technician_joins();
    pass(kShown);
    transfer(TransferEvent::Progress{false, 0, 4000, "um.bin"});
    EXPECT_EQ(bar(), "Recebendo um.bin (0%)");
    pass(1s);
    transfer(TransferEvent::Progress{false, 2000, 4000, "um.bin"});
    EXPECT_EQ(bar(), "Recebendo um.bin (50%)") << "a file's progress follows on its notice";
    second_file();
    pass(kShown - 100ms);
    EXPECT_EQ(bar(), failed) << "for a whole notice's time, though its progress came before";
    pass(100ms);
    EXPECT_EQ(bar(), kWatching);
    pass(kShown);
    EXPECT_EQ(bar(), received) << "the second file's latest news, once";
    pass(kShown);
    EXPECT_EQ(bar(), kWatching);

    // Without technicians a notice has no time limit, but the failure still
    // holds the bar for a notice's time before the next file's news.
    event(UiEvent::SessionEnded{"peer_ended"});
    EXPECT_EQ(bar(), "O outro lado encerrou a sessão.");
    transfer(TransferEvent::Progress{false, 3, 4000, "um.bin"});
    second_file();
    pass(kShown - 100ms);
    EXPECT_EQ(bar(), failed);
    pass(100ms);
    EXPECT_EQ(bar(), received);
    pass(60s);
    EXPECT_EQ(bar(), received);
}

TEST_F(Notices, AFailureSetAsideByAClickComesBack) {
    transfer(TransferEvent::Failed{"a.bin", "o envio foi cancelado"});
    app::execute_action(state, UiAction::HomeButton{hit::kCopyPassword, 0, 0});
    EXPECT_EQ(bar(), "Senha copiada: cole e envie ao técnico.");
    pass(kShown);
    EXPECT_EQ(bar(), "a.bin: o envio foi cancelado");
    pass(kShown + 1s);
    EXPECT_EQ(bar(), "a.bin: o envio foi cancelado") << "and stays, as a notice does without technicians";
}

TEST_F(Notices, AFilesNewsFollowsOnlyItsOwnNotice) {
    const struct {
        TransferEvent later;
        bool follows;
    } cases[] = {
        {TransferEvent::Progress{true, 50, 100, "a.txt"}, true},
        {TransferEvent::Done{std::nullopt, "a.txt"}, true},
        {TransferEvent::Failed{"a.txt", "rede: x"}, true},
        {TransferEvent::Progress{false, 50, 100, "a.txt"}, false},  // the other way
        {TransferEvent::Done{std::string("/r/a.txt"), "a.txt"}, false},
        {TransferEvent::Progress{true, 50, 100, "b.txt"}, false},
        {TransferEvent::Failed{"", "gravação: x"}, false},
    };
    for (const auto& c : cases) {
        state = start(std::nullopt);
        technician_joins();
        pass(kShown);
        transfer(TransferEvent::Progress{true, 10, 100, "a.txt"});
        const std::string later = app::transfer_text(c.later);
        transfer(c.later);
        EXPECT_EQ(bar(), c.follows ? later : "Enviando a.txt (10%)") << later;
    }
}

// When the technician ends the session, the bar's last word is the end:
// the session's news still waiting is read first, in order, and what the end
// makes untrue (the direct link's state, a file's progress) never shows.
TEST_F(Notices, TheEndOfTheSessionIsTheBarsLastWord) {
    const std::string ended = "O outro lado encerrou a sessão.";
    const std::string up(net::kLinkUpNotice), down(net::kLinkDownNotice);
    const std::string received = "Arquivo recebido: /home/ana/Documents/Palvero Remote/Arquivos recebidos/a.bin";
    const std::string failed = "b.bin: o envio foi cancelado";
    const std::string sent = "Arquivo enviado: c.bin";
    const auto file_news = [&] {
        transfer(TransferEvent::Done{received.substr(std::string("Arquivo recebido: ").size()), "a.bin"});
        transfer(TransferEvent::Failed{"b.bin", "o envio foi cancelado"});
        transfer(TransferEvent::Done{std::nullopt, "c.bin"});
    };
    const struct {
        const char* name;
        std::function<void()> during;  // the session's last moments, the technician watching
        Texts after;                   // the bar from the end on
    } cases[] = {
        {"the link ends just before, behind its start on the bar",
         [&] {
             event(UiEvent::Notice{up});
             pass(kShown + 1s);
             ASSERT_EQ(bar(), up);
             event(UiEvent::Notice{down});
         },
         {ended}},
        {"the link ends just before, while who is watching holds the bar",
         [&] { event(UiEvent::Notice{down}); }, {ended}},
        {"the link ends just before and is on the bar",
         [&] {
             pass(kShown);
             event(UiEvent::Notice{down});
             ASSERT_EQ(bar(), down);
         },
         {ended}},
        {"files' news waiting", file_news, {received, failed, sent, ended}},
        {"a file's progress waiting",
         [&] {
             transfer(TransferEvent::Progress{false, 40, 100, "d.bin"});
             event(UiEvent::Notice{wrong_password(1)});
         },
         {wrong_password(1), ended}},
        {"a failure on the bar, read for its whole time",
         [&] {
             pass(kShown);
             transfer(TransferEvent::Failed{"b.bin", "o envio foi cancelado"});
             ASSERT_EQ(bar(), failed);
             pass(1s);
         },
         {failed, ended}},
    };
    for (const auto& c : cases) {
        state = start(std::nullopt);
        technician_joins();
        c.during();
        event(UiEvent::SessionEnded{"peer_ended"});
        EXPECT_EQ(bars_during(30s), c.after) << c.name;
    }
}

// The person at the host ends it: the same.
TEST_F(Notices, EndingItHereAlsoLeavesTheEndOnTheBar) {
    technician_joins();
    event(UiEvent::Notice{std::string(net::kLinkUpNotice)});
    transfer(TransferEvent::Done{std::nullopt, "c.bin"});
    app::execute_action(state, UiAction::HomeButton{hit::kSecondary, 0, 0});
    EXPECT_EQ(bars_during(30s), (Texts{"Arquivo enviado: c.bin", "Sessão encerrada."}));
}

// A technician who comes while the end of the one before still waits for its
// turn hears nothing of that end.
TEST_F(Notices, AnEarlierEndDoesNotTellOfTheNextSession) {
    technician_joins();
    transfer(TransferEvent::Done{std::nullopt, "c.bin"});
    event(UiEvent::SessionEnded{"peer_ended"});
    EXPECT_EQ(bar(), "Arquivo enviado: c.bin");
    technician_joins();
    const Texts shown = bars_during(30s);
    EXPECT_EQ(shown, Texts{kWatching});
}

}  // namespace
