// The XDG autostart entry. Exec values are quoted as the Desktop Entry
// format asks: inside double quotes `"`, `` ` ``, `$` and `\` take a
// backslash, and the string value's own escape rule then doubles every
// backslash once more. A `%` would be doubled (field codes), but GLib 2.74
// refuses to launch an entry whose program path holds one, so such a path
// gets no entry; "%%" is still read back from entries written elsewhere.
#include "mac/login_item.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "atomic_file.h"
#include "paths.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace login_item {

namespace {

// Spaces and tabs go from both ends, and a carriage return from the end, so a file with CRLF line
// ends still matches "[Desktop Entry]" and its keys.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The string value's escapes: \s \n \t \r \\.
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end is kept. An unknown escape keeps both characters, so the
        // Exec quoting's `\"` survives for exec_program to remove.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += v[i];
        }
    }
    return out;
}

// Key = value pairs of the [Desktop Entry] group; the last of a key wins.
std::optional<std::string> entry_value(std::string_view entry, std::string_view key) {
    std::optional<std::string> found;
    bool in_group = false;
    std::size_t pos = 0;
    // The `<=` lets a last line without a newline be read; after a final newline it yields an
    // empty line, which is skipped.
    while (pos <= entry.size()) {
        std::size_t end = entry.find('\n', pos);
        if (end == std::string_view::npos) end = entry.size();
        const std::string_view line = trim_ascii(entry.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header, such as a [Desktop Action ...] group, switches reading off
            // until [Desktop Entry] appears again.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The value is trimmed before unescaping, and a later match overwrites `found`.
        if (trim_ascii(line.substr(0, eq)) == key) found = unescape_value(trim_ascii(line.substr(eq + 1)));
    }
    return found;
}

}  // namespace

std::optional<std::string> foreign_entry(const fs::path& entry_file, const fs::path& program) {
    std::error_code ec;
    // symlink_status does not follow a link, so even a dangling link counts as something there and
    // is kept.
    if (!fs::exists(fs::symlink_status(entry_file, ec))) return std::nullopt;
    const std::string file = utf8::lossy(entry_file.string());
    const auto text = atomic_file::read_all(entry_file);
    // An unreadable file or one without a usable Exec gets the second message.
    const auto exec = text ? exec_program(*text) : std::nullopt;
    if (exec && same_program(*exec, program)) return std::nullopt;
    if (exec) return fmt::format("o arquivo {} é de outro programa ({}) e foi mantido", file, utf8::lossy(*exec));
    return fmt::format("o arquivo {} não é deste programa e foi mantido", file);
}

std::optional<fs::path> entry_path() {
    const auto config = paths::config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / kFileName;
}

fs::path program_path(const fs::path& link, const fs::path& running) {
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string& s = link.native();
    if (!s.ends_with(kDeleted)) return link;
    std::error_code ec;
    // fs::equivalent is false on error. So "/opt/app (deleted)" becomes "/opt/app" unless a file
    // of that full name exists and is the running one.
    if (fs::equivalent(link, running, ec)) return link;  // a file that is really named so
    return fs::path(s.substr(0, s.size() - kDeleted.size()));
}

std::optional<fs::path> running_program() {
    static constexpr const char* kSelf = "/proc/self/exe";
    std::error_code ec;
    fs::path p = fs::read_symlink(kSelf, ec);
    // A failed read or an empty target gives none.
    if (ec || p.empty()) return std::nullopt;
    return program_path(p, kSelf);
}

bool same_program(std::string_view exec, const fs::path& program) {
    if (exec == program.native()) return true;
    // The same file by another absolute name (a link to it, a doubled slash).
    std::error_code ec;
    // A relative Exec name, or a path that does not exist, never counts as the same file.
    return exec.starts_with('/') && fs::equivalent(fs::path(exec), program, ec);
}

