// The delivery core against a project it reads through its access alone: what it reads of it and
// when, how each way of ending without a file is told apart, and the loudness a farm's ticket
// keeps in its answer. Suites named Gpu... compose on a picture engine (Mesa's software
// rasteriser here) and carry the label gpu.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ov_delivery::DeliveryError;
using ov_delivery::DeliveryRequest;

// An empty timeline of 64 x 36 at 24 fps, read from no store, and what the delivery asked of it.
class StandInProject final : public ov_delivery::ProjectAccess {
 public:
  explicit StandInProject(fs::path root) : root_(std::move(root)) {
    timeline_.timeline.id = ov_core::ids::TimelineId::new_id();
    timeline_.timeline.width = 64;
    timeline_.timeline.height = 36;
    timeline_.timeline.fps_num = 24;
    timeline_.timeline.fps_den = 1;
    timeline_.fps = ov_core::model::FrameRate(24);
  }

  const fs::path& project_root() const override { return root_; }
  std::expected<ov_delivery::TimelineData, DeliveryError> read_timeline(
      const std::optional<std::string>& timeline_id) const override {
    ++reads;
    if (timeline_id) return std::unexpected(DeliveryError::refused("Timeline " + *timeline_id + " not found"));
    return timeline_;
  }
  void with_plugins(bool copy_scene, const PluginWork& work) const override {
    scenes_copied.push_back(copy_scene);
    const ov_3d::scene::Scene3D scene{};
    work(registry_, copy_scene ? &scene : nullptr);
  }

  ov_delivery::TimelineData timeline_;
  mutable int reads = 0;
  mutable std::vector<bool> scenes_copied;

 private:
  fs::path root_;
  ov_plugins::PluginRegistry registry_ = ov_plugins::PluginRegistry::of_plugins({});
};

DeliveryRequest small(std::optional<std::string> timeline = std::nullopt) {
  return DeliveryRequest{.timeline_id = std::move(timeline), .max_frames = 6, .width = 64, .height = 36};
}

// Each way a delivery ends without a file, before any frame is composed: its kind and its text,
// and whether it read the timeline.
TEST(DeliveryEnds, RefusalsFailuresAndStopsAreToldApart) {
  ov_testing::TempDir dir;
  struct Case {
    std::string name;
    DeliveryRequest request;
    bool stop;
    DeliveryError::Kind kind;
    std::optional<std::string> text;  // none: the encoder's own
    int reads;
  };
  DeliveryRequest in_out = small();
  in_out.range = ov_delivery::Range::InToOut;
  DeliveryRequest dnxhr = small();
  dnxhr.preset = ov_delivery::Preset::DnxhrHqMov;
  // A file where the master's folder would be made.
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir.path() / "blocker", "not a folder").has_value());
  DeliveryRequest nowhere = small();
  nowhere.destination = dir.path() / "blocker" / "masters" / "master.mp4";
  DeliveryRequest too_wide = small();
  too_wide.width = 9000;
  const Case cases[] = {
      {"stopped before it starts", small(), true, DeliveryError::Kind::Stopped,
       std::string(ov_delivery::kProgramClosedText), 0},
      {"no such timeline", small("tl_gone"), false, DeliveryError::Kind::Refused, "Timeline tl_gone not found", 1},
      {"no marks", in_out, false, DeliveryError::Kind::Refused, "The timeline has no In or Out mark", 1},
      {"too small for DNxHR", dnxhr, false, DeliveryError::Kind::Refused,
       "DNxHR HQ MOV needs a picture of at least 256x120; 64x36 is too small", 1},
      {"too large", too_wide, false, DeliveryError::Kind::Refused,
       "Export size 9000x36 is out of range: width and height must be between 1 and 8192", 1},
      {"a folder that can't be made", nowhere, false, DeliveryError::Kind::Failed, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StandInProject project(dir.path());
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    auto made = ov_delivery::deliver(project, c.request, stop.get_token());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, c.kind);
    if (c.text) {
      EXPECT_EQ(made.error().message, *c.text);
    }
    EXPECT_FALSE(made.error().message.empty());
    EXPECT_EQ(project.reads, c.reads);
    EXPECT_TRUE(project.scenes_copied.empty());  // no frame loop began
  }
}

// The loudness a farm's ticket keeps in its answer reads back as it was measured; an answer
// without sound has none.
TEST(DeliveryAnswers, TheLoudnessOfAnAnswerReadsBack) {
  ov_delivery::DeliveryResult result;
  result.abs_path = "/masters/cut.mov";
  result.preset = ov_delivery::Preset::ProResHqMov;
  EXPECT_EQ(ov_delivery::answer_loudness(ov_delivery::answer_json(result)), std::nullopt);
  const ov_delivery::LoudnessReport cases[] = {
      {-3.21, -23.0, true, ov_delivery::Loudness::EbuR128, -1.04},
      {0.0, std::nullopt, false, ov_delivery::Loudness::Streaming, std::nullopt},  // silent
      {0.0, -18.37, false, ov_delivery::Loudness::Off, -0.5},
  };
  for (const auto& loudness : cases) {
    result.loudness = loudness;
    const auto back = ov_delivery::answer_loudness(ov_delivery::answer_json(result));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->gain_db, loudness.gain_db);
    EXPECT_EQ(back->integrated_lufs, loudness.integrated_lufs);
    EXPECT_EQ(back->limited, loudness.limited);
    EXPECT_EQ(back->target, loudness.target);
    EXPECT_EQ(back->true_peak_dbtp, loudness.true_peak_dbtp);
  }
}

// The main path: the timeline read once, one frame loop with the registry held and no scene
// copied (the cut shows no 3D clip), and the file written where the result says.
TEST(GpuDelivery, AnEmptyCutIsDeliveredIntoTheProjectsCache) {
  ov_testing::TempDir dir;
  fs::create_directories(dir.path() / "media" / "cache");
  const StandInProject project(dir.path());
  std::vector<std::uint64_t> done;
  auto made = ov_delivery::deliver(project, small(), {}, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(project.reads, 1);
  EXPECT_EQ(project.scenes_copied, std::vector<bool>{false});
  ASSERT_TRUE(made->rel_path.has_value());
  EXPECT_EQ(made->abs_path, dir.path() / *made->rel_path);
  EXPECT_TRUE(made->rel_path->starts_with("media/cache/cut_"));
  EXPECT_TRUE(fs::is_regular_file(made->abs_path));
  EXPECT_EQ(made->frames_written, 6u);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(made->width, 64u);
  EXPECT_EQ(made->height, 36u);
  EXPECT_EQ(made->fps, ov_core::model::FrameRate(24));
  EXPECT_EQ(made->loudness, std::nullopt);  // no sound
  EXPECT_EQ(made->timeline_id, project.timeline_.timeline.id.str());
}

}  // namespace
