// The timeline view driven through the UI test driver: gestures in, actions and state out.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <expected>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/testing/picture_files.hpp"
#include "ov/testing/scoped_env.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "ov/views/timeline/view.hpp"

namespace tv = ov_app::timeline_view;
namespace vio = ov_engine::video_io;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace cmd = ov_core::commands::cmd;
using ov_app::BinAction;

namespace {

model::Track track(std::string id, model::TrackKind kind, int32_t order, bool muted = false) {
  model::Track t;
  t.id = ids::TrackId(std::move(id));
  t.timeline_id = ids::TimelineId("tl_main");
  t.kind = kind;
  t.order_index = order;
  t.muted = muted;
  t.name = t.id.str();
  return t;
}

model::Clip media_clip(std::string id, std::string track_id, int64_t start, int64_t duration, std::string media_id) {
  model::Clip c;
  c.id = ids::ClipId(std::move(id));
  c.track_id = ids::TrackId(std::move(track_id));
  c.name = "Same name";  // every card alike but for its id
  c.source = model::clip_source::Media{ids::MediaId(std::move(media_id))};
  c.start_frame = start;
  c.duration_frames = duration;
  return c;
}

struct Fixture {
  ov_app::ui_test::Driver ui;
  ov_app::ui::MemoryTextureStore textures;
  tv::TimelineUiState state;
  model::Timeline timeline;
  std::vector<model::Track> tracks;
  std::vector<model::Clip> clips;
  std::vector<model::Marker> markers;
  std::vector<model::MediaItem> media;
  const model::MediaItem* selected = nullptr;
  std::filesystem::path root = "/nonexistent-project";

  Fixture() {
    timeline.id = ids::TimelineId("tl_main");
    timeline.fps_num = 24;
    timeline.fps_den = 1;
    state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = false});
    tracks = {track("trk_v1", model::TrackKind::Video, 0), track("trk_v2", model::TrackKind::Video, 1),
              track("trk_dia", model::TrackKind::Dialogue, 2)};
    clips = {media_clip("clip_a", "trk_v1", 50, 20, "med_x"), media_clip("clip_b", "trk_v2", 10, 30, "med_x"),
             media_clip("clip_c", "trk_dia", 200, 40, "med_snd")};
  }

  std::vector<BinAction> draw() {
    return tv::draw_timeline_view(state, textures,
                                  {root, &timeline, tracks, clips, markers, media, selected});
  }
  auto drawer() {
    return [this] { return draw(); };
  }
  void settle() { ui.frames(2, drawer()); }

  // Press on the centre of `name`, move by dx, dy in one step, release.
  std::vector<BinAction> drag_by(const std::string& name, float dx, float dy = 0.0f) {
    const ImVec2 from = ui.item(name).center();
    return ui.drag_between(from, ImVec2(from.x + dx, from.y + dy), drawer(), 1);
  }
  float content_left() const { return ui.item("ruler").min.x; }
};

std::vector<ov_core::commands::Command> commands(const std::vector<BinAction>& actions) {
  std::vector<ov_core::commands::Command> out;
  for (const auto& a : actions)
    if (const auto* c = a.command()) out.push_back(*c);
  return out;
}

size_t selections(const std::vector<BinAction>& actions) {
  size_t n = 0;
  for (const auto& a : actions) n += a.is_selection_changed() ? 1 : 0;
  return n;
}

}  // namespace

TEST(TimelineView, ScrubSetsThePlayheadWithinTheTimeline) {
  Fixture f;
  f.settle();
  const auto ruler = f.ui.item("ruler");
  f.ui.click_at(ImVec2(ruler.min.x + 3.0f * 48.0f, ruler.center().y), f.drawer());
  EXPECT_DOUBLE_EQ(f.state.playhead_secs, 2.0);
  EXPECT_TRUE(f.state.scrubbing);  // the release frame still clicked the ruler
  f.ui.frames(1, f.drawer());
  EXPECT_FALSE(f.state.scrubbing);
  // The left edge gives 0; past the end gives length / fps.
  f.ui.click_at(ImVec2(ruler.min.x, ruler.center().y), f.drawer());
  EXPECT_DOUBLE_EQ(f.state.playhead_secs, 0.0);
  f.ui.drag_between(ImVec2(ruler.min.x + 10.0f, ruler.center().y), ImVec2(ruler.max.x + 500.0f, ruler.center().y),
                    f.drawer(), 2);
  EXPECT_DOUBLE_EQ(f.state.playhead_secs, 600.0 / 24.0);
  EXPECT_EQ(f.state.length_frames, 600);
}

TEST(TimelineView, ScrubUsesTheTimelinesOwnRate) {
  Fixture f;
  f.timeline.fps_num = 30000;
  f.timeline.fps_den = 1001;
  f.settle();
  EXPECT_NEAR(f.state.fps, 29.97, 0.001);
  const auto ruler = f.ui.item("ruler");
  f.ui.click_at(ImVec2(ruler.min.x + 3.0f * 90.0f, ruler.center().y), f.drawer());
  EXPECT_EQ(tv::playhead_frame(f.state), 90);
  f.ui.frames(1, f.drawer());
  EXPECT_EQ(f.ui.recorded().count("timecode"), 1u);
}

TEST(TimelineView, ExpandAndMute) {
  Fixture f;
  f.settle();
  const float before = f.ui.item("card:clip_a").height();
  EXPECT_TRUE(f.ui.click("expand:trk_v1", f.drawer()).empty());
  EXPECT_TRUE(f.state.expanded_rails.contains("trk_v1"));
  f.ui.frames(1, f.drawer());
  EXPECT_EQ(before, 42.0f);
  EXPECT_EQ(f.ui.item("card:clip_a").height(), 74.0f);

  auto actions = f.ui.click("mute:trk_v2", f.drawer());
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(*actions[0].command(), ov_core::commands::Command(cmd::SetTrackMuted{ids::TrackId("trk_v2"), true}));
  f.tracks[1].muted = true;  // as after the app's refresh
  f.ui.frames(1, f.drawer());
  actions = f.ui.click("mute:trk_v2", f.drawer());
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(*actions[0].command(), ov_core::commands::Command(cmd::SetTrackMuted{ids::TrackId("trk_v2"), false}));
}

