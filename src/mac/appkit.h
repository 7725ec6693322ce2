#pragma once
// The thin layer between the desktop and GTK: main-thread cells that are
// taken or skipped but never waited for, the UI action queue through which
// every GTK handler hands its work to the tick, text conversions with their
// NUL and UTF-8 rules, and the few window and control constructors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "clock.h"

typedef struct _GError GError;
typedef struct _GtkWidget GtkWidget;

// One unit of work queued by a handler for the next tick.
struct UiAction {
    struct Tag {
        std::int64_t tag = 0;
        bool operator==(const Tag&) const = default;
    };
    struct HomeButton {
        std::uint8_t code = 0;
        std::uint8_t sub = 0;
        std::uint64_t row = 0;
        Clock::time_point pressed_at{};  // when its press began
        bool operator==(const HomeButton&) const = default;
    };
    struct RowClick {
        std::uint64_t row = 0;
        bool double_click = false;
        bool operator==(const RowClick&) const = default;
    };
    struct RowMenu {
        std::uint64_t row = 0;
        double x = 0;
        double y = 0;
        bool operator==(const RowMenu&) const = default;
    };
    struct ToolbarAction {
        std::uint8_t action = 0;
        std::uint8_t sub = 0;
        bool operator==(const ToolbarAction&) const = default;
    };
    using Variant = std::variant<Tag, HomeButton, RowClick, RowMenu, ToolbarAction>;

    // Written out, as TransferEvent's (channels.h).
    UiAction() : v(Tag{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    UiAction(T&& x) : v(std::forward<T>(x)) {}

    Variant v;
    bool operator==(const UiAction&) const = default;
};

// Tags of controls and menu items.
namespace tags {
inline constexpr std::int64_t kConnect = 40;     // Enter in the ID or password field
inline constexpr std::int64_t kChatSend = 60;    // the chat window's "Enviar"
inline constexpr std::int64_t kRowConnect = 70;  // row menu "Conectar"
inline constexpr std::int64_t kRowRename = 71;   // row menu "Renomear..."
inline constexpr std::int64_t kRowRemove = 72;   // row menu "Remover"
inline constexpr std::int64_t kShowHome = 90;    // the program was launched again
}  // namespace tags

namespace appkit {

// A main-thread record that admits one writer or any number of readers.
// Nobody ever waits for it: a handler or the timer that finds it taken
// skips its work. Main-thread only, so no atomics.
template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    class Mut {
    public:
        explicit Mut(Cell* c) : c_(c) { c_->writer_ = true; }
        Mut(Mut&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Mut& operator=(Mut&&) = delete;
        ~Mut() {
            if (c_) c_->writer_ = false;
        }
        T& operator*() const { return c_->value_; }
        T* operator->() const { return &c_->value_; }

    private:
        Cell* c_;
    };

    class Ref {
    public:
        explicit Ref(Cell* c) : c_(c) { ++c_->readers_; }
        Ref(Ref&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (c_) --c_->readers_;
        }
        const T& operator*() const { return c_->value_; }
        const T* operator->() const { return &c_->value_; }

    private:
        Cell* c_;
    };

    // None while anybody else holds it.
    std::optional<Mut> try_borrow_mut() {
        if (writer_ || readers_ > 0) return std::nullopt;
        return std::optional<Mut>(std::in_place, this);
    }
    // None while a writer holds it.
    std::optional<Ref> try_borrow() {
        if (writer_) return std::nullopt;
        return std::optional<Ref>(std::in_place, this);
    }
    bool borrowed() const { return writer_ || readers_ > 0; }

private:
    T value_{};
    int readers_ = 0;
    bool writer_ = false;
};

// ---- the UI action queue (main thread) ----

// Appends at the back; the tick takes from the front.
void post_action(UiAction action);
// The front action, or none. The queue is released before the caller acts,
// so a handler run by that action may queue further ones.
std::optional<UiAction> take_action();
std::size_t pending_actions();

// ---- texts ----

// A text fit for GTK: valid UTF-8 without NUL. A text with a NUL byte gives
// the empty text (as C strings would cut it anywhere); invalid sequences
// become U+FFFD.
std::string nsstring(std::string_view text);
// A C string from GTK: null gives the empty text, invalid UTF-8 is replaced.
std::string nsstring_to_string(const char* text);
// The message of a GLib error; "erro desconhecido" without one.
std::string nserror_text(const GError* error);

// ---- windows and controls (GTK, main thread) ----

struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class ControlClass : std::uint8_t {
    TextField,        // a plain entry
    SecureTextField,  // an entry that shows no characters
};

// An entry placed on a GtkFixed at the frame's place and size, with the
// placeholder; with `with_action`, Enter in it queues UiAction::Tag(tag).
GtkWidget* make_control(GtkWidget* parent, ControlClass cls, std::string_view placeholder, Frame frame,
                        bool with_action, std::int64_t tag);

enum WindowStyle : unsigned {
    kTitled = 1u << 0,
    kClosable = 1u << 1,
    kMiniaturizable = 1u << 2,
    kResizable = 1u << 3,
};

// A top-level window of the given content size. Without kTitled it has no
// frame of the window manager's (the home window paints its own top bar).
// Closing it hides it: windows are kept until the program drops them.
GtkWidget* make_window(std::string_view title, unsigned style, int width, int height);

std::string string_value(GtkWidget* control);
void set_string_value(GtkWidget* control, std::string_view text);
void clear_string_value(GtkWidget* control);

}  // namespace appkit
