/*
 * Turns mouse drags over the viewer's picture into freehand strokes and commented regions, shows
 * them, and burns them into PNG files saved in the project. draw_marks first advances the drag of
 * the chosen tool, then paints the marks kept in app.marks, and last runs the comment popover,
 * whose save leads to submit_region_comment. Strokes are kept in screen points from the corner of
 * the viewer area, regions as fractions of the picture, so burning strokes also needs the current
 * PictureArea. Both stills and annotated pictures are written through save_project_png.
 */
#include "ov/app/viewer/marks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::viewer {

namespace fs = std::filesystem;
using ov_app::icons::Icon;

namespace {

// burn_strokes repeats these numbers as kRgb and kAlpha; change them together or the saved line no
// longer looks like the one on screen.
constexpr ImU32 kStrokeColor = IM_COL32(248, 113, 113, 180);
constexpr uint8_t kRegionRgb[3] = {74, 158, 255};
// A fraction of the picture's width and height, not points: on a picture 1000 points wide a region
// must be wider than 15.
constexpr float kMinRegion = 0.015f;

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

// Measures from the picture's rectangle, not the whole viewer area, so a region stays on the same
// part of the image when the picture is moved or scaled.
ImVec2 to_screen(const PictureArea& area, float u, float v) {
  return ImVec2(area.picture_min.x + u * (area.picture_max.x - area.picture_min.x),
                area.picture_min.y + v * (area.picture_max.y - area.picture_min.y));
}

// The playhead frame the viewer shows, at the selected timeline's rate.
int64_t current_frame(const OrvaneApp& app) {
  // 24 frames a second stands in when there is no project or no selected timeline.
  ov_core::model::FrameRate rate(24, 1);
  if (app.project)
    if (const auto* t = app.project->selected_timeline_record()) rate = timeline_frame_rate(*t);
  return timeline_view::frame_at(app.timeline_ui.playhead_secs, rate.fps());
}

// A pixel bound of a normalised coordinate: nearest integer (halves away from zero) within 0..n-1.
int64_t pixel_bound(float v, uint32_t n) {
  // With n = 1920, 0.5 gives 960, while 1.0 gives 1920 and is pulled back to 1919, the last pixel.
  const float r = std::round(static_cast<float>(n) * v);
  // Written as a negation so that NaN ends here too; casting it to an integer would be undefined.
  if (!(r > 0.0f)) return 0;
  return std::min<int64_t>(static_cast<int64_t>(r), static_cast<int64_t>(n) - 1);
}

void separator() {
  ImGui::SameLine(0.0f, 6.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(1.0f, 20.0f));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 2.0f), ImVec2(p.x, p.y + 18.0f), theme::COLOR_LINE, 1.0f);
  ImGui::SameLine(0.0f, 6.0f);
}

// A text button of the row, nudged down to sit in the middle of the 24-point icon row.
bool text_button(std::string_view text, bool selected) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2.0f);
  return theme::header_tab(text, selected);
}

}  // namespace

// Also drops a half-made drag and the comment being typed. Numbering starts again at 1, since a
// note takes its number from the length of region_notes.
void Marks::clear() {
  region_strokes.clear();
  region_notes.clear();
  region_drag.reset();
  region_rect.reset();
  region_comment.clear();
  stroking = false;
}

// ---- Pure steps ----

void stroke_step(Marks& marks, const PictureArea& area) {
  // Letting go only ends the stroke; its points stay in region_strokes. A press that never becomes
  // a drag adds nothing.
  if (!area.held) {
    marks.stroking = false;
    return;
  }
  if (!area.dragging) return;
  // The emptiness test keeps back() below valid even if the list was emptied in the middle of a
  // drag.
  if (!marks.stroking || marks.region_strokes.empty()) {
    // The drag threshold has been crossed by now: the line starts where the button went down.
    marks.region_strokes.push_back({ImVec2(area.press_pos.x - area.area_min.x, area.press_pos.y - area.area_min.y)});
    marks.stroking = true;
  }
  // A point is added on every dragging frame, even when the mouse stands still, so repeated points
  // are normal. Without a pointer nothing is added, and the next point is joined by a straight
  // line.
  if (area.pointer)
    marks.region_strokes.back().push_back(ImVec2(area.pointer->x - area.area_min.x, area.pointer->y - area.area_min.y));
}

