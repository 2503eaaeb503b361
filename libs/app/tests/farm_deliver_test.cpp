// The Deliver dialog's "Render farm (Slurm)" with a Slurm cluster of the test's own: the window
// keeps drawing while the farm renders, shows the segments and the time left, keeps the farm's
// choices as settings, and the farm delivers the master even when the program is closed
// meanwhile. Needs root and Debian's slurm-wlm and munge; skipped without them.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_dialog_answers.hpp"
#include "ov/testing/slurm_cluster.hpp"
#include "ov/ui/keys.hpp"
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

// Closing the program only stops watching: the farm goes on and the master arrives, and the
// program opened again on the project tells where it went.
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

  ov_app::AppOptions o;
  o.config_path = w.dir / "config.json";
  o.gpu = false;
  w.app = OrvaneApp::create(w.fakes.seams, o);
  w.app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  w.app->open_project_folder(w.root);
  ASSERT_TRUE(w.app->cut_export) << w.status();
  for (int i = 0; i < 1500 && w.app->cut_export; ++i) {
    w.ui.frames(1, g.d);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(w.status().rfind("Delivered \xE2\x86\x92 " + file.string(), 0), 0u) << w.status();
}

// A render manager whose looks at the farm wait while the test holds them, as a scheduler slow
// to answer would; its two jobs run until they are cancelled, and the delivery ends once the
// join's outcome is beside the ticket.
struct HeldFarm {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  int waiting = 0;  // looks being held now
  int looks = 0;
  bool cancelled = false;
};

class HeldManager final : public ov_delivery::farm::RenderManager {
 public:
  explicit HeldManager(std::shared_ptr<HeldFarm> farm) : farm_(std::move(farm)) {}
  std::string_view name() const override { return "slurm"; }
  std::expected<std::string, std::string> submit(const ov_delivery::farm::JobSpec& spec) override {
    return spec.tasks ? std::string("100") : std::string("101");
  }
  std::expected<std::vector<ov_delivery::farm::TaskState>, std::string> states(const std::string& job) override {
    std::unique_lock lock(farm_->m);
    ++farm_->waiting;
    farm_->cv.notify_all();
    farm_->cv.wait(lock, [&] { return !farm_->held; });
    --farm_->waiting;
    ++farm_->looks;
    farm_->cv.notify_all();
    const auto phase = farm_->cancelled ? ov_delivery::farm::TaskPhase::Cancelled : ov_delivery::farm::TaskPhase::Running;
    if (job == "101") return std::vector<ov_delivery::farm::TaskState>{{0, ov_delivery::farm::TaskPhase::Pending, "", 0}};
    return std::vector<ov_delivery::farm::TaskState>{{0, phase, "node0", 0}, {1, phase, "node0", 0}};
  }
  std::expected<void, std::string> cancel(std::span<const std::string>) override {
    std::lock_guard lock(farm_->m);
    farm_->cancelled = true;
    return {};
  }
  std::expected<void, std::string> set_after_ok(const std::string&, std::span<const std::string>) override {
    return {};
  }
  std::string this_node() const override { return "node0"; }
  std::string this_partition() const override { return ""; }

 private:
  std::shared_ptr<HeldFarm> farm_;
};

struct HeldFarmWorkspace {
  std::shared_ptr<HeldFarm> farm = std::make_shared<HeldFarm>();
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off, [this](ov_app::AppOptions& o) {
                                      o.farm_manager = [f = farm](std::string_view)
                                          -> std::expected<std::unique_ptr<ov_delivery::farm::RenderManager>, std::string> {
                                        return std::make_unique<HeldManager>(f);
                                      };
                                    }};
  std::function<void()> d = w.drawer();
  fs::path out = w.dir / "deliveries";

  HeldFarmWorkspace() {
    const auto timeline = *w.p().selected_timeline;
    const auto track = w.p().tracks_by_timeline[timeline.str()].front().id;
    w.app->run_human_command(ov_core::commands::cmd::AddClip{
        track, "OPEN", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"OPEN"}}, 0, 48, 0, 1.0});
    fs::create_directories(out);
    w.ui.frames(2, d);
  }
  void deliver() {
    w.ui.click("Project menu", d);
    w.ui.click("Deliver", d);
    w.ui.frames(1, d);
    w.ui.click("ProRes 422 HQ MOV", d);
    w.ui.click("Render farm (Slurm)", d);
    w.app->delivery_settings.segments = 2;
    w.fakes.dialogs->answers.push_back(out / "master");
    w.ui.click("Deliver to file", d);
    ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  }
  // Draws frames until `done` or about a minute has gone.
  bool draw_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      w.ui.frames(1, d);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  std::string progress() const {
    return w.app->cut_export ? w.app->cut_export->progress_text(std::chrono::steady_clock::now()) : "<none>";
  }
  bool farm_state_read() const {
    if (!w.app->cut_export || !w.app->cut_export->farm) return false;
    std::lock_guard lock(w.app->cut_export->farm->mutex);
    return w.app->cut_export->farm->state.has_value();
  }
  // The join's outcome beside the ticket, as the farm leaves it once the master is whole.
  void finish_on_the_farm() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ov_delivery::farm::tickets_folder(w.root), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".json") || name.ends_with(".outcome.json")) continue;
      fs::path outcome = e.path();
      outcome.replace_extension(".outcome.json");
      std::ofstream(outcome.string()) << "{}\n";
    }
  }
};