// A clip switched off keeps its card, in its place, drawn dimmed over the card's whole extent.
TEST(TimelineView, AClipSwitchedOffIsDrawnDimmed) {
  Fixture f;
  f.settle();
  EXPECT_FALSE(f.ui.find("disabled:clip_a").has_value());
  f.clips[0].enabled = false;
  f.ui.frames(1, f.drawer());
  const auto dim = f.ui.find("disabled:" + f.clips[0].id.str());
  ASSERT_TRUE(dim.has_value());
  const auto card = f.ui.item("card:" + f.clips[0].id.str());
  EXPECT_EQ(dim->min.x, card.min.x);
  EXPECT_EQ(dim->max.x, card.max.x);
  for (size_t i = 1; i < f.clips.size(); ++i) EXPECT_FALSE(f.ui.find("disabled:" + f.clips[i].id.str()).has_value());
}

TEST(TimelineView, ClickSelectsTheCardByIdNotByName) {
  Fixture f;
  f.settle();
  auto actions = f.ui.click("clip:clip_b", f.drawer());
  EXPECT_EQ(selections(actions), 1u);
  EXPECT_TRUE(commands(actions).empty());
  ASSERT_TRUE(f.state.selected_clip);
  EXPECT_EQ(f.state.selected_clip->str(), "clip_b");
  f.ui.click("clip:clip_a", f.drawer());
  EXPECT_EQ(f.state.selected_clip->str(), "clip_a");
  // Clicking empty space keeps the selection.
  const auto ruler = f.ui.item("ruler");
  f.ui.click_at(ImVec2(ruler.max.x - 20.0f, ruler.max.y + 200.0f), f.drawer());
  EXPECT_EQ(f.state.selected_clip->str(), "clip_a");
}

TEST(TimelineView, MoveSnapsAtSevenPointsButNotAtEight) {
  for (float gap : {7.0f, 8.0f}) {
    Fixture f;
    f.state.playhead_secs = 100.0 / 24.0;
    f.settle();
    const float card_left = f.ui.item("card:clip_a").min.x;
    const float playhead_x = f.content_left() + 300.0f;
    const float dx = playhead_x - gap - card_left;
    // Hold the drag just before the release to look at the snap line.
    const ImVec2 from = f.ui.item("clip:clip_a").center();
    auto actions = f.ui.drag_between(from, ImVec2(from.x + dx, from.y), f.drawer(), 1);
    auto cmds = commands(actions);
    ASSERT_EQ(cmds.size(), 1u) << gap;
    const auto& mv = std::get<cmd::MoveClip>(cmds[0]);
    EXPECT_EQ(mv.clip_id.str(), "clip_a");
    if (gap == 7.0f)
      EXPECT_EQ(mv.new_start_frame, 100);
    else
      EXPECT_EQ(mv.new_start_frame, 97);  // round((300 - 8) / 3)
    EXPECT_EQ(selections(actions), 1u);
    EXPECT_FALSE(f.state.move_drag);
  }
}

TEST(TimelineView, SnapLineLastsOneFrame) {
  Fixture f;
  f.state.playhead_secs = 100.0 / 24.0;
  f.settle();
  const float playhead_x = f.content_left() + 300.0f;
  const float dx = playhead_x - 5.0f - f.ui.item("card:clip_a").min.x;
  auto cmds = commands(f.drag_by("clip:clip_a", dx));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::MoveClip>(cmds[0]).new_start_frame, 100);
  // The drop frame laid the card out snapped and drew the line at the playhead ...
  ASSERT_TRUE(f.state.snap_guide);
  EXPECT_FLOAT_EQ(*f.state.snap_guide, playhead_x);
  // ... and the next frame, with no drag, has none.
  f.ui.frames(1, f.drawer());
  EXPECT_FALSE(f.state.snap_guide);
  // Snap off: the same kind of drop lands where it was dropped.
  f.state.snap = false;
  cmds = commands(f.drag_by("clip:clip_b", 3.0f * 40.0f + 1.0f));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::MoveClip>(cmds[0]).new_start_frame, 50);
}

TEST(TimelineView, AMoveReleasedInTheFrameOfItsLastMovementKeepsThatMovement) {
  Fixture f;
  f.state.snap = false;
  f.settle();
  const ImVec2 from = f.ui.item("clip:clip_a").center();
  auto& queue = f.ui.queue();
  f.ui.move_mouse(from);
  queue.mouse_button(0, true, from);
  f.ui.frames(1, f.drawer());
  f.ui.move_mouse(ImVec2(from.x + 30.0f, from.y));  // 10 frames
  f.ui.frames(1, f.drawer());
  // A slow frame: the drag's last movement and the release reach the window together.
  const ImVec2 to(from.x + 60.0f, from.y);  // 20 frames
  f.ui.move_mouse(to);
  queue.mouse_button(0, false, to);
  const auto cmds = commands(f.ui.frames(3, f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::MoveClip>(cmds[0]).new_start_frame, 70) << "the clip lands where it was let go";
  EXPECT_FALSE(f.ui.input_pending());
}

TEST(TimelineView, DropLeftOfZeroGivesZeroAndDropInPlaceGivesNothing) {
  Fixture f;
  f.settle();
  auto cmds = commands(f.drag_by("clip:clip_a", -400.0f));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::MoveClip>(cmds[0]).new_start_frame, 0);
  // A drag of one point rounds back to the clip's own start: nothing to send.
  f.state.snap = false;
  EXPECT_TRUE(commands(f.drag_by("clip:clip_a", 1.0f)).empty());
}

TEST(TimelineView, TrimRoundsToWholeFrames) {
  Fixture f;
  f.state.snap = false;
  f.settle();
  auto cmds = commands(f.drag_by("trim:clip_a", -4.0f));
  ASSERT_EQ(cmds.size(), 1u);
  const auto& tr = std::get<cmd::TrimClip>(cmds[0]);
  EXPECT_EQ(tr.clip_id.str(), "clip_a");
  EXPECT_EQ(tr.new_duration_frames, 19);
  EXPECT_EQ(tr.new_source_in_frame, std::nullopt);
  EXPECT_EQ(f.state.selected_clip->str(), "clip_a");
  EXPECT_FALSE(f.state.trim_drag);

  EXPECT_TRUE(commands(f.drag_by("trim:clip_a", 1.4f)).empty());  // 0.47 frames
  cmds = commands(f.drag_by("trim:clip_a", -90.0f));               // -30 frames: at least 4
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::TrimClip>(cmds[0]).new_duration_frames, 4);
}