void region_step(Marks& marks, const PictureArea& area) {
  // A finished region waits for its comment; until that is saved or cancelled no new one can be
  // started.
  if (marks.region_rect) return;
  if (area.held) {
    if (!area.pointer) return;
    // At least one point, so that a collapsed picture does not cause a division by zero below. The
    // clamping then stops a drag that leaves the picture at its edge.
    const float w = std::max(area.picture_max.x - area.picture_min.x, 1.0f);
    const float h = std::max(area.picture_max.y - area.picture_min.y, 1.0f);
    const float u = clamp01((area.pointer->x - area.picture_min.x) / w);
    const float v = clamp01((area.pointer->y - area.picture_min.y) / h);
    if (!marks.region_drag) {
      marks.region_drag = RegionRect{u, v, u, v};
    } else {
      marks.region_drag->x1 = u;
      marks.region_drag->y1 = v;
    }
    return;
  }
  // From here the button is up. The corners are still in drag order: from (0.6, 0.5) to (0.2, 0.7)
  // becomes x 0.2 to 0.6 and y 0.5 to 0.7, which every later use relies on.
  if (!marks.region_drag) return;
  const RegionRect d = *marks.region_drag;
  marks.region_drag.reset();
  const RegionRect r{std::min(d.x0, d.x1), std::min(d.y0, d.y1), std::max(d.x0, d.x1), std::max(d.y0, d.y1)};
  // Both sides must pass the limit, so a plain click, whose two corners coincide, leaves no
  // region.
  if (r.x1 - r.x0 > kMinRegion && r.y1 - r.y0 > kMinRegion) {
    marks.region_rect = r;
    marks.region_comment.clear();
  }
}

// Scales with the shorter side: 1920 by 1080 gives 1080 / 220 = 4 pixels, a side of 400 gives 1
// and is raised to 2, and 4320 gives 19 and is cut to 6.
uint32_t region_border_px(uint32_t width, uint32_t height) {
  return std::clamp<uint32_t>(std::min(width, height) / 220, 2, 6);
}

