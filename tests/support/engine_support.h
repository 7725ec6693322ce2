#pragma once
// Small helpers for the engine's tests: temporary folders, event draining
// and short descriptions of events for assertions.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "channels.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace testing_support {

// Every event waiting now.
std::vector<UiEvent> drain(EventReceiver& events);

// "Notice: text", "ServerStatus(1): Online · x", ... for readable assertions.
std::string describe(const UiEvent& e);
std::vector<std::string> describe(const std::vector<UiEvent>& events);

}  // namespace testing_support
