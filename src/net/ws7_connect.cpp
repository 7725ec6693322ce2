// Connection set-up: resolve, TCP, TLS with the pin, upgrade, hello.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "json.h"
#include "net/ws7.h"
#include "sockets.h"
#include "utf8.h"

namespace ws7 {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

std::string base64(const std::uint8_t* p, std::size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (i + 1 < n ? std::uint32_t(p[i + 1]) << 8 : 0) |
                                (i + 2 < n ? std::uint32_t(p[i + 2]) : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

// Non-blocking connect bounded by `timeout`, then back to blocking.
Result<UniqueFd> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd.valid()) return fail(sockets::os_error(errno));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail(sockets::os_error(errno));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(sockets::os_error(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(sockets::os_error(errno));
            if (r == 0) return fail(sockets::os_error(ETIMEDOUT));
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(sockets::os_error(err));
    }
    ::fcntl(fd.get(), F_SETFL, flags);
    return fd;
}

std::size_t find_head_end(const ReadSide& rs) {
    static constexpr std::uint8_t term[4] = {'\r', '\n', '\r', '\n'};
    auto first = rs.plaintext.begin() + static_cast<std::ptrdiff_t>(rs.read_pos);
    auto it = std::search(first, rs.plaintext.end(), term, term + 4);
    return it == rs.plaintext.end() ? std::string::npos : static_cast<std::size_t>(it - first);
}

// The server label: "{server} {version}" and " (build {})" when the build is a string.
std::string hello_label(const JsonObject& hello) {
    const JsonEntry* server = hello.find("server");
    const JsonEntry* version = hello.find("version");
    const JsonEntry* build = hello.find("build");
    std::string label = fmt::format("{} {}", server && server->kind == JsonEntry::String ? server->value : "servidor",
                                    version && version->kind == JsonEntry::String ? version->value : "?");
    if (build && build->kind == JsonEntry::String) label += fmt::format(" (build {})", build->value);
    return label;
}

}  // namespace

Result<std::shared_ptr<WsConnection>> adopt(UniqueFd socket, std::shared_ptr<tls_mac::TlsSession> tls) {
    auto conn = std::make_shared<WsConnection>();
    auto rfd = sockets::dup_cloexec(socket.get());
    if (!rfd) return fail(fmt::format("socket: {}", rfd.error()));
    auto wfd = sockets::dup_cloexec(socket.get());
    if (!wfd) return fail(fmt::format("socket: {}", wfd.error()));
    conn->socket = std::move(socket);
    conn->tls = tls;
    conn->read.fd = std::move(*rfd);
    conn->read.tls = tls;
    conn->write_socket = std::make_shared<WriteSocket>();
    conn->write_socket->fd = std::move(*wfd);
    conn->outbox = std::make_shared<net::Outbox>();
    std::thread(writer_thread, conn->outbox, conn->write_socket, tls).detach();
    return conn;
}

Result<Connected> connect(const ServerAddress& address, const ConnectOptions& options) {
    // 1. Resolve.
    const std::string host = address.bare_host();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) return fail(fmt::format("nome do servidor não encontrado ({})", ::gai_strerror(gai)));
    std::unique_ptr<addrinfo, AddrInfoDeleter> addrs(found);

