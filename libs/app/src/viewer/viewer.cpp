/*
 * Draws the viewer panel: the picture, the pills and texts over it, and the transport row below.
 * Each UI frame draw_viewer_contents turns the playhead into a frame number, updates the picture
 * in ViewerState for that frame or for the 3D view, fits the texture into the panel and then draws
 * the row. Buttons do not change the playback themselves; their requests go back to the caller in
 * ViewerActions. The room measured while drawing is left in the state for the next picture, so the
 * update and the layout feed each other across frames.
 */
#include "ov/app/viewer/viewer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "ov/app/viewer/live3d.hpp"
#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app::viewer {

namespace theme = ov_app::theme;
using ov_app::icons::Icon;

// ---- Rates and timecode ----

std::string timecode_text(int64_t frame, FrameRate rate) {
  // A negative frame reads as zero. With a timecode base of 24, frame 3725 is 155 seconds and 5
  // frames, written 00:02:35:05. Hours are not wrapped at 24.
  const uint64_t n = frame < 0 ? 0 : static_cast<uint64_t>(frame);
  const uint64_t fps = rate.timecode_base();
  const uint64_t secs = n / fps;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60, n % fps);
}

std::string rate_text(FrameRate rate) {
  // Only an exact division takes the whole-number form: 24000/1001 goes on to the decimals and
  // becomes "23.976 fps".
  if (rate.num % rate.den == 0) return fmt::format("{} fps", rate.num / rate.den);
  // Three decimals always leave a point in the text, so stripping zeros stops there at the latest
  // and cannot eat into the whole part. 25/2 goes from "12.500" to "12.5".
  std::string t = fmt::format("{:.3f}", rate.fps());
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t + " fps";
}

// From 9.5 with an end of 10 this gives 10, and a playhead beyond the end comes back to it. The
// outer max comes last so that a negative end still gives 0.
double step_forward(double playhead_secs, double end_secs) {
  return std::max(std::min(playhead_secs + 1.0, end_secs), 0.0);
}

// An unset mark shows as "--", and with neither set the text is empty. At a base of 24, an Out of
// 48 names frame 47, 00:00:01:23.
std::string source_marks_text(std::optional<int64_t> in, std::optional<int64_t> out, FrameRate rate) {
  if (!in && !out) return {};
  const std::string a = in ? timecode_text(*in, rate) : std::string("--");
  // The Out mark is the frame after the stretch: the pill names the stretch's last frame.
  const std::string b = out ? timecode_text(*out - 1, rate) : std::string("--");
  return fmt::format("Source In {}  ·  Out {}", a, b);
}

std::string format_pill_text(std::optional<std::pair<uint32_t, uint32_t>> size, FrameRate rate) {
  if (size) return fmt::format("{}×{}  ·  Linear Float  ·  {}", size->first, size->second, rate_text(rate));
  return "Linear Float  ·  " + rate_text(rate);
}

// ---- HUD pills ----

namespace {
constexpr float kPillTextSize = 10.0f;
constexpr ImU32 kPillText = theme::rgba(0x9e9e9eff);
constexpr ImU32 kPillFill = IM_COL32(13, 13, 13, 210);
constexpr ImU32 kFaint = theme::rgba(0x6b6b6bff);
}  // namespace

// The anchor says which point of the pill lies on pos: the low byte is horizontal (0 left, 1
// centre, otherwise right), the high byte vertical (0 top, 1 centre, otherwise bottom). A 40×10
// text becomes a 52×16 pill; anchored by its top right corner at (100, 50) it spans x 48 to 100
// and y 50 to 66.
PillRect hud_pill_rect(uint16_t anchor, ImVec2 text_size, ImVec2 pos) {
  const ImVec2 size(text_size.x + 12.0f, text_size.y + 6.0f);
  const uint8_t h = anchor & 0xff;
  const uint8_t v = anchor >> 8;
  const float left = h == 0 ? pos.x : h == 1 ? pos.x - size.x * 0.5f : pos.x - size.x;
  const float top = v == 0 ? pos.y : v == 1 ? pos.y - size.y * 0.5f : pos.y - size.y;
  return {ImVec2(left, top), ImVec2(left + size.x, top + size.y)};
}