void outline_regions(std::span<uint8_t> rgba, uint32_t width, uint32_t height,
                     std::span<const RegionAnnotation> notes) {
  // Counts the whole rows the buffer holds by dividing, so no product of width and height can
  // overflow. A buffer that is too short is left as it was.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return;
  const int64_t t = region_border_px(width, height);
  for (const RegionAnnotation& note : notes) {
    // Both ends are inclusive and already inside the picture, which is what keeps the index in the
    // loops within the buffer.
    const int64_t x0 = pixel_bound(note.rect.x0, width);
    const int64_t x1 = pixel_bound(note.rect.x1, width);
    const int64_t y0 = pixel_bound(note.rect.y0, height);
    const int64_t y1 = pixel_bound(note.rect.y1, height);
    for (int64_t y = y0; y <= y1; ++y) {
      for (int64_t x = x0; x <= x1; ++x) {
        uint8_t* px = &rgba[(static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4];
        // True within t pixels of any side. Inside, 12 parts of the region colour are mixed with
        // 88 of the picture: a red of 100 becomes (8800 + 888) / 100 = 96. The mix is made in
        // place, so overlapping regions are tinted once for each.
        const bool border = x - x0 < t || x1 - x < t || y - y0 < t || y1 - y < t;
        for (int c = 0; c < 3; ++c)
          px[c] = border ? kRegionRgb[c] : static_cast<uint8_t>((88 * px[c] + 12 * kRegionRgb[c]) / 100);
        if (border) px[3] = 255;
      }
    }
  }
}

void burn_strokes(std::span<uint8_t> rgba, uint32_t width, uint32_t height, std::span<const Stroke> strokes,
                  const PictureArea& area) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return;
  const float pw = std::max(area.picture_max.x - area.picture_min.x, 1.0f);
  const float ph = std::max(area.picture_max.y - area.picture_min.y, 1.0f);
  const float sx = static_cast<float>(width) / pw;
  const float sy = static_cast<float>(height) / ph;
  // 3 points wide on screen, whatever the picture's scale.
  const float radius = std::max(1.5f * std::max(sx, sy), 1.0f);
  // Stroke points count from the area's corner, so they are first put back in screen space and
  // then measured from the picture. With area_min.x = 0, picture_min.x = 100 and sx = 2, a point
  // at 150 lands on pixel column 100.
  auto to_pixel = [&](ImVec2 p) {
    return ImVec2((area.area_min.x + p.x - area.picture_min.x) * sx, (area.area_min.y + p.y - area.picture_min.y) * sy);
  };
  // Every covered pixel once, so that overlapping segments do not darken the line.
  std::vector<uint8_t> covered(static_cast<size_t>(width) * height, 0);
  for (const Stroke& stroke : strokes) {
    if (stroke.size() < 2) continue;  // not drawn on screen either
    for (size_t i = 1; i < stroke.size(); ++i) {
      const ImVec2 a = to_pixel(stroke[i - 1]);
      const ImVec2 b = to_pixel(stroke[i]);
      const float lo_x = std::floor(std::min(a.x, b.x) - radius), hi_x = std::ceil(std::max(a.x, b.x) + radius);
      const float lo_y = std::floor(std::min(a.y, b.y) - radius), hi_y = std::ceil(std::max(a.y, b.y) + radius);
      // Skips segments wholly outside the picture. The negated form also rejects NaN, and after it
      // the bounds can be clamped and cast to integers without leaving the picture.
      if (!(hi_x >= 0.0f && hi_y >= 0.0f && lo_x < static_cast<float>(width) && lo_y < static_cast<float>(height)))
        continue;
      const int64_t x_from = static_cast<int64_t>(std::max(lo_x, 0.0f));
      const int64_t x_to = static_cast<int64_t>(std::min(hi_x, static_cast<float>(width - 1)));
      const int64_t y_from = static_cast<int64_t>(std::max(lo_y, 0.0f));
      const int64_t y_to = static_cast<int64_t>(std::min(hi_y, static_cast<float>(height - 1)));
      const float dx = b.x - a.x, dy = b.y - a.y;
      const float len2 = dx * dx + dy * dy;
      for (int64_t y = y_from; y <= y_to; ++y) {
        for (int64_t x = x_from; x <= x_to; ++x) {
          // Measures from the pixel's centre to the nearest point of the segment. Clamping t to
          // 0..1 makes that the end point beyond either end, which gives round caps and closes the
          // joints between segments.
          const float cx = static_cast<float>(x) + 0.5f - a.x, cy = static_cast<float>(y) + 0.5f - a.y;
          // Two equal points make len2 zero; t = 0 then avoids the division and leaves a round
          // dot.
          const float t = len2 > 0.0f ? std::clamp((cx * dx + cy * dy) / len2, 0.0f, 1.0f) : 0.0f;
          const float ex = cx - t * dx, ey = cy - t * dy;
          if (ex * ex + ey * ey <= radius * radius) covered[static_cast<size_t>(y) * width + static_cast<size_t>(x)] = 1;
        }
      }
    }
  }
  constexpr uint32_t kAlpha = 180;
  constexpr uint32_t kRgb[3] = {248, 113, 113};
  // Blends once per covered pixel, with 127 added for rounding. The green of a white pixel becomes
  // (113 * 180 + 255 * 75 + 127) / 255 = 155.
  for (size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i]) continue;
    uint8_t* px = &rgba[i * 4];
    for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((kRgb[c] * kAlpha + px[c] * (255 - kAlpha) + 127) / 255);
    // An opaque pixel stays opaque, 180 + 75 = 255, and a fully transparent one ends at 180.
    px[3] = static_cast<uint8_t>(kAlpha + (px[3] * (255 - kAlpha) + 127) / 255);
  }
}