std::optional<std::string> exec_argument(const fs::path& program) {
    const std::string& path = program.native();
    // The '%' test comes before the loop so that entry_text can tell this case apart.
    if (path.empty() || !utf8::valid(path) || path.find('%') != std::string::npos) return std::nullopt;
    std::string quoted = "\"";
    // For a path holding `$`, the file gets `\\$`. unescape_value turns that into `\$`, and
    // exec_program into `$`. A backslash becomes four, then two, then one.
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        switch (c) {
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";  // the quoting's backslash, escaped for the string value
                quoted += c;
                break;
            case '\\': quoted += "\\\\\\\\"; break;
            default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

Result<std::string> entry_text(const fs::path& program) {
    const auto exec = exec_argument(program);
    // exec_argument gives none for several reasons, so the '%' case is picked out again here to
    // get its own message.
    if (!exec && program.native().find('%') != std::string::npos)
        return fail("o caminho do programa contém \"%\", que o início automático do sistema não aceita");
    if (!exec) return fail("o caminho do programa não cabe numa entrada de início automático");
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Palvero Remote\n"
        "Exec={}\n"
        "X-GNOME-Autostart-enabled=true\n",
        *exec);
}

std::optional<std::string> exec_program(std::string_view entry) {
    const auto exec = entry_value(entry, "Exec");
    if (!exec) return std::nullopt;
    const std::string_view v = *exec;
    std::string out;
    std::size_t i = 0;
    // Quoted form: up to the closing quote. A backslash takes the next character as it is, and
    // "%%" gives "%".
    if (!v.empty() && v.front() == '"') {
        for (i = 1; i < v.size(); ++i) {
            if (v[i] == '"') return out;
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
            out += v[i];
        }
        return std::nullopt;  // no closing quote
    }
    // Unquoted form: the first word. For "Exec=/usr/bin/app --min" this gives "/usr/bin/app".
    for (; i < v.size() && v[i] != ' ' && v[i] != '\t'; ++i) {
        if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
        out += v[i];
    }
    // An empty Exec value counts as no program.
    if (out.empty()) return std::nullopt;
    return out;
}

bool enabled_by(std::string_view entry, const fs::path& program) {
    const auto exec = exec_program(entry);
    if (!exec || !same_program(*exec, program)) return false;
    // Only the exact values "true" and "false" switch the entry off; any other spelling leaves it
    // enabled.
    if (auto hidden = entry_value(entry, "Hidden"); hidden && *hidden == "true") return false;
    if (auto on = entry_value(entry, "X-GNOME-Autostart-enabled"); on && *on == "false") return false;
    return true;
}

bool is_enabled(const fs::path& entry_file, const fs::path& program) {
    const auto text = atomic_file::read_all(entry_file);
    // A missing or unreadable file counts as not enabled.
    return text && enabled_by(*text, program);
}

Status enable(const fs::path& entry_file, const fs::path& program) {
    // The path is checked before the disk is touched, and the foreign check comes before the
    // folder is made. This program's own entry is simply written over.
    auto text = entry_text(program);
    if (!text) return fail(text.error());
    if (auto other = foreign_entry(entry_file, program)) return fail(*other);
    std::error_code ec;
    fs::create_directories(entry_file.parent_path(), ec);
    if (ec) return fail(fmt::format("não foi possível criar a pasta {}: {}", entry_file.parent_path().string(),
                                    ec.message()));
    return atomic_file::write(entry_file, *text);
}

Status disable(const fs::path& entry_file, const fs::path& program) {
    const auto text = atomic_file::read_all(entry_file);
    // Nothing to read is success, and so is leaving another program's entry in place.
    if (!text) return {};
    const auto exec = exec_program(*text);
    if (!exec || !same_program(*exec, program)) return {};  // another program's entry
    std::error_code ec;
    // remove returns false with no error when the file is already gone, which also counts as
    // success.
    if (!fs::remove(entry_file, ec) && ec)
        return fail(fmt::format("não foi possível apagar {}: {}", entry_file.string(), ec.message()));
    return {};
}

}  // namespace login_item
