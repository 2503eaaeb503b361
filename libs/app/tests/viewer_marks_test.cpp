// The viewer's marks: Draw Mask strokes, regions dragged out with a comment that becomes one
// review note with an annotated picture, Export Still, Clear Marks, and their failures; first
// the pure steps, then the whole workspace driven by pointer and keyboard.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <expected>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov/app/viewer/marks.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/engine/image.hpp"
#include "ov/ui/keys.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace viewer = ov_app::viewer;

namespace {

// ---- Pure steps ----

TEST(ViewerMarks, RegionBordersFollowThePictureSize) {
  struct Case {
    uint32_t w, h, px;
  };
  for (const Case c : {Case{1920, 1080, 4}, Case{320, 180, 2}, Case{4000, 3000, 6}, Case{64, 36, 2}, Case{1320, 1320, 6}})
    EXPECT_EQ(viewer::region_border_px(c.w, c.h), c.px) << c.w << "x" << c.h;
}

// A 1000 x 500 picture at (100, 50): one drag from `from` to `to` (fractions of the picture).
std::optional<viewer::RegionRect> drag_region(ImVec2 from, ImVec2 to) {
  viewer::Marks m;
  viewer::PictureArea area{{90, 40}, {1110, 560}, {100, 50}, {1100, 550}};
  auto at = [](ImVec2 f) { return ImVec2(100 + f.x * 1000, 50 + f.y * 500); };
  area.held = true;
  area.pointer = at(from);
  viewer::region_step(m, area);
  area.pointer = at(to);
  viewer::region_step(m, area);
  EXPECT_TRUE(m.region_drag);
  area.held = false;
  viewer::region_step(m, area);
  EXPECT_FALSE(m.region_drag);
  return m.region_rect;
}

TEST(ViewerMarks, ARegionNeedsMoreThanAHairOfThePictureOnBothAxes) {
  EXPECT_FALSE(drag_region({0.5f, 0.5f}, {0.514f, 0.7f}));  // too narrow
  EXPECT_FALSE(drag_region({0.5f, 0.5f}, {0.7f, 0.514f}));  // too flat
  auto r = drag_region({0.5f, 0.5f}, {0.516f, 0.516f});
  ASSERT_TRUE(r);
  // Dragged up and to the left, and past the picture's edge: ordered and clamped.
  r = drag_region({0.6f, 0.7f}, {-0.5f, 0.2f});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->x0, 0.0f);
  EXPECT_FLOAT_EQ(r->y0, 0.2f);
  EXPECT_FLOAT_EQ(r->x1, 0.6f);
  EXPECT_FLOAT_EQ(r->y1, 0.7f);
}

TEST(ViewerMarks, AWaitingRegionIgnoresNewDrags) {
  viewer::Marks m;
  m.region_rect = viewer::RegionRect{0.1f, 0.1f, 0.5f, 0.5f};
  viewer::PictureArea area{{0, 0}, {100, 100}, {0, 0}, {100, 100}};
  area.held = true;
  area.pointer = ImVec2(10, 10);
  viewer::region_step(m, area);
  EXPECT_FALSE(m.region_drag);
  EXPECT_EQ(*m.region_rect, (viewer::RegionRect{0.1f, 0.1f, 0.5f, 0.5f}));
}

