/*
 * Implements a WebSocket client over a plain or TLS socket, split into a read side and a write
 * side. On the read side, read_message holds read_mu and parses frames through read_exact, which
 * refills a plaintext buffer by receiving bytes and, under TLS, decrypting them while holding the
 * session mutex. On the write side, messages go into a shared outbox with a normal queue and a
 * bulk queue; writer_thread drains the normal queue first, masks each frame and sends it under the
 * write-socket mutex, and on failure marks the outbox broken and reports once through the error
 * sender. Binary session traffic is routed either to a direct link or to the relay, and route_mu
 * keeps later messages from overtaking earlier ones.
 */
#include "net/ws7.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "le.h"
#include "peer_kind.h"
#include "sockets.h"
#include "utf8.h"

namespace ws7 {

namespace {

// Called here only with 4 bytes, well within getentropy's per-call limit of 256.
void random_bytes(std::uint8_t* out, std::size_t n) {
    // A failing kernel random source leaves nothing sane to do.
    if (::getentropy(out, n) != 0) {
        std::fputs("getentropy falhou\n", stderr);
        std::abort();
    }
}

// Bytes received and decrypted but not yet handed out; read_pos indexes into plaintext.
std::size_t unconsumed(const ReadSide& rs) { return rs.plaintext.size() - rs.read_pos; }

}  // namespace

// XORs data with the 4-byte key, starting at key position offset; applying it twice restores the
// data. An 8-byte pattern lets the loop mask a word at a time: for offset 1 and key {a,b,c,d}, m
// is b c d a b c d a.
void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t mask[4], std::size_t offset) {
    std::uint8_t m[8];
    for (int i = 0; i < 8; ++i) m[i] = mask[(offset + i) & 3];
    std::uint64_t word;
    std::memcpy(&word, m, 8);
    std::size_t i = 0;
    // memcpy avoids unaligned access; byte order does not matter because the word and the data are
    // both loaded from memory the same way.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= word;
        std::memcpy(data + i, &v, 8);
    }
    // The tail still lines up because the pattern repeats every 4 bytes, so m[i & 7] equals
    // mask[(offset + i) & 3].
    for (; i < n; ++i) data[i] ^= m[i & 7];
}

