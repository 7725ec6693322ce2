// The direct link: the input is what the other end sends, the hello (magic,
// token) and then length-framed peer messages. The first byte picks the way
// in: 0 through a listener over loopback, 1 the same with the right hello
// put in front, 2 and 3 straight into an adopted link over a socket pair
// (frames only, many times faster than waiting for the accept loop). The
// run waits until this end was hung up on or the link went down, and then
// until the threads it started have ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "p2p_link.h"
#include "sockets.h"

namespace {

constexpr std::string_view kToken = "fuzz-token-7f3a";

struct Seen {
    std::mutex mu;
    bool up = false;
    bool down = false;
    std::uint64_t data_bytes = 0;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
};

sockaddr_storage loopback(std::uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto seen = std::make_shared<Seen>();
    auto sink = std::make_shared<p2p::LinkSink>([seen](p2p::DirectLinkEvent e) {
        std::lock_guard lk(seen->mu);
        if (e.kind == p2p::DirectLinkEvent::Kind::Up) seen->up = true;
        if (e.kind == p2p::DirectLinkEvent::Kind::Data) {
            fuzz::require(!e.data.empty() && e.data.size() <= p2p::kMaxFrame, "a frame within its bound");
            seen->data_bytes += e.data.size();
        }
        if (e.kind == p2p::DirectLinkEvent::Kind::Down) {
            seen->down = true;
            const std::uint64_t one = 1;
            (void)!::write(seen->wake.get(), &one, sizeof one);
        }
    });
    p2p::SetupOptions options;
    options.listen_address = "127.0.0.1";
    options.fallback_target = "127.0.0.1";
    options.limit = std::chrono::seconds(60);
    // The relay connection holds an adopted link, as in a session.
    static fuzz::DrainedConnection relay;
    const bool adopted = (data[0] & 2) != 0;
    UniqueFd client;
    std::shared_ptr<p2p::DirectLinkState> state;
    if (adopted) {
        int sv[2];
        fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
        client = UniqueFd(sv[1]);
        state = p2p::new_state(kToken, p2p::kListener, relay.conn, sink, options);
        state->claimed = true;
        p2p::adopt_socket(state, UniqueFd(sv[0]));
    } else {
        const auto listening = p2p::listen(kToken, loopback(9), relay.conn, sink, options);
        fuzz::require(listening.port != 0, "the listener has a port");
        state = listening.state;
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto to = loopback(listening.port);
        fuzz::require(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) == 0,
                      "connect over loopback");
    }
    Bytes wire;
    if ((data[0] & 3) == 1) {
        wire.assign(p2p::kMagic.begin(), p2p::kMagic.end());
        wire.push_back(static_cast<std::uint8_t>(kToken.size()));
        wire.insert(wire.end(), kToken.begin(), kToken.end());
    }
    wire.insert(wire.end(), data + 1, data + size);
    (void)sockets::send_all(client.get(), wire);
    ::shutdown(client.get(), SHUT_WR);

    // Until the listener closes this end, or the adopted link reports down.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
        pollfd fds[2] = {{client.get(), POLLIN, 0}, {seen->wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0) continue;
        if (fds[1].revents) break;
        char buf[256];
        const long n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) open = false;
        else answer.append(buf, static_cast<std::size_t>(n));
    }
    // The answer came before the link went down: take what is still unread.
    for (char buf[256]; answer.size() < 16;) {
        const long n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    p2p::close_state(state);
    // Nothing of this input outlives it: every thread of the set-up and of
    // the link lets go of the state, its sink and the connection.
    fuzz::require(state->threads->wait_idle(std::chrono::seconds(30)), "the threads end once the link is closed");
    {
        std::lock_guard lk(seen->mu);
        fuzz::require(answer.empty() || answer == "OK" || answer == "NO", "the listener answers OK or NO");
        if (adopted)
            fuzz::require(seen->up && answer.empty(), "an adopted link is up and answers nothing");
        else
            fuzz::require(seen->up == (answer == "OK"), "a link is up exactly when the hello was taken");
        fuzz::require(seen->data_bytes <= size, "no more data than was sent");
    }
    return 0;
}
