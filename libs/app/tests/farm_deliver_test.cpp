// The Deliver dialog's "Render farm (Slurm)" with a Slurm cluster of the test's own: the window
// keeps drawing while the farm renders, shows the segments and the time left, keeps the farm's
// choices as settings, and the farm delivers the master even when the program is closed
// meanwhile. Needs root and Debian's slurm-wlm and munge; skipped without them.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_dialog_answers.hpp"
#include "ov/testing/slurm_cluster.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;

namespace {

class FarmDeliverDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = ov_testing::SlurmCluster::unavailable()) {
      skip_ = *why;
      return;
    }
    auto started = ov_testing::SlurmCluster::start({.nodes = 1, .cpus_per_node = 4});
    if (!started) {
      error_ = started.error();
      return;
    }
    cluster_ = std::move(*started);
    cluster_->export_env();
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(cluster_) << error_;
  }

  // A workspace whose timeline holds a 48-frame title; the farm's choices picked in the dialog.
  struct Workspace {
    ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off};
    std::function<void()> d = w.drawer();
    fs::path out = w.dir / "deliveries";
    Workspace() {
      const auto timeline = *w.p().selected_timeline;
      const auto track = w.p().tracks_by_timeline[timeline.str()].front().id;
      w.app->run_human_command(ov_core::commands::cmd::AddClip{
          track, "OPEN", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"OPEN"}}, 0, 48, 0, 1.0});
      fs::create_directories(out);
      w.ui.frames(2, d);
    }
    void deliver_on_farm(const fs::path& file) {
      w.ui.click("Project menu", d);
      w.ui.click("Deliver", d);
      w.ui.frames(1, d);
      w.ui.click("ProRes 422 HQ MOV", d);
      w.ui.click("1280 wide", d);
      w.ui.click("Render farm (Slurm)", d);
      w.app->delivery_settings.segments = 3;
      w.fakes.dialogs->answers.push_back(file);
      w.ui.click("Deliver to file", d);
      ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
    }
  };

  static inline std::unique_ptr<ov_testing::SlurmCluster> cluster_;
  static inline std::string skip_;
  static inline std::string error_;
};

TEST_F(FarmDeliverDialog, TheWindowDrawsWhileTheFarmRendersAndTellsWhereTheMasterWent) {
  Workspace g;
  auto& w = g.w;
  g.deliver_on_farm(g.out / "master");
  ASSERT_TRUE(w.app->cut_export) << w.status();
  ASSERT_TRUE(w.app->cut_export->farm);
  // The farm's choices are settings now.
  EXPECT_EQ(w.app->config.farm_segments, std::optional<uint32_t>(3));
  // Frames go on being drawn while the farm renders; the progress row tells the segments.
  int frames = 0;
  bool told_segments = false;
  for (int i = 0; i < 3000 && w.app->cut_export && !w.app->cut_export->task->finished(); ++i) {
    w.ui.frames(1, g.d);
    ++frames;
    if (w.app->cut_export &&
        w.app->cut_export->progress_text(std::chrono::steady_clock::now()).find("segments") != std::string::npos)
      told_segments = true;
    std::this_thread::sleep_for(20ms);
  }
  w.ui.frames(2, g.d);
  EXPECT_GT(frames, 1);
  EXPECT_TRUE(told_segments);
  const fs::path file = g.out / "master.mov";
  EXPECT_EQ(w.status().rfind("Delivered \xE2\x86\x92 " + file.string(), 0), 0u) << w.status();
  auto probe = ov_engine::video_io::probe_media(file);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 1280u);
  EXPECT_EQ(probe->frame_count, 48);
}

// Closing the program only stops watching: the farm goes on and the master arrives.
TEST_F(FarmDeliverDialog, TheFarmGoesOnWhenTheProgramCloses) {
  Workspace g;
  auto& w = g.w;
  g.deliver_on_farm(g.out / "master");
  ASSERT_TRUE(w.app->cut_export) << w.status();
  // Once the job is submitted (its state read at least once), the program closes.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(w.app->cut_export->farm->mutex);
      if (w.app->cut_export->farm->state) break;
    }
    w.ui.frames(1, g.d);
    std::this_thread::sleep_for(20ms);
  }
  w.app.reset();
  const fs::path file = g.out / "master.mov";
  for (int i = 0; i < 600 && !fs::exists(file); ++i) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(file));
  auto probe = ov_engine::video_io::probe_media(file);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->frame_count, 48);
}

}  // namespace