TEST(TimelineView, VolumeLineShowsTheStoredGainAndADragSendsOneCommandAtItsEnd) {
  Fixture f;
  f.clips[2].gain_db = -6.0;
  f.settle();
  EXPECT_FALSE(f.ui.find("vol:clip_c"));
  f.ui.click("expand:trk_dia", f.drawer());
  f.ui.frames(1, f.drawer());
  const auto card = f.ui.item("card:clip_c");
  const float range = card.max.y - 4.0f - (card.min.y + 15.0f);
  // The line stands at the stored gain: -6 dB of -60 .. +24.
  const float line_y = (f.ui.item("vol:clip_c").min.y + f.ui.item("vol:clip_c").max.y) / 2.0f;
  EXPECT_NEAR(line_y, card.max.y - 4.0f - range * (54.0f / 84.0f), 0.5f);
  struct Case {
    float dy;                   // points, down positive
    std::optional<double> db;  // the one command's gain; none: no command
  };
  const Case cases[] = {
      {-range / 4.0f, -6.0 + 21.0},  // up a quarter of the band: 21 dB louder
      {-range * 2.0f, 24.0},         // past the top: the loudest
      {range * 2.0f, -60.0},         // past the bottom: silence
      {0.0f, std::nullopt},          // back where it began
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dy);
    const auto cmds = commands(f.drag_by("vol:clip_c", 0.0f, c.dy));
    EXPECT_FALSE(f.state.volume_drag);
    if (!c.db) {
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    const auto& gain = std::get<cmd::SetClipGain>(cmds[0]);
    EXPECT_EQ(gain.clip_id.str(), "clip_c");
    // Pointer positions are whole points: within a point's worth of dB.
    EXPECT_NEAR(gain.gain_db, *c.db, 84.0 / range + 0.05);
    // Nothing is stored by the view: the line is back at the clip's gain until the command lands.
    f.ui.frames(1, f.drawer());
    const float y = (f.ui.item("vol:clip_c").min.y + f.ui.item("vol:clip_c").max.y) / 2.0f;
    EXPECT_NEAR(y, line_y, 0.5f);
  }
}

// A press that arrives in the same frame as the pointer's way to the line (a quick hand, or
// input sent by another program) drags nothing: only what moves after the press counts.
TEST(TimelineView, AVolumeLinePressedOnArrivalMovesOnlyWithThePointerAfterThePress) {
  Fixture f;
  f.settle();
  f.ui.click("expand:trk_dia", f.drawer());
  f.ui.frames(1, f.drawer());
  const ImVec2 at = f.ui.item("vol:clip_c").center();
  f.ui.move_mouse(ImVec2(at.x, at.y + 40.0f));
  f.ui.frames(1, f.drawer());
  f.ui.move_mouse(at);
  f.ui.queue().mouse_button(0, true, at);
  auto cmds = commands(f.ui.frames(2, f.drawer()));
  f.ui.queue().mouse_button(0, false, at);
  for (const auto& c : commands(f.ui.frames(2, f.drawer()))) cmds.push_back(c);
  EXPECT_TRUE(cmds.empty()) << "the pointer's way to the press was taken for a drag";
  EXPECT_FALSE(f.state.volume_drag);
}

TEST(TimelineView, ToolbarAtThePlayhead) {
  Fixture f;
  f.state.playhead_secs = 2.5;
  model::MediaItem still;
  still.id = ids::MediaId("med_still");
  still.rel_path = "media/imports/still.png";
  still.kind = model::MediaKind::Image;
  f.media = {still};
  f.settle();
  EXPECT_FALSE(f.ui.find("+ Add Clip"));
  EXPECT_FALSE(f.ui.find("Blade"));
  f.selected = &f.media[0];
  f.ui.frames(1, f.drawer());

  auto cmds = commands(f.ui.click("+ Add Clip", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  const auto& add = std::get<cmd::AddClip>(cmds[0]);
  EXPECT_EQ(add.track_id.str(), "trk_v1");
  EXPECT_EQ(add.name, "still.png");
  EXPECT_EQ(add.start_frame, 60);
  EXPECT_EQ(add.duration_frames, 0);
  EXPECT_EQ(add.source, model::ClipSource(model::clip_source::Media{still.id}));

  f.markers.resize(3);
  cmds = commands(f.ui.click("+ Marker", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], ov_core::commands::Command(cmd::AddMarker{ids::TimelineId("tl_main"), 60, "M4", "#f59e0b"}));

  // A selection on another timeline counts as none.
  f.state.selected_clip = ids::ClipId("clip_elsewhere");
  f.ui.frames(1, f.drawer());
  EXPECT_FALSE(f.ui.find("Blade"));

  f.ui.click("clip:clip_a", f.drawer());
  f.ui.frames(1, f.drawer());
  cmds = commands(f.ui.click("Blade", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], ov_core::commands::Command(cmd::SplitClip{ids::ClipId("clip_a"), 60}));
  cmds = commands(f.ui.click("Freeze", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], ov_core::commands::Command(cmd::FreezeFrame{ids::ClipId("clip_a"), 60, 24}));
  cmds = commands(f.ui.click("Delete", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], ov_core::commands::Command(cmd::DeleteClip{ids::ClipId("clip_a")}));
  EXPECT_FALSE(f.state.selected_clip);
  f.ui.frames(1, f.drawer());
  EXPECT_FALSE(f.ui.find("Blade"));

  // Snap flips; zoom stays within its bounds.
  f.ui.click("Snap", f.drawer());
  EXPECT_FALSE(f.state.snap);
  f.ui.click("+", f.drawer());
  EXPECT_FLOAT_EQ(f.state.px_per_frame, 3.75f);
  f.ui.click("\xE2\x88\x92", f.drawer());
  EXPECT_FLOAT_EQ(f.state.px_per_frame, 3.0f);
  f.ui.click("Fit", f.drawer());
  EXPECT_GE(f.state.px_per_frame, 0.8f);
  EXPECT_LE(f.state.px_per_frame, 12.0f);
}

TEST(TimelineView, AudioItemWithoutASoundTrackAddsNothing) {
  Fixture f;
  model::MediaItem song;
  song.id = ids::MediaId("med_song");
  song.rel_path = "media/song.wav";
  song.kind = model::MediaKind::Audio;
  f.media = {song};
  f.selected = &f.media[0];
  f.tracks = {track("trk_amb", model::TrackKind::Ambience, 0), track("trk_nar", model::TrackKind::Narration, 1)};
  f.clips.clear();
  f.settle();
  EXPECT_TRUE(f.ui.click("+ Add Clip", f.drawer()).empty());
}

TEST(TimelineView, FailingThumbnailIsDecodedOnceAndPathsStayInTheProject) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  std::ofstream(dir / "proj/media/broken.png") << "not a picture";
  std::ofstream(dir / "outside.png") << "secret";

  Fixture f;
  size_t image_decodes = 0;
  auto decoders = tv::PreviewCache::Decoders::engine();
  auto engine_image = decoders.image;
  decoders.image = [&](const std::filesystem::path& p) {
    ++image_decodes;
    return engine_image(p);
  };
  f.state.previews =
      std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.decoders = decoders, .background = true});
  f.root = dir / "proj";
  model::MediaItem broken, escape;
  broken.id = ids::MediaId("med_x");
  broken.rel_path = "media/broken.png";
  escape.id = ids::MediaId("med_esc");
  escape.rel_path = "../outside.png";
  f.media = {broken, escape};
  f.clips.push_back(media_clip("clip_esc", "trk_v1", 300, 20, "med_esc"));
  for (int i = 0; i < 5; ++i) {
    f.ui.frames(2, f.drawer());
    f.state.previews->wait_idle();
  }
  EXPECT_EQ(image_decodes, 1u);  // broken.png once; the path out of the project never
  EXPECT_EQ(f.state.previews->stats().failures, 1u);
  EXPECT_EQ(f.textures.size(), 0u);
}