TEST(ViewerMarks, TheAnnotatedPictureOutlinesEveryRegionAndTintsItsInside) {
  const uint32_t w = 100, h = 50;
  std::vector<uint8_t> px(w * h * 4, 100);
  std::vector<viewer::RegionAnnotation> notes{{"a", std::nullopt, 1, {0.1f, 0.2f, 0.5f, 0.8f}},
                                              {"b", std::nullopt, 2, {0.7f, 0.0f, 1.0f, 1.0f}}};
  viewer::outline_regions(px, w, h, notes);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &px[(y * w + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Bounds: x 10..50, y 10..40, border 2 pixels.
  EXPECT_EQ(at(10, 10), (std::vector<int>{74, 158, 255, 255}));
  EXPECT_EQ(at(11, 25), (std::vector<int>{74, 158, 255, 255}));
  EXPECT_EQ(at(50, 40), (std::vector<int>{74, 158, 255, 255}));
  EXPECT_EQ(at(30, 25), (std::vector<int>{96, 106, 118, 100}));  // floor((88 c + 12 k) / 100), alpha kept
  EXPECT_EQ(at(12, 12), (std::vector<int>{96, 106, 118, 100}));
  EXPECT_EQ(at(9, 25), (std::vector<int>{100, 100, 100, 100}));   // outside
  EXPECT_EQ(at(51, 25), (std::vector<int>{100, 100, 100, 100}));
  // The second region reaches the last column and row (clamped to w - 1, h - 1).
  EXPECT_EQ(at(99, 49), (std::vector<int>{74, 158, 255, 255}));
  EXPECT_EQ(at(70, 0), (std::vector<int>{74, 158, 255, 255}));
  // A buffer too short for its size is left alone.
  std::vector<uint8_t> short_px(10, 7);
  viewer::outline_regions(short_px, w, h, notes);
  EXPECT_EQ(short_px, std::vector<uint8_t>(10, 7));
}

TEST(ViewerMarks, StrokesAreBurntInWhereTheyWereDrawnOverThePicture) {
  // A 200 x 100 picture shown at 400 x 200 points, 20 points into the area.
  const uint32_t w = 200, h = 100;
  std::vector<uint8_t> px(w * h * 4, 0);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  viewer::PictureArea area{{0, 0}, {440, 240}, {20, 20}, {420, 220}};
  // A horizontal line at picture row 50 from column 20 to 180 (area points (60,120) to (380,120)).
  std::vector<viewer::Stroke> strokes{{{60, 120}, {220, 120}, {380, 120}}, {{5, 5}}};
  viewer::burn_strokes(px, w, h, strokes, area);
  auto px_at = [&](uint32_t x, uint32_t y) { return &px[(y * w + x) * 4]; };
  EXPECT_EQ(px_at(100, 50)[0], (248 * 180 + 127) / 255);
  EXPECT_EQ(px_at(100, 50)[1], (113 * 180 + 127) / 255);
  EXPECT_EQ(px_at(100, 50)[3], 255);
  EXPECT_GT(px_at(21, 50)[0], 100);   // near the start
  EXPECT_EQ(px_at(100, 40)[0], 0);    // 10 pixels off the line
  EXPECT_EQ(px_at(190, 50)[0], 0);    // past its end
  EXPECT_EQ(px_at(0, 0)[0], 0);       // a one-point stroke is not a line
}

TEST(ViewerMarks, TheNoteTextNamesTheRegionThePictureAndItsImage) {
  EXPECT_EQ(viewer::region_note_text(2, {0.1f, 0.2f, 0.5f, 0.8125f}, "shot.png",
                                     std::string("media/annotations/annotated_5.png"), "Add a person"),
            "[Region #2 (0.100,0.200)->(0.500,0.812) on shot.png | annotated_png=media/annotations/annotated_5.png] "
            "Add a person");
  EXPECT_EQ(viewer::region_note_text(1, {0.0f, 0.0f, 1.0f, 1.0f}, "viewer_frame", std::nullopt, "Wider"),
            "[Region #1 (0.000,0.000)->(1.000,1.000) on viewer_frame] Wider");
}

TEST(ViewerMarks, TheNoteNamesThePictureActuallyShown) {
  viewer::ViewerState v;
  EXPECT_EQ(viewer::shown_picture_label(v), "viewer_frame");
  v.media_path = "shot.png";
  EXPECT_EQ(viewer::shown_picture_label(v), "shot.png");
  // The live 3D view's render, not the last 2D medium.
  v.last_frame = viewer::LastFrame{1280, 720, std::vector<uint8_t>(1280 * 720 * 4), "3d_view"};
  EXPECT_EQ(viewer::shown_picture_label(v), "3d_view");
}

TEST(ViewerMarks, ThePopoverStaysInsideTheArea) {
  const ImVec2 a0(0, 0), a1(800, 600);
  // Room below: 6 points under the region.
  ImVec2 p = viewer::popover_position(a0, a1, {100, 100}, {200, 200});
  EXPECT_FLOAT_EQ(p.x, 100.0f);
  EXPECT_FLOAT_EQ(p.y, 206.0f);
  // No room below: above it; at the right edge: pulled in; at the left edge: 8 in.
  p = viewer::popover_position(a0, a1, {700, 300}, {790, 560});
  EXPECT_FLOAT_EQ(p.x, 530.0f);
  EXPECT_FLOAT_EQ(p.y, 208.0f);
  p = viewer::popover_position(a0, a1, {0, 0}, {50, 590});
  EXPECT_FLOAT_EQ(p.x, 8.0f);
  EXPECT_FLOAT_EQ(p.y, 34.0f);
}

TEST(ViewerMarks, PillTextsCutByCharactersNotBytes) {
  EXPECT_EQ(viewer::first_chars("abc", 28), "abc");
  EXPECT_EQ(viewer::first_chars("héllo", 2), "hé");
  EXPECT_EQ(viewer::first_chars("→→→", 1), "→");
  EXPECT_EQ(viewer::first_chars("", 3), "");
}

TEST(ViewerMarks, SavedPicturesNeverReplaceAFileAndStayInTheProject) {
  ov_testing::TempDir dir;
  const fs::path root = dir / "film";
  fs::create_directories(root);
  auto writing = [](std::string bytes) {
    return [bytes](const fs::path& path) -> std::expected<void, std::string> {
      auto written = ov_core::sys::write_file_atomic(path, bytes);
      if (!written) return std::unexpected(written.error());
      return {};
    };
  };
  auto a = viewer::save_project_png(root, "media/generated", "still_f3", writing("a"));
  auto b = viewer::save_project_png(root, "media/generated", "still_f3", writing("b"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->relative, "media/generated/still_f3.png");
  EXPECT_EQ(b->relative, "media/generated/still_f3_2.png");
  EXPECT_EQ(ov_core::sys::read_file(root / a->relative).value_or(""), "a");
  EXPECT_EQ(ov_core::sys::read_file(root / b->relative).value_or(""), "b");
  // A dangling link holds its name too.
  fs::create_symlink(dir / "nowhere.png", root / "media/generated/still_f4.png");
  auto c = viewer::save_project_png(root, "media/generated", "still_f4", writing("c"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->relative, "media/generated/still_f4_2.png");
  EXPECT_FALSE(fs::exists(dir / "nowhere.png"));
  // A picture that could not be made takes no name, and nothing of it stays.
  auto failed = viewer::save_project_png(root, "media/generated", "still_f5",
                                         [](const fs::path&) -> std::expected<void, std::string> {
                                           return std::unexpected(std::string("no picture"));
                                         });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no picture");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "media/generated")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"still_f3.png", "still_f3_2.png", "still_f4.png", "still_f4_2.png"}));
  // A folder that leads out of the project is refused.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(root / "media");
  fs::create_directory_symlink(dir / "elsewhere", root / "media/annotations");
  EXPECT_FALSE(viewer::save_project_png(root, "media/annotations", "annotated_1", writing("d")));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A program killed while it writes a still (or an annotated picture) leaves no picture, empty or
// partial, under any name: only its hidden folder, which the sweep of the folder removes.
TEST(ViewerMarks, APictureKilledWhileWrittenLeavesNoNameAndItsTemporaryIsSwept) {
  ov_testing::TempDir dir;
  const fs::path root = dir / "film";
  fs::create_directories(root / "media/generated");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    (void)viewer::save_project_png(root, "media/generated", "still_f3", [&](const fs::path& path) {
      std::ofstream(path, std::ios::binary) << "\x89PNG half a picture";
      char c = 'x';
      if (::write(fds[1], &c, 1) != 1) ::_exit(81);
      for (;;) ::pause();
      return std::expected<void, std::string>{};
    });
    ::_exit(82);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "media/generated")) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(ov_core::sys::is_owned_temp_name(left[0])) << "a picture stands under a name: " << left[0];
  EXPECT_EQ(ov_core::sys::sweep_temporaries(root / "media/generated"), 1u);
  EXPECT_TRUE(fs::is_empty(root / "media/generated"));
}

// ---- In the workspace ----

struct MarksWorkspace : ov_app::testing::PanelWorkspace {
  std::function<void()> d = drawer();

  const model::Track& track(model::TrackKind kind) {
    const auto& tracks = p().tracks_by_timeline[p().selected_timeline->str()];
    return *std::ranges::find_if(tracks, [&](const model::Track& t) { return t.kind == kind; });
  }
  // A 64 x 36 red still on the video track, shown in the viewer.
  void show_still() {
    std::vector<uint8_t> px(64 * 36 * 4, 255);
    for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = 40;
    ASSERT_TRUE(ov_engine::image::save_rgba8(dir / "shot.png", 64, 36, px));
    app->run_human_command(cmd::ImportMedia{(dir / "shot.png").string(), model::MediaKind::Image, std::nullopt});
    ASSERT_EQ(p().bin_media.size(), 1u) << status();
    app->run_human_command(cmd::AddClip{track(model::TrackKind::Video).id, "shot",
                                        model::ClipSource{model::clip_source::Media{p().bin_media[0].id}}, 0, 48, 0,
                                        1.0});
    settle_viewer(d);
    ASSERT_TRUE(ui.find("viewer_image"));
  }
  std::vector<const model::HistoryEntry*> review_notes() {
    std::vector<const model::HistoryEntry*> out;
    for (const auto& e : p().history)
      if (e.command_name == "add_review_note") out.push_back(&e);
    return out;
  }
  // Region tool, a drag over the picture, the comment typed, Enter.
  void comment_region(ImVec2 from, ImVec2 to, const std::string& text, std::string_view on = "viewer_image") {
    ui.click("Circle / Arrow Annotation", d);
    ui.drag(on, from, to, d);
    ui.frames(2, d);  // the popover opens and takes the keyboard
    ASSERT_TRUE(app->marks.region_rect);
    ui.type(text, d);
    ui.press_key(ov_app::ui::keys::Enter, d);
  }
};

TEST(ViewerMarksWorkspace, ARegionCommentBecomesOneReviewNoteWithItsAnnotatedPicture) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  w.ui.frames(1, w.d);
  EXPECT_FALSE(w.ui.find("Clear Marks"));

  // A Draw Mask stroke across the middle of the picture, away from the region.
  w.ui.click("Draw Mask", w.d);
  EXPECT_EQ(w.app->viewer_tool, viewer::kToolDrawMask);
  w.ui.drag("viewer_image", {0.1f, 0.75f}, {0.9f, 0.75f}, w.d);
  ASSERT_EQ(w.app->marks.region_strokes.size(), 1u);
  EXPECT_GE(w.app->marks.region_strokes[0].size(), 3u);

  ASSERT_NO_FATAL_FAILURE(w.comment_region({0.2f, 0.1f}, {0.6f, 0.5f}, "  Add a person in the car "));
  w.ui.frames(1, w.d);

  const auto notes = w.review_notes();
  ASSERT_EQ(notes.size(), 1u) << w.status();
  EXPECT_EQ(w.p().pending_feedback_count, 1u);
  EXPECT_FALSE(w.app->marks.region_rect);
  EXPECT_TRUE(w.app->marks.region_comment.empty());
  ASSERT_EQ(w.app->marks.region_notes.size(), 1u);
  const viewer::RegionAnnotation& note = w.app->marks.region_notes[0];
  EXPECT_EQ(note.text, "Add a person in the car");
  EXPECT_EQ(note.number, 1u);
  EXPECT_NEAR(note.rect.x0, 0.2f, 0.02f);
  EXPECT_NEAR(note.rect.y1, 0.5f, 0.02f);
  ASSERT_TRUE(note.annotated_png);
  EXPECT_EQ(note.annotated_png->rfind("media/annotations/annotated_", 0), 0u) << *note.annotated_png;

  const auto& forward = notes[0]->forward_json;
  EXPECT_EQ(forward.value("frame", -1), 0);
  EXPECT_EQ(forward.value("timeline_id", std::string()), w.p().selected_timeline->str());
  EXPECT_EQ(forward.value("text", std::string()),
            viewer::region_note_text(1, note.rect, w.p().bin_media[0].rel_path, note.annotated_png,
                                     "Add a person in the car"));

  // The picture: the region's border in blue, the stroke in red over the red still.
  auto png = ov_engine::image::decode_file(w.root / *note.annotated_png);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 64u);
  ASSERT_EQ(png->height, 36u);
  auto px = [&](uint32_t x, uint32_t y) { return &png->pixels[(y * 64 + x) * 4]; };
  const uint32_t bx = static_cast<uint32_t>(std::lround(64 * note.rect.x0));
  const uint32_t by = static_cast<uint32_t>(std::lround(36 * note.rect.y0));
  EXPECT_EQ(px(bx, by + 3)[2], 255);
  EXPECT_EQ(px(bx, by + 3)[1], 158);
  EXPECT_EQ(px(32, 27)[1], (113 * 180 + 40 * 75 + 127) / 255);  // the stroke, blended
  EXPECT_EQ(px(32, 20)[1], 40);                                 // neither

  // Clear Marks is offered now and takes the marks, not the files or the note.
  const fs::path annotated = w.root / *note.annotated_png;
  w.ui.frames(1, w.d);
  w.ui.click("Clear Marks", w.d);
  EXPECT_TRUE(w.app->marks.region_notes.empty());
  EXPECT_TRUE(w.app->marks.region_strokes.empty());
  EXPECT_TRUE(fs::exists(annotated));
  w.ui.frames(1, w.d);
  EXPECT_FALSE(w.ui.find("Clear Marks"));
  EXPECT_EQ(w.review_notes().size(), 1u);
}

TEST(ViewerMarksWorkspace, ACommentTypedAndEnteredBetweenTwoFramesIsSentOnceWhole) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  w.ui.click("Circle / Arrow Annotation", w.d);
  w.ui.drag("viewer_image", {0.2f, 0.2f}, {0.6f, 0.6f}, w.d);
  w.ui.frames(2, w.d);
  ASSERT_TRUE(w.app->marks.region_rect);
  // The text and Enter, all before one frame: the note holds the whole text, once.
  ov_app::ui::InputQueue& q = w.ui.queue();
  for (char c : std::string("Fix")) q.character(static_cast<unsigned char>(c));
  q.key(ov_app::ui::keys::Enter, true);
  q.key(ov_app::ui::keys::Enter, false);
  while (w.ui.input_pending()) w.ui.frame(w.d);
  w.ui.frames(2, w.d);
  ASSERT_EQ(w.review_notes().size(), 1u) << w.status();
  ASSERT_EQ(w.app->marks.region_notes.size(), 1u);
  EXPECT_EQ(w.app->marks.region_notes[0].text, "Fix");
  EXPECT_FALSE(w.app->marks.region_rect);
}

