#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "lock_order.h"
#include "net.h"
#include "net_fixture.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Events;

struct Control : testing_support::MessageLoopTest {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SettingsRef settings = make_shared_settings(Settings{});

    Control() { start(std::make_shared<SessionShared>(settings, Sender<InjectItem>{}, clock)); }

    // A relay message, after what makes it look like an answer to something of ours.
    struct Relayed {
        std::string msg;
        std::function<void()> before;
    };
    // Nothing of it reaches the desktop or the relay, no session starts, and
    // the log says once why.
    void expect_ignored(const Relayed& c, std::string_view why) {
        net::reset_session(*shared);
        shared->connecting.clear();
        c.before();
        logged->clear();
        const std::string head = c.msg.substr(0, 70);
        EXPECT_EQ(text(c.msg), Events{}) << head;
        EXPECT_TRUE(wire().empty()) << head;
        EXPECT_FALSE(shared->technicians.any()) << head;
        ASSERT_EQ(logged->size(), 1u) << head;
        EXPECT_NE(logged->front().find(why), std::string::npos) << logged->front();
        EXPECT_LT(logged->front().size(), 200u);
        clock->advance(timeouts::kLogRepeats);  // each case's line is written at once
    }
};

TEST_F(Control, IncomingMatrix) {
    const std::string bad = R"({"type":"answer","session":"s1","reason":"bad_password"})";
    const std::string ok = R"({"type":"answer","session":"s1","accept":true})";
    const std::string outdated = R"({"type":"answer","session":"s1","reason":"outdated"})";
    const std::string request = "IncomingRequest: s1 from 987654321";
    const std::string wrong = "Notice: 987 654 321 tentou acessar com a senha errada.";
    const std::string old =
        "Notice: 987 654 321 tentou acessar, mas esta versão está desatualizada: atualize o Palvero Remote para "
        "aceitar conexões.";
    struct Case {
        bool outdated;
        std::string fixed;
        std::string password;  // JSON fragment after "from", may be empty for no key
        std::vector<std::string> answers;
        Events events;
    } cases[] = {
        {true, "", R"(,"password":"abc234")", {outdated}, {old}},
        {true, "", "", {outdated}, {old}},
        {false, "", R"(,"password":"abc234")", {ok}, {}},
        {false, "fixo!", R"(,"password":"fixo!")", {ok}, {}},
        {false, "fixo!", R"(,"password":"abc234")", {ok}, {}},
        {false, "", R"(,"password":"nope")", {bad}, {wrong}},
        {false, "", R"(,"password":"ABC234")", {bad}, {wrong}},
        {false, "", R"(,"password":" abc234")", {bad}, {wrong}},
        {false, "fixo!", R"(,"password":"fixo")", {bad}, {wrong}},
        {false, "", R"(,"password":"")", {}, {request}},
        {false, "x", R"(,"password":"")", {}, {request}},
        {false, "", "", {}, {request}},
        {false, "x", "", {}, {request}},
        {false, "", R"(,"password":null)", {}, {request}},
    };
    for (const auto& c : cases) {
        shared->outdated = c.outdated;
        settings->s.fixed_password = c.fixed;
        const std::string msg = R"({"type":"incoming","session":"s1","from":"987654321")" + c.password + "}";
        EXPECT_EQ(text(msg), c.events) << msg;
        EXPECT_EQ(sent_texts(), c.answers) << msg;
    }
}

// What the host answers and shows for a stream of requests. Only a checked
// wrong password shows "tentou acessar com a senha errada.".
struct Answered {
    std::size_t accepted = 0, refused = 0, rejected = 0, asked_user = 0, checked_wrong = 0, told = 0;
};

constexpr const char* kRefusing =
    "Notice: Muitas tentativas de acesso: novos pedidos estão sendo recusados enquanto as tentativas "
    "continuarem.";