TEST(TimelineView, APictureTooLargeToDecodeGetsNoThumbnail) {
  // About 50 KB on disk that declares 20000 x 20000 pixels: 1.6 GB if it were decoded.
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  const auto huge_file = dir / "proj/media/huge.png";
  ov_testing::write_black_png(huge_file, 20000, 20000);

  auto decoders = tv::PreviewCache::Decoders::engine();
  auto refused = decoders.image(huge_file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), huge_file.string() +
                                 " declares 20000 x 20000 pixels: pictures are decoded up to 16384 pixels on a side "
                                 "and 100 megapixels in all");

  Fixture f;
  f.state.previews =
      std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.decoders = decoders, .background = true});
  f.root = dir / "proj";
  model::MediaItem huge;
  huge.id = ids::MediaId("med_x");  // the fixture's clips show it
  huge.rel_path = "media/huge.png";
  f.media = {huge};
  for (int i = 0; i < 3; ++i) {
    f.ui.frames(2, f.drawer());
    f.state.previews->wait_idle();
  }
  EXPECT_EQ(f.state.previews->stats().failures, 1u);
  EXPECT_EQ(f.state.previews->stats().thumbnails, 0u);
  EXPECT_EQ(f.textures.size(), 0u);
}

TEST(TimelineView, ThumbnailsAreKeyedByTheResolvedFile) {
  ov_testing::TempDir dir;
  for (const char* p : {"one", "two"}) std::filesystem::create_directories(dir / p / "media");
  auto write_png = [&](const std::filesystem::path& path, uint8_t shade) {
    auto img = ov_engine::image::RgbaImage::filled(32, 18, shade, shade, shade, 255);
    ASSERT_TRUE(ov_engine::image::save_rgba8(path, img.width, img.height, img.pixels).has_value());
  };
  write_png(dir / "one/media/still.png", 10);
  write_png(dir / "two/media/still.png", 240);

  Fixture f;
  model::MediaItem still;
  still.id = ids::MediaId("med_x");
  still.rel_path = "media/still.png";
  f.media = {still};
  f.root = dir / "one";
  f.ui.frames(2, f.drawer());
  f.root = dir / "two";  // another project with the same relative path
  f.ui.frames(2, f.drawer());
  EXPECT_EQ(f.textures.size(), 2u);
  EXPECT_EQ(f.state.previews->stats().thumbnails, 2u);
  EXPECT_EQ(f.state.previews->stats().decodes, 2u);
}

// A video clip's card shows its own first frame, by the cut's rule: its in-point, whatever its
// speed, at the timeline's rate.
TEST(TimelineView, AVideoClipsThumbnailIsItsFirstFrame) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  std::ofstream(dir / "proj/media/shot.mp4") << "frames";  // the decoder below reads nothing
  Fixture f;
  std::vector<double> asked;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.video = [&](const std::filesystem::path&, double secs,
                        std::stop_token) -> std::expected<ov_engine::image::RgbaImage, std::string> {
    asked.push_back(secs);
    return ov_engine::image::RgbaImage::filled(tv::kThumbWidth, tv::kThumbHeight, 90, 90, 90, 255);
  };
  f.state.previews =
      std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.decoders = decoders, .background = false});
  f.root = dir / "proj";
  model::MediaItem shot;
  shot.id = ids::MediaId("med_x");
  shot.rel_path = "media/shot.mp4";
  f.media = {shot};
  f.clips[0].source_in_frame = 48;  // 2 s into the file at 24 fps
  f.clips[1].source_in_frame = 18;
  f.clips[1].speed = 2.0;
  model::Clip hold = media_clip("clip_hold", "trk_v1", 100, 24, "med_x");
  hold.source_in_frame = 12;
  hold.speed = 0.0;
  f.clips.push_back(hold);
  f.ui.frames(3, f.drawer());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<double>{0.5, 0.75, 2.0}));
  EXPECT_EQ(f.state.previews->stats().thumbnails, 3u);  // one a clip's moment
}