TEST(ViewerMarksWorkspace, BlankTextCancelAndSmallDragsSendNothing) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  w.ui.click("Circle / Arrow Annotation", w.d);
  EXPECT_TRUE(w.ui.find("Drag to select a region to comment"));
  // A drag too small for a region.
  w.ui.drag("viewer_image", {0.5f, 0.5f}, {0.505f, 0.6f}, w.d);
  w.ui.frames(1, w.d);
  EXPECT_FALSE(w.app->marks.region_rect);

  w.ui.drag("viewer_image", {0.2f, 0.2f}, {0.6f, 0.6f}, w.d);
  w.ui.frames(2, w.d);
  ASSERT_TRUE(w.app->marks.region_rect);
  EXPECT_FALSE(w.ui.find("Drag to select a region to comment"));
  // Clear Marks stays hidden while only a waiting region exists.
  EXPECT_FALSE(w.ui.find("Clear Marks"));
  // Blanks and Enter: nothing; Save Note is disabled.
  w.ui.type("   ", w.d);
  w.ui.press_key(ov_app::ui::keys::Enter, w.d);
  w.ui.click("Save Note", w.d);
  EXPECT_TRUE(w.app->marks.region_rect);
  EXPECT_TRUE(w.app->marks.region_notes.empty());
  // Cancel closes the popover and keeps nothing.
  w.ui.click("Cancel", w.d);
  EXPECT_FALSE(w.app->marks.region_rect);
  EXPECT_TRUE(w.app->marks.region_comment.empty());
  EXPECT_TRUE(w.review_notes().empty());
  EXPECT_FALSE(fs::exists(w.root / "media/annotations"));

  // Save Note sends it like Enter.
  w.ui.drag("viewer_image", {0.2f, 0.2f}, {0.6f, 0.6f}, w.d);
  w.ui.frames(2, w.d);
  w.ui.type("Warmer", w.d);
  w.ui.frames(1, w.d);
  w.ui.click("Save Note", w.d);
  ASSERT_EQ(w.review_notes().size(), 1u) << w.status();
  EXPECT_NE(w.review_notes()[0]->forward_json.value("text", std::string()).find("] Warmer"), std::string::npos);
}

