/*
 * Reads and writes the viewer history as one tab-separated line per entry. format_line builds a
 * line, LineReader splits a text, and parse_line and parse turn the lines back into entries,
 * skipping any whose ID is unreadable. load reads without side effects. load_at_start also notices
 * lines that parse would drop, and rewrites the file through save, which has atomic_file keep such
 * old text aside. record keeps the list newest first and capped.
 */
#include "history.h"

#include <algorithm>

#include "atomic_file.h"
#include "paths.h"
#include "utf8.h"

namespace history {

namespace fs = std::filesystem;

std::optional<fs::path> path() { return paths::history_file(); }

std::string escape_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            // escape_name never writes a CR, so a name read back through unescape_name never holds
            // one.
            case '\r': break;
            default: out += c;
        }
    }
    return out;
}

std::string unescape_name(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == escaped.size()) break;  // a lone backslash at the end
        switch (escaped[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            default: out += escaped[i];  // covers "\\" too
        }
    }
    return out;
}

std::string format_line(const HistoryEntry& entry) {
    std::string line = utf8::lossy(entry.id);
    line += '\t';
    line += escape_name(utf8::lossy(entry.name));
    line += '\n';
    return line;
}

std::optional<std::string_view> LineReader::next() {
    if (done_) return std::nullopt;
    std::string_view line;
    const auto lf = rest_.find('\n');
    // With no LF left, the rest is the last line. "a\nb" yields "a" then "b", while "a\n" yields
    // only "a", since the empty rest gives none.
    if (lf == std::string_view::npos) {
        done_ = true;
        if (rest_.empty()) return std::nullopt;
        line = rest_;
        rest_ = {};
        return line;
    }
    line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    // Only the one CR just before the LF is removed: "x\r\r\n" gives "x\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

namespace {

// An ID with a byte that is not UTF-8 names no computer the relay knows:
// that line alone is not read. A bad byte in a name only costs that character.
bool readable_id(std::string_view id) { return !id.empty() && utf8::valid(id); }

}  // namespace

std::optional<HistoryEntry> parse_line(LineReader& lines) {
    while (auto line = lines.next()) {
        const auto tab = line->find('\t');
        // With no tab, substr(0, npos) is the whole line, and the entry keeps an empty name.
        std::string_view id = line->substr(0, tab);
        if (!readable_id(id)) continue;
        HistoryEntry e;
        e.id = std::string(id);
        if (tab != std::string_view::npos) e.name = unescape_name(utf8::lossy(line->substr(tab + 1)));
        return e;
    }
    return std::nullopt;
}

std::vector<HistoryEntry> parse(std::string_view text) {
    text = utf8::skip_bom(text);
    std::vector<HistoryEntry> out;
    LineReader lines(text);
    while (auto e = parse_line(lines)) out.push_back(std::move(*e));
    return out;
}

bool drops_lines(std::string_view text) {
    LineReader lines(utf8::skip_bom(text));
    while (auto line = lines.next())
        if (!line->empty() && !readable_id(line->substr(0, line->find('\t')))) return true;
    return false;
}

std::string serialize(const std::vector<HistoryEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += format_line(e);
    return out;
}

std::vector<HistoryEntry> load(const std::optional<fs::path>& file) {
    if (!file) return {};
    auto text = atomic_file::read_all(*file);
    if (!text) return {};
    return parse(*text);
}

std::vector<HistoryEntry> load() { return load(path()); }

Loaded load_at_start(const std::optional<fs::path>& file) {
    Loaded out;
    if (!file) return out;
    std::error_code ec;
    const auto text = atomic_file::read_all(*file);
    // A failed read with nothing at the path is a first start. A failed read of something that
    // exists counts as damaged below; symlink_status looks at a link itself.
    if (!text && !fs::exists(fs::symlink_status(*file, ec))) return out;  // none yet
    if (text) out.entries = parse(*text);
    out.damaged = !text || drops_lines(*text);
    if (!out.damaged) return out;
    // The damaged text goes aside only through save. When save fails, kept_as stays empty.
    if (auto saved = save(out.entries, file)) out.kept_as = std::move(*saved);
    return out;
}

Loaded load_at_start() { return load_at_start(path()); }

Result<std::optional<fs::path>> save(const std::vector<HistoryEntry>& entries, const std::optional<fs::path>& file) {
    if (!file) return std::nullopt;
    if (file->has_parent_path()) (void)paths::make_private_dirs(file->parent_path());
    // The predicate tells replace_keeping to keep the old text aside when none could be read, or
    // when parsing it would drop lines.
    return atomic_file::replace_keeping(*file, serialize(entries), 0600, [](const std::optional<std::string>& old) {
        return !old || drops_lines(*old);
    });
}

Result<std::optional<fs::path>> save(const std::vector<HistoryEntry>& entries) { return save(entries, path()); }

bool recordable_id(std::string_view id) {
    // A leading U+FEFF would be taken for the file's byte-order mark on the next load.
    return !id.empty() && utf8::valid(id) && id.find_first_of("\t\r\n") == std::string_view::npos &&
           !id.starts_with("\xEF\xBB\xBF");
}

bool record(std::vector<HistoryEntry>& entries, std::string_view id) {
    if (!recordable_id(id)) return false;
    HistoryEntry entry{std::string(id), {}};
    auto it = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.id == id; });
    if (it != entries.end()) {
        // The old entry is moved in whole, so the name the user gave survives the move to the
        // front.
        entry = std::move(*it);
        entries.erase(it);
    }
    entries.insert(entries.begin(), std::move(entry));
    // Cutting after the insert drops the oldest: with 50 entries and a new ID, the 51st entry, the
    // oldest, goes.
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    return true;
}

}  // namespace history
