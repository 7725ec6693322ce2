// The relay connection's read side: the input is what the relay sends, read
// message by message until the stream ends or the read fails.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz_support.h"
#include "net/ws7.h"
#include "sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    UniqueFd relay(sv[1]);
    auto adopted = ws7::adopt(UniqueFd(sv[0]), nullptr);
    fuzz::require(adopted.has_value(), "adopt");
    auto conn = std::move(*adopted);

    // The relay's side: the input, then the end of its stream; whatever the
    // client answers (pongs, the close frame) is read and dropped.
    std::thread relay_side([&] {
        (void)sockets::send_all(relay.get(), ByteView(data, size));
        ::shutdown(relay.get(), SHUT_WR);
        char buf[4096];
        while (::recv(relay.get(), buf, sizeof buf, 0) > 0) {
        }
    });

    std::size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
        const WsMessage m = ws7::read_message(*conn);
        if (m.kind == WsMessage::Kind::Err) break;
        total += m.kind == WsMessage::Kind::Text ? m.text.size() : m.data.size();
        fuzz::require(m.text.size() <= ws7::kMaxMessage && m.data.size() <= ws7::kMaxMessage, "message within bound");
    }
    fuzz::require(total <= size, "no more payload than was sent");
    ws7::close(*conn);
    conn.reset();
    relay_side.join();
    return 0;
}