TEST(ViewerMarksWorkspace, WithoutATimelineOrWhenThePictureCannotBeWrittenTheStatusSaysSo) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  // The annotations folder can't be made: the note is still sent, without its picture.
  fs::create_directories(w.root / "media");
  std::ofstream(w.root / "media/annotations") << "in the way";
  ASSERT_NO_FATAL_FAILURE(w.comment_region({0.2f, 0.2f}, {0.6f, 0.6f}, "Darker"));
  ASSERT_EQ(w.review_notes().size(), 1u) << w.status();
  const std::string text = w.review_notes()[0]->forward_json.value("text", std::string());
  EXPECT_EQ(text.find("annotated_png"), std::string::npos) << text;
  EXPECT_FALSE(w.app->marks.region_notes.back().annotated_png);
  EXPECT_NE(w.status().find("annotated picture not saved"), std::string::npos) << w.status();

  // No timeline selected: kept in the viewer, no command, and the status line says why.
  fs::remove(w.root / "media/annotations");
  w.p().selected_timeline = ov_core::ids::TimelineId("tl_gone");
  w.ui.frames(1, w.d);  // no cut now: the placeholder over the area
  ASSERT_NO_FATAL_FAILURE(w.comment_region({0.3f, 0.3f}, {0.7f, 0.7f}, "Brighter", "viewer_picture"));
  EXPECT_EQ(w.review_notes().size(), 1u);
  EXPECT_EQ(w.app->marks.region_notes.size(), 2u);
  EXPECT_NE(w.status().find("no timeline selected"), std::string::npos) << w.status();
}

