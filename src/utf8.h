#pragma once
// UTF-8 helpers: one validator, one lossy decoder, one Unicode White_Space trim.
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
