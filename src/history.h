#pragma once
// The computers this user has reached as a viewer, newest first, with the
// names the user gave them; kept in history.txt in the data folder.
//
// File: one line per entry, "{id}\t{escaped name}\n". In the name a backslash
// is written "\\", a TAB "\t", a line feed "\n"; CR is dropped.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

struct HistoryEntry {
    std::string id;    // as the relay named the peer
    std::string name;  // empty when the user gave none

    bool operator==(const HistoryEntry&) const = default;
};

namespace history {

inline constexpr std::size_t kMaxEntries = 50;

// APPDATA/"Palvero-Remote"/"history.txt"; none when APPDATA is not set.
std::optional<std::filesystem::path> path();

std::string escape_name(std::string_view name);
// Left to right: "\\" "\n" "\t" decode, "\x" gives x, a trailing "\" is dropped.
std::string unescape_name(std::string_view escaped);

// "{id}\t{escaped name}\n". Invalid UTF-8 is replaced so that the file we
// write always reads back.
std::string format_line(const HistoryEntry& entry);

// Splits a file text into lines: LF ends a line, a CR before it is removed,
// a last line without LF counts.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

// The next entry, skipping lines whose ID is empty or not UTF-8; bytes of a
// name that are not UTF-8 become U+FFFD. None at the end.
std::optional<HistoryEntry> parse_line(LineReader& lines);

// Entries of a whole file text (leading U+FEFF dropped), in file order, no
// limit. A damaged line costs that line at most, never the others.
std::vector<HistoryEntry> parse(std::string_view text);
// Whether parse drops a line that holds something (one whose ID is empty or
// not UTF-8), so that rewriting the file from its entries would lose it.
bool drops_lines(std::string_view text);
std::string serialize(const std::vector<HistoryEntry>& entries);

// Never fails: a missing path or file, or an unreadable one, gives an empty
// list.
std::vector<HistoryEntry> load(const std::optional<std::filesystem::path>& file);
std::vector<HistoryEntry> load();  // at path()

// The history as a start finds it. A file with lines that cannot be read
// (or that cannot be read at all: not a regular file, larger than a data
// file can be) is kept aside at once (history.txt.bak,
// .bak.2…) and the entries that could be read written in its place; when it
// cannot be kept it stays as it is.
struct Loaded {
    std::vector<HistoryEntry> entries;
    bool damaged = false;
    std::optional<std::filesystem::path> kept_as;  // where the damaged file went
};
Loaded load_at_start(const std::optional<std::filesystem::path>& file);
Loaded load_at_start();  // at path()

// Rewrites the whole file atomically (the folder made 0700 when missing).
// A file there with lines the rewrite would drop is kept aside first; its
// kept name, when that happened. On failure the list in memory stays as it
// is and the file as it was.
Result<std::optional<std::filesystem::path>> save(const std::vector<HistoryEntry>& entries,
                                                  const std::optional<std::filesystem::path>& file);
Result<std::optional<std::filesystem::path>> save(const std::vector<HistoryEntry>& entries);  // at path()

// An ID that can stand in a history line: not empty, valid UTF-8, and free of
// TAB, CR and LF (a peer's ID comes from the relay and must not forge lines),
// and not beginning with U+FEFF, which the loader strips as a byte-order mark.
bool recordable_id(std::string_view id);

// A viewer session with `id` started: its entry (with its name) or a new one
// moves to the front and the list is cut to kMaxEntries. Returns false and
// leaves the list alone when the ID is not recordable. Does not save.
bool record(std::vector<HistoryEntry>& entries, std::string_view id);

}  // namespace history
