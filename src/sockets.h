#pragma once
// Socket helpers shared by every module that touches a socket.
#include <chrono>
#include <string>

#include "bytes.h"
#include "fd.h"
#include "result.h"

namespace sockets {

// Sends every byte (MSG_NOSIGNAL, EINTR retried). The error is the system's
// description with its number, e.g. "Broken pipe (os error 32)".
Status send_all(int fd, ByteView data);
// The same for two pieces sent as one (a frame header and its payload).
Status send_all(int fd, ByteView head, ByteView body);

// recv() with EINTR retried; returns what recv returns, errno kept.
long recv_some(int fd, void* buf, std::size_t len);

// "Connection refused (os error 111)".
std::string os_error(int err);

bool is_timeout(int err);  // EAGAIN / EWOULDBLOCK / ETIMEDOUT

void set_recv_timeout(int fd, std::chrono::milliseconds t);
void set_send_timeout(int fd, std::chrono::milliseconds t);
void set_nodelay(int fd);
// TCP only (nothing on other sockets): the connection fails once bytes it
// sent stay unacknowledged for `silence`, and while idle it is probed, so
// that a peer gone quiet makes it fail within about `silence` as well.
void set_silence_bound(int fd, std::chrono::milliseconds silence);

// Duplicate with close-on-exec at or above 3.
Result<UniqueFd> dup_cloexec(int fd);

// Ignore SIGPIPE for the whole process: a vanished peer must never kill it.
void ignore_sigpipe();

}  // namespace sockets
