/*
 * Tests net::register_client, which writes one register object over the connection and reads one
 * reply. It returns the reply on success and a Portuguese error text on a refusal. On id_in_use it
 * draws a new ID and secret, saves them when the identity has a path, and registers again, at most
 * three times in all. The file also checks requested_nickname's trimming and byte bound, and
 * after_register's effects on SessionShared and the UI events it raises. ConnPair queues the
 * relay's replies before each call and reads back what the client wrote.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "conn_pair.h"
#include "engine_support.h"
#include "net.h"
#include "net/ws7.h"
#include "paths.h"
#include "relay_fields.h"
#include "session_shared.h"

namespace {

using testing_support::ConnPair;
using testing_support::describe;
using testing_support::drain;

// Builds the exact text register_client must write, so key order and values both matter. The alias
// key is added only for a non-empty nickname, and the computer and user names come from
// paths::machine_names.
std::string expected_register(const Identity& id, std::string_view alias) {
    const auto& names = paths::machine_names();
    std::vector<JsonPair> pairs{json::str("type", "register"), json::str("id", id.id),
                                json::str("secret", id.secret), json::boolean("multi", true),
                                json::str("version", "0.17.6"),  json::str("build", "93"),
                                json::str("pc", names.computer), json::str("user", names.user)};
    if (!alias.empty()) pairs.push_back(json::str("alias", alias));
    return json::write_object(std::span<const JsonPair>(pairs));
}

// A nine-digit ID, a 32-character secret and no path, so a drawn ID is never written to disk.
Identity fixed_identity() { return Identity{"123456789", std::string(32, 'a'), std::nullopt}; }

TEST(Register, SuccessSendsOneRegisterAndReturnsTheReply) {
    ConnPair p;
    Identity id = fixed_identity();
    p.send_text(R"({"type":"registered","multi":true,"extra":1})");
    // The reply is queued before the call, and its extra key does not stop it counting as
    // registered.
    auto reply = net::register_client(*p.conn, id, "loja-1");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(json::get_bool(*reply, "multi"));
    EXPECT_EQ(p.texts(1), std::vector<std::string>{expected_register(fixed_identity(), "loja-1")});
}

TEST(Register, NoAliasKeyForAnEmptyNickname) {
    ConnPair p;
    Identity id = fixed_identity();
    p.send_text(R"({"type":"registered"})");
    ASSERT_TRUE(net::register_client(*p.conn, id, ""));
    const auto sent = p.texts(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expected_register(fixed_identity(), ""));
    EXPECT_EQ(sent[0].find("alias"), std::string::npos);
}

// Only a string under error refuses; a number there is ignored, and the reply still registers.
TEST(Register, ErrorThatIsNotAStringCountsAsRegistered) {
    ConnPair p;
    Identity id = fixed_identity();
    p.send_text(R"({"type":"registered","error":5})");
    EXPECT_TRUE(net::register_client(*p.conn, id, ""));
}

// Each row is one refusal: a binary frame, text that is not JSON, a type that is missing, not a
// string or not registered, and a string error. An empty error still refuses and is quoted after
// the colon.
TEST(Register, FailureReplies) {
    struct Case {
        std::string reply;
        bool binary;
        std::string error;
    } cases[] = {
        {"", true, "o servidor enviou dados binários inesperados"},
        {"not json", false, "mensagem inválida do servidor: not json"},
        {R"({"type":"hello"})", false, R"(resposta inesperada do servidor: {"type":"hello"})"},
        {R"({"type":5})", false, R"(resposta inesperada do servidor: {"type":5})"},
        {R"({"error":"x"})", false, R"(resposta inesperada do servidor: {"error":"x"})"},
        {R"({"type":"registered","error":"banned"})", false, "o servidor recusou o registro: banned"},
        {R"({"type":"registered","error":""})", false, "o servidor recusou o registro: "},
    };
    for (const auto& c : cases) {
        ConnPair p;
        Identity id = fixed_identity();
        if (c.binary)
            p.send_binary({1, 2, 3});
        else
            p.send_text(c.reply);
        auto r = net::register_client(*p.conn, id, "");
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(id.id, "123456789") << "a refusal keeps the identity";
    }
}

TEST(Register, RelayTextInTheErrorIsMadeHarmless) {
    ConnPair p;
    Identity id = fixed_identity();
    p.send_text("{\"type\":\"registered\",\"error\":\"a\\nb" + std::string(1000, 'x') + "\"}");
    auto r = net::register_client(*p.conn, id, "");
    ASSERT_FALSE(r);
    // The escaped newline comes back as a backslash and an n, never as a line break, and the 1000
    // extra bytes are cut so the error stays short.
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_NE(r.error().find("a\\nb"), std::string::npos);
    EXPECT_LT(r.error().size(), 400u);
}

struct RegisterIdInUse : ::testing::Test {
    testing_support::TempDir dir;
    // An identity whose file lies under the temporary directory, so a drawn ID is saved and can be
    // read back with file().
    Identity id{"123456789", std::string(32, 'a'), dir.path() / "Palvero-Remote" / "identity.txt"};

    std::string file() const {
        std::ifstream f(*id.path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

TEST_F(RegisterIdInUse, OnceDrawsSavesAndRegistersAgain) {
    ConnPair p;
    p.send_text(R"({"type":"registered","error":"id_in_use"})");
    p.send_text(R"({"type":"registered"})");
    // Two replies are queued: the first refuses with id_in_use, and the second accepts the
    // register sent with the new ID.
    auto r = net::register_client(*p.conn, id, "apelido");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(id.id, "123456789");
    EXPECT_EQ(id.id.size(), 9u);
    EXPECT_EQ(id.secret.size(), 32u);
    ASSERT_TRUE(id.path);  // keeps its path
    // The saved file holds the ID line and then the secret line, each ending in a newline.
    EXPECT_EQ(file(), id.id + "\n" + id.secret + "\n");
    const auto sent = p.texts(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], expected_register(fixed_identity(), "apelido"));
    EXPECT_EQ(sent[1], expected_register(id, "apelido"));  // same nickname, new ID
}

TEST_F(RegisterIdInUse, ThreeTimesFails) {
    ConnPair p;
    // Four refusals are queued, one more than the client will ask for.
    for (int i = 0; i < 4; ++i) p.send_text(R"({"type":"registered","error":"id_in_use"})");
    auto r = net::register_client(*p.conn, id, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "não foi possível obter um ID livre");
    // A marker queued behind them: what comes before it is all register_client sent.
    ASSERT_TRUE(ws7::send_text(*p.conn, "marker"));
    // Three registers plus the marker make four texts. A fourth register would have pushed the
    // marker out of this read.
    const auto sent = p.texts(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back(), "marker") << "three register messages in all";
    EXPECT_NE(id.id, "123456789");
    // Even after the final refusal, the last drawn ID and secret stay saved.
    EXPECT_EQ(file(), id.id + "\n" + id.secret + "\n") << "the identity holds the last ID drawn";
}

TEST(Register, IdInUseWithoutPathStillUsesTheNewIdInMemory) {
    ConnPair p;
    Identity id = fixed_identity();
    p.send_text(R"({"type":"registered","error":"id_in_use"})");
    p.send_text(R"({"type":"registered"})");
    // With no path, the new ID lives only in memory and path stays empty.
    ASSERT_TRUE(net::register_client(*p.conn, id, ""));
    EXPECT_NE(id.id, "123456789");
    EXPECT_FALSE(id.path);
}

TEST(Register, RequestedNickname) {
    auto settings = make_shared_settings(Settings{});
    settings->s.alias = "  loja-1 \t";
    Identity with_path{"123456789", "", std::filesystem::path("/nonexistent/identity.txt")};
    Identity throwaway{"123456789", "", std::nullopt};
    // The alias is trimmed of spaces and tabs. A nickname is asked for only when the identity has
    // a path, so a throwaway identity or a blank alias asks for none.
    EXPECT_EQ(net::requested_nickname(with_path, *settings), "loja-1");
    EXPECT_EQ(net::requested_nickname(throwaway, *settings), "");
    settings->s.alias = "   ";
    EXPECT_EQ(net::requested_nickname(with_path, *settings), "");

    // Longer than a nickname can be: left out, as no relay field could carry it back.
    const std::string longest(net::kNameBytes, 'a');
    const struct {
        std::string alias;
        std::string requested;
    } bounds[] = {
        {longest, longest},
        {" \t" + longest + " ", longest},
        {longest + "a", ""},
        {std::string(1 << 20, 'a'), ""},
        // A byte that is not UTF-8 is sent as U+FFFD, three bytes.
        {std::string(net::kNameBytes - 2, 'a') + "\xFF", ""},
    };
    // Worked case for the last row: kNameBytes - 2 ASCII bytes plus the 0xFF byte, counted as
    // three, make kNameBytes + 1, one over. Every alias here is non-blank, so an empty result can
    // only mean nickname_too_long held.
    for (const auto& b : bounds) {
        settings->s.alias = b.alias;
        EXPECT_EQ(net::requested_nickname(with_path, *settings), b.requested) << b.alias.size();
        EXPECT_EQ(net::nickname_too_long(b.alias), b.requested.empty()) << b.alias.size();
    }
}

struct AfterRegister : ::testing::Test {
    // A fresh SessionShared per test, built from default settings, an empty inject sender and the
    // system clock.
    std::shared_ptr<SessionShared> shared =
        std::make_shared<SessionShared>(make_shared_settings(Settings{}), Sender<InjectItem>{}, system_clock());
    EventSender tx;
    EventReceiver rx;
    ConnPair p;
    AfterRegister() { std::tie(tx, rx) = make_event_channel(); }

    // Parses reply and runs after_register with the fixed identity and a fixed relay version text.
    // It then returns every event raised, in order.
    std::vector<std::string> run(const std::string& reply, std::string_view requested) {
        Identity id = fixed_identity();
        net::after_register(*shared, p.conn, *json::parse_object(reply), id, requested, "R1 2.0 (build 7)", tx);
        return describe(drain(rx));
    }
};

TEST_F(AfterRegister, BareReply) {
    shared->outdated = true;
    shared->multi = true;
    EXPECT_EQ(run(R"({"type":"registered"})", ""),
              (std::vector<std::string>{"Registered: 123456789", "UpdateAvailable: '' '' ''",
                                        "ServerStatus(1): Online · R1 2.0 (build 7)"}));
    // multi and presence are set from each reply, so a missing key clears a value set before.
    EXPECT_FALSE(shared->multi);
    EXPECT_FALSE(shared->presence);
    EXPECT_FALSE(shared->outdated) << "a registration without a newer version clears it";
    EXPECT_EQ(shared->connection.get(), p.conn);
}

TEST_F(AfterRegister, FlagsOnlyForBooleanTrue) {
    // Only the JSON value true sets a flag: the string "true" and the number 1 leave it false.
    // Each run overwrites both flags.
    run(R"({"type":"registered","multi":true,"presence":"true"})", "");
    EXPECT_TRUE(shared->multi);
    EXPECT_FALSE(shared->presence);
    run(R"({"type":"registered","multi":1,"presence":true})", "");
    EXPECT_FALSE(shared->multi);
    EXPECT_TRUE(shared->presence);
}

TEST_F(AfterRegister, NicknameNoticeTable) {
    const std::string notice = "Notice: O apelido \"loja\" já está em uso por outro computador. Conecte por ID.";
    struct Case {
        std::string granted;  // JSON value text
        bool notice;
    } cases[] = {
        {R"("loja")", false}, {R"("Loja")", false}, {R"("LOJA")", false}, {R"("lojb")", true},
        {R"("loja1")", true}, {R"("")", true},      {"5", true},          {"null", true},
    };
    // The granted alias is compared with the requested one, ignoring case. Any other value,
    // including empty, a number or null, raises the notice, and the status event always comes
    // last.
    for (const auto& c : cases) {
        auto got = run(R"({"type":"registered","alias":)" + c.granted + "}", "loja");
        const bool has = std::find(got.begin(), got.end(), notice) != got.end();
        EXPECT_EQ(has, c.notice) << c.granted;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "ServerStatus(1): Online · R1 2.0 (build 7)");
    }
    // With no nickname requested, a granted alias raises no notice.
    EXPECT_EQ(run(R"({"type":"registered","alias":"x"})", ""),
              (std::vector<std::string>{"Registered: 123456789", "UpdateAvailable: '' '' ''",
                                        "ServerStatus(1): Online · R1 2.0 (build 7)"}))
        << "no nickname asked for, no notice";
}

TEST_F(AfterRegister, UpdateFields) {
    const std::string digest(64, 'B');
    auto got = run(R"({"type":"registered","latest":"0.17.7","update_sha256":"Palvero-Remote.zip=)" + digest +
                       R"(","update_url":"https://x/y"})",
                   "");
    // A latest of 0.17.7, against the 0.17.6 sent at registration, marks the client outdated. The
    // file name before the = is dropped and the digest is lower-cased: 64 Bs become 64 bs.
    EXPECT_TRUE(shared->outdated);
    EXPECT_EQ(got[1], "UpdateAvailable: '0.17.7' '" + std::string(64, 'b') + "' 'https://x/y'");
    // An equal latest clears outdated, and an update_url that is not a string is reported empty.
    got = run(R"({"type":"registered","latest":"0.17.6","update_url":7})", "");
    EXPECT_FALSE(shared->outdated);
    EXPECT_EQ(got[1], "UpdateAvailable: '0.17.6' '' ''");
}

}  // namespace
