// Requests to this computer on the home window's status bar: "Aceitar"
// answers only what the person could read there, a few requests wait and the
// others are answered, who is watching keeps its turns under a stream of
// requests, and a requester asking again is the same request. Driven through
// the home view's mouse rules, the engine's events and the tick, with a fake
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "identity.h"
#include "mac/home_layout.h"
#include "test_app_rig.h"

namespace {

using app_rig::AppTest;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr auto kReadable = app::kRequestReadable;
constexpr auto kShown = app::kNoticeShown;
constexpr auto kStep = app_rig::kTickStep;
const std::string kWatching = "0|1|Encerrar|O técnico Ana (111 222 333) está vendo e controlando esta tela.";

std::string asking(const std::string& from) {
    return fmt::format("3|2|Recusar|O técnico {} quer acessar este computador.", identity::format_id(from));
}

struct Requests : AppTest {
    Requests() {
        tick();
        ui->take();
    }
    // The status bar after one tick.
    std::string bar() {
        tick();
        return status();
    }
    void asks(const std::string& session, const std::string& from) {
        event(UiEvent::IncomingRequest{session, from});
    }
    // The left button goes down on one of the bar's buttons as the home view
    // takes it, stays down for `held` of ticks (with `meanwhile` at its start),
    // and comes up there; the tick runs what the release asked for.
    void press(std::uint8_t code, std::chrono::milliseconds held = 90ms, const std::function<void()>& meanwhile = {}) {
        app::refresh_home_status(state);
        const auto& r = code == hit::kAccept ? home::layout::kAccept : home::layout::kSecondary;
        const double x = r.x + 10, y = r.y + 10;
        edit_home([&](HomeState& h) { (void)home::mouse_down(h, x, y, 1, clock->now()); });
        if (meanwhile) meanwhile();
        pass(held);
        std::optional<UiAction> action;
        edit_home([&](HomeState& h) { action = home::mouse_up(h, x, y).action; });
        if (action) appkit::post_action(*action);
        tick();
    }
    int brought_forward() {
        const Texts calls = ui->take();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "show_home(true)"));
    }
};

