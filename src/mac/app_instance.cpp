// One desktop per data folder: a lock held for the process's life, and a
// Unix socket beside it on which a later launch asks the running desktop to
// come forward. This also keeps two desktops from sharing one identity.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "mac/app.h"
#include "paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "desktop.lock";
constexpr const char* kSocketName = "desktop.sock";

// The socket's address. A data folder whose path is too long for sun_path
// is reached through a descriptor of the folder, which `dir_fd` keeps open.
std::optional<sockaddr_un> socket_address(const fs::path& dir, UniqueFd& dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / kSocketName).string();
    if (path.size() >= sizeof(addr.sun_path)) {
        dir_fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd.valid()) return std::nullopt;
        path = fmt::format("/proc/self/fd/{}/{}", dir_fd.get(), kSocketName);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

UniqueFd listen_at(const fs::path& dir) {
    UniqueFd dir_fd;
    const auto addr = socket_address(dir, dir_fd);
    if (!addr) return {};
    // Only the lock holder gets here, so a socket file left there is stale.
    ::unlink(addr->sun_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return {};
    if (::listen(fd.get(), 8) != 0) return {};
    return fd;
}

bool signal_running(const fs::path& dir) {
    UniqueFd dir_fd;
    const auto addr = socket_address(dir, dir_fd);
    if (!addr) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return false;
    const char byte = 'r';
    (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
    return true;
}

}  // namespace

InstanceClaim claim_instance(const std::optional<fs::path>& data_dir, std::chrono::milliseconds patience) {
    InstanceClaim claim;
    claim.primary = true;  // when nothing can be coordinated, run anyway
    if (!data_dir || !paths::make_private_dirs(*data_dir)) return claim;
    UniqueFd lock(::open((*data_dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return claim;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        claim.lock = std::move(lock);
        claim.listener = listen_at(*data_dir);
        return claim;
    }
    if (errno != EWOULDBLOCK) return claim;
    claim.primary = false;
    // The running desktop may have taken the lock a moment before it listens.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (signal_running(*data_dir)) {
            claim.signalled = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return claim;
}

int accept_reopen_requests(int listener) {
    int n = 0;
    for (;;) {
        UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.valid()) {
            if (errno == EINTR) continue;
            return n;
        }
        ++n;
    }
}

std::vector<std::size_t> secret_argument_indices(std::span<const std::string> args) {
    std::vector<std::size_t> out;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a == "--server" || a == "--snapshot") {
            i += 2;
        } else if (a == "--connect") {
            if (i + 2 < args.size()) out.push_back(i + 2);
            i += 3;
        } else if (a == "--file-test") {
            i += 4;
        } else {
            i += 1;
        }
    }
    return out;
}

void scrub_secret_arguments(int argc, char** argv) {
    if (argc < 1 || !argv) return;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::size_t i : secret_argument_indices(args)) {
        char* p = argv[i + 1];
        std::memset(p, 0, std::strlen(p));
    }
}

}  // namespace app
