#pragma once
// The chat window of a session. For now there is none: lines are dropped.
#include <optional>
#include <string>
#include <string_view>

namespace chatwin {

void open(std::string_view peer_label, bool focus_input);
void append(std::string_view name, std::string_view text);
void close();
// The input field's text; none without a window.
std::optional<std::string> input();
void clear_input();

}  // namespace chatwin
