/*
 * Reads version texts and the relay's update reply: parse_version collects up to four digit runs,
 * is_newer_version compares them with kThisVersion, and parse_update_digest picks the package's
 * entry from a semicolon list.
 */
#include "update.h"

#include <limits>

#include "utf8.h"

namespace update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only valid UTF-8 is trimmed; any other text is returned unchanged.
std::string_view trimmed(std::string_view s) { return utf8::valid(s) ? utf8::trim(s) : s; }

}  // namespace

Version parse_version(std::string_view text) {
    std::uint64_t parts[4] = {0, 0, 0, 0};
    int n = 0;
    std::size_t i = 0;
    while (i < text.size() && n < 4) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::uint64_t v = 0;
        bool overflow = false;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
            // Checked before the multiply-add; after an overflow the rest of the run is consumed
            // and the part saturates. "v1.2-rc3" gives 1.2.3.0.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            if (!overflow) v = v * 10 + d;
        }
        parts[n++] = overflow ? std::numeric_limits<std::uint64_t>::max() : v;
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

bool is_newer_version(std::string_view text) {
    if (trimmed(text).empty()) return false;
    return parse_version(text) > kThisVersion;
}

std::string latest_version(const JsonObject& reply) { return json::get_string(reply, "latest"); }

std::optional<std::string> parse_update_digest(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(start, end - start);
        const std::size_t eq = entry.find('=');
        // The first entry whose trimmed name matches, ignoring ASCII case, decides the result. A
        // digest of the wrong length or with a non-hex character there ends the search instead of
        // trying later entries.
        if (eq != std::string_view::npos && utf8::ascii_iequal(trimmed(entry.substr(0, eq)), "Palvero-Remote.zip")) {
            const std::string_view digest = trimmed(entry.substr(eq + 1));
            if (digest.size() != 64) return std::nullopt;
            std::string out;
            out.reserve(64);
            for (char c : digest) {
                if (is_digit(c) || (c >= 'a' && c <= 'f'))
                    out += c;
                else if (c >= 'A' && c <= 'F')
                    out += static_cast<char>(c - 'A' + 'a');
                else
                    return std::nullopt;
            }
            return out;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace update