void draw_hud_pill(ImDrawList* painter, uint16_t anchor, std::string_view text, ImVec2 pos) {
  ImFont* font = theme::font(theme::FontRole::Mono);
  const char* b = text.data();
  const char* e = b + text.size();
  const ImVec2 text_size = font->CalcTextSizeA(kPillTextSize, FLT_MAX, 0.0f, b, e);
  const PillRect r = hud_pill_rect(anchor, text_size, pos);
  painter->AddRectFilled(r.min, r.max, kPillFill, 3.0f);
  painter->AddRect(r.min, r.max, theme::COLOR_LINE, 3.0f, 0, 1.0f);
  // The 6 and 3 are half of the 12 and 6 that hud_pill_rect adds to the text size; change them
  // together or the text leaves the centre.
  if (!text.empty()) painter->AddText(font, kPillTextSize, ImVec2(r.min.x + 6.0f, r.min.y + 3.0f), kPillText, b, e);
  ov_app::ui::record_rect(text, r.min, r.max);
}

// ---- Transport ----

namespace {

// A monospace label in a #191919 box with a #222222 outline.
void timecode_box(const std::string& text) {
  ImFont* font = theme::font(theme::FontRole::Mono);
  const float size = theme::font_size(theme::FontRole::Mono);
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  // Twice the 8 and 2.5 at which the text is drawn below, so the margins are equal on both sides.
  const ImVec2 box(ts.x + 16.0f, ts.y + 5.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Draw list calls do not move the layout cursor; this item reserves the box's room in the row.
  ImGui::Dummy(box);
  ov_app::ui::record_item("timecode");
  ov_app::ui::record_item(text);  // under its text too, for tests that read what it says
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + box.x, p.y + box.y), theme::COLOR_BG_WINDOW, 4.0f);
  dl->AddRect(p, ImVec2(p.x + box.x, p.y + box.y), theme::COLOR_LINE, 4.0f, 0, 1.0f);
  dl->AddText(font, size, ImVec2(p.x + 8.0f, p.y + 2.5f), theme::COLOR_TEXT, text.c_str());
}

}  // namespace

// Beside the timecode while the preview has no sound device: the picture plays on its own.
constexpr std::string_view kNoSound = "No sound";

// Draws the row and returns what was clicked, without touching the playback. The frame number f
// comes from the caller, so the timecode names the same frame as the picture.
ViewerActions draw_transport(const ViewerFrame& frame, int64_t f) {
  ViewerActions out;
  auto next = [] { ImGui::SameLine(0.0f, 4.0f); };
  if (icons::icon_button(Icon::JumpToStart, false, "Jump to start").clicked) out.set_playhead_secs = 0.0;
  next();
  const bool playing = frame.playing;
  if (icons::icon_button(playing ? Icon::Pause : Icon::Play, playing, playing ? "Pause" : "Play").clicked)
    out.toggle_play = true;
  next();
  if (icons::icon_button(Icon::StepForward, false, "Step +1s").clicked)
    out.set_playhead_secs = step_forward(frame.playhead_secs, frame.end_secs);
  next();
  // The items differ in height, so each gets its own offset from this one y. Measuring from the
  // current cursor instead would add the offsets up along the row.
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 2.0f);
  timecode_box(timecode_text(f, frame.rate));
  if (frame.no_sound) {
    ImGui::SameLine(0.0f, 8.0f);
    ImGui::SetCursorPosY(y + 5.0f);
    theme::label(kNoSound, theme::COLOR_TEXT_DIM);
    ov_app::ui::record_item(kNoSound);
  }
  if (frame.live3d != nullptr) {
    // The 3D view's lens and gate buttons take the rest of the row, in place of the status.
    ImGui::SetCursorPosY(y + 1.0f);
    // A focal length of 0 stands for a 3D view that has no scene.
    const float focal = frame.live3d->scene != nullptr
                            ? frame.live3d->scene->camera.evaluate(static_cast<float>(frame.playhead_secs))
                                  .lens.focal_length_mm
                            : 0.0f;
    draw_live3d_transport(*frame.live3d, focal);
    return out;
  }
  // The status may be a null pointer, an unset optional or an empty string; the order of the tests
  // makes the double dereference below valid.
  if (frame.status != nullptr && frame.status->has_value() && !(*frame.status)->empty()) {
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SetCursorPosY(y + 5.0f);
    theme::label(**frame.status, kFaint);
    ov_app::ui::record_item("viewer_status");
  }
  const std::string_view hint = "A / B Wipe · Previs / Render";
  const float hint_w = ImGui::CalcTextSize(hint.data(), hint.data() + hint.size()).x;
  theme::align_right(hint_w);
  ImGui::SetCursorPosY(y + 5.0f);
  theme::label(hint, kFaint);
  return out;
}

// ---- The panel ----

