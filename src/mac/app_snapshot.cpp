// Snapshot mode: not there yet, so a step writes nothing.
#include "mac/app.h"

namespace app {

void snapshot_step(AppState&) {}

}  // namespace app
