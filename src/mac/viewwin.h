#pragma once
// The viewer window of a viewer session. For now the session runs without a
// window of its own: the home window's status bar shows it and ends it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels.h"
#include "mac/app.h"
#include "viewer_shared.h"

struct ViewerWindow;

namespace viewwin {

bool exists();
void open(std::shared_ptr<ViewerShared> shared, const std::string& session, const std::string& peer_id,
          CommandSender commands);
void close();
// False when the text could not be shown.
bool set_notice(std::string_view text);
// The tick's work on the window; true once, when the user closed it.
bool refresh();
std::optional<app::ViewerLink> link();
void toggle(app::ViewerToggle which);
void focus();

}  // namespace viewwin
