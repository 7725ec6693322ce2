// The home window's state record and the operations on it that need no toolkit.
#include "identity.h"
#include "mac/app.h"
#include "mac/home.h"

namespace home {

HomeState init_state() { return HomeState{}; }

appkit::Cell<HomeState>& state_cell() {
    // Each thread has its own state, made by `init_state` the first time that thread asks for it.
    thread_local appkit::Cell<HomeState> cell{init_state()};
    return cell;
}

// Each row pairs the entry's index in `history_entries` with a pointer into that vector, so the
// pointers last only while the vector is unchanged. The saved page leaves out entries without a
// name.
std::vector<std::pair<std::uint64_t, const HistoryEntry*>> list_rows(const HomeState& s) {
    std::vector<std::pair<std::uint64_t, const HistoryEntry*>> rows;
    for (std::size_t i = 0; i < s.history_entries.size(); ++i) {
        const auto& e = s.history_entries[i];
        if (s.page == page::kSaved && e.name.empty()) continue;
        rows.emplace_back(i, &e);
    }
    return rows;
}

bool is_online(const HomeState& s, const HistoryEntry& entry) {
    if (s.online_ids.contains(entry.id)) return true;
    // An entry also counts as online when its non-empty name is among the online IDs; an empty
    // name is never looked up.
    return !entry.name.empty() && s.online_ids.contains(entry.name);
}

std::string id_text(const HomeState& s) {
    return s.own_id.empty() ? std::string("--- --- ---") : identity::format_id(s.own_id);
}

void show_page_fields(app::Ui& ui, std::uint8_t page) {
    // The four real text fields are visible only on their page: ID and password on the home page,
    // alias and fixed password on settings.
    ui.set_field_hidden(app::Field::Id, page != page::kHome);
    ui.set_field_hidden(app::Field::Password, page != page::kHome);
    ui.set_field_hidden(app::Field::Alias, page != page::kSettings);
    ui.set_field_hidden(app::Field::FixedPassword, page != page::kSettings);
}

}  // namespace home
