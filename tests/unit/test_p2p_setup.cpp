// Setting up the direct link over loopback: roles, candidates, the
// listener's hello handling and the connectors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "conn_pair.h"
#include "counting_clock.h"
#include "eventually.h"
#include "json.h"
#include "link_events.h"
#include "net.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "session_shared.h"
#include "sockets.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConnPair;
using Kind = p2p::DirectLinkEvent::Kind;

// What a link reported, in order.
struct EventLog : testing_support::LinkEventLog {
    // Here only the kind of the next event is returned; tests that need the data call next_event.
    std::optional<Kind> next(std::chrono::milliseconds wait = 30s) { return next_kind(wait); }
};
using testing_support::eventually;

// An IPv4 loopback address with the given port; port 0 lets bind pick a free one.
sockaddr_storage loopback(std::uint16_t port) {
    sockaddr_storage out{};
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return out;
}

// Formats "ip:port" for IPv4 and "[ip]:port" for IPv6, adding "%" and the scope number when it is
// nonzero, as in "[fe80::1%3]:4000".
std::string address_text(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    if (a->sin6_scope_id) return fmt::format("[{}%{}]:{}", text, a->sin6_scope_id, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
}

// A plain TCP client on loopback; invalid when the connection is refused.
UniqueFd dial(std::uint16_t port) {
    // Returns an empty handle when the connection is refused; tests use that to check whether
    // anything still listens.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto to = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) return {};
    // A 30 s receive timeout bounds answer() if the other side neither replies nor closes.
    sockets::set_recv_timeout(s.get(), 30s);
    return s;
}

// The hello is the magic, one length byte, then the token. hello("PRP1", "tok") is 4 + 1 + 3 = 8
// bytes, which is why greeted() reads 8.
Bytes hello(std::string_view magic, std::string_view token) {
    Bytes out(magic.begin(), magic.end());
    out.push_back(static_cast<std::uint8_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

// Whatever the other side answers before it closes (at most 2 bytes here).
std::string answer(int fd) {
    std::string out;
    char buf[2];
    // Reads until two bytes came or the other side closed or timed out. An empty string means it
    // closed without answering.
    while (out.size() < 2) {
        const long n = sockets::recv_some(fd, buf, 2 - out.size());
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The listener's side of a set-up, strictly on loopback, with time in the test's hands.
p2p::SetupOptions loopback_options(std::shared_ptr<Clock> clock) {
    // Listen address and fallback target are both loopback, and the injected clock decides when
    // the deadline passes.
    p2p::SetupOptions o;
    o.listen_address = "127.0.0.1";
    o.fallback_target = "127.0.0.1";
    o.clock = std::move(clock);
    return o;
}

TEST(P2pRoles, SmallerIdConnects) {
    struct Case {
        const char* own;
        const char* peer;
        std::uint8_t role;
    } cases[] = {
        {"123456789", "123456790", p2p::kConnector},
        {"123456790", "123456789", p2p::kListener},
        {"12345", "123456789", p2p::kConnector},  // a prefix is the smaller
        {"123456789", "12345", p2p::kListener},
        {"123456789", "123456789", p2p::kListener},  // both listen: no link
        {"9", "10", p2p::kListener},                  // bytes, not numbers
        {"\x7f", "\x80", p2p::kConnector},            // unsigned bytes
        {"", "1", p2p::kConnector},
    };
    // The ids are compared byte by byte as unsigned values and the smaller one connects. So "9"
    // against "10" listens because '9' is greater than '1', a prefix counts as smaller, and equal
    // ids both listen.
    for (const auto& c : cases) EXPECT_EQ(p2p::choose_role(c.own, c.peer), c.role) << c.own << " vs " << c.peer;
}

TEST(P2pCandidates, ParseTable) {
    struct Case {
        const char* candidate;
        const char* want;  // nullptr: skipped
    } cases[] = {
        {"10.0.0.1", "10.0.0.1:4000"},
        {"[::1]", "[::1]:4000"},
        {"[fe80::1%3]", "[fe80::1%3]:4000"},
        {"::1", nullptr},  // IPv6 needs brackets
        {"[fe80::1%eth0]", nullptr},  // zone numbers only
        {"[fe80::1%]", nullptr},
        {"[fe80::1%99999999999]", nullptr},
        {"[::1", nullptr},
        {"[10.0.0.1]", nullptr},
        {"10.0.0.1:80", nullptr},
        {"256.0.0.1", nullptr},
        {"relay.example", nullptr},  // never looked up
        {"", nullptr},
    };
    // Each candidate gets port 4000. Only a plain IPv4 address or a bracketed IPv6 one with an
    // optional numeric zone is kept; names, ports in the text and bad brackets are skipped.
    for (const auto& c : cases) {
        const auto got = p2p::parse_candidate(c.candidate, 4000);
        EXPECT_EQ(got ? address_text(*got) : std::string("skipped"), c.want ? c.want : "skipped") << c.candidate;
    }
}

TEST(P2pCandidates, TrimmedDistinctInOrder) {
    std::vector<std::string> texts;
    // Candidates are trimmed of spaces and tabs, blanks and invalid entries are dropped, and
    // duplicates after trimming count once; the first order is kept.
    for (const auto& a : p2p::candidate_addresses(
             {" 10.0.0.1 ", "10.0.0.1", "", "  ", "x", "10.0.0.2", "10.0.0.1\t", "[::1]"}, 4000))
        texts.push_back(address_text(a));
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.2:4000", "[::1]:4000"}));
}

TEST(P2pCandidates, LoopbackIsNeverALocalCandidate) {
    // Loopback gives no local IPv4 address, and neither does an IPv6 address.
    EXPECT_FALSE(p2p::local_ipv4(loopback(9)));
    sockaddr_storage v6{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&v6);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    a->sin6_addr = in6addr_loopback;
    EXPECT_FALSE(p2p::local_ipv4(v6)) << "the probe socket is IPv4";
}

TEST(P2pCandidates, AnnouncementText) {
    // The exact announcement text, with the addresses as one string and the port as a number.
    EXPECT_EQ(net::p2p_announcement("192.168.0.7", 50123),
              R"({"type":"p2p","kind":"cands","ips":"192.168.0.7","port":50123})");
}

struct Listener : ::testing::Test {
    ConnPair p;
    EventLog log;
    std::shared_ptr<testing_support::CountingClock> clock = std::make_shared<testing_support::CountingClock>();
    p2p::Listening l;

    // Every test's listener expects token "tok" and is told the relay is at loopback port 9.
    Listener() { l = p2p::listen("tok", loopback(9), p.conn, log.sink, loopback_options(clock)); }
    ~Listener() override {
        p2p::close_state(l.state);
        EXPECT_TRUE(l.state->threads->wait_idle(10s)) << "a set-up's threads end once it is closed";
    }

    UniqueFd accepted_client() {
        // The handshake count before dialing lets the wait below tell when this connection has
        // been accepted and is in its handshake.
        const int before = l.state->handshakes.load();
        UniqueFd c = dial(l.port);
        EXPECT_TRUE(c.valid());
        EXPECT_TRUE(eventually([&] { return l.state->handshakes.load() > before; })) << "never accepted";
        return c;
    }
};

TEST_F(Listener, AnnouncesNoLoopbackAddress) {
    ASSERT_TRUE(l.candidates);
    // With the relay and the fallback both on loopback, the candidate string is empty, though a
    // port is still open.
    EXPECT_EQ(*l.candidates, "") << "relay and fallback both on loopback: nothing usable";
    EXPECT_NE(l.port, 0);
    EXPECT_EQ(l.state->role, p2p::kListener);
}

TEST_F(Listener, WrongHellosGetNoLink) {
    struct Case {
        Bytes hello;
        std::string answer;
    } cases[] = {
        {hello("PRP2", "tok"), ""},  // wrong magic: no answer at all
        {hello("PRP1", "tak"), "NO"},
        {hello("PRP1", "to"), "NO"},
        {hello("PRP1", "toke"), "NO"},
        {hello("PRP1", ""), "NO"},
    };
    for (const auto& c : cases) {
        UniqueFd s = dial(l.port);
        ASSERT_TRUE(s.valid());
        ASSERT_TRUE(sockets::send_all(s.get(), c.hello));
        EXPECT_EQ(answer(s.get()), c.answer) << as_text(c.hello);
    }
    // No wrong hello claimed the set-up or raised an event, so the right hello afterwards still
    // gets "OK".
    EXPECT_FALSE(l.state->claimed);
    EXPECT_FALSE(log.next(50ms));
    // The listener is still there for the right one.
    UniqueFd s = dial(l.port);
    ASSERT_TRUE(sockets::send_all(s.get(), hello("PRP1", "tok")));
    EXPECT_EQ(answer(s.get()), "OK");
    EXPECT_EQ(log.next(), Kind::Up);
}

TEST_F(Listener, SecondRightTokenGetsNo) {
    // Both connections are accepted before either sends, so both are in their handshakes at once.
    UniqueFd first = accepted_client();
    UniqueFd second = accepted_client();
    ASSERT_TRUE(sockets::send_all(first.get(), hello("PRP1", "tok")));
    EXPECT_EQ(answer(first.get()), "OK");
    ASSERT_TRUE(sockets::send_all(second.get(), hello("PRP1", "tok")));
    // The first right hello claims the set-up, and a second right one on its own connection gets
    // "NO".
    EXPECT_EQ(answer(second.get()), "NO");
    EXPECT_EQ(log.next(), Kind::Up);
    EXPECT_TRUE(ws7::direct_link_up(*p.conn));
    EXPECT_TRUE(p2p::adopted(*l.state));
    EXPECT_FALSE(log.next(50ms)) << "one link, one event";
}

TEST_F(Listener, HelloAfterTheDeadlineOnAnAcceptedConnection) {
    UniqueFd s = accepted_client();
    // The test clock moves past the deadline after the connection was accepted, and its hello is
    // still answered.
    clock->advance(9s);
    ASSERT_TRUE(sockets::send_all(s.get(), hello("PRP1", "tok")));
    EXPECT_EQ(answer(s.get()), "OK");
    EXPECT_EQ(log.next(), Kind::Up);
}

TEST_F(Listener, NothingIsAcceptedAfterTheDeadline) {
    clock->advance(9s);
    // After the deadline, new connections are eventually refused and the open handshakes count
    // drops to 0.
    EXPECT_TRUE(eventually([&] { return !dial(l.port).valid(); })) << "the listening socket stays open";
    EXPECT_TRUE(eventually([&] { return l.state->handshakes.load() == 0; }));
    EXPECT_FALSE(log.next(50ms));
}

TEST_F(Listener, HandshakesAreBounded) {
    std::vector<UniqueFd> silent;
    // kMaxHandshakes silent connections fill every handshake slot.
    for (int i = 0; i < p2p::kMaxHandshakes; ++i) silent.push_back(accepted_client());
    // The kernel completes this connection from the backlog even though the listener has not
    // accepted it.
    UniqueFd waiting = dial(l.port);
    ASSERT_TRUE(waiting.valid());
    ASSERT_TRUE(sockets::send_all(waiting.get(), hello("PRP1", "tok")));
    // The accept loop reads the clock every round: rounds went by with it waiting.
    ASSERT_TRUE(clock->wait_reads(clock->reads() + 20));
    EXPECT_EQ(l.state->handshakes.load(), p2p::kMaxHandshakes);
    EXPECT_FALSE(l.state->claimed) << "the extra connection waits in the backlog";
    // Closing one silent connection frees a slot, and the waiting one is then accepted and
    // answered.
    silent.front().reset();  // a slot frees
    EXPECT_EQ(answer(waiting.get()), "OK");
    EXPECT_EQ(log.next(), Kind::Up);
}

TEST_F(Listener, StopEndsTheAcceptLoop) {
    // Closing the state closes the listening socket, so dialing is eventually refused.
    p2p::close_state(l.state);
    EXPECT_TRUE(eventually([&] { return !dial(l.port).valid(); }));
}

TEST_F(Listener, AfterTheEndAHelloBeingReadGetsNoAnswerAndTheThreadsLetGo) {
    UniqueFd s = accepted_client();
    p2p::close_state(l.state);
    // Sent after the end: the connection is cut, nobody answers it "OK".
    (void)sockets::send_all(s.get(), hello("PRP1", "tok"));
    // The hello sent after the close gets no answer; the connection is cut.
    EXPECT_EQ(answer(s.get()), "");
    ASSERT_TRUE(l.state->threads->wait_idle(10s));
    // A use count of 1 means only the fixture still holds the state once the threads are idle.
    EXPECT_EQ(l.state.use_count(), 1) << "no thread holds the state, its sink or the relay connection";
    EXPECT_FALSE(log.next(50ms));
}

TEST_F(Listener, AHelloTrickledAByteAtATimeIsCutOffLikeOneThatNeverComes) {
    UniqueFd s = accepted_client();
    // Whole, at a byte every half second, it would take over two minutes.
    const Bytes slow = hello("PRP1", std::string(255, 't'));
    const auto closed_within = [&](std::chrono::milliseconds wait) {
        pollfd pf{s.get(), POLLIN, 0};
        char c;
        // The socket is readable and a read gives 0 or an error, which means the listener closed
        // or reset the connection.
        return ::poll(&pf, 1, static_cast<int>(wait.count())) == 1 && ::recv(s.get(), &c, 1, MSG_DONTWAIT) <= 0;
    };
    bool cut = false;
    for (std::size_t i = 0; i < 60 && !cut; ++i)  // half a minute at most
        cut = !sockets::send_all(s.get(), ByteView(&slow[i], 1)) || closed_within(500ms);
    EXPECT_TRUE(cut) << "the listener still reads the hello after half a minute";
}

struct Connector : ::testing::Test {
    ConnPair p;
    EventLog log;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    UniqueFd server;
    std::uint16_t port = 0;

    Connector() {
        // The test's own server stands in for the peer's listener; it binds to port 0 and reads
        // back the port it got.
        server.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto a = loopback(0);
        EXPECT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)), 0);
        EXPECT_EQ(::listen(server.get(), 16), 0);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.sin_port);
    }

    std::shared_ptr<p2p::DirectLinkState> state(std::string token = "tok", std::uint8_t role = p2p::kConnector) {
        // Every state is recorded so the destructor closes it and waits for its threads.
        auto s = p2p::new_state(token, role, p.conn, log.sink, loopback_options(clock));
        states.push_back(s);
        return s;
    }
    std::vector<std::shared_ptr<p2p::DirectLinkState>> states;
    ~Connector() override {
        for (const auto& s : states) {
            p2p::close_state(s);
            EXPECT_TRUE(s->threads->wait_idle(10s)) << "a set-up's threads end once it is closed";
        }
    }
    // Returns an empty handle when no connection is pending within `wait`; accepted ones get a 30
    // s receive timeout.
    UniqueFd accept_one(std::chrono::milliseconds wait = 30s) {
        pollfd pf{server.get(), POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(wait.count())) != 1) return {};
        UniqueFd c(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sockets::set_recv_timeout(c.get(), 30s);
        return c;
    }
    // Returns exactly n bytes, or an empty result if they could not all be read.
    static Bytes read_n(int fd, std::size_t n) {
        Bytes b(n);
        if (!p2p::read_exact(fd, b.data(), n)) return {};
        return b;
    }
    // The set-up's connection to the test's listener, its hello read.
    UniqueFd greeted(const std::shared_ptr<p2p::DirectLinkState>& s) {
        p2p::connect_candidates(s, {"127.0.0.1"}, port);
        UniqueFd c = accept_one();
        if (c.valid()) {
            EXPECT_EQ(read_n(c.get(), 8), hello("PRP1", "tok"));
        }
        return c;
    }
};

TEST_F(Connector, OneThreadPerDistinctAddressAndOkAdopts) {
    auto s = state();
    p2p::connect_candidates(s, {"127.0.0.1", " 127.0.0.1 ", "", "::1", "127.0.0.1:1"}, port);
    UniqueFd c = accept_one();
    ASSERT_TRUE(c.valid());
    EXPECT_EQ(read_n(c.get(), 8), hello("PRP1", "tok"));
    EXPECT_FALSE(accept_one(300ms).valid()) << "the same address is tried once";
    ASSERT_TRUE(sockets::send_all(c.get(), as_bytes("OK")));
    EXPECT_EQ(log.next(), Kind::Up);
    EXPECT_TRUE(ws7::direct_link_up(*p.conn));
    // A later announcement for the same set-up is ignored.
    p2p::connect_candidates(s, {"127.0.0.1"}, port);
    EXPECT_FALSE(accept_one(300ms).valid());
    p2p::close_state(s);
    // Closing a set-up whose link is up reports Down.
    EXPECT_EQ(log.next(), Kind::Down);
}

TEST_F(Connector, NoIsNotALink) {
    auto s = state();
    UniqueFd c = greeted(s);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(sockets::send_all(c.get(), as_bytes("NO")));
    char b;
    // On "NO" the connector closes, so the server reads the end of the stream.
    EXPECT_EQ(sockets::recv_some(c.get(), &b, 1), 0) << "the connector hangs up";
    EXPECT_FALSE(log.next(50ms));
    EXPECT_FALSE(s->claimed);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
}

TEST_F(Connector, TokenOver255BytesSendsNoHello) {
    // A 256-byte token cannot fit the one-byte length, so the connection is made but closed before
    // any hello byte is sent.
    auto s = state(std::string(256, 'k'));
    p2p::connect_candidates(s, {"127.0.0.1"}, port);
    UniqueFd c = accept_one();
    ASSERT_TRUE(c.valid()) << "the connection itself is made";
    char b;
    EXPECT_EQ(sockets::recv_some(c.get(), &b, 1), 0) << "closed without a byte";
}

TEST_F(Connector, AConnectionWaitingForItsAnswerIsCutWhenTheSetUpEnds) {
    auto s = state();
    UniqueFd c = greeted(s);
    ASSERT_TRUE(c.valid());
    p2p::close_state(s);
    char b;
    EXPECT_EQ(sockets::recv_some(c.get(), &b, 1), 0) << "the connector hangs up";
    ASSERT_TRUE(s->threads->wait_idle(10s));
    // Two owners remain, the local `s` and the fixture's list, so no connector thread kept the
    // state.
    EXPECT_EQ(s.use_count(), 2) << "only the test holds the state";  // and the fixture's list
    EXPECT_FALSE(log.next(50ms));
}

TEST_F(Connector, AnAnswerOnItsWayAtTheGiveUpLinksNothingYetWhatThePeerSentIsRead) {
    auto s = state();
    UniqueFd c = greeted(s);
    ASSERT_TRUE(c.valid());
    // The give-up comes while the connector waits for its answer; it closes the sending side at
    // once but keeps reading.
    p2p::give_up(s);  // a further technician joins while the answer is on its way
    char b;
    EXPECT_EQ(sockets::recv_some(c.get(), &b, 1), 0) << "the peer is told the end";
    // The peer took the link up on its answer and sent a line before it saw that end.
    Bytes answer = {'O', 'K'};
    const Bytes line = {11, 1, 'x'};
    for (const std::uint8_t x : {0, 0, 0, 3}) answer.push_back(x);
    answer.insert(answer.end(), line.begin(), line.end());
    ASSERT_TRUE(sockets::send_all(c.get(), answer));
    auto e = log.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Data);
    EXPECT_EQ(e->data, line);
    // The line is handed on as Data, but the link is not attached and no Up is reported.
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
    c.reset();
    EXPECT_FALSE(log.next(100ms)) << "no link was reported up, so none goes down";
}

