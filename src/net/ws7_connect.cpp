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

// Lets AddrList free the whole getaddrinfo result list with freeaddrinfo when it goes out of
// scope, including on the early error returns of connect.
struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// Takes the input three bytes at a time as four six-bit table indices, and pads a last group of
// one or two bytes with '='. For the 16-byte key there are five full groups and one lone byte, so
// 20 + 2 characters + "==" gives 24.
std::string base64(const std::uint8_t* p, std::size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        // A missing second or third byte is taken as zero, so p is never read at or past n.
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
    // SOCK_CLOEXEC keeps the descriptor out of child processes started later.
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd.valid()) return fail(sockets::os_error(errno));
    // The flags are kept so the socket can be made blocking again once the connect has finished.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINPROGRESS means the connection is still being set up; EINTR is treated the same way
        // and waited out with poll.
        if (errno != EINPROGRESS && errno != EINTR) return fail(sockets::os_error(errno));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The time left is worked out again on each pass, so a poll restarted after EINTR
            // never waits past the one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(sockets::os_error(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(sockets::os_error(errno));
            if (r == 0) return fail(sockets::os_error(ETIMEDOUT));
            break;
        }
        // Being writable only means the attempt finished; SO_ERROR tells whether it worked, for
        // example ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(sockets::os_error(err));
    }
    ::fcntl(fd.get(), F_SETFL, flags);
    return fd;
}

// The offset is counted from read_pos and leaves out the four terminator bytes; npos means no
// blank line has come yet.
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
    // Missing or non-string fields fall back, so a hello with neither field gives "servidor ?".
    std::string label = fmt::format("{} {}", server && server->kind == JsonEntry::String ? server->value : "servidor",
                                    version && version->kind == JsonEntry::String ? version->value : "?");
    if (build && build->kind == JsonEntry::String) label += fmt::format(" (build {})", build->value);
    return label;
}

using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// AF_UNSPEC lets IPv4 and IPv6 results both come back, in the resolver's order; the port goes in
// as a decimal service string.
Result<AddrList> resolve(const ServerAddress& address) {
    const std::string host = address.bare_host();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) return fail(fmt::format("nome do servidor não encontrado ({})", ::gai_strerror(gai)));
    return AddrList(found);
}

// The first address that answers wins.
Result<UniqueFd> connect_first(const AddrList& addrs, std::chrono::milliseconds timeout) {
    // Only the error of the last address tried is reported; an empty list reports "sem endereço".
    std::string last = "sem endereço";
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        auto fd = connect_one(*a, timeout);
        if (fd) return std::move(*fd);
        last = fd.error();
    }
    return fail(fmt::format("não foi possível conectar ao servidor ({})", last));
}

// These options are set on the socket before it is duplicated, so the read and write descriptors
// made from it share them; connect later swaps the handshake receive timeout for the session one.
void set_handshake_options(int fd, const ConnectOptions& options) {
    sockets::set_nodelay(fd);
    sockets::set_recv_timeout(fd, options.handshake_recv_timeout);
    sockets::set_send_timeout(fd, options.send_timeout);
}

// TLS and the pin, before any byte of the upgrade; null for a plain address.
Result<std::shared_ptr<tls_mac::TlsSession>> start_tls(int fd, const ServerAddress& address,
                                                       const ConnectOptions& options) {
    // An empty pointer here is a success, not an error.
    if (!address.tls) return std::shared_ptr<tls_mac::TlsSession>();
    auto t = tls_mac::connect(fd, address.bare_host(), options.expected_pin);
    if (!t) return fail(t.error());
    return std::move(*t);
}

// The connection record with its read side; what the TLS handshake already
// brought is decrypted into it.
Result<std::shared_ptr<WsConnection>> open_read_side(UniqueFd sock, const std::shared_ptr<tls_mac::TlsSession>& tls) {
    // The read side gets its own duplicated descriptor, and socket keeps the original.
    auto conn = std::make_shared<WsConnection>();
    auto rfd = sockets::dup_cloexec(sock.get());
    if (!rfd) return fail(fmt::format("socket: {}", rfd.error()));
    conn->read.fd = std::move(*rfd);
    conn->read.tls = tls;
    conn->tls = tls;
    conn->socket = std::move(sock);
    if (tls) {
        Result<tls_mac::StreamState> st;
        {
            // The TLS session is shared with the writer thread, so decryption takes its mutex.
            std::lock_guard lk(tls->mu);
            st = tls_mac::decrypt_into(*tls, conn->read.ciphertext, conn->read.plaintext);
        }
        if (!st) return fail(st.error());
        // A close before any plaintext fails at once, because no upgrade response can follow it.
        if (*st == tls_mac::StreamState::Closed) {
            if (conn->read.plaintext.empty()) return fail("o servidor fechou a conexão");
            conn->read.tls_closed = true;
        }
    }
    return conn;
}

// Makes 16 bytes from four 4-byte getentropy calls; if any call fails, the process aborts instead
// of sending a key that is not random.
std::string websocket_key() {
    std::uint8_t key[16];
    for (int i = 0; i < 4; ++i) {
        if (::getentropy(key + 4 * i, 4) != 0) {
            std::fputs("getentropy falhou\n", stderr);
            std::abort();
        }
    }
    return base64(key, 16);
}

Status send_upgrade(const WsConnection& conn, const ServerAddress& address) {
    // Host uses address.host with the port, while TLS and resolving use bare_host; the request
    // ends with the blank line.
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nUser-Agent: Palvero-Remote/0.1\r\n\r\n",
        address.path, address.host, address.port, websocket_key());
    Bytes scratch;
    if (auto st = tls_mac::write(conn.tls.get(), conn.socket.get(), as_bytes(request), scratch); !st)
        return fail(st.error());
    return {};
}

