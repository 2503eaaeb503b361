#pragma once
// The viewer's marks: the header row's tools, freehand strokes (Draw Mask), regions dragged out
// on the picture with a comment for the agents (the region tool), still export and the
// annotated copy of the picture that goes with a region comment.
//
// The marks live in memory only (`Marks`, one value in the app). A saved region comment becomes
// an `add_review_note` command run as the human on the selected timeline at the playhead frame:
//
//     [Region #1 (0.100,0.200)->(0.400,0.500) on media/shot.png | annotated_png=media/annotations/annotated_1765.png] Add a person
//
// The pure steps (pointer handling, the annotated picture, the note's text, the popover's place)
// are free functions so that tests reach them without a window; the drawing and the app-facing
// steps take the app.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace ov_app {
class OrvaneApp;
}

namespace ov_app::viewer {

struct ViewerState;

// `viewer_tool` values.
inline constexpr uint8_t kToolSelect = 0;
inline constexpr uint8_t kToolDrawMask = 1;
inline constexpr uint8_t kToolRegion = 2;
inline constexpr uint8_t kToolCrop = 3;
inline constexpr uint8_t kToolColorPicker = 4;

// A rectangle normalised to the picture rectangle (0..1 on each axis).
struct RegionRect {
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
  friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

struct RegionAnnotation {
  std::string text;                          // the trimmed comment
  std::optional<std::string> annotated_png;  // project-relative path of its annotated picture
  uint64_t number = 0;                       // 1, 2, ... in the order they were made
  RegionRect rect;                           // x0 < x1, y0 < y1
};

// One freehand stroke: points relative to the top-left corner of the allocated picture area.
using Stroke = std::vector<ImVec2>;

struct Marks {
  std::vector<Stroke> region_strokes;
  // The region being dragged out: start (x0, y0) and end (x1, y1), in drag order.
  std::optional<RegionRect> region_drag;
  // The region waiting for its comment; the comment popover is open while it is set.
  std::optional<RegionRect> region_rect;
  std::string region_comment;
  std::vector<RegionAnnotation> region_notes;
  // A Draw Mask drag is under way (its stroke is the last one).
  bool stroking = false;

  // "Clear Marks" is offered while there are strokes or saved notes.
  bool any() const { return !region_strokes.empty() || !region_notes.empty(); }
  // Clear Marks: strokes, notes, the drag and the waiting region go; files and sent notes stay.
  void clear();
};

// The viewer's picture area for one frame, as the overlays need it.
struct PictureArea {
  ImVec2 area_min, area_max;        // the allocated picture area
  ImVec2 picture_min, picture_max;  // the picture rectangle (the inner area without a texture)
  bool held = false;                // the pointer button went down on the area and is still down
  bool dragging = false;            // ... and has moved past the drag threshold
  std::optional<ImVec2> pointer;    // where the pointer is, when known
  ImVec2 press_pos{};               // where the button went down
};

// ---- Pure steps ----

// Draw Mask, one frame: a drag's first frame starts a stroke at the press point; every frame of
// it adds the pointer (relative to the area's top-left).
void stroke_step(Marks& marks, const PictureArea& area);
// The region tool, one frame (only while no region waits for its comment): a held button
// drags out `region_drag` (clamped to the picture); a released one turns a drag larger than
// 0.015 of the picture on both axes into `region_rect` and drops smaller ones.
void region_step(Marks& marks, const PictureArea& area);

// Border width in pixels of regions in the annotated picture: min(w, h) / 220, within 2..6.
uint32_t region_border_px(uint32_t width, uint32_t height);
// Outlines every region (borders in (74, 158, 255), insides tinted 12 % towards it).
void outline_regions(std::span<uint8_t> rgba, uint32_t width, uint32_t height,
                     std::span<const RegionAnnotation> notes);
// Burns the strokes in as they are shown (3 points wide, (248, 113, 113) at alpha 180); points
// are mapped from the area through the picture rectangle to pixels.
void burn_strokes(std::span<uint8_t> rgba, uint32_t width, uint32_t height, std::span<const Stroke> strokes,
                  const PictureArea& area);

// "[Region #{} ({:.3},{:.3})->({:.3},{:.3}) on {}{}] {}".
std::string region_note_text(uint64_t number, const RegionRect& rect, std::string_view picture,
                             const std::optional<std::string>& annotated_png, std::string_view comment);
// What the note says the picture is: the one the annotated copy is made from (the last
// processed picture: a medium's path, the live 3D view or a 3D clip of the cut); else the last
// 2D medium's path, or "viewer_frame" when there was none.
std::string shown_picture_label(const ViewerState& viewer);

// The comment popover's top-left for the area and the region's screen rectangle.
ImVec2 popover_position(ImVec2 area_min, ImVec2 area_max, ImVec2 region_min, ImVec2 region_max);

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

// A picture saved as "<folder>/<stem>.png" under the project folder (or "<stem>_2.png", "_3" ...
// when the name is taken), never replacing an earlier file. `write` makes the PNG at the path it
// is given, in a locked hidden folder beside its names; the whole file is then linked to the
// first free name, so no empty or partial picture ever stands under one, and what a killed
// writer left is swept with the folder. The folder is made when missing and must resolve
// inside the project.
struct ReservedFile {
  std::filesystem::path absolute;  // where it was written (links resolved)
  std::string relative;            // the project-relative path, "/"-separated
};
using PngWriter = std::function<std::expected<void, std::string>(const std::filesystem::path& path)>;
std::expected<ReservedFile, std::string> save_project_png(const std::filesystem::path& root,
                                                          std::string_view folder, std::string_view stem,
                                                          const PngWriter& write);

// ---- With the app ----

// The header row's contents: Picture / 3D, then the tools in picture mode or `controls_3d` (the
// render-mode and camera buttons) in the 3D view, Export Still, Clear Marks. The caller draws
// the fill button at the right end.
void draw_viewer_toolbar(OrvaneApp& app, const std::function<void()>& controls_3d);
// Export Still (.png): the last processed picture to "media/generated/still_f<frame>.png"
// (a fresh name when it exists); the outcome is on the status line.
void export_still(OrvaneApp& app);
// The strokes and regions over the picture, the tools' pointer handling and the comment
// popover; drawn after the picture and its pills.
void draw_marks(OrvaneApp& app, const PictureArea& area);
// Saves `region_comment` for `region_rect` (see the header comment); `area` is this frame's.
void submit_region_comment(OrvaneApp& app, const PictureArea& area);

}  // namespace ov_app::viewer