    // 2. Connect, first success wins.
    std::string last = "sem endereço";
    UniqueFd sock;
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        auto fd = connect_one(*a, options.connect_timeout);
        if (fd) {
            sock = std::move(*fd);
            break;
        }
        last = fd.error();
    }
    if (!sock.valid()) return fail(fmt::format("não foi possível conectar ao servidor ({})", last));

    // 3. Options.
    sockets::set_nodelay(sock.get());
    sockets::set_recv_timeout(sock.get(), options.handshake_recv_timeout);
    sockets::set_send_timeout(sock.get(), options.send_timeout);

    // 4. TLS and the pin, before any byte of the upgrade.
    std::shared_ptr<tls_mac::TlsSession> tls;
    if (address.tls) {
        auto t = tls_mac::connect(sock.get(), host, options.expected_pin);
        if (!t) return fail(t.error());
        tls = std::move(*t);
    }

    // 5. Read side.
    auto conn = std::make_shared<WsConnection>();
    auto rfd = sockets::dup_cloexec(sock.get());
    if (!rfd) return fail(fmt::format("socket: {}", rfd.error()));
    conn->read.fd = std::move(*rfd);
    conn->read.tls = tls;
    conn->tls = tls;
    const int raw = sock.get();
    conn->socket = std::move(sock);
    if (tls) {
        Result<tls_mac::StreamState> st;
        {
            std::lock_guard lk(tls->mu);
            st = tls_mac::decrypt_into(*tls, conn->read.ciphertext, conn->read.plaintext);
        }
        if (!st) return fail(st.error());
        if (*st == tls_mac::StreamState::Closed) {
            if (conn->read.plaintext.empty()) return fail("o servidor fechou a conexão");
            conn->read.tls_closed = true;
        }
    }

    // 6-7. Key and upgrade request.
    std::uint8_t key[16];
    for (int i = 0; i < 4; ++i) {
        if (::getentropy(key + 4 * i, 4) != 0) {
            std::fputs("getentropy falhou\n", stderr);
            std::abort();
        }
    }
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nUser-Agent: Palvero-Remote/0.1\r\n\r\n",
        address.path, address.host, address.port, base64(key, 16));
    {
        Bytes scratch;
        if (auto st = tls_mac::write(tls.get(), raw, as_bytes(request), scratch); !st) return fail(st.error());
    }

    // 8. Response head.
    std::size_t head_len;
    for (;;) {
        head_len = find_head_end(conn->read);
        if (head_len != std::string::npos) break;
        if (conn->read.plaintext.size() - conn->read.read_pos > kMaxResponseHead)
            return fail("resposta inválida do servidor");
        if (auto st = fill_read_buffer(conn->read); !st) return fail(st.error());
    }
    const std::string head = utf8::lossy(
        as_text(ByteView(conn->read.plaintext.data() + conn->read.read_pos, head_len)));
    conn->read.read_pos += head_len + 4;

    // 9. Status line: the second piece must be 101.
    std::string status;
    {
        std::size_t i = 0, piece = 0;
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
        while (i < head.size() && piece < 2) {
            while (i < head.size() && space(head[i])) ++i;
            const std::size_t start = i;
            while (i < head.size() && !space(head[i])) ++i;
            if (i > start && ++piece == 2) status = head.substr(start, i - start);
        }
    }
    if (status != "101")
        return fail(fmt::format("o servidor respondeu HTTP {} em vez de 101", utf8::cut(status)));

    // 10-12. Session time-out, write side and the writer.
    sockets::set_recv_timeout(raw, options.session_recv_timeout);
    auto wfd = sockets::dup_cloexec(raw);
    if (!wfd) return fail(fmt::format("socket: {}", wfd.error()));
    conn->write_socket = std::make_shared<WriteSocket>();
    conn->write_socket->fd = std::move(*wfd);
    conn->outbox = std::make_shared<net::Outbox>();
    std::thread(writer_thread, conn->outbox, conn->write_socket, tls).detach();

    // 13-14. Hello and the label.
    auto text = read_text(*conn);
    if (!text) return fail(text.error());
    auto hello = json::parse_object(*text);
    if (!hello) return fail(fmt::format("mensagem inválida do servidor: {}", utf8::cut(*text)));
    const JsonEntry* type = hello->find("type");
    if (!type || type->kind != JsonEntry::String || type->value != "hello")
        return fail(fmt::format("o servidor não enviou hello: {}", utf8::cut(*text)));
    return Connected{std::move(conn), hello_label(*hello)};
}

}  // namespace ws7
