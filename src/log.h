#pragma once
// The connection log conexao.txt: one line per relay session that registered.
// (Named conn_log: a namespace called log clashes with ::log from <cmath>.)
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace conn_log {

inline constexpr std::size_t kRotateAbove = 524'288;  // bytes; larger files move to conexao.old.txt
inline constexpr std::size_t kMaxInserted = 300;       // bytes of outside text kept in one line

// Makes text from outside (relay errors, names) safe to put into a log or
// status line: invalid UTF-8 becomes U+FFFD; control characters become
// \n, \r, \t, \xHH (other C0 and DEL) or \u{HH} (C1), format characters
// (direction controls, zero-width ones) and the line and paragraph separators
// \u{HHHH}; a character keeps at most utf8::kMarksPerBase combining marks; the
// result is cut to at most max_bytes at a character boundary, never inside an
// escape, with "…" appended when cut.
std::string sanitize(std::string_view text, std::size_t max_bytes = kMaxInserted);

// "YYYY-MM-DD HH:MM:SS v0.17.6 {message}\n" with the message sanitized.
std::string format_line(const std::tm& local, std::string_view message);

// Appends one line stamped with the local time `now`; rotates first when the
// file has grown above kRotateAbove. Never reports an error.
void append_connection_log(std::string_view message, std::time_t now);
void append_connection_log(std::string_view message);

}  // namespace conn_log
