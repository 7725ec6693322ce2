/*
 * Tests the ws7 WebSocket client layer: how frames are encoded and masked, how messages are read
 * from a server, the order the outbox writer sends in, how close behaves, and how binary sends
 * choose between the relay outbox and a direct link. Most tests adopt one end of an AF_UNIX
 * socketpair as the connection. The test then writes server frames into the other end, or reads
 * client frames back from it, through the server_frame and client_frames helpers. The order tests
 * use LinkRig, which stands in for both writers by draining the outbox queues and the link's
 * channel by hand. This lets each test decide when a message counts as written.
 */
#include "net/ws7.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "raw_server.h"
#include "sockets.h"

using namespace testing_support;

namespace {

// The peer is a UniqueFd, so resetting it closes the server side; PeerGoneAndTimeout relies on
// that to simulate a vanished server.
struct Pair {
    std::shared_ptr<ws7::WsConnection> conn;
    UniqueFd peer;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. Both ends get 5-second receive time-outs, so a read that never completes fails the test
// instead of hanging it.
Pair make_pair_conn() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto conn = ws7::adopt(UniqueFd(sv[0]), nullptr);
    EXPECT_TRUE(conn.has_value());
    sockets::set_recv_timeout(sv[1], std::chrono::seconds(5));
    // The time-out goes on the connection's own read fd after adopt, because that is the fd
    // read_message blocks on.
    sockets::set_recv_timeout((*conn)->read.fd.get(), std::chrono::seconds(5));
    return {*conn, UniqueFd(sv[1])};
}

// Concatenates the parts in order, so several server frames can reach the peer in a single send.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filled(std::size_t n, std::uint8_t v = 'a') { return Bytes(n, v); }

}  // namespace

// Each case gives a payload length, the expected header size and the expected second byte. For 125
// the length fits in 7 bits: 2 bytes plus a 4-byte mask make 6, and the second byte is 0x80|125 =
// 0xFD. For 126 to 65535 the 16-bit form is used: 0xFE, with 2+2+4 = 8. From 65536 the 64-bit form
// is used: 0xFF, with 2+8+4 = 14. 0x82 is FIN plus opcode 2.
TEST(Ws7Encode, UsesShortestLengthFormAndMasks) {
    struct Case {
        std::size_t n;
        std::size_t header;
        std::uint8_t len_byte;
    } cases[] = {{0, 6, 0x80}, {125, 6, 0xFD}, {126, 8, 0xFE}, {65535, 8, 0xFE}, {65536, 14, 0xFF}};
    for (const auto& c : cases) {
        Bytes payload(c.n);
        // The payload bytes vary, so a mask applied at the wrong position would show up in the
        // round trip below.
        for (std::size_t i = 0; i < c.n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes f = ws7::encode_frame(2, payload);
        ASSERT_EQ(f.size(), c.n + c.header) << c.n;
        EXPECT_EQ(f[0], 0x82);
        EXPECT_EQ(f[1], c.len_byte);
        auto frames = client_frames(f);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].second, payload) << c.n;
    }
    // A fresh mask every frame.
    const Bytes a = ws7::encode_frame(1, filled(8)), b = ws7::encode_frame(1, filled(8));
    // With the 7-bit length form, bytes 2 to 5 are the mask key, so this compares the keys of two
    // identical frames.
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6));
}

// The offset says where in the 4-byte mask cycle the data's first byte falls. For example, with
// off = 1 the first byte is XORed with mask[1] = 2. The length of 37 is not a multiple of 4, so a
// partial tail group is covered too.
TEST(Ws7Encode, MaskAtAnyOffsetMatchesByteWise) {
    const std::uint8_t mask[4] = {1, 2, 3, 4};
    for (std::size_t off = 0; off < 4; ++off) {
        Bytes data = filled(37, 0x5A), expect = data;
        for (std::size_t i = 0; i < expect.size(); ++i) expect[i] ^= mask[(i + off) % 4];
        ws7::apply_mask(data.data(), data.size(), mask, off);
        EXPECT_EQ(data, expect) << off;
    }
}

