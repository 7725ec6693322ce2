#pragma once
// Small pieces the fuzz targets share: a private folder tree standing in for
// HOME, TMPDIR and APPDATA, a relay connection over a socket pair whose far
// end is read and thrown away, and a check that stops the run loudly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"
#include "net/ws7.h"

namespace fuzz {

// A broken property is a finding: print it and abort so that libFuzzer
// keeps the input.
inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// A folder of our own, deep enough that a relative path climbing out of the
// received-files folder still lands inside it, where `escaped` finds it.
class Sandbox {
public:
    Sandbox() {
        // In memory where there is such a place: every save ends in an fsync.
        std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/palvero-fuzz-XXXXXX" : "/tmp/palvero-fuzz-XXXXXX";
        require(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        root_ = tmpl;
        home_ = root_ / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "home";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(home_ / "tmp");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
        ::setenv("APPDATA", (home_ / "appdata").c_str(), 1);
        // The desktop's folders are read from this home, never from the user's own.
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path received() const { return home_ / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }
    // TMPDIR: clipboard batches land in private folders made there.
    std::filesystem::path temp() const { return home_ / "tmp"; }

    // True when anything but a folder lies outside the places peers may write to.
    bool escaped() const {
        std::error_code ec;
        const auto ok_under = [](const std::filesystem::path& p, const std::filesystem::path& base) {
            auto rel = p.lexically_relative(base);
            return !rel.empty() && *rel.begin() != "..";
        };
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            const auto& p = it->path();
            if (!ok_under(p, received()) && !ok_under(p, temp())) {
                std::fprintf(stderr, "written outside the sandbox's receive folders: %s\n", p.c_str());
                return true;
            }
        }
        return false;
    }

    // Forgets what an input left, so that the next one starts alike.
    void clear() const {
        std::error_code ec;
        std::filesystem::remove_all(home_ / "Documents", ec);
        std::vector<std::filesystem::path> left;
        for (const auto& e : std::filesystem::directory_iterator(temp(), ec)) left.push_back(e.path());
        for (const auto& p : left) std::filesystem::remove_all(p, ec);
    }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
};

// A relay connection over a socket pair. A thread reads the far end so
// that the engine's writer never stalls; what it reads is dropped.
class DrainedConnection {
public:
    DrainedConnection() {
        int sv[2];
        require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
        auto adopted = ws7::adopt(UniqueFd(sv[0]), nullptr);
        require(adopted.has_value(), "adopt");
        conn = std::move(*adopted);
        peer_ = UniqueFd(sv[1]);
        drain_ = std::thread([fd = peer_.get()] {
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    ~DrainedConnection() {
        ws7::close(*conn);
        conn.reset();
        ::shutdown(peer_.get(), SHUT_RDWR);
        drain_.join();
    }
    DrainedConnection(const DrainedConnection&) = delete;
    DrainedConnection& operator=(const DrainedConnection&) = delete;

    std::shared_ptr<ws7::WsConnection> conn;

private:
    UniqueFd peer_;
    std::thread drain_;
};

}  // namespace fuzz
