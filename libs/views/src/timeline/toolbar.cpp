/*
 * Draws the row of controls above the timeline and turns clicks into results of two sorts. Snap,
 * the tool choice, the zoom and the clearing of the selection change the state at once; edits to
 * the timeline are appended to the action list as commands for the caller. Buttons for a clip, a
 * cut or a bin item appear only while there is one to act on. The left part flows from item to
 * item, while the timecode and zoom group are measured first and then placed by absolute position.
 */
#include "toolbar.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/timeline/parts.hpp"

namespace ov_app::timeline_view {

namespace cmd = ov_core::commands::cmd;
using ov_app::theme::rgba;

namespace {

constexpr float kButtonTextSize = 11.5f;

// A flat button: dim text, no fill, no outline; `on` gives it the bright, filled look.
bool tool_button(const char* label, const char* hover_text, bool on = false) {
  // Three colours and two style variables are pushed, and the pops below must match those counts
  // or the style leaks into later widgets.
  ImGui::PushStyleColor(ImGuiCol_Text, on ? rgba(0xecececff) : rgba(0x9e9e9eff));
  ImGui::PushStyleColor(ImGuiCol_Button, on ? rgba(0x212121ff) : IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, on ? rgba(0x222222ff) : IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, on ? 1.0f : 0.0f);
  const bool clicked = ImGui::Button(label);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ui::record_item(label);
  // The hover test refers to the last submitted item, so no other widget may come between the
  // button and this line. The "%s" format keeps a percent sign in the text literal.
  if (hover_text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover_text);
  return clicked;
}

// Measures as ImGui::Button sizes itself, hiding any text after "##", so the right-aligned group
// can be placed before its buttons exist.
float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace

// The caller must pass a non-null in.timeline, since the marker command reads its id.
void draw_toolbar(TimelineUiState& state, const TimelineInput& in, std::vector<BinAction>& out) {
  ImGui::PushID("timeline_toolbar");
  ImGui::PushFont(theme::font(theme::FontRole::Button));
  // Read once, so every button and the timecode use the same frame. The ruler is drawn later, so a
  // scrub made in this pass reaches the timecode in the next one.
  const int64_t frame = playhead_frame(state);

  // Stays null when the stored id no longer names a clip, and the clip buttons are then left out.
  const model::Clip* selected = nullptr;
  if (state.selected_clip) {
    for (const auto& c : in.clips) {
      if (c.id == *state.selected_clip) {
        selected = &c;
        break;
      }
    }
  }

  bool first = true;
  // Puts each item on the row of the one before it; the first has nothing to follow. A negative
  // spacing means the style's own.
  auto next = [&](float spacing = -1.0f) {
    if (!first) ImGui::SameLine(0.0f, spacing);
    first = false;
  };

  if (in.selected_media) {
    next();
    // One at a time, as the bin's import: the button waits while the last clip's length is read.
    ImGui::BeginDisabled(in.adding_clip);
    if (tool_button("+ Add Clip", "Insert selected Bin media at playhead (auto-matches native duration)")) {
      const model::MediaItem& item = *in.selected_media;
      // Without a track that suits the item's kind, the click sends nothing.
      if (const model::Track* track = add_clip_track(in.tracks, item.kind)) {
        out.push_back(BinAction::core(cmd::AddClip{track->id, clip_name_from_rel_path(item.rel_path),
                                                   model::clip_source::Media{item.id}, frame, 0, 0, 1.0}));
      }
    }
    ImGui::EndDisabled();
  }
  next();
  if (tool_button("Snap", "Magnetic snap to playhead & clip edges", state.snap)) state.snap = !state.snap;

  // The editing tools; the one on is lit.
  struct ToolButton {
    const char* label;
    EditTool tool;
    const char* hover;
  };
  static constexpr ToolButton kTools[] = {
      {"Select", EditTool::Select,
       "Select and move clips; drag an end to trim, a cut to roll. Alt+drag an edge ripples, Alt+Shift+drag "
       "slips, Ctrl+Alt+drag slides"},
      {"Ripple", EditTool::Ripple, "Ripple: drag a clip's start or end; later clips on synced tracks follow"},
      {"Roll", EditTool::Roll, "Roll: drag the cut between two clips; the cut's length stays"},
      {"Slip", EditTool::Slip, "Slip: drag a clip to show another stretch of its source; it stays in place"},
      {"Slide", EditTool::Slide, "Slide: drag a clip between its neighbours, which grow and shrink"},
  };
  ImGui::SameLine(0.0f, 10.0f);
  for (size_t i = 0; i < std::size(kTools); ++i) {
    if (i > 0) ImGui::SameLine(0.0f, 2.0f);
    if (tool_button(kTools[i].label, kTools[i].hover, state.tool == kTools[i].tool)) state.tool = kTools[i].tool;
  }
  if (const auto cut = selected_cut_of(state, in.clips)) {
    ImGui::SameLine(0.0f, 10.0f);
    if (tool_button("Dissolve", "Add a 1 s transition centred on the chosen cut (Ctrl+T)"))
      out.push_back(BinAction::core(
          cmd::AddTransition{cut->from, cut->to, std::nullopt, std::nullopt, model::TransitionAlignment::Center}));
  }

  if (selected) {
    ImGui::SameLine(0.0f, 6.0f);
    {
      // A vertical separator.
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const float h = ImGui::GetFrameHeight();
      ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 3.0f), ImVec2(p.x, p.y + h - 3.0f), theme::COLOR_LINE_STRONG);
      ImGui::Dummy(ImVec2(1.0f, h));
    }
    ImGui::SameLine(0.0f, 6.0f);
    // SameLine has already been called with the separator's spacing; this stops the next call from
    // replacing it with the default.
    first = true;
    const ov_core::ids::ClipId id = selected->id;
    next();
    if (tool_button("Blade", "Split selected clip at playhead")) out.push_back(BinAction::core(cmd::SplitClip{id, frame}));
    next();
    if (tool_button("Freeze", "Insert 24-frame hold"))
      out.push_back(BinAction::core(cmd::FreezeFrame{id, frame, kFreezeHoldFrames}));
    next();
    if (tool_button("Delete", nullptr)) {
      // Several chosen clips go in one command, so one undo brings them all back.
      std::vector<ov_core::ids::ClipId> chosen = selected_clips(state, in.clips);
      if (chosen.size() > 1) out.push_back(BinAction::core(cmd::DeleteClips{std::move(chosen)}));
      else out.push_back(BinAction::core(cmd::DeleteClip{id}));
      // The deleted ids would otherwise stay chosen in the state.
      state.clear_selection();
    }
  }
  next();
  if (tool_button("+ Marker", "Drop marker at playhead")) {
    out.push_back(BinAction::core(cmd::AddMarker{in.timeline->id, frame, next_marker_label(in.markers.size()),
                                                 std::string(kMarkerColor)}));
  }