struct ReadCase {
    const char* name;
    Bytes (*wire)();  // built by the test that runs the case: some are megabytes
    WsMessage::Kind kind;
    std::string text;       // Text value or error text (prefix for time-outs)
    // Checked only when kind is Binary; otherwise text is compared.
    std::size_t binary_size = 0;
    bool byte_by_byte = true;  // pieces of one byte, or of 4093 bytes for large cases
};

class Ws7Read : public ::testing::TestWithParam<ReadCase> {};

// Sending from a separate thread lets read_message drain the socket while a multi-megabyte wire is
// still being written. When byte_wise is false, the whole wire goes in one send_bytes call.
static void run_read_case(const ReadCase& c, bool byte_wise) {
    auto p = make_pair_conn();
    const Bytes wire = c.wire();
    std::thread feeder([&] {
        if (!byte_wise) {
            send_bytes(p.peer.get(), wire);
            return;
        }
        // One byte per send; large cases in odd-sized pieces so splits fall everywhere.
        const std::size_t piece = c.byte_by_byte ? 1 : 4093;
        for (std::size_t i = 0; i < wire.size(); i += piece) {
            // The last piece may be short: a 10-byte wire with 4-byte pieces goes out as 4, 4, 2.
            const std::size_t n = std::min(piece, wire.size() - i);
            send_bytes(p.peer.get(), Bytes(wire.begin() + i, wire.begin() + i + n));
        }
    });
    // In frame_over_4MiB the feeder has only a 10-byte header to send, so the join returns even
    // though read_message stops after the header.
    WsMessage m = ws7::read_message(*p.conn);
    feeder.join();
    // On a mismatch, m.text is printed because it holds the error text for Err results.
    ASSERT_EQ(m.kind, c.kind) << c.name << " got: " << m.text;
    if (c.kind == WsMessage::Kind::Binary) {
        EXPECT_EQ(m.data.size(), c.binary_size) << c.name;
    } else {
        EXPECT_EQ(m.text, c.text) << c.name;
    }
}

TEST_P(Ws7Read, Whole) { run_read_case(GetParam(), false); }
TEST_P(Ws7Read, InPieces) { run_read_case(GetParam(), true); }

static const std::string kTooBig = "mensagem do servidor grande demais";
static const std::string kBadFrame = "quadro WebSocket inválido do servidor";

// Every case runs twice, once whole and once in pieces, and the name generator turns each case
// name into the test suffix. In frame_over_4MiB the 64-bit length reads 0x400001 = 4,194,305, one
// more than binary_exactly_4MiB. In fragments_over_4MiB, 3 MiB plus 2 MiB gives 5 MiB, so the
// limit applies to the joined message. In text_then_new_binary, the unfinished text "lost" is
// dropped when a complete binary frame arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ws7Read,
    ::testing::Values(
        ReadCase{"unmasked_text", [] { return server_frame(0x81, to_bytes("hello")); }, WsMessage::Kind::Text, "hello"},
        ReadCase{"masked_text", [] { return server_frame(0x81, to_bytes("hello"), true); }, WsMessage::Kind::Text,
                 "hello"},
        ReadCase{"binary_16bit", [] { return server_frame(0x82, filled(300)); }, WsMessage::Kind::Binary, "", 300},
        ReadCase{"binary_exactly_4MiB", [] { return server_frame(0x82, filled(4194304)); }, WsMessage::Kind::Binary,
                 "", 4194304, false},
        // Only the header of the oversize frame is sent: nothing more may be read.
        ReadCase{"frame_over_4MiB", [] { return Bytes{0x82, 127, 0, 0, 0, 0, 0, 0x40, 0, 0x01}; },
                 WsMessage::Kind::Err, kTooBig},
        ReadCase{"fragments_over_4MiB",
                 [] { return cat({server_frame(0x01, filled(3 << 20)), server_frame(0x80, filled(2 << 20))}); },
                 WsMessage::Kind::Err, kTooBig, 0, false},
        ReadCase{"text_then_new_binary",
                 [] { return cat({server_frame(0x01, to_bytes("lost")), server_frame(0x82, filled(5))}); },
                 WsMessage::Kind::Binary, "", 5},
        ReadCase{"fragments_joined",
                 [] {
                     // Opcode 0x01 without FIN starts a text message, 0x00 continues it and 0x80
                     // (FIN continuation) ends it, so "ab" + "cd" + "ef" come out as one message.
                     return cat({server_frame(0x01, to_bytes("ab")), server_frame(0x00, to_bytes("cd")),
                                 server_frame(0x80, to_bytes("ef"))});
                 },
                 WsMessage::Kind::Text, "abcdef"},
        ReadCase{"pong_ignored",
                 [] { return cat({server_frame(0x8A, to_bytes("x")), server_frame(0x81, to_bytes("ok"))}); },
                 WsMessage::Kind::Text, "ok"},
        ReadCase{"lone_continuation", [] { return server_frame(0x80, to_bytes("x")); }, WsMessage::Kind::Err,
                 kBadFrame},
        ReadCase{"opcode_3", [] { return server_frame(0x83, to_bytes("x")); }, WsMessage::Kind::Err, kBadFrame},
        ReadCase{"invalid_utf8", [] { return server_frame(0x81, Bytes{0xC3, 0x28}); }, WsMessage::Kind::Err,
                 "texto UTF-8 inválido do servidor"},
        ReadCase{"close_frame", [] { return server_frame(0x88, Bytes{0x03, 0xE8}); }, WsMessage::Kind::Err,
                 "o servidor fechou a conexão"}),
    [](const auto& info) { return std::string(info.param.name); });

