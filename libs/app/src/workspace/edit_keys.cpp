// The keys editors expect, acting on the open project's selected timeline. The transport keys
// move the program's one playhead and its play state; the editing keys each run one command as
// the human, the same command an agent sends, so each is one undo step that agents see.
//
//   Space            play / pause            `               fill / restore the hovered panel
//   J  K  L          shuttle back / stop / forward (again: 2x, 4x, 8x); K held with J or L: a frame
//   ←  →             a frame (Shift: a second)              ↑  ↓  previous / next edit point
//   Home  End        start / end of the cut
//   I  O  Alt+X      In / Out / clear both (a bin item's own while the bin shows it)
//   F9 or ,          insert the chosen bin item             F10 or .  overwrite with it
//   ;  '             lift / extract the marked stretch
//   Delete           delete the selected clips, leaving a gap
//   Shift+Delete     ripple-delete them
//   B or Ctrl+B      split at the playhead
//   Shift+E          switch the selected clip off, or back on
#include <algorithm>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/app/transport.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app {

namespace {

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace keys = ov_app::ui::keys;
using ov_app::ui::key_pressed;

bool pressed(int key) { return key_pressed(key, true); }

// The selected timeline with its tracks and clips, when a project is open and one is selected.
struct Selected {
  const model::Timeline* timeline = nullptr;
  std::span<const model::Track> tracks;
  std::span<const model::Clip> clips;
};

Selected selected(const OpenProject& p) {
  Selected s;
  s.timeline = p.selected_timeline_record();
  if (s.timeline == nullptr) return s;
  if (auto it = p.tracks_by_timeline.find(s.timeline->id.str()); it != p.tracks_by_timeline.end()) s.tracks = it->second;
  if (auto it = p.clips_by_timeline.find(s.timeline->id.str()); it != p.clips_by_timeline.end()) s.clips = it->second;
  return s;
}

// The track a bin item goes to: the selected clip's, when that holds such items and is not
// locked, else the first unlocked track that does (pictures on a video track, sound on an audio
// one).
std::optional<ov_core::ids::TrackId> target_track(const Selected& s, const timeline_view::TimelineUiState& ui,
                                                  const model::MediaItem& item) {
  const model::TrackKind kind = item.kind == model::MediaKind::Audio ? model::TrackKind::Audio : model::TrackKind::Video;
  auto fits = [&](const model::Track& t) { return t.kind == kind && !t.locked; };
  for (const ov_core::ids::ClipId& id : timeline_view::selected_clips(ui, s.clips)) {
    auto c = std::ranges::find(s.clips, id, &model::Clip::id);
    auto t = std::ranges::find(s.tracks, c->track_id, &model::Track::id);
    if (t != s.tracks.end() && fits(*t)) return t->id;
  }
  const model::Track* best = nullptr;
  for (const model::Track& t : s.tracks)
    if (fits(t) && (best == nullptr || t.order_index < best->order_index)) best = &t;
  if (best == nullptr) return std::nullopt;
  return best->id;
}

}  // namespace

void OrvaneApp::handle_fill_key() {
  if (ov_app::ui::keyboard_free() && key_pressed(keys::GraveAccent) && !ov_app::ui::ctrl_held())
    filled_panel = fill_after_space(filled_panel, hovered_panel);
}

void OrvaneApp::handle_transport_keys() {
  if (!project || !ov_app::ui::keyboard_free() || ov_app::ui::ctrl_held() || ov_app::ui::alt_held()) return;
  const double fps = std::max(timeline_ui.fps, 1.0);
  const int64_t now = timeline_view::playhead_frame(timeline_ui);
  const int64_t last = selected_playback_loop().frames - 1;
  std::optional<int64_t> to;
  transport::Shuttle s{playing, play_rate};
  const transport::Shuttle before = s;

  if (key_pressed(keys::Space)) s = transport::after_space(s);
  if (ov_app::ui::key_down(keys::K) && (key_pressed(keys::J) || key_pressed(keys::L))) {
    // K held with J or L: a frame back or on, stopped.
    s = transport::Shuttle{};
    to = transport::stepped_frame(now, key_pressed(keys::L) ? 1 : -1, last);
  } else {
    if (key_pressed(keys::J)) s = transport::after_shuttle_key(s, transport::ShuttleKey::J);
    if (key_pressed(keys::L)) s = transport::after_shuttle_key(s, transport::ShuttleKey::L);
    if (key_pressed(keys::K)) s = transport::after_shuttle_key(s, transport::ShuttleKey::K);
  }
  const int64_t step = ov_app::ui::shift_held() ? timeline_view::whole_rate(fps) : 1;
  if (pressed(keys::Left) || pressed(keys::Right)) {
    to = transport::stepped_frame(now, pressed(keys::Right) ? step : -step, last);
    s = transport::Shuttle{};
  }
  if (pressed(keys::Up) || pressed(keys::Down)) {
    const Selected sel = selected(*project);
    if (auto p = transport::edit_point(sel.tracks, sel.clips, now, pressed(keys::Down))) to = *p;
  }
  if (key_pressed(keys::Home)) to = 0;
  if (key_pressed(keys::End)) {
    // The frame after the last clip's, where the cut ends.
    int64_t end = 0;
    for (const model::Clip& c : selected(*project).clips)
      end = std::max(end, c.start_frame + std::max<int64_t>(c.duration_frames, 0));
    to = end;
  }
  if (to) {
    timeline_ui.playhead_secs = static_cast<double>(*to) / fps;
    ov_app::ui::request_redraw();
  }
  if (s != before) {
    // Play by a key starts from the picture on the screen, in this frame: the clock counts from
    // here, not from the last frame drawn, which an idle window drew long ago (the playhead
    // would leap a tenth of a second and its frames go unseen).
    if (s.playing && !before.playing) last_tick = seams.clock->now();
    playing = s.playing;
    play_rate = s.rate;
    ov_app::ui::request_redraw();
  }
}

