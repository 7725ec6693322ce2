// Who gets to be a technician of this computer, and whose picture and files
// it takes, through the test relay on loopback: a session start or a connect
// answer the relay makes up gets nothing, while the real road (a password, or
// the user's "Aceitar"; a "Conectar") still works.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "channels.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "eventually.h"
#include "input.h"
#include "inject.h"
#include "mac/capture.h"
#include "mac/inject_x11.h"
#include "mac/screen_source_x11.h"
#include "msgs.h"
#include "scoped_env.h"
#include "sha256.h"
#include "stream.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "x_recorder.h"
#include "xserver.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

Bytes from_slot(std::uint8_t slot, const Bytes& inner) {
    Bytes out(inner.size() + 2);
    out[0] = msgs::kind_byte(PeerMessageKind::FromSlot);
    out[1] = slot;
    std::copy(inner.begin(), inner.end(), out.begin() + 2);
    return out;
}

struct AdmissionE2E : ::testing::Test {
    EngineHomes homes;
    std::unique_ptr<XServer> x;
    std::unique_ptr<ScopedEnv> display;
    std::unique_ptr<Recorder> screen;

    void SetUp() override {
        if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        capture::init_threads();
        x = XServer::start(true, "1024x768x24");
        ASSERT_TRUE(x);
        display = std::make_unique<ScopedEnv>("DISPLAY", x->name());
        screen = std::make_unique<Recorder>(x->name());
        ASSERT_TRUE(*screen);
        stream::set_screen_source_factory(capture::x11_screen_source);
        inject::set_sink_factory(inject::x11_sink);
    }
    ~AdmissionE2E() override {
        stream::set_screen_source_factory(nullptr);
        inject::set_sink_factory(nullptr);
    }
    std::filesystem::path home() { return homes.home(); }
};

TEST_F(AdmissionE2E, AStartNobodyAcceptedGetsNoStreamNoInputNoListing) {
    TestRelay relay;
    Instance host(relay.address(), home());
    host.registered();
    const int hconn = relay.conn_of(host.id);
    const auto before = screen->pointer();

    // What the issue saw work: a start out of nowhere, then a pointer move and
    // a folder request from its slot.
    const auto send = [&](const std::string& what) {
        ASSERT_TRUE(relay.ok(relay.control(fmt::format(R"({{"cmd":"send","id":"{}",{}}})", host.id, what))));
    };
    send(R"("json":{"type":"session_started","slot":7,"session":"forged1","peer":"123456789","token":""})");
    for (int i = 0; i < 3; ++i)
        send(fmt::format(R"("binary_hex":"{}")", hex(from_slot(7, input::mouse_message(MouseAction::move(), 60000, 60000)))));
    send(fmt::format(R"("binary_hex":"{}")", hex(from_slot(7, msgs::text_message(PeerMessageKind::FolderListRequest, "/etc")))));
    // Handled in order: once this wrong password is answered, so were they.
    send(R"("json":{"type":"incoming","session":"probe","from":"555666777","password":"errada"})");
    host.expect("Notice: 555 666 777 tentou acessar com a senha errada.");

    EXPECT_TRUE(host.none("SessionStarted", 1s)) << host.seen_text();
    EXPECT_TRUE(relay.binary_heads(hconn).empty()) << "no feature bits, no frames, no listing";
    EXPECT_EQ(screen->pointer(), before) << "the pointer stayed";
    const std::string log = slurp(homes.data_dir() / "conexao.txt");
    EXPECT_NE(log.find("início de sessão ignorado: a sessão forged1 (técnico 123456789) não foi aceita"),
              std::string::npos)
        << log;

    // The real road still works, for one technician and then a second one.
    Instance t1(relay.address(), home());
    Instance t2(relay.address(), home());
    t1.registered();
    t2.registered();
    t1.send(SessionCommand::Connect{host.id, host.password});
    const std::string s1 = t1.expect("SessionStarted: ");
    EXPECT_NE(host.expect("SessionStarted: "), "");
    t2.send(SessionCommand::Connect{host.id, ""});
    const std::string asked = host.expect("IncomingRequest: ");
    const std::string session = asked.substr(17, asked.find(' ', 17) - 17);
    host.send(SessionCommand::Answer{session, true});
    t2.expect("SessionStarted: ");
    EXPECT_EQ(host.expect("TechnicianJoined: ").rfind("TechnicianJoined: " + session + " " + t2.id, 0), 0u);

    // And a technician that got in moves the pointer, so the check above meant something.
    // Sent again while waiting: a move that comes before the stream has its display is dropped.
    EXPECT_TRUE(eventually([&] {
        t1.send_peer(input::mouse_message(MouseAction::move(), 16384, 16384));
        return screen->pointer() != before;
    })) << "the real technician's move arrived";
    EXPECT_LT(screen->pointer().first, 1024 / 2);
}

