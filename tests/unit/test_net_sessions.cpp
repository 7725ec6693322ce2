/*
 * Drives the message loop with relay messages through MessageLoopTest: text() handles one relay
 * JSON message and returns the UI events it raised, and wire() drains the frames sent since its
 * last call. Most tests pin down one rule. A session_started counts only if this computer accepted
 * that session for that peer, through note_accepted, a right password or the user's accept. A
 * connect_result counts only if it answers a connect noted with note_connect. Anything else raises
 * no event, sends nothing and is logged at a bounded rate. Other tests cover several technicians
 * sharing one stream, AcceptedSessions on its own, direct links given up when hosting and viewing
 * overlap, and link notices arriving after their session.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>

#include "eventually.h"
#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "net_fixture.h"
#include "session_shared.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Events;

// The bytes each newly started session sends first, to a technician or to the computer being
// viewed, compared as they stand.
const Bytes kFeatureBits{27, 0, 0, 0, 0};

// The expected chat frame for one technician: 31 and its slot, then a named chat line from the
// fixed sender.
Bytes chat_to(std::uint8_t slot, const std::string& text) {
    Bytes out{31, slot};
    Bytes line = msgs::named_chat_message("Palvero", text);
    out.insert(out.end(), line.begin(), line.end());
    return out;
}

// Keeps the inject channel's receiver so tests can see key releases queued for injection.
struct Sessions : testing_support::MessageLoopTest {
    Sender<InjectItem> inj_tx;
    Receiver<InjectItem> inj_rx;

    Sessions() {
        std::tie(inj_tx, inj_rx) = make_channel<InjectItem>();
        start(std::make_shared<SessionShared>(make_shared_settings(Settings{}), inj_tx, system_clock()));
        inj_tx.reset();
    }

    // The relay's start of a session this computer answered with "accept".
    std::string started(int slot, const std::string& session, const std::string& peer, const std::string& alias = "") {
        // Records the accept before building the relay's message, so the start is taken rather
        // than ignored as forged.
        net::note_accepted(*shared, session, peer);
        return R"({"type":"session_started","slot":)" + std::to_string(slot) + R"(,"session":")" + session +
               R"(","peer":")" + peer + R"(","peerAlias":")" + alias + R"(","token":"t"})";
    }
    std::string ended(const std::string& session, const std::string& reason = "") {
        return R"({"type":"ended","session":")" + session + R"(","reason":")" + reason + R"("})";
    }
    // The relay's answer to this computer's "connect" for the target.
    Events answered(const std::string& target, const std::string& result) {
        // Notes the connect first, so the result counts as the answer to it.
        net::note_connect(*shared, target);
        return text(result);
    }
    // Like answered, but returns only whether handling succeeded and leaves the events in rx for
    // the test to read.
    bool handled_answer(const std::string& target, const std::string& result) {
        net::note_connect(*shared, target);
        return static_cast<bool>(loop->handle_text(result));
    }
};

TEST_F(Sessions, AcceptedConnectResultOpensAViewerSession) {
    auto events =
        answered("987654321", R"({"type":"connect_result","accept":true,"target":"987654321","token":"t","session":"s1"})");
    EXPECT_EQ(events, Events{"SessionStarted: s1 987654321 '' viewer"});
    auto frames = wire();
    // {6, 2} goes first, then the feature bits.
    ASSERT_EQ(frames.size(), 2u) << "exactly two messages";
    EXPECT_EQ(frames[0], (std::pair<std::uint8_t, Bytes>{2, {6, 2}}));
    EXPECT_EQ(frames[1], (std::pair<std::uint8_t, Bytes>{2, kFeatureBits}));
    ASSERT_NE(shared->viewer.get(), nullptr);
    EXPECT_EQ(shared->viewer.current().session, "s1");
}

TEST_F(Sessions, SessionStartedEventSharesTheViewerRecord) {
    ASSERT_TRUE(handled_answer("999888777", R"({"type":"connect_result","accept":true,"target":"999888777","session":"s1"})"));
    auto e = rx.try_recv();
    ASSERT_TRUE(e);
    const auto* s = e->as<UiEvent::SessionStarted>();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->as_viewer);
    // The event points at the very viewer record that SessionShared holds.
    EXPECT_EQ(s->viewer, shared->viewer.get());
}

TEST_F(Sessions, AcceptedButUnsendableEndsTheSession) {
    // Closing the outbox makes the viewer's first sends fail, so handling fails and no viewer is
    // left behind.
    net::outbox_close(*p.conn->outbox);
    net::note_connect(*shared, "999888777");
    auto st = loop->handle_text(R"({"type":"connect_result","accept":true,"target":"999888777","session":"s1"})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "conexão encerrada");
    EXPECT_EQ(shared->viewer.get(), nullptr);
}

TEST_F(Sessions, RefusedOutdatedWithNewerLatest) {
    auto events = answered("987654321", R"({"type":"connect_result","accept":false,"reason":"outdated","target":"987654321",)"
                                        R"("latest":"0.18.0","update_sha256":"Palvero-Remote.zip=)" +
                                            std::string(64, 'C') + R"(","update_url":"u"})");
    // The update event is raised before the refusal.
    EXPECT_EQ(events, (Events{"UpdateAvailable: '0.18.0' '" + std::string(64, 'c') + "' 'u'",
                              "ConnectRefused: 987654321 outdated"}));
    EXPECT_TRUE(shared->outdated);
    // Now every request is answered "outdated", even with the right password.
    text(R"({"type":"incoming","session":"h1","from":"111222333","password":"abc234"})");
    auto sent = wire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].second.begin(), sent[0].second.end()),
              R"({"type":"answer","session":"h1","reason":"outdated"})");
}

TEST_F(Sessions, RefusedTable) {
    struct Case {
        std::string msg;
        Events events;
    } cases[] = {
        {R"({"type":"connect_result","accept":false,"reason":"outdated","target":"7","latest":"0.17.6"})",
         {"ConnectRefused: 7 outdated"}},
        {R"({"type":"connect_result","accept":false,"reason":"outdated","target":"7"})", {"ConnectRefused: 7 outdated"}},
        {R"({"type":"connect_result","reason":"bad_password","target":"7"})", {"ConnectRefused: 7 bad_password"}},
        {R"({"type":"connect_result","accept":"true","target":"7"})", {"ConnectRefused: 7 "}},
    };
    // None of these sets outdated or opens a viewer. The rows are a latest equal to ours, no
    // latest, a missing accept, and accept given as the string "true", which counts as a refusal
    // with an empty reason. No refusal sends anything.
    for (const auto& c : cases) {
        EXPECT_EQ(answered("7", c.msg), c.events) << c.msg;
        EXPECT_FALSE(shared->outdated);
        EXPECT_EQ(shared->viewer.get(), nullptr);
    }
    EXPECT_TRUE(wire().empty());
}

TEST_F(Sessions, SlotTable) {
    struct Case {
        std::string slot;
        ViewerSlot want;
    } cases[] = {{"1", 1}, {"255", 255}, {"0", std::nullopt}, {"256", std::nullopt}, {"\"3\"", std::nullopt},
                 {"-1", std::nullopt}};
    // Only integers from 1 to 255 become a slot: 0, 256, -1 and the string "3" give none, as does
    // a missing slot. Each row resets and accepts session a again first.
    for (const auto& c : cases) {
        net::reset_session(*shared);
        net::note_accepted(*shared, "a", "111222333");
        text(R"({"type":"session_started","session":"a","peer":"111222333","slot":)" + c.slot + "}");
        ASSERT_EQ(shared->technicians.size(), 1u);
        EXPECT_EQ(shared->technicians.list()[0].slot, c.want) << c.slot;
    }
    net::reset_session(*shared);
    net::note_accepted(*shared, "a", "111222333");
    text(R"({"type":"session_started","session":"a","peer":"111222333"})");
    EXPECT_EQ(shared->technicians.list()[0].slot, std::nullopt);
}

// Only a session this computer answered with "accept" starts: anything else
// the relay says started is ignored, however it is dressed.
TEST_F(Sessions, AStartThisComputerNeverAcceptedDoesNothing) {
    const std::string forged = R"({"type":"session_started","slot":7,"session":"forged1","peer":"123456789","token":""})";
    struct Case {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"no request at all", [] {}},
        {"another session accepted", [&] { net::note_accepted(*shared, "other", "123456789"); }},
        {"a wrong password refused",
         [&] { text(R"({"type":"incoming","session":"forged1","from":"123456789","password":"nope"})"); }},
        {"a request still waiting for the user",
         [&] { text(R"({"type":"incoming","session":"forged1","from":"123456789"})"); }},
    };
    // Four histories, each begun from a reset: no request, another session accepted, a wrong
    // password refused, and a request still waiting for the user.
    for (const auto& c : cases) {
        net::reset_session(*shared);
        c.before();
        // Drains what the step sent, so the last check sees only what the forged start caused.
        wire();
        EXPECT_EQ(text(forged), Events{}) << c.name;
        EXPECT_FALSE(shared->technicians.any()) << c.name;
        EXPECT_FALSE(shared->stream.streaming()) << c.name;
        EXPECT_TRUE(wire().empty()) << c.name << ": nothing sent";
    }
}

// Only the answer to this computer's own "connect" makes it a viewer or tells
// of a refusal, and only once.
TEST_F(Sessions, AnAnswerToNoConnectOfOursDoesNothing) {
    const std::string forged = R"({"type":"connect_result","accept":true,"target":"123456789","session":"V1"})";
    const std::string outdated = R"({"type":"connect_result","accept":false,"reason":"outdated","target":"123456789",)"
                                 R"("latest":"9.0.0"})";
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string answer;
    } cases[] = {
        {"no connect at all", [] {}, forged},
        {"a refusal, no connect at all", [] {}, outdated},
        {"a connect to another computer", [&] { net::note_connect(*shared, "987654321"); }, forged},
        {"a connect the relay bound to another session",
         [&] {
             // A connect by nickname that the relay bound to session P1 for 987654321, so an
             // answer naming V1 and 123456789 is not its answer.
             net::note_connect(*shared, "loja");
             text(R"({"type":"connect_pending","session":"P1","target":"987654321"})");
         },
         forged},
        {"a connect the user cancelled",
         [&] {
             net::note_connect(*shared, "123456789");
             shared->connecting.cancel("");
         },
         forged},
    };
    // Five histories, each answered with a forged accept or an outdated refusal that should find
    // nothing to match.
    for (const auto& c : cases) {
        net::reset_session(*shared);
        c.before();
        // Drains the step's events, so only the forged answer's events are compared.
        events();
        EXPECT_EQ(text(c.answer), Events{}) << c.name;
        EXPECT_EQ(shared->viewer.get(), nullptr) << c.name;
        EXPECT_FALSE(shared->outdated) << c.name;
        EXPECT_FALSE(loop->suppressing()) << c.name;
        EXPECT_TRUE(wire().empty()) << c.name << ": nothing sent";
    }
    // Each one logged: the first line at once, the others counted.
    loop->flush_log(true);
    EXPECT_EQ(*logged, (std::vector<std::string>{
                           "resposta de conexão ignorada: 123456789 (sessão V1) não responde a um pedido deste computador",
                           "resposta de conexão ignorada: mais 4 vezes no último minuto"}));
}

TEST_F(Sessions, TheAnswerToOurConnectCountsOnce) {
    const std::string accepted = R"({"type":"connect_result","accept":true,"target":"987654321","session":"V1"})";
    EXPECT_EQ(answered("987654321", accepted), Events{"SessionStarted: V1 987654321 '' viewer"});
    const auto viewer = shared->viewer.get();
    wire();
    // A repeat of the accepted answer, and then a refusal, find no connect waiting and change
    // nothing.
    EXPECT_EQ(text(accepted), Events{}) << "a second answer";
    EXPECT_EQ(text(R"({"type":"connect_result","accept":false,"reason":"busy","target":"987654321"})"), Events{});
    EXPECT_EQ(shared->viewer.get(), viewer) << "the session goes on as it was";
    EXPECT_TRUE(wire().empty());

    // By nickname: the relay names the session it made for it, then the computer it found.
    net::reset_session(*shared);
    net::note_connect(*shared, "loja");
    // connect_pending ties the nickname's connect to session V2 and computer 987654321, and the
    // result must then match both.
    EXPECT_EQ(text(R"({"type":"connect_pending","session":"V2","target":"987654321"})"), Events{"ConnectPending: V2"});
    EXPECT_EQ(text(R"({"type":"connect_result","accept":true,"target":"987654321","session":"V2"})"),
              Events{"SessionStarted: V2 987654321 '' viewer"});
    // Two connects in a row: the relay withdrew the first, so only the second's answer counts.
    net::reset_session(*shared);
    net::note_connect(*shared, "987654321");
    net::note_connect(*shared, "loja");
    text(R"({"type":"connect_pending","session":"V5","target":"987654321"})");
    text(R"({"type":"connect_pending","session":"V6","target":"555444333"})");
    // The second connect replaced the first, so V5's answer no longer matches.
    EXPECT_EQ(text(R"({"type":"connect_result","accept":true,"target":"987654321","session":"V5"})"), Events{});
    EXPECT_EQ(text(R"({"type":"connect_result","accept":true,"target":"555444333","session":"V6"})"),
              Events{"SessionStarted: V6 555444333 '' viewer"});
    // Refused at once, before any session: the relay alone knows the nickname's computer.
    net::reset_session(*shared);
    net::note_connect(*shared, "loja");
    // With no pending session yet, a refusal for a nickname connect is taken whatever target it
    // names.
    EXPECT_EQ(text(R"({"type":"connect_result","accept":false,"reason":"busy","target":"987654321"})"),
              Events{"ConnectRefused: 987654321 busy"});
    // A refusal after the request waited names the computer, not the session.
    net::note_connect(*shared, "987654321");
    text(R"({"type":"connect_pending","session":"V4","target":"987654321"})");
    // After connect_pending, the refusal carries no session key and is matched by its target.
    EXPECT_EQ(text(R"({"type":"connect_result","accept":false,"reason":"timeout","target":"987654321"})"),
              Events{"ConnectRefused: 987654321 timeout"});
}

// An accept is for one request: the technician who asked, until the relay
// starts that session or the request is withdrawn.
TEST_F(Sessions, AnAcceptStartsOnlyTheSessionOfTheTechnicianWhoAsked) {
    struct Case {
        const char* name;
        std::string request;                 // the "incoming"
        std::function<void()> user_answers;  // for a request without a password
    } cases[] = {
        {"the password", R"({"type":"incoming","session":"s1","from":"111111111","password":"abc234"})", [] {}},
        {"the user's Aceitar", R"({"type":"incoming","session":"s1","from":"111111111"})",
         [&] { EXPECT_TRUE(net::note_user_accepted(*shared, "s1")); }},
    };
    // In each row, 111111111 is accepted for s1, then 222222222 claims s1 and is ignored, and
    // 111111111 can still start it.
    for (const auto& c : cases) {
        net::reset_session(*shared);
        text(c.request);
        c.user_answers();
        wire();
        EXPECT_EQ(text(R"({"type":"session_started","slot":1,"session":"s1","peer":"222222222"})"), Events{}) << c.name;
        EXPECT_FALSE(shared->technicians.any()) << c.name;
        EXPECT_FALSE(shared->stream.streaming()) << c.name;
        EXPECT_TRUE(wire().empty()) << c.name;
        EXPECT_EQ(text(R"({"type":"session_started","slot":1,"session":"s1","peer":"111111111"})"),
                  Events{"SessionStarted: s1 111111111 '' host"})
            << c.name << ": the technician who asked still gets in";
    }
    loop->flush_log(true);
    // Two rows give one ignored start each: one line is logged at once and one is counted.
    EXPECT_EQ(*logged, (std::vector<std::string>{
                           "início de sessão ignorado: a sessão s1 (técnico 222222222) não foi aceita por este computador",
                           "início de sessão ignorado: mais 1 vez no último minuto"}));
}

TEST_F(Sessions, AWithdrawnRequestTakesItsAcceptWithIt) {
    const std::string start = R"({"type":"session_started","slot":1,"session":"s1","peer":"111111111"})";
    struct Case {
        const char* name;
        std::function<void()> steps;
    } cases[] = {
        {"accepted for its password, then withdrawn",
         [&] {
             text(R"({"type":"incoming","session":"s1","from":"111111111","password":"abc234"})");
             EXPECT_EQ(text(R"({"type":"incoming_cancelled","session":"s1"})"), Events{"IncomingCancelled: s1"});
         }},
        {"accepted by the user, then withdrawn",
         [&] {
             text(R"({"type":"incoming","session":"s1","from":"111111111"})");
             EXPECT_TRUE(net::note_user_accepted(*shared, "s1"));
             text(R"({"type":"incoming_cancelled","session":"s1"})");
         }},
        {"withdrawn, then accepted by the user",
         [&] {
             text(R"({"type":"incoming","session":"s1","from":"111111111"})");
             text(R"({"type":"incoming_cancelled","session":"s1"})");
             // The user's accept comes after the withdrawal and is refused.
             EXPECT_FALSE(net::note_user_accepted(*shared, "s1"));
         }},
        // Without a session it is the request of the moment, as the desktop takes it.
        {"accepted by the user, then withdrawn without naming it",
         [&] {
             text(R"({"type":"incoming","session":"s1","from":"111111111"})");
             EXPECT_TRUE(net::note_user_accepted(*shared, "s1"));
             // A withdrawal with no session key cancels the request of the moment, and its event
             // carries an empty session.
             EXPECT_EQ(text(R"({"type":"incoming_cancelled"})"), Events{"IncomingCancelled: "});
         }},
    };
    // After any withdrawal the accept is gone: the start raises nothing, adds no technician,
    // starts no stream and sends nothing.
    for (const auto& c : cases) {
        net::reset_session(*shared);
        c.steps();
        wire();
        EXPECT_EQ(text(start), Events{}) << c.name;
        EXPECT_FALSE(shared->technicians.any()) << c.name;
        EXPECT_FALSE(shared->stream.streaming()) << c.name << ": nothing streams";
        EXPECT_TRUE(wire().empty()) << c.name << ": nothing sent";
    }
    // Another request's withdrawal leaves an accept alone.
    net::reset_session(*shared);
    text(R"({"type":"incoming","session":"s1","from":"111111111","password":"abc234"})");
    // A withdrawal naming s2 leaves s1's accept in place.
    text(R"({"type":"incoming_cancelled","session":"s2"})");
    EXPECT_EQ(text(start), Events{"SessionStarted: s1 111111111 '' host"});
}

TEST_F(Sessions, AnAcceptedSessionStartsOnce) {
    // Accepted for the right password: it starts; the same start again does nothing.
    text(R"({"type":"incoming","session":"s1","from":"311222333","password":"abc234"})");
    wire();
    EXPECT_EQ(text(R"({"type":"session_started","slot":1,"session":"s1","peer":"311222333"})"),
              Events{"SessionStarted: s1 311222333 '' host"});
    // The same session again, even with another slot, is ignored, because an accept starts one
    // session once.
    EXPECT_EQ(text(R"({"type":"session_started","slot":2,"session":"s1","peer":"311222333"})"), Events{});
    EXPECT_EQ(shared->technicians.size(), 1u);

    // A later technician of the same host follows the same rule.
    EXPECT_EQ(text(R"({"type":"session_started","slot":2,"session":"s2","peer":"222333444"})"), Events{});
    // The second technician needs an accept of its own. Once noted, it joins the running host
    // session instead of starting one.
    net::note_accepted(*shared, "s2", "222333444");
    EXPECT_EQ(text(R"({"type":"session_started","slot":2,"session":"s2","peer":"222333444"})"),
              Events{"TechnicianJoined: s2 222333444 ''"});
    EXPECT_EQ(shared->technicians.size(), 2u);
}

TEST(AcceptedSessions, EachAcceptStartsOneSessionWithinItsTime) {
    FakeClock clock;
    // Accepts expire 30 seconds after they are noted.
    net::AcceptedSessions accepted(30s);
    accepted.note("a", "111", clock.now());
    accepted.note("b", "222", clock.now());
    // take matches session and technician together and removes the match, so a second take fails.
    EXPECT_FALSE(accepted.take("c", "111", clock.now()));
    EXPECT_FALSE(accepted.take("a", "222", clock.now())) << "accepted for another technician";
    EXPECT_TRUE(accepted.take("a", "111", clock.now())) << "left for its own";
    EXPECT_FALSE(accepted.take("a", "111", clock.now())) << "once";
    clock.advance(30s);
    // At exactly 30 seconds, an accept is already too late.
    EXPECT_FALSE(accepted.take("b", "222", clock.now())) << "too late";

    // Bounded: the oldest waiting accept goes first, and an overlong session or ID is never noted.
    for (std::size_t i = 0; i <= net::AcceptedSessions::kMaxWaiting; ++i)
        accepted.note(std::to_string(i), "111", clock.now());
    // kMaxWaiting + 1 notes leave kMaxWaiting waiting, because the first, "0", was pushed out.
    EXPECT_EQ(accepted.size(), net::AcceptedSessions::kMaxWaiting);
    EXPECT_FALSE(accepted.take("0", "111", clock.now()));
    EXPECT_TRUE(accepted.take("1", "111", clock.now()));
    // One byte over kSessionBytes, and below that one over kIdBytes: neither is noted, so take
    // finds nothing.
    const std::string long_session(net::kSessionBytes + 1, 's');
    accepted.note(long_session, "111", clock.now());
    EXPECT_FALSE(accepted.take(long_session, "111", clock.now()));
    const std::string long_id(net::kIdBytes + 1, '1');
    accepted.note("x", long_id, clock.now());
    EXPECT_FALSE(accepted.take("x", long_id, clock.now()));
}

TEST(AcceptedSessions, TheUsersAcceptIsForTheRequesterAndGoesWithTheRequest) {
    FakeClock clock;
    net::AcceptedSessions accepted(30s);
    EXPECT_FALSE(accepted.accept_asked("a", clock.now())) << "nobody asked";
    // asked records which technician asked for each session before the user answers.
    accepted.asked("a", "111");
    accepted.asked("b", "222");
    // accept_asked succeeds once per asked request and makes it takeable by its requester alone.
    EXPECT_TRUE(accepted.accept_asked("a", clock.now()));
    EXPECT_FALSE(accepted.accept_asked("a", clock.now())) << "answered already";
    EXPECT_FALSE(accepted.take("a", "222", clock.now()));
    EXPECT_TRUE(accepted.take("a", "111", clock.now()));

    // Withdrawn before the user answers, or after the accept and before the start.
    accepted.withdraw("b");
    EXPECT_FALSE(accepted.accept_asked("b", clock.now()));
    accepted.asked("c", "333");
    ASSERT_TRUE(accepted.accept_asked("c", clock.now()));
    accepted.withdraw("c");
    EXPECT_FALSE(accepted.take("c", "333", clock.now()));
}

TEST_F(Sessions, TwoTechniciansOneStream) {
    // A key held under slot 9 before any technician arrives; the first start clears it.
    shared->held.track(std::uint8_t{9}, input::key_message(1, 1, false, false));
    // A peer ID above ours: this side only connects, so no "p2p" text goes out.
    EXPECT_EQ(text(started(1, "a", "311222333", "Ana")), Events{"SessionStarted: a 311222333 'Ana' host"});
    EXPECT_TRUE(shared->held.counts().empty()) << "the first technician starts with nothing held";
    ASSERT_TRUE(shared->stream.streaming());
    auto first = shared->stream.record();
    EXPECT_EQ(first->monitor_request, 255);
    EXPECT_EQ(sent_binaries(), std::vector<Bytes>{kFeatureBits});

    // The second technician joins the same stream, which is flagged to send everything afresh:
    // refresh, encoder reset, resync and cursor.
    EXPECT_EQ(text(started(2, "b", "222333444", "Bob")), Events{"TechnicianJoined: b 222333444 'Bob'"});
    EXPECT_EQ(shared->stream.record(), first) << "one stream for both";
    EXPECT_FALSE(first->stopped);
    EXPECT_TRUE(first->refresh);
    EXPECT_TRUE(first->encoder_reset);
    EXPECT_TRUE(first->resync);
    EXPECT_TRUE(first->cursor_resend);
    // The newcomer gets the feature bits; only the first technician hears of the newcomer.
    EXPECT_EQ(sent_binaries(), (std::vector<Bytes>{kFeatureBits, chat_to(1, "O técnico Bob (222 333 444) entrou na sessão.")}));
}

TEST_F(Sessions, WithoutSlotsNobodyHearsTheAnnouncements) {
    net::note_accepted(*shared, "a", "111222333");
    net::note_accepted(*shared, "b", "222333444");
    text(R"({"type":"session_started","session":"a","peer":"111222333"})");
    text(R"({"type":"session_started","session":"b","peer":"222333444"})");
    // Each technician still gets the feature bits. With no slots, though, no chat can be
    // addressed, so none is sent when b leaves.
    EXPECT_EQ(sent_binaries(), (std::vector<Bytes>{kFeatureBits, kFeatureBits}));
    EXPECT_EQ(text(ended("b")), Events{"TechnicianLeft: b"});
    EXPECT_TRUE(sent_binaries().empty());
}

TEST_F(Sessions, TechniciansLeaveOneByOne) {
    text(started(1, "a", "111222333"));
    text(started(2, "b", "222333444", "Bob"));
    text(started(3, "c", "333444555"));
    auto st = shared->stream.record();
    wire();
    // b's leaving is told to the slots still present, 1 and 3, in that order, and the stream goes
    // on.
    EXPECT_EQ(text(ended("b")), Events{"TechnicianLeft: b"});
    EXPECT_FALSE(st->stopped);
    EXPECT_EQ(sent_binaries(), (std::vector<Bytes>{chat_to(1, "O técnico Bob (222 333 444) saiu da sessão."),
                                              chat_to(3, "O técnico Bob (222 333 444) saiu da sessão.")}));
    ASSERT_EQ(shared->technicians.size(), 2u);
    // The remaining technicians keep their order.
    EXPECT_EQ(shared->technicians.list()[0].session, "a");
    EXPECT_EQ(shared->technicians.list()[1].session, "c");
    EXPECT_EQ(text(ended("zzz")), Events{}) << "an unknown session while technicians remain";
    EXPECT_EQ(text(ended("c")), Events{"TechnicianLeft: c"});
    // The last technician's leaving ends the host session with the relay's reason and stops the
    // stream.
    EXPECT_EQ(text(ended("a", "peer_offline")), Events{"SessionEnded: peer_offline"});
    EXPECT_TRUE(st->stopped);
    EXPECT_FALSE(shared->stream.streaming());
    EXPECT_FALSE(shared->technicians.any());
}

TEST_F(Sessions, LeavingRecorderIsReported) {
    text(started(1, "a", "111111111"));
    text(started(2, "b", "222222222"));
    (void)shared->wishes.set_recording(std::uint8_t{2}, true);
    shared->stream.record()->recording = true;
    // Slot 2 wanted recording and the stream is recording, so its leaving first reports recording
    // off.
    EXPECT_EQ(text(ended("b")), (Events{"RemoteRecording: false", "TechnicianLeft: b"}));
}

TEST_F(Sessions, LeavingTechnicianReleasesItsKeys) {
    text(started(1, "a", "111111111"));
    text(started(2, "b", "222222222"));
    shared->held.track(std::uint8_t{2}, input::key_message(0x2A, 0x10, false, false));
    text(ended("b"));
    auto item = inj_rx.try_recv();
    ASSERT_TRUE(item);
    // The release is the same key message with its third argument now true, queued for injection.
    EXPECT_EQ(item->message, input::key_message(0x2A, 0x10, true, false));
}

TEST_F(Sessions, EndedOnAViewerResets) {
    answered("999888777", R"({"type":"connect_result","accept":true,"target":"999888777","session":"s1"})");
    EXPECT_EQ(text(R"({"type":"ended","reason":"timeout"})"), Events{"SessionEnded: timeout"})
        << "without a session key it still ends the viewer's session";
    EXPECT_EQ(shared->viewer.get(), nullptr);
    // The reset leaves generation at 1.
    EXPECT_EQ(shared->generation, 1u);
}

TEST_F(Sessions, HostAndViewerAtOnceViewerEndDoesNotLeaveTheWindowOpen) {
    text(started(1, "a", "111222333"));
    text(started(2, "b", "222333444"));
    answered("999888777", R"({"type":"connect_result","accept":true,"target":"999888777","session":"v1"})");
    auto st = shared->stream.record();
    wire();
    // With a viewer running, an unknown session's end is ignored too.
    EXPECT_EQ(text(ended("nobody")), Events{});
    EXPECT_NE(shared->viewer.get(), nullptr);
    EXPECT_EQ(text(ended("v1", "peer_offline")), Events{"SessionEnded: peer_offline"});
    EXPECT_EQ(shared->viewer.get(), nullptr);
    EXPECT_TRUE(st->stopped) << "every session is reset, as the viewer's own End does";
    EXPECT_FALSE(shared->technicians.any());
    std::vector<std::string> sent;
    for (auto& [op, b] : wire())
        if (op == 1) sent.emplace_back(b.begin(), b.end());
    // Ending the viewer resets everything, so each technician's session is ended with the relay,
    // in the order they started.
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"end","session":"a"})", R"({"type":"end","session":"b"})"}));
}

// Our ID is 123456789: against "000000001" this side would listen and
// announce itself with a "p2p" text, against a larger one it only connects.
const std::string kViewerAccepted =
    R"({"type":"connect_result","accept":true,"target":"000000001","token":"tv","session":"v1"})";

// Keeps the frames of kind 1 as strings; in these tests they are the relay's JSON messages.
std::vector<std::string> texts_of(const std::vector<testing_support::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& [op, b] : frames)
        if (op == 1) out.emplace_back(b.begin(), b.end());
    return out;
}

// A link adopted by the session now running, carrying its traffic.
struct AdoptedLink {
    UniqueFd far;
    std::shared_ptr<p2p::DirectLink> link = std::make_shared<p2p::DirectLink>();
    Receiver<Bytes> frames;

    // Builds a direct link over a local socket pair and hands it to both the connection and
    // shared->link. It then waits until the connection reports the link up.
    explicit AdoptedLink(testing_support::MessageLoopTest& t) {
        auto state = p2p::new_state("t", p2p::kListener, t.p.conn, nullptr);
        int sv[2];
        // If the socket pair cannot be made, the constructor returns early and the caller's
        // direct_link_up check fails.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        far.reset(sv[1]);
        auto [tx, rx] = make_channel<Bytes>();
        link->frames = std::move(tx);
        frames = std::move(rx);
        state->socket.reset(sv[0]);
        state->link = link;
        ws7::set_direct_link(*t.p.conn, link);
        t.shared->link.replace(state);
        // The link takes over only once the earlier frames have left, so they are drained before
        // waiting.
        t.wire();
        (void)testing_support::eventually([&] { return ws7::direct_link_up(*t.p.conn); });
    }
};

TEST_F(Sessions, ViewingWhileHostingGivesUpTheTechniciansLinkAndSetsUpNone) {
    shared->multi = true;
    text(started(1, "a", "311222333"));
    AdoptedLink l(*this);
    ASSERT_TRUE(ws7::direct_link_up(*p.conn));

    // Starting to view closes the technician's link and marks its state given up, rather than
    // setting up a link for the viewer.
    EXPECT_EQ(answered("000000001", kViewerAccepted), Events{"SessionStarted: v1 000000001 '' viewer"});
    EXPECT_TRUE(l.link->closed);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
    ASSERT_TRUE(shared->link.state());
    EXPECT_TRUE(shared->link.state()->given_up) << "no set-up for the viewer session; the given-up one stays to its end";
    const auto frames = wire();
    EXPECT_TRUE(texts_of(frames).empty()) << "nothing announced";
    EXPECT_EQ(frames.size(), 2u) << "the viewer's first messages went to the relay";
    // A reply to the technician goes through the relay, wrapped for it alone.
    net::send_to_slot(*p.conn, 1, Bytes{19, 'x'});
    EXPECT_EQ(sent_binaries(), (std::vector<Bytes>{{31, 1, 19, 'x'}}));
    EXPECT_FALSE(l.frames.try_recv()) << "nothing of either session over the technician's link";
}

TEST_F(Sessions, ATechnicianWhileViewingGivesUpTheViewersLinkAndSetsUpNone) {
    ASSERT_TRUE(handled_answer(
        "311222333", R"({"type":"connect_result","accept":true,"target":"311222333","token":"tv","session":"v1"})"));
    // Drains the viewer's SessionStarted event.
    events();
    {
        // A set-up still running is given up as well.
        auto attempt = shared->link.state();
        ASSERT_TRUE(attempt);
        // Hosting while the viewer's set-up is still running gives that set-up up and starts none.
        EXPECT_EQ(text(started(1, "a", "000000001")), Events{"SessionStarted: a 000000001 '' host"});
        EXPECT_TRUE(attempt->given_up);
        EXPECT_EQ(shared->link.state(), attempt) << "no new set-up replaced it";
        EXPECT_TRUE(texts_of(wire()).empty()) << "nothing announced";
    }
    // Second part: the same case, but with a link already adopted by the viewer session.
    net::reset_session(*shared);
    ASSERT_TRUE(handled_answer(
        "311222333", R"({"type":"connect_result","accept":true,"target":"311222333","token":"tv","session":"v2"})"));
    events();
    AdoptedLink l(*this);
    ASSERT_TRUE(ws7::direct_link_up(*p.conn));
    EXPECT_EQ(text(started(1, "b", "000000001")), Events{"SessionStarted: b 000000001 '' host"});
    // The viewer's link is closed and its state is kept as given up.
    EXPECT_TRUE(l.link->closed);
    ASSERT_TRUE(shared->link.state());
    EXPECT_TRUE(shared->link.state()->given_up);
    EXPECT_EQ(sent_binaries(), std::vector<Bytes>{kFeatureBits}) << "the technician's first message went to the relay";
    EXPECT_FALSE(l.frames.try_recv()) << "nothing of the host session over the viewer's link";
}

TEST_F(Sessions, TheLastTechnicianLeavingAViewingComputerEndsTheHostSessionOnly) {
    shared->multi = true;
    text(started(1, "a", "311222333"));
    answered("000000001", kViewerAccepted);
    auto st = shared->stream.record();
    auto viewer = shared->viewer.get();
    const auto generation = shared->generation.load();
    shared->held.track(std::uint8_t{1}, input::key_message(0x2A, 0x10, false, false));
    (void)shared->wishes.set_recording(std::uint8_t{1}, true);
    st->recording = true;
    auto own_send = std::make_shared<transfer::OutgoingTransfer>(100);
    auto send = std::make_unique<CurrentSend>();
    send->transfer = own_send;
    send->slot = std::nullopt;  // the viewer session's own send
    shared->sends.replace(std::move(send));
    wire();

    // Only the host side is reset: recording is reported off, the stream stops, capability returns
    // to 0 and the held key is released.
    EXPECT_EQ(text(ended("a", "peer_ended")), (Events{"RemoteRecording: false", "TechnicianLeft: a"}));
    EXPECT_TRUE(st->stopped);
    EXPECT_FALSE(shared->stream.streaming());
    EXPECT_FALSE(shared->technicians.any());
    EXPECT_EQ(shared->capability, 0);
    auto release = inj_rx.try_recv();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->message, input::key_message(0x2A, 0x10, true, false));
    // The viewer session goes on, with its send, and the relay is told nothing.
    EXPECT_EQ(shared->viewer.get(), viewer);
    EXPECT_EQ(shared->viewer.current().session, "v1");
    // generation is unchanged, the viewer's own send is not cancelled, and nothing goes to the
    // relay.
    EXPECT_EQ(shared->generation, generation);
    EXPECT_FALSE(own_send->cancelled);
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(text(ended("v1")), Events{"SessionEnded: "});
    EXPECT_EQ(shared->viewer.get(), nullptr);
}

TEST_F(Sessions, WithoutSlotsTheLastTechnicianEndsBothAndTheRelayHearsOfTheViewerSession) {
    net::note_accepted(*shared, "a", "311222333");
    text(R"({"type":"session_started","session":"a","peer":"311222333"})");
    answered("000000001", kViewerAccepted);
    wire();
    // Without a slot, the last technician's end ends both sessions, and the relay is told end for
    // v1.
    EXPECT_EQ(text(ended("a")), Events{"SessionEnded: "});
    EXPECT_EQ(shared->viewer.get(), nullptr);
    EXPECT_FALSE(shared->stream.streaming());
    EXPECT_EQ(texts_of(wire()), std::vector<std::string>{R"({"type":"end","session":"v1"})"});
}

TEST_F(Sessions, SecondTechnicianGivesUpARunningSetUp) {
    text(started(1, "a", "111111111"));
    auto attempt = p2p::new_state("t", p2p::kListener, p.conn, nullptr);
    // A set-up attempt still running when a second technician arrives.
    shared->link.replace(attempt);
    text(started(2, "b", "222222222"));
    EXPECT_TRUE(attempt->given_up);
    EXPECT_EQ(shared->link.state(), attempt) << "the set-up ends by itself; the reset closes it";
}

TEST_F(Sessions, SecondTechnicianGivesUpAnAdoptedLinkToo) {
    text(started(1, "a", "111111111"));
    auto state = p2p::new_state("t", p2p::kListener, p.conn, nullptr);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd far(sv[1]);
    auto link = std::make_shared<p2p::DirectLink>();
    auto [frames_tx, frames_rx] = make_channel<Bytes>();
    link->frames = std::move(frames_tx);
    state->socket.reset(sv[0]);
    state->link = link;
    ws7::set_direct_link(*p.conn, link);
    shared->link.replace(state);
    // The link takes over once the session start's messages have left for the relay.
    wire();
    (void)testing_support::eventually([&] { return ws7::direct_link_up(*p.conn); });
    ASSERT_TRUE(ws7::direct_link_up(*p.conn));

    text(started(2, "b", "222222222"));
    // The second technician closes the link and clears the connection's handle. The state itself
    // is only given up, not stopped.
    EXPECT_TRUE(link->closed);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
    EXPECT_EQ(ws7::direct_link(*p.conn), nullptr) << "the handle is let go: its writer ends this side's direction";
    EXPECT_TRUE(state->given_up);
    EXPECT_FALSE(state->stopped) << "what the technician sent before it saw the end is still read";
    EXPECT_EQ(shared->link.state(), state) << "kept until the session ends";
    // The frames now reach every technician through the relay.
    wire();
    // With the link gone, slot 2's frame is wrapped and sent through the relay.
    net::send_to_slot(*p.conn, 2, Bytes{11, 1});
    EXPECT_EQ(sent_binaries(), (std::vector<Bytes>{{31, 2, 11, 1}}));
    // The session's end cuts what is left of the link.
    net::reset_session(*shared);
    // The reset stops the state and shuts its socket down, so the far end reads end of stream.
    EXPECT_TRUE(state->stopped);
    char c;
    EXPECT_EQ(::recv(far.get(), &c, 1, MSG_DONTWAIT), 0) << "the link's socket is shut down";
}

TEST_F(Sessions, ResetAndSessionStartDoNotInterleave) {
    // transition() returns a held lock, and handle_text for a start blocks on it until the lock is
    // released.
    auto hold = shared->transition();  // a reset under way
    auto starting = std::async(std::launch::async, [&] { return loop->handle_text(started(1, "a", "111111111")); });
    // After 100 ms the start is still waiting and has changed nothing.
    EXPECT_EQ(starting.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(shared->technicians.any());
    EXPECT_FALSE(shared->stream.streaming());
    hold.unlock();
    ASSERT_TRUE(starting.get());
    EXPECT_TRUE(shared->stream.streaming());
}

// A link's news reaches the person while the link's session goes on, and
// never after that session's end: the relay's "ended" and the link's own
// notice come in either order, and the next session may already run.
TEST_F(Sessions, ALinksNewsIsToldOnlyWhileItsSessionGoesOn) {
    const std::string up = "Notice: " + std::string(net::kLinkUpNotice);
    const std::string down = "Notice: " + std::string(net::kLinkDownNotice);
    const auto first_technician = [&] { text(started(1, "a", "111111111")); };
    // Ends a and starts b, so a new host session is running when the old link's notice arrives.
    const auto next_technician = [&] {
        text(ended("a"));
        text(started(1, "b", "222222222"));
    };
    const auto viewer_session = [&] { answered("000000001", kViewerAccepted); };
    // In each row the session starts, then runs its steps, then the link's notice arrives; told is
    // whether the up or down notice should be raised.
    const struct {
        const char* name;
        std::function<void()> session;  // the link's session begins
        std::function<void()> then;     // what comes before the link's notice
        bool up;
        bool told;
    } cases[] = {
        {"a technician's link goes down while he watches", first_technician, [] {}, false, true},
        {"a technician's link comes up", first_technician, [] {}, true, true},
        {"the viewer's link goes down while it views", viewer_session, [] {}, false, true},
        {"down after the session's end", first_technician, [&] { text(ended("a")); }, false, false},
        {"down after the end, the next technician watching", first_technician, next_technician, false, false},
        {"up after the end, the next technician watching", first_technician, next_technician, true, false},
        {"the viewer's link down after its end, a technician watching since", viewer_session,
         [&] {
             text(ended("v1"));
             text(started(1, "b", "222222222"));
         },
         false, false},
    };
    for (const auto& c : cases) {
        c.session();
        // A weak pointer, so the notice names the link's state without keeping it alive.
        const std::weak_ptr<p2p::DirectLinkState> link = shared->link.state();
        ASSERT_FALSE(link.expired()) << c.name;
        c.then();
        (void)events();
        // The notice is handled only after the row's steps, so a session that ended, or was
        // followed by another, must not hear it.
        ASSERT_TRUE(loop->handle(net::SessionInput{net::LinkNotice{c.up, link}})) << c.name;
        const Events got = events();
        const bool told = std::find(got.begin(), got.end(), c.up ? up : down) != got.end();
        EXPECT_EQ(told, c.told) << c.name;
        // Resets and drains between rows, so each row starts with no session.
        net::reset_session(*shared);
        (void)events();
        wire();
    }
}

}  // namespace
