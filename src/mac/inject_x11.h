#pragma once
// The injector's way into the X server: XTest on a connection of its own.
#include <memory>

#include "inject.h"

namespace inject {

// Null when there is no X server or it has no XTest. While the sink lives,
// the server's own key repeat is off for the XTest keyboard (the technician's
// keyboard repeats already); the core keyboard is left alone.
std::unique_ptr<EventSink> x11_sink();

}  // namespace inject
