// The timeline's frame: toolbar, then the scrolled body (ruler, rails, cards, markers, snap line,
// playhead) with its gestures. Cards outside the visible part of the scroll area are neither
// painted nor asked for thumbnails, except a card being dragged, which must keep its
// interaction alive wherever it is.
#include "ov/views/timeline/view.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ov/engine/cut.hpp"
#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/timeline/parts.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "toolbar.hpp"

namespace ov_app::timeline_view {

namespace cmd = ov_core::commands::cmd;
using ov_app::theme::rgba;
using model::TrackKind;

namespace {

// What one interaction region did this frame.
struct Gesture {
  // Stays true while the region is held, even after the pointer has left it, so handles stay lit
  // during a drag.
  bool hovered = false;
  bool active = false;
  bool clicked = false;
  // True for one frame. In that frame `dragged` is true too and `delta` is already filled, so a
  // caller must set up its drag state before it adds the delta, or the first movement is lost.
  bool drag_started = false;
  bool dragged = false;
  // Comes in a frame where the region is no longer held: `dragged` is false and `delta` is zero,
  // so the sum gathered before is final.
  bool drag_stopped = false;
  ImVec2 delta{0.0f, 0.0f};
};

// An invisible region with click and drag senses. A drag starts with the first movement of the
// pointer while pressed (and at once for `drag_only` regions), so a drag of a few points still
// counts; the frame it starts carries the whole movement since the press. A press released
// without movement is a click.
Gesture interact(const char* str_id, ImVec2 min, ImVec2 max, bool drag_only = false) {
  Gesture g;
  // InvisibleButton refuses a zero size, and an inverted rectangle would give a negative one; both
  // become 1 point.
  const ImVec2 size(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f));
  ImGui::SetCursorScreenPos(min);
  const bool pressed = ImGui::InvisibleButton(str_id, size);
  const ImGuiID id = ImGui::GetItemID();
  // A Gesture lasts one frame, so whether a drag is under way is kept in the window's storage
  // under the item's id. Regions with the same id would share that flag, which is why callers that
  // draw many of them push a clip, track or transition id first.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const bool was_dragging = storage->GetBool(id, false);
  bool dragging = was_dragging;
  g.active = ImGui::IsItemActive();
  g.hovered = ImGui::IsItemHovered() || g.active;
  const ImGuiIO& io = ImGui::GetIO();
  if (g.active) {
    if (!dragging) {
      // A threshold of 0 reports any movement since the press. With a press at 100, a pointer
      // first seen at 103 gives a delta of 3, and one at 105 in the next frame gives 2, so the
      // deltas add up to the full 5.
      const ImVec2 total = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0.0f);
      if (drag_only || total.x != 0.0f || total.y != 0.0f) {
        dragging = true;
        g.drag_started = true;
        // Only what moved since the press: the pointer's way to the press, in the same frame
        // as the press, is no drag.
        g.delta = total;
        storage->SetBool(id, true);
      }
    } else {
      g.delta = io.MouseDelta;
    }
    g.dragged = dragging;
  }
  // The second test catches a drag whose region lost the press without a deactivation being seen
  // here. Clearing the flag below makes the stop come once for each drag.
  if (ImGui::IsItemDeactivated() || (!g.active && was_dragging)) {
    if (was_dragging) g.drag_stopped = true;
    storage->SetBool(id, false);
  }
  // A release over the region also counts as a button press after a drag, so a drag must be ruled
  // out here or every drop would act as a click too.
  g.clicked = pressed && !was_dragging && !drag_only;
  return g;
}

void record(const char* prefix, const std::string& id, ImVec2 min, ImVec2 max) {
  // Leaves before the name is built, as this runs for many regions in each frame.
  if (!ui::recording_items()) return;
  std::string name(prefix);
  name += id;
  ui::record_rect(name, min, max);
}

ImVec2 text_size(ImFont* font, float size, std::string_view text) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void add_text(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 color, std::string_view text) {
  dl->AddText(font, size, pos, color, text.data(), text.data() + text.size());
}

// Touching edges count as overlap, so a marquee of zero width still catches a card it lies on.
bool rects_overlap(ImVec2 amin, ImVec2 amax, ImVec2 bmin, ImVec2 bmax) {
  return amin.x <= bmax.x && amax.x >= bmin.x && amin.y <= bmax.y && amax.y >= bmin.y;
}

struct Frame {
  // The references and the string views kept below point into the caller's state and input. A
  // Frame is built anew in each draw_timeline_view call and must not outlive it.
  TimelineUiState& state;
  const TimelineInput& in;
  std::vector<BinAction>& out;
  const Layout& layout;
  ImDrawList* dl = nullptr;
  // The content's rectangle in screen points, which moves as the area scrolls. draw_rail shifts x0
  // for a moment while it draws the header of a short rail.
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float content_left = 0;
  float ruler_bottom = 0;
  ImVec2 vis_min, vis_max;  // the visible part of the area
  std::vector<int64_t> targets;
  int64_t playhead = 0;
  // The keys are views of the ids in `in.media`, so that list must stay unchanged while the map is
  // used.
  std::unordered_map<std::string_view, const model::MediaItem*> media;
  ImFont* prop = nullptr;
  ImFont* mono = nullptr;

  // What this frame's drag does to the cards it touches, worked out once before the rails.
  float move_dx = 0.0f;      // the dragged card's movement, snapped
  bool move_group = false;   // the other selected clips move with it
  const model::Clip* edit_clip = nullptr;  // the editing drag's clip
  int64_t edit_frames = 0;   // its movement in whole frames
  bool edit_refused = false; // its track is locked: nothing follows it on screen
  std::vector<std::string_view> ripple_tracks;  // the tracks a ripple moves
  const model::Clip* before = nullptr;  // the clip ending where the edit clip starts
  const model::Clip* after = nullptr;   // the clip starting where it ends
  // What a right click asked for, opened as one menu after the rails.
  enum class Menu { None, Gap, Transition } menu = Menu::None;
};

const model::Track* find_track(const TimelineInput& in, const ov_core::ids::TrackId& id) {
  for (const auto& t : in.tracks)
    if (t.id == id) return &t;
  return nullptr;
}

int64_t clip_end(const model::Clip& c) { return c.start_frame + c.duration_frames; }

float frame_x(const Frame& f, double frame);

// The drags' effect, before anything is drawn: a move's snapped offset (the dragged card's
// snapping moves every selected card alike), an editing drag's frames, neighbours and tracks.
void plan_drags(Frame& f) {
  // Must run after the snap targets are built and before the first rail is drawn, since a drag on
  // one rail can shift cards on rails above it. It writes the plan into the Frame and, of the
  // state, only the snap guide; the clips themselves stay as they are until a command is carried
  // out.
  auto& s = f.state;
  if (s.move_drag) {
    for (const auto& c : f.in.clips) {
      if (c.id != s.move_drag->clip_id) continue;
      // Snapping starts from the clip's stored place plus the raw drag, not from last frame's
      // snapped place, so the card lets go once the pointer has moved far enough. A card at 300
      // dragged by 47 and snapped to 350 gives a move_dx of 50.
      const float x = frame_x(f, static_cast<double>(c.start_frame));
      const SnapResult sr = snap_card(x + s.move_drag->dx, s.move_drag->dx, s.px_per_frame, c.duration_frames,
                                      c.start_frame, clip_end(c), f.targets, f.content_left, s.snap);
      f.move_dx = sr.x - x;
      if (sr.guide) s.snap_guide = sr.guide;
      // A drag on a clip outside the selection leaves the chosen clips where they are.
      f.move_group = s.clip_selected(c.id.str()) && !s.also_selected.empty();
      break;
    }
  }
  if (!s.edit_drag) return;
  const EditDragKind k = s.edit_drag->kind;
  // These kinds hold a track's or a transition's id, so there is no clip to look up and no card to
  // shift.
  if (k == EditDragKind::TrackGain || k == EditDragKind::TrackPan || k == EditDragKind::TransitionStart ||
      k == EditDragKind::TransitionEnd)
    return;
  for (const auto& c : f.in.clips)
    if (c.id.str() == s.edit_drag->id) f.edit_clip = &c;
  if (!f.edit_clip) return;
  // Editing drags step in whole frames on screen: at 3 points a frame, 10 points round to 3
  // frames. edit_command rounds in the same way, so the cards show what will be sent.
  f.edit_frames = round_frames(static_cast<double>(s.edit_drag->dx) / s.px_per_frame);
  const model::Clip& e = *f.edit_clip;
  const model::Track* own = find_track(f.in, e.track_id);
  f.edit_refused = own && own->locked;
  for (const auto& c : f.in.clips) {
    if (c.track_id != e.track_id || c.id == e.id) continue;
    // A neighbour must meet the clip exactly. Across a gap the pointer stays null, and card_shift
    // then leaves that clip alone.
    if (clip_end(c) == e.start_frame) f.before = &c;
    if (c.start_frame == clip_end(e)) f.after = &c;
  }
  if (k == EditDragKind::RippleStart || k == EditDragKind::RippleEnd) {
    // The clip's own track ripples whatever its sync lock says; when it is locked, edit_refused
    // already stops the whole preview.
    f.ripple_tracks.push_back(e.track_id.str());
    for (const auto& t : f.in.tracks)
      if (t.id != e.track_id && t.sync_lock && !t.locked) f.ripple_tracks.push_back(t.id.str());
  }
}

// How far a card moves and grows on screen this frame, in points.
struct CardShift {
  // Moves the left edge, and the right edge along with it.
  float dx = 0.0f;
  // Moves the right edge alone. A start edge that moves while the end stays therefore needs both:
  // dx = d and dw = -d.
  float dw = 0.0f;
};

// Works out the preview for one card from the plan. Moves and plain trims follow the pointer in
// points, while the editing drags below use the whole frames planned for them. cut_zone asks for
// the same shift, so a cut's handle stays on the edge it belongs to.
CardShift card_shift(const Frame& f, const model::Clip& c) {
  const auto& s = f.state;
  CardShift r;
  if (s.move_drag && (s.move_drag->clip_id == c.id || (f.move_group && s.clip_selected(c.id.str()))))
    r.dx = f.move_dx;
  if (s.trim_drag && s.trim_drag->clip_id == c.id) r.dw = s.trim_drag->dx;
  if (!f.edit_clip || f.edit_refused || f.edit_frames == 0) return r;
  const model::Clip& e = *f.edit_clip;
  const float d = s.px_per_frame * static_cast<float>(f.edit_frames);
  const bool is_edit = c.id == e.id;
  switch (s.edit_drag->kind) {
    case EditDragKind::RippleEnd:
    case EditDragKind::RippleStart: {
      // With d the dragged distance, pulling the end right by 30 widens the card by 30 and pushes
      // later cards right by 30. Pulling the start right by 30 makes the card 30 narrower; its
      // left edge stays, and later cards close up by 30 to the left.
      const bool end = s.edit_drag->kind == EditDragKind::RippleEnd;
      if (is_edit) {
        r.dw = end ? d : -d;
      } else if ((end ? c.start_frame >= clip_end(e) : c.start_frame > e.start_frame) &&
                 std::ranges::find(f.ripple_tracks, c.track_id.str()) != f.ripple_tracks.end()) {
        r.dx = end ? d : -d;
      }
      break;
    }
    case EditDragKind::Roll:
      // The outgoing card gains what the incoming one loses: with d = 30 the first grows by 30,
      // and the second starts 30 later and is 30 shorter, so its right edge stays.
      if (is_edit) r.dw = d;
      else if (f.after == &c) r.dx = d, r.dw = -d;
      break;
    case EditDragKind::Slide:
      // The card moves between neighbours that absorb the change: the one before it stretches or
      // shrinks at its end, the one after it at its start, and nothing beyond them shifts.
      if (is_edit) r.dx = d;
      else if (f.before == &c) r.dw = d;
      else if (f.after == &c) r.dx = d, r.dw = -d;
      break;
    // A slip, like a fade, changes what is inside the card and not its edges, so there is no
    // shift.
    default: break;
  }
  return r;
}

