// The borderless entries that sit over the input boxes the painter draws.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "mac/appkit.h"
#include "mac/draw.h"

namespace draw {

namespace {

// Unref without a null check, used only on the provider that gtk_css_provider_new returns.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// One style for every such entry, kept for the thread's life.
GtkCssProvider* field_style() {
    // Built by the lambda on first use in each thread; every field made on that thread shares it.
    thread_local std::unique_ptr<GtkCssProvider, Unref> provider = [] {
        std::unique_ptr<GtkCssProvider, Unref> p(gtk_css_provider_new());
        // {{ and }} give literal braces. {0} is the font family, {1:06X} the main text colour as
        // six hex digits for both text and caret, and {2} the field height.
        const std::string css = fmt::format(
            "entry.palvero-field {{ border: none; border-radius: 0; background: none; "
            "background-color: transparent; box-shadow: none; outline-style: none; padding: 0; margin: 0; "
            "min-height: {2}px; font-family: \"{0}\"; font-size: 15px; font-weight: normal; "
            "color: #{1:06X}; caret-color: #{1:06X}; }}",
            kFontFamily, colours::kMainText, kTextFieldHeight);
        // No GError is passed, so a load error is not reported here.
        gtk_css_provider_load_from_data(p.get(), css.c_str(), -1, nullptr);
        return p;
    }();
    return provider.get();
}

// Maps the two known names. Any other name, including null, is printed to stderr and the process
// aborts.
appkit::ControlClass control_class(const char* name) {
    const std::string_view n = name ? name : "";
    if (n == "NSTextField") return appkit::ControlClass::TextField;
    if (n == "NSSecureTextField") return appkit::ControlClass::SecureTextField;
    // Only the program itself names these classes.
    std::fprintf(stderr, "erro: classe do AppKit desconhecida: %.*s\n", static_cast<int>(n.size()), n.data());
    std::abort();
}

}  // namespace

// Creates the entry through appkit::make_control at the given position with kTextFieldHeight, then
// removes its frame and adds the class the shared stylesheet selects.
GtkWidget* style_text_field(GtkWidget* parent_fixed, const char* class_name, const std::string& placeholder,
                            void* /*target: every action goes to the one queue*/, bool with_action, int tag, double x,
                            double y, double width) {
    GtkWidget* field = appkit::make_control(parent_fixed, control_class(class_name), placeholder,
                                            {x, y, width, kTextFieldHeight}, with_action, tag);
    gtk_entry_set_has_frame(GTK_ENTRY(field), FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(field);
    gtk_style_context_add_class(style, "palvero-field");
    // The provider is added to each widget at application priority, so the stylesheet reaches only
    // these entries.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(field_style()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return field;
}

}  // namespace draw