// Gives, for example, [Region #3 (0.200,0.500)->(0.600,0.700) on viewer_frame] followed by the
// comment. The part about the annotated picture is left out when none was saved.
std::string region_note_text(uint64_t number, const RegionRect& rect, std::string_view picture,
                             const std::optional<std::string>& annotated_png, std::string_view comment) {
  return fmt::format("[Region #{} ({:.3f},{:.3f})->({:.3f},{:.3f}) on {}{}] {}", number, rect.x0, rect.y0, rect.x1,
                     rect.y1, picture, annotated_png ? " | annotated_png=" + *annotated_png : std::string(),
                     comment);
}

// The source recorded with the frame comes first, since it belongs to the pixels shown; the media
// path is used only when that is empty.
std::string shown_picture_label(const ViewerState& viewer) {
  if (!viewer.last_frame.source.empty()) return viewer.last_frame.source;
  return viewer.media_path.value_or("viewer_frame");
}

// Goes below the region when 92 points remain there, otherwise above it. In an area of 1000 by 600
// from the origin, a region from (900, 400) to (950, 550) puts it at x = 730 and, as 550 + 92
// passes 600, at y = 400 - 92 = 308. In a narrow area hi is raised to lo, so the left margin wins.
ImVec2 popover_position(ImVec2 area_min, ImVec2 area_max, ImVec2 region_min, ImVec2 region_max) {
  const float lo = area_min.x + 8.0f;
  const float hi = std::max(area_max.x - 270.0f, lo);
  const float x = std::min(std::max(region_min.x, lo), hi);
  const float y = region_max.y + 92.0f < area_max.y ? region_max.y + 6.0f : std::max(region_min.y - 92.0f, area_min.y + 34.0f);
  return ImVec2(x, y);
}

// Counts UTF-8 characters, not bytes, and cuts only where a new one begins, so none is split. Two
// characters of "héllo" are three bytes. A text of n characters or fewer comes back whole.
std::string first_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // continuation byte
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// The writer is handed a path in a work folder, and a finished picture gets its real name only
// afterwards. Errors come back as text for the status line; on success the caller gets both the
// full path and the one relative to the project.
std::expected<ReservedFile, std::string> save_project_png(const fs::path& root, std::string_view folder,
                                                          std::string_view stem, const PngWriter& write) {
  auto dir = ov_core::sys::resolve_under(root, folder);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder, ec.message()));
  // Once more now that it exists: a link put there meanwhile must not lead out of the project.
  dir = ov_core::sys::resolve_under(root, folder);
  if (!dir) return std::unexpected(dir.error());
  // The picture is made whole in a locked folder of its own beside its names, so that neither a
  // failure nor a crash leaves an empty or partial picture under one.
  auto work = ov_core::sys::OwnedTemp::create_folder(*dir / fmt::format("{}.png", stem));
  if (!work) return std::unexpected(fmt::format("cannot create a file in {}: {}", folder, work.error().message()));
  // A hard link works only within one file system, another reason for the work folder to lie in
  // the target folder.
  const fs::path made = work->path() / "picture.png";
  if (auto written = write(made); !written) return std::unexpected(written.error());
  // Tries still_f120.png, then still_f120_2.png and so on. The link itself is the test for a free
  // name: checking first and linking later would let another process take the name in between.
  for (int n = 1; n <= 9999; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.png", stem) : fmt::format("{}_{}.png", stem, n);
    const fs::path path = *dir / name;
    // A link never replaces what holds the name, a dangling symbolic link included.
    if (::link(made.c_str(), path.c_str()) == 0) {
      // The name is an entry in the folder, so the folder has to be synced for it to survive a
      // power loss.
      if (auto synced = ov_core::sys::sync_dir(*dir); !synced)
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), synced.error().message()));
      return ReservedFile{path, (fs::path(folder) / name).generic_string()};
    }
    // Only a taken name is worth another number; any other failure would meet the next name as
    // well.
    if (errno != EEXIST) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  return std::unexpected(fmt::format("no free name for {} in {}", stem, folder));
}

