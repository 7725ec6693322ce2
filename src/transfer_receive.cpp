// The receiving side of a file: a hidden part file in the destination,
// hashed while written, saved under a free name once its digest matched.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "msgs.h"
#include "net.h"
#include "sockets.h"
#include "transfer.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace transfer {

namespace {

// Code points below 0x20 and seven punctuation characters; sanitize_name replaces each one with an
// underscore rather than dropping it.
bool is_forbidden(char32_t c) {
    return c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Dots and white space are stripped from both ends, so " ..x.. " becomes "x", and a name cannot
// start with a dot or reduce to "." or "..".
bool is_trimmed(char32_t c) { return c == '.' || utf8::is_white_space(c); }

// Multiplies in 128 bits so that done*100 cannot overflow for any 64-bit size; an empty total
// counts as complete. For example, 3 of 8 gives 37.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 100 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

}  // namespace

// After the first call the path is empty, so any later call does nothing; a failing unlink is
// ignored.
void PartFile::remove() {
    if (path_.empty()) return;
    (void)::unlink(path_.c_str());
    path_.clear();
}

// Only the text after the last slash or backslash is kept, so "a/b\\c.txt" yields "c.txt"; the
// result is then cut to kMaxNameChars code points and kMaxNameBytes bytes.
std::string sanitize_name(std::string_view raw) {
    const std::string text = utf8::lossy(raw);
    const std::size_t sep = text.find_last_of("/\\");
    const std::string_view last = sep == std::string::npos ? std::string_view(text) : std::string_view(text).substr(sep + 1);

    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < last.size();) {
        const char32_t c = utf8::decode(last, i);
        cps.push_back(is_forbidden(c) ? U'_' : c);
    }
    std::size_t b = 0, e = cps.size();
    while (b < e && is_trimmed(cps[b])) ++b;
    while (e > b && is_trimmed(cps[e - 1])) --e;
    // The code-point cap counts from the first character that survived trimming.
    e = std::min(e, b + kMaxNameChars);

    std::string out;
    for (std::size_t i = b; i < e; ++i) {
        std::string one;
        utf8::append(one, cps[i]);
        // Each code point is encoded on its own, so a multi-byte one that would cross
        // kMaxNameBytes is dropped whole, along with everything after it.
        if (out.size() + one.size() > kMaxNameBytes) break;
        out += one;
    }
    // A name that becomes empty through trimming or cutting falls back to a fixed default.
    return out.empty() ? "arquivo" : out;
}

// Puts " (n)" before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz", while a name with
// no dot, or only a leading one such as ".rc", gives ".rc (2)".
std::string numbered_name(std::string_view name, int n) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

// Tries name, then "name (2)" and so on up to kLastFreeName, and never overwrites: a taken name
// fails with EEXIST and the next number is tried. Any other error stops at once, and running out
// of numbers reports EEXIST.
Result<fs::path> save_under_free_name(const fs::path& part, const fs::path& folder, std::string_view name) {
    for (int n = 1; n <= kLastFreeName; ++n) {
        const fs::path target = folder / (n == 1 ? std::string(name) : numbered_name(name, n));
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int err = errno;
        if (err == EEXIST) continue;
        // These errors mean the no-replace flag itself is unsupported; a hard link followed by
        // unlinking the part file gives the same no-overwrite effect.
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
            // A file system without the flag: a hard link never replaces either.
            if (::link(part.c_str(), target.c_str()) == 0) {
                (void)::unlink(part.c_str());
                return target;
            }
            err = errno;
            if (err == EEXIST) continue;
        }
        return fail(sockets::os_error(err));
    }
    return fail(sockets::os_error(EEXIST));
}

