// The desktop on GTK: the home window with its four fields, the menus and
// dialogs the tick asks for, the 15 ms timer and the main loop. Handlers
// here only queue actions; the tick does the work.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>

#include "mac/app.h"
#include "mac/chatwin.h"
#include "mac/draw.h"
#include "mac/home_layout.h"
#include "mac/viewwin.h"
#include "mac/xconn.h"

namespace app {

namespace {

// The window and the drawing area both ask for this fixed size, taken from the painter's home
// dimensions.
constexpr int kWidth = draw::kHomeWidth;
constexpr int kHeight = draw::kHomeHeight;
// At 15 ms the tick runs about 66 times a second.
constexpr guint kTickMs = 15;
// GTK's predefined responses are negative, so 1000 and 1001 never collide with them. Only 1000
// (Salvar) returns the typed name; Cancelar or closing the dialog gives nullopt.
constexpr int kSaveResponse = 1000;

// A deleter that drops the one reference a GObject constructor hands back, so a unique_ptr
// releases the object on every return path.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// The tag comes back out of the callback's user pointer through gintptr, and the handler only
// queues it for the tick.
void queue_tag(GtkMenuItem*, gpointer tag) {
    appkit::post_action(UiAction::Tag{static_cast<std::int64_t>(reinterpret_cast<gintptr>(tag))});
}

GtkWidget* menu_item(GtkWidget* menu, const char* label, std::int64_t tag) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // The tag is packed into the pointer through gintptr rather than allocated, so nothing needs
    // freeing when the menu goes.
    g_signal_connect(item, "activate", G_CALLBACK(queue_tag), reinterpret_cast<gpointer>(static_cast<gintptr>(tag)));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The home view: it paints the whole window from the home state and hands
// its clicks to the rules of home_view.cpp. It keeps no state of its own.
gboolean paint_home(GtkWidget*, cairo_t* cr, gpointer) {
    // A writer holds the state only for a few assignments and never while
    // GTK runs; should it, the next redraw paints.
    if (auto home = home::state_cell().try_borrow()) draw::paint_home(cr, **home);
    // TRUE tells GTK the window is painted and no other draw handler runs. When the state is
    // borrowed elsewhere, this frame stays unpainted until the next redraw.
    return TRUE;
}

// press is null for releases and broken grabs, so only a press can start a window move.
void respond(GtkWidget* view, const home::ViewResponse& r, const GdkEventButton* press) {
    if (r.action) appkit::post_action(*r.action);
    if (r.redraw) gtk_widget_queue_draw(view);
    // The second press of a double click follows the one that started the move already.
    if (r.drag && press != nullptr && press->type == GDK_BUTTON_PRESS) {
        GtkWidget* window = gtk_widget_get_toplevel(view);
        if (GTK_IS_WINDOW(window))
            gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press->button),
                                       static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                                       press->time);
    }
}

// The last button event on the home view. A menu opened by the tick, after
// the event was handled, needs it to take the pointer.
struct LastButton {
    // GTK frees its own event once the handler returns, so the event is kept as a copy. keep
    // replaces and frees the previous copy.
    struct Free {
        void operator()(GdkEvent* e) const { gdk_event_free(e); }
    };
    std::unique_ptr<GdkEvent, Free> event;
    void keep(const GdkEventButton* e) {
        event.reset(gdk_event_copy(reinterpret_cast<const GdkEvent*>(e)));
    }
};

// Each press is stored before handling, so a menu the tick opens later can grab the pointer with
// it.
gboolean home_press(GtkWidget* view, GdkEventButton* e, gpointer last) {
    static_cast<LastButton*>(last)->keep(e);
    home::ViewResponse r;
    if (e->button == GDK_BUTTON_PRIMARY) {
        // A double click arrives as PRESS, PRESS and then 2BUTTON_PRESS, which gives clicks of 1,
        // 1 and 2; a triple click adds a 3BUTTON_PRESS giving 3.
        const int clicks = e->type == GDK_3BUTTON_PRESS ? 3 : e->type == GDK_2BUTTON_PRESS ? 2 : 1;
        auto home = home::state_cell().try_borrow_mut();
        // When the state is borrowed elsewhere the press is swallowed with no response rather than
        // passed on.
        if (!home) return TRUE;
        r = home::mouse_down(**home, e->x, e->y, clicks, system_clock()->now());
    } else if (e->button == GDK_BUTTON_SECONDARY && e->type == GDK_BUTTON_PRESS) {
        auto home = home::state_cell().try_borrow();
        if (!home) return TRUE;
        r = home::right_mouse_down(**home, e->x, e->y);
    } else {
        // Other buttons return FALSE so GTK passes them on to other handlers.
        return FALSE;
    }
    respond(view, r, e);
    return TRUE;
}

