#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "build_config.h"
#include "fd.h"
#include "paths.h"
#include "utf8.h"

namespace conn_log {

std::string sanitize(std::string_view text, std::size_t max_bytes) {
    const std::string clean = utf8::valid(text) ? std::string(text) : utf8::lossy(text);
    std::string out;
    std::size_t fits = 0;  // length of the longest prefix of whole units within max_bytes
    std::size_t i = 0;
    utf8::MarkLimit marks;
    while (i < clean.size() && out.size() <= max_bytes) {
        const char32_t cp = utf8::decode(clean, i);
        if (!marks.keep(cp)) continue;
        if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (utf8::is_unseen(cp)) {
            // Seen, not obeyed: a direction control would turn the line around,
            // a separator start another one, a zero-width space hide in a name.
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(cp));
        } else {
            utf8::append(out, cp);
        }
        if (out.size() <= max_bytes) fits = out.size();
    }
    if (out.size() <= max_bytes && i >= clean.size()) return out;
    return utf8::cut(out, fits);
}

std::string format_line(const std::tm& t, std::string_view message) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} v{} {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, build::kVersion, sanitize(message));
}

void append_connection_log(std::string_view message, std::time_t now) {
    const auto file = paths::connection_log_file();
    const auto old = paths::connection_log_old_file();
    if (!file || !old) return;
    // The folder is not made here; without it the line is lost.
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAbove) {
        (void)::rename(file->c_str(), old->c_str());
    }
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return;
    const std::string line = format_line(local, message);
    // O_NONBLOCK: a FIFO in its place must not hold the worker until someone
    // reads it; only a regular file gets the line.
    UniqueFd fd(::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // One write per line, so lines from two workers never mix inside a line.
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void append_connection_log(std::string_view message) { append_connection_log(message, std::time(nullptr)); }

}  // namespace conn_log
