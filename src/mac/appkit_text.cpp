// The action queue and the text rules between the program and GTK.
#include <glib.h>

#include <deque>

#include "mac/appkit.h"
#include "utf8.h"

namespace appkit {

namespace {

std::deque<UiAction>& queue() {
    // Each thread has its own queue, so an action posted on one thread is taken only by a later
    // take_action on that same thread.
    thread_local std::deque<UiAction> q;
    return q;
}

}  // namespace

void post_action(UiAction action) { queue().push_back(std::move(action)); }

// Hands back the oldest posted action first, or nothing when the queue is empty.
std::optional<UiAction> take_action() {
    auto& q = queue();
    if (q.empty()) return std::nullopt;
    UiAction front = std::move(q.front());
    q.pop_front();
    return front;
}

std::size_t pending_actions() { return queue().size(); }

// Text holding a NUL becomes empty instead: its callers pass c_str() to GTK, which would stop at
// that byte.
std::string nsstring(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return {};
    return utf8::lossy(text);
}

std::string nsstring_to_string(const char* text) {
    if (!text) return {};
    return utf8::lossy(text);
}

// A null error, or one without a message, gets the fixed fallback text.
std::string nserror_text(const GError* error) {
    if (!error || !error->message) return "erro desconhecido";
    return nsstring_to_string(error->message);
}

}  // namespace appkit