// A ping (0x89) arrives between fragments: the message still arrives whole, and the ping must be
// answered.
TEST(Ws7Read, PingBetweenFragmentsIsAnsweredAndMessageDelivered) {
    auto p = make_pair_conn();
    send_bytes(p.peer.get(), cat({server_frame(0x01, to_bytes("hel")), server_frame(0x89, to_bytes("pp")),
                                  server_frame(0x80, to_bytes("lo"))}));
    WsMessage m = ws7::read_message(*p.conn);
    ASSERT_EQ(m.kind, WsMessage::Kind::Text);
    EXPECT_EQ(m.text, "hello");
    // The pong went out through the writer with the same payload.
    Bytes wire;
    std::uint8_t buf[64];
    // The pong may arrive across several receives, so bytes are collected until client_frames can
    // decode a complete frame. The 5-second time-out turns a missing pong into a failed ASSERT_GT.
    while (client_frames(wire).empty()) {
        const long n = sockets::recv_some(p.peer.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        wire.insert(wire.end(), buf, buf + n);
    }
    auto frames = client_frames(wire);
    // Opcode 10 is pong; it must echo the ping payload "pp".
    EXPECT_EQ(frames[0].first, 10);
    EXPECT_EQ(frames[0].second, to_bytes("pp"));
}

// After the server's close frame, read_message reports the closure without queuing any reply, so
// the only frame the peer later sees is the one ws7::close sends.
TEST(Ws7Read, CloseFrameIsNotAnswered) {
    auto p = make_pair_conn();
    send_bytes(p.peer.get(), server_frame(0x88, Bytes{0x03, 0xE8}));
    EXPECT_EQ(ws7::read_message(*p.conn).text, "o servidor fechou a conexão");
    ws7::close(*p.conn);  // our own close frame is all that may appear
    auto frames = client_frames(read_all(p.peer.get()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 8);
}

// First block: closing the peer ends the stream, which is reported with the same text as a close
// frame. Second block: nothing is sent, so the 100 ms time-out fires. rfind(prefix, 0) == 0 is a
// starts-with check, because the error text continues after the prefix.
TEST(Ws7Read, PeerGoneAndTimeout) {
    {
        auto p = make_pair_conn();
        p.peer.reset();
        EXPECT_EQ(ws7::read_message(*p.conn).text, "o servidor fechou a conexão");
    }
    {
        auto p = make_pair_conn();
        sockets::set_recv_timeout(p.conn->read.fd.get(), std::chrono::milliseconds(100));
        WsMessage m = ws7::read_message(*p.conn);
        EXPECT_EQ(m.kind, WsMessage::Kind::Err);
        EXPECT_EQ(m.text.rfind("tempo esgotado (", 0), 0u) << m.text;
    }
}

// read_text returns an error result rather than a message when the server sends binary data.
TEST(Ws7Read, ReadTextRefusesBinary) {
    auto p = make_pair_conn();
    send_bytes(p.peer.get(), server_frame(0x82, filled(3)));
    auto t = ws7::read_text(*p.conn);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "o servidor enviou dados binários inesperados");
}

// ---- outbox and writer ----

TEST(Ws7Writer, NormalQueueBeforeBulkAndFifoWithinAQueue) {
    // Builds an outbox and write socket by hand with no connection. This way all four frames are
    // queued before the writer thread starts, and the order it picks is the only order seen.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd peer(sv[1]);
    sockets::set_recv_timeout(peer.get(), std::chrono::seconds(5));
    auto outbox = std::make_shared<net::Outbox>();
    auto wsock = std::make_shared<ws7::WriteSocket>();
    wsock->fd.reset(sv[0]);
    // The last argument selects the bulk queue. The two bulk pushes go in first, yet they must
    // come out after the normal ones.
    ASSERT_TRUE(net::outbox_push(*outbox, 2, Bytes(4 << 20, 1), true));
    ASSERT_TRUE(net::outbox_push(*outbox, 2, Bytes{1, 2}, true));
    ASSERT_TRUE(net::outbox_push(*outbox, 1, to_bytes("{\"type\":\"ping\"}"), false));
    ASSERT_TRUE(net::outbox_push(*outbox, 1, to_bytes("second"), false));
    // queued_bytes counts payload bytes: 4 MiB + 2 + 15 (the ping JSON) + 6 ("second").
    EXPECT_EQ(outbox->queued_bytes.load(), (4u << 20) + 2 + 15 + 6);
    {
        std::lock_guard lk(outbox->mu);
        // Set under mu before the writer starts, so the writer drains both queues and then exits
        // instead of waiting for more.
        outbox->stop_when_empty = true;
    }
    std::thread writer(ws7::writer_thread, outbox, wsock, nullptr);
    // Drops the test's reference, leaving the write socket to the writer thread.
    wsock.reset();
    auto frames = client_frames(read_all(peer.get()));
    writer.join();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].second, to_bytes("{\"type\":\"ping\"}"));
    EXPECT_EQ(frames[1].second, to_bytes("second"));
    EXPECT_EQ(frames[2].second.size(), 4u << 20);
    EXPECT_EQ(frames[3].second, (Bytes{1, 2}));
    EXPECT_EQ(outbox->queued_bytes.load(), 0u);
}