struct Guessing : Control {
    void request(const std::string& from, const std::string& password, bool with_key = true,
                 const std::string& session = "s") {
        const std::string msg = R"({"type":"incoming","session":")" + session + R"(","from":")" + from + R"(")" +
                                (with_key ? R"(,"password":")" + password + R"(")" : "") + "}";
        ASSERT_TRUE(loop->handle_text(msg));
    }
    // What the requests since the last call got.
    Answered take() {
        Answered a;
        for (const auto& e : events()) {
            if (e.find("tentou acessar com a senha errada.") != std::string::npos) ++a.checked_wrong;
            if (e == kRefusing) ++a.told;
            if (e.rfind("IncomingRequest: ", 0) == 0) ++a.asked_user;
        }
        for (const auto& t : sent_texts()) {
            if (t.find(R"("accept":true)") != std::string::npos) ++a.accepted;
            if (t.find(R"("reason":"bad_password")") != std::string::npos) ++a.refused;
            if (t.find(R"("reason":"rejected")") != std::string::npos) ++a.rejected;
        }
        return a;
    }
};

TEST_F(Guessing, ABurstOfWrongPasswordsGetsThirtyChecksAMinute) {
    // 1,000 wrong passwords, a fresh ID every 4, all within one minute.
    for (int i = 0; i < 1000; ++i) {
        request(std::to_string(100000000 + i / 4), "guess" + std::to_string(i));
        clock->advance(50ms);
    }
    Answered a = take();
    EXPECT_EQ(a.refused, 1000u) << "each is answered";
    EXPECT_EQ(a.checked_wrong, 30u) << "but at most 30 are checked";
    EXPECT_EQ(a.told, 1u) << "and the user is told once";
    RecordProperty("checked", std::to_string(a.checked_wrong));

    // Still within the minute of the first failures: even the right password is refused...
    request("999000111", "abc234");
    a = take();
    EXPECT_EQ(a.accepted, 0u);
    EXPECT_EQ(a.refused, 1u);
    EXPECT_EQ(a.told, 0u) << "told already";
    // ... but a request without a password still reaches the user.
    request("999000111", "");
    request("999000112", "", false);
    EXPECT_EQ(take().asked_user, 2u);

    // Once the minute is over, the right password gets in.
    clock->advance(60s);
    request("999000111", "abc234");
    a = take();
    EXPECT_EQ(a.accepted, 1u);
    EXPECT_EQ(a.refused, 0u);
}

TEST_F(Guessing, FiveWrongFromOneIdRefuseThatIdForAMinute) {
    for (int i = 0; i < 5; ++i) request("123123123", "wrong");
    EXPECT_EQ(take().checked_wrong, 5u);
    clock->advance(30s);
    request("123123123", "abc234");  // refused unchecked, right as it is
    request("123123123", "");        // and it cannot nag the user instead
    Answered a = take();
    EXPECT_EQ(a.accepted, 0u);
    EXPECT_EQ(a.refused, 1u);
    EXPECT_EQ(a.rejected, 1u) << "a request without a password is refused as the user's Recusar is";
    EXPECT_EQ(a.asked_user, 0u);
    EXPECT_EQ(a.checked_wrong, 0u);
    EXPECT_EQ(a.told, 1u);

    // Another ID that has not failed gets in meanwhile, and may ask the user.
    request("456456456", "abc234");
    request("456456456", "");
    a = take();
    EXPECT_EQ(a.accepted, 1u);
    EXPECT_EQ(a.asked_user, 1u);

    // A minute after its failures the ID is checked again; a new limit is told again.
    clock->advance(30s);
    request("123123123", "abc234");
    EXPECT_EQ(take().accepted, 1u);
    for (int i = 0; i < 6; ++i) request("123123123", "wrong");
    a = take();
    EXPECT_EQ(a.checked_wrong, 5u);
    EXPECT_EQ(a.told, 1u);
}

