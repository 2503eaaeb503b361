// The right panel's body: the job list when app.show_job_queue is set, else the inspector of
// the current selection (bin item, timeline clip, node) with its grade, key and plug-in bands.
// Both append the commands they make to `commands`. Until they are built, placeholders that
// name what the project holds.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_right_panel_body(OrvaneApp& app, ImVec2 region, std::vector<Command>&) {
  if (!app.project) return;
  if (app.show_job_queue) {
    view_placeholder("Renders", std::to_string(app.project->jobs.size()) + " generation jobs", region);
    return;
  }
  view_placeholder("Options", "Select a clip, node or bin item to inspect it", region);
}

}  // namespace ov_app
