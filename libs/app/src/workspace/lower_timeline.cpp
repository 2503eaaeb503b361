// The Timeline tab of the lower panel: the timeline view (ov_app::timeline_view) over the
// selected timeline's tracks, clips and markers, the bin, and the bin's selected item. Its
// actions are walked in order: a command joins the frame's commands (run as the human after the
// panels, so it is undoable and agents see it; "+ Add Clip" first reads the medium's length on a
// worker), a new clip selection brings the inspector back in place of the job list.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/views/timeline/view.hpp"

namespace ov_app {

namespace {

template <class T>
std::span<const T> entries_of(const std::map<std::string, std::vector<T>>& by_timeline, const std::string& id) {
  auto it = by_timeline.find(id);
  if (it == by_timeline.end()) return {};
  return it->second;
}

}  // namespace

void draw_timeline_tab(OrvaneApp& app, OpenProject& p, ImVec2, std::vector<Command>& commands) {
  const auto* timeline = p.selected_timeline_record();
  if (!timeline || !app.seams.textures) return;
  const std::string tl = timeline->id.str();
  const ov_core::model::MediaItem* selected_media = nullptr;
  if (app.bin.selected)
    for (const auto& m : p.bin_media)
      if (m.id == *app.bin.selected) selected_media = &m;

  auto actions = timeline_view::draw_timeline_view(
      app.timeline_ui, *app.seams.textures,
      timeline_view::TimelineInput{.project_root = p.root,
                                   .timeline = timeline,
                                   .tracks = entries_of(p.tracks_by_timeline, tl),
                                   .clips = entries_of(p.clips_by_timeline, tl),
                                   .markers = entries_of(p.markers_by_timeline, tl),
                                   .media = p.bin_media,
                                   .selected_media = selected_media,
                                   .adding_clip = app.clip_length != nullptr,
                                   .transitions = entries_of(p.transitions_by_timeline, tl)});
  for (auto& a : actions) {
    if (const auto* c = a.command()) {
      // A clip whose length comes from its file waits for it on a worker, not in this frame.
      if (ov_mcp::hub::MultiAgentHub::wants_auto_clip_duration(*c)) app.start_add_clip(*c);
      else commands.push_back(*c);
    } else if (a.is_selection_changed()) {
      app.show_job_queue = false;
    }
  }
}

}  // namespace ov_app
