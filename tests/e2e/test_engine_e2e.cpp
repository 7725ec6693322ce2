// Session workers run in-process, driven over their channels like the
// desktop drives them, against the test relay on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "engine_instance.h"
#include "temp_home.h"
#include "engine_support.h"
#include "eventually.h"
#include "identity.h"
#include "msgs.h"
#include "net.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

struct EngineE2E : ::testing::Test {
    EngineHomes homes;
    std::filesystem::path home() { return homes.home(); }
    // The connection log sits in the engine's data directory; tests read it or check that it is
    // absent.
    std::filesystem::path log_file() const { return homes.data_dir() / "conexao.txt"; }
};

// Host notices to technicians travel as chat lines named Palvero; this builds the same bytes so
// they can be matched in the relay's record.
Bytes msgs_line(const std::string& text) { return msgs::named_chat_message("Palvero", text); }

// As the relay records a binary message: its first 32 bytes in hex and its length.
std::string hex_head(std::uint8_t a, std::uint8_t b, const Bytes& rest) {
    Bytes all{a, b};
    all.insert(all.end(), rest.begin(), rest.end());
    std::string out;
    for (std::size_t i = 0; i < all.size() && i < 32; ++i) out += fmt::format("{:02x}", all[i]);
    return fmt::format("{}/{}", out, all.size());
}

std::size_t count_of(const std::vector<std::string>& heads, const std::string& head) {
    return static_cast<std::size_t>(std::count(heads.begin(), heads.end(), head));
}

// What the relay recorded of a connection, once `done` holds for it (bounded):
// the engine writes on its own threads, after the events a test waits for.
std::vector<std::string> heads_when(TestRelay& relay, int conn,
                                    const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> heads;
    (void)eventually([&] { return done(heads = relay.binary_heads(conn)); }, 30s, 50ms);
    return heads;
}

// Takes the word after the first ': '; for 'IncomingRequest: s7 from 123' that is s7, and with no
// later space substr runs to the end.
std::string session_of(const std::string& described) {
    // "SessionStarted: {session} ..." / "IncomingRequest: {session} from ..."
    const auto a = described.find(": ") + 2;
    return described.substr(a, described.find(' ', a) - a);
}

TEST_F(EngineE2E, StatusTextsReconnectAndTheLogLine) {
    TestRelay relay;
    Instance a(relay.address(), home());
    // Status codes seen here: 0 while connecting, 1 online (first with the relay's version, then
    // with a ping), 2 when the connection is lost.
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    const std::string id = a.registered();
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(1): Online · test-relay 1.0 (build 1)");
    EXPECT_NE(a.expect("ServerStatus(1): Online · ping "), "");
    // Dropping the socket from the relay's side makes the engine lose and then regain its
    // connection, registering again under the same ID.
    ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"drop","id":")" + id + "\"}")));
    const std::string lost = a.expect("ServerStatus(2)");
    EXPECT_EQ(lost.rfind("ServerStatus(2): Sem conexão: ", 0), 0u) << lost;
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    EXPECT_EQ(a.registered(), id);
    // The error text after the prefix must appear at the end of the log line.
    const std::string error = lost.substr(std::string("ServerStatus(2): Sem conexão: ").size());
    const std::string log = slurp(log_file());
    // Regex metacharacters in the error get a backslash before their match ($&), so the error is
    // matched literally; the line also carries date, time, version, ID and seconds online.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d v0\.17\.6 )" + id +
                                                 R"( principal online \d+s, sem atendimento: )" +
                                                 std::regex_replace(error, std::regex(R"([()\[\].*+?^$\\|{}])"),
                                                                    R"(\$&)") +
                                                 "\n")))
        << log;
}

