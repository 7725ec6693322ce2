// Permissions and the login item on X11. The X server has no permission
// gate: the screen counts as recordable when a capture of it can start (its
// pixels are of a kind the capture converts and its root window can be read),
// and input as allowed when the server has XTEST, so there is nothing to ask
// the user for and no settings pane to open; the checks only poll. The login
// item is an XDG autostart entry.
#include <gtk/gtk.h>

#include <optional>

#include "mac/app.h"
#include "mac/capture.h"
#include "mac/login_item.h"
#include "mac/xconn.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace app {

namespace {

// The polls' own connection, opened on first use and again after the server
// went away. Main thread only.
xconn::Connection* poll_connection() {
    static std::optional<xconn::Connection> conn;
    if (conn && conn->lost()) conn.reset();
    if (!conn) {
        auto opened = xconn::Connection::open();
        if (!opened) return nullptr;
        conn.emplace(std::move(*opened));
    }
    return &*conn;
}

}  // namespace

void check_permissions(bool) {}

bool screen_recording_preflight() {
    xconn::Connection* conn = poll_connection();
    if (conn == nullptr) return false;
    const bool capturable = capture::capturable(conn->get());
    (void)conn->take_error();  // a refused read is the answer, not a fault
    return capturable;
}

bool accessibility_trusted() {
    xconn::Connection* conn = poll_connection();
    int event = 0, error = 0, major = 0, minor = 0;
    return conn != nullptr && XTestQueryExtension(conn->get(), &event, &error, &major, &minor);
}

bool login_item_enabled() {
    const auto entry = login_item::entry_path();
    const auto program = login_item::running_program();
    return entry && program && login_item::is_enabled(*entry, *program);
}

Status set_login_item(bool enabled) {
    const auto entry = login_item::entry_path();
    if (!entry) return fail("não há pasta de configuração (HOME não está definido)");
    const auto program = login_item::running_program();
    if (!program) return fail("não foi possível saber onde o programa está");
    return enabled ? login_item::enable(*entry, *program) : login_item::disable(*entry, *program);
}

void copy_to_pasteboard(std::string_view text) {
    const std::string t = appkit::nsstring(text);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, t.c_str(), static_cast<gint>(t.size()));
    // Where a clipboard manager runs, the text outlives the program.
    gtk_clipboard_store(clipboard);
}

}  // namespace app