// A guesser sending one wrong password every 2 s from a fresh ID, 30 a
// minute, while the real technician, who got in before, tries its right
// password every 6 s.
TEST_F(Guessing, GuessersFromFreshIdsDoNotKeepOutATechnicianWhoGotIn) {
    const std::string technician = "311222333";
    request(technician, "abc234");
    ASSERT_EQ(take().accepted, 1u);
    // Each try has a session of its own, so that its answer can be told apart.
    std::size_t tries = 0;
    for (int half_seconds = 0; half_seconds <= 300; ++half_seconds) {
        const int ms = half_seconds * 500;
        if (ms % 2000 == 0) request(std::to_string(500000000 + ms), "guess");
        if (ms >= 63000 && ms <= 147000 && (ms - 63000) % 6000 == 0) {
            request(technician, "abc234", true, "try" + std::to_string(++tries));
        }
        if (ms == 100500) request("999888777", "abc234", true, "newcomer");  // right, but never got in before
        clock->advance(500ms);
    }
    std::size_t got_in = 0, newcomer_in = 0;
    for (const auto& t : sent_texts()) {
        if (t.find(R"("accept":true)") == std::string::npos) continue;
        if (t.find(R"("session":"try)") != std::string::npos) ++got_in;
        if (t.find(R"("session":"newcomer")") != std::string::npos) ++newcomer_in;
    }
    const Events shown = events();
    EXPECT_EQ(tries, 15u);
    EXPECT_EQ(got_in, 15u) << "the technician got in every time";
    EXPECT_EQ(newcomer_in, 0u) << "the limit still holds for every other ID";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), kRefusing), 1);
    RecordProperty("technician_in", std::to_string(got_in) + " of " + std::to_string(tries));

    // Its own limit still applies: five wrong passwords, and it is refused too.
    for (int i = 0; i < 5; ++i) request(technician, "wrong");
    EXPECT_EQ(take().checked_wrong, 5u) << "checked although the guessers hold the limit";
    request(technician, "abc234");
    const Answered a = take();
    EXPECT_EQ(a.accepted, 0u);
    EXPECT_EQ(a.refused, 1u);
}

// The issue's stranger: a request without a password every 0.5 s from a
// fresh ID, for a minute. At most 30 reach the person, the others are refused
// as "Recusar" is, the person is told once as for wrong passwords, and none
// of it keeps out a password, a technician who got in, or the next minute.
TEST_F(Guessing, RequestsWithoutAPasswordAreLimitedAsGuessesAre) {
    const std::string technician = "311222333";
    request(technician, "", false, "first");
    ASSERT_EQ(take().asked_user, 1u);
    net::note_accepted(*shared, "first", technician);  // as the user's accept notes it
    text(R"({"type":"session_started","session":"first","peer":"311222333"})");
    ASSERT_TRUE(shared->technicians.any());
    net::reset_session(*shared);
    (void)wire();  // what its start sent
    clock->advance(60s);

    for (int i = 0; i < 120; ++i) {
        request(std::to_string(600000000 + i), "", i % 2 == 0, "x" + std::to_string(i));
        if (i == 100) {
            request("999888777", "abc234", true, "password");
            request(technician, "", false, "again");
        }
        clock->advance(500ms);
    }
    Answered a = take();
    EXPECT_EQ(a.asked_user, 30u + 1) << "the first 30 and the technician who got in";
    EXPECT_EQ(a.rejected, 90u) << "each is answered";
    EXPECT_EQ(a.refused, 0u) << "none is told its password was wrong";
    EXPECT_EQ(a.accepted, 1u) << "a password is still checked";
    EXPECT_EQ(a.told, 1u);
    RecordProperty("asked_user", std::to_string(a.asked_user));

    // One ID asks five times a minute at most.
    clock->advance(60s);
    for (int i = 0; i < 6; ++i) request("123123123", "", false, "n" + std::to_string(i));
    a = take();
    EXPECT_EQ(a.asked_user, 5u);
    EXPECT_EQ(a.rejected, 1u);
    EXPECT_EQ(a.told, 1u) << "a new limit is told again";
    request("456456456", "");
    EXPECT_EQ(take().asked_user, 1u) << "another ID meanwhile";
}