// The process's threads now, from the kernel's own count.
int thread_count() {
    // Reads the process's thread count from the kernel's status file; substr(8) skips the eight
    // characters of "Threads:", and -1 means the field was not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(Connector, AHugeAnnouncementTriesOnlyItsFirstSixteenAddresses) {
    // Listeners that never answer on 24 loopback addresses, all on one port;
    // the other 4,976 addresses refuse at once.
    constexpr int kHeld = 24;
    std::vector<UniqueFd> held;
    std::uint16_t common = 0;
    for (int attempt = 0; attempt < 20 && static_cast<int>(held.size()) < kHeld; ++attempt) {
        held.clear();
        common = 0;
        for (int i = 1; i <= kHeld; ++i) {
            UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // `common` is 0 for the first socket, so the kernel picks the port and every later
            // socket reuses it.
            a.sin_port = htons(common);
            a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(i));
            if (::bind(l.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 4) != 0)
                break;
            socklen_t len = sizeof a;
            ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
            common = ntohs(a.sin_port);
            held.push_back(std::move(l));
        }
    }
    ASSERT_EQ(static_cast<int>(held.size()), kHeld) << "no port free on all the addresses";
    std::vector<std::string> candidates;
    for (int i = 1; i <= kHeld; ++i) candidates.push_back(fmt::format("127.0.0.{}", i));
    for (int i = 0; static_cast<int>(candidates.size()) < 5000; ++i)
        candidates.push_back(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250));

    // A listening socket is readable when a connection waits in its backlog, so this shows that
    // something dialed it.
    const auto pending = [](int fd) {
        pollfd pf{fd, POLLIN, 0};
        return ::poll(&pf, 1, 0) == 1;
    };
    const int before = thread_count();
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{before};
    // Samples the thread count every millisecond, for up to a minute, while the candidates are
    // tried.
    std::thread sampler([&] {
        for (int i = 0; i < 60000 && sampling; ++i) {
            peak = std::max(peak.load(), thread_count());
            std::this_thread::sleep_for(1ms);
        }
    });
    auto s = state();
    p2p::connect_candidates(s, candidates, common);
    const bool first_reached = eventually([&] {
        return std::all_of(held.begin(), held.begin() + 16, [&](const UniqueFd& l) { return pending(l.get()); });
    });
    sampling = false;
    sampler.join();
    EXPECT_TRUE(first_reached) << "the first sixteen are tried";
    // Fewer than 40 extra threads at the peak, although 5000 addresses were offered.
    EXPECT_LT(peak.load() - before, 40) << "threads of the set-up at most";

    p2p::close_state(s);
    ASSERT_TRUE(s->threads->wait_idle(10s));
    // After the set-up is closed and its threads are idle, listeners 17 to 24 have nothing
    // pending, so only the first sixteen addresses were tried.
    for (int i = 16; i < kHeld; ++i) EXPECT_FALSE(pending(held[i].get())) << "address " << i + 1 << " was tried";
}