gboolean home_release(GtkWidget* view, GdkEventButton* e, gpointer last) {
    if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
    static_cast<LastButton*>(last)->keep(e);
    home::ViewResponse r;
    {
        // The mutable borrow ends with this block, before respond queues actions and redraws.
        auto home = home::state_cell().try_borrow_mut();
        if (!home) return TRUE;
        r = home::mouse_up(**home, e->x, e->y);
    }
    respond(view, r, nullptr);
    return TRUE;
}

// Another client took the pointer: the release will not come here.
gboolean home_grab_broken(GtkWidget* view, GdkEvent*, gpointer) {
    home::ViewResponse r;
    // If the state cannot be borrowed, r stays empty and respond does nothing. The next press
    // starts afresh.
    if (auto home = home::state_cell().try_borrow_mut()) r = home::cancel_press(**home);
    respond(view, r, nullptr);
    return FALSE;
}

// Implements the tick's Ui on GTK. It builds the widgets once in the constructor and forwards
// viewer, chat, permission and login-item calls to their modules.
class GtkUi final : public Ui {
public:
    GtkUi() {
        window_ = appkit::make_window("Palvero Remote", appkit::kMiniaturizable, kWidth, kHeight);
        gtk_widget_set_size_request(window_, kWidth, kHeight);

        GtkWidget* overlay = gtk_overlay_new();
        main_view_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(main_view_, kWidth, kHeight);
        gtk_widget_add_events(main_view_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        g_signal_connect(main_view_, "draw", G_CALLBACK(paint_home), nullptr);
        // The handlers get the address of last_button_, so the object must not move. Declaring the
        // copy operations deleted also leaves it without implicit moves.
        g_signal_connect(main_view_, "button-press-event", G_CALLBACK(home_press), &last_button_);
        g_signal_connect(main_view_, "button-release-event", G_CALLBACK(home_release), &last_button_);
        g_signal_connect(main_view_, "grab-broken-event", G_CALLBACK(home_grab_broken), nullptr);
        gtk_container_add(GTK_CONTAINER(overlay), main_view_);
        fixed_ = gtk_fixed_new();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed_);
        // Clicks outside the fields reach the painted view below.
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), fixed_, TRUE);
        gtk_container_add(GTK_CONTAINER(window_), overlay);

        using namespace home::layout;
        // The ID and password fields carry tags::kConnect; the alias and fixed-password fields
        // carry tag 0.
        id_field_ = draw::style_text_field(fixed_, "NSTextField", "Digite o ID do computador...", nullptr, true,
                                           tags::kConnect, kIdField.x, kIdField.y, kIdField.width);
        password_field_ = draw::style_text_field(fixed_, "NSSecureTextField", "Senha", nullptr, true, tags::kConnect,
                                                 kPasswordField.x, kPasswordField.y, kPasswordField.width);
        alias_field_ = draw::style_text_field(fixed_, "NSTextField", "", nullptr, false, 0, kAliasField.x,
                                              kAliasField.y, kAliasField.width);
        fixed_password_field_ = draw::style_text_field(fixed_, "NSSecureTextField", "", nullptr, false, 0,
                                                       kFixedPasswordField.x, kFixedPasswordField.y,
                                                       kFixedPasswordField.width);

        // No menu bar here: the keys of the menus the program would have.
        GtkAccelGroup* keys = gtk_accel_group_new();
        // Ctrl+Q ends the main loop directly; Ctrl+H hides the window through this object, passed
        // as the closure's data.
        gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                                g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));
        gtk_accel_group_connect(keys, GDK_KEY_h, GDK_CONTROL_MASK, GtkAccelFlags(0),
                                g_cclosure_new(G_CALLBACK(on_hide_key), this, nullptr));
        gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
        // The window keeps its own reference to the group, so this one is dropped here.
        g_object_unref(keys);

        row_menu_ = gtk_menu_new();
        menu_item(row_menu_, "Conectar", tags::kRowConnect);
        menu_item(row_menu_, "Renomear...", tags::kRowRename);
        menu_item(row_menu_, "Remover", tags::kRowRemove);
        gtk_widget_show_all(row_menu_);
        // Attaching the menu to the view places it on the view's screen and ties its life to the
        // view.
        gtk_menu_attach_to_widget(GTK_MENU(row_menu_), main_view_, nullptr);
    }

    GtkUi(const GtkUi&) = delete;
    GtkUi& operator=(const GtkUi&) = delete;

    // show_all makes every field visible, so show_page_fields must come after it to hide those not
    // on the home page.
    void show() {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_widget_show_all(window_);
        home::show_page_fields(*this, page::kHome);
        gtk_window_present(GTK_WINDOW(window_));
    }

    std::string field_text(Field f) override { return appkit::string_value(field(f)); }
    void set_field_text(Field f, std::string_view text) override { appkit::set_string_value(field(f), text); }
    void set_field_hidden(Field f, bool hidden) override { gtk_widget_set_visible(field(f), !hidden); }
    void redraw_home() override { gtk_widget_queue_draw(main_view_); }

    // Deiconify and show undo both miniaturize_home and hide_home. The urgency hint stays until
    // set_home_urgent(false) clears it.
    void show_home(bool attention) override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        if (attention) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void set_home_urgent(bool urgent) override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), urgent); }
    void miniaturize_home() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void hide_home() override { gtk_widget_hide(window_); }

    // x and y are in the view's coordinates; the menu opens at a 1×1 rectangle there. Nothing
    // opens before the view has a GdkWindow.
    void popup_row_menu(double x, double y) override {
        GdkWindow* where = gtk_widget_get_window(main_view_);
        if (!where) return;
        const GdkRectangle at{static_cast<int>(x), static_cast<int>(y), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(row_menu_), where, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               last_button_.event.get());
    }

    // The dialog is modal and gtk_dialog_run blocks until a response. Any response but Salvar,
    // including closing the window, returns nullopt.
    std::optional<std::string> run_rename_alert(std::string_view message, std::string_view informative,
                                                std::string_view name) override {
        // Texts go in as plain strings, never as markup: the name comes from a file.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                                   GTK_BUTTONS_NONE, "%s", appkit::nsstring(message).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 appkit::nsstring(informative).c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Salvar", kSaveResponse);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancelar", kSaveResponse + 1);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kSaveResponse);
        GtkWidget* entry = gtk_entry_new();
        gtk_widget_set_size_request(entry, 260, 24);
        // Enter in the entry triggers the default response, Salvar.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        appkit::set_string_value(entry, name);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE,
                         FALSE, 0);
        gtk_widget_show_all(dialog);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        std::optional<std::string> out;
        if (response == kSaveResponse) out = appkit::string_value(entry);
        gtk_widget_destroy(dialog);
        return out;
    }

    // Allows several files at once. Any response but accept returns nullopt, and the Unref deleter
    // releases the chooser on both returns.
    std::optional<std::vector<std::string>> run_open_panel(std::string_view message,
                                                           std::string_view prompt) override {
        std::unique_ptr<GtkFileChooserNative, Unref> panel(
            gtk_file_chooser_native_new(appkit::nsstring(message).c_str(), GTK_WINDOW(window_),
                                        GTK_FILE_CHOOSER_ACTION_OPEN, appkit::nsstring(prompt).c_str(), "Cancelar"));
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel.get()), TRUE);
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(panel.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(panel.get()));
        // File names are bytes of the file system, not necessarily UTF-8: kept as they are.
        for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<const char*>(n->data));
            // gtk_file_chooser_get_filenames gives ownership of each name and of the list, so both
            // are freed here after copying.
            g_free(n->data);
        }
        g_slist_free(names);
        return paths;
    }

    void copy_to_pasteboard(std::string_view text) override { app::copy_to_pasteboard(text); }

    void check_permissions(bool ask) override { app::check_permissions(ask); }
    bool screen_recording_granted() override { return app::screen_recording_preflight(); }
    bool accessibility_granted() override { return app::accessibility_trusted(); }
    bool login_item_enabled() override { return app::login_item_enabled(); }
    Status set_login_item(bool enabled) override { return app::set_login_item(enabled); }

    bool viewer_exists() override { return viewwin::exists(); }
    void viewer_open(std::shared_ptr<ViewerShared> shared, const std::string& session, const std::string& peer_id,
                     CommandSender commands) override {
        viewwin::open(std::move(shared), session, peer_id, std::move(commands));
    }
    void viewer_close() override { viewwin::close(); }
    bool viewer_notice(std::string_view text, ViewerNoticeKind kind) override {
        return viewwin::set_notice(text, kind);
    }
    bool viewer_refresh() override { return viewwin::refresh(); }
    std::optional<ViewerLink> viewer_link() override { return viewwin::link(); }
    void viewer_toggle(ViewerToggle which) override { viewwin::toggle(which); }
    void viewer_focus() override { viewwin::focus(); }

    void chat_open(std::string_view label, bool focus_input) override { chatwin::open(label, focus_input); }
    void chat_append(std::string_view name, std::string_view text) override { chatwin::append(name, text); }
    void chat_close() override { chatwin::close(); }
    std::optional<std::string> chat_input() override { return chatwin::input(); }
    void clear_chat_input() override { chatwin::clear_input(); }

    // Snapshots get the home window itself.
    void snapshot_step(AppState& state) override { app::snapshot_step(state, window_); }