// A field longer than it can be makes the whole message ignored: nothing of
// it reaches the desktop or the relay, and the log says so once.
TEST_F(Control, FieldsLongerThanTheyCanBeIgnoreTheMessage) {
    const std::string id10(10, '1'), long_session(65, 's'), long_name(65, 'n');
    const std::string two_mb(2 << 20, '7');
    const Relayed cases[] = {
        {R"({"type":"incoming","session":")" + two_mb + R"(","from":")" + two_mb + R"(","password":""})", [] {}},
        {R"({"type":"incoming","session":"s1","from":")" + id10 + R"("})", [] {}},
        {R"({"type":"incoming","session":")" + long_session + R"(","from":"111222333","password":"abc234"})", [] {}},
        {R"({"type":"incoming_cancelled","session":")" + long_session + R"("})", [] {}},
        {R"({"type":"connect_pending","session":")" + long_session + R"("})",
         [&] { net::note_connect(*shared, "111222333"); }},
        {R"({"type":"connect_result","accept":false,"reason":"busy","target":")" + long_name + R"("})",
         [&] { net::note_connect(*shared, long_name); }},
        {R"({"type":"session_started","session":"s1","peer":"111222333","peerAlias":")" + long_name + R"("})",
         [&] { net::note_accepted(*shared, "s1", "111222333"); }},
        {R"({"type":"ended","session":")" + long_session + R"("})", [&] { (void)shared->viewer.start(viewer::new_shared(), ""); }},
        {R"({"type":"presence","online":")" + std::string(net::kPresenceBytes + 1, '1') + R"("})",
         [&] { shared->presence_asked.note({std::string(net::kPresenceBytes + 1, '1')}, clock->now()); }},
    };
    for (const auto& c : cases) expect_ignored(c, "ignorada: o campo");
    (void)shared->viewer.start(viewer::new_shared(), "");
    text(R"({"type":"ended","session":")" + long_session + R"("})");
    EXPECT_NE(shared->viewer.get(), nullptr) << "the overlong end ended nothing";

    // At their bounds they are the relay's.
    net::reset_session(*shared);
    const std::string session64(64, 's'), name64(64, 'n');
    EXPECT_EQ(text(R"({"type":"incoming","session":")" + session64 + R"(","from":"111222333"})"),
              Events{"IncomingRequest: " + session64 + " from 111222333"});
    net::note_accepted(*shared, session64, "111222333");
    EXPECT_EQ(text(R"({"type":"session_started","session":")" + session64 +
                   R"(","peer":"111222333","peerAlias":")" + name64 + R"("})"),
              Events{"SessionStarted: " + session64 + " 111222333 '" + name64 + "' host"});
}

// A field that names a computer by its ID is nine digits, or nothing of the
// message is kept, shown or answered: a zero-width space or a direction
// control fits in nine bytes beside six digits. What a connect named may be a
// nickname, and a refusal names it as asked.
TEST_F(Control, IdFieldsThatAreNoIdIgnoreTheMessage) {
    const std::string zwsp = "111\u200b111", rlo = "111\u202e111", bom = "\ufeff111111";
    ASSERT_EQ(std::string("111\xE2\x80\x8B" "111").size(), net::kIdBytes);
    const Relayed cases[] = {
        {R"({"type":"incoming","session":"s1","from":")" + zwsp + R"("})", [] {}},
        {R"({"type":"incoming","session":"s1","from":")" + rlo + R"(","password":"errada"})", [] {}},
        {R"({"type":"incoming","session":"s1","from":")" + bom + R"(","password":"abc234"})", [] {}},
        {R"({"type":"incoming","session":"s1","from":"12345678a"})", [] {}},
        {R"({"type":"incoming","session":"s1","from":"1"})", [] {}},
        {R"({"type":"incoming","session":"s1"})", [] {}},
        {R"({"type":"incoming","session":"s1","from":111222333})", [] {}},
        {R"({"type":"session_started","session":"s1","peer":")" + zwsp + R"("})",
         [&] { net::note_accepted(*shared, "s1", zwsp); }},
        {R"({"type":"session_started","session":"s1","peer":""})", [&] { net::note_accepted(*shared, "s1", ""); }},
        {R"({"type":"connect_result","accept":true,"target":")" + rlo + R"(","session":"v1"})",
         [&] { net::note_connect(*shared, "casa"); }},
        {R"({"type":"connect_result","accept":true,"session":"v1"})", [&] { net::note_connect(*shared, "casa"); }},
        {R"({"type":"connect_pending","session":"v1","target":")" + zwsp + R"("})",
         [&] { net::note_connect(*shared, "111222333"); }},
    };
    for (const auto& c : cases) {
        expect_ignored(c, "não é um ID de nove dígitos");
        EXPECT_EQ(shared->viewer.get(), nullptr) << c.msg;
    }

    // More of them within the minute are counted on the first one's line.
    logged->clear();
    for (int i = 0; i < 20; ++i) text(R"({"type":"incoming","session":"s)" + std::to_string(i) + R"(","from":")" + zwsp + R"("})");
    EXPECT_EQ(*logged, std::vector<std::string>{"mensagem \"incoming\" ignorada: o campo \"from\" não é um ID de nove dígitos"});

    // What a connect named, refused: an ID or a nickname, shown as the desktop shows names.
    net::reset_session(*shared);
    net::note_connect(*shared, "casa");
    EXPECT_EQ(text(R"({"type":"connect_result","accept":false,"reason":"offline","target":"casa"})"),
              Events{"ConnectRefused: casa offline"});
    net::note_connect(*shared, "111222333");
    EXPECT_EQ(text(R"({"type":"connect_pending","session":"v2"})"), Events{"ConnectPending: v2"})
        << "a connect_pending that names no computer is the relay's";
    // And nine digits are an ID.
    EXPECT_EQ(text(R"({"type":"incoming","session":"s1","from":"011222333"})"),
              Events{"IncomingRequest: s1 from 011222333"});
}

