// Painting of the viewer view: background, remote image, toolbar.
#include "mac/viewwin.h"

namespace viewwin {

void paint(cairo_t*, ViewerWindow*, double, double) {}

}  // namespace viewwin