// ---- With the app ----

void draw_viewer_toolbar(OrvaneApp& app, const std::function<void()>& controls_3d) {
  if (text_button("Picture", !app.viewer_show_3d)) app.viewer_show_3d = false;
  ImGui::SameLine(0.0f, 2.0f);
  if (text_button("3D", app.viewer_show_3d)) app.viewer_show_3d = true;
  separator();
  if (!app.viewer_show_3d) {
    struct Tool {
      Icon icon;
      std::string_view text;
    };
    static constexpr Tool kTools[] = {{Icon::Select, "Select"},
                                      {Icon::DrawMask, "Draw Mask"},
                                      {Icon::Annotate, "Circle / Arrow Annotation"},
                                      {Icon::Crop, "Crop"},
                                      {Icon::ColorPicker, "Color Picker"}};
    // The position in kTools is the value stored in viewer_tool, so the order must agree with
    // kToolDrawMask and kToolRegion, which draw_marks compares against.
    for (uint8_t i = 0; i < std::size(kTools); ++i) {
      if (icons::icon_button(kTools[i].icon, app.viewer_tool == i, kTools[i].text).clicked) app.viewer_tool = i;
      ImGui::SameLine(0.0f, 2.0f);
    }
  } else if (controls_3d) {
    controls_3d();
    ImGui::SameLine(0.0f, 6.0f);
  }
  if (icons::icon_button(Icon::ExportStill, false, "Export Still (.png)").clicked) export_still(app);
  if (app.marks.any()) {
    ImGui::SameLine(0.0f, 6.0f);
    if (text_button("Clear Marks", false)) app.marks.clear();
  }
}

namespace {

// Writes the picture as a PNG at the path it is given.
PngWriter png_of(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  // The capture copies the span, not the pixels, so the buffer must outlive the writer. Both
  // callers use it up within the call to save_project_png.
  return [=](const fs::path& path) -> std::expected<void, std::string> {
    auto written = ov_engine::video_io::export_still_png(width, height, rgba, path);
    if (!written) return std::unexpected(written.error().display());
    return {};
  };
}

// The picture shown, at its own size: a still or a note's picture keeps every pixel of the
// frame whatever size the viewer shows it at.
LastFrame full_picture(OrvaneApp& app) {
  // Without a picture engine ops stays empty and a null pointer is passed. It is a local here
  // because the pointer must stay valid through the call.
  std::optional<EnginePictureOps> ops;
  if (app.picture_engine) ops.emplace(*app.picture_engine);
  return own_size_picture(app.viewer.last_frame, ops ? &*ops : nullptr, app.plugins.get());
}

}  // namespace

// Saves the frame without strokes or regions. Frame 120 goes to media/generated/still_f120.png,
// and a second export of it to still_f120_2.png. With no project or no picture it does nothing.
void export_still(OrvaneApp& app) {
  if (!app.project) return;
  if (!app.viewer.last_frame.rgba) return;
  const LastFrame last = full_picture(app);
  // Tested again, because the full-size picture is a separate result and may come back without
  // pixels.
  if (!last.rgba) return;
  auto file = save_project_png(app.project->root, "media/generated", fmt::format("still_f{}", current_frame(app)),
                               png_of(last.width, last.height, *last.rgba));
  if (!file) {
    app.status = "Still export error: " + file.error();
    return;
  }
  app.status = fmt::format("Saved still \u2192 {}", (app.project->root / file->relative).string());
}