// Dropping the last reference to the connection must still send all 50 queued texts, in order,
// before the stream ends.
TEST(Ws7Writer, ReleaseSendsEverythingQueued) {
    auto p = make_pair_conn();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws7::send_text(*p.conn, std::to_string(i)));
    p.conn.reset();  // last reference
    auto frames = client_frames(read_all(p.peer.get()));
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames[49].second, to_bytes("49"));
}

// The connection gets the error channel's sender and the test drops its own copy. After that, rx
// can only report Disconnected once the connection has dropped its copy as well.
TEST(Ws7Writer, WriteFailureIsReportedOnceAndClosesTheOutbox) {
    auto p = make_pair_conn();
    auto [tx, rx] = make_channel<WsMessage>();
    ws7::set_error_sender(*p.conn, tx);
    tx.reset();
    p.peer.reset();
    // Results are ignored because the write failure is found by the writer thread, possibly after
    // these calls have already queued.
    for (int i = 0; i < 3; ++i) (void)ws7::send_text(*p.conn, "x");
    WsMessage m;
    ASSERT_EQ(rx.recv_for(std::chrono::seconds(5), m), RecvStatus::Item);
    EXPECT_EQ(m.kind, WsMessage::Kind::Err);
    EXPECT_EQ(m.text.rfind("a conexão caiu (", 0), 0u) << m.text;
    // Once failed, the outbox refuses new sends, holds no bytes and stays marked broken.
    auto st = ws7::send_text(*p.conn, "y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "conexão encerrada");
    EXPECT_EQ(p.conn->outbox->queued_bytes.load(), 0u);
    EXPECT_TRUE(p.conn->outbox->broken.load());
    // No second report: the sender was taken out and dropped.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(200), m), RecvStatus::Disconnected);
}

// A single close frame (opcode 8) carries the two-byte status 0x03E8 (1000). After close,
// read_message returns an error rather than blocking.
TEST(Ws7Close, SendsCloseFrameThenShutsDown) {
    auto p = make_pair_conn();
    ws7::close(*p.conn);
    auto frames = client_frames(read_all(p.peer.get()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 8);
    EXPECT_EQ(frames[0].second, (Bytes{0x03, 0xE8}));
    EXPECT_EQ(ws7::read_message(*p.conn).kind, WsMessage::Kind::Err);
}

// This thread holds write_socket->mu, so close returns here only because it does not wait on that
// mutex; the peer must receive nothing. The second block shows that a broken outbox also
// suppresses the close frame.
TEST(Ws7Close, NoCloseFrameWhileAFrameIsBeingWrittenOrAfterFailure) {
    {
        auto p = make_pair_conn();
        std::lock_guard busy(p.conn->write_socket->mu);  // the writer is mid-frame
        ws7::close(*p.conn);
        EXPECT_TRUE(read_all(p.peer.get()).empty());
    }
    {
        auto p = make_pair_conn();
        p.conn->outbox->broken = true;
        ws7::close(*p.conn);
        EXPECT_TRUE(read_all(p.peer.get()).empty());
    }
}

// ---- binary send path ----

namespace {
// A connection with only an outbox and no sockets: sends just queue, and tests read the queues
// directly.
std::shared_ptr<ws7::WsConnection> bare_conn() {
    auto c = std::make_shared<ws7::WsConnection>();
    c->outbox = std::make_shared<net::Outbox>();
    return c;
}
}  // namespace

// is_bulk decides from the message bytes alone. send_binary puts each message in exactly one of
// the two queues, and the empty message goes to normal.
TEST(Ws7SendBinary, BulkRuleChoosesTheQueue) {
    struct Case {
        Bytes msg;
        bool bulk;
    } cases[] = {{{1, 9}, true}, {{5}, true}, {{2, 0}, false}, {{}, false}, {{9}, false}, {{0}, false}, {{4}, false}};
    for (const auto& c : cases) {
        auto conn = bare_conn();
        ASSERT_TRUE(ws7::send_binary(*conn, c.msg));
        EXPECT_EQ(conn->outbox->bulk.size(), c.bulk ? 1u : 0u);
        EXPECT_EQ(conn->outbox->normal.size(), c.bulk ? 0u : 1u);
        EXPECT_EQ(ws7::is_bulk(c.msg), c.bulk);
    }
}

// On an open link the message is framed with a 4-byte big-endian length: 100 is 0x64, giving 104
// bytes in total, and link->queued_bytes counts that framed size. The relay queue stays untouched.
TEST(Ws7SendBinary, OpenLinkTakesTheFramedMessage) {
    auto conn = bare_conn();
    auto link = std::make_shared<p2p::DirectLink>();
    auto [tx, rx] = make_channel<Bytes>();
    link->frames = tx;
    ws7::set_direct_link(*conn, link);
    EXPECT_TRUE(ws7::direct_link_up(*conn));
    ASSERT_TRUE(ws7::send_binary(*conn, Bytes(100, 2)));
    auto frame = rx.try_recv();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 104u);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), (Bytes{0, 0, 0, 0x64}));
    EXPECT_EQ(link->queued_bytes.load(), 104u);
    EXPECT_TRUE(conn->outbox->normal.empty());
}

