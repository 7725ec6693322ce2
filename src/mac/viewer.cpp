// Stands in for the viewer view until the viewer window exists.
#include "mac/viewer.h"

namespace viewer {

void refresh_title(ViewerWindow&) {}

}  // namespace viewer