TEST_F(EngineE2E, RefusedRegistrationLeavesNoLogLine) {
    TestRelay relay({"--register-error", "banido"});
    Instance a(relay.address(), home());
    EXPECT_EQ(a.expect("ServerStatus(2)"), "ServerStatus(2): Sem conexão: o servidor recusou o registro: banido");
    EXPECT_EQ(a.expect("ServerStatus"), "ServerStatus(0): Conectando...");
    // A registration the relay refuses never reaches online, and no connection log is created.
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(EngineE2E, IdInUseDrawsANewIdentity) {
    TestRelay relay({"--id-in-use-count", "1"});
    const auto h = home();
    Instance a(relay.address(), h);
    // The file as first written holds an ID the relay rejects once; after registration the file
    // starts with the new nine-character ID and its newline, ten characters in all.
    const std::string first_file = slurp(h / "Palvero-Remote" / "identity.txt");
    const std::string id = a.registered();
    EXPECT_NE(first_file.substr(0, 9), id);
    EXPECT_EQ(slurp(h / "Palvero-Remote" / "identity.txt").substr(0, 10), id + "\n");
}

TEST_F(EngineE2E, AutoAcceptByAccessPassword) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("ConnectPending: ");
    const std::string started = viewer.expect("SessionStarted: ");
    // Auto-accept: the viewer goes from ConnectPending straight to a started session with an empty
    // alias, and the host is never asked.
    EXPECT_EQ(started, "SessionStarted: " + session_of(started) + " " + host.id + " '' viewer");
    // last holds the event matched by the latest expect; on the viewer side it carries a non-null
    // viewer.
    ASSERT_NE(viewer.last.as<UiEvent::SessionStarted>()->viewer, nullptr);
    EXPECT_EQ(host.expect("SessionStarted: "),
              "SessionStarted: " + session_of(started) + " " + viewer.id + " '' host");
    EXPECT_TRUE(host.none("IncomingRequest"));
    // The viewer's first peer messages are exactly its capabilities and feature bits.
    const int vconn = relay.conn_of(viewer.id);
    EXPECT_EQ(heads_when(relay, vconn, [](const auto& h) { return h.size() >= 2; }),
              (std::vector<std::string>{"0602/2", "1b00000000/5"}));

    // End from the viewer: the host hears of it.
    viewer.send(SessionCommand::End{session_of(started)});
    // Ending from the viewer reaches the host as peer_ended, and the relay's session count drops
    // to zero.
    EXPECT_EQ(host.expect("SessionEnded"), "SessionEnded: peer_ended");
    EXPECT_TRUE(relay.wait(R"("sessions":0)"));
}

TEST_F(EngineE2E, ALostRelayEndsTheSessionsOnBothSidesAndTheyStartAgainOnceItIsBack) {
    auto relay = std::make_unique<TestRelay>();
    const ServerAddress address = relay->address();
    Instance host(address, home());
    Instance viewer(address, home());
    Instance idle(address, home());
    host.registered();
    viewer.registered();
    idle.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    host.expect("SessionStarted: ");

    // SIGKILL cannot be caught, so the relay closes nothing itself; resetting the pointer then
    // releases its handle.
    ASSERT_EQ(::kill(relay->process().pid(), SIGKILL), 0);
    relay.reset();
    for (Instance* side : {&host, &viewer, &idle}) {
        const std::string lost = side->expect("ServerStatus(2)");
        EXPECT_EQ(lost.rfind("ServerStatus(2): Sem conexão: ", 0), 0u) << lost;
    }
    const auto ends = [](const Instance& i) {
        return std::count(i.seen.begin(), i.seen.end(), "SessionEnded (connection lost)");
    };
    // Each side with a session sees exactly one end for the lost connection; the idle engine sees
    // none.
    EXPECT_EQ(ends(host), 1) << host.seen_text();
    EXPECT_EQ(ends(viewer), 1) << viewer.seen_text();
    EXPECT_EQ(ends(idle), 0) << "nothing to end: " << idle.seen_text();

    // The new relay must listen on the old port, since the engines keep the address they were
    // built with and register again by themselves.
    relay = std::make_unique<TestRelay>(std::vector<std::string>{"--port", std::to_string(address.port)});
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    EXPECT_NE(viewer.expect("SessionStarted: "), "");
    EXPECT_NE(host.expect("SessionStarted: "), "");
}