// Two kinds of dead link are tried: one flagged closed, and one whose channel receiver is gone.
// Only the closed flag shows in direct_link_up beforehand; the dead channel is found by the send.
// In both cases the message falls back to the relay and the slot is emptied.
TEST(Ws7SendBinary, ClosedOrDeadLinkFallsBackToTheRelayAndEmptiesTheSlot) {
    for (bool closed : {true, false}) {
        auto conn = bare_conn();
        auto link = std::make_shared<p2p::DirectLink>();
        auto [tx, rx] = make_channel<Bytes>();
        link->frames = tx;
        if (closed) link->closed = true;
        else rx.close();  // the writer is gone
        ws7::set_direct_link(*conn, link);
        EXPECT_EQ(ws7::direct_link_up(*conn), !closed);
        ASSERT_TRUE(ws7::send_binary(*conn, Bytes{2, 1}));
        EXPECT_EQ(conn->outbox->normal.size(), 1u);
        EXPECT_EQ(ws7::direct_link(*conn), nullptr);
        EXPECT_FALSE(ws7::direct_link_up(*conn));
        EXPECT_EQ(link->queued_bytes.load(), 0u);
    }
}

// The limit covers prefix plus message: kMaxMessage alone is accepted, but 2 + (kMaxMessage - 1)
// is refused. The refusal leaves no queue entry, and the same limit holds when sending on a lane.
TEST(Ws7SendBinary, TheRelayNeverTakesAMessageAboveItsLimit) {
    struct Case {
        std::size_t prefix, size;
        bool queued;
    } cases[] = {{0, ws7::kMaxMessage, true}, {0, ws7::kMaxMessage + 1, false}, {2, ws7::kMaxMessage - 1, false}};
    for (const auto& c : cases) {
        auto conn = bare_conn();
        const Bytes prefix(c.prefix, 1);
        const auto st = ws7::send_binary(*conn, Bytes(c.size, 2), prefix);
        EXPECT_EQ(st.has_value(), c.queued) << c.size;
        if (!st) {
            EXPECT_EQ(st.error(), ws7::kTooLargeForRelay);
        }
        EXPECT_EQ(conn->outbox->normal.size() + conn->outbox->bulk.size(), c.queued ? 1u : 0u) << c.size;
        EXPECT_FALSE(ws7::send_binary(*conn, ws7::open_lane(*conn), Bytes(ws7::kMaxMessage + 1, 2)));
    }
}

