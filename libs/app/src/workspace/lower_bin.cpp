// The Bin tab of the lower panel. The bin view is drawn here with app.bin, the project folder
// and the bin's media; its actions are walked in order: a command is appended to `commands`, a
// selection change sets app.show_job_queue = false and remembers app.bin.selected, which after
// the walk goes to app.mark_media_seen.
#include "ov/app/app.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

void draw_bin_tab(OrvaneApp& app, OpenProject& p, ImVec2 region, std::vector<Command>& commands) {
  bin_view::BinEnv env{*app.seams.textures, *app.thumbnails, app.seams.file_dialogs, app.workers, app.status};
  // The view reads the project's list while the loop may refresh it after this frame: a copy
  // of the root keeps the path stable for the walk below.
  const std::filesystem::path root = p.root;
  std::optional<ov_core::ids::MediaId> seen;
  for (auto& action : bin_view::draw_bin_view(region, env, app.bin, root, p.bin_media)) {
    if (const auto* c = action.command()) {
      // An import copies its file on a worker; everything else runs with the frame's commands.
      if (std::holds_alternative<ov_core::commands::cmd::ImportMedia>(*c)) app.start_import(*c);
      else commands.push_back(*c);
    } else if (action.is_selection_changed()) {
      app.show_job_queue = false;
      seen = app.bin.selected;
    }
  }
  // The view's copy of the list is not patched: the unseen mark goes at the next refresh.
  if (seen) app.mark_media_seen(*seen);
}

}  // namespace ov_app