// A relay that sends the same ignored message over and over gets one line of
// it at once and one count a minute, so the real sessions' lines stay.
TEST_F(Control, RepeatedIgnoredMessagesAreCountedOnceAMinute) {
    const std::string forged = R"({"type":"session_started","session":"f","peer":"123456789"})";
    for (int i = 0; i < 600; ++i) {
        text(forged);
        text(R"({"type":"presence","online":"111"})");
        clock->advance(50ms);
    }
    EXPECT_EQ(*logged, (std::vector<std::string>{
                           "início de sessão ignorado: a sessão f (técnico 123456789) não foi aceita por este computador",
                           "resposta de presença ignorada: não responde a nenhuma consulta feita"}));
    ASSERT_TRUE(loop->log_due());
    EXPECT_GT(*loop->log_due(), clock->now());
    clock->advance(*loop->log_due() - clock->now());
    loop->flush_log();
    EXPECT_EQ(std::vector<std::string>(logged->begin() + 2, logged->end()),
              (std::vector<std::string>{"início de sessão ignorado: mais 599 vezes no último minuto",
                                        "resposta de presença ignorada: mais 599 vezes no último minuto"}));
    EXPECT_FALSE(loop->log_due()) << "nothing left to count";
}

TEST_F(Control, IncomingAnswerThatCannotBeQueuedEndsTheSession) {
    net::outbox_close(*p.conn->outbox);
    auto st = loop->handle_text(R"({"type":"incoming","session":"s1","from":"111222333","password":"abc234"})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "conexão encerrada");
    EXPECT_TRUE(loop->handle_text(R"({"type":"incoming","session":"s1","from":"111222333"})")) << "no answer to queue";
}

TEST_F(Control, PongMatchesOnlyTheLastPing) {
    shared->ping.sent(5, clock->now());
    clock->advance(42ms);
    EXPECT_EQ(text(R"({"type":"pong","seq":4})"), Events{});
    EXPECT_EQ(text(R"({"type":"pong"})"), Events{});
    EXPECT_EQ(text(R"({"type":"pong","seq":"5"})"), Events{});
    EXPECT_EQ(text(R"({"type":"pong","seq":5})"), Events{"ServerStatus(1): Online · ping 42 ms"});
    (void)shared->viewer.start(viewer::new_shared(), "");
    EXPECT_EQ(text(R"({"type":"pong","seq":5})"), Events{"ServerStatus(1): Online · ping 42 ms"});
    EXPECT_EQ(shared->viewer.get()->ping_ms, 42u);
}

TEST_F(Control, NoPingCarriesSequenceZero) {
    EXPECT_EQ(text(R"({"type":"pong","seq":0})"), Events{});
}

TEST_F(Control, ErrorAfterAnOutdatedRefusalIsNotShown) {
    net::note_connect(*shared, "1");
    text(R"({"type":"connect_result","accept":false,"reason":"outdated","target":"1"})");
    EXPECT_TRUE(loop->suppressing());
    EXPECT_EQ(text("not json"), Events{});
    EXPECT_TRUE(loop->suppressing()) << "a text that is not JSON leaves it";
    EXPECT_EQ(text(R"({"type":"error","error":"versão antiga"})"), Events{});
    EXPECT_FALSE(loop->suppressing());
    EXPECT_EQ(text(R"({"type":"error","error":"x"})"), Events{"Notice: Servidor: x"});
}

TEST_F(Control, AnyOtherMessageClearsTheSuppression) {
    for (const char* between : {R"({"type":"whatever"})", R"({"type":7})", R"({"type":"pong","seq":99})",
                                R"({"type":"connect_result","accept":false,"reason":"busy","target":"1"})"}) {
        net::note_connect(*shared, "1");
        text(R"({"type":"connect_result","accept":false,"reason":"outdated","target":"1"})");
        net::note_connect(*shared, "1");
        text(between);
        EXPECT_EQ(text(R"({"type":"error","error":"x"})"), Events{"Notice: Servidor: x"}) << between;
    }
}

TEST_F(Control, TheDirectLinksOwnNoticesClearTheSuppressionToo) {
    for (const bool up : {true, false}) {
        net::note_connect(*shared, "1");
        text(R"({"type":"connect_result","accept":false,"reason":"outdated","target":"1"})");
        ASSERT_TRUE(loop->suppressing());
        ASSERT_TRUE(loop->handle(net::SessionInput{net::LinkNotice{up}}));
        EXPECT_FALSE(loop->suppressing()) << (up ? "p2p_up" : "p2p_down");
        (void)events();
        EXPECT_EQ(text(R"({"type":"error","error":"x"})"), Events{"Notice: Servidor: x"}) << (up ? "p2p_up" : "p2p_down");
    }
}

TEST_F(Control, ServerErrorTextIsMadeHarmless) {
    auto got = text(R"({"type":"error","error":"a\nb\u001b[31m)" + std::string(500, 'z') + "\"}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find('\n'), std::string::npos);
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
    EXPECT_EQ(got[0].rfind("Notice: Servidor: a\\nb\\x1b[31m", 0), 0u);
    EXPECT_LE(got[0].size(), std::string("Notice: Servidor: ").size() + 300 + 3);
}

TEST_F(Control, SmallNotifications) {
    EXPECT_EQ(text(R"({"type":"incoming_cancelled","session":"s9"})"), Events{"IncomingCancelled: s9"});
    net::note_connect(*shared, "987654321");
    EXPECT_EQ(text(R"({"type":"connect_pending","session":"s8"})"), Events{"ConnectPending: s8"});
    net::note_connect(*shared, "987654321");
    EXPECT_EQ(text(R"({"type":"connect_pending"})"), Events{"ConnectPending: "});
}

TEST_F(Control, PresenceKeepsEveryPiece) {
    const auto asked = [&](std::vector<std::string> ids) { shared->presence_asked.note(std::move(ids), clock->now()); };
    asked({"111", "222"});
    EXPECT_EQ(text(R"({"type":"presence","online":"111,,222"})"), Events{"PresenceOnline: [111] [] [222]"});
    asked({" 1 "});
    EXPECT_EQ(text(R"({"type":"presence","online":" 1 "})"), Events{"PresenceOnline: [ 1 ]"});
    asked({"333"});
    EXPECT_EQ(text(R"({"type":"presence"})"), Events{"PresenceOnline: []"});
}

// An answer is shown only for a query that asked for every ID it names: a
// relay cannot fill the home window with lists of its own.
TEST_F(Control, PresenceNobodyAskedForIsDropped) {
    std::string fifty_one;
    for (int i = 0; i < 51; ++i) fifty_one += (i ? "," : "") + std::to_string(100000000 + i);
    struct Case {
        const char* name;
        std::vector<std::string> asked;  // empty: no query
        std::string online;
        bool shown;
    } cases[] = {
        {"no query", {}, "111", false},
        {"an ID nobody asked for", {"111", "222"}, "111,999", false},
        {"only asked IDs", {"111", "222"}, "222", true},
        {"none online", {"111"}, "", true},
        {"more pieces than a query holds", {"100000000"}, fifty_one, false},
        {"a megabyte of commas", {"111"}, std::string(1 << 20, ','), false},
    };
    for (const auto& c : cases) {
        shared->presence_asked.clear();
        if (!c.asked.empty()) shared->presence_asked.note(c.asked, clock->now());
        const Events got = text(R"({"type":"presence","online":")" + c.online + R"("})");
        EXPECT_EQ(got.size(), c.shown ? 1u : 0u) << c.name;
    }
    // Answered once: the same answer again was asked by nobody.
    shared->presence_asked.clear();
    shared->presence_asked.note({"111"}, clock->now());
    EXPECT_EQ(text(R"({"type":"presence","online":"111"})"), Events{"PresenceOnline: [111]"});
    EXPECT_EQ(text(R"({"type":"presence","online":"111"})"), Events{});
    // A query the relay never answered goes stale.
    shared->presence_asked.note({"111"}, clock->now());
    clock->advance(timeouts::kPresenceAnswer);
    EXPECT_EQ(text(R"({"type":"presence","online":"111"})"), Events{});
}

TEST_F(Control, IgnoredTexts) {
    for (const char* t : {R"({"type":"hello","server":"x"})", R"({"type":"registered","error":"id_in_use"})",
                          R"({"type":"ping","seq":1})", R"({"session":"s"})", R"([1,2])", "",
                          R"({"type":"p2p","ips":"1.2.3.4","port":5})"}) {
        EXPECT_EQ(text(t), Events{}) << t;
    }
    EXPECT_TRUE(sent_texts().empty());
}

// The set-up of the session now running, whose link's news is told.
std::shared_ptr<p2p::DirectLinkState> session_link(SessionShared& shared) {
    auto state = p2p::new_state("t", p2p::kListener, nullptr, nullptr);
    shared.link.replace(state);
    return state;
}

TEST_F(Control, LinkTextsFromTheRelayAreNotLinkNotices) {
    (void)shared->viewer.start(viewer::new_shared(), "");
    const auto link = session_link(*shared);
    EXPECT_EQ(text(R"({"type":"p2p_up"})"), Events{});
    EXPECT_EQ(shared->viewer.get()->direct_link, 0);
    ASSERT_TRUE(loop->handle(net::LinkNotice{true, link}));
    EXPECT_EQ(events(), Events{"Notice: Conexão direta (P2P) ativa."});
    EXPECT_EQ(shared->viewer.get()->direct_link, 1);
    EXPECT_EQ(text(R"({"type":"p2p_down"})"), Events{});
    EXPECT_EQ(shared->viewer.get()->direct_link, 1);
    ASSERT_TRUE(loop->handle(net::LinkNotice{false, link}));
    EXPECT_EQ(events(), Events{"Notice: Conexão direta encerrada; usando o servidor."});
    EXPECT_EQ(shared->viewer.get()->direct_link, 0);
}

TEST_F(Control, LinkDownWithoutSessionHasNoNoticeButRefreshesAHostStream) {
    const auto link = session_link(*shared);
    loop->handle_link(net::LinkNotice{false, link});
    EXPECT_EQ(events(), Events{});
    auto st = stream::new_shared(0);
    shared->stream.start(StreamHandle(st));
    loop->handle_link(net::LinkNotice{false, link});
    EXPECT_EQ(events(), Events{"Notice: Conexão direta encerrada; usando o servidor."});
    EXPECT_TRUE(st->refresh);
    EXPECT_TRUE(st->resync);
    EXPECT_TRUE(st->cursor_resend);
}

// What the host sent into a link that ended is lost: a viewer asks for the
// screen again, through the relay, which also tells a host still on the
// link that its technician has left it. A host asks nothing.
TEST_F(Control, AViewerWhoseLinkEndedAsksForTheScreenThroughTheRelay) {
    loop->handle_link(net::LinkNotice{false});
    EXPECT_TRUE(sent_binaries().empty()) << "no session";
    shared->stream.start(StreamHandle(stream::new_shared(0)));
    loop->handle_link(net::LinkNotice{false});
    EXPECT_TRUE(sent_binaries().empty()) << "a host";
    (void)shared->viewer.start(viewer::new_shared(), "");
    loop->handle_link(net::LinkNotice{true});
    EXPECT_TRUE(sent_binaries().empty()) << "the link came up";
    loop->handle_link(net::LinkNotice{false});
    EXPECT_EQ(sent_binaries(), std::vector<Bytes>{Bytes{7}});
}

TEST_F(Control, ErrItemEndsTheSessionWithItsText) {
    auto st = loop->handle(WsMessage::make_err("o servidor fechou a conexão"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "o servidor fechou a conexão");
    EXPECT_TRUE(loop->handle(WsMessage::make_binary({7})));
}

TEST(P2pMessage, CandidatesAndPort) {
    auto parse = [](const char* t) { return net::parse_p2p(*json::parse_object(t)); };
    auto a = parse(R"({"type":"p2p","kind":"cands","ips":"10.0.0.1, 10.0.0.2","ip":"10.0.0.3","port":4000})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->candidates, (std::vector<std::string>{"10.0.0.1", " 10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(a->port, 4000);
    auto b = parse(R"({"type":"p2p","ips":"","ip":""})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->candidates, (std::vector<std::string>{""}));
    EXPECT_EQ(b->port, 0);
    auto top = parse(R"({"type":"p2p","ips":"1.1.1.1","port":65535})");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->port, 65535);
    EXPECT_FALSE(parse(R"({"type":"p2p","ips":"1.1.1.1","port":65536})")) << "never cut down to port 0";
    EXPECT_FALSE(parse(R"({"type":"p2p","ips":"1.1.1.1","port":70080})")) << "never cut down to port 4544";
}

TEST(DirectLinkEvents, BecomeTheirOwnItems) {
    auto [tx, rx] = make_channel<net::SessionInput>();
    const auto state = p2p::new_state("t", p2p::kListener, nullptr, nullptr);
    net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Up, {}, false, state});
    net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Data, {9, 9}});
    net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Data, {7}, true});
    net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Down, {}});
    auto up = rx.try_recv();
    auto host = rx.try_recv();
    auto viewer = rx.try_recv();
    auto down = rx.try_recv();
    ASSERT_TRUE(up && host && viewer && down);
    EXPECT_TRUE(std::get<net::LinkNotice>(*up).up);
    EXPECT_EQ(std::get<net::LinkNotice>(*up).of.lock(), state) << "it names the set-up whose link came up";
    // Never a relay message: those from a technician come wrapped, and a bare one is the viewed host's.
    EXPECT_EQ(std::get<net::LinkMessage>(*host).data, (Bytes{9, 9}));
    EXPECT_FALSE(std::get<net::LinkMessage>(*host).viewer_session);
    EXPECT_EQ(std::get<net::LinkMessage>(*viewer).data, (Bytes{7}));
    EXPECT_TRUE(std::get<net::LinkMessage>(*viewer).viewer_session);
    EXPECT_FALSE(std::get<net::LinkNotice>(*down).up);
}

