// The program's probe mode against the test relay and misbehaving servers.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "entry.h"
#include "probe.h"
#include "process.h"
#include "temp_home.h"

using namespace testing_support;

namespace {

// Every call shares one temporary HOME, created on first use. PALVERO_SERVER is given no value
// unless the caller names it, so the caller's environment does not choose the server. Each run is
// limited to 60 seconds.
RunResult palvero(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    static TempDir home;
    std::vector<std::string> argv{PALVERO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!env.count("HOME")) env["HOME"] = home.path().string();
    if (!env.count("PALVERO_SERVER")) env["PALVERO_SERVER"] = std::nullopt;
    return run(argv, env, std::chrono::seconds(60));
}

// Shared by the command line check, with "erro: " in front and a newline after, and by run_probe's
// bare error.
const std::string kPinRefused =
    "o certificado do servidor não confere: conexão recusada (servidor errado ou interceptação)";

}  // namespace

TEST(ProbeE2E, ReportsTheServerAndThePingOverWs) {
    Relay relay({"--server-name", "R1", "--version", "2.0", "--build", "7"});
    auto r = palvero({"--server", relay.ws_url(), "--probe"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The version and build in the line are the ones the relay was started with.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(ok: R1 2\.0 \(build 7\), ping \d+ ms\n)"))) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(ProbeE2E, TheServersControlCharactersReachTheTerminalEscaped) {
    Relay relay({"--server-name", "R\x1b[2J1", "--version", "2.0\x07\n", "--build", "\u009b" "7"});
    auto r = palvero({"--server", relay.ws_url(), "--probe"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(ok: R\\x1b\[2J1 2\.0\\x07\\n \(build \\u\{9b\}7\), ping \d+ ms\n)")))
        << r.out;
    Background server({"/usr/bin/python3", relay_script("rawserver.py"), "--scenario", "escapes_not_json", "--port", "0",
                       "--max-seconds", "60"});
    // Port 0 lets the system choose. wait_line returns what follows "PORT " in the script's
    // output.
    auto port = server.wait_line("PORT ");
    ASSERT_TRUE(port) << server.stderr_text();
    auto bad = palvero({"--server", "ws://127.0.0.1:" + *port + "/ws", "--probe"});
    EXPECT_EQ(bad.code, 1);
    // An invalid message is quoted with the same escaping, and the exit code is 1.
    EXPECT_EQ(bad.err, "erro: mensagem inválida do servidor: \\x1b[2Jisto\\r\\nnão é JSON\n");
}

TEST(ProbeE2E, ShippedPinRefusesATestCertificateBeforeAnyUpgradeByte) {
    TempDir dir;
    make_test_certificate(dir.path() / "cert.pem", dir.path() / "key.pem");
    const auto record = dir.path() / "record.jsonl";
    Relay relay({"--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string(), "--record",
                 record.string()});
    // No expected pin is passed on the command line, so the built-in pin faces the freshly made
    // test certificate and is refused.
    auto r = palvero({"--server", relay.wss_url(), "--probe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "erro: " + kPinRefused + "\n");
    EXPECT_EQ(r.out, "");
    // The relay never saw a WebSocket upgrade, let alone a message.
    EXPECT_EQ(slurp(record).find("\"open\""), std::string::npos) << slurp(record);
    EXPECT_EQ(slurp(record).find("\"text\""), std::string::npos) << slurp(record);
}

TEST(ProbeE2E, MatchingPinConnectsByAddressAndByName) {
    TempDir dir;
    // make_test_certificate returns the pin that run_probe is then told to expect.
    const std::string pin = make_test_certificate(dir.path() / "cert.pem", dir.path() / "key.pem");
    Relay relay({"--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string(),
                 "--server-name", "R2", "--version", "1.0", "--no-build"});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        ws7::ConnectOptions opts;
        opts.expected_pin = pin;
        auto r = probe::run_probe(ServerAddress{host, "/ws", relay.port(), true}, opts);
        ASSERT_TRUE(r) << host << ": " << r.error();
        // --no-build leaves the "(build …)" part out of the line.
        EXPECT_TRUE(std::regex_match(*r, std::regex(R"(ok: R2 1\.0, ping \d+ ms)"))) << *r;
    }
    ws7::ConnectOptions wrong;
    wrong.expected_pin = "0000000000000000000000000000000000000000000000000000000000000000";
    auto r = probe::run_probe(ServerAddress{"127.0.0.1", "/ws", relay.port(), true}, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPinRefused);
}

// Each scenario gets its own rawserver. A success code also requires stdout to start with "ok: ".
TEST(ProbeE2E, MisbehavingServers) {
    struct Case {
        const char* scenario;
        int code;
        std::string err;  // exact, or a prefix when it ends in '*'
    } cases[] = {
        {"hello", 0, ""},
        {"status200", 1, "erro: o servidor respondeu HTTP 200 em vez de 101\n"},
        {"no_accept", 0, ""},
        {"oversized_head", 1, "erro: resposta inválida do servidor\n"},
        {"long_head_ok", 0, ""},
        {"one_segment", 0, ""},
        {"welcome", 1, "erro: o servidor não enviou hello: {*"},
        {"not_json", 1, "erro: mensagem inválida do servidor: *"},
        {"binary_first", 1, "erro: o servidor enviou dados binários inesperados\n"},
        {"masked", 0, ""},
        {"fragments_ping", 0, ""},
        {"oversize_length", 1, "erro: mensagem do servidor grande demais\n"},
        {"close_frame", 1, "erro: o servidor fechou a conexão\n"},
        {"close_first", 1, "erro: o servidor fechou a conexão\n"},
        {"pong_other_seq", 0, ""},
        {"other_before_pong", 0, ""},
    };
    for (const auto& c : cases) {
        Background server({"/usr/bin/python3", relay_script("rawserver.py"), "--scenario", c.scenario, "--port", "0",
                           "--max-seconds", "60"});
        auto port = server.wait_line("PORT ");
        ASSERT_TRUE(port) << c.scenario << ": " << server.stderr_text();
        auto r = palvero({"--server", "ws://127.0.0.1:" + *port + "/ws", "--probe"});
        EXPECT_EQ(r.code, c.code) << c.scenario << ": " << r.err;
        // An expected error ending in '*' is checked as a prefix: rfind at position 0 returning 0
        // means r.err starts with it.
        if (!c.err.empty() && c.err.back() == '*') {
            EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << c.scenario << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, c.err) << c.scenario;
        }
        if (c.code == 0) {
            EXPECT_EQ(r.out.rfind("ok: ", 0), 0u) << c.scenario << ": " << r.out;
        }
    }
}

// The server sends hello and then nothing. With a 300 ms receive timeout the probe fails with the
// timeout error instead of waiting.
TEST(ProbeE2E, SilentServerEndsWithTheReadTimeout) {
    Background server({"/usr/bin/python3", relay_script("rawserver.py"), "--scenario", "hello_silence", "--port", "0",
                       "--max-seconds", "30"});
    auto port = server.wait_line("PORT ");
    ASSERT_TRUE(port);
    ws7::ConnectOptions opts;
    opts.session_recv_timeout = std::chrono::milliseconds(300);
    auto r = probe::run_probe(ServerAddress{"127.0.0.1", "/ws", static_cast<std::uint16_t>(std::stoi(*port)), false}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("tempo esgotado (", 0), 0u) << r.error();
}

TEST(ProbeE2E, WithheldPongTimesOut) {
    // The relay answers but never sends a pong, so the ping wait runs into the same 300 ms
    // timeout.
    Relay relay({"--withhold-pongs"});
    ws7::ConnectOptions opts;
    opts.session_recv_timeout = std::chrono::milliseconds(300);
    auto r = probe::run_probe(ServerAddress{"127.0.0.1", "/ws", relay.port(), false}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("tempo esgotado (", 0), 0u) << r.error();
}

TEST(ProbeE2E, NoServerListening) {
    std::uint16_t port;
    {
        Relay relay;
        port = relay.port();
    }
    auto r = palvero({"--server", "ws://127.0.0.1:" + std::to_string(port) + "/ws", "--probe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("erro: não foi possível conectar ao servidor (", 0), 0u) << r.err;
}

// Every case must exit with code 2, put its message on stderr and leave stdout empty. --version
// and a bare -psn print the usage text; a -psn_… argument is ignored, as the last CommandLine test
// shows.
TEST(CommandLineE2E, UsageAndAddressErrorsExitWithTwo) {
    const std::string usage = std::string(entry::usage_text()) + "\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> server_env;
        std::string err;
    } cases[] = {
        {{"--connect", "123456789"}, std::nullopt, usage},
        {{"--help"}, std::nullopt, usage},
        {{"-h"}, std::nullopt, usage},
        {{"--version"}, std::nullopt, usage},
        {{"--bogus"}, std::nullopt, usage},
        {{"-psn"}, std::nullopt, usage},
        {{"--server"}, std::nullopt, usage},
        {{"--file-test", "1", "2"}, std::nullopt, usage},
        // Refused before the address is looked at.
        {{"--probe", "--bogus"}, std::string("ftp://x"), usage},
        {{"--server", "ftp://h", "--probe"}, std::nullopt, "o endereço deve começar com ws:// ou wss://: ftp://h\n"},
        {{"--server", "WSS://h", "--probe"}, std::nullopt, "o endereço deve começar com ws:// ou wss://: WSS://h\n"},
        {{"--server", "wss://:443/ws", "--probe"}, std::nullopt, "endereço sem host: wss://:443/ws\n"},
        {{"--server", "wss://h:65536", "--probe"}, std::nullopt, "porta inválida: 65536\n"},
        {{"--server", "wss://h:8a"}, std::nullopt, "porta inválida: 8a\n"},
        // The address is checked before any mode starts.
        {{"--probe"}, std::string("http://x"), "o endereço deve começar com ws:// ou wss://: http://x\n"},
        {{}, std::string("wss://h:-1"), "porta inválida: -1\n"},
    };
    for (const auto& c : cases) {
        auto r = palvero(c.args, {{"PALVERO_SERVER", c.server_env}});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Options of several modes together: the file self-test runs, else the probe.
TEST(CommandLineE2E, TheFileTestGoesBeforeTheProbeAndTheProbeBeforeTheDesktop) {
    // DISPLAY is cleared for both runs. The relay works, yet the file self-test still runs ahead
    // of the probe and fails as offline.
    Relay relay;
    auto file_test = palvero({"--server", relay.ws_url(), "--probe", "--file-test", "999999999", "senha", "/r"},
                             {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(file_test.code, 1) << file_test.out << file_test.err;
    EXPECT_EQ(file_test.out, "");
    EXPECT_EQ(file_test.err, "erro: recusado (offline)\n");

    // With --connect, --snapshot and --probe together, the probe runs and succeeds, so the missing
    // snapshot path is never used.
    auto probe = palvero({"--connect", "999999999", "senha", "--snapshot", "/nao/existe", "--server", relay.ws_url(),
                          "--probe"},
                         {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_TRUE(probe.out.starts_with("ok: ")) << probe.out;
    EXPECT_EQ(probe.err, "");
}

TEST(CommandLineE2E, ServerOptionBeatsTheEnvironmentAndPsnIsIgnored) {
    Relay relay;
    // The PALVERO_SERVER value would fail with code 2 if it were read, so exit 0 shows --server
    // won.
    auto r = palvero({"-psn_0_12345", "--server", relay.ws_url(), "--probe"},
                     {{"PALVERO_SERVER", std::string("ftp://not-used")}});
    EXPECT_EQ(r.code, 0) << r.err;
    auto from_env = palvero({"--probe"}, {{"PALVERO_SERVER", relay.ws_url()}});
    EXPECT_EQ(from_env.code, 0) << from_env.err;
}

TEST(ProbeE2E, Ipv6LiteralKeepsBracketsInTheUrlOnly) {
    TempDir dir;
    const std::string pin = make_test_certificate(dir.path() / "cert.pem", dir.path() / "key.pem");
    std::unique_ptr<Relay> plain, secure;
    // If either relay cannot start on ::1 it throws, and the test is skipped.
    try {
        plain = std::make_unique<Relay>(std::vector<std::string>{"--host", "::1"});
        secure = std::make_unique<Relay>(std::vector<std::string>{
            "--host", "::1", "--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string()});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto r = palvero({"--server", "ws://[::1]:" + std::to_string(plain->port()) + "/ws", "--probe"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto addr = parse_server_address("wss://[::1]:" + std::to_string(secure->port()) + "/ws");
    ASSERT_TRUE(addr) << addr.error();
    // The parsed host keeps its brackets, and run_probe connects with that address.
    EXPECT_EQ(addr->host, "[::1]");
    ws7::ConnectOptions opts;
    opts.expected_pin = pin;
    auto s = probe::run_probe(*addr, opts);
    EXPECT_TRUE(s) << s.error();
}
