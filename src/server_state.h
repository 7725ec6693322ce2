#pragma once
// Where this computer's connection to the server stands, as the engine tells
// the desktop and the home window shows it.
#include <cstdint>

enum class ServerState : std::uint8_t {
    Connecting = 0,
    Online = 1,
    Offline = 2,  // no connection; the worker tries again
};
