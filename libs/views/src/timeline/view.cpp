// The timeline's frame: toolbar, then the scrolled body (ruler, rails, cards, markers, snap line,
// playhead) with its gestures. Cards outside the visible part of the scroll area are neither
// painted nor asked for thumbnails, except a card being dragged, which must keep its
// interaction alive wherever it is.
#include "ov/views/timeline/view.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ov/engine/cut.hpp"
#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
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
  bool hovered = false;
  bool active = false;
  bool clicked = false;
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  ImVec2 delta{0.0f, 0.0f};
};

// An invisible region with click and drag senses. A drag starts with the first movement of the
// pointer while pressed (and at once for `drag_only` regions), so a drag of a few points still
// counts; the frame it starts carries the whole movement since the press. A press released
// without movement is a click.
Gesture interact(const char* str_id, ImVec2 min, ImVec2 max, bool drag_only = false) {
  Gesture g;
  const ImVec2 size(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f));
  ImGui::SetCursorScreenPos(min);
  const bool pressed = ImGui::InvisibleButton(str_id, size);
  const ImGuiID id = ImGui::GetItemID();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const bool was_dragging = storage->GetBool(id, false);
  bool dragging = was_dragging;
  g.active = ImGui::IsItemActive();
  g.hovered = ImGui::IsItemHovered() || g.active;
  const ImGuiIO& io = ImGui::GetIO();
  if (g.active) {
    if (!dragging) {
      const ImVec2 total = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0.0f);
      if (drag_only || total.x != 0.0f || total.y != 0.0f) {
        dragging = true;
        g.drag_started = true;
        g.delta = drag_only ? io.MouseDelta : total;
        storage->SetBool(id, true);
      }
    } else {
      g.delta = io.MouseDelta;
    }
    g.dragged = dragging;
  }
  if (ImGui::IsItemDeactivated() || (!g.active && was_dragging)) {
    if (was_dragging) g.drag_stopped = true;
    storage->SetBool(id, false);
  }
  g.clicked = pressed && !was_dragging && !drag_only;
  return g;
}

