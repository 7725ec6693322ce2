#pragma once
// The viewer window's title and view. For now there is no viewer window.
struct ViewerWindow;

namespace viewer {

// New statistics and window title.
void refresh_title(ViewerWindow& window);

}  // namespace viewer
