/*
 * Checks how a host answers a technician's request for administrator elevation. Rig stores each
 * answer body in spawned instead of starting a thread, so most tests run that body by hand and
 * then check the frames sent, the notices raised and the flags left behind. The fixture clears
 * net::ELEVATION_ASKED before and after each test, since every answer body sets it.
 */
#include <gtest/gtest.h>

#include "dispatch_rig.h"

namespace {

using namespace dispatch_rig;
using Effects = std::vector<std::string>;

const Bytes kRequest{23};
const Bytes kDeclined{24, 0};
const std::string kUac = "Notice: O técnico pediu acesso de administrador. Confirme o aviso do Windows (UAC).";
const std::string kFailed = "Notice: A elevação a administrador foi cancelada ou falhou.";

struct Elevation : ::testing::Test {
    Elevation() { net::ELEVATION_ASKED = false; }
    ~Elevation() override { net::ELEVATION_ASKED = false; }
};

TEST_F(Elevation, TwoRequestsGiveOneAnswerToTheTechnicianWhoAsked) {
    Rig rig(true, Host, {1, 2});
    ASSERT_TRUE(rig.feed(from_slot(2, kRequest)));
    ASSERT_TRUE(rig.feed(from_slot(2, kRequest)));
    // s->elevation_asked absorbs the second request while an answer is under way. The body puts it
    // back to 0, so a later request spawns a new body.
    ASSERT_EQ(rig.spawned.size(), 1u) << "the second request came while the answer was under way";
    rig.spawned.front()();
    EXPECT_TRUE(net::ELEVATION_ASKED);
    EXPECT_EQ(rig.s->elevation_asked, 0);
    // With slots in use, the declined answer is prefixed with 31 and the asking slot, 2, so only
    // that technician receives it.
    EXPECT_EQ(rig.effects(), (Effects{"send " + hex(cat(Bytes{31, 2}, kDeclined)), kUac, kFailed, "answer thread"}));

    // Once answered, a new request starts a new answer.
    ASSERT_TRUE(rig.feed(from_slot(1, kRequest)));
    ASSERT_EQ(rig.spawned.size(), 2u);
    rig.spawned.back()();
    EXPECT_EQ(rig.sent(), (std::vector<Bytes>{cat(Bytes{31, 1}, kDeclined)}));
}

TEST_F(Elevation, OneTechnicianGetsTheBareAnswer) {
    Rig rig(false, Host, {std::nullopt});
    ASSERT_TRUE(rig.feed(kRequest));
    ASSERT_EQ(rig.spawned.size(), 1u);
    rig.spawned.front()();
    EXPECT_EQ(rig.sent(), (std::vector<Bytes>{kDeclined}));
}

TEST_F(Elevation, ResetBeforeTheAnswerGivesNone) {
    Rig rig(true, Host, {1});
    ASSERT_TRUE(rig.feed(from_slot(1, kRequest)));
    ASSERT_EQ(rig.spawned.size(), 1u);
    net::reset_session(*rig.s);
    // The body still asks the user, but its session is gone: nothing is sent and only the first
    // notice is raised.
    rig.spawned.front()();
    EXPECT_TRUE(net::ELEVATION_ASKED) << "the user is still asked for the permissions";
    EXPECT_EQ(rig.s->elevation_asked, 0);
    EXPECT_EQ(rig.sent(), std::vector<Bytes>{});
    std::vector<std::string> events;
    for (const auto& e : testing_support::drain(rig.rx)) events.push_back(describe(e));
    EXPECT_EQ(events, Effects{kUac}) << "no failure notice for a session that is over";
}

TEST_F(Elevation, NoConnectionNoAnswer) {
    Rig rig(false, Host, {std::nullopt});
    ASSERT_TRUE(rig.feed(kRequest));
    {
        rig.s->connection.clear();
    }
    rig.spawned.front()();
    EXPECT_EQ(rig.sent(), std::vector<Bytes>{});
}

TEST_F(Elevation, AThreadThatCannotStartLeavesLaterRequestsAnswerable) {
    Rig rig(false, Host, {std::nullopt});
    bool refuse = true;
    rig.spawn = [&](std::function<void()> body) {
        // A thread that cannot start must leave elevation_asked at 0, or every later request would
        // look as if an answer were already under way.
        if (refuse) return false;
        rig.spawned.push_back(std::move(body));
        return true;
    };
    ASSERT_TRUE(rig.feed(kRequest));
    EXPECT_EQ(rig.s->elevation_asked, 0);
    refuse = false;
    ASSERT_TRUE(rig.feed(kRequest));
    EXPECT_EQ(rig.spawned.size(), 1u);
}

TEST_F(Elevation, RealThreadAnswers) {
    Rig rig(false, Host, {std::nullopt});
    ASSERT_TRUE(net::handle_peer_message(rig.p.conn, rig.s, kRequest, rig.tx));
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        UiEvent e;
        ASSERT_EQ(rig.rx.recv_for(std::chrono::seconds(5), e), RecvStatus::Item);
        seen.push_back(describe(e));
    }
    EXPECT_EQ(seen, (Effects{kUac, kFailed}));
    // The answer is queued right after the second notice; wait for it.
    const auto frames = rig.p.frames(1, std::chrono::seconds(5));
    ASSERT_EQ(frames.size(), 1u);
    // Without slots, the answer is the bare declined message.
    EXPECT_EQ(frames[0], (std::pair<std::uint8_t, Bytes>{2, kDeclined}));
    EXPECT_TRUE(net::ELEVATION_ASKED);
}

}  // namespace