private:
    // Quitting ends gtk_main in run, which then returns 0 from the program.
    static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
        gtk_main_quit();
        return TRUE;
    }
    static gboolean on_hide_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
        static_cast<GtkUi*>(self)->hide_home();
        return TRUE;
    }

    GtkWidget* field(Field f) const {
        switch (f) {
            case Field::Id:
                return id_field_;
            case Field::Password:
                return password_field_;
            case Field::Alias:
                return alias_field_;
            case Field::FixedPassword:
                return fixed_password_field_;
        }
        // Reached only for a Field value outside the enumerators.
        return id_field_;
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* main_view_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* id_field_ = nullptr;
    GtkWidget* password_field_ = nullptr;
    GtkWidget* alias_field_ = nullptr;
    GtkWidget* fixed_password_field_ = nullptr;
    GtkWidget* row_menu_ = nullptr;
    LastButton last_button_;
};

// G_SOURCE_CONTINUE keeps the tick running for the program's whole life.
gboolean timer_fired(gpointer) {
    on_timer();
    return G_SOURCE_CONTINUE;
}

gboolean reopen_requested(gint fd, GIOCondition, gpointer) {
    // Later launches signal through this descriptor. When at least one request is accepted, the
    // home window is brought back through the tick.
    if (accept_reopen_requests(fd) > 0) appkit::post_action(UiAction::Tag{tags::kShowHome});
    return G_SOURCE_CONTINUE;
}

