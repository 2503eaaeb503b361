// The Timeline tab of the lower panel. The timeline view (ov_app::timeline_view) is drawn here
// with the selected timeline's tracks, clips and markers, the bin, and the bin's selected item;
// its actions are walked in order: a command is appended to `commands`, a selection change
// sets app.show_job_queue = false. Until the view is wired in, a placeholder names what the
// timeline holds.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_timeline_tab(OrvaneApp&, OpenProject& p, ImVec2 region, std::vector<Command>&) {
  const std::string tl = p.selected_timeline->str();
  auto tracks = p.tracks_by_timeline.find(tl);
  auto clips = p.clips_by_timeline.find(tl);
  auto markers = p.markers_by_timeline.find(tl);
  const std::string detail = std::to_string(tracks != p.tracks_by_timeline.end() ? tracks->second.size() : 0) +
                             " tracks \xC2\xB7 " +
                             std::to_string(clips != p.clips_by_timeline.end() ? clips->second.size() : 0) +
                             " clips \xC2\xB7 " +
                             std::to_string(markers != p.markers_by_timeline.end() ? markers->second.size() : 0) +
                             " markers";
  view_placeholder("Timeline", detail, region);
}

}  // namespace ov_app
