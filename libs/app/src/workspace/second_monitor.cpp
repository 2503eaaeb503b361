// The second monitor (frame step 17): a separate window showing the viewer's picture alone,
// letterboxed. It needs a second native window sharing the main window's GL context (see the
// desktop notes); until that is built, nothing is drawn and the menu's check box stays ticked.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

void draw_second_monitor(OrvaneApp&) {}

}  // namespace ov_app
