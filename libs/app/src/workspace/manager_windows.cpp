// The manager window's contents: the page of `kind` (Plugins, Workflow Packs, Providers,
// Account, Hotkeys), each drawn by its own function in src/managers/. A local-server approval
// on the Providers page is passed on to the open project's hub as well.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

ManagerResults draw_manager_contents(OrvaneApp& app, uint8_t kind) {
  ManagerResults r;
  switch (kind) {
    case kManagerPlugins:
    case kManagerWorkflowPacks:
      if (app.plugins)
        managers::draw_packs_page(*app.plugins,
                                  kind == kManagerPlugins ? ov_plugins::PackKind::Plugin
                                                          : ov_plugins::PackKind::WorkflowPack,
                                  r);
      break;
    case kManagerProviders:
      if (app.providers)
        managers::draw_providers_page(managers::ProvidersPage{
            *app.providers, app.provider_key_inputs, app.provider_key_status, app.live_model_refresh, app.status,
            // The open project's jobs may use an approved server too; a project opened later
            // starts without the approval.
            [&app](std::string_view provider_id, bool approved) {
              if (app.project) app.project->hub.set_local_provider_approved(provider_id, approved);
            }});
      break;
    case kManagerAccount:
      managers::draw_account_page(app);
      break;
    case kManagerHotkeys:
      managers::draw_hotkeys_page();
      break;
    default:
      break;
  }
  return r;
}

}  // namespace ov_app
