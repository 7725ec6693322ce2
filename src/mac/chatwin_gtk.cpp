// The chat window on GTK: a fixed 420x460 window whose background is painted
// by chatwin::paint_back, with a transparent read-only transcript and a
// wrapping input laid over it. Its handlers only queue tag 60.
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mac/appkit.h"
#include "mac/chatwin.h"

namespace chatwin {

namespace {

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

GtkCssProvider* text_style() {
    thread_local std::unique_ptr<GtkCssProvider, Unref> provider = [] {
        std::unique_ptr<GtkCssProvider, Unref> p(gtk_css_provider_new());
        const std::string css = fmt::format(
            "textview.palvero-chat, textview.palvero-chat text, scrolledwindow.palvero-chat {{ "
            "background: none; background-color: transparent; border: none; box-shadow: none; "
            "font-family: \"{}\"; font-size: 14px; font-weight: normal; color: #{:06X}; caret-color: #{:06X}; }}",
            draw::kFontFamily, kTextColor, kTextColor);
        gtk_css_provider_load_from_data(p.get(), css.c_str(), -1, nullptr);
        return p;
    }();
    return provider.get();
}

void style(GtkWidget* w) {
    GtkStyleContext* context = gtk_widget_get_style_context(w);
    gtk_style_context_add_class(context, "palvero-chat");
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(text_style()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The text view in a scroll view of the frame, up and down only, both see-through.
void put_scrolled(GtkWidget* fixed, GtkWidget* text_view, const draw::Rect& frame) {
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_NONE);
    gtk_widget_set_size_request(scroll, static_cast<int>(frame.width), static_cast<int>(frame.height));
    style(scroll);
    style(text_view);
    gtk_container_add(GTK_CONTAINER(scroll), text_view);
    gtk_fixed_put(GTK_FIXED(fixed), scroll, static_cast<int>(frame.x), static_cast<int>(frame.y));
}

std::string buffer_text(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = appkit::nsstring_to_string(text);
    g_free(text);
    return out;
}

gboolean paint(GtkWidget*, cairo_t* cr, gpointer input) {
    paint_back(cr, gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(input))) == 0);
    return TRUE;
}

// On the press, like the button it stands for; the second press of a double
// click is a press of its own already.
gboolean back_press(GtkWidget*, GdkEventButton* e, gpointer) {
    if (e->button == GDK_BUTTON_PRIMARY && e->type == GDK_BUTTON_PRESS && send_button_hit(e->x, e->y))
        appkit::post_action(UiAction::Tag{tags::kChatSend});
    return TRUE;
}

gboolean input_key(GtkWidget*, GdkEventKey* e, gpointer) {
    if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter && e->keyval != GDK_KEY_ISO_Enter) return FALSE;
    appkit::post_action(UiAction::Tag{tags::kChatSend});
    return TRUE;  // no line break in the input
}

void input_changed(GtkTextBuffer*, gpointer back) { gtk_widget_queue_draw(GTK_WIDGET(back)); }

// Ahead of the buffer's own handler: only what the input holds goes in, so
// GTK never lays out the rest of a long paste. The shorter text goes in
// through this handler again, which then lets it pass.
void input_insert(GtkTextBuffer* buffer, GtkTextIter* at, gchar* text, gint len, gpointer) {
    const std::string_view incoming(text, len < 0 ? std::strlen(text) : static_cast<std::size_t>(len));
    const std::size_t fits = input_fits(buffer_text(buffer).size(), incoming);
    if (fits == incoming.size()) return;
    g_signal_stop_emission_by_name(buffer, "insert-text");
    if (fits > 0) gtk_text_buffer_insert(buffer, at, text, static_cast<gint>(fits));
}