// While the farm's scheduler is slow to answer, the window goes on drawing and answers a key:
// every look at the farm is on the delivery's worker.
TEST(FarmDelivery, TheWindowAnswersKeysWhileALookAtTheFarmWaits) {
  HeldFarmWorkspace g;
  {
    std::lock_guard lock(g.farm->m);
    g.farm->held = true;
  }
  g.deliver();
  ASSERT_TRUE(g.w.app->cut_export) << g.w.status();
  auto looking = [&] {
    std::lock_guard lock(g.farm->m);
    return g.farm->waiting > 0;
  };
  ASSERT_TRUE(g.draw_until(looking));
  // Held there: frames go on, and Space plays the cut in the frame after it.
  const bool was_playing = g.w.app->playing;
  g.w.ui.frames(5, g.d);
  g.w.ui.tap_key(ov_app::ui::keys::Space, g.d);
  EXPECT_NE(g.w.app->playing, was_playing);
  EXPECT_EQ(g.progress(), "Sending to the farm\xE2\x80\xA6");
  EXPECT_TRUE(looking());
  {
    std::lock_guard lock(g.farm->m);
    g.farm->held = false;
    g.farm->cv.notify_all();
  }
  ASSERT_TRUE(g.draw_until([&] { return g.farm_state_read(); }));
  EXPECT_NE(g.progress().find("segments 0/2 done, 2 running, 0 failed"), std::string::npos) << g.progress();
}

// A farm delivery sent from the window is watched again when its project is opened again: while
// it renders, and once the farm has delivered it while nobody watched; each end is told once.
TEST(FarmDelivery, TheProjectOpenedAgainWatchesItsFarmDeliveryOn) {
  HeldFarmWorkspace g;
  auto& w = g.w;
  g.deliver();
  ASSERT_TRUE(g.draw_until([&] { return g.farm_state_read(); })) << w.status();
  w.app->close_project();
  EXPECT_FALSE(w.app->cut_export);
  {
    std::lock_guard lock(g.farm->m);
    EXPECT_FALSE(g.farm->cancelled);  // closing only stops watching
  }

  w.app->open_project_folder(w.root);
  ASSERT_TRUE(w.app->cut_export) << w.status();
  ASSERT_TRUE(g.draw_until([&] { return g.farm_state_read(); }));
  EXPECT_NE(g.progress().find("segments 0/2 done, 2 running, 0 failed"), std::string::npos) << g.progress();
  g.finish_on_the_farm();
  ASSERT_TRUE(g.draw_until([&] { return !w.app->cut_export; }));
  const fs::path file = g.out / "master.mov";
  EXPECT_EQ(w.status().rfind("Delivered \xE2\x86\x92 " + file.string(), 0), 0u) << w.status();

  // Told once: opened again, there is nothing more to watch.
  w.app->close_project();
  w.app->open_project_folder(w.root);
  EXPECT_FALSE(w.app->cut_export);

  // A second delivery ends while the project is closed: the project opened tells it at once.
  g.deliver();
  ASSERT_TRUE(g.draw_until([&] { return g.farm_state_read(); })) << w.status();
  w.app->close_project();
  g.finish_on_the_farm();
  w.app->open_project_folder(w.root);
  ASSERT_TRUE(g.draw_until([&] { return !w.app->cut_export; }));
  EXPECT_EQ(w.status().rfind("Delivered \xE2\x86\x92 " + file.string(), 0), 0u) << w.status();
}

}  // namespace
