// Windows and entries on GTK, as thin as the desktop needs them.
#include <gtk/gtk.h>

#include "mac/appkit.h"

namespace appkit {

namespace {

void on_activate(GtkEntry*, gpointer tag) {
    post_action(UiAction::Tag{static_cast<std::int64_t>(reinterpret_cast<gintptr>(tag))});
}

// Closing a window only hides it; its owner decides when it goes.
gboolean hide_on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;
}

}  // namespace

GtkWidget* make_control(GtkWidget* parent, ControlClass cls, std::string_view placeholder, Frame frame,
                        bool with_action, std::int64_t tag) {
    GtkWidget* entry = gtk_entry_new();
    if (cls == ControlClass::SecureTextField) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    }
    if (!placeholder.empty()) gtk_entry_set_placeholder_text(GTK_ENTRY(entry), nsstring(placeholder).c_str());
    // GtkFixed gives a child its natural width, which for an entry is 150
    // pixels at least: one character keeps it to the frame's width, so a long
    // text scrolls inside its box instead of running under what lies beside it.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    gtk_widget_set_size_request(entry, static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (with_action)
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), reinterpret_cast<gpointer>(static_cast<gintptr>(tag)));
    gtk_fixed_put(GTK_FIXED(parent), entry, static_cast<int>(frame.x), static_cast<int>(frame.y));
    return entry;
}

GtkWidget* make_window(std::string_view title, unsigned style, int width, int height) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), nsstring(title).c_str());
    gtk_window_set_decorated(GTK_WINDOW(w), (style & kTitled) != 0);
    gtk_window_set_resizable(GTK_WINDOW(w), (style & kResizable) != 0);
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
    gtk_window_set_deletable(GTK_WINDOW(w), (style & kClosable) != 0);
    g_signal_connect(w, "delete-event", G_CALLBACK(hide_on_delete), nullptr);
    return w;
}

std::string string_value(GtkWidget* control) {
    if (!control || !GTK_IS_ENTRY(control)) return {};
    return nsstring_to_string(gtk_entry_get_text(GTK_ENTRY(control)));
}

void set_string_value(GtkWidget* control, std::string_view text) {
    if (!control || !GTK_IS_ENTRY(control)) return;
    gtk_entry_set_text(GTK_ENTRY(control), nsstring(text).c_str());
}

void clear_string_value(GtkWidget* control) { set_string_value(control, ""); }

}  // namespace appkit
