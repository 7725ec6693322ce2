// Stands in for the chat window until it exists.
#include "mac/chatwin.h"

namespace chatwin {

void open(std::string_view, bool) {}
void append(std::string_view, std::string_view) {}
void close() {}
std::optional<std::string> input() { return std::nullopt; }
void clear_input() {}

}  // namespace chatwin
