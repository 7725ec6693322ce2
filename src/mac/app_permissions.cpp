// Permissions and the login item. The X server asks for no permission to
// capture the screen or to inject input, so both count as granted; the
// login item does not exist yet, and saying so beats pretending it changed.
#include "mac/app.h"

namespace app {

void check_permissions(bool) {}
bool screen_recording_preflight() { return true; }
bool accessibility_trusted() { return true; }
bool login_item_enabled() { return false; }
Status set_login_item(bool) { return fail("o início automático ainda não existe nesta versão"); }

}  // namespace app