// The command an editing drag sends when it is let go; none when it moved less than a frame.
std::optional<ov_core::commands::Command> edit_command(const Frame& f, const EditDrag& d) {
  // Takes the finished drag as an argument because follow_edit has already cleared it from the
  // state. A clip or transition that went away during the drag yields no command.
  const auto& s = f.state;
  const int64_t n = round_frames(static_cast<double>(d.dx) / s.px_per_frame);
  if (n == 0) return std::nullopt;
  const model::Clip* c = nullptr;
  for (const auto& x : f.in.clips)
    if (x.id.str() == d.id) c = &x;
  switch (d.kind) {
    case EditDragKind::RippleStart:
      return c ? std::optional<ov_core::commands::Command>(cmd::RippleTrim{c->id, model::ClipEdge::Start, n, {}})
               : std::nullopt;
    case EditDragKind::RippleEnd:
      return c ? std::optional<ov_core::commands::Command>(cmd::RippleTrim{c->id, model::ClipEdge::End, n, {}})
               : std::nullopt;
    case EditDragKind::Roll:
      return c ? std::optional<ov_core::commands::Command>(cmd::RollEdit{c->id, n}) : std::nullopt;
    // The picture follows the pointer: dragging right shows earlier source frames.
    case EditDragKind::Slip:
      return c ? std::optional<ov_core::commands::Command>(cmd::SlipClip{c->id, -n}) : std::nullopt;
    case EditDragKind::Slide:
      return c ? std::optional<ov_core::commands::Command>(cmd::SlideClip{c->id, n}) : std::nullopt;
    case EditDragKind::FadeIn:
    case EditDragKind::FadeOut: {
      if (!c) return std::nullopt;
      // The two fades may not overlap. In a 100-frame clip with a 30-frame fade-out, a 10-frame
      // fade-in dragged by 80 would be 90 and stops at 70. A fade-out grows when its handle goes
      // left, hence the minus, and just the side that was dragged is filled in the command.
      const bool in = d.kind == EditDragKind::FadeIn;
      const int64_t other = in ? c->fade_out_frames : c->fade_in_frames;
      const int64_t room = std::max<int64_t>(c->duration_frames - other, 0);
      const int64_t now = in ? c->fade_in_frames : c->fade_out_frames;
      const int64_t want = std::clamp<int64_t>(in ? now + n : now - n, 0, room);
      if (want == now) return std::nullopt;
      return cmd::SetClipFades{c->id, in ? std::optional<int64_t>(want) : std::nullopt,
                               in ? std::nullopt : std::optional<int64_t>(want)};
    }
    case EditDragKind::TransitionStart:
    case EditDragKind::TransitionEnd: {
      for (const auto& t : f.in.transitions) {
        if (t.id.str() != d.id) continue;
        // A centred transition grows on both sides of its cut, so its edge stays under the pointer
        // only if the length changes by twice the drag: 24 frames with the end pulled 3 to the
        // right become 30. The start edge grows it when pulled left, so its sign is turned, and
        // the length stops at 1.
        const int64_t per_edge = t.alignment == model::TransitionAlignment::Center ? 2 : 1;
        const int64_t grow = (d.kind == EditDragKind::TransitionEnd ? n : -n) * per_edge;
        const int64_t want = std::max<int64_t>(t.duration_frames + grow, 1);
        if (want == t.duration_frames) return std::nullopt;
        return cmd::SetTransition{t.id, std::nullopt, want, std::nullopt};
      }
      return std::nullopt;
    }
    // draw_header_controls sends these two itself, with its own rounding and limits.
    case EditDragKind::TrackGain:
    case EditDragKind::TrackPan: break;
  }
  return std::nullopt;
}

// Takes fractions, since the playhead may stand between frames. The product is formed in double
// before it is narrowed, which keeps large frame numbers exact for as long as possible.
float frame_x(const Frame& f, double frame) {
  return f.content_left + static_cast<float>(static_cast<double>(f.state.px_per_frame) * frame);
}

void draw_ruler(Frame& f) {
  auto& s = f.state;
  // Scrub first: its result is what the playhead shows this frame.
  Gesture g = interact("##ruler", ImVec2(f.content_left, f.y0),
                       ImVec2(f.content_left + f.layout.content_width, f.y0 + kRulerHeight));
  record("ruler", "", ImVec2(f.content_left, f.y0), ImVec2(f.content_left + f.layout.content_width, f.y0 + kRulerHeight));
  // Being held is enough, so a press moves the playhead before any drag begins.
  if (g.active || g.clicked) {
    // Without a valid pointer ImGui reports a huge negative position, which the clamp below would
    // turn into a jump to frame 0.
    if (ImGui::IsMousePosValid()) {
      const ImVec2 p = ImGui::GetIO().MousePos;
      // A pointer 300 points into the content at 3 points a frame is on frame 100, or 4 s at 25
      // fps. The fraction is kept, and the result stays between 0 and the length of the layout.
      const double frames = std::max(static_cast<double>((p.x - f.content_left) / s.px_per_frame), 0.0);
      s.playhead_secs = std::clamp(frames / s.fps, 0.0, static_cast<double>(f.layout.length_frames) / s.fps);
      s.scrubbing = true;
    }
  } else {
    s.scrubbing = false;
  }

  ImDrawList* dl = f.dl;
  dl->AddRectFilled(ImVec2(f.content_left, f.y0), ImVec2(f.content_left + f.layout.content_width, f.ruler_bottom),
                    rgba(0x131313ff));
  dl->AddLine(ImVec2(f.x0, f.ruler_bottom), ImVec2(f.x1, f.ruler_bottom), rgba(0x222222ff), 1.0f);

  const RulerScale rs = ruler_scale(s.fps, s.px_per_frame);
  // Only the ticks in view: a long edit has tens of thousands.
  const double first = std::max(0.0, std::floor(static_cast<double>((f.vis_min.x - f.content_left) / s.px_per_frame)));
  const double last = std::ceil(static_cast<double>((f.vis_max.x - f.content_left) / s.px_per_frame));
  // A label may begin left of the view and reach into it. The first tick is on frame 0's grid
  // of minor steps, so wherever the view is scrolled the same frames carry the labels (the
  // minor step need not divide the major one: 6 and 25 at 25 fps).
  const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(first) - rs.major_step);
  // Rounds down to a multiple of the minor step: from 130 with a step of 6 the first tick is 126.
  const int64_t start = from / rs.minor_step * rs.minor_step;
  const int64_t stop = std::min<int64_t>(f.layout.length_frames, static_cast<int64_t>(last));
  const float mono_size = 9.5f;
  // The loop needs a minor step above zero to end. It runs over frames and not points, so the zoom
  // changes how many ticks it draws and not which frames they may fall on.
  for (int64_t fr = start; fr <= stop; fr += rs.minor_step) {
    const float x = frame_x(f, static_cast<double>(fr));
    if (fr % rs.major_step == 0) {
      dl->AddLine(ImVec2(x, f.ruler_bottom - 9.0f), ImVec2(x, f.ruler_bottom), rgba(0x6b6b6bff), 1.0f);
      const std::string label = ruler_label(fr, rs.fps_i);
      const ImVec2 at(x + 4.0f, f.y0 + 5.0f);
      add_text(dl, f.mono, mono_size, at, rgba(0x9e9e9eff), label);
      if (ui::recording_items()) {
        const ImVec2 size = text_size(f.mono, mono_size, label);
        ui::record_rect("ruler_label:" + label, at, ImVec2(at.x + size.x, at.y + size.y));
      }
      dl->AddLine(ImVec2(x, f.ruler_bottom), ImVec2(x, f.y1), IM_COL32(255, 255, 255, 10), 0.5f);
    } else if (rs.minor_ticks) {
      dl->AddLine(ImVec2(x, f.ruler_bottom - 4.0f), ImVec2(x, f.ruler_bottom), rgba(0x363636ff), 0.8f);
    }
  }
}

void draw_markers(Frame& f) {
  for (const auto& m : f.in.markers) {
    const float cx = frame_x(f, static_cast<double>(m.frame));
    const float cy = f.ruler_bottom - 6.0f;
    // The margin of 5 covers the diamond's half width of 4.5, so a marker is drawn while any part
    // of it is in view.
    if (cx + 5.0f < f.vis_min.x || cx - 5.0f > f.vis_max.x) continue;
    f.dl->AddQuadFilled(ImVec2(cx, cy - 5.0f), ImVec2(cx + 4.5f, cy), ImVec2(cx, cy + 5.0f), ImVec2(cx - 4.5f, cy),
                        rgba(0xba8c44ff));
  }
}

// The timeline's In and Out on the ruler: the marked stretch shaded, a bracket at each mark (an
// In alone shades to the view's end, an Out alone from frame 0).
void draw_in_out(Frame& f) {
  // The timeline is not null here, because draw_timeline_view returns before drawing without one.
  const model::Timeline& t = *f.in.timeline;
  if (!t.mark_in && !t.mark_out) return;
  const float left = frame_x(f, static_cast<double>(t.mark_in.value_or(0)));
  const float right = t.mark_out ? frame_x(f, static_cast<double>(*t.mark_out)) : f.content_left + f.layout.content_width;
  const ImU32 colour = rgba(0x4a9effff);
  f.dl->AddRectFilled(ImVec2(left, f.y0), ImVec2(right, f.ruler_bottom), IM_COL32(74, 158, 255, 40));
  if (t.mark_in) {
    f.dl->AddLine(ImVec2(left, f.y0), ImVec2(left, f.ruler_bottom), colour, 2.0f);
    f.dl->AddLine(ImVec2(left, f.y0 + 1.0f), ImVec2(left + 5.0f, f.y0 + 1.0f), colour, 2.0f);
    record("mark_in", "", ImVec2(left - 1.0f, f.y0), ImVec2(left + 5.0f, f.ruler_bottom));
  }
  if (t.mark_out) {
    f.dl->AddLine(ImVec2(right, f.y0), ImVec2(right, f.ruler_bottom), colour, 2.0f);
    f.dl->AddLine(ImVec2(right - 5.0f, f.y0 + 1.0f), ImVec2(right, f.y0 + 1.0f), colour, 2.0f);
    record("mark_out", "", ImVec2(right - 5.0f, f.y0), ImVec2(right + 1.0f, f.ruler_bottom));
  }
}