TEST(ViewerMarksWorkspace, InThe3dViewTheToolsKeepTheirValueAndTheNoteNamesTheRender) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  w.ui.click("Circle / Arrow Annotation", w.d);
  w.ui.click("3D", w.d);
  ASSERT_TRUE(w.app->viewer_show_3d);
  w.ui.frames(1, w.d);
  EXPECT_FALSE(w.ui.find("Draw Mask"));  // the tools are offered in picture mode only
  EXPECT_TRUE(w.ui.find("Export Still (.png)"));
  EXPECT_EQ(w.app->viewer_tool, viewer::kToolRegion);
  // What a render of the 3D view leaves behind (this test has no GPU).
  w.app->viewer.last_frame = viewer::LastFrame{32, 18, std::vector<uint8_t>(32 * 18 * 4, 9), "3d_view"};
  w.ui.drag("viewer_picture", {0.3f, 0.3f}, {0.6f, 0.6f}, w.d);
  w.ui.frames(2, w.d);
  ASSERT_TRUE(w.app->marks.region_rect);
  EXPECT_FALSE(w.app->orbit_view);  // the region tool's drag is no orbit
  w.ui.type("Move the car left", w.d);
  w.ui.press_key(ov_app::ui::keys::Enter, w.d);
  ASSERT_EQ(w.review_notes().size(), 1u) << w.status();
  const std::string text = w.review_notes()[0]->forward_json.value("text", std::string());
  EXPECT_NE(text.find(" on 3d_view | annotated_png=media/annotations/"), std::string::npos) << text;
  auto png = ov_engine::image::decode_file(w.root / *w.app->marks.region_notes[0].annotated_png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32u);
  // Back in picture mode the tools are there again, the region tool still chosen.
  w.ui.click("Picture", w.d);
  w.ui.frames(1, w.d);
  EXPECT_TRUE(w.ui.find("Draw Mask"));
  EXPECT_EQ(w.app->viewer_tool, viewer::kToolRegion);
}