TEST(TimelineView, SfxWaveformsAreSynthesisedOncePerKey) {
  Fixture f;
  size_t synths = 0;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.synth = [&](int kind, uint32_t rate, float secs) {
    ++synths;
    return std::vector<float>(static_cast<size_t>(rate * secs), kind == 1 ? 0.5f : 0.25f);
  };
  f.state.previews =
      std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.decoders = decoders, .background = false});
  model::Clip boom, unknown;
  boom.id = ids::ClipId("clip_boom");
  boom.track_id = ids::TrackId("trk_dia");
  boom.source = model::clip_source::Title{"sfx:boom"};
  boom.start_frame = 0;
  boom.duration_frames = 24;
  unknown = boom;
  unknown.id = ids::ClipId("clip_unknown");
  unknown.source = model::clip_source::Title{"sfx:kazoo"};
  unknown.start_frame = 100;
  f.clips = {boom, unknown};
  f.ui.frames(5, f.drawer());
  EXPECT_EQ(synths, 1u);
  EXPECT_EQ(f.state.previews->stats().waveforms, 2u);  // the unknown cue gets the placeholder
}

namespace {

// A quarter second of ffmpeg's test picture at `path`, with a tone when `sound` is set.
void make_video(const std::filesystem::path& path, bool sound) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=0.25"};
  if (sound) spec.args.insert(spec.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.25", "-shortest"});
  spec.args.insert(spec.args.end(), {"-pix_fmt", "yuv420p", path.string()});
  auto made = ov_core::sys::run(spec);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(made->success()) << made->stderr_bytes;
}

// Whether a card's tag of that kind ("speed:", "sound:") was drawn, and the text painted inside
// its rectangle.
std::optional<std::string> tag_text(const ov_app::ui_test::Driver& ui, const std::string& tag) {
  auto r = ui.find(tag);
  if (!r) return std::nullopt;
  std::string text;
  for (const auto& t : ui.texts())
    if (t.min.x >= r->min.x - 1.0f && t.max.x <= r->max.x + 1.0f && t.min.y >= r->min.y - 1.0f &&
        t.max.y <= r->max.y + 1.0f)
      text += t.text;
  return text;
}

}  // namespace

TEST(TimelineView, CardsShowTheirSpeedAHoldAndTheSoundOfTheirVideoFile) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  for (const char* name : {"talk.mp4", "mute.mp4", "song.wav"}) std::ofstream(dir / "proj/media" / name) << "x";

  Fixture f;
  std::map<std::string, int> probes;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.audio = [](const std::filesystem::path&, uint32_t) { return std::vector<float>(400, 0.5f); };
  decoders.sound = [&](const std::filesystem::path& p, std::stop_token) -> std::expected<bool, std::string> {
    ++probes[p.filename().string()];
    return p.filename() == "talk.mp4";
  };
  f.state.previews =
      std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.decoders = decoders, .background = true});
  f.root = dir / "proj";
  model::MediaItem talk, mute, song;
  talk.id = ids::MediaId("med_talk");
  talk.rel_path = "media/talk.mp4";
  mute.id = ids::MediaId("med_mute");
  mute.rel_path = "media/mute.mp4";
  song.id = ids::MediaId("med_song");
  song.rel_path = "media/song.wav";
  f.media = {talk, mute, song};

  struct Case {
    const char* id;
    const char* track;
    const char* media;
    double speed;
    std::optional<std::string> speed_tag;
    bool sound_mark;
  };
  const std::vector<Case> cases = {
      {"clip_double", "trk_v1", "med_talk", 2.0, "2.00x", true},
      {"clip_hold", "trk_v1", "med_mute", 0.0, "Hold", false},
      // A speed no command writes but a record may hold: the cut shows one frame, so does the card.
      {"clip_back", "trk_v1", "med_mute", -2.0, "Hold", false},
      {"clip_half", "trk_v2", "med_mute", 0.5, "0.50x", false},
      {"clip_plain", "trk_v2", "med_talk", 1.0, std::nullopt, true},
      // On a sound rail the clip is a sound already: its waveform says so, no mark.
      {"clip_voice", "trk_dia", "med_talk", 1.0, std::nullopt, false},
      {"clip_song", "trk_dia", "med_song", 0.25, "0.25x", false},
  };
  f.clips.clear();
  int64_t start = 0;
  for (const Case& c : cases) {
    f.clips.push_back(media_clip(c.id, c.track, start, 40, c.media));
    f.clips.back().speed = c.speed;
    start += 48;
  }
  for (int i = 0; i < 4; ++i) {
    f.ui.frames(1, f.drawer());
    f.state.previews->wait_idle();
  }
  f.ui.frames(1, f.drawer());
  for (const Case& c : cases) {
    EXPECT_EQ(tag_text(f.ui, std::string("speed:") + c.id), c.speed_tag) << c.id;
    EXPECT_EQ(f.ui.find(std::string("sound:") + c.id).has_value(), c.sound_mark) << c.id;
    if (auto mark = f.ui.find(std::string("sound:") + c.id)) {
      const auto card = f.ui.item(std::string("card:") + c.id);
      EXPECT_GT(mark->min.x, card.min.x) << c.id;
      EXPECT_LT(mark->max.x, card.max.x) << c.id;
    }
  }
  // Each video file was probed once, over all its cards and frames; the sound file never.
  EXPECT_EQ(probes, (std::map<std::string, int>{{"mute.mp4", 1}, {"talk.mp4", 1}}));
  EXPECT_EQ(f.state.previews->stats().sound_facts, 2u);
}

TEST(TimelineView, TheSoundMarkComesFromTheFilesOwnStreams) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  make_video(dir / "proj/media/with_sound.mp4", true);
  make_video(dir / "proj/media/silent.mp4", false);
  Fixture f;
  f.state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = true});
  f.root = dir / "proj";
  model::MediaItem with_sound, silent;
  with_sound.id = ids::MediaId("med_x");  // the fixture's video clips clip_a and clip_b
  with_sound.rel_path = "media/with_sound.mp4";
  silent.id = ids::MediaId("med_silent");
  silent.rel_path = "media/silent.mp4";
  f.media = {with_sound, silent};
  f.clips.push_back(media_clip("clip_silent", "trk_v1", 300, 20, "med_silent"));
  for (int i = 0; i < 3; ++i) {
    f.ui.frames(1, f.drawer());
    f.state.previews->wait_idle();
  }
  f.ui.frames(1, f.drawer());
  EXPECT_TRUE(f.ui.find("sound:clip_a"));
  EXPECT_TRUE(f.ui.find("sound:clip_b"));
  EXPECT_FALSE(f.ui.find("sound:clip_silent"));
}

