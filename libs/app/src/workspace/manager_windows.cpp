// The manager windows' contents (Plugins, Workflow Packs, Providers, Account, Hotkeys); each
// page fills its case as it is built.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

ManagerResults draw_manager_contents(OrvaneApp&, uint8_t) {
  ManagerResults r;
  theme::label("Nothing here yet.", theme::COLOR_TEXT_FAINT);
  return r;
}

}  // namespace ov_app