// clear_direct_link removes the slot's link only when it is the one passed, so a late teardown of
// a replaced link leaves the newer one in place.
TEST(Ws7SendBinary, ClearOnlyRemovesTheSameLink) {
    auto conn = bare_conn();
    auto old_link = std::make_shared<p2p::DirectLink>();
    auto new_link = std::make_shared<p2p::DirectLink>();
    ws7::set_direct_link(*conn, old_link);
    ws7::set_direct_link(*conn, new_link);
    ws7::clear_direct_link(*conn, old_link);  // the old link's late teardown
    EXPECT_EQ(ws7::direct_link(*conn), new_link);
    ws7::clear_direct_link(*conn, new_link);
    EXPECT_EQ(ws7::direct_link(*conn), nullptr);
}

// After outbox_close, every send is refused with the same text, the empty message included.
TEST(Ws7SendBinary, FailedConnectionRefusesEverySend) {
    auto conn = bare_conn();
    net::outbox_close(*conn->outbox);
    for (Bytes m : {Bytes{1}, Bytes{2}, Bytes{}}) {
        auto st = ws7::send_binary(*conn, m);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "conexão encerrada");
    }
}

// ---- order across the move from the relay to the link ----

namespace {

struct LinkRig {
    std::shared_ptr<ws7::WsConnection> conn = bare_conn();
    std::shared_ptr<p2p::DirectLink> link = std::make_shared<p2p::DirectLink>();
    Receiver<Bytes> frames;

    // The link keeps the sender end of the channel, and drain_link reads from the receiver end.
    LinkRig() {
        auto [tx, rx] = make_channel<Bytes>();
        link->frames = tx;
        frames = std::move(rx);
    }
    void attach() { ws7::set_direct_link(*conn, link); }
    // What the relay's writer would do: write out everything queued.
    std::vector<Bytes> drain_relay() {
        std::vector<Bytes> out;
        auto& box = *conn->outbox;
        for (auto* q : {&box.normal, &box.bulk}) {
            while (!q->empty()) {
                net::OutFrame f = std::move(q->front());
                q->pop_front();
                // Reports the write the way a writer would, so the counts that decide the move to
                // the link see the message as gone.
                net::outbox_written(box, f.traffic, f.payload.size());
                out.push_back(std::move(f.payload));
            }
        }
        return out;
    }
    // The messages the link's writer got, without their length prefix.
    std::vector<Bytes> drain_link() {
        std::vector<Bytes> out;
        while (auto f = frames.try_recv()) out.emplace_back(f->begin() + 4, f->end());
        return out;
    }
};

}  // namespace