// A link reports its start and its end holding the link counter, which a
// thread adopting a link waits for while the worker may be waiting for that
// thread: its notices cost no room in the session's bounded channel, so they
// never wait, however full the channel is, and the checking builds see no
// send that may wait under the counter.
std::atomic<int> g_faults{0};
void count_fault(const lock_order::Violation&) { ++g_faults; }

TEST(DirectLinkEvents, NoticesCostNoRoomSoTheyNeverWaitUnderTheLinkCounter) {
    g_faults = 0;
    const auto previous = lock_order::set_violation_handler(count_fault);
    auto [tx, rx] = make_bounded_channel<net::SessionInput>(net::kIncomingBytes, net::input_bytes);
    ASSERT_TRUE(tx.send(net::LinkMessage{Bytes(net::kIncomingBytes)})) << "alone, it passes: the channel is full";
    p2p::LinkCounter links;
    auto reported = std::async(std::launch::async, [&links, &tx = tx] {
        std::lock_guard lk(links.mu);
        net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Up, {}});
        net::direct_link_events(tx, {p2p::DirectLinkEvent::Kind::Down, {}});
    });
    const bool passed = reported.wait_for(30s) == std::future_status::ready;
    if (!passed) rx.close();  // lets the waiting notice go
    reported.wait();
    (void)lock_order::set_violation_handler(previous);
    EXPECT_TRUE(passed) << "a notice waited for room";
    EXPECT_EQ(g_faults, 0) << "a notice may wait under the link counter";
    if (!passed) return;
    net::SessionInput item;
    ASSERT_EQ(rx.try_recv(item), RecvStatus::Item);
    EXPECT_TRUE(std::holds_alternative<net::LinkMessage>(item));
    ASSERT_EQ(rx.try_recv(item), RecvStatus::Item);
    EXPECT_TRUE(std::get<net::LinkNotice>(item).up);
    ASSERT_EQ(rx.try_recv(item), RecvStatus::Item);
    EXPECT_FALSE(std::get<net::LinkNotice>(item).up);
}

TEST(EndReason, Texts) {
    EXPECT_EQ(net::end_reason_text("peer_offline"), "O outro computador desconectou. A sessão foi encerrada.");
    EXPECT_EQ(net::end_reason_text("timeout"), "O outro lado encerrou a sessão.");
    EXPECT_EQ(net::end_reason_text(""), "O outro lado encerrou a sessão.");
}

}  // namespace
