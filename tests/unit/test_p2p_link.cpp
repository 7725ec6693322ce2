// The direct link over a socket pair: framing both ways, limits, and how a
// link ends and reports it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "conn_pair.h"
#include "eventually.h"
#include "input.h"
#include "le.h"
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
    // Returns the whole next event rather than only its kind, so a test can check the data it
    // carried; an empty result means nothing was reported within `wait`.
    std::optional<p2p::DirectLinkEvent> next(std::chrono::milliseconds wait = 30s) { return next_event(wait); }
};
using testing_support::eventually;

// Builds the four-byte big-endian length header the link puts before each message; be32(1) gives
// {0, 0, 0, 1}, which is the first four bytes expected when a one-byte message goes out.
Bytes be32(std::uint32_t n) {
    Bytes out;
    be::put_u32(out, n);
    return out;
}

// Bytes the far end receives within `wait` (at most n).
Bytes receive(int fd, std::size_t n, std::chrono::milliseconds wait = 30s) {
    // The loop polls with whatever time is left, so the whole call waits at most `wait` rather
    // than `wait` per read. A short result means fewer bytes came in time, or the stream ended or
    // failed first.
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
        // The time left is worked out again each round from the fixed deadline, so a slow trickle
        // of bytes cannot stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        std::uint8_t buf[4096];
        // The read is capped at the bytes still missing, so anything past n stays in the socket
        // for a later receive.
        const long r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        // Zero is the end of the stream and a negative value is an error; either one stops the
        // loop and returns what arrived so far.
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// True only if the socket becomes readable within 30 s and the one-byte read returns 0. If data
// arrives instead, recv returns 1 and this reports false, so callers must have drained any
// expected bytes first.
bool sees_end_of_stream(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// One adopted link: the engine's end over a socket pair, the test holding the far end.
struct LinkPair {
    // Collects the events whenever the caller passes no sink of its own.
    EventLog log;
    std::shared_ptr<p2p::DirectLinkState> state;
    // The test's end of the socket pair; resetting it closes the peer's side of the link.
    UniqueFd far;

    LinkPair(const std::shared_ptr<ws7::WsConnection>& conn, std::shared_ptr<p2p::LinkCounter> links = nullptr,
             std::shared_ptr<p2p::LinkSink> sink = nullptr, const p2p::SetupOptions& options = {}) {
        // The link reports to the caller's sink when one is given, otherwise to `log`; it always
        // starts in the listener role.
        state = p2p::new_state("t", p2p::kListener, conn, sink ? sink : log.sink, options, std::move(links));
        int sv[2];
        // sv[0] goes to the engine through adopt_socket and sv[1] stays with the test as the far
        // end.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        far.reset(sv[1]);
        // Every test that uses LinkPair expects an Up event first, once the socket is adopted.
        p2p::adopt_socket(state, UniqueFd(sv[0]));
    }
    ~LinkPair() {
        // The state is closed before the wait, because the reader and writer threads are only
        // expected to end once it is closed.
        p2p::close_state(state);
        EXPECT_TRUE(state->threads->wait_idle(10s)) << "the link's reader and writer end once it is closed";
    }
};

// Options with only the stall bound set; everything else keeps its default.
p2p::SetupOptions stalling_after(std::chrono::milliseconds stall) {
    p2p::SetupOptions o;
    o.link_stall = stall;
    return o;
}

struct Link : ::testing::Test {
    ConnPair p;
    // Takes everything the relay connection carried over 100 ms and keeps the payloads with op 2.
    // Those are what send_binary produced when the message went through the relay instead of the
    // link.
    std::vector<Bytes> relayed() {
        std::vector<Bytes> out;
        for (auto& [op, b] : p.drain(100ms))
            if (op == 2) out.push_back(b);
        return out;
    }
};

TEST_F(Link, FrameLengthLimits) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    } cases[] = {{1, true}, {8'388'608, true}, {8'388'609, false}, {0, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        // A fresh link for each case, since a rejected length ends its link.
        LinkPair l(p.conn);
        ASSERT_EQ(l.log.next_kind(), Kind::Up);
        // Only the header is sent first; a rejected length must end the link without any body
        // following.
        ASSERT_TRUE(sockets::send_all(l.far.get(), be32(c.length)));
        if (c.accepted) {
            // The body is filled with 0x0b and its last byte is set to 0x5a. Finding 0x5a at the
            // end of the event shows the whole body came through in one Data event, not a prefix
            // of it.
            Bytes body(c.length, 0x0b);
            body.back() = 0x5a;
            ASSERT_TRUE(sockets::send_all(l.far.get(), body));
            auto e = l.log.next();
            ASSERT_TRUE(e) << c.length;
            EXPECT_EQ(e->kind, Kind::Data);
            EXPECT_EQ(e->data.size(), c.length);
            EXPECT_EQ(e->data.back(), 0x5a);
            EXPECT_TRUE(ws7::direct_link_up(*p.conn));
        } else {
            // A rejected length gives Down, detaches the link from the relay connection and closes
            // the socket so the far end sees the end.
            EXPECT_EQ(l.log.next_kind(), Kind::Down) << c.length;
            EXPECT_FALSE(ws7::direct_link_up(*p.conn));
            EXPECT_EQ(ws7::direct_link(*p.conn), nullptr);
            EXPECT_TRUE(sees_end_of_stream(l.far.get())) << "the writer lets the peer see the end";
        }
    }
}

TEST_F(Link, MessagesBothWays) {
    // The session's input channel; the sink below turns link events into session inputs the way
    // the relay session does.
    auto [in_tx, in_rx] = make_channel<net::SessionInput>();
    // The relay session's own sink.
    LinkPair l(p.conn, nullptr, std::make_shared<p2p::LinkSink>([tx = in_tx](p2p::DirectLinkEvent e) {
        net::direct_link_events(tx, std::move(e));
    }));
    net::SessionInput got;
    // The first input is the notice that the link is up.
    ASSERT_EQ(in_rx.recv_for(2s, got), RecvStatus::Item);
    ASSERT_TRUE(std::holds_alternative<net::LinkNotice>(got));
    EXPECT_TRUE(std::get<net::LinkNotice>(got).up);
    // The notice holds a weak reference to the link state, locked here to compare with the pair's
    // state.
    EXPECT_EQ(std::get<net::LinkNotice>(got).of.lock(), l.state) << "the session whose link it is";

    Bytes message(100, 0x42);
    message[0] = 11;
    // While the link is up, a binary message sent on the relay connection goes over the link
    // instead. The far end gets the header be32(100) and then the 100 bytes, 104 bytes in all.
    ASSERT_TRUE(ws7::send_binary(*p.conn, message));
    Bytes want = be32(100);
    want.insert(want.end(), message.begin(), message.end());
    EXPECT_EQ(receive(l.far.get(), 104), want);
    auto link = ws7::direct_link(*p.conn);
    ASSERT_TRUE(link);
    // queued_bytes falls back to 0 once the writer has put the message on the socket.
    EXPECT_TRUE(eventually([&] { return link->queued_bytes.load() == 0; })) << "the writer counts what it wrote";
    // Nothing was relayed, so the message went over the link only.
    EXPECT_TRUE(relayed().empty());

    Bytes frame = be32(3);
    frame.insert(frame.end(), {7, 1, 2});
    // A three-byte frame from the peer must come out as a LinkMessage, never as a relayed message.
    ASSERT_TRUE(sockets::send_all(l.far.get(), frame));
    ASSERT_EQ(in_rx.recv_for(2s, got), RecvStatus::Item);
    const auto* m = std::get_if<net::LinkMessage>(&got);
    ASSERT_TRUE(m) << "a link's message is never taken for the relay's";
    EXPECT_EQ(m->data, (Bytes{7, 1, 2}));

    // Closing the far end lets the reader see the end, and a down notice follows.
    l.far.reset();
    ASSERT_EQ(in_rx.recv_for(10s, got), RecvStatus::Item);
    const auto* down = std::get_if<net::LinkNotice>(&got);
    ASSERT_TRUE(down && !down->up);
    EXPECT_EQ(down->of.lock(), l.state) << "its end names the session too";
}

TEST_F(Link, AnEmptyMessageNeverGoesOverTheLink) {
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Sending an empty message still reports success but writes nothing to the link.
    ASSERT_TRUE(ws7::send_binary(*p.conn, Bytes{}));
    ASSERT_TRUE(ws7::send_binary(*p.conn, Bytes{7}));
    // Only the one-byte message arrives, as {0, 0, 0, 1, 7}. Had the empty one been framed, the
    // first five bytes would be four zeros and then the next header's first byte.
    EXPECT_EQ(receive(l.far.get(), 5), (Bytes{0, 0, 0, 1, 7})) << "a zero length would end the link at the peer";
    EXPECT_TRUE(ws7::direct_link_up(*p.conn));
    auto link = ws7::direct_link(*p.conn);
    EXPECT_TRUE(eventually([&] { return link->queued_bytes.load() == 0; }));
}

TEST_F(Link, ReaderAndWriterFailingTogetherReportOneDown) {
    // Three rounds, because the reader and writer fail at nearly the same moment and the ordering
    // can differ from round to round.
    for (int round = 0; round < 3; ++round) {
        LinkPair l(p.conn);
        ASSERT_EQ(l.log.next_kind(), Kind::Up);
        l.far.reset();
        // Writing after the far end closed makes the writer fail while the reader sees the end;
        // both failures together must still yield a single Down.
        for (int i = 0; i < 20; ++i) (void)ws7::send_binary(*p.conn, Bytes{11, 1, 'x'});
        EXPECT_EQ(l.log.next_kind(), Kind::Down);
        EXPECT_FALSE(l.log.next(200ms)) << "round " << round;
        EXPECT_FALSE(ws7::direct_link_up(*p.conn));
        (void)relayed();
        ASSERT_TRUE(ws7::send_binary(*p.conn, Bytes{11, 1, 'y'}));
        EXPECT_EQ(relayed(), (std::vector<Bytes>{{11, 1, 'y'}})) << "the relay carries it now";
    }
}

TEST_F(Link, AMessageThatStopsHalfWayEndsTheLinkAQuietOneStaysUp) {
    const struct {
        const char* what;
        Bytes sent;
        bool ends;
    } cases[] = {
        {"nothing", {}, false},
        {"two bytes of a header", {0, 0}, true},
        {"a header and half its message", {0, 0, 0, 4, 11, 1}, true},
        {"a whole message", {0, 0, 0, 2, 11, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new link with the short stall bound.
        LinkPair l(p.conn, nullptr, nullptr, stalling_after(300ms));
        ASSERT_EQ(l.log.next_kind(), Kind::Up);
        ASSERT_TRUE(sockets::send_all(l.far.get(), c.sent));
        if (c.ends) {
            EXPECT_EQ(l.log.next_kind(), Kind::Down);
            EXPECT_FALSE(ws7::direct_link_up(*p.conn));
            EXPECT_TRUE(sees_end_of_stream(l.far.get())) << "the peer is told: it goes to the relay too";
        } else {
            // A whole message is first handed on as Data; with nothing sent there is no event at
            // all.
            if (!c.sent.empty()) {
                EXPECT_EQ(l.log.next_kind(), Kind::Data);
            }
            // One second is more than three times the 300 ms bound, so a stall check would have
            // fired by now.
            EXPECT_FALSE(l.log.next(1s)) << "several times the bound went by";
            EXPECT_TRUE(ws7::direct_link_up(*p.conn));
        }
    }
}

TEST_F(Link, AWriteThatGetsNothingOutEndsTheLink) {
    LinkPair l(p.conn, nullptr, nullptr, stalling_after(300ms));
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Far more than the socket holds, and the far end reads nothing.
    Bytes big(4 * 1024 * 1024, 0);
    big[0] = 1;
    ASSERT_TRUE(ws7::send_binary(*p.conn, big));
    EXPECT_EQ(l.log.next_kind(), Kind::Down);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
    // Once the link is down, the next message goes through the relay.
    ASSERT_TRUE(ws7::send_binary(*p.conn, Bytes{11, 1, 'r'}));
    EXPECT_EQ(relayed(), (std::vector<Bytes>{{11, 1, 'r'}})) << "the relay carries the next one";
}

TEST_F(Link, AnOldLinkEndingLateLeavesTheNewerOne) {
    // Both links share one counter, which is what lets the older link tell that a newer one was
    // attached after it.
    auto links = std::make_shared<p2p::LinkCounter>();
    LinkPair old_link(p.conn, links);
    ASSERT_EQ(old_link.log.next_kind(), Kind::Up);
    LinkPair new_link(p.conn, links);
    ASSERT_EQ(new_link.log.next_kind(), Kind::Up);
    auto attached = ws7::direct_link(*p.conn);

    old_link.far.reset();
    // The old link ending after the new one was attached reports no Down and leaves the newer link
    // attached and up.
    EXPECT_FALSE(old_link.log.next(200ms)) << "a newer link was attached since: no down";
    EXPECT_EQ(ws7::direct_link(*p.conn), attached);
    EXPECT_TRUE(ws7::direct_link_up(*p.conn));

    new_link.far.reset();
    // The newer link is the current one, so its end reports Down and detaches it.
    EXPECT_EQ(new_link.log.next_kind(), Kind::Down);
    EXPECT_EQ(ws7::direct_link(*p.conn), nullptr);
}

TEST_F(Link, ResetWhileUpGivesItsOneDown) {
    // A session's shared state with default settings, giving it a link slot for reset_session to
    // empty.
    auto shared =
        std::make_shared<SessionShared>(make_shared_settings(Settings{}), Sender<InjectItem>{}, system_clock());
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Places the link in the session's slot, so that resetting the session finds it.
    shared->link.replace(l.state);
    net::reset_session(*shared);
    EXPECT_EQ(shared->link.state(), nullptr);
    EXPECT_EQ(ws7::direct_link(*p.conn), nullptr);
    // The slot is already cleared when the link's threads report, yet exactly one Down still
    // arrives.
    EXPECT_EQ(l.log.next_kind(), Kind::Down) << "the slot is already empty, the down still comes";
    EXPECT_FALSE(l.log.next(200ms));
    EXPECT_TRUE(sees_end_of_stream(l.far.get()));
}

TEST_F(Link, AMessageCompletedAfterTheStopIsDropped) {
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // A header announcing three bytes plus the first of them, so the message is left half read.
    Bytes head = be32(3);
    head.push_back(11);
    ASSERT_TRUE(sockets::send_all(l.far.get(), head));
    // Waits until the engine's side has read everything the far end sent, so the stop below lands
    // with the reader holding a partial message.
    ASSERT_TRUE(eventually([&] { return testing_support::unread_by_peer(l.far.get()) == 0; })) << "the reader holds the half";
    // Setting the flag directly models the session ending mid-message.
    l.state->stopped = true;  // the session ends while the message is half read
    ASSERT_TRUE(sockets::send_all(l.far.get(), Bytes{1, 'x'}));
    // Completing the message after the stop yields Down rather than a Data event that a later
    // session would receive.
    EXPECT_EQ(l.log.next_kind(), Kind::Down) << "not handed on to the next session";
}

// A chat line as the peer frames it on the link.
const Bytes kLine = {11, 1, 'x'};
// kLine framed as the peer would send it: be32(3) followed by the three bytes, seven bytes in all.
Bytes framed_line() {
    Bytes out = be32(static_cast<std::uint32_t>(kLine.size()));
    out.insert(out.end(), kLine.begin(), kLine.end());
    return out;
}

TEST_F(Link, AdoptingAfterStopOrGiveUpAttachesNothing) {
    // One round with the stop flag set before adoption and one with the give-up flag. In both, the
    // socket is closed and nothing is attached.
    for (const bool stopped : {true, false}) {
        EventLog log;
        auto state = p2p::new_state("t", p2p::kListener, p.conn, log.sink);
        (stopped ? state->stopped : state->given_up) = true;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        UniqueFd far(sv[1]);
        p2p::adopt_socket(state, UniqueFd(sv[0]));
        EXPECT_TRUE(sees_end_of_stream(far.get()));
        EXPECT_EQ(ws7::direct_link(*p.conn), nullptr);
        EXPECT_FALSE(p2p::adopted(*state));
        if (stopped) {
            // A stopped set-up reports nothing at all, not even data.
            EXPECT_FALSE(log.next(100ms));
            continue;
        }
        // Given up after the hello was answered: the peer may have taken the
        // link up on that answer, and what it sent before it saw the end is
        // still handed on; no link was reported up, so none goes down.
        ASSERT_TRUE(sockets::send_all(far.get(), framed_line()));
        auto e = log.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::Data);
        EXPECT_EQ(e->data, kLine);
        far.reset();
        EXPECT_FALSE(log.next(100ms));
        // Without a LinkPair the state is closed and waited on here.
        p2p::close_state(state);
        EXPECT_TRUE(state->threads->wait_idle(10s));
    }
}

TEST_F(Link, AGivenUpLinkSendsNothingMoreButReadsWhatThePeerSentUntilItsEnd) {
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Giving up detaches the link from the relay connection right away, while its socket is still
    // being read.
    p2p::give_up(l.state);
    EXPECT_EQ(ws7::direct_link(*p.conn), nullptr) << "later messages go to the relay";
    // The peer has not seen the end yet and sends a line into the link.
    ASSERT_TRUE(sockets::send_all(l.far.get(), framed_line()));
    auto e = l.log.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Data) << "the line is not lost";
    EXPECT_EQ(e->data, kLine);
    EXPECT_TRUE(sees_end_of_stream(l.far.get())) << "the peer is told the end";
    l.far.reset();
    // Down comes only once the peer has ended its side too.
    EXPECT_EQ(l.log.next_kind(), Kind::Down) << "down once the peer ended its side";
}

TEST_F(Link, ReleasingTheHandleEndsTheWritingDirection) {
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Clears the handle that is currently attached; this alone closes the writing direction, and
    // the far end sees the end.
    ws7::clear_direct_link(*p.conn, ws7::direct_link(*p.conn));
    EXPECT_TRUE(sees_end_of_stream(l.far.get())) << "the peer's reader sees the end and ends its side";
    // The peer then closes: this side goes down too, once.
    l.far.reset();
    EXPECT_EQ(l.log.next_kind(), Kind::Down);
    // Exactly one Down, after the peer closes in turn.
    EXPECT_FALSE(l.log.next(100ms));
}

}  // namespace