void OrvaneApp::handle_edit_keys() {
  if (!project || !ov_app::ui::keyboard_free()) return;
  const Selected sel = selected(*project);
  if (sel.timeline == nullptr) return;
  const bool ctrl = ov_app::ui::ctrl_held(), shift = ov_app::ui::shift_held(), alt = ov_app::ui::alt_held();
  const int64_t now = timeline_view::playhead_frame(timeline_ui);
  const ov_core::ids::TimelineId& tl = sel.timeline->id;
  const transport::Marks marks{sel.timeline->mark_in, sel.timeline->mark_out};
  // While the bin shows its chosen item in the viewer, I and O mark that item.
  const bool source_shown = lower_view == kLowerBin && bin.selected.has_value() && !playing;

  std::optional<Command> c;
  if (!ctrl && !alt && (key_pressed(keys::I) || key_pressed(keys::O))) {
    const bool in = key_pressed(keys::I);
    if (source_shown) {
      transport::Marks& m = bin.source_marks[bin.selected->str()];
      m = in ? transport::marks_after_in(m, now) : transport::marks_after_out(m, now);
    } else {
      const transport::Marks m = in ? transport::marks_after_in(marks, now) : transport::marks_after_out(marks, now);
      c = cmd::SetTimelineMarks{tl, m.in, m.out};
    }
  } else if (alt && !ctrl && key_pressed(keys::X)) {
    if (source_shown) bin.source_marks.erase(bin.selected->str());
    else if (marks.in || marks.out) c = cmd::SetTimelineMarks{tl, std::nullopt, std::nullopt};
  } else if (!ctrl && !alt &&
             (key_pressed(keys::F9) || key_pressed(keys::F10) || key_pressed(keys::Comma) || key_pressed(keys::Period))) {
    const bool insert = key_pressed(keys::F9) || key_pressed(keys::Comma);
    const model::MediaItem* item = nullptr;
    if (bin.selected)
      for (const model::MediaItem& m : project->bin_media)
        if (m.id == *bin.selected) item = &m;
    if (item == nullptr) {
      status = fmt::format("{}: choose an item in the bin first", insert ? "Insert" : "Overwrite");
      return;
    }
    auto track = target_track(sel, timeline_ui, *item);
    if (!track) {
      status = fmt::format("{}: timeline '{}' has no unlocked {} track", insert ? "Insert" : "Overwrite",
                           sel.timeline->name, item->kind == model::MediaKind::Audio ? "audio" : "video");
      return;
    }
    transport::Marks source;
    if (auto it = bin.source_marks.find(item->id.str()); it != bin.source_marks.end()) source = it->second;
    // The point is the timeline's In mark (the command then fits the source to its Out too), or
    // the playhead.
    std::optional<int64_t> at;
    if (!marks.in) at = now;
    if (insert) c = cmd::InsertEdit{item->id, {*track}, source.in, source.out, at, std::nullopt};
    else c = cmd::OverwriteEdit{item->id, {*track}, source.in, source.out, at, std::nullopt};
  } else if (!ctrl && !alt && (key_pressed(keys::Semicolon) || key_pressed(keys::Apostrophe))) {
    // Every track that may be cut; a locked one stays as it is.
    std::vector<ov_core::ids::TrackId> tracks;
    for (const model::Track& t : sel.tracks)
      if (!t.locked) tracks.push_back(t.id);
    if (key_pressed(keys::Semicolon)) c = cmd::Lift{tl, std::move(tracks)};
    else c = cmd::Extract{tl, std::move(tracks)};
  } else if (!ctrl && !alt && key_pressed(keys::Delete) && lower_view == kLowerTimeline) {
    std::vector<ov_core::ids::ClipId> chosen = timeline_view::selected_clips(timeline_ui, sel.clips);
    if (chosen.empty()) return;
    if (shift) c = cmd::RippleDelete{std::move(chosen), {}};
    else c = cmd::DeleteClips{std::move(chosen)};
  } else if (shift && !ctrl && !alt && key_pressed(keys::E) && lower_view == kLowerTimeline) {
    std::vector<ov_core::ids::ClipId> chosen = timeline_view::selected_clips(timeline_ui, sel.clips);
    if (chosen.size() != 1) {
      if (!chosen.empty()) status = "Enable/Disable: choose one clip";
      return;
    }
    auto it = std::ranges::find(sel.clips, chosen.front(), &model::Clip::id);
    if (it != sel.clips.end()) c = cmd::SetClipEnabled{it->id, !it->enabled};
  } else if (!alt && !shift && key_pressed(keys::B) && lower_view == kLowerTimeline) {
    // The chosen clip when the playhead is in it, else the clip the viewer shows there.
    const model::Clip* clip = nullptr;
    for (const ov_core::ids::ClipId& id : timeline_view::selected_clips(timeline_ui, sel.clips)) {
      auto it = std::ranges::find(sel.clips, id, &model::Clip::id);
      if (it->start_frame < now && now < it->start_frame + it->duration_frames) clip = &*it;
    }
    if (clip == nullptr) clip = timeline_view::active_video_clip_at_frame(sel.tracks, sel.clips, now);
    if (clip != nullptr && clip->start_frame < now) c = cmd::SplitClip{clip->id, now};
  }
  if (c) run_human_command(std::move(*c));
}

}  // namespace ov_app