void record(const char* prefix, const std::string& id, ImVec2 min, ImVec2 max) {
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

bool rects_overlap(ImVec2 amin, ImVec2 amax, ImVec2 bmin, ImVec2 bmax) {
  return amin.x <= bmax.x && amax.x >= bmin.x && amin.y <= bmax.y && amax.y >= bmin.y;
}

struct Frame {
  TimelineUiState& state;
  const TimelineInput& in;
  std::vector<BinAction>& out;
  const Layout& layout;
  ImDrawList* dl = nullptr;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float content_left = 0;
  float ruler_bottom = 0;
  ImVec2 vis_min, vis_max;  // the visible part of the area
  std::vector<int64_t> targets;
  int64_t playhead = 0;
  std::unordered_map<std::string_view, const model::MediaItem*> media;
  ImFont* prop = nullptr;
  ImFont* mono = nullptr;
};

float frame_x(const Frame& f, double frame) {
  return f.content_left + static_cast<float>(static_cast<double>(f.state.px_per_frame) * frame);
}

void draw_ruler(Frame& f) {
  auto& s = f.state;
  // Scrub first: its result is what the playhead shows this frame.
  Gesture g = interact("##ruler", ImVec2(f.content_left, f.y0),
                       ImVec2(f.content_left + f.layout.content_width, f.y0 + kRulerHeight));
  record("ruler", "", ImVec2(f.content_left, f.y0), ImVec2(f.content_left + f.layout.content_width, f.y0 + kRulerHeight));
  if (g.active || g.clicked) {
    if (ImGui::IsMousePosValid()) {
      const ImVec2 p = ImGui::GetIO().MousePos;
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
  const int64_t start = from / rs.minor_step * rs.minor_step;
  const int64_t stop = std::min<int64_t>(f.layout.length_frames, static_cast<int64_t>(last));
  const float mono_size = 9.5f;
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
    if (cx + 5.0f < f.vis_min.x || cx - 5.0f > f.vis_max.x) continue;
    f.dl->AddQuadFilled(ImVec2(cx, cy - 5.0f), ImVec2(cx + 4.5f, cy), ImVec2(cx, cy + 5.0f), ImVec2(cx - 4.5f, cy),
                        rgba(0xba8c44ff));
  }
}

void draw_waveform(Frame& f, const model::Clip& clip, const model::Track& track, bool expanded, float x, float right,
                   float card_top, float card_bottom, const model::MediaItem* item) {
  auto& s = f.state;
  const float w0 = card_top + 15.0f;
  const float w1 = card_bottom - 2.0f;
  const float wh = std::max(w1 - w0, 8.0f);
  const float wm = w0 + wh / 2.0f;
  const float width = right - x;
  const double frames = static_cast<double>(std::max<int64_t>(clip.duration_frames, 1));

  const std::vector<float>* peaks = nullptr;
  if (item) {
    peaks = s.previews->media_waveform(f.in.project_root, item->rel_path);
  } else if (const std::string* text = title_text(clip)) {
    peaks = s.previews->sfx_waveform(*text, clip.duration_frames, s.fps);
  }
  if (peaks && !peaks->empty()) {
    const int n = std::clamp(static_cast<int>(width / 2.5f), 8, 220);
    const float step = width / static_cast<float>(n);
    const ImU32 col = with_alpha(kind_color(track.kind), 120);
    const size_t len = peaks->size();
    for (int j = 0; j < n; ++j) {
      const float peak = (*peaks)[len * static_cast<size_t>(j) / static_cast<size_t>(n)];
      // Drawn as loud as it is heard: the clip's gain and its fades.
      const float at = card_wave_level(clip, frames * (static_cast<double>(j) + 0.5) / static_cast<double>(n));
      const float v = std::clamp(at * peak, 0.04f, 1.0f);
      const float xj = x + step * static_cast<float>(j) + 1.0f;
      if (expanded)
        f.dl->AddLine(ImVec2(xj, wm - wh * v * 0.48f), ImVec2(xj, wm + wh * v * 0.48f), col, 1.5f);
      else
        f.dl->AddLine(ImVec2(xj, w1 - wh * v * 0.92f), ImVec2(xj, w1), col, 1.5f);
    }
  }
}

// The volume line's geometry of a card on a sound rail.
struct VolumeLine {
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
  return volume_line_db(volume_line_level(db_at_start) - dy / std::max(range, 10.0f));
}

// Right-aligned on the label's line, over the label's end when the card is short: the clip's
// speed when it is not 1 ("2.00x", "Hold"), and a sound mark on a video clip whose file has a
// sound stream (it is heard with its picture). Whether it has one is probed off this thread,
// once per file; the mark shows once the answer is there.
void draw_card_tags(Frame& f, const model::Clip& clip, const model::Track& track, const model::MediaItem* item,
                    CardLook look, float right, float card_top) {
  const std::optional<std::string> badge = card_speed_badge(clip);
  const bool sound = track.kind == TrackKind::Video && item &&
                     f.state.previews->has_sound(f.in.project_root, item->rel_path) == std::optional<bool>(true);
  if (!badge && !sound) return;
  const std::string& cid = clip.id.str();
  const float top = card_top + 3.0f;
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

void draw_card(Frame& f, const model::Clip& clip, const model::Track& track, const RailLayout& rail) {
  auto& s = f.state;
  const std::string& cid = clip.id.str();
  const float t = f.y0 + rail.top;
  const float card_top = t + kCardInset;
  const float card_h = std::max(rail.height - 4.0f, kMinCardHeight);
  const float card_bottom = card_top + card_h;

  const bool moving = s.move_drag && s.move_drag->clip_id == clip.id;
  const bool trimming = s.trim_drag && s.trim_drag->clip_id == clip.id;
  float x = frame_x(f, static_cast<double>(clip.start_frame)) + (moving ? s.move_drag->dx : 0.0f);
  if (moving) {
    const SnapResult sr = snap_card(x, s.move_drag->dx, s.px_per_frame, clip.duration_frames, clip.start_frame,
                                    clip.start_frame + clip.duration_frames, f.targets, f.content_left, s.snap);
    x = sr.x;
    if (sr.guide) s.snap_guide = sr.guide;
  }
  const float width = std::max(s.px_per_frame * static_cast<float>(clip.duration_frames) +
                                   (trimming ? s.trim_drag->dx : 0.0f),
                               kMinCardWidth);
  const float right = x + width;
  const ImVec2 cmin(x, card_top), cmax(right, card_bottom);

  // A card out of view is skipped unless one of its regions holds the pointer's press.
  const bool visible = rects_overlap(cmin, cmax, f.vis_min, f.vis_max);
  ImGui::PushID(cid.data(), cid.data() + cid.size());
  if (!visible && !moving && !trimming) {
    const ImGuiID active = ImGui::GetActiveID();
    if (active == 0 || (active != ImGui::GetID("clip_vol") && active != ImGui::GetID("trim") &&
                        active != ImGui::GetID("clip"))) {
      ImGui::PopID();
      return;
    }
  }

  const bool sound = model::is_sound_track(track.kind);
  const CardLook look = card_look(clip, track.kind);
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
    if (auto tex = s.previews->thumbnail(f.in.project_root, item->rel_path, first_secs)) {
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
  dl->PopClipRect();

  const bool selected = s.selected_clip && *s.selected_clip == clip.id;
  dl->AddRect(cmin, cmax, selected ? rgba(0xced2daff) : card_outline(look), 4.0f, 0, selected ? 1.6f : 1.0f);
  if (track.muted) dl->AddRectFilled(cmin, cmax, IM_COL32(10, 10, 12, 145), 4.0f);
  record("card:", cid, cmin, cmax);

  // ---- Gestures: volume handle, trim zone, body ----
  const float zone = std::min(width * 0.3f, 8.0f);
  if (sound && rail.expanded && width > 30.0f) {
    const ImVec2 hmin(x + 6.0f, vol.y - 5.0f), hmax(right - 10.0f, vol.y + 5.0f);
    Gesture g = interact("clip_vol", hmin, hmax, /*drag_only=*/true);
    record("vol:", cid, hmin, hmax);
    if (g.drag_started) s.volume_drag = VolumeDrag{clip.id, clip.gain_db, 0.0f};
    if (g.dragged && s.volume_drag && s.volume_drag->clip_id == clip.id) s.volume_drag->dy += g.delta.y;
    if (g.drag_stopped) {
      // One command for the whole drag, and none when it ends where it began.
      std::optional<VolumeDrag> d = std::move(s.volume_drag);
      s.volume_drag.reset();
      if (d && d->clip_id == clip.id) {
        const double db = dragged_db(d->db_at_start, d->dy, vol_range);
        if (db != clip.gain_db) f.out.push_back(BinAction::core(cmd::SetClipGain{clip.id, db}));
      }
    }
    if (g.hovered || g.dragged) {
      const std::string label = format_db(static_cast<float>(shown_db));
      const ImVec2 sz = text_size(f.mono, 9.0f, label);
      dl->PushClipRect(cmin, cmax, true);
      add_text(dl, f.mono, 9.0f, ImVec2(right - 6.0f - sz.x, vol.y - 9.0f), rgba(0xecececff), label);
      dl->PopClipRect();
    }
  }

  {
    const ImVec2 tmin(right - zone, card_top), tmax(right, card_bottom);
    Gesture g = interact("trim", tmin, tmax);
    record("trim:", cid, tmin, tmax);
    if (g.drag_started) {
      s.selected_clip = clip.id;
      s.trim_drag = ClipDrag{clip.id, 0.0f};
      f.out.push_back(BinAction::selection_changed());
    }
    if (g.dragged && s.trim_drag && s.trim_drag->clip_id == clip.id) s.trim_drag->dx += g.delta.x;
    if (g.drag_stopped) {
      std::optional<ClipDrag> d = std::move(s.trim_drag);
      s.trim_drag.reset();
      if (d && d->clip_id == clip.id) {
        const int64_t delta = round_frames(static_cast<double>(d->dx) / s.px_per_frame);
        if (delta != 0)
          f.out.push_back(BinAction::core(
              cmd::TrimClip{clip.id, std::max<int64_t>(clip.duration_frames + delta, 4), std::nullopt}));
      }
    }
    if (g.hovered || trimming)
      dl->AddRectFilled(ImVec2(tmin.x + 1.5f, tmin.y + 1.5f), ImVec2(tmax.x - 1.5f, tmax.y - 1.5f),
                        rgba(0x4c7eb8ff), 2.0f);
  }

  {
    const ImVec2 bmin(x, card_top), bmax(right - zone, card_bottom);
    Gesture g = interact("clip", bmin, bmax);
    record("clip:", cid, bmin, bmax);
    if (g.clicked) {
      s.selected_clip = clip.id;
      f.out.push_back(BinAction::selection_changed());
    }
    if (g.drag_started) {
      s.selected_clip = clip.id;
      s.move_drag = ClipDrag{clip.id, 0.0f};
      f.out.push_back(BinAction::selection_changed());
    }
    if (g.dragged && s.move_drag && s.move_drag->clip_id == clip.id) s.move_drag->dx += g.delta.x;
    if (g.drag_stopped) {
      std::optional<ClipDrag> d = std::move(s.move_drag);
      s.move_drag.reset();
      if (d && d->clip_id == clip.id) {
        const int64_t start =
            std::max<int64_t>(round_frames(static_cast<double>((x - f.content_left) / s.px_per_frame)), 0);
        if (start != clip.start_frame) f.out.push_back(BinAction::core(cmd::MoveClip{clip.id, start}));
      }
    }
  }
  ImGui::PopID();
}

void draw_rail(Frame& f, const RailLayout& rail, size_t index, std::span<const model::Clip* const> clips) {
  auto& s = f.state;
  const model::Track& track = f.in.tracks[rail.track];
  const std::string& tid = track.id.str();
  const float t = f.y0 + rail.top;
  const float b = t + rail.height;
  const float c = (t + b) / 2.0f;
  ImDrawList* dl = f.dl;
  const Rgb kc = kind_color(track.kind);

  dl->AddRectFilled(ImVec2(f.content_left, t), ImVec2(f.content_left + f.layout.content_width, b),
                    index % 2 == 0 ? rgba(0x0f0f11ff) : rgba(0x121215ff));
  dl->AddLine(ImVec2(f.x0, b), ImVec2(f.x1, b), rgba(0x222222ff), 0.8f);
  dl->AddRectFilled(ImVec2(f.x0, t), ImVec2(f.x0 + 2.5f, b), with_alpha(kc, 150));

  ImGui::PushID(tid.data(), tid.data() + tid.size());
  {
    const ImVec2 emin(f.x0 + 7.0f, c - 8.0f), emax(emin.x + 16.0f, emin.y + 16.0f);
    Gesture g = interact("trk_expand", emin, emax);
    record("expand:", tid, emin, emax);
    const char* glyph = rail.expanded ? "\xE2\x96\xBE" : "\xE2\x96\xB8";
    const ImVec2 gs = text_size(f.prop, 11.0f, glyph);
    add_text(dl, f.prop, 11.0f, ImVec2((emin.x + emax.x - gs.x) / 2.0f, (emin.y + emax.y - gs.y) / 2.0f),
             g.hovered ? rgba(0xecececff) : rgba(0x6b6b6bff), glyph);
    if (g.clicked) {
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
    dl->PushClipRect(ImVec2(f.x0 + 24.0f, t), ImVec2(f.x0 + 106.0f, b), true);
    add_text(dl, f.prop, 11.5f, ImVec2(f.x0 + 25.0f, c - ns.y / 2.0f), name_col, track.name);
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
  ImGui::PopID();

  for (const model::Clip* clip : clips) draw_card(f, *clip, track, rail);
}

}  // namespace

std::vector<BinAction> draw_timeline_view(TimelineUiState& state, ui::TextureStore& textures,
                                          const TimelineInput& in) {
  std::vector<BinAction> out;
  if (!in.timeline) return out;
  state.fps = timeline_rate(*in.timeline);
  if (!std::isfinite(state.px_per_frame) || state.px_per_frame <= 0.0f) state.px_per_frame = 3.0f;
  if (!std::isfinite(state.playhead_secs)) state.playhead_secs = 0.0;
  if (!state.previews) state.previews = std::make_unique<PreviewCache>();
  state.previews->begin_frame(textures);

  draw_toolbar(state, in, out);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Layout layout = compute_layout(in.tracks, in.clips, state, avail.x);
  state.length_frames = layout.length_frames;
  state.snap_guide.reset();

  ImGui::BeginChild("pro_timeline_scroll", ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  Frame f{state, in, out, layout};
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

  draw_ruler(f);
  draw_markers(f);

  // Clips by rail, once per frame, in list order.
  std::unordered_map<std::string_view, size_t> rail_of;
  rail_of.reserve(layout.rails.size());
  for (size_t r = 0; r < layout.rails.size(); ++r) rail_of.emplace(in.tracks[layout.rails[r].track].id.str(), r);
  std::vector<std::vector<const model::Clip*>> by_rail(layout.rails.size());
  for (const auto& c : in.clips)
    if (auto it = rail_of.find(c.track_id.str()); it != rail_of.end()) by_rail[it->second].push_back(&c);
  for (size_t r = 0; r < layout.rails.size(); ++r) draw_rail(f, layout.rails[r], r, by_rail[r]);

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