void draw_waveform(Frame& f, const model::Clip& clip, const model::Track& track, bool expanded, float x, float right,
                   float card_top, float card_bottom, const model::MediaItem* item) {
  auto& s = f.state;
  // The wave starts 15 points below the card's top to leave the label its line, as volume_line
  // does with its own upper limit.
  const float w0 = card_top + 15.0f;
  const float w1 = card_bottom - 2.0f;
  const float wh = std::max(w1 - w0, 8.0f);
  const float wm = w0 + wh / 2.0f;
  const float width = right - x;
  // At least 1, so that a clip of no length still gives the level lookup a usable range.
  const double frames = static_cast<double>(std::max<int64_t>(clip.duration_frames, 1));

  // Without a media item, the peaks come from the clip's title text, if it has one. Null or empty
  // peaks draw nothing, and the rest of the card is unaffected.
  const std::vector<float>* peaks = nullptr;
  if (item) {
    peaks = s.previews->media_waveform(f.in.project_root, item->rel_path);
  } else if (const std::string* text = title_text(clip)) {
    peaks = s.previews->sfx_waveform(*text, clip.duration_frames, s.fps);
  }
  if (peaks && !peaks->empty()) {
    // About one bar for each 2.5 points, within 8 to 220: a 500-point card gets 200 bars, while a
    // 1000-point card is held at 220 that stand about 4.5 points apart. The limit bounds the work
    // for a card far wider than the view.
    const int n = std::clamp(static_cast<int>(width / 2.5f), 8, 220);
    const float step = width / static_cast<float>(n);
    const ImU32 col = with_alpha(kind_color(track.kind), 120);
    const size_t len = peaks->size();
    for (int j = 0; j < n; ++j) {
      // Picks peaks evenly across the list: with 1000 peaks and 200 bars, bar 10 reads peak 50. As
      // j stays below n, the index stays inside the list.
      const float peak = (*peaks)[len * static_cast<size_t>(j) / static_cast<size_t>(n)];
      // Drawn as loud as it is heard: the clip's gain and its fades.
      const float at = card_wave_level(clip, frames * (static_cast<double>(j) + 0.5) / static_cast<double>(n));
      // The lower limit leaves a thin bar where the sound is silent, so a quiet stretch still
      // looks like a waveform.
      const float v = std::clamp(at * peak, 0.04f, 1.0f);
      const float xj = x + step * static_cast<float>(j) + 1.0f;
      // A tall rail mirrors each bar around the middle; a low one lets it rise from the bottom,
      // which uses the little height for one half only.
      if (expanded)
        f.dl->AddLine(ImVec2(xj, wm - wh * v * 0.48f), ImVec2(xj, wm + wh * v * 0.48f), col, 1.5f);
      else
        f.dl->AddLine(ImVec2(xj, w1 - wh * v * 0.92f), ImVec2(xj, w1), col, 1.5f);
    }
  }
}

// The volume line's geometry of a card on a sound rail.
struct VolumeLine {
  // The height the line can travel, in points; never below 4, so it can't collapse on a low card.
  float range = 4.0f;
  float y = 0.0f;
};
VolumeLine volume_line(float card_top, float card_bottom, double db) {
  const float w0 = card_top + 15.0f;
  VolumeLine v;
  v.range = std::max((card_bottom - 4.0f) - w0, 4.0f);
  v.y = (card_bottom - 4.0f) - v.range * volume_line_level(db);
  return v;
}

// The gain a volume line dragged by `dy` points from `db_at_start` stands at.
double dragged_db(double db_at_start, float dy, float range) {
  // The drag is added to the line's level and not to the decibels, so the line follows the
  // pointer. Screen y grows downwards, hence the minus: pulling up raises the gain. Ranges under
  // 10 count as 10 to keep a small movement on a low card from making a large jump.
  return volume_line_db(volume_line_level(db_at_start) - dy / std::max(range, 10.0f));
}

// Right-aligned on the label's line, over the label's end when the card is short: the clip's
// speed when it is not 1 ("2.00x", "Hold"), and a sound mark on a video clip whose file has a
// sound stream (it is heard with its picture). Whether it has one is probed off this thread,
// once per file; the mark shows once the answer is there.
void draw_card_tags(Frame& f, const model::Clip& clip, const model::Track& track, const model::MediaItem* item,
                    CardLook look, float right, float card_top) {
  std::optional<std::string> badge = card_speed_badge(clip);
  // The probe's answer may be unknown, false or true; comparing it with a set true treats unknown
  // like false, so no mark appears early.
  const bool sound = track.kind == TrackKind::Video && item &&
                     f.state.previews->has_sound(f.in.project_root, item->rel_path) == std::optional<bool>(true);
  // Where the clip's sound sits and which channels it plays, when not as its file has them.
  if (model::is_sound_track(track.kind) || sound) {
    std::string placed = card_sound_badge(clip);
    if (!placed.empty()) badge = badge ? *badge + "  " + placed : placed;
  }
  if (!badge && !sound) return;
  const std::string& cid = clip.id.str();
  const float top = card_top + 3.0f;
  // Runs leftwards from the card's right edge: first the badge takes its width and 5 points of
  // space, then the mark its 11. Both places must be known before painting, because the backing
  // below is sized by them and has to lie under them.
  float at = right - 6.0f;
  ImVec2 badge_min, badge_max;
  if (badge) {
    const ImVec2 size = text_size(f.prop, 10.5f, *badge);
    at -= size.x;
    badge_min = ImVec2(at, top);
    badge_max = ImVec2(at + size.x, top + size.y);
    at -= 5.0f;
  }
  constexpr float kMark = 11.0f;
  ImVec2 mark_min, mark_max;
  if (sound) {
    mark_min = ImVec2(at - kMark, top + 1.0f);
    mark_max = ImVec2(at, top + 1.0f + kMark);
    at -= kMark;
  }
  f.dl->AddRectFilled(ImVec2(at - 4.0f, card_top + 1.0f), ImVec2(right - 1.0f, card_top + 17.0f), card_fill(look));
  if (badge) {
    add_text(f.dl, f.prop, 10.5f, badge_min, rgba(0xba8c44ff), *badge);
    record("speed:", cid, badge_min, badge_max);
  }
  if (sound) {
    ov_app::icons::paint_icon(f.dl, mark_min, mark_max, ov_app::icons::Icon::Speaker,
                              with_alpha(kind_color(TrackKind::Dialogue), 255));
    record("sound:", cid, mark_min, mark_max);
  }
}

// The modifiers held now, as the tools read them.
struct Mods {
  bool ctrl = false, shift = false, alt = false;
};
Mods mods_now() {
  const ImGuiIO& io = ImGui::GetIO();
  return Mods{io.KeyCtrl, io.KeyShift, io.KeyAlt};
}
// Alt counts here only when it is held alone, since Alt+Shift starts a slip and Alt+Ctrl a slide
// on the card's body. With the Ripple tool on, the modifiers make no difference.
bool rippling(const TimelineUiState& s, Mods m) { return s.tool == EditTool::Ripple || (m.alt && !m.shift && !m.ctrl); }

// There is one editing drag at a time, and a new one replaces what was there. Call it before
// follow_edit in the same frame, which then adds the first movement to this zero.
void start_edit(Frame& f, EditDragKind kind, std::string id) {
  f.state.edit_drag = EditDrag{kind, std::move(id), 0.0f};
}

// Follows an editing drag of `kind` on `id` through one region's frame: the movement adds up,
// and the command goes when it is let go.
void follow_edit(Frame& f, const Gesture& g, EditDragKind kind, const std::string& id) {
  auto& s = f.state;
  // Many regions call this in each frame, some of them once per kind, so both kind and id must
  // match before the drag is touched.
  const bool mine = s.edit_drag && s.edit_drag->kind == kind && s.edit_drag->id == id;
  if (g.dragged && mine) s.edit_drag->dx += g.delta.x;
  if (g.drag_stopped && mine) {
    // Copied and cleared before the command is built, so the drag ends even when edit_command
    // finds nothing to send.
    const EditDrag d = *s.edit_drag;
    s.edit_drag.reset();
    if (auto c = edit_command(f, d)) f.out.push_back(BinAction::core(std::move(*c)));
  }
}

// A locked track's cards: hatched, so a refused edit is no surprise.
void draw_locked(ImDrawList* dl, ImVec2 min, ImVec2 max) {
  dl->PushClipRect(min, max, true);
  // Each line leans right by the card's full height, so the first must start that far left of the
  // card, or the upper left corner would stay bare.
  for (float x = min.x - (max.y - min.y); x < max.x; x += 7.0f)
    dl->AddLine(ImVec2(x, max.y), ImVec2(x + (max.y - min.y), min.y), IM_COL32(10, 10, 12, 120), 1.5f);
  dl->PopClipRect();
}