TEST_F(Requests, AceitarAcceptsOnlyARequestThatStoodOnTheBarForAMoment) {
    const struct {
        std::chrono::milliseconds after;
        bool accepted;
    } cases[] = {{0ms, false}, {500ms, false}, {kReadable - 15ms, false}, {kReadable, true}, {3s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        state = start(std::nullopt);
        asks("s1", "111222333");
        EXPECT_EQ(brought_forward(), 1) << "shown at once";
        pass(c.after);
        press(hit::kAccept);
        EXPECT_EQ(commands(), c.accepted ? Texts{"Answer s1 true"} : Texts{});
        EXPECT_EQ(status(), c.accepted ? "1|0||Aguardando a conexão com o servidor..." : asking("111222333"))
            << "a press too early leaves the request where it was";
    }
    // "Recusar" refuses at once.
    asks("s2", "444555666");
    press(hit::kSecondary);
    EXPECT_EQ(commands(), Texts{"Answer s2 false"});
}

// The sequence: a technician asks, a stranger asks from a fresh ID
// every 0.5 s, and the person presses "Aceitar" a second after the
// technician's request showed.
TEST_F(Requests, AStrangersStreamCannotTakeTheClickMeantForTheTechnician) {
    asks("tech", "111222333");
    for (int i = 0; i < 2; ++i) {
        pass(500ms);
        asks(fmt::format("x{}", i), fmt::format("90000000{}", i));
    }
    EXPECT_EQ(bar(), asking("111222333")) << "the stranger waits";
    press(hit::kAccept);
    EXPECT_EQ(commands(), Texts{"Answer tech true"});
    EXPECT_EQ(bar(), asking("900000000")) << "then asks in turn";
    press(hit::kAccept);
    EXPECT_EQ(commands(), Texts{}) << "but is not accepted by a press the moment it took the bar";
}

TEST_F(Requests, NothingTakesTheBarFromAPressUnderWay) {
    // A request withdrawn just after it showed: the next one waits out the
    // moment before it takes the bar, and a press then leaves it there.
    asks("a", "111111111");
    pass(500ms);
    asks("b", "222222222");
    pass(400ms);
    event(UiEvent::IncomingCancelled{"a"});
    EXPECT_EQ(bar(), "1|0||Aguardando a conexão com o servidor...");
    pass(100ms);
    EXPECT_EQ(bar(), asking("222222222"));
    pass(200ms);
    press(hit::kAccept);
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(status(), asking("222222222"));
    pass(kReadable);
    press(hit::kAccept);
    EXPECT_EQ(commands(), Texts{"Answer b true"});

    // Withdrawn under a press that began too early: the one that waits stays
    // off the bar until the button comes up, and nothing is accepted.
    asks("c", "333333333");
    asks("d", "444444444");
    pass(300ms);
    press(hit::kAccept, 2s, [&] { engine.send(UiEvent::IncomingCancelled{"c"}); });
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(status(), asking("444444444")) << "after the release";
    pass(kReadable);

    // While a technician watches, a request's turn ends only once the press
    // on it is over: the press that began in time accepts it.
    technician_joins();
    pass(kShown);
    EXPECT_EQ(bar(), asking("444444444"));
    pass(kShown - 500ms);
    press(hit::kAccept, 2s);
    EXPECT_EQ(commands(), Texts{"Answer d true"});

    // "Recusar" held while its request is withdrawn: the bar comes back to who
    // is watching, and the release does not end the technician's session.
    asks("e", "555555555");
    pass(kShown);
    EXPECT_EQ(bar(), asking("555555555"));
    press(hit::kSecondary, 500ms, [&] { engine.send(UiEvent::IncomingCancelled{"e"}); });
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(state.host_sessions.size(), 1u);
    EXPECT_EQ(status(), kWatching);
}

TEST_F(Requests, AFewWaitEveryOtherIsAnsweredAndARequesterAskingAgainIsTheSameRequest) {
    asks("a1", "111111111");
    for (const char* id : {"222222222", "333333333", "444444444"}) asks(std::string("w") + id[0], id);
    EXPECT_EQ(commands(), Texts{});
    EXPECT_EQ(state.waiting_requests.size(), app::kRequestsWaiting);
    asks("e", "555555555");
    EXPECT_EQ(commands(), Texts{"Answer e false"}) << "no room: answered at once";
    EXPECT_EQ(brought_forward(), 1);

    // The one on the bar asks again: its older session is refused, and the
    // newer one is what the person already read.
    pass(600ms);
    asks("a2", "111111111");
    EXPECT_EQ(commands(), Texts{"Answer a1 false"});
    EXPECT_EQ(brought_forward(), 0) << "not brought forward again";
    // So is one that waits, keeping its place.
    asks("w2b", "222222222");
    EXPECT_EQ(commands(), Texts{"Answer w2 false"});
    asks("w2b", "222222222");
    EXPECT_EQ(commands(), Texts{}) << "the same session again is nothing new";
    EXPECT_EQ(state.waiting_requests.front().session, "w2b");
    pass(kReadable - 600ms);
    press(hit::kAccept);
    EXPECT_EQ(commands(), Texts{"Answer a2 true"}) << "read for its moment, asked again or not";

    // The others in the order they came, each brought forward as it shows.
    EXPECT_EQ(bar(), asking("222222222"));
    pass(kReadable);
    press(hit::kSecondary);
    EXPECT_EQ(commands(), Texts{"Answer w2b false"});
    EXPECT_EQ(bar(), asking("333333333"));
    EXPECT_EQ(brought_forward(), 2);
    EXPECT_TRUE(ui->urgent);

    // A lost server connection takes them all, with nobody left to answer.
    event(UiEvent::ServerStatus{"Online", ServerState::Online});
    event(UiEvent::ServerStatus{"Sem conexão: fim", ServerState::Offline});
    EXPECT_FALSE(state.incoming_request);
    EXPECT_TRUE(state.waiting_requests.empty());
    EXPECT_EQ(commands(), Texts{});
    app::refresh_home_status(state);
    EXPECT_FALSE(ui->urgent);
}

// The stream with a technician watching: a request every 2 s for
// 40 s, sampled 41 times as the issue did, and followed tick by tick for how
// long each thing holds the bar.
TEST_F(Requests, WhoIsWatchingKeepsItsTurnsUnderAStreamOfRequests) {
    const struct {
        const char* what;
        bool fresh_ids;
        std::size_t refused;
    } cases[] = {
        // All but the one asked and the few that wait.
        {"fresh IDs", true, 20 - 1 - app::kRequestsWaiting},
        // Each older session of the one asked.
        {"the same ID", false, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state = start(std::nullopt);
        technician_joins();
        ui->take();
        int asked = 0;
        auto next_ask = 0ms;
        app_rig::BarTurns turns;
        for (auto t = 0ms; t < 40s; t += kStep) {
            if (t >= next_ask) {
                const std::string from = c.fresh_ids ? std::to_string(700000000 + asked) : "700000000";
                asks(fmt::format("s{}", asked++), from);
                next_ask += 2s;
            }
            const std::string now = bar();
            const bool watching = now == kWatching;
            if (!watching) {
                EXPECT_TRUE(now.starts_with("3|2|Recusar|O técnico 700 000 0")) << now;
            }
            turns.add(watching, kStep, t % 975ms == 0ms);
            clock->advance(kStep);
        }
        ASSERT_EQ(asked, 20);
        ASSERT_EQ(turns.samples, 42);
        // Before: 0 of 41; each request took the bar from who is watching.
        EXPECT_GE(turns.watching_samples, 18) << "of " << turns.samples;
        ASSERT_GE(turns.runs.size(), 6u);
        turns.expect_turns(kShown, kStep);
        const Texts sent = commands();
        EXPECT_EQ(std::size_t(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.ends_with(" false"); })),
                  c.refused);
        EXPECT_EQ(sent.size(), c.refused) << "nothing accepted";
        EXPECT_EQ(brought_forward(), 1) << "the one asked, once, however often it comes back";
    }
}

}  // namespace
