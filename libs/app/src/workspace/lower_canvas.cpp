// The Canvas tab of the lower panel: the story canvas (ov_app::canvas_view) over the bin, the
// containers, nodes and wires, with the hub's downstream lookup for its highlights (the canvas
// asks it once per hovered node until the copy's records change). Its actions are walked in
// order: a command joins the frame's commands (run as the human after the panels, so it is
// undoable and agents see it); a medium to show brings the inspector back in place of the job
// list and, when it names one, becomes the bin's selection.
#include <variant>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/views/canvas/view.hpp"

namespace ov_app {

uint64_t canvas_records_version(const OpenProject& p) {
  // The lists the board is made of; each version only grows, so their sum moves with any of them.
  return p.versions.containers + p.versions.nodes + p.versions.edges + p.versions.media;
}

void draw_canvas_tab(OrvaneApp& app, OpenProject& p, ImVec2, std::vector<Command>& commands) {
  if (!app.seams.textures) return;
  auto actions = canvas_view::draw_canvas_view(app.canvas, *app.seams.textures, p.root, p.bin_media, p.containers,
                                               p.nodes, p.edges, canvas_records_version(p),
                                               app.downstream_lookup());
  for (auto& a : actions) {
    if (auto* core = std::get_if<canvas_view::canvas_action::Core>(&a)) {
      commands.push_back(std::move(core->command));
    } else if (const auto* focus = std::get_if<canvas_view::canvas_action::FocusMedia>(&a)) {
      app.show_job_queue = false;
      if (focus->media_id) app.bin.selected = focus->media_id;
    }
  }
}

}  // namespace ov_app