// An accept is for one request: a start the relay makes up for it, naming
// another technician, or coming after the request was withdrawn, gets nothing.
TEST_F(AdmissionE2E, AnAcceptStartsOnlyItsOwnRequestsSession) {
    // The relay acts on the host's answers a while later: the forged starts come first.
    TestRelay relay({"--answer-delay", "2"});
    Instance host(relay.address(), home());
    Instance a(relay.address(), home());
    Instance b(relay.address(), home());
    host.registered();
    a.registered();
    b.registered();
    const auto to_host = [&](const std::string& json) {
        ASSERT_TRUE(relay.ok(relay.control(fmt::format(R"({{"cmd":"send","id":"{}","json":{}}})", host.id, json))));
    };
    int probes = 0;
    const auto handled = [&] {
        to_host(fmt::format(R"({{"type":"incoming","session":"probe{}","from":"555666777","password":"errada"}})",
                            ++probes));
        host.expect("Notice: 555 666 777 tentou acessar com a senha errada.");
    };
    const auto session_of = [](const std::string& asked) { return asked.substr(17, asked.find(' ', 17) - 17); };
    const auto count = [&](const std::string& prefix) {
        (void)host.none(prefix, 1s);
        return std::count_if(host.seen.begin(), host.seen.end(),
                             [&](const std::string& d) { return d.rfind(prefix, 0) == 0; });
    };

    // A's request accepted; a start for it that names technician 222 222 222.
    a.send(SessionCommand::Connect{host.id, ""});
    const std::string sa = session_of(host.expect("IncomingRequest: "));
    host.send(SessionCommand::Answer{sa, true});
    to_host(fmt::format(R"({{"type":"session_started","slot":1,"session":"{}","peer":"222222222","token":""}})", sa));
    handled();
    EXPECT_EQ(count("SessionStarted"), 0) << host.seen_text();
    // The relay's own start for A still gets in.
    EXPECT_EQ(host.expect("SessionStarted: ").rfind(fmt::format("SessionStarted: {} {}", sa, a.id), 0), 0u);
    a.expect("SessionStarted: ");

    // B's request accepted, then withdrawn by B before the relay acts on the accept.
    b.send(SessionCommand::Connect{host.id, ""});
    const std::string sb = session_of(host.expect("IncomingRequest: "));
    b.expect("ConnectPending: " + sb);
    host.send(SessionCommand::Answer{sb, true});
    b.send(SessionCommand::End{sb});
    host.expect("IncomingCancelled: " + sb);
    to_host(fmt::format(R"({{"type":"session_started","slot":2,"session":"{}","peer":"{}","token":""}})", sb, b.id));
    handled();
    EXPECT_EQ(count("TechnicianJoined"), 0) << host.seen_text();
    EXPECT_EQ(count("SessionStarted"), 1) << host.seen_text();
}

// An ID field that is no ID: a zero-width space or a direction control fits
// in nine bytes beside six digits. Such a request is nobody's: it is not put
// to the user, answered, or named in a notice, and the log says so once.
TEST(AdmissionRelayE2E, ARequestFromAnIdThatIsNoIdIsIgnored) {
    EngineHomes homes;
    TestRelay relay;
    Instance host(relay.address(), homes.home());
    host.registered();
    const auto to_host = [&](const std::string& json) {
        ASSERT_TRUE(relay.ok(relay.control(fmt::format(R"({{"cmd":"send","id":"{}","json":{}}})", host.id, json))));
    };
    to_host(R"({"type":"incoming","session":"naoid-1","from":"111\u200b111"})");
    to_host(R"({"type":"incoming","session":"naoid-2","from":"111\u202e111","password":"errada"})");
    to_host(R"({"type":"incoming","session":"naoid-3","from":"\ufeff111111","password":"errada"})");
    // Handled in order: once this wrong password is answered, so were they.
    to_host(R"({"type":"incoming","session":"probe","from":"555666777","password":"errada"})");
    host.expect("Notice: 555 666 777 tentou acessar com a senha errada.");

    EXPECT_TRUE(host.none("IncomingRequest", 1s)) << host.seen_text();
    EXPECT_EQ(std::count_if(host.seen.begin(), host.seen.end(),
                            [](const std::string& d) { return d.find("tentou acessar") != std::string::npos; }),
              1)
        << host.seen_text();
    EXPECT_EQ(slurp(relay.record()).find("naoid-"), std::string::npos) << "nothing answered";
    const std::string log = slurp(homes.data_dir() / "conexao.txt");
    const std::string line = "mensagem \"incoming\" ignorada: o campo \"from\" não é um ID de nove dígitos";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "the others are counted, not written: " << log;
}

