#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "fd.h"
#include "utf8.h"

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

namespace {

bool readable_file(const struct stat& st, std::size_t max_bytes) {
    return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= max_bytes;
}

}  // namespace

std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // a device may give bytes without end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !readable_file(st, max_bytes)) return std::nullopt;
    // Should something else have taken its place since, the open does not
    // wait for it, and what was opened is looked at again.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !readable_file(st, max_bytes)) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        // A file that grows while it is read is held to the bound too.
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::filesystem::path kept_name(const std::filesystem::path& file, int attempt) {
    std::filesystem::path kept = file;
    kept += attempt <= 1 ? std::string(".bak") : fmt::format(".bak.{}", attempt);
    return kept;
}

namespace {

// Renames without replacing anything; false when `to` exists (taken) or the
// rename failed (errno says why).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& taken) {
    taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        taken = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        taken = errno == EEXIST;
        return false;
    }
    return ::unlink(from.c_str()) == 0;
}

std::string shown(const std::filesystem::path& p) { return utf8::lossy(p.string()); }

}  // namespace

Result<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
    for (int attempt = 1; attempt <= kMaxKept; ++attempt) {
        const std::filesystem::path kept = kept_name(file, attempt);
        bool taken = false;
        if (rename_no_replace(file, kept, taken)) return kept;
        if (!taken)
            return fail(fmt::format("{}: não pôde ser lido nem guardado à parte ({})", shown(file), std::strerror(errno)));
    }
    return fail(fmt::format("{}: não pôde ser lido nem guardado à parte (já há {} cópias guardadas)", shown(file),
                            kMaxKept));
}

bool put_back(const std::filesystem::path& kept, const std::filesystem::path& file) {
    bool taken = false;
    return rename_no_replace(kept, file, taken);
}

Result<std::optional<std::filesystem::path>> replace_keeping(const std::filesystem::path& path,
                                                             std::string_view contents, unsigned mode,
                                                             const WouldLose& would_lose) {
    std::optional<std::filesystem::path> kept;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && would_lose(read_all(path))) {
        auto moved = keep_aside(path);
        if (!moved) return fail(moved.error());
        kept = std::move(*moved);
    }
    if (auto written = write(path, contents, mode); !written) {
        // Nothing moved for a file that is not there.
        if (kept) (void)put_back(*kept, path);
        return fail(written.error());
    }
    return kept;
}

}  // namespace atomic_file