namespace {

// A thumbnail's video decoder that holds each frame until `block` is cleared or the frame is
// stopped (woken by the stop itself), noting the files started and the frames stopped.
struct BlockingFrames {
  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<std::string> started;
  size_t stopped = 0;
  bool block = true;

  auto decoder() {
    return [this](const std::filesystem::path& p, double,
                  std::stop_token stop) -> std::expected<ov_engine::image::RgbaImage, std::string> {
      std::unique_lock lock(mu);
      started.push_back(p.filename().string());
      changed.notify_all();
      changed.wait_for(lock, stop, std::chrono::seconds(10), [&] { return !block; });
      if (stop.stop_requested()) {
        ++stopped;
        return std::unexpected(std::string("stopped"));
      }
      return ov_engine::image::RgbaImage::filled(tv::kThumbWidth, tv::kThumbHeight, 90, 90, 90, 255);
    };
  }
};

// While the cut plays the thumbnails' video frames wait: none starts, one under way is stopped
// (not remembered as failed) and asked again once the hold ends; a picture's thumbnail goes on.
TEST(TimelinePreviews, AHoldStopsTheVideoFrameUnderWayAndKeepsTheOthersWaiting) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  for (const char* name : {"a.mp4", "b.mp4"}) std::ofstream(dir / "proj/media" / name) << "frames";
  ov_testing::write_black_png(dir / "proj/media/c.png", 8, 8);
  BlockingFrames frames;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.video = frames.decoder();
  // One worker, so that the order frames start in is known (every worker's: the test below).
  tv::PreviewCache cache(tv::PreviewCache::Options{.decoders = decoders, .background = true, .workers = 1});
  ov_app::ui::MemoryTextureStore textures;
  const auto root = dir / "proj";
  cache.begin_frame(textures);

  EXPECT_FALSE(cache.thumbnail(root, "media/a.mp4", 0.0));
  cache.begin_frame(textures);
  {
    std::unique_lock lock(frames.mu);
    ASSERT_TRUE(frames.changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.started.size() == 1; }));
  }
  cache.hold_video_frames(true);
  EXPECT_FALSE(cache.thumbnail(root, "media/b.mp4", 0.0));
  EXPECT_FALSE(cache.thumbnail(root, "media/c.png", 0.0));
  cache.wait_idle();
  cache.begin_frame(textures);
  EXPECT_TRUE(cache.thumbnail(root, "media/c.png", 0.0)) << "a picture's thumbnail is made while held";
  EXPECT_FALSE(cache.thumbnail(root, "media/a.mp4", 0.0));
  EXPECT_EQ(cache.stats().failures, 0u) << "a stopped frame is not a failure";
  {
    std::lock_guard lock(frames.mu);
    EXPECT_EQ(frames.started, std::vector<std::string>{"a.mp4"}) << "nothing starts while held";
    frames.block = false;
  }

  cache.hold_video_frames(false);
  cache.wait_idle();
  cache.begin_frame(textures);
  EXPECT_TRUE(cache.thumbnail(root, "media/a.mp4", 0.0));
  EXPECT_TRUE(cache.thumbnail(root, "media/b.mp4", 0.0));
  std::lock_guard lock(frames.mu);
  EXPECT_EQ(frames.started, (std::vector<std::string>{"a.mp4", "a.mp4", "b.mp4"}));
}

// A timeline scrolled onto new clips asks for their thumbnails while it draws: the decoding
// waits until that frame is drawn (the next frame's begin), so that it never takes cores from the
// renderer drawing the frame. The window is woken once, to draw that next frame.
TEST(TimelinePreviews, WhatAFrameAsksForStartsOnceThatFrameIsDrawn) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  for (const char* name : {"a.mp4", "b.mp4"}) std::ofstream(dir / "proj/media" / name) << "frames";
  BlockingFrames frames;
  frames.block = false;
  std::atomic<int> wakes{0};
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.video = frames.decoder();
  tv::PreviewCache cache(tv::PreviewCache::Options{
      .decoders = decoders, .background = true, .wake = [&] { wakes.fetch_add(1); }, .workers = 2});
  ov_app::ui::MemoryTextureStore textures;
  const auto root = dir / "proj";
  cache.begin_frame(textures);
  EXPECT_FALSE(cache.thumbnail(root, "media/a.mp4", 0.0));
  EXPECT_FALSE(cache.thumbnail(root, "media/b.mp4", 0.0));
  EXPECT_EQ(wakes.load(), 1) << "the window is woken once for the frame's asks";
  {
    std::unique_lock lock(frames.mu);
    EXPECT_FALSE(frames.changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return !frames.started.empty(); }))
        << "a decode started while the frame that asked was still being drawn";
  }
  cache.begin_frame(textures);
  {
    std::unique_lock lock(frames.mu);
    EXPECT_TRUE(frames.changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.started.size() == 2; }));
  }
  cache.wait_idle();
  cache.begin_frame(textures);
  EXPECT_TRUE(cache.thumbnail(root, "media/a.mp4", 0.0));
  EXPECT_TRUE(cache.thumbnail(root, "media/b.mp4", 0.0));
}