TEST_F(EngineE2E, FixedPasswordAndBadPassword) {
    TestRelay relay;
    // The fourth argument sets a fixed password; the empty third is the alias.
    Instance host(relay.address(), home(), "", "sempre-123");
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, "errada"});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " bad_password");
    // A wrong password is refused to the viewer and reported to the host with the viewer's
    // formatted ID; the fixed password then works.
    EXPECT_EQ(host.expect("Notice"), "Notice: " + identity::format_id(viewer.id) + " tentou acessar com a senha errada.");
    viewer.send(SessionCommand::Connect{host.id, "sempre-123"});
    viewer.expect("SessionStarted: ");
    host.expect("SessionStarted: ");
}

TEST_F(EngineE2E, AskTheUserAcceptAndRefuse) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();

    // An empty password makes the host ask its user; a false answer reaches the viewer as
    // rejected.
    viewer.send(SessionCommand::Connect{host.id, ""});
    std::string asked = host.expect("IncomingRequest");
    EXPECT_EQ(asked, "IncomingRequest: " + session_of(asked) + " from " + viewer.id);
    host.send(SessionCommand::Answer{session_of(asked), false});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " rejected");

    viewer.send(SessionCommand::Connect{host.id, ""});
    asked = host.expect("IncomingRequest");
    host.send(SessionCommand::Answer{session_of(asked), true});
    // An accepted request starts a session under the same ID the request carried, on both sides.
    viewer.expect("SessionStarted: " + session_of(asked));
    host.expect("SessionStarted: " + session_of(asked));
}

TEST_F(EngineE2E, WithdrawnRequestIsCancelled) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, ""});
    const std::string pending = viewer.expect("ConnectPending: ");
    const std::string asked = host.expect("IncomingRequest");
    // Withdrawing uses the viewer's pending session ID; the host is told under the session ID its
    // own request showed.
    viewer.send(SessionCommand::End{session_of(pending)});
    EXPECT_EQ(host.expect("IncomingCancelled"), "IncomingCancelled: " + session_of(asked));
}

TEST_F(EngineE2E, OutdatedHostRefusesEveryRequest) {
    TestRelay relay({"--latest", "0.18.0"});
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    // A newer version at the relay marks this host outdated; every request is then refused as
    // target_outdated, even with the right password, and the host is told why.
    EXPECT_EQ(host.expect("UpdateAvailable"), "UpdateAvailable: '0.18.0' '' ''");
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    EXPECT_EQ(viewer.expect("ConnectRefused"), "ConnectRefused: " + host.id + " target_outdated");
    EXPECT_EQ(host.expect("Notice"),
              "Notice: " + identity::format_id(viewer.id) +
                  " tentou acessar, mas esta versão está desatualizada: atualize o Palvero Remote para aceitar "
                  "conexões.");
}