// Ctrl+C in a terminal and a plain kill end the program as Ctrl+Q does, so
// its clean exit runs; installing a handler also undoes the SIGINT that a
// shell ignores for a program it starts in the background.
gboolean quit_on_signal(gpointer) {
    gtk_main_quit();
    // Returning CONTINUE keeps the handler installed, so a repeated signal still quits instead of
    // falling back to the default action.
    return G_SOURCE_CONTINUE;
}

}  // namespace

Status start_toolkit() {
    // Thread support for Xlib is set up before GTK opens its display.
    xconn::init_threads();
    // Limiting GDK to X11 makes a missing X server fail here with the message below, rather than
    // running on another backend.
    gdk_set_allowed_backends("x11");
    // argv stays ours: the toolkit reads none of it.
    if (!gtk_init_check(nullptr, nullptr))
        return fail("não foi possível abrir a tela: o Palvero Remote precisa de um servidor X (DISPLAY)");
    // On failure desktop_main prints the message and exits with status 1.
    return {};
}

int run(RunInputs in, int reopen_listener) {
    // Before the window shows: from then on a signal must find the handlers.
    g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
    g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
    auto ui = std::make_shared<GtkUi>();
    ui->show();
    AppState state = start_state(std::move(in), ui);
    // The state goes into the shared cell before the timer is added, so on_timer never runs
    // without it.
    if (auto cell = state_cell().try_borrow_mut()) **cell = std::move(state);
    g_timeout_add(kTickMs, timer_fired, nullptr);
    // A negative descriptor means there is no listener to watch.
    if (reopen_listener >= 0) g_unix_fd_add(reopen_listener, G_IO_IN, reopen_requested, nullptr);
    // Blocks until gtk_main_quit, called from Ctrl+Q, SIGINT or SIGTERM. The exit status is 0
    // however the loop ends.
    gtk_main();
    return 0;
}

}  // namespace app
