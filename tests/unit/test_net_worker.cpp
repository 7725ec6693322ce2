/*
 * Tests for the session worker and its connection log line. The Worker fixture points APPDATA at a
 * temporary folder, builds WorkerInputs with fresh command and event channels and short reconnect
 * and ping delays, and collects UI events as descriptive strings. Each test runs a worker on its
 * own thread through std::async and requires it to return within a deadline, ending it by setting
 * the shared stop flag and dropping the command sender. Targets are a loopback port nobody listens
 * on, or a raw server scripting the relay's replies.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "engine_support.h"
#include "raw_server.h"
#include "net.h"
#include "sockets.h"

namespace {

using namespace std::chrono_literals;
using testing_support::describe;
using testing_support::drain;

// The line is the id, then principal or extra by the flag, the online seconds with an s suffix,
// the state, and after a colon the reason.
TEST(WorkerLog, MessageFormat) {
    EXPECT_EQ(net::connection_log_message("123456789", true, 5400, "sendo visto", "a conexão caiu (x)"),
              "123456789 principal online 5400s, sendo visto: a conexão caiu (x)");
    EXPECT_EQ(net::connection_log_message("987654321", false, 0, "sem atendimento", "fechada pelo app"),
              "987654321 extra online 0s, sem atendimento: fechada pelo app");
}

// A loopback port with nobody listening.
std::uint16_t closed_port() {
    // Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back.
    // The socket never listens.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);  // closed again when s goes
}

struct Worker : ::testing::Test {
    testing_support::TempDir appdata;
    testing_support::ScopedEnv env{"APPDATA", appdata.path().string()};
    CommandSender cmd_tx;
    EventReceiver ev_rx;
    net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);

    // Each call replaces the fixture's command sender and event receiver with new channel ends,
    // keeping the ends the worker does not take.
    net::WorkerInputs inputs(std::uint16_t port) {
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        cmd_tx = std::move(ctx);
        ev_rx = std::move(erx);
        net::WorkerInputs in;
        in.server = ServerAddress{"127.0.0.1", "/ws", port, false};
        in.identity = Identity{"123456789", std::string(32, 'a'), appdata.path() / "Palvero-Remote" / "identity.txt"};
        in.access_password = "abc234";
        in.settings = make_shared_settings(Settings{});
        in.commands = std::move(crx);
        in.events = std::move(etx);
        in.stop = stop;
        in.options.reconnect_delay = 50ms;
        in.options.ping_interval = 50ms;
        in.options.connect.connect_timeout = 1s;
        return in;
    }
    // Waits up to limit in total, stopping after n events or at the first status that is not an
    // item, such as a timeout or a closed channel.
    std::vector<std::string> events_until(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::vector<UiEvent> got;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.size() < n) {
            UiEvent e;
            if (ev_rx.recv_until(until, e) != RecvStatus::Item) break;
            got.push_back(std::move(e));
        }
        return describe(got);
    }
};

// With stop set beforehand, the worker returns without connecting or emitting even the connecting
// status.
TEST_F(Worker, StopAlreadySetEndsWithoutConnecting) {
    *stop = true;
    auto in = inputs(closed_port());
    auto done = std::async(std::launch::async, [&] { net::session_worker(std::move(in)); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(drain(ev_rx).empty()) << "not even \"Conectando...\"";
}

// Each failed attempt emits a connecting status followed by the same failure text, repeating after
// the short reconnect delay. A connection that never opens writes no connection log file.
TEST_F(Worker, UnreachableRelayAlternatesAndLogsNothing) {
    const auto port = closed_port();
    auto in = inputs(port);
    auto done = std::async(std::launch::async, [&] { net::session_worker(std::move(in)); });
    auto got = events_until(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "ServerStatus(0): Conectando...");
    EXPECT_EQ(got[1].rfind("ServerStatus(2): Sem conexão: não foi possível conectar ao servidor (", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "ServerStatus(0): Conectando...");
    EXPECT_EQ(got[3], got[1]);
    *stop = true;
    cmd_tx.reset();
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(appdata.path() / "Palvero-Remote" / "conexao.txt"));
}

// The self-test worker takes no identity, so none is written to disk even though APPDATA is set.
TEST_F(Worker, SelfTestFlavourUsesAThrowAwayIdentity) {
    *stop = true;
    auto in = inputs(closed_port());
    net::TestWorkerInputs t{in.server, in.settings, std::move(in.commands), std::move(in.events), stop, in.options};
    auto done = std::async(std::launch::async, [&] { net::test_session_worker(std::move(t)); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(appdata.path() / "Palvero-Remote" / "identity.txt"));
}

// The server answers the upgrade and sends one text frame holding CR, LF, an escape sequence and
// 5000 more bytes. The status must show these as escaped text, contain no raw control bytes, and
// stop within 303 characters after its prefix.
TEST_F(Worker, RelayTextCannotForgeOrFloodTheStatusLine) {
    testing_support::RawServer server(
        [](int fd) {
            testing_support::read_head(fd);
            testing_support::send_text(fd, testing_support::kSwitching);
            testing_support::send_bytes(
                fd, testing_support::server_frame(
                        0x81, testing_support::to_bytes("x\r\nSem conexão: falso\x1b[2J" + std::string(5000, 'y'))));
        },
        4);
    auto in = inputs(server.port());
    auto done = std::async(std::launch::async, [&] { net::session_worker(std::move(in)); });
    auto got = events_until(2);
    ASSERT_EQ(got.size(), 2u);
    const std::string& status = got[1];
    EXPECT_EQ(status.rfind("ServerStatus(2): Sem conexão: mensagem inválida do servidor: x\\r\\nSem conexão: falso\\x1b[2J", 0), 0u)
        << status;
    EXPECT_EQ(status.find_first_of("\r\n\x1b"), std::string::npos);
    EXPECT_LE(status.size(), std::string("ServerStatus(2): Sem conexão: ").size() + 300 + 3);
    *stop = true;
    cmd_tx.reset();
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
}

}  // namespace