// Sanitizes the name, checks the announced size, makes sure the folder exists and opens a new
// hidden part file named from the name and the transfer id. Every failure posts a Failed event and
// returns nothing; success posts a zero Progress event.
std::optional<IncomingFile> begin_receive(std::uint32_t id, std::uint64_t size, std::string_view raw_name,
                                          const fs::path& folder, const EventSender& events,
                                          std::shared_ptr<Clock> clock) {
    if (!clock) clock = system_clock();
    std::string name = sanitize_name(raw_name);
    auto failed = [&](std::string error) {
        net::post_transfer_event(events, TransferEvent::Failed{name, std::move(error)});
        return std::nullopt;
    };
    if (size > kMaxReceiveSize) return failed("arquivo grande demais");

    std::error_code ec;
    fs::create_directories(folder, ec);
    // A path that exists but is not a folder becomes not_a_directory, so the failure message below
    // reports it.
    if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return failed(fmt::format("não foi possível criar a pasta: {}", sockets::os_error(ec.value())));

    const fs::path part = folder / fmt::format(".{}.{}.part", name, id);
    // A fresh file, never one that was there: a link left under that name
    // must not redirect or truncate another file.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT)
        return failed(fmt::format("não foi possível criar o arquivo: {}", sockets::os_error(errno)));
    // O_EXCL together with O_NOFOLLOW makes the open fail, rather than follow or reuse anything,
    // if something reappeared at the path after the unlink.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return failed(fmt::format("não foi possível criar o arquivo: {}", sockets::os_error(errno)));

    net::post_transfer_event(events, TransferEvent::Progress{false, 0, size, name});
    IncomingFile f;
    f.name = std::move(name);
    f.transfer_id = id;
    f.fd = std::move(fd);
    f.folder = folder;
    f.part = PartFile(part);
    f.size = size;
    f.started = f.last_progress = clock->now();
    f.clock = std::move(clock);
    return f;
}

// Writes the whole chunk, retrying after EINTR and short writes, then feeds the digest and the
// count. Returns the count to acknowledge once the file is complete or kAckEvery bytes have
// arrived since the last acknowledgement; otherwise returns empty.
Result<std::optional<std::uint64_t>> receive_chunk(IncomingFile& f, ByteView data, const EventSender& events) {
    // The chunk is compared with the remaining bytes, so one that would pass the announced size is
    // refused before any write. Since received never exceeds size, the subtraction cannot wrap.
    if (data.size() > f.size - f.received) return fail("o arquivo recebido passou do tamanho anunciado");
    if (!f.fd.valid()) return fail("arquivo já fechado");
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(f.fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("gravação: {}", sockets::os_error(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    sha256::add(f.digest, data);
    f.received += data.size();

    const std::uint64_t pct = percent_of(f.received, f.size);
    const auto now = f.clock ? f.clock->now() : system_clock()->now();
    // Progress is posted only when the percentage changed and either 250 ms passed or the last
    // byte arrived.
    if (pct != f.last_percent && (now - f.last_progress >= 250ms || f.received == f.size)) {
        net::post_transfer_event(events, TransferEvent::Progress{false, f.received, f.size, f.name});
        f.last_percent = pct;
        f.last_progress = now;
    }
    if (f.received == f.size || f.received - f.last_acked >= kAckEvery) {
        f.last_acked = f.received;
        return std::optional<std::uint64_t>(f.received);
    }
    return std::optional<std::uint64_t>();
}

// Closes the descriptor before removing the part file, then reports the sanitized name.
void fail_incoming(IncomingFile& f, const std::string& error, const EventSender& events) {
    f.fd.reset();
    f.part.remove();
    net::post_transfer_event(events, TransferEvent::Failed{f.name, error});
}

// Always closes the descriptor first. On a short count or a digest mismatch the part file stays
// owned by the record, so the caller can still remove it through fail_incoming.
Result<fs::path> finish_receive(IncomingFile& f, ByteView digest) {
    f.fd.reset();
    if (f.received != f.size) return fail("o arquivo chegou incompleto");
    const auto d = sha256::finish(f.digest);
    if (digest.size() != d.size() || !std::equal(d.begin(), d.end(), digest.begin()))
        return fail("o arquivo chegou corrompido (hash não confere)");
    auto saved = save_under_free_name(f.part.path(), f.folder, f.name);
    if (!saved) return fail(fmt::format("não foi possível salvar: {}", saved.error()));
    // The file now lives under its final name, so the record gives up its claim on the part path.
    f.part.release();
    return saved;
}

// Joins slash- or backslash-separated parts under base, skipping empty and "." parts; "a//./b\\c"
// gives base/a/b/c. A NUL, a leading separator or any ".." part returns nothing.
std::optional<fs::path> contained_join(const fs::path& base, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return std::nullopt;
    fs::path out = base;
    std::size_t start = 0;
    // The <= allows one pass for the final part; after it, start is size+1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        start = end + 1;
    }
    return out;
}

}  // namespace transfer
