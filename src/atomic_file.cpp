#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "fd.h"

namespace atomic_file {

Status write(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkstemp(tmpl.data()));
    if (!fd.valid()) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    auto abandon = [&](int err) {
        ::unlink(tmpl.c_str());
        return fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    };
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon(errno);
    std::size_t off = 0;
    while (off < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + off, contents.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::close(fd.release()) != 0) return abandon(errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon(errno);
    // Make the rename itself durable.
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid()) (void)::fsync(d.get());
    return {};
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace atomic_file
