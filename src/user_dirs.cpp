/*
 * Finds the documents folder in user-dirs text: folder_of accepts a line only with the key, '='
 * and a quoted value that is absolute or starts with $HOME, and documents_dir keeps the last
 * accepted line.
 */
#include "user_dirs.h"

namespace user_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocuments = "XDG_DOCUMENTS_DIR";
constexpr std::string_view kHome = "$HOME";

std::string_view skip_blanks(std::string_view s) {
    const auto start = s.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// The folder one line names for the key; none when the line names none.
std::optional<fs::path> folder_of(std::string_view line, const fs::path& home) {
    line = skip_blanks(line);
    // A longer key such as one with extra letters fails at the '=' check below.
    if (!line.starts_with(kDocuments)) return std::nullopt;
    line = skip_blanks(line.substr(kDocuments.size()));
    if (!line.starts_with('=')) return std::nullopt;
    line = skip_blanks(line.substr(1));
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);

    const bool in_home = line.starts_with(kHome);
    if (in_home)
        line.remove_prefix(kHome.size());
    else if (!line.starts_with('/'))
        return std::nullopt;
    const auto quote = line.rfind('"');
    if (quote == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(0, quote);
    // The value ends at the last quote on the line, and a trailing slash is dropped unless the
    // value is just "/".
    if (value.size() > 1 && value.ends_with('/')) value.remove_suffix(1);

    if (!in_home) return fs::path(value);
    // "$HOME/x", "$HOME//x" and "$HOMEx" are all x in the home folder.
    const auto rest = value.find_first_not_of('/');
    if (rest == std::string_view::npos) return home;
    return home / value.substr(rest);
}

}  // namespace

std::optional<fs::path> documents_dir(std::string_view text, const fs::path& home) {
    // Text after the first NUL is ignored; lines end at '\n', and a final line without one is read
    // too.
    text = text.substr(0, text.find('\0'));
    std::optional<fs::path> found;
    for (std::size_t pos = 0; pos <= text.size();) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (auto folder = folder_of(text.substr(pos, end - pos), home)) found = std::move(folder);
        pos = end + 1;
    }
    return found;
}

}  // namespace user_dirs
