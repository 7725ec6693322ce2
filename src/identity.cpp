/*
 * Makes, shows, saves and loads this computer's identity. Random bytes come through a
 * RandomSource, the kernel's by default: the first 8 give the ID and the next 16 the hex secret,
 * while new_password draws characters from the alphabet by rejection. parse_file accepts a text
 * only when its first two lines pass the ID and secret rules. load falls back to a fresh identity,
 * and Origin records whether it could be written and whether an old file was kept aside.
 */
#include "identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "atomic_file.h"
#include "le.h"
#include "paths.h"
#include "utf8.h"

namespace identity {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_id(std::string_view s) {
    // Exactly nine digits with no leading zero, which is the range id_from_number gives: 100000000
    // to 999999999.
    if (s.size() != 9 || s[0] == '0') return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

std::string file_text(const Identity& ident) { return fmt::format("{}\n{}\n", ident.id, ident.secret); }

bool valid_secret(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

}  // namespace

void kernel_random(std::span<std::uint8_t> out) {
    std::size_t off = 0;
    // getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped, and it
    // retries after a signal interrupt.
    while (off < out.size()) {
        const ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("Palvero Remote: a fonte de números aleatórios do sistema falhou\n", stderr);
            std::abort();
        }
        off += static_cast<std::size_t>(n);
    }
}

// Example: n = 900,000,005 gives 5 + 100,000,000 = "100000005", so the result is always nine
// digits with a non-zero first.
std::string id_from_number(std::uint64_t n) { return std::to_string(n % 900'000'000u + 100'000'000u); }

Identity new_identity(const RandomSource& random) {
    std::uint8_t b[24];
    random(b);
    // Bytes 0 to 7 give the ID; bytes 8 to 23 give the secret, two hex digits each, 32 in all,
    // high nibble first.
    const std::uint64_t n = le::load(b, 8);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(32);
    for (int i = 8; i < 24; ++i) {
        secret += kHex[b[i] >> 4];
        secret += kHex[b[i] & 0x0F];
    }
    return Identity{id_from_number(n), std::move(secret), std::nullopt};
}

Identity new_identity() { return new_identity(kernel_random); }

std::string new_password(const RandomSource& random) {
    std::string out;
    // Once six characters stand, the rest of a batch is passed over. A batch whose bytes are
    // mostly 248 or above just leads to another 16 being drawn.
    while (out.size() < kPasswordLength) {
        std::uint8_t b[16];
        random(b);
        for (std::uint8_t v : b) {
            // 248 = 8 * 31: skipping the rest keeps every character equally likely.
            if (v >= 248 || out.size() >= kPasswordLength) continue;
            // With 31 characters, v = 100 gives 100 % 31 = 7, the eighth character, 'h'.
            out += kPasswordAlphabet[v % kPasswordAlphabet.size()];
        }
    }
    return out;
}

std::string new_password() { return new_password(kernel_random); }

std::string format_id(std::string_view id) {
    if (id.size() != 9) return std::string(id);
    for (char c : id)
        if (static_cast<unsigned char>(c) >= 128) return std::string(id);
    return fmt::format("{} {} {}", id.substr(0, 3), id.substr(3, 3), id.substr(6, 3));
}

// printable keeps the visible characters, trim then removes what spaces remain at the ends, and
// isolated wraps the result last so that its direction stays inside it.
std::string shown_name(std::string_view name) { return utf8::isolated(utf8::trim(utf8::printable(name))); }

std::string display_name(std::string_view id, std::string_view nickname) {
    const std::string nick = shown_name(nickname);
    if (nick.empty()) return format_id(id);
    return fmt::format("{} ({})", nick, format_id(id));
}

Status save(const Identity& ident) {
    if (!ident.path) return fail("APPDATA não definido");
    const fs::path& path = *ident.path;
    if (path.has_parent_path()) {
        if (auto made = paths::make_private_dirs(path.parent_path()); !made) return made;
    }
    // The secret lives here: only the owner may read it.
    return atomic_file::write(path, file_text(ident), 0600);
}

std::optional<std::pair<std::string, std::string>> parse_file(std::string_view text) {
    if (!utf8::valid(text)) return std::nullopt;
    text = utf8::skip_bom(text);
    std::string_view lines[2];
    std::size_t count = 0;
    std::size_t pos = 0;
    // At most two lines are taken. pos <= size lets an empty line after a final LF be read, so
    // "a\n" gives "a" and "", and then fails the secret rule.
    while (count < 2 && pos <= text.size()) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines[count++] = line;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    if (count < 2) return std::nullopt;
    const std::string_view id = utf8::trim(lines[0]);
    const std::string_view secret = utf8::trim(lines[1]);
    if (!valid_id(id) || !valid_secret(secret)) return std::nullopt;
    return std::pair{std::string(id), std::string(secret)};
}

Loaded load(const std::optional<fs::path>& path, const RandomSource& random) {
    if (path) {
        // A missing file and a broken one both fall through here. replace_keeping then tells them
        // apart by whether it kept something aside.
        if (auto text = atomic_file::read_all(*path)) {
            if (auto pair = parse_file(*text))
                return {Identity{std::move(pair->first), std::move(pair->second), path}, Origin::read, {}};
        }
    }
    Loaded out{new_identity(random), Origin::created, {}};
    out.identity.path = path;
    if (!path) {
        out.origin = Origin::unsaved;
        return out;
    }
    if (path->has_parent_path() && !paths::make_private_dirs(path->parent_path())) {
        out.origin = Origin::unsaved;
        return out;
    }
    // Whatever is there may still be the ID the user's technicians know: it
    // is kept aside, and when it cannot be, or the new identity cannot be
    // written, it stays where it was.
    auto written = atomic_file::replace_keeping(*path, file_text(out.identity), 0600,
                                                [](const std::optional<std::string>&) { return true; });
    // An error leaves the identity unsaved. A success that returns a kept path means an old file
    // was moved aside (replaced); a success with none leaves it created.
    if (!written) {
        out.origin = Origin::unsaved;
    } else if (*written) {
        out.origin = Origin::replaced;
        out.kept_as = std::move(*written);
    }
    return out;
}

Loaded load() { return load(paths::identity_file(), kernel_random); }

Identity load_identity(const std::optional<fs::path>& path, const RandomSource& random) {
    return load(path, random).identity;
}

Identity load_identity(const std::optional<fs::path>& path) { return load_identity(path, kernel_random); }

Identity load_identity() { return load_identity(paths::identity_file()); }

}  // namespace identity