// Paints the card first and then submits its regions. Where regions overlap, ImGui gives the
// pointer to the one submitted first, so the order is fade handles, volume line, start edge, end
// edge and body last. Changes to the selection or a drag apply at once in the state, while edits
// leave as commands at the end of a gesture.
void draw_card(Frame& f, const model::Clip& clip, const model::Track& track, const RailLayout& rail) {
  auto& s = f.state;
  const std::string& cid = clip.id.str();
  const float t = f.y0 + rail.top;
  const float card_top = t + kCardInset;
  const float card_h = std::max(rail.height - 4.0f, kMinCardHeight);
  const float card_bottom = card_top + card_h;

  const bool moving = s.move_drag && s.move_drag->clip_id == clip.id;
  const bool trimming = s.trim_drag && s.trim_drag->clip_id == clip.id;
  const bool editing = s.edit_drag && s.edit_drag->id == cid;
  const CardShift shift = card_shift(f, clip);
  const float x = frame_x(f, static_cast<double>(clip.start_frame)) + shift.dx;
  const float width = std::max(s.px_per_frame * static_cast<float>(clip.duration_frames) + shift.dw, kMinCardWidth);
  const float right = x + width;
  const ImVec2 cmin(x, card_top), cmax(right, card_bottom);

  // A card out of view is skipped unless one of its regions holds the pointer's press.
  const bool visible = rects_overlap(cmin, cmax, f.vis_min, f.vis_max);
  // Gives short names such as "trim" an id of their own for each clip. Each way out of the
  // function must pop it again.
  ImGui::PushID(cid.data(), cid.data() + cid.size());
  if (!visible && !moving && !trimming && !editing) {
    // ImGui drops the press of an item that is not submitted, so a held card has to go on. The ids
    // are compared inside the pushed scope, where they equal those that interact makes; a new
    // region in this function needs its name in this list as well.
    const ImGuiID active = ImGui::GetActiveID();
    bool held = false;
    if (active != 0)
      for (const char* r : {"clip_vol", "trim", "clip", "head", "fade_in", "fade_out"})
        held = held || active == ImGui::GetID(r);
    if (!held) {
      ImGui::PopID();
      return;
    }
  }

  const bool sound = model::is_sound_track(track.kind);
  const CardLook look = card_look(clip, track.kind);
  // Stays null for a clip without a media source, or when its media is not in the input list. The
  // card then has no thumbnail, and draw_waveform turns to the title text.
  const model::MediaItem* item = nullptr;
  if (const auto* m = std::get_if<model::clip_source::Media>(&clip.source)) {
    auto it = f.media.find(m->media_id.str());
    if (it != f.media.end()) item = it->second;
  }

  ImDrawList* dl = f.dl;
  dl->AddRectFilled(cmin, cmax, card_fill(look), 4.0f);
  dl->PushClipRect(ImVec2(x + 1.0f, card_top + 1.0f), ImVec2(right - 1.0f, card_bottom - 1.0f), true);

  if (track.kind == TrackKind::Video && item) {
    // The clip's first frame, by the cut's rule (its in-point, whatever its speed).
    const double first_secs =
        static_cast<double>(ov_engine::cut::first_source_frame(clip)) / std::max(s.fps, 1e-9);
    // Until the cache has the picture, the card keeps its plain fill, and the request is made
    // again in the next frame.
    if (auto tex = s.previews->thumbnail(f.in.project_root, item->rel_path, first_secs)) {
      // A 16:9 tile as high as the card, but at least 48 wide: a height of 42 gives about 75. The
      // same picture repeats along the card, and tiles outside the view are left out because a
      // long clip can have very many.
      const float tile = std::max(card_h * 16.0f / 9.0f, 48.0f);
      const float vis_right = std::min(right, f.vis_max.x);
      for (float tx = x; tx < right; tx += tile + 1.0f) {
        if (tx + tile < f.vis_min.x) continue;
        if (tx > vis_right) break;
        dl->AddImage(tex->id, ImVec2(tx, card_top), ImVec2(tx + tile, card_bottom), ImVec2(0, 0), ImVec2(1, 1),
                     IM_COL32(255, 255, 255, 210));
      }
      dl->AddRectFilled(ImVec2(x, card_top), ImVec2(right, card_top + 17.0f), IM_COL32(10, 12, 16, 178));
    }
  }

  // The stored gain, or where a drag of the line has it now.
  const float vol_range = volume_line(card_top, card_bottom, 0.0).range;
  const bool vol_dragging = s.volume_drag && s.volume_drag->clip_id == clip.id;
  const double shown_db =
      vol_dragging ? dragged_db(s.volume_drag->db_at_start, s.volume_drag->dy, vol_range) : clip.gain_db;
  VolumeLine vol = volume_line(card_top, card_bottom, shown_db);
  if (sound) {
    const model::MediaItem* wave_item = item;
    draw_waveform(f, clip, track, rail.expanded, x, right, card_top, card_bottom, wave_item);
    const ImU32 col = rail.expanded ? IM_COL32(244, 244, 244, 215) : IM_COL32(244, 244, 244, 110);
    dl->AddLine(ImVec2(x + 2.0f, vol.y), ImVec2(right - 2.0f, vol.y), col, rail.expanded ? 1.4f : 0.9f);
  }

  add_text(dl, f.prop, 10.5f, ImVec2(x + 6.0f, card_top + 3.0f), rgba(0xecececff), card_label(clip));
  draw_card_tags(f, clip, track, item, look, right, card_top);

  // The fades: the card darkens towards its faded ends, a line rising from silence to full. A
  // fade being dragged shows its new length.
  int64_t fade_in = clip.fade_in_frames, fade_out = clip.fade_out_frames;
  // Uses the same rounding and limits as edit_command, so the shown fade is the one that will be
  // sent. `editing` compares just the id and is true for other kinds of drag on this clip too,
  // hence the checks of the kind.
  if (editing && s.edit_drag) {
    const int64_t n = round_frames(static_cast<double>(s.edit_drag->dx) / s.px_per_frame);
    if (s.edit_drag->kind == EditDragKind::FadeIn)
      fade_in = std::clamp<int64_t>(fade_in + n, 0, std::max<int64_t>(clip.duration_frames - fade_out, 0));
    if (s.edit_drag->kind == EditDragKind::FadeOut)
      fade_out = std::clamp<int64_t>(fade_out - n, 0, std::max<int64_t>(clip.duration_frames - fade_in, 0));
  }
  // A fade can be wider than the card while a trim is making the card narrower; it is held to the
  // card's width.
  const float fi_px = std::min(s.px_per_frame * static_cast<float>(fade_in), width);
  const float fo_px = std::min(s.px_per_frame * static_cast<float>(fade_out), width);
  if (fi_px > 0.0f) {
    dl->AddTriangleFilled(ImVec2(x, card_top), ImVec2(x + fi_px, card_top), ImVec2(x, card_bottom),
                          IM_COL32(0, 0, 0, 120));
    dl->AddLine(ImVec2(x, card_bottom), ImVec2(x + fi_px, card_top), rgba(0xecececff), 1.2f);
  }
  if (fo_px > 0.0f) {
    dl->AddTriangleFilled(ImVec2(right - fo_px, card_top), ImVec2(right, card_top), ImVec2(right, card_bottom),
                          IM_COL32(0, 0, 0, 120));
    dl->AddLine(ImVec2(right - fo_px, card_top), ImVec2(right, card_bottom), rgba(0xecececff), 1.2f);
  }
  if (editing && s.edit_drag && f.edit_frames != 0 && s.edit_drag->kind == EditDragKind::Slip) {
    // The sign is turned as in the slip's command, so the label shows the amount that is sent:
    // five frames to the right read "Slip -5".
    const std::string label = fmt::format("Slip {:+}", -f.edit_frames);
    add_text(dl, f.mono, 10.0f, ImVec2(x + 6.0f, card_bottom - 14.0f), rgba(0xba8c44ff), label);
  }
  dl->PopClipRect();

  const bool selected = s.clip_selected(cid);
  bool marked = false;
  if (s.marquee) {
    // The marquee is stored relative to the content's origin, so it stays with the content when
    // the area scrolls. Its corners keep the order of the drag, and min and max put them right
    // when it runs left or up.
    const ImVec2 mmin(f.x0 + std::min(s.marquee->x0, s.marquee->x1), f.y0 + std::min(s.marquee->y0, s.marquee->y1));
    const ImVec2 mmax(f.x0 + std::max(s.marquee->x0, s.marquee->x1), f.y0 + std::max(s.marquee->y0, s.marquee->y1));
    // Lights up the cards the marquee touches without choosing them. draw_lanes runs after the
    // cards and makes the choice on release.
    marked = rects_overlap(cmin, cmax, mmin, mmax);
  }
  const bool lit = selected || marked;
  dl->AddRect(cmin, cmax, lit ? rgba(0xced2daff) : card_outline(look), 4.0f, 0, lit ? 1.6f : 1.0f);
  if (track.muted) dl->AddRectFilled(cmin, cmax, IM_COL32(10, 10, 12, 145), 4.0f);
  // A clip switched off stays where it is, dimmed: neither seen nor heard.
  if (!clip.enabled) {
    dl->AddRectFilled(cmin, cmax, IM_COL32(10, 10, 12, 165), 4.0f);
    record("disabled:", cid, cmin, cmax);
  }
  if (track.locked) draw_locked(dl, cmin, cmax);
  record("card:", cid, cmin, cmax);

  // ---- Gestures: fade handles, volume handle, edges, body ----
  const Mods mods = mods_now();
  // The width of an edge handle: 30% of a narrow card, at most 8 points, so a 20-point card has
  // 6-point edges and keeps 8 for its body if both are there.
  const float zone = std::min(width * 0.3f, 8.0f);
  // Narrower cards have no fade handles, which leaves their edges and body within reach. The width
  // also guarantees that the limits of the clamps below are in the right order.
  if (width > 30.0f) {
    constexpr float kHandle = 10.0f;
    // The handle sits where the fade ends but stays wholly inside the card: without a fade its
    // centre is 5 points from the edge.
    const float hx_in = std::clamp(x + fi_px, x + kHandle / 2.0f, right - kHandle / 2.0f);
    const float hx_out = std::clamp(right - fo_px, x + kHandle / 2.0f, right - kHandle / 2.0f);
    for (const bool in : {true, false}) {
      const float hx = in ? hx_in : hx_out;
      const ImVec2 hmin(hx - kHandle / 2.0f, card_top), hmax(hx + kHandle / 2.0f, card_top + kHandle);
      const EditDragKind kind = in ? EditDragKind::FadeIn : EditDragKind::FadeOut;
      Gesture g = interact(in ? "fade_in" : "fade_out", hmin, hmax, /*drag_only=*/true);
      record(in ? "fade_in:" : "fade_out:", cid, hmin, hmax);
      if (g.drag_started) start_edit(f, kind, cid);
      follow_edit(f, g, kind, cid);
      const bool shown = g.hovered || (in ? fi_px > 0.0f : fo_px > 0.0f) ||
                         ImGui::IsMouseHoveringRect(cmin, cmax);
      if (shown)
        dl->AddRectFilled(ImVec2(hx - 3.0f, card_top + 1.0f), ImVec2(hx + 3.0f, card_top + 7.0f),
                          g.hovered ? rgba(0xecececff) : rgba(0x9e9e9eff), 1.0f);
      if (g.hovered) ImGui::SetTooltip("%s", in ? "Drag to fade in" : "Drag to fade out");
    }
  }

  if (sound && rail.expanded && width > 30.0f) {
    const ImVec2 hmin(x + 6.0f, vol.y - 5.0f), hmax(right - 10.0f, vol.y + 5.0f);
    Gesture g = interact("clip_vol", hmin, hmax, /*drag_only=*/true);
    record("vol:", cid, hmin, hmax);
    // Keeps the gain at the press. The new gain is worked out from that and the total movement, so
    // no rounding builds up over a long drag.
    if (g.drag_started) s.volume_drag = VolumeDrag{clip.id, clip.gain_db, 0.0f};
    if (g.dragged && s.volume_drag && s.volume_drag->clip_id == clip.id) s.volume_drag->dy += g.delta.y;
    if (g.drag_stopped) {
      // One command for the whole drag, and none when it ends where it began.
      std::optional<VolumeDrag> d = std::move(s.volume_drag);
      // Moving out of an optional leaves it engaged, so it has to be reset for the drag to count
      // as over.
      s.volume_drag.reset();
      if (d && d->clip_id == clip.id) {
        const double db = dragged_db(d->db_at_start, d->dy, vol_range);
        if (db != clip.gain_db) f.out.push_back(BinAction::core(cmd::SetClipGain{clip.id, db}));
      }
    }
    if (g.hovered || g.dragged) {
      // shown_db was worked out before this frame's movement was added, so the label agrees with
      // the line already painted.
      const std::string label = format_db(static_cast<float>(shown_db));
      const ImVec2 sz = text_size(f.mono, 9.0f, label);
      dl->PushClipRect(cmin, cmax, true);
      add_text(dl, f.mono, 9.0f, ImVec2(right - 6.0f - sz.x, vol.y - 9.0f), rgba(0xecececff), label);
      dl->PopClipRect();
    }
  }

  // The start edge: a ripple's handle, there while the Ripple tool or Alt is on (or while it
  // is dragged).
  const bool head_dragged = editing && s.edit_drag->kind == EditDragKind::RippleStart;
  float body_left = x;
  // The second condition keeps the region alive when Alt is let go during the drag, which would
  // otherwise be cut off.
  if (rippling(s, mods) || head_dragged) {
    const ImVec2 hmin(x, card_top), hmax(x + zone, card_bottom);
    // The body starts after the handle, so the two regions don't overlap.
    body_left = x + zone;
    Gesture g = interact("head", hmin, hmax);
    record("head:", cid, hmin, hmax);
    if (g.drag_started) {
      s.select_clip(clip.id);
      f.out.push_back(BinAction::selection_changed());
      start_edit(f, EditDragKind::RippleStart, cid);
    }
    follow_edit(f, g, EditDragKind::RippleStart, cid);
    if (g.hovered || head_dragged)
      dl->AddRectFilled(ImVec2(hmin.x + 1.5f, hmin.y + 1.5f), ImVec2(hmax.x - 1.5f, hmax.y - 1.5f),
                        rgba(0xba8c44ff), 2.0f);
  }

  {
    const ImVec2 tmin(right - zone, card_top), tmax(right, card_bottom);
    Gesture g = interact("trim", tmin, tmax);
    record("trim:", cid, tmin, tmax);
    const bool ripple_end = editing && s.edit_drag->kind == EditDragKind::RippleEnd;
    if (g.drag_started) {
      s.select_clip(clip.id);
      f.out.push_back(BinAction::selection_changed());
      // Whether this is a ripple or a plain trim is settled when the drag starts. Pressing or
      // letting go of Alt later does not change it.
      if (rippling(s, mods)) start_edit(f, EditDragKind::RippleEnd, cid);
      else s.trim_drag = ClipDrag{clip.id, 0.0f};
    }
    follow_edit(f, g, EditDragKind::RippleEnd, cid);
    if (g.dragged && s.trim_drag && s.trim_drag->clip_id == clip.id) s.trim_drag->dx += g.delta.x;
    if (g.drag_stopped) {
      std::optional<ClipDrag> d = std::move(s.trim_drag);
      s.trim_drag.reset();
      // Empty after a ripple of this edge, whose command follow_edit has already sent.
      if (d && d->clip_id == clip.id) {
        // At 3 points a frame, a drag of -24 points is -8 frames. A 10-frame clip would be left
        // with 2, so the command asks for the minimum of 4. A drag that rounds to zero frames
        // sends nothing.
        const int64_t delta = round_frames(static_cast<double>(d->dx) / s.px_per_frame);
        if (delta != 0)
          f.out.push_back(BinAction::core(
              cmd::TrimClip{clip.id, std::max<int64_t>(clip.duration_frames + delta, 4), std::nullopt}));
      }
    }
    if (g.hovered || trimming || ripple_end)
      dl->AddRectFilled(ImVec2(tmin.x + 1.5f, tmin.y + 1.5f), ImVec2(tmax.x - 1.5f, tmax.y - 1.5f),
                        rippling(s, mods) || ripple_end ? rgba(0xba8c44ff) : rgba(0x4c7eb8ff), 2.0f);
  }

  {
    const ImVec2 bmin(body_left, card_top), bmax(right - zone, card_bottom);
    Gesture g = interact("clip", bmin, bmax);
    record("clip:", cid, bmin, bmax);
    if (g.clicked) {
      if (mods.ctrl) s.toggle_clip(clip.id);
      else s.select_clip(clip.id);
      f.out.push_back(BinAction::selection_changed());
    }
    if (g.drag_started) {
      // Slip is tested before slide, so with the Slide tool on, Alt+Shift still slips. Like the
      // edge's ripple, the choice is made once, at the start of the drag.
      const bool slip = s.tool == EditTool::Slip || (mods.alt && mods.shift);
      const bool slide = !slip && (s.tool == EditTool::Slide || (mods.alt && mods.ctrl));
      // A drag on a chosen clip moves every chosen clip; on another, that clip alone.
      if (!s.clip_selected(cid) || slip || slide) s.select_clip(clip.id);
      f.out.push_back(BinAction::selection_changed());
      if (slip) start_edit(f, EditDragKind::Slip, cid);
      else if (slide) start_edit(f, EditDragKind::Slide, cid);
      else s.move_drag = ClipDrag{clip.id, 0.0f};
    }
    // At most one of the two acts, because follow_edit compares the kind; for a plain move neither
    // does.
    follow_edit(f, g, EditDragKind::Slip, cid);
    follow_edit(f, g, EditDragKind::Slide, cid);
    // plan_drags has already run in this frame, so this movement shows and snaps in the next one.
    if (g.dragged && s.move_drag && s.move_drag->clip_id == clip.id) s.move_drag->dx += g.delta.x;
    if (g.drag_stopped) {
      std::optional<ClipDrag> d = std::move(s.move_drag);
      s.move_drag.reset();
      if (d && d->clip_id == clip.id) {
        // Taken from x, the drawn place, which already includes any snapping; the clip lands where
        // it was seen. With the content at 100, a card at 400 and 3 points a frame, the start is
        // frame 100. Places before frame 0 become 0.
        const int64_t start =
            std::max<int64_t>(round_frames(static_cast<double>((x - f.content_left) / s.px_per_frame)), 0);
        if (start != clip.start_frame) {
          // Every chosen clip gets the dragged clip's difference in frames, so their distances are
          // kept. move_group comes from this frame's plan and is still valid after the drag was
          // cleared above.
          if (f.move_group)
            f.out.push_back(BinAction::core(cmd::MoveClips{selected_clips(s, f.in.clips), start - clip.start_frame}));
          else
            f.out.push_back(BinAction::core(cmd::MoveClip{clip.id, start}));
        }
      }
    }
  }
  ImGui::PopID();
}

