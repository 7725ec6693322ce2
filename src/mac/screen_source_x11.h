#pragma once
// The host screen loop's view of the X server: XRandR display list, XShm
// capture and XQueryPointer on a connection of the loop's own.
#include <memory>

#include "screen_source.h"

namespace capture {

std::unique_ptr<stream::ScreenSource> x11_screen_source();

}  // namespace capture
