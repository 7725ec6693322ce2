// Stands in for the viewer window until it exists: no window is ever open.
#include "mac/viewwin.h"

namespace viewwin {

bool exists() { return false; }
void open(std::shared_ptr<ViewerShared>, const std::string&, const std::string&, CommandSender) {}
void close() {}
bool set_notice(std::string_view) { return false; }
bool refresh() { return false; }
std::optional<app::ViewerLink> link() { return std::nullopt; }
void toggle(app::ViewerToggle) {}
void focus() {}

}  // namespace viewwin
