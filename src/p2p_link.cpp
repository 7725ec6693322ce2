// The direct link once set up: the adopted socket with its reader and writer
// threads, attached to the relay connection, and how a link ends.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "le.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "peer_kind.h"
#include "sockets.h"

namespace p2p {

namespace {

// Shared by the reader and the writer of one link: whichever ends first
// detaches the link and reports it down, once.
struct LinkHook {
    std::weak_ptr<DirectLink> link;  // not owned: releasing the handle is what stops the writer
    std::shared_ptr<DirectLinkState> state;
    std::uint64_t generation = 0;  // the link's number among those attached to its relay connection
    bool reported_up = true;       // false for a socket only read to its end: it goes down unreported
    std::atomic<bool> once{false};
    std::atomic<std::int64_t> heard{0};  // steady clock's count when the peer's bytes last came
    std::atomic<bool> any_ack{false};
    std::atomic<std::uint32_t> acked{0};  // the newest screen frame the peer acknowledged

    std::chrono::steady_clock::time_point heard_at() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard.load()));
    }
    bool answered(std::uint32_t seq) const {
        return any_ack.load() && static_cast<std::int32_t>(acked.load() - seq) >= 0;
    }
};


// The viewer acknowledges every screen frame at once, with its number: a
// frame that goes unanswered tells whether the peer is still there. The
// number of the screen frame that a link frame holds past its length, if any.
std::optional<std::uint32_t> screen_frame_seq(ByteView frame) {
    if (frame.size() < 9 || frame[4] != msgs::kind_byte(PeerMessageKind::ScreenFrame)) return std::nullopt;
    return static_cast<std::uint32_t>(le::u32(frame, 5));
}

void note_ack(LinkHook& hook, ByteView message) {
    if (message.size() < 5 || !msgs::is_kind(message, PeerMessageKind::FrameAck)) return;
    hook.acked = static_cast<std::uint32_t>(le::u32(message, 1));
    hook.any_ack = true;
}

void emit(const std::shared_ptr<DirectLinkState>& state, DirectLinkEvent event) {
    if (event.kind != DirectLinkEvent::Kind::Data) event.of = state;
    if (state->sink && *state->sink) (*state->sink)(std::move(event));
}

void link_lost(LinkHook& hook) {
    auto link = hook.link.lock();
    if (link) link->closed = true;
    if (hook.once.exchange(true) || !hook.reported_up) return;
    DirectLinkState& state = *hook.state;
    std::lock_guard lk(state.links->mu);
    // Compare-and-clear: a newer link in the slot stays where it is.
    if (link && state.connection) ws7::clear_direct_link(*state.connection, link);
    // Reported only while no newer link has been attached: its "up" stands.
    if (state.links->attached == hook.generation) emit(hook.state, {DirectLinkEvent::Kind::Down, {}});
}

// What the writer waits for from the peer: an acknowledgement of the newest
// screen frame it wrote (a host), or any word after what it wrote (a
// viewer, whose messages get no answer of their own: after half the bound
// it asks for the screen again, which any host answers).
class Answers {
public:
    using steady = std::chrono::steady_clock;
    Answers(const LinkHook& hook, std::chrono::milliseconds silence, bool viewer_side)
        : hook_(hook), silence_(silence), viewer_side_(viewer_side) {}

    void wrote(ByteView frame) {
        const auto now = steady::now();
        if (const auto seq = screen_frame_seq(frame)) {
            latest_ = *seq;
            if (!owing_frame_) frame_owed_ = now;
            owing_frame_ = true;
        }
        // A frame's acknowledgement is itself an answer: it asks for none.
        const bool ack = frame.size() > 4 && frame[4] == msgs::kind_byte(PeerMessageKind::FrameAck);
        if (viewer_side_ && !ack && !awaiting_word_) {
            awaiting_word_ = true;
            asked_ = false;
            word_owed_ = now;
        }
    }
    // Since when an answer has been owed with nothing come meanwhile; none
    // while nothing is owed.
    std::optional<steady::time_point> quiet_since() {
        const steady::time_point heard = hook_.heard_at();
        if (owing_frame_ && hook_.answered(latest_)) owing_frame_ = false;
        if (awaiting_word_ && heard >= word_owed_) awaiting_word_ = false;
        std::optional<steady::time_point> since;
        // Whatever comes from the peer shows it is there, though it may still answer late.
        if (owing_frame_) since = std::max(frame_owed_, heard);
        if (awaiting_word_) since = since ? std::min(*since, word_owed_) : word_owed_;
        return since;
    }
    bool gone(steady::time_point quiet) const { return steady::now() - quiet >= silence_; }
    // The viewer's question, once for each stretch without an answer, at half the bound.
    bool ask_now() const { return awaiting_word_ && !asked_ && steady::now() - word_owed_ >= silence_ / 2; }
    steady::time_point next_look(steady::time_point quiet) const {
        if (awaiting_word_ && !asked_) return std::min(quiet + silence_, word_owed_ + silence_ / 2);
        return quiet + silence_;
    }
    void asked() { asked_ = true; }

private:
    const LinkHook& hook_;
    const std::chrono::milliseconds silence_;
    const bool viewer_side_;
    bool owing_frame_ = false;
    std::uint32_t latest_ = 0;
    steady::time_point frame_owed_{};
    bool awaiting_word_ = false;
    bool asked_ = false;
    steady::time_point word_owed_{};
};