// With a session message still on the relay, attaching the link is not enough: press must also go
// to the relay so it cannot overtake frame.
TEST(Ws7Order, SessionTrafficMovesToTheLinkOnlyOnceTheRelayHoldsNoneOfIt) {
    LinkRig r;
    const Bytes frame{1, 0xAA}, press{3, 1}, release{3, 2};
    ASSERT_TRUE(ws7::send_binary(*r.conn, frame));  // a screen frame still waiting on the relay
    r.attach();
    EXPECT_FALSE(ws7::direct_link_up(*r.conn));
    ASSERT_TRUE(ws7::send_binary(*r.conn, press));
    EXPECT_TRUE(r.drain_link().empty());
    EXPECT_EQ(r.drain_relay(), (std::vector<Bytes>{press, frame}));  // normal before bulk, as always

    // Written out: the next message takes the link, and so does everything after it,
    // even while other runs queue on the relay.
    ASSERT_TRUE(ws7::send_binary(*r.conn, release));
    EXPECT_TRUE(ws7::direct_link_up(*r.conn));
    // A default Lane message stays on the relay even after the session has moved, and does not
    // pull the following press back to it.
    ASSERT_TRUE(ws7::send_binary(*r.conn, ws7::Lane{}, Bytes{13, 7}));
    ASSERT_TRUE(ws7::send_binary(*r.conn, press));
    EXPECT_EQ(r.drain_link(), (std::vector<Bytes>{release, press}));
    EXPECT_EQ(r.drain_relay(), (std::vector<Bytes>{Bytes{13, 7}}));
}

// link_waiting is true only while a link is attached and session messages are still queued on the
// relay.
TEST(Ws7Order, ALinkWaitsOnlyWhileTheSessionStillHasMessagesOnTheRelay) {
    LinkRig r;
    EXPECT_FALSE(ws7::link_waiting(*r.conn)) << "no link";
    ASSERT_TRUE(ws7::send_binary(*r.conn, Bytes{1, 1}));
    ASSERT_TRUE(ws7::send_binary(*r.conn, ws7::Lane{}, Bytes{13, 1}));
    ASSERT_TRUE(ws7::send_text(*r.conn, "{}"));
    r.attach();
    EXPECT_TRUE(ws7::link_waiting(*r.conn));
    // The stream holds its frames back so the relay's queue runs dry, whatever else waits there.
    auto& box = *r.conn->outbox;
    net::OutFrame frame = std::move(box.bulk.front());
    box.bulk.pop_front();
    net::outbox_written(box, frame.traffic, frame.payload.size());
    EXPECT_FALSE(ws7::link_waiting(*r.conn)) << "only transfer and text messages are left";
    // direct_link_up is what moves the session onto the link; after that it is no longer waiting.
    EXPECT_TRUE(ws7::direct_link_up(*r.conn));
    EXPECT_FALSE(ws7::link_waiting(*r.conn)) << "carrying";
}

// The envelope is put in front of the message only on the relay. On the link, just the message is
// sent.
TEST(Ws7Order, TheRelayEnvelopeGoesOnTheRelayOnly) {
    LinkRig r;
    const std::uint8_t envelope[2] = {31, 4};
    const Bytes frame{1, 9};
    ASSERT_TRUE(ws7::send_binary(*r.conn, frame, ByteView(envelope, 2)));
    // The envelope's kind decides the queue, as for any message that starts with it.
    EXPECT_EQ(r.conn->outbox->normal.size(), 1u);
    EXPECT_EQ(r.drain_relay(), (std::vector<Bytes>{Bytes{31, 4, 1, 9}}));
    r.attach();
    ASSERT_TRUE(ws7::send_binary(*r.conn, frame, ByteView(envelope, 2)));
    EXPECT_EQ(r.drain_link(), (std::vector<Bytes>{frame}));
}