// The cut between two clips that meet: a drag rolls it, a click chooses it (for a transition).
// There while no ripple is on, before the cards' own edges so that it takes the pointer first.
void cut_zone(Frame& f, const model::Clip& out, const model::Clip& in, float card_top, float card_bottom) {
  auto& s = f.state;
  const std::string& cid = out.id.str();
  const CardShift shift = card_shift(f, out);
  // Adds the outgoing card's preview shift, so the handle stays under the pointer during a roll.
  const float cx = frame_x(f, static_cast<double>(clip_end(out))) + shift.dx + shift.dw;
  const bool rolling = s.edit_drag && s.edit_drag->kind == EditDragKind::Roll && s.edit_drag->id == cid;
  // Eight points wide around the cut. It begins 10 points below the card's top, the height of the
  // fade handles, because it takes the pointer before them and would otherwise cover those at the
  // corners.
  const ImVec2 zmin(cx - 4.0f, card_top + 10.0f), zmax(cx + 4.0f, card_bottom);
  // A roll in progress goes on outside the view, since leaving its region out would end the drag.
  if (!rolling && !rects_overlap(zmin, zmax, f.vis_min, f.vis_max)) return;
  ImGui::PushID(cid.data(), cid.data() + cid.size());
  Gesture g = interact("cut", zmin, zmax);
  record("cut:", cid, zmin, zmax);
  if (g.clicked) {
    s.clear_selection();
    s.selected_cut = CutPoint{out.id, in.id};
    f.out.push_back(BinAction::selection_changed());
  }
  if (g.drag_started) {
    s.clear_selection();
    s.selected_cut = CutPoint{out.id, in.id};
    start_edit(f, EditDragKind::Roll, cid);
  }
  follow_edit(f, g, EditDragKind::Roll, cid);
  // Read after the click and the drag start were handled, so a newly chosen cut lights up in the
  // same frame.
  const bool chosen = s.selected_cut && s.selected_cut->from == out.id && s.selected_cut->to == in.id;
  if (g.hovered || rolling || chosen) {
    f.dl->AddRectFilled(ImVec2(cx - 1.5f, card_top), ImVec2(cx + 1.5f, card_bottom),
                        chosen ? rgba(0xecececff) : rgba(0x4c7eb8ff));
    if (g.hovered) ImGui::SetTooltip("Drag to roll the cut; click to choose it");
  }
  ImGui::PopID();
}