TEST_F(EngineE2E, ThreeInstancesWithSlots) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance t1(relay.address(), home(), "ana-1");
    Instance t2(relay.address(), home(), "bia-2");
    host.registered();
    t1.registered();
    t2.registered();
    t1.send(SessionCommand::Connect{host.id, host.password});
    const std::string s1 = session_of(t1.expect("SessionStarted: "));
    EXPECT_EQ(host.expect("SessionStarted: "), "SessionStarted: " + s1 + " " + t1.id + " 'ana-1' host");
    t2.send(SessionCommand::Connect{host.id, host.password});
    const std::string s2 = session_of(t2.expect("SessionStarted: "));
    // A second technician joins the running session, so the host gets TechnicianJoined and no
    // second SessionStarted.
    EXPECT_EQ(host.expect("TechnicianJoined"), "TechnicianJoined: " + s2 + " " + t2.id + " 'bia-2'");
    EXPECT_TRUE(host.none("SessionStarted"));

    // The host told technician 1 (slot 1), and only it, that technician 2 joined.
    const int hconn = relay.conn_of(host.id);
    const Bytes joined = msgs_line("O técnico bia-2 (" + identity::format_id(t2.id) + ") entrou na sessão.");
    auto heads = heads_when(relay, hconn, [&](const auto& h) {
        // Waits for the feature bits twice and the join line once; hex_head(31, 1, …) begins 1f01,
        // a line for slot 1, so a head beginning 1f02 would be one for slot 2.
        return count_of(h, "1b00000000/5") >= 2 && count_of(h, hex_head(31, 1, joined)) >= 1;
    });
    EXPECT_EQ(count_of(heads, "1b00000000/5"), 2u) << "feature bits at each start";
    EXPECT_EQ(count_of(heads, hex_head(31, 1, joined)), 1u);
    EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.rfind("1f02", 0) == 0; }),
              0)
        << "the newcomer is not told of itself";

    // Technician 2 ends: technician 1 is told; the stream goes on.
    t2.send(SessionCommand::End{s2});
    EXPECT_EQ(host.expect("TechnicianLeft"), "TechnicianLeft: " + s2);
    EXPECT_TRUE(relay.wait(R"("sessions":1)"));
    const Bytes left = msgs_line("O técnico bia-2 (" + identity::format_id(t2.id) + ") saiu da sessão.");
    heads = heads_when(relay, hconn, [&](const auto& h) { return count_of(h, hex_head(31, 1, left)) >= 1; });
    EXPECT_EQ(count_of(heads, hex_head(31, 1, left)), 1u);
    // No join line was ever addressed to slot 2, so the newcomer never heard of its own arrival.
    EXPECT_EQ(count_of(heads, hex_head(31, 2, joined)), 0u) << "written well before this: the newcomer's own join";

    // Technician 1's socket dies: the last session ends.
    ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"drop","id":")" + t1.id + "\"}")));
    EXPECT_EQ(host.expect("SessionEnded"), "SessionEnded: peer_offline");
}

TEST_F(EngineE2E, ReconnectAfterANicknameChange) {
    TestRelay relay;
    Instance host(relay.address(), home());
    Instance viewer(relay.address(), home());
    host.registered();
    viewer.registered();
    {
        // Settings are shared with the engine's threads, so the alias is changed under their mutex
        // before the reconnect reads it.
        std::lock_guard lk(host.settings->mu);
        host.settings->s.alias = "loja-centro";
    }
    // Reconnect registers again with the new alias and keeps the same ID.
    host.send(SessionCommand::Reconnect{});
    EXPECT_EQ(host.registered(), host.id);
    EXPECT_TRUE(host.none("Notice: O apelido")) << host.seen_text();
    // The nickname is given in upper case, and the relay still finds the host by it.
    viewer.send(SessionCommand::Connect{"LOJA-CENTRO", host.password});
    viewer.expect("SessionStarted: ");
    EXPECT_NE(host.expect("SessionStarted: "), "");

    // A second computer asking for the same nickname is told to connect by ID.
    Instance other(relay.address(), home(), "loja-centro");
    other.registered();
    EXPECT_EQ(other.expect("Notice"),
              "Notice: O apelido \"loja-centro\" já está em uso por outro computador. Conecte por ID.");
}

TEST_F(EngineE2E, PresenceOnAndOff) {
    {
        TestRelay relay;
        Instance a(relay.address(), home());
        Instance b(relay.address(), home());
        a.registered();
        b.registered();
        // 100000001 is never registered here, so only b comes back online.
        a.send(SessionCommand::PresenceQuery{{"100000001", b.id}});
        EXPECT_EQ(a.expect("PresenceOnline"), "PresenceOnline: [" + b.id + "]");
    }
    {
        // With presence turned off at the relay, a query brings no answer at all.
        TestRelay relay({"--no-presence"});
        Instance a(relay.address(), home());
        a.registered();
        a.send(SessionCommand::PresenceQuery{{"100000001"}});
        EXPECT_TRUE(a.none("PresenceOnline"));
    }
}

TEST_F(EngineE2E, ConnectWithoutAServerGetsTheNotice) {
    // The relay refuses registration, so the engine is never online when the connect is sent.
    TestRelay relay({"--register-error", "x"});
    Instance a(relay.address(), home());
    a.expect("ServerStatus(2)");
    a.send(SessionCommand::Connect{"123456789", ""});
    EXPECT_EQ(a.expect("Notice"), "Notice: Sem conexão com o servidor. Tente de novo.");
}

}  // namespace