TEST_F(Connector, NoAttemptWhenItCannotBeUsed) {
    // None of these set-ups may dial: one in the listener role, one with port 0, one with only an
    // empty candidate, one past the deadline and one given up.
    auto listener_state = state("tok", p2p::kListener);
    p2p::connect_candidates(listener_state, {"127.0.0.1"}, port);
    auto no_port = state();
    p2p::connect_candidates(no_port, {"127.0.0.1"}, 0);
    // A port-0 announcement leaves the set-up free to take a later one.
    EXPECT_FALSE(no_port->candidates_taken) << "a port 0 message does not use up the set-up";
    auto empty = state();
    p2p::connect_candidates(empty, {""}, port);
    auto late = state();
    clock->advance(9s);
    p2p::connect_candidates(late, {"127.0.0.1"}, port);
    auto given_up = state();
    given_up->given_up = true;
    p2p::connect_candidates(given_up, {"127.0.0.1"}, port);
    EXPECT_FALSE(accept_one(300ms).valid());
}

struct StartLink : ::testing::Test {
    ConnPair p;
    EventLog log;
    std::shared_ptr<SessionShared> shared =
        std::make_shared<SessionShared>(make_shared_settings(Settings{}), Sender<InjectItem>{}, system_clock());
    // Own id "500000000", relay at loopback port 9, loopback options and a fake clock.
    net::DirectLinkContext context{p.conn, "500000000", shared, log.sink, loopback(9),
                                   loopback_options(std::make_shared<FakeClock>())};
    ~StartLink() override {
        // Waits only when a set-up was stored in the session's slot.
        auto state = shared->link.state();
        p2p::close_state(state);
        if (state) {
            EXPECT_TRUE(state->threads->wait_idle(10s));
        }
    }
};