// A lane opened before the link stays on the relay while it lives, and holds any newly opened lane
// there behind it.
TEST(Ws7Order, ATransferKeepsThePathItStartedOn) {
    LinkRig r;
    const ws7::Lane before = ws7::open_lane(*r.conn);
    EXPECT_FALSE(before.direct);
    r.attach();
    // While that run lives, a new one stays on the relay behind it.
    EXPECT_FALSE(ws7::open_lane(*r.conn).direct);
    ASSERT_TRUE(ws7::send_binary(*r.conn, before, Bytes{13, 1}));
    EXPECT_EQ(r.drain_relay().size(), 1u);
    EXPECT_TRUE(r.drain_link().empty());
    EXPECT_TRUE(ws7::lane_open(*r.conn, before));
}

// Holding the RelayRun pointer keeps a run alive after its Lane goes out of scope. Its queued
// message is counted in queued_transfers, so new lanes stay on the relay.
TEST(Ws7Order, ANewTransferTakesTheLinkOnlyOnceNoEarlierRunOnTheRelayIsHeld) {
    LinkRig r;
    auto& box = *r.conn->outbox;
    ASSERT_TRUE(ws7::send_binary(*r.conn, Bytes{1, 1}));  // the session still has a frame on the relay
    r.attach();
    std::shared_ptr<ws7::RelayRun> held;  // as a file keeps it until its receiver has it whole
    {
        const ws7::Lane relay_run = ws7::open_lane(*r.conn);
        EXPECT_FALSE(relay_run.direct);
        held = relay_run.relay_run;
        ASSERT_TRUE(ws7::send_binary(*r.conn, relay_run, Bytes{14, 1}));
        net::OutFrame frame = std::move(box.bulk.front());  // the frame is written, the run's message is not
        box.bulk.pop_front();
        net::outbox_written(box, frame.traffic, frame.payload.size());
        EXPECT_FALSE(ws7::open_lane(*r.conn).direct);
    }
    // The run's sender is done, its last message still waits on the relay.
    ASSERT_EQ(box.queued_transfers.load(), 1u);
    EXPECT_FALSE(ws7::open_lane(*r.conn).direct);
    EXPECT_EQ(r.drain_relay(), (std::vector<Bytes>{Bytes{14, 1}}));
    // Written to the relay is not delivered: while the run is held, a new one goes behind it.
    EXPECT_FALSE(ws7::open_lane(*r.conn).direct);
    EXPECT_TRUE(r.drain_link().empty());
    // Only once the run is released may a new lane go direct; its message reaches the link and
    // nothing lands in the relay's normal queue.
    held.reset();
    const ws7::Lane next = ws7::open_lane(*r.conn);
    ASSERT_TRUE(next.direct);
    ASSERT_TRUE(ws7::send_binary(*r.conn, next, Bytes{12, 2}));
    EXPECT_EQ(r.drain_link(), (std::vector<Bytes>{Bytes{12, 2}}));
    EXPECT_TRUE(box.normal.empty());
}

// Three ways a direct lane can lose its link: the link closes, a newer link replaces it, or the
// slot is cleared. In each case lane_open turns false and the send fails without queuing anywhere,
// so a transfer never finishes on a different path.
TEST(Ws7Order, ATransferWhoseLinkEndedFailsRatherThanSwitchPaths) {
    for (const char* how : {"closed", "newer link", "slot emptied"}) {
        LinkRig r;
        r.attach();
        ASSERT_TRUE(ws7::direct_link_up(*r.conn));
        const ws7::Lane lane = ws7::open_lane(*r.conn);
        ASSERT_TRUE(lane.direct) << how;
        const std::string_view h = how;
        if (h == "closed") r.link->closed = true;
        if (h == "newer link") ws7::set_direct_link(*r.conn, std::make_shared<p2p::DirectLink>());
        if (h == "slot emptied") ws7::clear_direct_link(*r.conn, r.link);
        EXPECT_FALSE(ws7::lane_open(*r.conn, lane)) << how;
        const auto st = ws7::send_binary(*r.conn, lane, Bytes{13, 1});
        ASSERT_FALSE(st) << how;
        EXPECT_EQ(st.error(), "a conexão direta caiu");
        EXPECT_TRUE(r.drain_relay().empty()) << how;
        EXPECT_TRUE(r.drain_link().empty()) << how;
    }
}