// Closing a video decoder joins its threads and frees its pictures: when the previews go (a
// project closes), the decoder their thumbnails kept open is closed by the cache's worker, never
// by the thread that drops the cache.
TEST(TimelinePreviews, DroppingTheCacheClosesItsOpenVideoDecoderOffTheCallingThread) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  make_video(dir / "proj/media/clip.mp4", true);
  const auto root = dir / "proj";
  const size_t open_before = vio::open_video_decoders();
  const size_t closed_here = vio::video_decoders_closed_on_this_thread();
  {
    ov_app::ui::MemoryTextureStore textures;
    tv::PreviewCache cache(tv::PreviewCache::Options{.background = true});
    cache.begin_frame(textures);
    EXPECT_FALSE(cache.thumbnail(root, "media/clip.mp4", 0.0));
    EXPECT_FALSE(cache.has_sound(root, "media/clip.mp4").has_value());
    cache.wait_idle();
    cache.begin_frame(textures);
    ASSERT_TRUE(cache.thumbnail(root, "media/clip.mp4", 0.0));
    ASSERT_EQ(cache.has_sound(root, "media/clip.mp4"), true);
    ASSERT_GT(vio::open_video_decoders(), open_before) << "the decoder stays open for the next thumbnail";
  }
  EXPECT_EQ(vio::video_decoders_closed_on_this_thread(), closed_here);
  EXPECT_EQ(vio::open_video_decoders(), open_before) << "every decoder the cache opened is closed with it";
}

}  // namespace

namespace {

// A 2-second 160 x 90 file at `rate` frames a second whose frame n shows n in binary as ten
// bars across it (white for 1, the lowest bit on the left).
void numbered_video(const std::filesystem::path& path, const std::string& rate) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=black:size=160x90:duration=2:rate=" + rate,
               "-vf", "geq=lum='if(mod(floor(N/pow(2,floor(X*10/W))),2),235,16)':cb=128:cr=128", "-c:v", "libx264",
               "-preset", "veryfast", "-crf", "12", "-g", rate, "-pix_fmt", "yuv420p", path.string()};
  auto made = ov_core::sys::run(spec);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
}

int number_shown(const std::vector<uint8_t>& thumb) {
  int n = 0;
  for (int bit = 0; bit < 10; ++bit) {
    const auto x = static_cast<size_t>((bit + 0.5) * tv::kThumbWidth / 10);
    if (thumb[(size_t{tv::kThumbHeight / 2} * tv::kThumbWidth + x) * 4] > 128) n |= 1 << bit;
  }
  return n;
}

// The thumbnails of a cut's video clips, and whether their files carry sound, are read in the
// program: with an ffmpeg and an ffprobe first on the search path that note every run, none
// runs. Each card shows its file's frame at its in-point's instant at the timeline's rate.
TEST(TimelinePreviews, ACutsThumbnailsStartNoProcess) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  numbered_video(dir / "proj/media/a.mp4", "24");
  numbered_video(dir / "proj/media/b.mp4", "30");

  // Stand-ins that note their runs, then do what the real programs do.
  std::filesystem::create_directories(dir / "bin");
  const auto runs = dir / "runs";
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    const auto real = ov_core::sys::find_program(name);
    ASSERT_TRUE(real) << name;
    const auto stand_in = dir / "bin" / name;
    std::ofstream(stand_in) << "#!/bin/sh\necho " << name << " >> '" << runs.string() << "'\nexec '"
                            << real->string() << "' \"$@\"\n";
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  }
  const char* old_path = std::getenv("PATH");
  const std::string search = (dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin");
  ov_testing::ScopedEnv path("PATH", search.c_str());

  Fixture f;
  f.root = dir / "proj";
  f.state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = true});
  model::MediaItem a, b;
  a.id = ids::MediaId("med_a");
  a.rel_path = "media/a.mp4";
  b.id = ids::MediaId("med_b");
  b.rel_path = "media/b.mp4";
  f.media = {a, b};
  f.clips = {media_clip("clip_a", "trk_v1", 0, 24, "med_a"), media_clip("clip_b", "trk_v1", 24, 24, "med_b"),
             media_clip("clip_c", "trk_v2", 0, 24, "med_b")};
  f.clips[0].source_in_frame = 17;
  f.clips[1].source_in_frame = 36;  // 1.5 s: frame 45 of the 30 fps file
  f.clips[2].source_in_frame = 7;   // 0.29 s: frame 8.75, so 9
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (f.state.previews->stats().thumbnails < 3 || f.state.previews->stats().sound_facts < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the thumbnails never came";
    f.ui.frames(1, f.drawer());
    f.state.previews->wait_idle();
  }
  EXPECT_EQ(f.state.previews->stats().failures, 0u);
  EXPECT_FALSE(std::filesystem::exists(runs)) << "a child process ran for the thumbnails";

  std::vector<int> shown;
  for (const auto& [file, secs] : {std::pair{"a.mp4", 17.0 / 24}, {"b.mp4", 36.0 / 24}, {"b.mp4", 7.0 / 24}}) {
    // The cache's own key: the resolved file, its modification time, the moment.
    const auto resolved = ov_core::sys::resolve_under(f.root, std::filesystem::path("media") / file);
    ASSERT_TRUE(resolved);
    const auto mtime = std::filesystem::last_write_time(*resolved).time_since_epoch().count();
    const auto* pixels = f.textures.pixels(fmt::format("tl_vthumb_{}@{}#{}", resolved->native(), mtime, secs));
    ASSERT_NE(pixels, nullptr) << file << " at " << secs;
    shown.push_back(number_shown(*pixels));
  }
  EXPECT_EQ(shown, (std::vector<int>{17, 45, 9}));
}

}  // namespace