// A transition at its cut: a box over the two clips' meeting, a click chooses it, its edges
// drag its length, a right click offers to remove it.
void transition_box(Frame& f, const model::Transition& tr, const model::Clip& out, float card_top,
                    float card_bottom) {
  auto& s = f.state;
  const std::string& id = tr.id.str();
  // Starts as the stored length and, during a drag of an edge, becomes the length edit_command
  // would send: twice the movement for a centred transition and at least 1 frame.
  int64_t duration = tr.duration_frames;
  const bool held = s.edit_drag && s.edit_drag->id == id;
  if (held) {
    const int64_t n = round_frames(static_cast<double>(s.edit_drag->dx) / s.px_per_frame);
    const int64_t per_edge = tr.alignment == model::TransitionAlignment::Center ? 2 : 1;
    duration = std::max<int64_t>(
        duration + (s.edit_drag->kind == EditDragKind::TransitionEnd ? n : -n) * per_edge, 1);
  }
  const model::TransitionSpan span = model::transition_span(tr.alignment, duration);
  const int64_t cut = clip_end(out);
  const float x0 = frame_x(f, static_cast<double>(cut - span.before));
  // A short transition at a low zoom still gets 6 points, enough to see and to hit.
  const float x1 = std::max(frame_x(f, static_cast<double>(cut + span.after)), x0 + 6.0f);
  // The box takes the lower 55% of the card, so the labels and fade handles at the top stay free.
  const float top = card_top + (card_bottom - card_top) * 0.45f;
  const ImVec2 bmin(x0, top), bmax(x1, card_bottom - 1.0f);
  if (!held && !rects_overlap(bmin, bmax, f.vis_min, f.vis_max)) return;
  ImGui::PushID(id.data(), id.data() + id.size());
  // At most a third of the box for each edge, so the body keeps at least a third: a 6-point box is
  // split 2, 2, 2.
  const float edge = std::min(5.0f, (x1 - x0) / 3.0f);
  // An edge fixed to the cut can't be dragged: a transition that starts at the cut has no left
  // handle, and one that ends there has no right one. A centred one has both.
  const bool left_edge = tr.alignment != model::TransitionAlignment::StartAtCut;
  const bool right_edge = tr.alignment != model::TransitionAlignment::EndAtCut;
  if (left_edge) {
    const ImVec2 emin(x0, top), emax(x0 + edge, bmax.y);
    Gesture g = interact("tr_in", emin, emax);
    record("transition_in:", id, emin, emax);
    if (g.drag_started) start_edit(f, EditDragKind::TransitionStart, id);
    follow_edit(f, g, EditDragKind::TransitionStart, id);
  }
  if (right_edge) {
    const ImVec2 emin(x1 - edge, top), emax(x1, bmax.y);
    Gesture g = interact("tr_out", emin, emax);
    record("transition_out:", id, emin, emax);
    if (g.drag_started) start_edit(f, EditDragKind::TransitionEnd, id);
    follow_edit(f, g, EditDragKind::TransitionEnd, id);
  }
  const ImVec2 imin(left_edge ? x0 + edge : x0, top), imax(right_edge ? x1 - edge : x1, bmax.y);
  Gesture g = interact("tr_body", imin, imax);
  record("transition:", id, bmin, bmax);
  const bool chosen = s.selected_transition && *s.selected_transition == tr.id;
  if (g.clicked) {
    s.clear_selection();
    s.selected_transition = tr.id;
    f.out.push_back(BinAction::selection_changed());
  }
  // Refers to the body region submitted last, so the edges don't answer a right click. No other
  // item may be placed between that region and this test.
  if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
    s.clear_selection();
    s.selected_transition = tr.id;
    // Just noted here, since this code runs inside pushed ids; context_menu opens the popup later
    // from the scope that also draws it.
    f.menu = Frame::Menu::Transition;
  }
  ImDrawList* dl = f.dl;
  dl->AddRectFilled(bmin, bmax, IM_COL32(38, 52, 72, 225), 3.0f);
  dl->AddLine(ImVec2(x0 + 1.0f, bmax.y - 1.0f), ImVec2(x1 - 1.0f, top + 1.0f), rgba(0x9e9e9eff), 1.0f);
  dl->AddLine(ImVec2(x0 + 1.0f, top + 1.0f), ImVec2(x1 - 1.0f, bmax.y - 1.0f), rgba(0x9e9e9eff), 1.0f);
  dl->AddRect(bmin, bmax, chosen || g.hovered ? rgba(0xecececff) : rgba(0x4c7eb8ff), 3.0f, 0, chosen ? 1.6f : 1.0f);
  if (g.hovered) {
    const char* name = tr.kind == model::TransitionKind::DipToBlack     ? "Dip to black"
                       : tr.kind == model::TransitionKind::EqualPower   ? "Crossfade (equal power)"
                       : tr.kind == model::TransitionKind::ConstantGain ? "Crossfade (constant gain)"
                                                                        : "Dissolve";
    ImGui::SetTooltip("%s, %lld frames", name, static_cast<long long>(duration));
  }
  ImGui::PopID();
}

// A small square toggle of a rail's header; returns whether it was clicked.
bool header_toggle(Frame& f, const char* id_salt, const char* name, const std::string& tid, ImVec2 min, bool on,
                   ImU32 on_color, const char* tip, const std::function<void(ImVec2, ImVec2, ImU32)>& glyph) {
  // The fixed 14-point square is what draw_padlock and draw_link place their strokes by; another
  // size would need new offsets there.
  const ImVec2 max(min.x + 14.0f, min.y + 14.0f);
  Gesture g = interact(id_salt, min, max);
  record(name, tid, min, max);
  ImDrawList* dl = f.dl;
  if (on) dl->AddRectFilled(min, max, on_color, 3.0f);
  else if (g.hovered) dl->AddRectFilled(min, max, rgba(0x212121ff), 3.0f);
  glyph(min, max, on ? rgba(0x0d0d0dff) : (g.hovered ? rgba(0xecececff) : rgba(0x6b6b6bff)));
  if (g.hovered) ImGui::SetTooltip("%s", tip);
  return g.clicked;
}

void draw_padlock(ImDrawList* dl, ImVec2 min, ImVec2 , ImU32 col) {
  dl->AddRectFilled(ImVec2(min.x + 3.5f, min.y + 6.5f), ImVec2(min.x + 10.5f, min.y + 11.5f), col, 1.0f);
  // Screen y grows downwards, so the half turn from pi to two pi is the upper one: the shackle
  // above the body.
  dl->PathArcTo(ImVec2(min.x + 7.0f, min.y + 6.0f), 2.6f, IM_PI, 2.0f * IM_PI, 8);
  dl->PathStroke(col, 0, 1.4f);
}

void draw_link(ImDrawList* dl, ImVec2 min, ImVec2, ImU32 col) {
  dl->AddCircle(ImVec2(min.x + 5.0f, min.y + 7.0f), 2.8f, col, 10, 1.3f);
  dl->AddCircle(ImVec2(min.x + 9.0f, min.y + 7.0f), 2.8f, col, 10, 1.3f);
}

void draw_letter(Frame& f, ImVec2 min, ImVec2 max, ImU32 col, std::string_view letter) {
  const ImVec2 sz = text_size(f.prop, 10.0f, letter);
  add_text(f.dl, f.prop, 10.0f, ImVec2((min.x + max.x - sz.x) / 2.0f, (min.y + max.y - sz.y) / 2.0f), col, letter);
}

// The rail header's editing controls: lock, sync lock, and on sound rails solo and gain.
void draw_header_controls(Frame& f, const model::Track& track, float row_top) {
  // Everything is placed from f.x0, which lets draw_rail move the whole group sideways for a short
  // rail. The toggles start at 24, 40 and 56 points and the gain field at 73, ending at 106.
  auto& s = f.state;
  const std::string& tid = track.id.str();
  float x = f.x0 + 24.0f;
  if (header_toggle(f, "trk_lock", "lock:", tid, ImVec2(x, row_top), track.locked, rgba(0xc45252ff),
                    track.locked ? "Locked: no edit changes this track. Click to unlock"
                                 : "Lock the track against edits",
                    [&](ImVec2 a, ImVec2 b, ImU32 c) { draw_padlock(f.dl, a, b, c); }))
    f.out.push_back(BinAction::core(cmd::SetTrackLocked{track.id, !track.locked}));
  x += 16.0f;
  if (header_toggle(f, "trk_sync", "sync:", tid, ImVec2(x, row_top), track.sync_lock, rgba(0x4c7eb8ff),
                    track.sync_lock ? "Sync lock on: ripples elsewhere move this track too. Click to turn off"
                                    : "Sync lock off: ripples elsewhere leave this track. Click to turn on",
                    [&](ImVec2 a, ImVec2 b, ImU32 c) { draw_link(f.dl, a, b, c); }))
    f.out.push_back(BinAction::core(cmd::SetTrackSyncLock{track.id, !track.sync_lock}));
  x += 16.0f;
  // Other rails have no level or pan, so their header ends after the two locks.
  if (!model::is_sound_track(track.kind)) return;
  if (header_toggle(f, "trk_solo", "solo:", tid, ImVec2(x, row_top), track.solo, rgba(0xba8c44ff),
                    track.solo ? "Soloed: the preview plays only soloed tracks. Click to unsolo"
                               : "Solo: hear only this track in the preview (exports are unchanged)",
                    [&](ImVec2 a, ImVec2 b, ImU32 c) { draw_letter(f, a, b, c, "S"); }))
    f.out.push_back(BinAction::core(cmd::SetTrackSolo{track.id, !track.solo}));
  x += 17.0f;
  // The track's level: dragged sideways, a quarter dB a point; sent when let go. A double
  // click sets 0 dB.
  const ImVec2 gmin(x, row_top), gmax(f.x0 + 106.0f, row_top + 14.0f);
  ImGui::PushID(tid.data(), tid.data() + tid.size());
  Gesture g = interact("trk_gain", gmin, gmax);
  ImGui::PopID();
  record("gain:", tid, gmin, gmax);
  // Steps of a quarter dB: from -3 dB a drag of 5 points gives -1.75. The sum is rounded as a
  // whole, so a stored gain between steps moves onto the grid once it is dragged. Inside this
  // function the name hides the file's dragged_db for clip volume lines.
  auto dragged_db = [&](float dx) {
    return std::clamp(std::round((track.gain_db + static_cast<double>(dx) * 0.25) * 4.0) / 4.0,
                      model::kClipGainMinDb, model::kClipGainMaxDb);
  };
  if (g.drag_started) start_edit(f, EditDragKind::TrackGain, tid);
  // Tested after start_edit, so the frame that starts the drag counts its own movement.
  const bool mine = s.edit_drag && s.edit_drag->kind == EditDragKind::TrackGain && s.edit_drag->id == tid;
  if (g.dragged && mine) s.edit_drag->dx += g.delta.x;
  if (g.drag_stopped && mine) {
    const double db = dragged_db(s.edit_drag->dx);
    s.edit_drag.reset();
    if (db != track.gain_db) f.out.push_back(BinAction::core(cmd::SetTrackGain{track.id, db}));
  }
  // Not sent at 0 dB already, where it would change nothing.
  if (g.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && track.gain_db != 0.0)
    f.out.push_back(BinAction::core(cmd::SetTrackGain{track.id, 0.0}));
  // `mine` was set before the drag could end in this frame, so the optional must be tested again;
  // after the release the stored gain is shown until the command has changed it.
  const double shown = mine && s.edit_drag ? dragged_db(s.edit_drag->dx) : track.gain_db;
  if (g.hovered || mine) f.dl->AddRectFilled(gmin, gmax, rgba(0x212121ff), 3.0f);
  const std::string label = fmt::format("{:+.1f}", shown);
  const ImVec2 sz = text_size(f.mono, 9.5f, label);
  add_text(f.dl, f.mono, 9.5f, ImVec2(gmax.x - 2.0f - sz.x, (gmin.y + gmax.y - sz.y) / 2.0f),
           shown == 0.0 ? rgba(0x6b6b6bff) : rgba(0xecececff), label);
  if (g.hovered) ImGui::SetTooltip("Track gain %+.1f dB: drag sideways to change, double-click for 0 dB", shown);

  // The track's pan beside it: dragged sideways, a step a point; sent when let go. A double
  // click centres it.
  const ImVec2 pmin(gmax.x + 2.0f, row_top), pmax(f.x0 + kHeaderWidth - 2.0f, row_top + 14.0f);
  ImGui::PushID(tid.data(), tid.data() + tid.size());
  Gesture p = interact("trk_pan", pmin, pmax);
  ImGui::PopID();
  record("pan:", tid, pmin, pmax);
  auto dragged_pan = [&](float dx) {
    // Whole steps within the pan limits: from 0, a drag of 12.4 points gives 12.
    return std::clamp(std::round(track.pan + static_cast<double>(dx)), model::kPanLeft, model::kPanRight);
  };
  if (p.drag_started) start_edit(f, EditDragKind::TrackPan, tid);
  // The gain and pan fields share the state's one edit_drag, and the kind tells which of them a
  // drag on this track belongs to.
  const bool panning = s.edit_drag && s.edit_drag->kind == EditDragKind::TrackPan && s.edit_drag->id == tid;
  if (p.dragged && panning) s.edit_drag->dx += p.delta.x;
  if (p.drag_stopped && panning) {
    const double pan = dragged_pan(s.edit_drag->dx);
    s.edit_drag.reset();
    if (pan != track.pan) f.out.push_back(BinAction::core(cmd::SetTrackPan{track.id, pan}));
  }
  if (p.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && track.pan != 0.0)
    f.out.push_back(BinAction::core(cmd::SetTrackPan{track.id, 0.0}));
  const double pan_shown = panning && s.edit_drag ? dragged_pan(s.edit_drag->dx) : track.pan;
  if (p.hovered || panning) f.dl->AddRectFilled(pmin, pmax, rgba(0x212121ff), 3.0f);
  const std::string pan_label = pan_text(pan_shown);
  const ImVec2 psz = text_size(f.mono, 9.5f, pan_label);
  add_text(f.dl, f.mono, 9.5f, ImVec2(pmax.x - 1.0f - psz.x, (pmin.y + pmax.y - psz.y) / 2.0f),
           pan_shown == 0.0 ? rgba(0x6b6b6bff) : rgba(0xecececff), pan_label);
  if (p.hovered) ImGui::SetTooltip("Track pan %s: drag sideways to change, double-click to centre", pan_label.c_str());
}