ViewerActions draw_viewer(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                          const ViewerFrame& frame) {
  bool fill = false;
  theme::panel_header_bar([&] {
    theme::label("Viewer", theme::COLOR_TEXT_DIM);
    theme::align_right(24.0f);
    if (icons::icon_button(Icon::FillPanel, frame.filled, "` (grave accent): Fill workspace").clicked) fill = true;
  });
  // These actions are a fresh value, so the header's click is kept in a local and added
  // afterwards.
  ViewerActions out = draw_viewer_contents(state, ctx, settings, frame);
  out.toggle_fill = fill;
  return out;
}

// The picture is updated before anything is laid out, because the drawing below reads the texture
// and sizes that the update leaves in state. Items, pills and the overlay then go into one draw
// list, where later calls cover earlier ones.
ViewerActions draw_viewer_contents(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                                   const ViewerFrame& frame) {
  ViewerActions out;
  const double fps = frame.rate.fps();
  // The timeline's toolbar shows and acts on this same frame.
  const int64_t f = timeline_view::frame_at(frame.playhead_secs, fps);

  SourceInputs in;
  in.project = frame.project;
  in.frame = f;
  in.fps = fps;
  in.playing = frame.playing;
  in.play_rate = frame.play_rate;
  in.lower_view = frame.lower_view;
  in.focused = frame.focused;
  // Rounded to the nearest frame, not cut: 9.999999 s at 24 fps still counts as 240 frames.
  in.loop_frames = static_cast<int64_t>(std::llround(frame.end_secs * fps));
  Live3D* live = frame.live3d;
  const float time_3d = static_cast<float>(frame.playhead_secs);
  PictureStep step;
  // In the 3D view update_picture does not run, so step keeps its defaults, and has_source below
  // must test live separately.
  if (live != nullptr) {
    update_live_picture(state, ctx.textures, *live, time_3d);
    out.showed_3d = true;
    if (ctx.cache != nullptr) ctx.cache->look_ahead({});  // the cut is not shown
  } else {
    step = update_picture(state, ctx, settings, in);
    out.waiting_for_frame = step.waiting;
    out.waiting_for_composer = step.composing;
    out.waiting_ahead = step.ahead_pending;
    out.showed_3d = std::holds_alternative<Clip3DSource>(step.source);
  }
  state.drawn = ViewerState::Drawn{f, ImGui::GetFrameCount(), step.awaited};

  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::rgba(0x090909ff));
  // BeginChild reads the padding and colour as it starts. They are popped straight after it so
  // that they do not reach the items inside. A child without a border ignores the padding unless
  // AlwaysUseWindowPadding is set.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 10.0f));
  ImGui::BeginChild("##viewer_frame", ImVec2(0, 0), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  // Picture area.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // 34 pixels are held back for the transport row. In a very low panel the 120 minimum wins and
  // the content runs past the bottom, where the flags above prevent scrolling. The width stays at
  // least 1 because ImGui does not accept an invisible button of zero size.
  const ImVec2 area_size(std::max(avail.x, 1.0f), std::max(avail.y - 34.0f, 120.0f));
  const ImVec2 a0 = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##viewer_picture", area_size);
  // Asks about the last item, so it must directly follow the button. It stays true while the press
  // lasts, even when the pointer leaves the area.
  const bool area_held = ImGui::IsItemActive();
  const ImVec2 a1(a0.x + area_size.x, a0.y + area_size.y);
  ov_app::ui::record_rect("viewer_picture", a0, a1);
  if (live != nullptr) live_gestures(*live, state);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a0, a1, theme::rgba(0x0c0d0fff), 4.0f);
  dl->AddRect(a0, a1, theme::COLOR_LINE, 4.0f, 0, 1.0f);
  const ImVec2 i0(a0.x + 6.0f, a0.y + 6.0f);
  const ImVec2 i1(a1.x - 6.0f, a1.y - 6.0f);
  // The next picture is composed for the room it has on the screen, in the screen's pixels.
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x > 0.0f ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
  // An inner area of 588×330 at a scale of 2 asks for 1176×660. The lower bound matters before the
  // cast: an area 1 wide has an inner width of -11, which must not be converted to unsigned.
  state.room = std::pair{static_cast<uint32_t>(std::max(std::ceil((i1.x - i0.x) * scale), 1.0f)),
                         static_cast<uint32_t>(std::max(std::ceil((i1.y - i0.y) * scale), 1.0f))};

  // state.texture alone does not decide what is shown: a texture is drawn only when this frame
  // also has a source, be it the 3D view, a clip or titles alone.
  const bool has_source =
      live != nullptr || !std::holds_alternative<std::monostate>(step.source) || step.titles_only;
  bool drawn = false;
  // Without a texture the picture rectangle is the inner one (the 3D gate still shows there).
  ImVec2 p0 = i0, p1 = i1;
  if (has_source && state.texture) {
    const float fw = static_cast<float>(std::max<uint32_t>(state.frame_width, 1));
    const float fh = static_cast<float>(std::max<uint32_t>(state.frame_height, 1));
    const float iw = std::max(i1.x - i0.x, 1.0f);
    const float ih = std::max(i1.y - i0.y, 1.0f);
    const float pic = fw / fh;
    // A 1920×1080 picture in a 600×400 room: 1.5 is below 1.778, so the width limits it to
    // 600×337.5, and centring leaves 31.25 above and below.
    ImVec2 size = iw / ih < pic ? ImVec2(iw, iw / pic) : ImVec2(ih * pic, ih);
    p0 = ImVec2(i0.x + (iw - size.x) * 0.5f, i0.y + (ih - size.y) * 0.5f);
    p1 = ImVec2(p0.x + size.x, p0.y + size.y);
    dl->AddImage(state.texture->id, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    ov_app::ui::record_rect("viewer_image", p0, p1);
    drawn = true;
  }
  // Comes after AddImage, since the gate has to lie over the picture.
  if (live != nullptr && !live->orbit_view) view3d::draw_camera_gate(dl, p0, p1, live->guide_aspect, live->show_grid);

  const ImVec2 c((a0.x + a1.x) * 0.5f, (a0.y + a1.y) * 0.5f);
  // Also reached when there is a source but no texture yet.
  if (!drawn) {
    ImFont* font = theme::font(theme::FontRole::Body);
    auto centred = [&](std::string_view t, float size, ImU32 col, float y) {
      const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
      dl->AddText(font, size, ImVec2(c.x - ts.x * 0.5f, y), col, t.data(), t.data() + t.size());
      ov_app::ui::record_rect(t, ImVec2(c.x - ts.x * 0.5f, y), ImVec2(c.x + ts.x * 0.5f, y + ts.y));
    };
    centred(live != nullptr ? kLive3DTitle : "Live GPU Picture Engine — Real-Time Cut", 13.0f, theme::COLOR_TEXT,
            c.y - 8.0f - 13.0f);
    centred("Import media into Bin or add a clip to Timeline", 11.0f, kFaint, c.y + 10.0f);
  }
  const std::string top_left = live != nullptr && live->scene != nullptr
                                   ? view3d::lens_pill_text(live->scene->camera, time_3d)
                                   : std::string("Main Cut · Composite Out");
  draw_hud_pill(dl, hud_anchor(0, 0), top_left, ImVec2(a0.x + 8.0f, a0.y + 8.0f));
  std::optional<std::pair<uint32_t, uint32_t>> size;
  // The pill names the source's own size, whereas the fit above uses the size of the frame in the
  // texture. With nothing drawn the size is left out.
  if (drawn) size = std::pair{state.source_width, state.source_height};
  draw_hud_pill(dl, hud_anchor(2, 0), format_pill_text(size, frame.rate), ImVec2(a1.x - 8.0f, a0.y + 8.0f));
  if (!frame.source_marks.empty())
    draw_hud_pill(dl, hud_anchor(0, 2), frame.source_marks, ImVec2(a0.x + 8.0f, a1.y - 8.0f));

  if (frame.overlay) {
    PictureArea area{a0, a1, p0, p1};
    const ImGuiIO& io = ImGui::GetIO();
    area.held = area_held;
    // ImGui reports a drag wherever it began; area_held limits it to those that started on the
    // picture.
    area.dragging = area_held && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    // ImGui marks a missing mouse with an invalid position, and then the pointer stays unset.
    if (ImGui::IsMousePosValid(&io.MousePos)) area.pointer = io.MousePos;
    area.press_pos = io.MouseClickedPos[ImGuiMouseButton_Left];
    frame.overlay(area);
  }

  // ImGui adds its item spacing before and after this spacer: with a spacing of 4 the gap is 4 + 2
  // + 4 = 10 of the 34 pixels held back.
  ImGui::Dummy(ImVec2(0.0f, 6.0f - ImGui::GetStyle().ItemSpacing.y));
  ViewerActions row = draw_transport(frame, f);
  ImGui::EndChild();

  // Copied one by one because out already carries the waiting and 3D flags; another action set by
  // draw_transport would need its own line here.
  out.toggle_play = row.toggle_play;
  out.set_playhead_secs = row.set_playhead_secs;
  return out;
}

}  // namespace ov_app::viewer