  // The zoom group, right-aligned: timecode, "Fit", "−", "+".
  ImGui::SameLine();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float spacing = style.ItemSpacing.x;
  const std::string tc = format_timecode(frame, state.fps);
  ImFont* mono = theme::font(theme::FontRole::Mono);
  const ImVec2 tc_size = mono->CalcTextSizeA(10.5f, FLT_MAX, 0.0f, tc.data(), tc.data() + tc.size());
  const char* kMinus = "\xE2\x88\x92";
  const float w_plus = button_width("+"), w_minus = button_width(kMinus), w_fit = button_width("Fit");
  const float free = ImGui::GetContentRegionAvail().x;
  const float buttons = w_plus + w_minus + w_fit + 2.0f * spacing;
  const float row_right = ImGui::GetCursorPosX() + free;
  const float fit_free = free - buttons;
  const float row_y = ImGui::GetCursorPosY();
  const float frame_h = ImGui::GetFrameHeight();

  // With a right edge of 1000, 120 points of buttons, 8 of spacing and a 70-point timecode, the
  // group starts at 802. On a narrow row it starts at the cursor instead, so it never covers the
  // buttons before it and may run past the right edge.
  float x = std::max(row_right - buttons - spacing - tc_size.x, ImGui::GetCursorPosX());
  ImGui::SetCursorPos(ImVec2(x, row_y + (frame_h - tc_size.y) / 2.0f));
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddText(mono, 10.5f, p, rgba(0x6b6b6bff), tc.data(), tc.data() + tc.size());
    // Text put straight into the draw list is no item; the dummy gives it a place that can be
    // recorded.
    ImGui::Dummy(tc_size);
    ui::record_item("timecode");
    ui::record_item(tc);  // under its text too, for tests that read what it says
  }
  x += tc_size.x + spacing;
  ImGui::SetCursorPos(ImVec2(x, row_y));
  if (tool_button("Fit", "Fit entire edit to timeline width")) state.px_per_frame = fit_zoom(in.clips, fit_free);
  x += w_fit + spacing;
  // Submitting a button moves the cursor to the next line, so each button's position is set in
  // full, including the row's height.
  ImGui::SetCursorPos(ImVec2(x, row_y));
  if (tool_button(kMinus, "Zoom out")) state.px_per_frame = zoom_out(state.px_per_frame);
  x += w_minus + spacing;
  ImGui::SetCursorPos(ImVec2(x, row_y));
  if (tool_button("+", "Zoom in")) state.px_per_frame = zoom_in(state.px_per_frame);
  ImGui::PopFont();
  ImGui::PopID();
}

}  // namespace ov_app::timeline_view