// Three small files as the viewed host sends them, each start, chunk and end.
std::vector<Bytes> three_files() {
    std::vector<Bytes> out;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        const std::string name = fmt::format("forjado{}.txt", id);
        const Bytes data = {'o', 'l', 'a', static_cast<std::uint8_t>('0' + id)};
        out.push_back(*msgs::file_start_message(id, data.size(), 0, "", name));
        out.push_back(msgs::file_chunk_message(id, data));
        out.push_back(msgs::file_end_message(id, sha256::of(data)));
    }
    return out;
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// A forged answer: a viewer session this computer never asked for
// would show the relay's picture and take its files.
TEST(AdmissionRelayE2E, AnAnswerToNoConnectOfOursOpensNoViewerAndTakesNoFiles) {
    EngineHomes homes;
    TempDir root;
    ScopedEnv home_env{"HOME", (root.path() / "home").string()};
    const auto received = root.path() / "home" / "Documents" / "Palvero Remote" / "Arquivos recebidos";
    TestRelay relay;
    Instance host(relay.address(), homes.home());
    Instance me(relay.address(), homes.home());
    host.registered();
    me.registered();
    const auto send = [&](const std::string& what) {
        ASSERT_TRUE(relay.ok(relay.control(fmt::format(R"({{"cmd":"send","id":"{}",{}}})", me.id, what))));
    };
    const auto forge = [&](const std::string& target, const std::string& session) {
        send(fmt::format(R"("json":{{"type":"connect_result","accept":true,"target":"{}","session":"{}"}})", target,
                         session));
        for (const Bytes& m : three_files()) send(fmt::format(R"("binary_hex":"{}")", hex(m)));
    };
    // Handled in order: once this wrong password is answered, so was everything before it.
    int probes = 0;
    const auto handled = [&] {
        send(fmt::format(R"("json":{{"type":"incoming","session":"probe{}","from":"555666777","password":"errada"}})",
                         ++probes));
        me.expect("Notice: 555 666 777 tentou acessar com a senha errada.");
    };

    // Every session start seen so far, those skipped while waiting for something else too.
    const auto starts = [&] {
        (void)me.none("SessionStarted", 1s);
        return std::count_if(me.seen.begin(), me.seen.end(),
                             [](const std::string& d) { return d.rfind("SessionStarted", 0) == 0; });
    };

    // No connect at all.
    forge("123456789", "V1");
    handled();
    EXPECT_EQ(starts(), 0) << me.seen_text();
    EXPECT_EQ(files_in(received), 0u) << "no file written";

    // A connect to another computer, waiting for its user.
    me.send(SessionCommand::Connect{host.id, ""});
    const std::string asked = host.expect("IncomingRequest: ");
    const std::string session = asked.substr(17, asked.find(' ', 17) - 17);
    me.expect("ConnectPending: " + session);
    forge("123456789", "V1");
    handled();
    EXPECT_EQ(starts(), 0) << me.seen_text();
    EXPECT_EQ(files_in(received), 0u) << "no file written";

    // The real answer opens the session; a second one opens nothing more.
    host.send(SessionCommand::Answer{session, true});
    EXPECT_EQ(me.expect("SessionStarted: "), fmt::format("SessionStarted: {} {} '' viewer", session, host.id));
    send(fmt::format(R"("json":{{"type":"connect_result","accept":true,"target":"{}","session":"{}"}})", host.id,
                     session));
    handled();
    EXPECT_EQ(starts(), 1) << me.seen_text();

    // In the real session the same files are the viewed host's: so the checks above meant something.
    for (const Bytes& m : three_files()) send(fmt::format(R"("binary_hex":"{}")", hex(m)));
    EXPECT_TRUE(eventually([&] { return files_in(received) == 3; })) << files_in(received);

    const std::string log = slurp(homes.data_dir() / "conexao.txt");
    EXPECT_NE(log.find("resposta de conexão ignorada: 123456789 (sessão V1) não responde a um pedido deste computador"),
              std::string::npos)
        << log;
}

}  // namespace
