// The right panel's body: the job list when app.show_job_queue is set, else the inspector of
// the current selection (bin item, timeline clip, node) with its grade, key and plug-in bands.
// Both append the commands they make to `commands`.
#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/job_queue.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

void draw_right_panel_body(OrvaneApp& app, ImVec2, std::vector<Command>& commands) {
  if (!app.project) return;
  OpenProject& p = *app.project;
  if (app.show_job_queue) {
    // A refused decision (a blank prompt) is the only thing the list reports itself; the
    // commands' own outcomes reach the status line when the loop runs them.
    p.job_list_layout.list_version = p.versions.jobs;
    auto r = draw_job_queue(p.meta, p.jobs, p.approval_prompts, p.job_list_layout, commands);
    if (r.status) app.status = std::move(r.status);
    return;
  }
  if (inspectors::draw_inspector(
          {app, app.timeline_ui.selected_clip, app.timeline_ui.playhead_secs, app.canvas}, commands)) {
    // A failed save shows on the status line and brings the stored scene back.
    app.save_scene();
    app.viewer.texture_key.clear();
  }
}

}  // namespace ov_app