void draw_rail(Frame& f, const RailLayout& rail, size_t index, std::span<const model::Clip* const> clips,
               const std::unordered_map<std::string_view, std::vector<const model::Transition*>>& transitions) {
  // Draws the background, then the header, then what lies on the cuts, then the cards. `index`
  // only alternates the row colours; `clips` must hold this rail's clips, as the gap and cut
  // lookups don't check the track.
  auto& s = f.state;
  const model::Track& track = f.in.tracks[rail.track];
  const std::string& tid = track.id.str();
  const float t = f.y0 + rail.top;
  const float b = t + rail.height;
  const float c = (t + b) / 2.0f;
  ImDrawList* dl = f.dl;
  const Rgb kc = kind_color(track.kind);
  // Rails tall enough carry their controls on a second row; short ones on the name's row.
  const bool two_rows = rail.height >= 38.0f;
  // The middle of the name's row: 11 points below the top when there are two rows, or else the
  // middle of the rail.
  const float row1 = two_rows ? t + 11.0f : c;

  dl->AddRectFilled(ImVec2(f.content_left, t), ImVec2(f.content_left + f.layout.content_width, b),
                    index % 2 == 0 ? rgba(0x0f0f11ff) : rgba(0x121215ff));
  dl->AddLine(ImVec2(f.x0, b), ImVec2(f.x1, b), rgba(0x222222ff), 0.8f);
  dl->AddRectFilled(ImVec2(f.x0, t), ImVec2(f.x0 + 2.5f, b), with_alpha(kc, 150));
  // The choice is stored as a track and a frame, and the gap around it is looked up in each frame.
  // The highlight therefore follows an edit that resizes the gap and goes away when a clip covers
  // the frame.
  if (s.selected_gap && s.selected_gap->track == track.id)
    if (auto gap = gap_at(clips, s.selected_gap->frame))
      dl->AddRectFilled(ImVec2(frame_x(f, static_cast<double>(gap->from)), t + kCardInset),
                        ImVec2(frame_x(f, static_cast<double>(gap->to)), b - 2.0f), IM_COL32(76, 126, 184, 70), 3.0f);

  ImGui::PushID(tid.data(), tid.data() + tid.size());
  {
    const ImVec2 emin(f.x0 + 7.0f, row1 - 8.0f), emax(emin.x + 16.0f, emin.y + 16.0f);
    Gesture g = interact("trk_expand", emin, emax);
    record("expand:", tid, emin, emax);
    const char* glyph = rail.expanded ? "\xE2\x96\xBE" : "\xE2\x96\xB8";
    const ImVec2 gs = text_size(f.prop, 11.0f, glyph);
    add_text(dl, f.prop, 11.0f, ImVec2((emin.x + emax.x - gs.x) / 2.0f, (emin.y + emax.y - gs.y) / 2.0f),
             g.hovered ? rgba(0xecececff) : rgba(0x6b6b6bff), glyph);
    if (g.clicked) {
      // The layout for this frame is already made, so the rail changes its height in the next one.
      if (auto it = s.expanded_rails.find(tid); it != s.expanded_rails.end())
        s.expanded_rails.erase(it);
      else
        s.expanded_rails.insert(tid);
    }
  }
  {
    const ImU32 name_col = track.muted ? rgba(0x6b6b6bff)
                                       : (track.kind == TrackKind::ThreeD ? rgba(0x4c7eb8ff) : rgba(0xecececff));
    const ImVec2 ns = text_size(f.prop, 11.5f, track.name);
    const float name_right = two_rows ? f.x0 + 106.0f : f.x0 + 60.0f;
    // Cuts a long name off before the next control: at 106 in front of the mute button, or at 60
    // on a short rail, where the shifted controls begin at 62.
    dl->PushClipRect(ImVec2(f.x0 + 24.0f, t), ImVec2(name_right, b), true);
    add_text(dl, f.prop, 11.5f, ImVec2(f.x0 + 25.0f, row1 - ns.y / 2.0f), name_col, track.name);
    dl->PopClipRect();
  }
  {
    const ImVec2 mmin(f.x0 + 107.0f, c - 10.0f), mmax(mmin.x + 20.0f, mmin.y + 20.0f);
    Gesture g = interact("trk_mute", mmin, mmax);
    record("mute:", tid, mmin, mmax);
    if (g.hovered) dl->AddRectFilled(mmin, mmax, rgba(0x212121ff), 3.0f);
    const ImVec2 imin(mmin.x + 3.5f, mmin.y + 3.5f), imax(imin.x + 13.0f, imin.y + 13.0f);
    ov_app::icons::paint_icon(dl, imin, imax, rail_icon(track.kind),
                              track.muted ? rgba(0x6b6b6bff) : with_alpha(kc, 255));
    if (track.muted)
      dl->AddLine(ImVec2(imin.x - 1.0f, imax.y + 1.0f), ImVec2(imax.x + 1.0f, imin.y - 1.0f), rgba(0xc45252ff), 1.5f);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", track.muted ? "Click to enable rail" : "Click to disable / mute rail");
    if (g.clicked) f.out.push_back(BinAction::core(cmd::SetTrackMuted{track.id, !track.muted}));
  }
  if (two_rows) {
    draw_header_controls(f, track, b - 17.0f);
  } else {
    // One row: the name gives way to the controls.
    const float saved = f.x0;
    // The controls are placed from x0, so they move right by 38, from 24 to 62. x0 must be put
    // back, because the remaining rails and the marquee measure from it.
    f.x0 = saved + 38.0f;
    draw_header_controls(f, track, c - 7.0f);
    f.x0 = saved;
  }
  ImGui::PopID();

  const float card_top = t + kCardInset;
  // The same top and height as draw_card uses, so cut handles and transition boxes line up with
  // the cards.
  const float card_bottom = card_top + std::max(rail.height - 4.0f, kMinCardHeight);
  // Transitions and cuts first: they lie over the cards' edges and take the pointer before them.
  if (auto it = transitions.find(tid); it != transitions.end()) {
    for (const model::Transition* tr : it->second)
      for (size_t i = 0; i + 1 < clips.size(); ++i)
        if (clips[i]->id == tr->from_clip_id && clips[i + 1]->id == tr->to_clip_id &&
            clip_end(*clips[i]) == clips[i + 1]->start_frame)
          transition_box(f, *tr, *clips[i], card_top, card_bottom);
  }
  const Mods mods = mods_now();
  const bool rolling = s.edit_drag && s.edit_drag->kind == EditDragKind::Roll;
  // The other tools need the cards' edges and body under the pointer, so cuts are offered for
  // Select and Roll. A roll under way keeps its handles when a modifier is pressed in the middle
  // of it.
  if ((!rippling(s, mods) && s.tool != EditTool::Slip && s.tool != EditTool::Slide) || rolling) {
    for (size_t i = 0; i + 1 < clips.size(); ++i)
      if (clip_end(*clips[i]) == clips[i + 1]->start_frame) cut_zone(f, *clips[i], *clips[i + 1], card_top, card_bottom);
  }

  // Cards come in list order, so where two overlap, the later one is painted on top while the
  // earlier one gets the pointer.
  for (const model::Clip* clip : clips) draw_card(f, *clip, track, rail);
}

// The rails' empty space: a click chooses the gap under it (or nothing), a drag draws a marquee
// that chooses the clips it touches, a right click on a gap offers to close it.
void draw_lanes(Frame& f, const std::vector<std::vector<const model::Clip*>>& by_rail) {
  // One region lies over all rails and is submitted after the cards and cuts, so it gets the
  // pointer where none of them took it.
  auto& s = f.state;
  if (f.layout.rails.empty()) return;
  const float top = f.y0 + f.layout.rails.front().top;
  const float bottom = f.y0 + f.layout.rails.back().top + f.layout.rails.back().height;
  const ImVec2 lmin(f.content_left, top), lmax(f.content_left + f.layout.content_width, bottom);
  Gesture g = interact("##lanes", lmin, lmax);
  record("lanes", "", lmin, lmax);
  const ImGuiIO& io = ImGui::GetIO();
  // The rail and frame under a point.
  auto at = [&](ImVec2 p) -> std::optional<std::pair<size_t, int64_t>> {
    // Gives nothing for a point in the space between two rails. The index is a rail's, not a
    // track's; by_rail uses the same numbering.
    for (size_t r = 0; r < f.layout.rails.size(); ++r) {
      const float t = f.y0 + f.layout.rails[r].top;
      if (p.y >= t && p.y < t + f.layout.rails[r].height)
        return std::pair{r, static_cast<int64_t>(std::floor((p.x - f.content_left) / s.px_per_frame))};
    }
    return std::nullopt;
  };
  auto choose_gap = [&](ImVec2 p) {
    // The old choice goes first, so a click in the space behind the last clip, which is no gap,
    // leaves nothing chosen.
    s.clear_selection();
    if (auto hit = at(p)) {
      if (gap_at(by_rail[hit->first], hit->second))
        s.selected_gap = GapPoint{f.in.tracks[f.layout.rails[hit->first].track].id, hit->second};
    }
  };
  if (g.clicked) {
    choose_gap(io.MousePos);
    f.out.push_back(BinAction::selection_changed());
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
    choose_gap(io.MousePos);
    if (s.selected_gap) f.menu = Frame::Menu::Gap;
  }
  if (g.drag_started) {
    // Starts from the place of the press and not from where the pointer was when movement was
    // noticed. Whether Ctrl was held is also fixed here, so letting go of it later does not change
    // the result.
    const ImVec2 from = io.MouseClickedPos[0];
    s.marquee = Marquee{from.x - f.x0, from.y - f.y0, from.x - f.x0, from.y - f.y0, io.KeyCtrl};
  }
  if (g.dragged && s.marquee) {
    s.marquee->x1 = io.MousePos.x - f.x0;
    s.marquee->y1 = io.MousePos.y - f.y0;
  }
  if (s.marquee) {
    const ImVec2 mmin(f.x0 + std::min(s.marquee->x0, s.marquee->x1), f.y0 + std::min(s.marquee->y0, s.marquee->y1));
    const ImVec2 mmax(f.x0 + std::max(s.marquee->x0, s.marquee->x1), f.y0 + std::max(s.marquee->y0, s.marquee->y1));
    f.dl->AddRectFilled(mmin, mmax, IM_COL32(76, 126, 184, 40));
    f.dl->AddRect(mmin, mmax, rgba(0x4c7eb8ff), 0.0f, 0, 1.0f);
    // The second test ends a marquee whose region lost the press without reporting a stop; it
    // would otherwise stay on screen.
    if (g.drag_stopped || !g.active) {
      // With Ctrl the chosen clips are kept and added to. A chosen cut, gap or transition is
      // dropped either way, as clips are being chosen now.
      if (!s.marquee->additive) s.clear_selection();
      s.selected_cut.reset();
      s.selected_gap.reset();
      s.selected_transition.reset();
      for (size_t r = 0; r < f.layout.rails.size(); ++r) {
        const float t = f.y0 + f.layout.rails[r].top + kCardInset;
        // The same rectangle as draw_card's, so the clips chosen are those that were lit during
        // the drag.
        const float b = t + std::max(f.layout.rails[r].height - 4.0f, kMinCardHeight);
        if (b < mmin.y || t > mmax.y) continue;
        for (const model::Clip* c : by_rail[r]) {
          const float x = frame_x(f, static_cast<double>(c->start_frame));
          const float w = std::max(s.px_per_frame * static_cast<float>(c->duration_frames), kMinCardWidth);
          // Clips already chosen are passed over, which keeps the primary clip out of
          // also_selected. The first clip found becomes primary if there is none, and the others
          // join the set.
          if (!rects_overlap(ImVec2(x, t), ImVec2(x + w, b), mmin, mmax) || s.clip_selected(c->id.str())) continue;
          if (!s.selected_clip) s.selected_clip = c->id;
          else s.also_selected.insert(c->id.str());
        }
      }
      s.marquee.reset();
      f.out.push_back(BinAction::selection_changed());
    }
  }
}

