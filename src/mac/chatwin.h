#pragma once
// The chat window of a session: a read-only transcript above, an input and
// the "Enviar" button below, on a painted background. At most one exists, for
// one peer at a time; closing it with its close button only hides it, so its
// transcript comes back with it.
//
// The rules (which window, which lines, the button's place) are plain
// functions over the record; the toolkit is reached through `ChatSurface`,
// which chatwin_gtk.cpp implements and tests replace.
#include <cairo.h>

#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/appkit.h"
#include "mac/colours.h"
#include "mac/draw.h"

// What the chat window's rules ask of the toolkit. Main thread only.
class ChatSurface {
public:
    virtual ~ChatSurface() = default;
    // Shows the window (again) in front. Only with `focus_input` does it take
    // the keyboard focus, into the input: a line that arrives while the user
    // types elsewhere must not steal the keys.
    virtual void show(bool focus_input) = 0;
    // Adds a line at the end of the transcript shown, after a line break
    // unless it is the only one, and scrolls to it.
    virtual void add_line(std::string_view line) = 0;
    // Takes the oldest line shown, `line`, away with the break after it.
    virtual void drop_oldest(std::string_view line) = 0;
    virtual std::string input() = 0;
    virtual void clear_input() = 0;
    // Destroys the window.
    virtual void close() = 0;
};

// The lines of a chat window, oldest first. Past kMaxLines lines or
// kMaxBytes bytes the oldest go: a long session costs no more than a person
// scrolls back through, and each line only its own layout.
class Transcript {
public:
    static constexpr std::size_t kMaxLines = 1000;
    static constexpr std::size_t kMaxBytes = 512 * 1024;

    // Adds a line; the oldest lines that went to make room, oldest first.
    std::vector<std::string> add(std::string line);
    // The lines separated by LF, without a final LF.
    std::string text() const;
    std::size_t size() const { return lines_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

struct ChatWindow {
    std::string peer_label;
    Transcript transcript;
    std::unique_ptr<ChatSurface> surface;
};

namespace chatwin {

inline constexpr int kWidth = 420;
inline constexpr int kHeight = 460;
inline constexpr draw::Rect kTranscriptFrame{28, 26, 364, 234};
inline constexpr draw::Rect kInputFrame{28, 292, 364, 88};
inline constexpr draw::Rect kSendButton{264, 404, 138, 42};
inline constexpr const char* kPlaceholder = "Digite a mensagem";
inline constexpr draw::Color kTextColor = colours::kMainText;

appkit::Cell<std::optional<ChatWindow>>& window_cell();

// Makes the toolkit window for a title ("Chat · {label}").
using SurfaceFactory = std::function<std::unique_ptr<ChatSurface>(std::string_view title)>;

// "[hh:mm] name: text" at that local time. Texts that GTK could not show
// (invalid UTF-8, NUL) are mended character by character, not dropped; a
// text longer than a chat line keeps is cut as the engine cuts it.
std::string transcript_line(const std::tm& local, std::string_view name, std::string_view text);
// How many bytes of a text about to go into the input, which holds `held`
// bytes, go in: the input holds no more than a chat line keeps, cut where a
// character ends, so that a paste of megabytes costs what a line costs.
std::size_t input_fits(std::size_t held, std::string_view text);
// The "Enviar" button, edges included.
bool send_button_hit(double x, double y);

// The window's background: panels, button and, while the input is empty,
// its placeholder.
void paint_back(cairo_t* cr, bool input_empty);

// Shows the window for that peer: the same one again when it exists, else a
// new one (replacing another peer's), made by `make`.
void open(std::string_view peer_label, bool focus_input, const SurfaceFactory& make);
// With the GTK window.
void open(std::string_view peer_label, bool focus_input);
// One line with the local time of now; dropped without a window.
void append(std::string_view name, std::string_view text);
void append_at(const std::tm& local, std::string_view name, std::string_view text);
// Destroys the window and forgets it; nothing without one.
void close();
// The input's text; none without a window.
std::optional<std::string> input();
void clear_input();

}  // namespace chatwin
