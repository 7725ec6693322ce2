#pragma once
// "Iniciar com o sistema" on a Linux desktop: an XDG autostart entry that starts
// this program when the user logs in. The text of the entry and its reading
// back are plain functions; only enable, disable and is_enabled touch files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace login_item {

inline constexpr const char* kFileName = "palvero-remote.desktop";

// $XDG_CONFIG_HOME/autostart/palvero-remote.desktop, with ~/.config when the
// variable is unset or not absolute; none without either.
std::optional<std::filesystem::path> entry_path();

// The path the program runs from, given the target of /proc/self/exe and
// that link itself. Once the file was replaced while it runs (a package
// upgrade renames a new one over it) the kernel names it "{path} (deleted)":
// the path without that suffix, where the new program now is, unless a file
// of that very name is the running one.
std::filesystem::path program_path(const std::filesystem::path& link, const std::filesystem::path& running);

// The running program's absolute path (/proc/self/exe, through program_path).
std::optional<std::filesystem::path> running_program();

// An entry's program is this one: the same path, or an absolute path to the same file.
bool same_program(std::string_view exec, const std::filesystem::path& program);

// The program as the first argument of an Exec line: always quoted, with the
// escapes of both the quoting and the string value. None for a path no entry
// can carry (a control character such as a newline, invalid UTF-8, or a "%",
// which the desktop's launcher refuses).
std::optional<std::string> exec_argument(const std::filesystem::path& program);

// The whole entry for the program; the failure text for a path it cannot carry.
Result<std::string> entry_text(const std::filesystem::path& program);

// True when the entry starts this program (same_program) and is not switched off
// (Hidden=true, X-GNOME-Autostart-enabled=false).
bool enabled_by(std::string_view entry, const std::filesystem::path& program);
// The program of the entry's Exec line (its first argument, unescaped).
std::optional<std::string> exec_program(std::string_view entry);

bool is_enabled(const std::filesystem::path& entry_file, const std::filesystem::path& program);
// Why the file there is not this program's to write over: something that
// does not start this program, or cannot be read. None when nothing is there
// or it is this program's own entry.
std::optional<std::string> foreign_entry(const std::filesystem::path& entry_file,
                                         const std::filesystem::path& program);
// Writes the entry atomically, creating the folder; another program's entry
// under that name is left alone (foreign_entry says why).
Status enable(const std::filesystem::path& entry_file, const std::filesystem::path& program);
// Removes the entry when it is ours; someone else's is left alone.
Status disable(const std::filesystem::path& entry_file, const std::filesystem::path& program);

}  // namespace login_item
