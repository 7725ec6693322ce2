/*
 * Starts child programs with posix_spawn, with stdin from /dev/null and an environment built from
 * the test's own. run waits for the child to end by polling waitpid, then collects its stdout and
 * stderr from files. Background keeps a child running, reads its stdout line by line through a
 * pipe, keeps its stderr in a temporary file, and ends the child on stop or destruction. Relay
 * uses Background to start the test relay and learn its port. make_test_certificate uses run to
 * call the openssl command, then hashes the certificate it made.
 */
#include "process.h"
#include "temp_home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "eventually.h"
#include "sha256.h"

extern char** environ;

namespace testing_support {

namespace {

// The pointers point into argv's strings, so argv must outlive the result; a null entry ends the
// list as exec requires.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts from environ, so the child inherits the test's variables. std::map keeps one value per
// name, sorted by name.
std::vector<std::string> merged_env(const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The program finds its autostart entry and documents folder there: never
    // the developer's own, whatever HOME the test gives.
    all.erase("XDG_CONFIG_HOME");
    // Overrides are applied after the removal above, so a test can still set XDG_CONFIG_HOME
    // itself.
    for (const auto& [k, v] : env) {
        if (v) all[k] = *v;
        else all.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
              std::chrono::milliseconds timeout) {
    TempDir dir;
    // stdout and stderr go to files, so a child writing a lot of output never blocks on a full
    // pipe while the parent only waits.
    const auto out_path = dir.path() / "out", err_path = dir.path() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto envs = merged_env(env);
    auto args = c_args(argv);
    auto envp = c_args(envs);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    RunResult r;
    if (rc != 0) {
        r.err = fmt::format("spawn failed: {}", std::strerror(rc));
        return r;
    }
    int status = 0;
    // Polls waitpid with WNOHANG every 10 ms until the timeout. On timeout the child is killed and
    // reaped, and code stays -1.
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, std::chrono::milliseconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.out = slurp(out_path);
        r.err = slurp(err_path) + "\n[killed after time-out]";
        return r;
    }
    // A child ended by a signal also yields -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env) {
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the copy that dup2 puts on its
    // stdout.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    char tmpl[] = "/tmp/palvero-bg-err-XXXXXX";
    const int efd = ::mkstemp(tmpl);
    err_path_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, efd, 2);
    auto args = c_args(argv);
    auto envs = merged_env(env);
    auto envp = c_args(envs);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    ::close(efd);
    // The parent's write end was just closed, so reading out_fd_ returns end of file once the
    // child's stdout is closed.
    out_fd_ = pipefd[0];
    // A failed spawn leaves pid_ at -1, which makes stop and wait_exit do nothing.
    if (rc != 0) pid_ = -1;
}

Background::~Background() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
}

void Background::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Sends SIGTERM first and allows 2 s for the child to end; only then comes SIGKILL and a
    // blocking wait.
    const bool ended = eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                  std::chrono::seconds(2), std::chrono::milliseconds(10));
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // pid_ at -1 marks the child as reaped. code_ is not set here, so a later wait_exit returns
    // none.
    pid_ = -1;
}

std::optional<int> Background::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ > 0) {
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, std::chrono::milliseconds(20));
        if (!ended) return std::nullopt;
        // Once reaped, later calls return the same code_ without waiting.
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return code_;
}

std::optional<std::string> Background::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t nl;
        // Complete lines come out of buffered_ first. Lines without the prefix are dropped, and a
        // partial line stays for the next read or call.
        while ((nl = buffered_.find('\n')) != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // poll waits at most the time left; a timeout, end of file or read error all give none.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Background::stderr_text() const { return slurp(err_path_); }

std::string relay_script(const std::string& name) { return std::string(PALVERO_RELAY_DIR) + "/" + name; }

Relay::Relay(std::vector<std::string> extra_args)
    : proc_([&] {
          // With --port 0, the port actually used is read from the relay's stdout line starting
          // "PORT ".
          std::vector<std::string> argv{"/usr/bin/python3", relay_script(), "--port", "0"};
          argv.insert(argv.end(), extra_args.begin(), extra_args.end());
          return argv;
      }()) {
    auto line = proc_.wait_line("PORT ");
    if (!line) throw std::runtime_error("relay did not start: " + proc_.stderr_text());
    // stoi throws on a line that does not start with a number.
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

std::string Relay::ws_url() const { return fmt::format("ws://127.0.0.1:{}/ws", port_); }
std::string Relay::wss_url() const { return fmt::format("wss://127.0.0.1:{}/ws", port_); }

std::string make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "-keyout", key.string(), "-out",
                  cert.string()});
    if (r.code != 0) throw std::runtime_error("openssl req failed: " + r.err);
    FILE* f = std::fopen(cert.c_str(), "r");
    if (!f) throw std::runtime_error("no certificate");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!x) throw std::runtime_error("bad certificate");
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer and returns its length. The hash covers exactly
    // those bytes and is returned as hex.
    const int n = i2d_X509(x, &der);
    X509_free(x);
    const auto digest = sha256::of(ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return sha256::hex(digest);
}

}  // namespace testing_support
