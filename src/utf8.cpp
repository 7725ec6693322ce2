/*
 * Byte-level UTF-8 checking, repair, decoding and encoding, plus the code-point tests and filters
 * built on them for text shown in a line. sequence_length is the one rule for what is valid, and
 * valid, lossy and decode all walk text through it, so they agree on every byte. printable and
 * isolated pass text through lossy first, so decode only sees valid sequences, then keep or drop
 * code points one at a time. trim, fitting and cut work on byte offsets that stay on character
 * boundaries.
 */
#include "utf8.h"

namespace utf8 {

// Needs i < s.size(). The second byte's range narrows for four leads: E0 needs A0..BF (no overlong
// forms), ED needs 80..9F, F0 needs 90..BF, F4 needs 80..8F (nothing past U+10FFFF). Later bytes
// need only be 80..BF. Leads C0, C1 and F5..FF, and a lone continuation byte, give 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of s gives 0 rather than a read past it.
    if (i + 1 >= n || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (i + k >= n || (b(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(s, i);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // Skip the maximal prefix of a valid sequence, then emit one U+FFFD.
        std::size_t skip = 1;
        const unsigned c = static_cast<unsigned char>(s[i]);
        // want is the length the lead byte promises. Example: E2 82 41 gives 0 at E2; 82 is a
        // continuation and 41 is not, so skip stops at 2 and both bytes become one U+FFFD before
        // the A. For F4 90 the second byte lies outside F4's range, so F4 alone is replaced and 90
        // then gets its own U+FFFD.
        std::size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
        while (skip < want && i + skip < s.size() && (static_cast<unsigned char>(s[i + skip]) & 0xC0) == 0x80 &&
               !(skip == 1 && ((c == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ||
                               (c == 0xED && static_cast<unsigned char>(s[i + 1]) > 0x9F) ||
                               (c == 0xF0 && static_cast<unsigned char>(s[i + 1]) < 0x90) ||
                               (c == 0xF4 && static_cast<unsigned char>(s[i + 1]) > 0x8F))))
            ++skip;
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

// Needs i < s.size(). Invalid text at i gives U+FFFD and advances one byte. The lead keeps its low
// 7 - len bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
char32_t decode(std::string_view s, std::size_t& i) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    const std::size_t len = sequence_length(s, i);
    if (len <= 1) {
        ++i;
        return len == 1 ? c : 0xFFFD;
    }
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The byte count is chosen only by the size of cp: U+00E9 becomes C3 A9, and anything at or above
// 0x10000 takes four bytes.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_format(char32_t cp) {
    struct Range {
        char32_t first, last;
    };
    // Unicode 14, general category Cf.
    static constexpr Range kFormat[] = {
        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
        {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& r : kFormat)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

bool is_direction_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool is_unseen(char32_t cp) { return is_control(cp) || is_format(cp) || cp == 0x2028 || cp == 0x2029; }

std::string printable(std::string_view s) {
    // lossy runs first so decode never meets an invalid sequence; replaced bytes survive as
    // U+FFFD.
    const std::string clean = lossy(s);
    std::string out;
    out.reserve(clean.size());
    MarkLimit marks;
    for (std::size_t i = 0; i < clean.size();) {
        const std::size_t start = i;
        const char32_t cp = decode(clean, i);
        // is_unseen is tested first, so a removed character never reaches marks.keep and does not
        // reset the count of marks on the base before it.
        if (is_unseen(cp) || !marks.keep(cp)) continue;
        out.append(clean, start, i - start);
    }
    return out;
}

std::string isolated(std::string_view s) {
    const std::string clean = lossy(s);
    std::string inner;
    inner.reserve(clean.size());
    bool ascii = true;
    for (std::size_t i = 0; i < clean.size();) {
        const std::size_t start = i;
        const char32_t cp = decode(clean, i);
        if (is_direction_control(cp)) continue;
        // Only kept characters count, so text whose only non-ASCII code points were direction
        // controls comes back without the isolates.
        ascii = ascii && cp < 0x80;
        inner.append(clean, start, i - start);
    }
    if (ascii) return inner;
    static constexpr std::string_view kFirstStrongIsolate = "\xE2\x81\xA8", kPopIsolate = "\xE2\x81\xA9";
    return std::string(kFirstStrongIsolate) + inner + std::string(kPopIsolate);
}

// Needs valid UTF-8. start steps over leading white space one code point at a time; end then moves
// just past each code point that is not white space, so trailing white space falls outside. Text
// that is all white space gives an empty view at its end.
std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_white_space(decode(s, j))) break;
        start = j;
    }
    std::size_t end = start, i = start;
    while (i < s.size()) {
        if (!is_white_space(decode(s, i))) end = i;
    }
    return s.substr(start, end - start);
}

std::string_view skip_bom(std::string_view s) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
    return s;
}

// Only A-Z are folded; a byte at or above 0x80 must match as it is, so an accented capital and its
// small letter differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// When s is longer, s[max_bytes] is the first byte past the bound; stepping back over continuation
// bytes lands on the lead of the character that crosses it. Example: 61 C3 A9 with max_bytes 2:
// s[2] is A9, so end moves to 1.
std::size_t fitting(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s.size();
    std::size_t end = max_bytes;
    // Back off to a character boundary.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string cut(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::string out(s.substr(0, fitting(s, max_bytes)));
    // The three-byte ellipsis comes after the fitted prefix, so a cut result can be up to
    // max_bytes + 3 bytes long.
    out += "\xE2\x80\xA6";
    return out;
}

}  // namespace utf8