// A refresh request as one link frame: the host answers it with its screen.
Bytes refresh_request_frame() { return Bytes{0, 0, 0, 1, msgs::kind_byte(PeerMessageKind::RefreshRequest)}; }

void writer_thread(Receiver<Bytes> frames, std::shared_ptr<LinkHook> hook, UniqueFd socket,
                   std::chrono::milliseconds silence, bool viewer_side) {
    Answers answers(*hook, silence, viewer_side);
    for (;;) {
        const auto quiet = answers.quiet_since();
        if (quiet && answers.gone(*quiet)) break;  // the peer has gone silent
        if (answers.ask_now()) {
            if (!sockets::send_all(socket.get(), refresh_request_frame())) break;
            answers.asked();
            continue;
        }
        std::optional<Bytes> frame;
        if (quiet) {
            Bytes next;
            const RecvStatus got = frames.recv_until(answers.next_look(*quiet), next);
            if (got == RecvStatus::Timeout) continue;
            if (got == RecvStatus::Item) frame = std::move(next);
        } else {
            frame = frames.recv();
        }
        if (!frame) {
            // The handle is gone: let the peer see the end of the stream.
            (void)::shutdown(socket.get(), SHUT_WR);
            return;
        }
        const std::size_t size = frame->size();
        // An empty message would end the link at the peer, and one above the
        // limit too; such a message is dropped, the link goes on.
        const bool sendable = size > 4 && size - 4 <= kMaxFrame;
        if (!sendable || sockets::send_all(socket.get(), *frame)) {
            if (auto link = hook->link.lock()) link->queued_bytes.fetch_sub(size);
            if (sendable) answers.wrote(*frame);
            continue;
        }
        break;
    }
    if (auto link = hook->link.lock()) link->closed = true;
    (void)::shutdown(socket.get(), SHUT_RDWR);
    link_lost(*hook);
}

void reader_thread(std::shared_ptr<DirectLinkState> state, UniqueFd socket, std::shared_ptr<LinkHook> hook) {
    // A quiet link stays up; a message that stops coming half-way ends it.
    const ReadLimit quiet{.heard = &hook->heard};
    const ReadLimit begun{.stall = state->link_stall, .heard = &hook->heard};
    for (;;) {
        std::uint8_t head[4];
        if (!read_exact(socket.get(), head, 1, quiet) || !read_exact(socket.get(), head + 1, 3, begun)) break;
        const auto n = static_cast<std::uint32_t>(be::load(head, 4));
        if (n == 0 || n > kMaxFrame) break;
        Bytes message(n);
        if (!read_exact(socket.get(), message.data(), n, begun)) break;
        if (state->stopped) break;  // read after the session's end: not for the next one
        note_ack(*hook, message);
        emit(state, {DirectLinkEvent::Kind::Data, std::move(message)});
    }
    socket.reset();
    link_lost(*hook);
}

// Until the socket has something to read (bytes, its end or an error), within the limit.
Status wait_readable(int fd, const ReadLimit& limit) {
    using steady = std::chrono::steady_clock;
    const steady::time_point now = steady::now();
    steady::time_point until = limit.until.value_or(steady::time_point::max());
    if (limit.stall) until = std::min(until, now + *limit.stall);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
        if (left.count() <= 0) return fail(sockets::os_error(ETIMEDOUT));
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (r > 0) return {};
        if (r < 0 && errno != EINTR) return fail(sockets::os_error(errno));
    }
}

}  // namespace

bool start_thread(DirectLinkState& state, std::move_only_function<void()> body) {
    return start_counted_thread(state.threads, std::move(body));
}