TEST_F(StartLink, ListenerAnnouncesAndAccepts) {
    // Against peer "400000000", own "500000000" is larger byte by byte, so this side listens and
    // announces.
    net::start_direct_link(context, "400000000", "tok", false);
    auto sent = p.texts(1);
    ASSERT_EQ(sent.size(), 1u);
    auto msg = json::parse_object(sent[0]);
    ASSERT_TRUE(msg);
    const auto port = json::get_u64(*msg, "port").value_or(0);
    // The announcement carries an empty address string, because everything here is on loopback,
    // plus the port it listens on.
    EXPECT_EQ(sent[0], net::p2p_announcement("", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(shared->link.state());
    EXPECT_EQ(shared->link.state()->role, p2p::kListener);

    UniqueFd s = dial(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(sockets::send_all(s.get(), hello("PRP1", "tok")));
    EXPECT_EQ(answer(s.get()), "OK");
    EXPECT_EQ(log.next(), Kind::Up);
}

TEST_F(StartLink, EventsSayWhichSessionTheLinkServes) {
    for (const bool viewer : {false, true}) {
        SCOPED_TRACE(viewer ? "viewer session" : "host session");
        // The same context is used for both rounds; the flag passed here must come back in every
        // event of that link.
        net::start_direct_link(context, "400000000", viewer ? "tv" : "th", viewer);
        auto sent = p.texts(1);
        ASSERT_EQ(sent.size(), 1u);
        auto msg = json::parse_object(sent[0]);
        ASSERT_TRUE(msg);
        UniqueFd s = dial(static_cast<std::uint16_t>(json::get_u64(*msg, "port").value_or(0)));
        ASSERT_TRUE(sockets::send_all(s.get(), hello("PRP1", viewer ? "tv" : "th")));
        EXPECT_EQ(answer(s.get()), "OK");
        auto up = log.next_event();
        ASSERT_TRUE(up);
        EXPECT_EQ(up->kind, Kind::Up);
        EXPECT_EQ(up->viewer_session, viewer);
        const std::uint8_t frame[] = {0, 0, 0, 2, 11, 1};
        ASSERT_TRUE(sockets::send_all(s.get(), frame));
        auto data = log.next_event();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->kind, Kind::Data);
        EXPECT_EQ(data->viewer_session, viewer);
        p2p::close_state(shared->link.state());
        // Consumes the Down so the next round starts with an empty log.
        ASSERT_TRUE(log.next_event());  // its "down"
    }
}

TEST_F(StartLink, ConnectorWaitsAndANewSetUpReplacesTheOld) {
    net::start_direct_link(context, "400000000", "tok", false);
    auto old = shared->link.state();
    ASSERT_TRUE(old);
    (void)p.texts(1);
    // Peer "600000000" is larger than own "500000000", so the new set-up connects. Starting it
    // stops the old one and takes its place in the slot.
    net::start_direct_link(context, "600000000", "tok2", false);
    EXPECT_TRUE(old->stopped);
    ASSERT_NE(shared->link.state(), old);
    EXPECT_EQ(shared->link.state()->role, p2p::kConnector);
    EXPECT_EQ(shared->link.state()->token, "tok2");
    EXPECT_TRUE(p.drain(100ms).empty()) << "a connector announces nothing";

    auto kept = shared->link.state();
    // An empty token leaves the running set-up in place and does not stop it.
    net::start_direct_link(context, "700000000", "", false);
    EXPECT_EQ(shared->link.state(), kept) << "no token: the running set-up stays";
    EXPECT_FALSE(kept->stopped);
}

}  // namespace
