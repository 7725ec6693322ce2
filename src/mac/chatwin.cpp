// The chat window's rules and its painted background; the GTK window itself
// is in chatwin_gtk.cpp.
#include "mac/chatwin.h"

#include <chrono>

#include <fmt/format.h>

#include "mac/colours.h"
#include "msgs.h"
#include "utf8.h"

// Counts the new line's bytes before trimming, so the limits apply to the total including it. For
// example, adding a line to 1000 held lines makes 1001, so the front one goes and is returned.
std::vector<std::string> Transcript::add(std::string line) {
    std::vector<std::string> gone;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    // The newest line always stays.
    while (lines_.size() > 1 && (lines_.size() > kMaxLines || bytes_ > kMaxBytes)) {
        // Subtracted before the move, while the front string still has its size.
        bytes_ -= lines_.front().size();
        gone.push_back(std::move(lines_.front()));
        // The dropped lines come back oldest first, the order in which the caller takes them off
        // the top of the shown text.
        lines_.pop_front();
    }
    return gone;
}

// Empty for no lines; a single line comes back with no separator.
std::string Transcript::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i != 0) out += '\n';
        out += lines_[i];
    }
    return out;
}

namespace chatwin {

namespace {

constexpr draw::Color kWhite = colours::kWhite;
constexpr draw::Color kPanel = colours::kInputFill;
constexpr draw::Color kPanelBorder = colours::kInputBorder;
constexpr draw::Color kRed = colours::kRed;
constexpr draw::Color kPlaceholderColor = colours::kPlaceholder;
constexpr draw::Rect kTranscriptPanel{18, 18, 384, 250};
constexpr draw::Rect kInputPanel{18, 284, 384, 104};
constexpr double kPanelRadius = 12;

// As GTK can show it: valid UTF-8, a NUL shown as U+FFFD instead of ending the text.
std::string shown(std::string_view text) {
    // Mends invalid bytes first; NULs survive that and are replaced next.
    std::string out = utf8::lossy(text);
    std::string::size_type at = 0;
    while ((at = out.find('\0', at)) != std::string::npos) {
        // The replacement is three bytes, so `at` skips past it. "a\0b" becomes "a", U+FFFD, "b".
        out.replace(at, 1, "\xEF\xBF\xBD");
        at += 3;
    }
    return out;
}

std::tm local_now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

}  // namespace

appkit::Cell<std::optional<ChatWindow>>& window_cell() {
    // One window record per thread; only the main thread uses it.
    thread_local appkit::Cell<std::optional<ChatWindow>> cell;
    return cell;
}

std::string transcript_line(const std::tm& local, std::string_view name, std::string_view text) {
    // Only the text is cut to a chat line's length; the name is mended but kept whole.
    return fmt::format("[{:02}:{:02}] {}: {}", local.tm_hour, local.tm_min, shown(name),
                       shown(utf8::cut(text, msgs::kMaxChatTextBytes)));
}

std::size_t input_fits(std::size_t held, std::string_view text) {
    // Room is what is left below the limit, and 0 once the input already holds as much or more, so
    // nothing more goes in.
    const std::size_t room = held < msgs::kMaxChatTextBytes ? msgs::kMaxChatTextBytes - held : 0;
    return utf8::fitting(text, room);
}

// Inclusive on all four edges.
bool send_button_hit(double x, double y) {
    return x >= kSendButton.x && x <= kSendButton.x + kSendButton.width && y >= kSendButton.y &&
           y <= kSendButton.y + kSendButton.height;
}

void paint_back(cairo_t* cr, bool input_empty) {
    // The white fill covers the whole window first; the panels, button and placeholder are painted
    // over it in that order.
    draw::fill_round_rect(cr, kWhite, {0, 0, kWidth, kHeight}, 0);
    for (const auto& panel : {kTranscriptPanel, kInputPanel}) {
        draw::fill_round_rect(cr, kPanel, panel, kPanelRadius);
        draw::stroke_round_rect(cr, kPanelBorder, panel, kPanelRadius, 1);
    }
    draw::gradient_round_rect(cr, kRed, kSendButton);
    draw::text_in_rect(cr, "Enviar", {15, draw::Weight::bold}, kWhite, draw::Align::center, kSendButton);
    // The input draws no background of its own, so this shows through it.
    if (input_empty)
        draw::text_in_rect(cr, kPlaceholder, {14, draw::Weight::regular}, kPlaceholderColor, draw::Align::left,
                           {kInputFrame.x, kInputFrame.y, kInputFrame.width, 20});
}

void open(std::string_view peer_label, bool focus_input, const SurfaceFactory& make) {
    // When the cell is already borrowed, nothing happens.
    auto cell = window_cell().try_borrow_mut();
    if (!cell) return;
    auto& window = **cell;
    // Same peer: the surface is only shown again, keeping its transcript.
    if (window && window->peer_label == peer_label) {
        window->surface->show(focus_input);
        return;
    }
    // Another peer's window is closed before the new one is made, so at most one exists.
    if (window) {
        window->surface->close();
        window.reset();
    }
    auto surface = make(fmt::format("Chat · {}", peer_label));
    // If the factory fails, no window remains, since the old one is already gone.
    if (!surface) return;
    window = ChatWindow{std::string(peer_label), {}, std::move(surface)};
    window->surface->show(focus_input);
}

void append(std::string_view name, std::string_view text) { append_at(local_now(), name, text); }

void append_at(const std::tm& local, std::string_view name, std::string_view text) {
    auto cell = window_cell().try_borrow_mut();
    // Without a window the line is dropped.
    if (!cell || !**cell) return;
    auto& window = ***cell;
    std::string line = transcript_line(local, name, text);
    // The surface gets the line first. Then each line the transcript lets go is taken off the top
    // of the surface, so the two hold the same lines.
    window.surface->add_line(line);
    for (const std::string& gone : window.transcript.add(std::move(line))) window.surface->drop_oldest(gone);
}

void close() {
    std::optional<ChatWindow> gone;
    {
        auto cell = window_cell().try_borrow_mut();
        if (!cell) return;
        // The record leaves the cell inside the borrow, and the surface is closed after it ends,
        // so whatever the close sets off finds the cell free.
        gone = std::exchange(**cell, std::nullopt);
    }
    if (gone) gone->surface->close();
}

std::optional<std::string> input() {
    auto cell = window_cell().try_borrow();
    if (!cell || !**cell) return std::nullopt;
    // A shared borrow suffices: reading the input changes no record.
    return (**cell)->surface->input();
}

void clear_input() {
    auto cell = window_cell().try_borrow();
    if (!cell || !**cell) return;
    (**cell)->surface->clear_input();
}

}  // namespace chatwin
