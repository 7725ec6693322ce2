#pragma once
// UTF-8 helpers: one validator, one lossy decoder, one Unicode White_Space trim,
// and what a text from outside may bring into a line that is shown.
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

bool valid(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view s);

// Length of the valid sequence starting at s[i], or 0 when none starts there.
std::size_t sequence_length(std::string_view s, std::size_t i);

// Decodes one code point from valid UTF-8 at s[i], advancing i.
char32_t decode(std::string_view s, std::size_t& i);

void append(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);  // Unicode White_Space property
bool is_control(char32_t cp);      // general category Cc
// General category Cf: direction controls, zero-width characters, the
// byte-order mark and the like, which are not seen but change what is.
bool is_format(char32_t cp);
// The explicit direction controls among them: embeddings, overrides, isolates.
bool is_direction_control(char32_t cp);
// What a line must show rather than obey: control and format characters, and
// the line and paragraph separators, which would end the line (and with it
// an isolation) where the text sits.
bool is_unseen(char32_t cp);
// Nonspacing and enclosing marks (Mn, Me), painted over the character before them.
bool is_combining_mark(char32_t cp);

// Marks kept on one base character: a letter's own accents fit (Vietnamese
// stacks two), a pile that would paint far beyond its line does not.
inline constexpr std::size_t kMarksPerBase = 3;

// Keeps at most kMarksPerBase combining marks after each other character.
class MarkLimit {
public:
    bool keep(char32_t cp) {
        if (!is_combining_mark(cp)) {
            marks_ = 0;
            return true;
        }
        return ++marks_ <= kMarksPerBase;
    }

private:
    std::size_t marks_ = 0;
};

// A text from outside (a nickname, a name a peer gives) as one run of visible
// characters: invalid UTF-8 replaced, control and format characters and the
// line and paragraph separators removed, combining marks bounded.
std::string printable(std::string_view s);

// A text placed inside a sentence with its own direction kept to itself: the
// direction controls it holds are removed and, unless it is plain ASCII (which
// cannot turn a line around), it goes between U+2068 and U+2069.
std::string isolated(std::string_view s);

// Removes Unicode white space at both ends (input must be valid UTF-8).
std::string_view trim(std::string_view s);

// The text after every U+FEFF at its start: the byte-order mark that some
// editors put before a file's first line.
std::string_view skip_bom(std::string_view s);

// Equal when only ASCII letter case differs; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b);

// Text from outside (a server, a peer) placed into one of our messages: cut to
// at most max_bytes at a character boundary, with "…" appended when cut.
std::string cut(std::string_view s, std::size_t max_bytes = 300);

// The longest start of s of at most max_bytes that ends where a character
// ends, in bytes; looks at no more than the few bytes around the bound.
std::size_t fitting(std::string_view s, std::size_t max_bytes);

}  // namespace utf8
