// The Bin tab of the lower panel. The bin view is drawn here with app.bin, the project folder
// and the bin's media; its actions are walked in order: a command is appended to `commands`, a
// selection change sets app.show_job_queue = false and remembers app.bin.selected, which after
// the walk goes to app.mark_media_seen. Until the view is built, a placeholder.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_bin_tab(OrvaneApp&, OpenProject& p, ImVec2 region, std::vector<Command>&) {
  view_placeholder("Bin", std::to_string(p.bin_media.size()) + " items", region);
}

}  // namespace ov_app