namespace {

// While the cut plays every worker's video frame is stopped, not only one: with three files on
// three workers, a hold stops all three (none is a failure), none starts again until it ends,
// and no decoder is kept open meanwhile.
TEST(TimelinePreviews, AHoldStopsTheVideoFramesOfEveryWorker) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  const std::vector<std::string> names = {"a.mp4", "b.mp4", "c.mp4"};
  for (const std::string& name : names) std::ofstream(dir / "proj/media" / name) << "frames";
  BlockingFrames frames;
  std::vector<size_t> kept_open;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.video = frames.decoder();
  decoders.keep_open = [&](size_t n) {
    std::lock_guard lock(frames.mu);
    kept_open.push_back(n);
  };
  tv::PreviewCache cache(tv::PreviewCache::Options{.decoders = decoders, .background = true, .workers = 3});
  ov_app::ui::MemoryTextureStore textures;
  const auto root = dir / "proj";
  cache.begin_frame(textures);
  for (const std::string& name : names) EXPECT_FALSE(cache.thumbnail(root, "media/" + name, 0.5));
  cache.begin_frame(textures);
  {
    std::unique_lock lock(frames.mu);
    ASSERT_TRUE(frames.changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.started.size() == 3; }))
        << "each file has a worker of its own";
    EXPECT_EQ(kept_open, std::vector<size_t>{3});
  }
  cache.hold_video_frames(true);
  cache.wait_idle();
  cache.begin_frame(textures);
  EXPECT_EQ(cache.stats().failures, 0u) << "a stopped frame is not a failure";
  {
    std::lock_guard lock(frames.mu);
    EXPECT_EQ(frames.stopped, 3u) << "the hold stops every worker's frame";
    EXPECT_EQ(frames.started.size(), 3u) << "nothing starts while held";
    EXPECT_EQ(kept_open.back(), 0u) << "no decoder stays open while the cut plays";
    frames.block = false;
  }
  cache.hold_video_frames(false);
  cache.wait_idle();
  cache.begin_frame(textures);
  for (const std::string& name : names) EXPECT_TRUE(cache.thumbnail(root, "media/" + name, 0.5)) << name;
  std::lock_guard lock(frames.mu);
  EXPECT_EQ(frames.started.size(), 6u);
  EXPECT_EQ(kept_open.back(), 3u);
}

// At Pause every worker takes up the thumbnails the cut held back: they decode below the UI
// thread's priority, so the window's frames (and the renderer's threads) go first.
TEST(TimelinePreviews, ThumbnailsDecodeBelowTheWindowsPriority) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (own >= 10) GTEST_SKIP() << "this program already runs at nice " << own;
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  std::ofstream(dir / "proj/media/a.mp4") << "frames";
  std::mutex mu;
  std::optional<int> worker;
  auto decoders = tv::PreviewCache::Decoders::engine();
  decoders.video = [&](const std::filesystem::path&, double,
                       std::stop_token) -> std::expected<ov_engine::image::RgbaImage, std::string> {
    std::lock_guard lock(mu);
    worker = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return ov_engine::image::RgbaImage::filled(tv::kThumbWidth, tv::kThumbHeight, 90, 90, 90, 255);
  };
  tv::PreviewCache cache(tv::PreviewCache::Options{.decoders = decoders, .background = true, .workers = 2});
  ov_app::ui::MemoryTextureStore textures;
  cache.begin_frame(textures);
  EXPECT_FALSE(cache.thumbnail(dir / "proj", "media/a.mp4", 0.5));
  cache.wait_idle();
  cache.begin_frame(textures);
  EXPECT_TRUE(cache.thumbnail(dir / "proj", "media/a.mp4", 0.5));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own) << "the UI thread keeps its own";
  std::lock_guard lock(mu);
  ASSERT_TRUE(worker.has_value());
  EXPECT_GE(*worker, 10);
}

std::string video_thumb_name(const std::filesystem::path& root, const std::string& rel, double secs) {
  const auto resolved = ov_core::sys::resolve_under(root, rel);
  if (!resolved) return {};
  const auto mtime = std::filesystem::last_write_time(*resolved).time_since_epoch().count();
  return fmt::format("tl_vthumb_{}@{}#{}", resolved->native(), mtime, secs);
}

// Many moments of one file asked out of order, beside another file, on more workers than files
// (so a file's frames are shared out between workers and a decoder goes back as well as on):
// each thumbnail is its own moment's frame. A file replaced on disk then gets its new frames,
// not those of a decoder still open on the old one.
TEST(TimelinePreviews, EveryMomentOfAFileGetsItsOwnFrameWhicheverWorkerMakesIt) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "proj/media");
  const auto root = dir / "proj";
  numbered_video(root / "media/a.mp4", "24");
  numbered_video(root / "media/b.mp4", "30");
  tv::PreviewCache cache(tv::PreviewCache::Options{
      .background = true, .max_thumbnails = 64, .recheck_after = std::chrono::milliseconds(0), .workers = 3});
  ov_app::ui::MemoryTextureStore textures;

  struct Ask {
    std::string rel;
    int frame;  // at the file's rate
    int rate;
  };
  auto make_all = [&](const std::vector<Ask>& asks) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      cache.begin_frame(textures);
      size_t made = 0;
      for (const Ask& a : asks) made += cache.thumbnail(root, a.rel, static_cast<double>(a.frame) / a.rate) ? 1 : 0;
      if (made == asks.size()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      cache.wait_idle();
    }
  };
  auto shown = [&](const std::vector<Ask>& asks) {
    std::vector<int> numbers;
    for (const Ask& a : asks) {
      const auto* pixels = textures.pixels(video_thumb_name(root, a.rel, static_cast<double>(a.frame) / a.rate));
      numbers.push_back(pixels ? number_shown(*pixels) : -1);
    }
    return numbers;
  };
  auto wanted = [](const std::vector<Ask>& asks) {
    std::vector<int> numbers;
    for (const Ask& a : asks) numbers.push_back(a.frame);
    return numbers;
  };

  std::vector<Ask> asks;
  for (int frame : {40, 3, 29, 12, 47, 0, 18, 36, 7, 25, 44, 21}) asks.push_back({"media/a.mp4", frame, 24});
  for (int frame : {50, 5}) asks.push_back({"media/b.mp4", frame, 30});
  ASSERT_TRUE(make_all(asks)) << "the thumbnails never came";
  EXPECT_EQ(cache.stats().failures, 0u);
  EXPECT_EQ(shown(asks), wanted(asks));

  // The 30 fps file in the 24 fps one's place, with a later modification time.
  const auto a_time = std::filesystem::last_write_time(root / "media/a.mp4");
  std::filesystem::copy_file(root / "media/b.mp4", root / "media/a.mp4",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(root / "media/a.mp4", a_time + std::chrono::seconds(5));
  const std::vector<Ask> replaced = {{"media/a.mp4", 59, 30}, {"media/a.mp4", 9, 30}, {"media/a.mp4", 33, 30}};
  ASSERT_TRUE(make_all(replaced)) << "the thumbnails of the new file never came";
  EXPECT_EQ(shown(replaced), wanted(replaced));
}

}  // namespace