// The note is added first and the picture made from it next, because the review note's text must
// name the saved file. A picture that can't be saved does not hold back the note.
void submit_region_comment(OrvaneApp& app, const PictureArea& area) {
  Marks& m = app.marks;
  if (!m.region_rect) return;
  // Takes its own copy, since region_comment is cleared below while the text is still needed. A
  // comment of nothing but spaces leaves the region waiting.
  const std::string text(ov_core::text::trim(m.region_comment));
  if (text.empty()) return;
  m.region_notes.push_back(RegionAnnotation{text, std::nullopt, m.region_notes.size() + 1, *m.region_rect});
  // This reference stays valid only as long as nothing more is added to region_notes in this
  // function.
  RegionAnnotation& note = m.region_notes.back();
  m.region_rect.reset();
  m.region_comment.clear();
  // Without a project the note still shows in the viewer, but there is nowhere to save it.
  if (!app.project) return;

  // The picture with every mark on it, for the agents to look at.
  std::optional<std::string> picture_error;
  const LastFrame last = app.viewer.last_frame.rgba ? full_picture(app) : LastFrame{};
  const size_t needed = static_cast<size_t>(last.width) * last.height * 4;
  if (last.rgba && last.width > 0 && last.height > 0 && last.rgba->size() >= needed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Works on a copy so that the frame held by the viewer stays unmarked. Exactly the needed
    // bytes are taken, whatever the buffer has beyond them.
    std::vector<uint8_t> pixels(last.rgba->begin(), last.rgba->begin() + static_cast<std::ptrdiff_t>(needed));
    // Strokes go first, so the region tint and borders lie over them, in the opposite order to a
    // later repaint. The new note is already in the list and is outlined too.
    burn_strokes(pixels, last.width, last.height, m.region_strokes, area);
    outline_regions(pixels, last.width, last.height, m.region_notes);
    auto file = save_project_png(app.project->root, "media/annotations", fmt::format("annotated_{}", ms),
                                 png_of(last.width, last.height, pixels));
    if (file) note.annotated_png = file->relative;
    else picture_error = file.error();
  }

  const auto* timeline = app.project->selected_timeline_record();
  if (timeline != nullptr) {
    const std::string label = shown_picture_label(app.viewer);
    app.run_human_command(ov_core::commands::cmd::AddReviewNote{
        timeline->id, current_frame(app), region_note_text(note.number, note.rect, label, note.annotated_png, text),
        std::nullopt});
  } else {
    app.status = fmt::format("Region #{} kept in the viewer only: no timeline selected", note.number);
  }
  // Added to the status text already there, so a message left by the command is not lost.
  if (picture_error)
    app.status = fmt::format("{} (annotated picture not saved: {})", app.status.value_or(""), *picture_error);
}

namespace {

void region_box(ImDrawList* dl, ImVec2 a, ImVec2 b, int fill_alpha) {
  dl->AddRectFilled(a, b, IM_COL32(kRegionRgb[0], kRegionRgb[1], kRegionRgb[2], fill_alpha), 3.0f);
  dl->AddRect(a, b, theme::COLOR_ACCENT, 3.0f, 0, 2.0f);
}

// The floating comment field under (or over) the waiting region. True: save; false in
// `cancel`: close without saving.
bool comment_popover(Marks& m, const PictureArea& area, ImVec2 region_min, ImVec2 region_max, bool& cancel) {
  ImGui::SetNextWindowPos(popover_position(area.area_min, area.area_max, region_min, region_max));
  ImGui::SetNextWindowSize(ImVec2(256.0f + 16.0f, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::rgba(0x191919ff));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::COLOR_ACCENT);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  bool save = false;
  // The styles pushed above apply to this window as it begins; they are popped straight after so
  // that they don't reach what is drawn inside.
  ImGui::Begin("viewer_region_comment_popover", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  // Repeated every frame, because a click on the viewer's window would otherwise bring that in
  // front of the popover.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  theme::label("Region comment for agent", theme::COLOR_TEXT_DIM);
  ImGui::SetNextItemWidth(248.0f);
  ImGui::InputTextWithHint("##region_comment", "e.g. Add a person in the car", &m.region_comment);
  ov_app::ui::record_item("region_comment");
  const bool has_text = !ov_core::text::trim(m.region_comment).empty();
  // Still asks about the text field. Enter ends editing, but so does a click elsewhere, so the key
  // is tested as well to keep a mere loss of focus from saving.
  if (ImGui::IsItemDeactivated() && has_text &&
      (ov_app::ui::key_pressed(ov_app::ui::keys::Enter) || ov_app::ui::key_pressed(ov_app::ui::keys::KeypadEnter)))
    save = true;
  // A fresh popover takes the keyboard so the director can type at once.
  if (m.region_comment.empty() && !ImGui::IsItemActive()) ImGui::SetKeyboardFocusHere(-1);
  ImGui::Dummy(ImVec2(0.0f, 4.0f - ImGui::GetStyle().ItemSpacing.y));
  ImGui::BeginDisabled(!has_text);
  if (ImGui::Button("Save Note")) save = true;
  ov_app::ui::record_item("Save Note");
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) cancel = true;
  ov_app::ui::record_item("Cancel");
  ImGui::End();
  // Cancel wins if both were asked for in the same frame.
  return save && !cancel;
}

}  // namespace

