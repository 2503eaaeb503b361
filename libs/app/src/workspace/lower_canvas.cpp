// The Canvas tab of the lower panel. The canvas view (ov_app::canvas_view) is drawn here with
// the bin, the containers, nodes and edges, and app.downstream_lookup(); its actions are walked
// in order: a command is appended to `commands`, a medium to show sets
// app.show_job_queue = false and, when it names one, app.bin.selected. Until the view is wired
// in, a placeholder names what the canvas holds.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_canvas_tab(OrvaneApp&, OpenProject& p, ImVec2 region, std::vector<Command>&) {
  const std::string detail = std::to_string(p.containers.size()) + " containers \xC2\xB7 " +
                             std::to_string(p.nodes.size()) + " nodes \xC2\xB7 " + std::to_string(p.edges.size()) +
                             " wires";
  view_placeholder("Canvas", detail, region);
}

}  // namespace ov_app
