#pragma once
// The desktop's own folders as xdg-user-dirs names them in user-dirs.dirs
// (XDG_DOCUMENTS_DIR="$HOME/Documentos"), read by the rule GLib reads them
// with, so that the program puts files where the file manager shows them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace user_dirs {

// The documents folder that a user-dirs.dirs text names; none when it names
// none. A line is the key, "=" and a quoted value, blanks and tabs allowed
// around each; the value runs to the line's last quote and either starts
// with "$HOME" (then it lies in `home`) or is an absolute path; one trailing
// "/" is dropped, except from "/" itself (GLib would leave an empty text);
// the last such line wins; the text ends at a NUL byte.
std::optional<std::filesystem::path> documents_dir(std::string_view text, const std::filesystem::path& home);

}  // namespace user_dirs