// The steps run before the drawing, so a region released in this frame shows its box and popover
// at once.
void draw_marks(OrvaneApp& app, const PictureArea& area) {
  Marks& m = app.marks;
  if (app.viewer_tool == kToolDrawMask) {
    stroke_step(m, area);
  } else {
    // Ends the line when the tool changes, so that a later drag starts a new stroke and is not
    // joined to the old one.
    m.stroking = false;
  }
  if (app.viewer_tool == kToolRegion) {
    region_step(m, area);
  } else {
    // A half-drawn region is dropped with its tool, but a finished one still waiting for its
    // comment stays.
    m.region_drag.reset();
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::vector<ImVec2> points;
  for (const Stroke& stroke : m.region_strokes) {
    if (stroke.size() < 2) continue;
    points.clear();
    for (const ImVec2& p : stroke) points.emplace_back(area.area_min.x + p.x, area.area_min.y + p.y);
    dl->AddPolyline(points.data(), static_cast<int>(points.size()), kStrokeColor, ImDrawFlags_None, 3.0f);
  }
  if (app.viewer_tool == kToolRegion && !m.region_rect)
    draw_hud_pill(dl, hud_anchor(1, 0), "Drag to select a region to comment",
                  ImVec2((area.area_min.x + area.area_max.x) * 0.5f, area.area_min.y + 8.0f));
  // The drag is stored as start and current corner, not sorted until release, so it is sorted here
  // for drawing.
  if (m.region_drag) {
    const RegionRect& d = *m.region_drag;
    const ImVec2 a = to_screen(area, std::min(d.x0, d.x1), std::min(d.y0, d.y1));
    const ImVec2 b = to_screen(area, std::max(d.x0, d.x1), std::max(d.y0, d.y1));
    region_box(dl, a, b, 36);
  }
  for (const RegionAnnotation& note : m.region_notes) {
    const ImVec2 a = to_screen(area, note.rect.x0, note.rect.y0);
    const ImVec2 b = to_screen(area, note.rect.x1, note.rect.y1);
    region_box(dl, a, b, 24);
    // The label sits 18 points above the box, but never higher than 2 points below the area's top,
    // where it covers the region's upper edge instead.
    draw_hud_pill(dl, hud_anchor(0, 0), fmt::format("#{} {}", note.number, first_chars(note.text, 28)),
                  ImVec2(a.x + 2.0f, std::max(a.y - 18.0f, area.area_min.y + 2.0f)));
  }
  if (m.region_rect) {
    const ImVec2 a = to_screen(area, m.region_rect->x0, m.region_rect->y0);
    const ImVec2 b = to_screen(area, m.region_rect->x1, m.region_rect->y1);
    region_box(dl, a, b, 42);
    ov_app::ui::record_rect("viewer_region", a, b);
    bool cancel = false;
    if (comment_popover(m, area, a, b, cancel)) {
      // Passes on this frame's area, since the stroke points can be placed on the picture only
      // with the layout they are shown in.
      submit_region_comment(app, area);
    } else if (cancel) {
      m.region_rect.reset();
      m.region_comment.clear();
    }
  }
}

}  // namespace ov_app::viewer
