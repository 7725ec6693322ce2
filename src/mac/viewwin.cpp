// The viewer window's record, geometry, title, notice and toolbar.
#include "mac/viewwin.h"

namespace viewwin {

appkit::Cell<std::optional<ViewerWindow>>& window_cell() {
    thread_local appkit::Cell<std::optional<ViewerWindow>> cell;
    return cell;
}

ViewerWindow make_record(std::shared_ptr<ViewerShared> shared, std::string session, std::string peer_id,
                         CommandSender commands, std::unique_ptr<ViewerSurface> surface) {
    ViewerWindow w;
    w.commands = std::move(commands);
    w.session = std::move(session);
    w.peer_id = std::move(peer_id);
    w.surface = std::move(surface);
    w.shared = std::move(shared);
    w.last_title_refresh = w.now();
    return w;
}

void install(ViewerWindow record) {
    close();
    auto cell = window_cell().try_borrow_mut();
    if (cell) **cell = std::move(record);
}

void close() {}
bool exists() { return false; }

draw::Rect image_rect(const ViewerWindow&) { return {}; }
void layout(ViewerWindow&) {}

void set_notice(ViewerWindow&, std::string_view) {}
std::optional<std::string> current_notice(const ViewerWindow&) { return std::nullopt; }

std::vector<ToolbarItem> toolbar_items(const ViewerWindow&, double) { return {}; }
ToolbarHit toolbar_hit(const ViewerWindow&, double, double) { return {}; }

bool refresh(ViewerWindow&) { return false; }

bool set_notice(std::string_view) { return false; }
bool refresh() { return false; }
std::optional<app::ViewerLink> link() { return std::nullopt; }
void toggle(app::ViewerToggle) {}
void focus() {}

}  // namespace viewwin

namespace viewer {

void refresh_title(ViewerWindow&) {}
std::string title_text(ViewerWindow&) { return {}; }

}  // namespace viewer