class GtkChatSurface final : public ChatSurface {
public:
    explicit GtkChatSurface(std::string_view title) {
        window_ = appkit::make_window(title, appkit::kTitled | appkit::kClosable | appkit::kMiniaturizable, kWidth,
                                      kHeight);
        gtk_widget_set_size_request(window_, kWidth, kHeight);
        GtkWidget* fixed = gtk_fixed_new();

        GtkWidget* back = gtk_drawing_area_new();
        gtk_widget_set_size_request(back, kWidth, kHeight);
        gtk_widget_add_events(back, GDK_BUTTON_PRESS_MASK);
        gtk_fixed_put(GTK_FIXED(fixed), back, 0, 0);

        transcript_ = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(transcript_), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(transcript_), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(transcript_), GTK_WRAP_WORD_CHAR);
        put_scrolled(fixed, transcript_, kTranscriptFrame);

        // Scrolled as the transcript: a text taller than the frame scrolls
        // in it instead of growing over the button.
        input_ = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(input_), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(input_), FALSE);
        put_scrolled(fixed, input_, kInputFrame);

        g_signal_connect(back, "draw", G_CALLBACK(paint), input_);
        g_signal_connect(back, "button-press-event", G_CALLBACK(back_press), nullptr);
        g_signal_connect(input_, "key-press-event", G_CALLBACK(input_key), nullptr);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(input_)), "changed", G_CALLBACK(input_changed), back);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(input_)), "insert-text", G_CALLBACK(input_insert),
                         nullptr);

        gtk_container_add(GTK_CONTAINER(window_), fixed);
        // Whenever the window gets the keyboard, the keys go to the input,
        // not to the first focusable child, the read-only transcript.
        gtk_window_set_focus(GTK_WINDOW(window_), input_);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    GtkChatSurface(const GtkChatSurface&) = delete;
    GtkChatSurface& operator=(const GtkChatSurface&) = delete;
    ~GtkChatSurface() override { close(); }

    void show(bool focus_input) override {
        if (!window_) return;
        if (focus_input) {
            gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
            gtk_widget_show_all(window_);
            gtk_window_present(GTK_WINDOW(window_));
            gtk_widget_grab_focus(input_);
            return;
        }
        // Shown and raised, but the window that has the keys keeps them:
        // presenting would hand the focus over.
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_widget_show_all(window_);
        if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_raise(w);
    }

    void add_line(std::string_view line) override {
        if (!window_) return;
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(transcript_));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);
        const std::string text = appkit::nsstring(line);
        gtk_text_buffer_insert(buffer, &end, text.c_str(), static_cast<gint>(text.size()));
        GtkTextMark* mark = gtk_text_buffer_get_mark(buffer, "palvero-end");
        if (!mark)
            mark = gtk_text_buffer_create_mark(buffer, "palvero-end", &end, FALSE);
        else
            gtk_text_buffer_move_mark(buffer, mark, &end);
        // By mark, not by iterator: it waits until the new lines are measured.
        gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(transcript_), mark, 0, FALSE, 0, 1);
    }

    void drop_oldest(std::string_view line) override {
        if (!window_) return;
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(transcript_));
        const std::string text = appkit::nsstring(line);
        GtkTextIter start, end;
        gtk_text_buffer_get_start_iter(buffer, &start);
        // The line's characters and its break; the iterator stops at the buffer's end.
        gtk_text_buffer_get_iter_at_offset(buffer, &end,
                                           static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())) + 1));
        gtk_text_buffer_delete(buffer, &start, &end);
    }

    std::string input() override {
        if (!window_) return {};
        return buffer_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(input_)));
    }

    void clear_input() override {
        if (!window_) return;
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(input_)), "", 0);
    }

    void close() override {
        if (!window_) return;
        gtk_widget_destroy(std::exchange(window_, nullptr));
        transcript_ = input_ = nullptr;
    }

private:
    GtkWidget* window_ = nullptr;
    GtkWidget* transcript_ = nullptr;
    GtkWidget* input_ = nullptr;
};

}  // namespace

void open(std::string_view peer_label, bool focus_input) {
    open(peer_label, focus_input,
         [](std::string_view title) -> std::unique_ptr<ChatSurface> { return std::make_unique<GtkChatSurface>(title); });
}

}  // namespace chatwin