// ---- a peer that goes silent ----

p2p::SetupOptions silent_after(std::chrono::milliseconds silence) {
    // Options with only the silence bound set.
    p2p::SetupOptions o;
    o.link_silence = silence;
    return o;
}

// Builds a 25-byte message: byte 1, the sequence number as four little-endian bytes, then 20 zero
// bytes. For seq 7 that is {1, 7, 0, 0, 0, …}, and the matching acknowledgement in these tests is
// {2, 7, 0, 0, 0}.
Bytes screen_frame_numbered(std::uint32_t seq) {
    Bytes m{1};
    le::put(m, seq, 4);
    m.insert(m.end(), 20, 0);
    return m;
}

// Prefixes any message with its four-byte big-endian length; a 25-byte screen frame becomes 29
// bytes.
Bytes framed(const Bytes& message) {
    Bytes out = be32(static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

TEST_F(Link, AScreenFrameTheSilentPeerNeverAcknowledgesEndsTheLink) {
    const struct {
        const char* what;
        Bytes sent;            // to the peer, after it reached its end
        std::vector<Bytes> answers;  // from the peer, once it had it
        bool ends;
    } cases[] = {
        {"a frame, no answer", screen_frame_numbered(7), {}, true},
        {"a frame and its acknowledgement", screen_frame_numbered(7), {{2, 7, 0, 0, 0}}, false},
        {"a frame, a later one acknowledged", screen_frame_numbered(7), {{2, 9, 0, 0, 0}}, false},
        {"a frame, an earlier one acknowledged", screen_frame_numbered(7), {{2, 6, 0, 0, 0}}, true},
        {"a frame, then only a chat line", screen_frame_numbered(7), {kLine}, true},
        {"a chat line, no answer: nothing is owed", kLine, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkPair l(p.conn, nullptr, nullptr, silent_after(300ms));
        ASSERT_EQ(l.log.next_kind(), Kind::Up);
        ASSERT_TRUE(ws7::send_binary(*p.conn, c.sent));
        // Waits until the far end has the whole framed message before answering, so any answer
        // follows what it acknowledges.
        ASSERT_EQ(receive(l.far.get(), c.sent.size() + 4), framed(c.sent));
        for (const auto& a : c.answers) ASSERT_TRUE(sockets::send_all(l.far.get(), framed(a)));
        // Each answer is handed on as Data before any Down can come.
        for (std::size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(l.log.next_kind(), Kind::Data);
        if (c.ends) {
            EXPECT_EQ(l.log.next_kind(), Kind::Down);
            EXPECT_FALSE(ws7::direct_link_up(*p.conn));
            EXPECT_TRUE(sees_end_of_stream(l.far.get())) << "the peer is told, should it hear again";
            ASSERT_TRUE(ws7::send_binary(*p.conn, kLine));
            EXPECT_EQ(relayed(), (std::vector<Bytes>{kLine})) << "the relay carries what follows";
        } else {
            // 1200 ms is four times the 300 ms bound.
            EXPECT_FALSE(l.log.next(1200ms)) << "several times the bound went by";
            EXPECT_TRUE(ws7::direct_link_up(*p.conn));
        }
    }
}

TEST_F(Link, APeerThatKeepsSendingIsNotSilentThoughItsAnswerIsLate) {
    // A 1.5 s bound, against about 4 s of chat lines (40 of them, each followed by at least 100
    // ms) before the acknowledgement arrives.
    LinkPair l(p.conn, nullptr, nullptr, silent_after(1500ms));
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    ASSERT_TRUE(ws7::send_binary(*p.conn, screen_frame_numbered(3)));
    // 29 bytes: the four-byte header plus the 25-byte screen frame numbered 3.
    ASSERT_EQ(receive(l.far.get(), 29).size(), 29u);
    // A line every 100 ms for more than twice the bound, then the acknowledgement.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(sockets::send_all(l.far.get(), framed_line()));
        // Each line is read and handed on before the next, so the peer is heard from throughout.
        ASSERT_EQ(l.log.next_kind(), Kind::Data);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(sockets::send_all(l.far.get(), framed({2, 3, 0, 0, 0})));
    EXPECT_EQ(l.log.next_kind(), Kind::Data);
    // Once the acknowledgement came, nothing ends the link within 2 s.
    EXPECT_FALSE(l.log.next(2s));
    EXPECT_TRUE(ws7::direct_link_up(*p.conn));
}

// A viewer's own messages get no answer, so a viewer that hears nothing
// after sending asks for the screen again at half the bound: a host answers
// with a frame, one that has gone answers nothing, and the link ends at the
// bound. Acknowledgements ask for nothing, so a still screen is no question.
TEST_F(Link, AViewerThatHearsNothingAfterSendingAsksAndEndsAtTheBound) {
    // The request for the screen as it appears on the link: header {0, 0, 0, 1} and then 7.
    const Bytes kRefresh = framed({7});
    const struct {
        const char* what;
        Bytes sent;  // by the viewer
        bool answered;
        bool asks, ends;
    } cases[] = {
        {"a click, the host answers the question", input::mouse_message(MouseAction::down(1), 10, 10), true, true, false},
        {"a click, nothing comes back", input::mouse_message(MouseAction::down(1), 10, 10), false, true, true},
        {"a chat line, nothing comes back", kLine, false, true, true},
        {"only an acknowledgement", {2, 7, 0, 0, 0}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A 600 ms bound, so the request is due at 300 ms and the end at 600 ms.
        p2p::SetupOptions o = silent_after(600ms);
        o.viewer_side = true;
        LinkPair l(p.conn, nullptr, nullptr, o);
        ASSERT_EQ(l.log.next_kind(), Kind::Up);
        // Timed from before the send, so the check shows the request came no sooner than half the
        // bound after the viewer spoke.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ws7::send_binary(*p.conn, c.sent));
        ASSERT_EQ(receive(l.far.get(), c.sent.size() + 4), framed(c.sent));
        if (c.asks) {
            EXPECT_EQ(receive(l.far.get(), kRefresh.size()), kRefresh) << "the viewer asks for the screen";
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "at half the bound, not before";
        }
        if (c.answered) {
            // The host's answer to the request is a screen frame, which is handed on as Data and
            // keeps the link up.
            ASSERT_TRUE(sockets::send_all(l.far.get(), framed(screen_frame_numbered(1))));
            EXPECT_EQ(l.log.next_kind(), Kind::Data);
        }
        if (c.ends) {
            EXPECT_EQ(l.log.next_kind(), Kind::Down);
            EXPECT_FALSE(ws7::direct_link_up(*p.conn));
        } else {
            EXPECT_FALSE(l.log.next(2s)) << "several times the bound went by";
            EXPECT_TRUE(ws7::direct_link_up(*p.conn));
            // A one-byte read with a 100 ms limit returns nothing, so no second request was sent.
            EXPECT_EQ(receive(l.far.get(), 1, 100ms), Bytes{}) << "nothing more asked";
        }
    }
}

// Over TCP on loopback: the peer's computer stops taking the bytes in (its
// window stays shut), though every message is a small one that the socket
// takes at once. The link ends within about the silence bound.
TEST_F(Link, BytesThePeerNeverTakesInEndTheLinkOverTcp) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 1;  // the least the kernel allows: a window that soon shuts
    // The buffer size is set on the listening socket so the accepted one, `far`, starts with it.
    // The test never reads from `far`.
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    UniqueFd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On loopback the connect completes from the backlog before accept4 runs.
    ASSERT_EQ(::connect(mine.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    UniqueFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(far.valid());

    EventLog log;
    p2p::SetupOptions o = silent_after(1s);
    // With a 60 s stall bound, only the 1 s silence bound can end the link within the 10 s the
    // test allows.
    o.link_stall = 60s;  // a stalled write alone would take a minute
    auto state = p2p::new_state("t", p2p::kListener, p.conn, log.sink, o);
    // The engine gets the connecting side, while the test keeps `far` and never reads it.
    p2p::adopt_socket(state, std::move(mine));
    ASSERT_EQ(log.next_kind(), Kind::Up);
    const auto start = std::chrono::steady_clock::now();
    // Small messages, none of them owing an answer, far more than the shut window takes.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ws7::send_binary(*p.conn, Bytes(40, 11)));
    EXPECT_EQ(log.next_kind(), Kind::Down);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn));
    p2p::close_state(state);
    EXPECT_TRUE(state->threads->wait_idle(10s));
}

TEST_F(Link, CuttingTheLinkEndsItOnceAndTheRelayCarriesWhatFollows) {
    LinkPair l(p.conn);
    ASSERT_EQ(l.log.next_kind(), Kind::Up);
    // Cutting marks the link down at once, before its threads have finished.
    p2p::cut_link(l.state);
    EXPECT_FALSE(ws7::direct_link_up(*p.conn)) << "at once, before the link's threads have ended";
    ASSERT_TRUE(ws7::send_binary(*p.conn, kLine));
    // The very next message is relayed.
    EXPECT_EQ(relayed(), (std::vector<Bytes>{kLine}));
    EXPECT_EQ(l.log.next_kind(), Kind::Down);
    EXPECT_FALSE(l.log.next(200ms)) << "one down";
    EXPECT_TRUE(sees_end_of_stream(l.far.get()));
    // A second cut of the same link reports nothing more.
    p2p::cut_link(l.state);
    EXPECT_FALSE(l.log.next(100ms));
}