// The response head up to its empty line, which is consumed with it.
Result<std::string> read_response_head(ReadSide& rs) {
    // Reads until the blank line appears; once more than kMaxResponseHead unread bytes have come
    // without it, the read fails instead of filling the buffer further.
    std::size_t head_len;
    for (;;) {
        head_len = find_head_end(rs);
        if (head_len != std::string::npos) break;
        if (rs.plaintext.size() - rs.read_pos > kMaxResponseHead) return fail("resposta inválida do servidor");
        if (auto st = fill_read_buffer(rs); !st) return fail(st.error());
    }
    // Bytes that are not valid UTF-8 are replaced. Whatever follows the blank line stays in
    // plaintext for the first frame.
    std::string head = utf8::lossy(as_text(ByteView(rs.plaintext.data() + rs.read_pos, head_len)));
    // The + 4 steps over CRLF CRLF, so read_pos lands on the first byte after the head.
    rs.read_pos += head_len + 4;
    return head;
}

// The second white-space separated piece of the status line.
std::string status_code(const std::string& head) {
    // For "HTTP/1.1 101 Switching Protocols" this gives "101"; a head with fewer than two pieces
    // gives "".
    std::string status;
    std::size_t i = 0, piece = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < head.size() && piece < 2) {
        while (i < head.size() && space(head[i])) ++i;
        const std::size_t start = i;
        while (i < head.size() && !space(head[i])) ++i;
        // Runs of white space make no empty pieces: a piece counts only when it holds at least one
        // character.
        if (i > start && ++piece == 2) status = head.substr(start, i - start);
    }
    return status;
}

Status check_upgraded(const std::string& head) {
    const std::string status = status_code(head);
    // Only the exact text "101" passes; utf8::cut keeps the status that goes into the message
    // short.
    if (status != "101") return fail(fmt::format("o servidor respondeu HTTP {} em vez de 101", utf8::cut(status)));
    return {};
}

// The write side on its own descriptor and the writer thread behind the outbox.
Status start_writer(WsConnection& conn) {
    auto wfd = sockets::dup_cloexec(conn.socket.get());
    if (!wfd) return fail(fmt::format("socket: {}", wfd.error()));
    conn.write_socket = std::make_shared<WriteSocket>();
    conn.write_socket->fd = std::move(*wfd);
    conn.outbox = std::make_shared<net::Outbox>();
    // The detached thread holds its own shared_ptr copies of the outbox, the write socket and the
    // TLS session, so they outlive the connection record.
    std::thread(writer_thread, conn.outbox, conn.write_socket, conn.tls).detach();
    return {};
}

// The server's first message must be "hello"; its label.
Result<std::string> read_hello(WsConnection& conn) {
    // The hello comes in through the normal frame reader; anything that is not a JSON object with
    // type "hello" fails with the start of the text.
    auto text = read_text(conn);
    if (!text) return fail(text.error());
    auto hello = json::parse_object(*text);
    if (!hello) return fail(fmt::format("mensagem inválida do servidor: {}", utf8::cut(*text)));
    const JsonEntry* type = hello->find("type");
    if (!type || type->kind != JsonEntry::String || type->value != "hello")
        return fail(fmt::format("o servidor não enviou hello: {}", utf8::cut(*text)));
    return hello_label(*hello);
}

}  // namespace

// Unlike connect, nothing already buffered in the TLS session is decrypted here and no socket
// timeouts are set.
Result<std::shared_ptr<WsConnection>> adopt(UniqueFd socket, std::shared_ptr<tls_mac::TlsSession> tls) {
    auto conn = std::make_shared<WsConnection>();
    auto rfd = sockets::dup_cloexec(socket.get());
    if (!rfd) return fail(fmt::format("socket: {}", rfd.error()));
    conn->socket = std::move(socket);
    conn->tls = tls;
    conn->read.fd = std::move(*rfd);
    conn->read.tls = tls;
    if (auto st = start_writer(*conn); !st) return fail(st.error());
    return conn;
}

// The order matters: TLS finishes before any upgrade byte, and the upgrade is written straight to
// the socket and answered before the writer exists. Each step that fails returns its own error.
Result<Connected> connect(const ServerAddress& address, const ConnectOptions& options) {
    auto addrs = resolve(address);
    if (!addrs) return fail(addrs.error());
    auto sock = connect_first(*addrs, options.connect_timeout);
    if (!sock) return fail(sock.error());
    set_handshake_options(sock->get(), options);
    auto tls = start_tls(sock->get(), address, options);
    if (!tls) return fail(tls.error());
    auto conn = open_read_side(std::move(*sock), *tls);
    if (!conn) return fail(conn.error());
    if (auto st = send_upgrade(**conn, address); !st) return fail(st.error());
    auto head = read_response_head((*conn)->read);
    if (!head) return fail(head.error());
    if (auto st = check_upgraded(*head); !st) return fail(st.error());
    // Setting the timeout on the original socket covers the read descriptor too, since both refer
    // to the same socket.
    sockets::set_recv_timeout((*conn)->socket.get(), options.session_recv_timeout);
    // The writer is started before the hello is read, so a connection that comes back can queue
    // sends at once.
    if (auto st = start_writer(**conn); !st) return fail(st.error());
    auto label = read_hello(**conn);
    if (!label) return fail(label.error());
    return Connected{std::move(*conn), std::move(*label)};
}

}  // namespace ws7
