#include "withheld_folder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include "paths.h"
#include "sockets.h"

namespace fs = std::filesystem;

namespace transfer {

std::string withheld_error() { return sockets::os_error(EACCES); }

WithheldFolder::WithheldFolder(const fs::path& folder) {
    struct stat st {};
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) id_ = Id{st.st_dev, st.st_ino};
}

WithheldFolder WithheldFolder::data_folder() {
    const auto dir = paths::data_dir();
    return dir ? WithheldFolder(*dir) : WithheldFolder();
}

bool WithheldFolder::is(const struct stat& st) const {
    return id_ && st.st_dev == id_->dev && st.st_ino == id_->ino;
}

// The path itself, then each folder above it up to the root.
bool WithheldFolder::is_or_in(fs::path p) const {
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && is(st)) return true;
        fs::path up = p.parent_path();
        if (up.empty() || up == p) return false;
        p = std::move(up);
    }
}

bool WithheldFolder::holds(const fs::path& p) const {
    if (!id_ || p.empty()) return false;
    // Links followed and "." and ".." taken as the kernel takes them; a tail
    // that does not exist (yet) is kept as written.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) {
        resolved = fs::absolute(p, ec);
        resolved = (ec ? p : resolved).lexically_normal();
    }
    return is_or_in(std::move(resolved));
}

bool WithheldFolder::holds_open(int fd) const {
    if (!id_ || fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && is(st)) return true;
    // Where the kernel says the open file is, whatever path led there.
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return false;
    return is_or_in(fs::path(std::string(buf, static_cast<std::size_t>(n))));
}

}  // namespace transfer