// Keys the timeline answers while no text field has the keyboard: Ctrl+T adds the default
// transition on the chosen cut; Delete closes a chosen gap or removes a chosen transition
// (chosen clips are the selection's, deleted by the program's own keys).
void timeline_keys(Frame& f) {
  auto& s = f.state;
  if (!ui::keyboard_free()) return;
  const ImGuiIO& io = ImGui::GetIO();
  // Asks for Ctrl alone, so combinations with Shift or Alt don't add a transition.
  if (io.KeyCtrl && !io.KeyShift && !io.KeyAlt && ui::key_pressed(ui::keys::letter('T'))) {
    if (auto cut = selected_cut_of(s, f.in.clips))
      f.out.push_back(BinAction::core(
          cmd::AddTransition{cut->from, cut->to, std::nullopt, std::nullopt, model::TransitionAlignment::Center}));
  }
  if (ui::key_pressed(ui::keys::Delete) && !io.KeyCtrl && !io.KeyAlt) {
    // The choice is cleared with the command, so a second press doesn't send the same request
    // again.
    if (s.selected_gap) {
      f.out.push_back(BinAction::core(cmd::CloseGap{s.selected_gap->track, s.selected_gap->frame, {}}));
      s.selected_gap.reset();
    } else if (s.selected_transition) {
      f.out.push_back(BinAction::core(cmd::RemoveTransition{*s.selected_transition}));
      s.selected_transition.reset();
    }
  }
}

// The right click's menu: close the chosen gap, or remove the chosen transition.
void context_menu(Frame& f) {
  auto& s = f.state;
  if (f.menu != Frame::Menu::None) {
    // The menu stays open for many frames but f.menu lasts for one, so what it was opened for is
    // kept in the state.
    s.context_gap = f.menu == Frame::Menu::Gap;
    // ImGui builds a popup's id from the pushed ids, so it must be opened in the same scope as the
    // BeginPopup below.
    ImGui::OpenPopup("##timeline_menu");
  }
  // EndPopup may be called only when BeginPopup returned true, hence the early return.
  if (!ImGui::BeginPopup("##timeline_menu")) return;
  if (s.context_gap) {
    // The gap may have been closed or deselected while the menu was open; the entry is then greyed
    // out, and nothing is sent.
    if (ImGui::MenuItem("Close Gap", nullptr, false, s.selected_gap.has_value()) && s.selected_gap) {
      f.out.push_back(BinAction::core(cmd::CloseGap{s.selected_gap->track, s.selected_gap->frame, {}}));
      s.selected_gap.reset();
    }
  } else if (ImGui::MenuItem("Remove Transition", nullptr, false, s.selected_transition.has_value()) &&
             s.selected_transition) {
    f.out.push_back(BinAction::core(cmd::RemoveTransition{*s.selected_transition}));
    s.selected_transition.reset();
  }
  ImGui::EndPopup();
}

}  // namespace

// Draws one frame and returns what the user asked for, in the order it happened; the timeline's
// data is not changed here. View state such as zoom, playhead, selection and running drags is kept
// in `state` between calls, so the same object has to be passed each time. Without a timeline
// nothing is drawn and the list is empty.
std::vector<BinAction> draw_timeline_view(TimelineUiState& state, ui::TextureStore& textures,
                                          const TimelineInput& in) {
  std::vector<BinAction> out;
  if (!in.timeline) return out;
  // Set before the toolbar, whose timecode is formatted with this rate.
  state.fps = timeline_rate(*in.timeline);
  // The zoom divides pointer distances throughout, so zero, a negative value or NaN is replaced
  // before anything uses it.
  if (!std::isfinite(state.px_per_frame) || state.px_per_frame <= 0.0f) state.px_per_frame = 3.0f;
  if (!std::isfinite(state.playhead_secs)) state.playhead_secs = 0.0;
  if (!state.previews) state.previews = std::make_unique<PreviewCache>();
  state.previews->begin_frame(textures);

  // Comes before the layout, so a zoom click changes the size of the cards in the same frame.
  draw_toolbar(state, in, out);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Layout layout = compute_layout(in.tracks, in.clips, state, avail.x);
  state.length_frames = layout.length_frames;
  // The guide holds for one frame: plan_drags sets it again while a moved card is snapped, and
  // without this it would stay after the drop.
  state.snap_guide.reset();

  // At least 1 point each way, because ImGui reads zero and negative child sizes as "use the space
  // that is left". EndChild must follow whatever BeginChild returns.
  ImGui::BeginChild("pro_timeline_scroll", ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  Frame f{state, in, out, layout};
  // The cursor's screen position includes the scroll offset, so all that is measured from it
  // scrolls along without further work.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  f.x0 = origin.x;
  f.y0 = origin.y;
  f.x1 = origin.x + kHeaderWidth + layout.content_width;
  f.y1 = origin.y + layout.content_height;
  f.content_left = f.x0 + kHeaderWidth;
  f.ruler_bottom = f.y0 + kRulerHeight;
  f.dl = ImGui::GetWindowDrawList();
  f.prop = theme::font(theme::FontRole::Body);
  f.mono = theme::font(theme::FontRole::Mono);
  // Pushed as an intersection with the child's own clip, so the rectangle read back next is the
  // part of the content in view. The culling of cards, ticks and markers depends on it.
  f.dl->PushClipRect(ImVec2(f.x0, f.y0), ImVec2(f.x1, f.y1), true);
  f.vis_min = f.dl->GetClipRectMin();
  f.vis_max = f.dl->GetClipRectMax();
  ui::record_rect("timeline_visible", f.vis_min, f.vis_max);
  f.playhead = playhead_frame(state);
  f.targets = snap_targets(in.clips, f.playhead);
  f.media.reserve(in.media.size());
  for (const auto& m : in.media) f.media.emplace(m.id.str(), &m);

  ImDrawList* dl = f.dl;
  dl->AddRectFilled(ImVec2(f.x0, f.y0), ImVec2(f.x1, f.y1), rgba(0x0d0d0dff), 4.0f);
  dl->AddRectFilled(ImVec2(f.x0, f.y0), ImVec2(f.x0 + kHeaderWidth, f.y1), rgba(0x131313ff));
  dl->AddLine(ImVec2(f.content_left, f.y0), ImVec2(f.content_left, f.y1), rgba(0x363636ff), 1.0f);

  // The ruler goes first because a scrub changes the playhead, which is drawn at the end of this
  // function.
  draw_ruler(f);
  draw_in_out(f);
  draw_markers(f);

  // Clips by rail, once per frame, in list order.
  std::unordered_map<std::string_view, size_t> rail_of;
  rail_of.reserve(layout.rails.size());
  // Numbers the rails from top to bottom by track id. A clip whose track has no rail finds no
  // entry below and is not drawn.
  for (size_t r = 0; r < layout.rails.size(); ++r) rail_of.emplace(in.tracks[layout.rails[r].track].id.str(), r);
  std::vector<std::vector<const model::Clip*>> by_rail(layout.rails.size());
  for (const auto& c : in.clips)
    if (auto it = rail_of.find(c.track_id.str()); it != rail_of.end()) by_rail[it->second].push_back(&c);
  // Transitions by track, for the rails that hold them.
  std::unordered_map<std::string_view, std::vector<const model::Transition*>> transitions;
  for (const auto& t : in.transitions) transitions[t.track_id.str()].push_back(&t);
  plan_drags(f);
  for (size_t r = 0; r < layout.rails.size(); ++r) draw_rail(f, layout.rails[r], r, by_rail[r], transitions);
  draw_lanes(f, by_rail);
  timeline_keys(f);
  context_menu(f);

  // Guide and playhead are painted after the rails so that they lie over the cards.
  if (state.snap_guide)
    dl->AddLine(ImVec2(*state.snap_guide, f.ruler_bottom), ImVec2(*state.snap_guide, f.y1), rgba(0xba8c44ff), 1.0f);

  const float px = frame_x(f, state.playhead_secs * state.fps);
  const ImVec2 head[5] = {ImVec2(px - 6.0f, f.y0 + 2.0f), ImVec2(px + 6.0f, f.y0 + 2.0f), ImVec2(px + 6.0f, f.y0 + 11.0f),
                          ImVec2(px, f.y0 + 18.0f), ImVec2(px - 6.0f, f.y0 + 11.0f)};
  dl->AddConvexPolyFilled(head, 5, rgba(0xc24e4eff));
  dl->AddLine(ImVec2(px, f.y0 + 17.0f), ImVec2(px, f.y1), rgba(0xc24e4eff), 1.5f);
  dl->PopClipRect();

  // The content's size is the area's, whatever the regions above left the cursor at.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(kHeaderWidth + layout.content_width, layout.content_height));
  ImGui::EndChild();
  return out;
}

}  // namespace ov_app::timeline_view