TEST(ViewerMarksWorkspace, ExportStillNeverReplacesAnEarlierStill) {
  MarksWorkspace w;
  ASSERT_NO_FATAL_FAILURE(w.show_still());
  w.app->timeline_ui.playhead_secs = 0.5;  // frame 12
  w.ui.frames(1, w.d);
  w.ui.click("Export Still (.png)", w.d);
  const fs::path first = w.root / "media/generated/still_f12.png";
  EXPECT_EQ(w.status(), "Saved still \u2192 " + first.string());
  w.ui.click("Export Still (.png)", w.d);
  const fs::path second = w.root / "media/generated/still_f12_2.png";
  EXPECT_EQ(w.status(), "Saved still \u2192 " + second.string());
  for (const fs::path& f : {first, second}) {
    auto png = ov_engine::image::decode_file(f);
    ASSERT_TRUE(png) << f;
    EXPECT_EQ(png->width, 64u);
    EXPECT_EQ(png->pixels[0], 255);
  }

  // A generated folder that leads out of the project: refused and reported, nothing written.
  fs::rename(w.root / "media/generated", w.dir / "moved");
  fs::create_directories(w.dir / "outside_media");
  fs::create_directory_symlink(w.dir / "outside_media", w.root / "media/generated");
  w.ui.click("Export Still (.png)", w.d);
  EXPECT_EQ(w.status().rfind("Still export error: ", 0), 0u) << w.status();
  EXPECT_TRUE(fs::is_empty(w.dir / "outside_media"));
}

}  // namespace