Status read_exact(int fd, std::uint8_t* buf, std::size_t n, const ReadLimit& limit) {
    const bool limited = limit.until || limit.stall;
    std::size_t got = 0;
    while (got < n) {
        if (limited)
            if (auto ready = wait_readable(fd, limit); !ready) return ready;
        const long r = sockets::recv_some(fd, buf + got, n - got);
        if (r == 0) return fail("conexão encerrada");
        if (r < 0) return fail(sockets::os_error(errno));
        got += static_cast<std::size_t>(r);
        if (limit.heard) limit.heard->store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return {};
}

namespace {

// A socket whose hello was answered after this side gave the link up: the
// peer may have taken it up and be writing into it already. It is told the
// end at once, and what it sent meanwhile is still read and handed on; the
// caller holds the state's socket lock.
void read_to_end_locked(const std::shared_ptr<DirectLinkState>& state, UniqueFd socket, UniqueFd reading) {
    (void)::shutdown(socket.get(), SHUT_WR);
    if (state->ending.valid()) (void)::shutdown(state->ending.get(), SHUT_RDWR);
    state->ending = std::move(socket);  // the session's end cuts it, as an adopted one
    auto hook = std::make_shared<LinkHook>();
    hook->state = state;
    hook->reported_up = false;
    if (!start_thread(*state, [state, r = std::move(reading), hook]() mutable {
            reader_thread(std::move(state), std::move(r), std::move(hook));
        }))
        (void)::shutdown(state->ending.get(), SHUT_RDWR);
}

}  // namespace

void adopt_socket(const std::shared_ptr<DirectLinkState>& state, UniqueFd socket) {
    const int fd = socket.get();
    sockets::set_nodelay(fd);
    sockets::set_recv_timeout(fd, std::chrono::milliseconds(0));  // a quiet link stays up
    sockets::set_send_timeout(fd, state->link_stall);  // a write that gets nothing out ends the link
    sockets::set_silence_bound(fd, state->link_silence);  // and so do bytes the peer never acknowledges
    auto reading = sockets::dup_cloexec(fd);
    if (!reading) {
        state->claimed = false;
        return;
    }
    auto writing = sockets::dup_cloexec(fd);
    if (!writing) {
        state->claimed = false;
        return;
    }

    std::unique_lock socket_lk(state->socket_mu);
    if (state->stopped) {
        socket_lk.unlock();
        (void)::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (state->given_up) {
        read_to_end_locked(state, std::move(socket), std::move(*reading));
        return;
    }
    std::unique_lock links_lk(state->links->mu);
    if (state->socket.valid()) (void)::shutdown(state->socket.get(), SHUT_RDWR);

    auto link = std::make_shared<DirectLink>();
    auto [frames_tx, frames_rx] = make_channel<Bytes>();
    link->frames = std::move(frames_tx);
    auto hook = std::make_shared<LinkHook>();
    hook->link = link;
    hook->state = state;
    hook->generation = state->links->attached + 1;
    const bool writer_started =
        start_thread(*state, [frames = std::move(frames_rx), hook, w = std::move(*writing),
                              silence = state->link_silence, viewer_side = state->viewer_side]() mutable {
            writer_thread(std::move(frames), std::move(hook), std::move(w), silence, viewer_side);
        });
    if (!writer_started) {
        links_lk.unlock();
        socket_lk.unlock();
        (void)::shutdown(fd, SHUT_RDWR);
        state->claimed = false;
        return;
    }
    state->links->attached = hook->generation;
    state->socket = std::move(socket);
    state->link = link;
    if (state->connection) ws7::set_direct_link(*state->connection, link);
    socket_lk.unlock();
    // Under the counter's lock, so that no older link's "down" can follow this "up".
    emit(state, {DirectLinkEvent::Kind::Up, {}});
    links_lk.unlock();

    const bool reader_started = start_thread(*state, [state, r = std::move(*reading), hook]() mutable {
        reader_thread(std::move(state), std::move(r), std::move(hook));
    });
    if (!reader_started) {
        {
            std::lock_guard lk(state->socket_mu);
            if (state->socket.valid()) (void)::shutdown(state->socket.get(), SHUT_RDWR);
        }
        link_lost(*hook);
    }
}

void close_state(const std::shared_ptr<DirectLinkState>& state) {
    if (!state) return;
    state->stopped = true;
    state->setup_sockets.shut_down_all();
    std::shared_ptr<DirectLink> link;
    {
        std::lock_guard lk(state->socket_mu);
        for (UniqueFd* fd : {&state->socket, &state->ending}) {
            if (!fd->valid()) continue;
            (void)::shutdown(fd->get(), SHUT_RDWR);
            fd->reset();
        }
        link = state->link.lock();
        state->link.reset();
    }
    if (link) link->closed = true;
    if (state->connection && link) ws7::clear_direct_link(*state->connection, link);
}

bool adopted(DirectLinkState& state) {
    std::lock_guard lk(state.socket_mu);
    return state.socket.valid() || !state.link.expired();
}

void cut_link(const std::shared_ptr<DirectLinkState>& state) {
    if (!state) return;
    std::shared_ptr<DirectLink> link;
    {
        std::lock_guard lk(state->socket_mu);
        // Its reader and writer end on this and report the end.
        if (state->socket.valid()) (void)::shutdown(state->socket.get(), SHUT_RDWR);
        link = state->link.lock();
    }
    if (!link) return;
    link->closed = true;
    if (state->connection) ws7::clear_direct_link(*state->connection, link);
}

void give_up(const std::shared_ptr<DirectLinkState>& state) {
    if (!state) return;
    state->given_up = true;
    // A hello under way still ends in its answer: the peer may take the link
    // up on it, and what it then sends is read (adopt_socket).
    state->setup_sockets.shut_down_all(SHUT_WR);
    std::shared_ptr<DirectLink> link;
    {
        std::lock_guard lk(state->socket_mu);
        link = state->link.lock();
        state->link.reset();
    }
    if (!link) return;
    // Nothing more is sent on the link; releasing its handle lets the writer
    // end this side's direction once what it holds is out, which tells the
    // peer. The reader goes on until the peer ends its side: what the peer
    // sent before it saw the end is still handed on.
    link->closed = true;
    if (state->connection) ws7::clear_direct_link(*state->connection, link);
}

}  // namespace p2p
