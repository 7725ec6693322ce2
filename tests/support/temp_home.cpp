/*
 * Provides a throw-away home for tests plus small file and process helpers. TempHome's members are
 * built before its body, so SavedEnv records the three variables before the body overrides them.
 * On destruction the body runs first, then the variables are restored, then TempDir deletes the
 * tree. FileSizeLimit lowers the soft file-size limit for its lifetime, and in_read_only_folder
 * forks a child that runs a callback against a read-only bind mount and sends back its text
 * through a pipe.
 */
#include "temp_home.h"

#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

TempHome::TempHome() {
    set_env("HOME", home().string());
    set_env("APPDATA", appdata().string());
    set_env("XDG_CONFIG_HOME", std::nullopt);
    old_umask_ = ::umask(0);
}

TempHome::~TempHome() {
    ::umask(old_umask_);
    std::error_code ec;
    // This body runs before TempDir's destructor, so remove_all can then descend into every
    // folder; errors land in ec and are ignored.
    for (const auto& e : fs::recursive_directory_iterator(root(), ec))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_raw(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal ending
    // the process; only the soft limit changes, the hard one is kept.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
}

namespace {

constexpr char kNoNamespace = '\x01';

void write_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void child(const fs::path& dir, const std::function<std::string()>& body, int out) {
    // Each step runs only if the one before succeeded: a private mount namespace, then / made
    // recursively private so the new mounts stay in it, then dir bound onto itself and remounted
    // read-only, because a bind mount takes the read-only flag only on a remount.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    // The child sends either the body's text or the one-byte marker; _exit then ends it without
    // running the atexit handlers or static destructors of the copied parent state.
    write_all(out, mounted ? body() : std::string(1, kNoNamespace));
    ::_exit(0);
}

}  // namespace

std::optional<std::string> in_read_only_folder(const fs::path& dir, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    // Each side closes the pipe end it does not use; the parent's write end must be closed, or
    // read would never return end-of-file when the child exits.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(dir, body, fds[1]);
    }
    ::close(fds[1]);
    std::string got;
    bool ended = false;  // the child closed its end: it is exiting
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && !ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) ended = true;
        else got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (pid < 0) return "no child";
    int status = 0;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "the child did not finish: " + got;
    }
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child died: " + got;
    // Only the exact one-byte marker means no namespace; any other reply, even an empty one, is
    // the body's text.
    if (got == std::string(1, kNoNamespace)) return std::nullopt;
    return got;
}

}  // namespace testing_support