// Writes a client frame header with FIN and the mask bit always set. Payloads of 125 bytes or less
// fit in the second byte; up to 65535 bytes take 0xFE plus 2 big-endian bytes; larger ones take
// 0xFF plus 8. For n = 300 the header is op byte, 0xFE, 0x01, 0x2C and then 4 mask bytes, so it
// returns 8; the most it can use is 14 bytes.
std::size_t encode_header(std::uint8_t opcode, std::size_t n, std::uint8_t out[14], std::uint8_t mask[4]) {
    std::size_t len = 0;
    out[len++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    if (n <= 125) {
        out[len++] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
        out[len++] = 0xFE;
        be::store(out + len, n, 2);
        len += 2;
    } else {
        out[len++] = 0xFF;
        be::store(out + len, n, 8);
        len += 8;
    }
    // A fresh mask for every frame, also handed back so the caller can mask the payload with it.
    random_bytes(mask, 4);
    std::memcpy(out + len, mask, 4);
    return len + 4;
}

// Masks a copy of the payload, so the caller's bytes are left unchanged.
Bytes encode_frame(std::uint8_t opcode, ByteView payload) {
    std::uint8_t head[14], mask[4];
    const std::size_t h = encode_header(opcode, payload.size(), head, mask);
    Bytes out;
    out.reserve(h + payload.size());
    out.insert(out.end(), head, head + h);
    out.insert(out.end(), payload.begin(), payload.end());
    apply_mask(out.data() + h, payload.size(), mask);
    return out;
}

// ---- read side ----

Status fill_read_buffer(ReadSide& rs) {
    // Drops consumed bytes first, so plaintext holds only unconsumed data and read_pos is 0 from
    // here on.
    if (rs.read_pos != 0) {
        rs.plaintext.erase(rs.plaintext.begin(), rs.plaintext.begin() + static_cast<std::ptrdiff_t>(rs.read_pos));
        rs.read_pos = 0;
    }
    // The TLS stream ended after data we have already handed on.
    if (rs.tls_closed) return fail("o servidor fechou a conexão");
    // Loops until at least one new plaintext byte arrives or an error occurs; under TLS, a single
    // recv may not complete a record.
    for (;;) {
        const long n = sockets::recv_some(rs.fd.get(), rs.recv_buf.data(), rs.recv_buf.size());
        if (n == 0) return fail("o servidor fechou a conexão");
        if (n < 0) {
            const int err = errno;
            // A socket time-out gets its own message, separate from a dropped connection.
            if (sockets::is_timeout(err)) return fail(fmt::format("tempo esgotado ({})", sockets::os_error(err)));
            return fail(fmt::format("a conexão caiu ({})", sockets::os_error(err)));
        }
        if (!rs.tls) {
            rs.plaintext.insert(rs.plaintext.end(), rs.recv_buf.begin(), rs.recv_buf.begin() + n);
            return {};
        }
        rs.ciphertext.insert(rs.ciphertext.end(), rs.recv_buf.begin(), rs.recv_buf.begin() + n);
        const std::size_t before = rs.plaintext.size();
        Result<tls_mac::StreamState> st;
        {
            // decrypt_into requires the session mutex; tls_mac::write on the writer thread takes
            // the same one.
            std::lock_guard lk(rs.tls->mu);
            st = tls_mac::decrypt_into(*rs.tls, rs.ciphertext, rs.plaintext);
        }
        if (!st) return fail(st.error());
        // The close is remembered; the next call fails at the tls_closed check, after this data
        // has been read.
        if (*st == tls_mac::StreamState::Closed) rs.tls_closed = true;
        // Data that came with the close notice is delivered first.
        if (rs.plaintext.size() > before) return {};
        // The stream closed and no new data arrived, so there is nothing left to wait for.
        if (rs.tls_closed) return fail("o servidor fechou a conexão");
    }
}

// Refills until n bytes are available, then returns a copy and advances read_pos. For n = 0 it
// returns an empty buffer without receiving.
Result<Bytes> read_exact(ReadSide& rs, std::size_t n) {
    while (unconsumed(rs) < n) {
        if (auto st = fill_read_buffer(rs); !st) return fail(st.error());
    }
    auto first = rs.plaintext.begin() + static_cast<std::ptrdiff_t>(rs.read_pos);
    Bytes out(first, first + static_cast<std::ptrdiff_t>(n));
    rs.read_pos += n;
    return out;
}

// read_mu is held for the whole message, so concurrent readers cannot split one message's frames
// between them. Ping and pong frames between fragments are handled without touching the partial
// message.
WsMessage read_message(WsConnection& conn) {
    std::lock_guard lk(conn.read_mu);
    ReadSide& rs = conn.read;
    Bytes message;
    bool begun = false;
    std::uint8_t kind = 0;
    for (;;) {
        auto head = read_exact(rs, 2);
        if (!head) return WsMessage::make_err(head.error());
        const bool fin = ((*head)[0] & 0x80) != 0;
        const std::uint8_t opcode = (*head)[0] & 0x0F;
        const bool masked = ((*head)[1] & 0x80) != 0;
        // The 7-bit length values 126 and 127 select a 2-byte or an 8-byte extended length.
        std::uint64_t len = (*head)[1] & 0x7F;
        if (len == 126) {
            auto ext = read_exact(rs, 2);
            if (!ext) return WsMessage::make_err(ext.error());
            len = be::u16(*ext, 0);
        } else if (len == 127) {
            auto ext = read_exact(rs, 8);
            if (!ext) return WsMessage::make_err(ext.error());
            len = be::u64(*ext, 0);
            // Only the 8-byte form can exceed kMaxMessage in one frame; a 2-byte length is at most
            // 65535.
            if (len > kMaxMessage) return WsMessage::make_err("mensagem do servidor grande demais");
        }
        // Server frames are not required to be unmasked; a masked one is unmasked below.
        std::uint8_t mask[4] = {0, 0, 0, 0};
        if (masked) {
            auto m = read_exact(rs, 4);
            if (!m) return WsMessage::make_err(m.error());
            std::memcpy(mask, m->data(), 4);
        }
        auto payload = read_exact(rs, static_cast<std::size_t>(len));
        if (!payload) return WsMessage::make_err(payload.error());
        if (masked) apply_mask(payload->data(), payload->size(), mask);

        switch (opcode) {
            case net::kOpText:
            case net::kOpBinary:
                message = std::move(*payload);
                begun = true;
                kind = opcode;
                break;
            // Opcode 0 is a continuation frame and is only valid after a text or binary frame has
            // begun the message.
            case 0:
                if (!begun) return WsMessage::make_err("quadro WebSocket inválido do servidor");
                message.insert(message.end(), payload->begin(), payload->end());
                if (message.size() > kMaxMessage) return WsMessage::make_err("mensagem do servidor grande demais");
                break;
            case net::kOpClose:
                return WsMessage::make_err("o servidor fechou a conexão");
            case net::kOpPing:
                // The pong echoes the ping's payload; its push result is ignored, and with no
                // outbox the ping goes unanswered.
                if (conn.outbox) (void)net::outbox_push(*conn.outbox, net::kOpPong, *payload, false);
                continue;
            case net::kOpPong:
                continue;
            default:
                return WsMessage::make_err("quadro WebSocket inválido do servidor");
        }
        // The message kind comes from its first frame; fragments keep arriving until FIN is set.
        if (!fin) continue;
        if (kind == net::kOpText) {
            std::string text(as_text(message));
            // UTF-8 is checked only after reassembly, because a character may be split across
            // fragments.
            if (!utf8::valid(text)) return WsMessage::make_err("texto UTF-8 inválido do servidor");
            return WsMessage::make_text(std::move(text));
        }
        return WsMessage::make_binary(std::move(message));
    }
}

// An error's message travels in m.text, which is why the Err case falls through to fail.
Result<std::string> read_text(WsConnection& conn) {
    WsMessage m = read_message(conn);
    switch (m.kind) {
        case WsMessage::Kind::Text: return std::move(m.text);
        case WsMessage::Kind::Binary: return fail("o servidor enviou dados binários inesperados");
        case WsMessage::Kind::Err: break;
    }
    return fail(std::move(m.text));
}

// ---- threads ----

void set_error_sender(WsConnection& conn, Sender<WsMessage> sender) {
    // Dereferences conn.outbox, so the connection must have one. writer_thread takes this sender
    // at most once, on failure.
    std::lock_guard lk(conn.outbox->error_sender_mu);
    conn.outbox->error_sender = std::move(sender);
}

// closed wins over any queued frames, normal frames go before bulk ones, and stop_when_empty exits
// only once both queues are empty. Each exit closes the outbox.
void writer_thread(std::shared_ptr<net::Outbox> outbox, std::shared_ptr<WriteSocket> wsock,
                   std::shared_ptr<tls_mac::TlsSession> tls) {
    Bytes scratch, wire;
    for (;;) {
        std::optional<net::OutFrame> frame;
        {
            std::unique_lock lk(outbox->mu);
            for (;;) {
                if (outbox->closed) break;
                if (!outbox->normal.empty()) {
                    frame.emplace(std::move(outbox->normal.front()));
                    outbox->normal.pop_front();
                    break;
                }
                if (!outbox->bulk.empty()) {
                    frame.emplace(std::move(outbox->bulk.front()));
                    outbox->bulk.pop_front();
                    break;
                }
                if (outbox->stop_when_empty) break;
                // Waiting releases outbox->mu; the destructor's notify_all is one of the things
                // that wakes it.
                outbox->cv.wait(lk);
            }
            if (!frame) {  // closed, or released with nothing left
                // outbox_close is called without outbox->mu held.
                lk.unlock();
                net::outbox_close(*outbox);
                return;
            }
        }
        // The queued payload is ours: mask it in place and send header and
        // payload together, so a large frame costs one pass over its bytes.
        std::uint8_t head[14], mask[4];
        const std::size_t h = encode_header(frame->opcode, frame->payload.size(), head, mask);
        apply_mask(frame->payload.data(), frame->payload.size(), mask);
        // close() tries to take this same mutex to send its close frame, so the two never write on
        // the socket at once.
        std::unique_lock wl(wsock->mu);
        Status st;
        if (tls) {
            // Header and payload are joined so that one tls_mac::write encrypts them together;
            // that call encrypts under the session mutex and sends after releasing it.
            wire.assign(head, head + h);
            wire.insert(wire.end(), frame->payload.begin(), frame->payload.end());
            st = tls_mac::write(tls.get(), wsock->fd.get(), wire, scratch);
        } else if (auto sent = sockets::send_all(wsock->fd.get(), ByteView(head, h), frame->payload); !sent) {
            st = fail(fmt::format("a conexão caiu ({})", sent.error()));
        }
        if (st) {
            // The socket mutex is released before the bookkeeping, since that work needs no
            // socket.
            wl.unlock();
            // Recycle first: a sender paced by the count reuses this buffer.
            const std::size_t written = frame->payload.size();
            net::outbox_recycle(*outbox, std::move(frame->payload));
            net::outbox_written(*outbox, frame->traffic, written);
            continue;
        }
        // broken is set before closing, so close() sends no close frame on a socket that has
        // already failed. Moving the sender out under its mutex reports the error at most once,
        // and the shutdown wakes a reader blocked in recv.
        outbox->broken.store(true);
        net::outbox_close(*outbox);
        Sender<WsMessage> errs;
        {
            std::lock_guard el(outbox->error_sender_mu);
            errs = std::move(outbox->error_sender);
            outbox->error_sender = Sender<WsMessage>();
        }
        if (errs) (void)errs.send(WsMessage::make_err(st.error()));
        ::shutdown(wsock->fd.get(), SHUT_RDWR);
        return;
    }
}

// try_to_lock skips the close frame instead of waiting while the writer holds the socket. The code
// bytes are status 1000 in network byte order. With conn.tls null, tls_mac::write sends the frame
// unencrypted. The shutdown happens in every case.
void close(WsConnection& conn) {
    if (conn.write_socket) {
        std::unique_lock wl(conn.write_socket->mu, std::try_to_lock);
        if (wl.owns_lock() && !(conn.outbox && conn.outbox->broken.load())) {
            const std::uint8_t code[2] = {0x03, 0xE8};
            const Bytes frame = encode_frame(net::kOpClose, ByteView(code, 2));
            Bytes scratch;
            (void)tls_mac::write(conn.tls.get(), conn.write_socket->fd.get(), frame, scratch);
        }
    }
    ::shutdown(conn.socket.get(), SHUT_RDWR);
}

// The remaining frames are still sent: the writer drains both queues before exiting. The
// destructor does not join the writer thread.
WsConnection::~WsConnection() {
    if (outbox) {
        {
            std::lock_guard lk(outbox->mu);
            outbox->stop_when_empty = true;
        }
        outbox->cv.notify_all();
    }
}

// ---- send path ----

Status send_text(WsConnection& conn, std::string_view text) {
    return net::outbox_push(*conn.outbox, net::kOpText, as_bytes(text), false);
}

// Screen and video frames go to the bulk queue, which the writer serves only when the normal queue
// is empty.
bool is_bulk(ByteView message) {
    return msgs::is_kind(message, PeerMessageKind::ScreenFrame) || msgs::is_kind(message, PeerMessageKind::VideoFrame);
}

// Returns a copy of the pointer, so the caller keeps the link alive after link_mu is released.
std::shared_ptr<p2p::DirectLink> direct_link(WsConnection& conn) {
    std::lock_guard lk(conn.link_mu);
    return conn.link;
}

// Adds the relay's queue to a live link's queue; the relaxed loads give only an approximate total.
std::uint64_t queued_bytes(WsConnection& conn) {
    std::uint64_t n = conn.outbox ? conn.outbox->queued_bytes.load(std::memory_order_relaxed) : 0;
    std::lock_guard lk(conn.link_mu);
    if (conn.link && !conn.link->closed.load()) n += conn.link->queued_bytes.load(std::memory_order_relaxed);
    return n;
}

void set_direct_link(WsConnection& conn, std::shared_ptr<p2p::DirectLink> link) {
    // old is declared before the lock, so the previous link's reference is dropped after link_mu
    // is released.
    std::shared_ptr<p2p::DirectLink> old;
    std::lock_guard lk(conn.link_mu);
    old = std::exchange(conn.link, std::move(link));
}

void clear_direct_link(WsConnection& conn, const std::shared_ptr<p2p::DirectLink>& expected) {
    std::shared_ptr<p2p::DirectLink> old;
    std::lock_guard lk(conn.link_mu);
    // Clears only the expected link, so a newer link set in the meantime stays in place.
    if (conn.link == expected) old = std::exchange(conn.link, nullptr);
}

namespace {

// Hands one framed message to the link's writer; false when the link is
// closed or its writer gone.
bool push_to_link(p2p::DirectLink& link, ByteView message) {
    // Each message gets a 4-byte big-endian length prefix: a 10-byte message becomes 14 bytes, and
    // queued_bytes grows by 14 until the send succeeds or is rolled back.
    if (link.closed.load()) return false;
    Bytes frame;
    frame.reserve(message.size() + 4);
    be::put_u32(frame, static_cast<std::uint32_t>(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    const std::size_t framed = frame.size();
    link.queued_bytes.fetch_add(framed);
    std::lock_guard lk(link.sender_mu);
    if (link.frames.send(std::move(frame))) return true;
    link.queued_bytes.fetch_sub(framed);
    return false;
}

// The prefix, when present, decides the queue instead of the message.
bool bulk_on_relay(ByteView prefix, ByteView message) { return is_bulk(prefix.empty() ? message : prefix); }

Status push_to_relay(WsConnection& conn, net::Traffic traffic, ByteView prefix, ByteView message) {
    // The limit covers prefix and message together.
    if (prefix.size() + message.size() > kMaxMessage) return fail(std::string(kTooLargeForRelay));
    return net::outbox_push(*conn.outbox, traffic, prefix, message, bulk_on_relay(prefix, message));
}

// The link the session's traffic takes now, or null for the relay. A new
// link takes over only once the relay holds none of the session's binary
// messages, so nothing sent later overtakes one still waiting there; from
// then on it keeps the traffic until it ends. The caller holds route_mu.
std::shared_ptr<p2p::DirectLink> session_link_locked(WsConnection& conn) {
    auto link = direct_link(conn);
    if (!link) return nullptr;
    if (link->closed.load()) {
        clear_direct_link(conn, link);  // later messages go to the relay at once
        return nullptr;
    }
    if (!link->carrying.load()) {
        // Session messages still queued on the relay keep the traffic there. carrying is set only
        // once, and from then on the link keeps the traffic.
        if (conn.outbox && conn.outbox->queued_session.load() != 0) return nullptr;
        link->carrying.store(true);
    }
    return link;
}

}  // namespace

// True when a live link exists but is still waiting for the relay's session queue to drain.
bool link_waiting(WsConnection& conn) {
    const auto link = direct_link(conn);
    return link && !link->closed.load() && !link->carrying.load() && conn.outbox &&
           conn.outbox->queued_session.load() != 0;
}

bool direct_link_up(WsConnection& conn) {
    // A link already carrying traffic needs no route_mu.
    if (auto link = direct_link(conn); link && link->carrying.load()) return !link->closed.load();
    std::lock_guard rl(conn.route_mu);
    return session_link_locked(conn) != nullptr;
}

Status send_binary(WsConnection& conn, ByteView message, ByteView relay_prefix) {
    // The fast path skips route_mu only when the link is already carrying; otherwise the choice is
    // made under the lock.
    auto link = direct_link(conn);
    if (!link || !link->carrying.load()) {
        // Choosing the relay and queueing there is one step: a link cannot
        // take over between the two and let a later message pass this one.
        std::lock_guard rl(conn.route_mu);
        link = session_link_locked(conn);
        if (!link) return push_to_relay(conn, net::Traffic::Session, relay_prefix, message);
    }
    if (push_to_link(*link, message)) return {};
    // A closed or dead link: later messages go to the relay at once.
    clear_direct_link(conn, link);
    std::lock_guard rl(conn.route_mu);
    return push_to_relay(conn, net::Traffic::Session, relay_prefix, message);
}

// A direct lane needs no relay run alive and no transfer messages queued on the relay; otherwise
// the lane holds a RelayRun made from conn.relay_runs.
Lane open_lane(WsConnection& conn) {
    std::lock_guard rl(conn.route_mu);
    auto link = session_link_locked(conn);
    // A transfer still under way on the relay, or with messages still queued
    // there, keeps the next one there too: its start must not pass them.
    if (link && conn.relay_runs->load() == 0 && conn.outbox && conn.outbox->queued_transfers.load() == 0)
        return Lane{true, link, nullptr};
    return Lane{false, {}, std::make_shared<RelayRun>(conn.relay_runs)};
}

bool lane_open(WsConnection& conn, const Lane& lane) {
    // A relay lane is always considered open.
    if (!lane.direct) return true;
    const auto link = lane.link.lock();
    return link && !link->closed.load() && direct_link(conn) == link;
}

Status send_binary(WsConnection& conn, const Lane& lane, ByteView message, ByteView relay_prefix) {
    // Relay lanes queue their messages as Transfer traffic.
    if (!lane.direct) return push_to_relay(conn, net::Traffic::Transfer, relay_prefix, message);
    // Only the very link the run started on: a newer link or the relay would
    // let these messages pass the ones still on their way.
    const auto link = lane.link.lock();
    if (link && direct_link(conn) == link && push_to_link(*link, message)) return {};
    if (link) clear_direct_link(conn, link);
    return fail(std::string(kLinkEnded));
}

}  // namespace ws7