namespace {

TEST(ViewerMarksWorkspace, ARegionNoteOnTheRendered3dViewCarriesTheRender) {
  ov_app::testing::PanelWorkspace w(ov_app::testing::PanelWorkspace::Gpu::On);
  auto& app = w.app;
  auto& ui = w.ui;
  if (!app->renderer_3d) GTEST_SKIP() << "no GPU device: " << app->gpu_unavailable.value_or("");
  ASSERT_TRUE(app->project_open());
  app->viewer_tool = viewer::kToolRegion;
  app->viewer_show_3d = true;
  auto d = [&] { app->ui_frame(); };
  ui.frames(3, d);
  ASSERT_TRUE(ui.find("viewer_image"));
  ui.drag("viewer_image", {0.25f, 0.25f}, {0.75f, 0.75f}, d);
  ui.frames(2, d);
  ui.type("Light the doorway", d);
  ui.press_key(ov_app::ui::keys::Enter, d);

  ASSERT_EQ(app->marks.region_notes.size(), 1u);
  const auto& note = app->marks.region_notes[0];
  ASSERT_TRUE(note.annotated_png) << app->status.value_or("");
  auto png = ov_engine::image::decode_file(w.root / *note.annotated_png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, viewer::k3dWidth);
  EXPECT_EQ(png->height, viewer::k3dHeight);
  std::string text;
  for (const auto& e : app->project->history)
    if (e.command_name == "add_review_note") text = e.forward_json.value("text", std::string());
  EXPECT_NE(text.find(" on 3d_view | annotated_png="), std::string::npos) << text;
  EXPECT_FALSE(app->orbit_view);
}

}  // namespace
