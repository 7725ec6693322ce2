// The history file. Any bytes load into entries of text that, written
// again, read back the same; and the list the recorder builds, saved and
// loaded, is what was recorded. The input is the file text, a NUL, then
// TAB-separated IDs to record, each optionally followed by a LF and the name
// it is given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"
#include "fuzz_support.h"
#include "history.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Sandbox sandbox;
    const auto file = sandbox.home() / "appdata" / "history.txt";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);

    // IDs the program itself writes; a damaged file may hold others.
    const auto recordable = [](const std::vector<HistoryEntry>& l) {
        for (const auto& e : l)
            if (!history::recordable_id(e.id)) return false;
        return true;
    };
    // What a name reads back as: invalid bytes replaced, CR dropped.
    const auto as_written = [](std::vector<HistoryEntry> l) {
        for (auto& e : l) e.name = history::unescape_name(history::escape_name(utf8::lossy(e.name)));
        return l;
    };

    // Whatever the bytes: what is read is text, and reads back the same.
    std::vector<HistoryEntry> list = history::parse(text);
    for (const auto& e : list) fuzz::require(utf8::valid(e.id) && utf8::valid(e.name), "entries are UTF-8");
    if (recordable(list)) {
        fuzz::require(history::parse(history::serialize(list)) == as_written(list), "a loaded list reads back the same");
        fuzz::require(!history::drops_lines(history::serialize(list)), "what is written reads whole");
    }
    if (list.size() > history::kMaxEntries) list.resize(history::kMaxEntries);
    if (nul != std::string_view::npos) {
        std::string_view rest = input.substr(nul + 1);
        for (int i = 0; i < 200; ++i) {
            const auto tab = rest.find('\t');
            const std::string_view item = rest.substr(0, tab);
            const auto lf = item.find('\n');
            if (history::record(list, item.substr(0, lf)) && lf != std::string_view::npos)
                list.front().name = std::string(item.substr(lf + 1));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
    }
    const auto saved = history::save(list, file);
    fuzz::require(saved.has_value(), "the history saves");
    // A file the last run wrote that a load would not read whole was kept
    // aside; kept copies must not pile up over the runs.
    if (saved && *saved) std::filesystem::remove(**saved);
    if (recordable(list)) fuzz::require(history::load(file) == as_written(list), "what was recorded survives a save and a load");
    return 0;
}
