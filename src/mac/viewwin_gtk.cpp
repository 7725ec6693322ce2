// The GTK viewer window; no window opens yet.
#include "mac/viewwin.h"

namespace viewwin {

void open(std::shared_ptr<ViewerShared>, const std::string&, const std::string&, CommandSender) {}

}  // namespace viewwin
