// The Project menu's Deliver… on a worker with the real hub: the dialog's choices reach the file,
// the window keeps drawing while the cut is encoded, its progress and Cancel show, a second
// delivery waits for the first, and a Cancel or the close of the project or the program stops it
// with no file and no temporary left. A gate holds the delivery once a few frames are in the
// encoder, as a long cut would hold it for minutes.
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_dialog_answers.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;

namespace {

// Holds the export once `hold_at` frames went to the encoder, until the test lets it go or the
// export is asked to stop; gives up by itself after 10 s, so a program that never stops it
// fails the test instead of hanging it.
class ExportGate {
 public:
  explicit ExportGate(uint64_t hold_at) : hold_at_(hold_at) {}

  std::function<void(uint64_t, uint64_t, std::stop_token)> gate() {
    return [this](uint64_t done, uint64_t, std::stop_token stop) {
      if (done < hold_at_) return;
      std::unique_lock lock(mutex_);
      if (held_) return;  // held once
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, stop, 10s, [this] { return released_; });
      let_go_by_stop_ = !released_ && stop.stop_requested();
    };
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool let_go_by_stop() const {
    std::lock_guard lock(mutex_);
    return let_go_by_stop_;
  }

 private:
  const uint64_t hold_at_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;
  bool released_ = false;
  bool let_go_by_stop_ = false;
};

// A workspace whose timeline holds a title of 24 frames, with the delivery held at frame 6. The
// file goes to a folder of the person's, outside the project.
struct ExportWorkspace {
  ExportGate gate{6};
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off,
                                    [this](AppOptions& o) { o.cut_export_gate = gate.gate(); }};
  std::function<void()> d = w.drawer();
  fs::path out = w.dir / "deliveries";

  ExportWorkspace() {
    const auto timeline = *w.p().selected_timeline;
    const auto track = w.p().tracks_by_timeline[timeline.str()].front().id;
    w.app->run_human_command(ov_core::commands::cmd::AddClip{
        track, "OPEN", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"OPEN"}}, 0, 24, 0, 1.0});
    fs::create_directories(out);
    w.ui.frames(2, d);
  }
  // Project menu, Deliver…, the choices `pick` clicks in the dialog, then its Deliver…, the save
  // dialog answering `file`.
  void deliver(const std::vector<std::string>& pick, const fs::path& file) {
    w.ui.click("Project menu", d);
    w.ui.click("Deliver", d);
    w.ui.frames(1, d);
    for (const std::string& choice : pick) w.ui.click(choice, d);
    w.fakes.dialogs->answers.push_back(file);
    w.ui.click("Deliver to file", d);
    ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  }
  void start_from_menu() { deliver({"1280 wide"}, out / "Night Drive.mp4"); }
  // What the deliveries left in their folder (the file, or its hidden temporaries).
  std::set<std::string> delivered() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) names.insert(e.path().filename().string());
    return names;
  }
};

}  // namespace

// While the cut is delivered the window draws, with the delivery's progress and its Cancel, and a
// second delivery waits. Cancel stops it: no file and no temporary, nothing on the status line.
TEST(CutExport, TheWindowDrawsWhileTheCutIsDeliveredAndCancelLeavesNoFile) {
  ExportWorkspace g;
  auto& w = g.w;
  w.app->status.reset();
  g.start_from_menu();
  ASSERT_TRUE(w.app->cut_export) << w.status();
  EXPECT_EQ(w.fakes.dialogs->asked.back(), "Deliver the cut");
  ASSERT_TRUE(g.gate.wait_held());
  // Frames go on being drawn, each with the progress of the delivery under way.
  for (int i = 0; i < 3; ++i) {
    w.ui.frames(1, g.d);
    EXPECT_TRUE(w.ui.find_text(fmt::format("Delivering\xE2\x80\xA6 {}%", w.app->cut_export->task->percent())));
    ASSERT_TRUE(w.ui.find("Cancel delivery"));
  }
  EXPECT_EQ(w.app->cut_export->task->percent(), 25);  // 6 of 24 frames
  EXPECT_FALSE(w.app->cut_export->task->finished());
  EXPECT_FALSE(w.app->status);
  // One delivery at a time: neither the dialog nor a second delivery starts.
  auto* running = w.app->cut_export->task.get();
  w.app->open_deliver_dialog();
  EXPECT_FALSE(w.app->deliver_dialog_open);
  w.app->start_delivery({}, std::nullopt, g.out / "other.mp4");
  EXPECT_EQ(w.app->cut_export->task.get(), running);
  EXPECT_FALSE(g.delivered().empty()) << "the encoder writes its temporary";
  EXPECT_FALSE(g.delivered().contains("Night Drive.mp4")) << "the file has its name before it is whole";

  w.ui.click("Cancel delivery", g.d);
  running->wait();
  w.ui.frames(1, g.d);
  EXPECT_TRUE(g.gate.let_go_by_stop());
  EXPECT_FALSE(w.app->cut_export);
  EXPECT_FALSE(w.ui.find("delivery progress"));
  EXPECT_FALSE(w.app->status) << *w.app->status;
  EXPECT_TRUE(g.delivered().empty()) << "left behind: " << *g.delivered().begin();
}

// Let go on, the delivery ends and the frame it ends in says where the file went and how loud it
// measured.
TEST(CutExport, AFinishedDeliverySaysWhereTheFileWentAndHowLoudItIs) {
  ExportWorkspace g;
  auto& w = g.w;
  g.start_from_menu();
  ASSERT_TRUE(g.gate.wait_held());
  g.gate.release();
  w.app->cut_export->task->wait();
  w.ui.frames(1, g.d);
  EXPECT_FALSE(w.app->cut_export);
  const fs::path file = g.out / "Night Drive.mp4";
  EXPECT_EQ(w.status(), "Delivered \xE2\x86\x92 " + file.string() + " \xC2\xB7 no sound");
  EXPECT_EQ(g.delivered(), std::set<std::string>{"Night Drive.mp4"});
  auto probe = ov_engine::video_io::probe_media(file);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 1280u);
  EXPECT_EQ(probe->height, 720u);
  EXPECT_EQ(probe->frame_count, 24);
}

// The dialog's choices reach the file: In to Out of the timeline's marks, in ProRes at the
// project's size, under a name without an extension (the preset's is added).
TEST(CutExport, TheDialogDeliversTheInToOutRangeInTheChosenFormat) {
  ExportWorkspace g;
  auto& w = g.w;
  g.gate.release();
  w.app->run_human_command(ov_core::commands::cmd::SetTimelineMarks{*w.p().selected_timeline, 4, 14});
  w.ui.frames(2, g.d);
  g.deliver({"In to Out", "ProRes 422 HQ MOV", "Project size"}, g.out / "master");
  ASSERT_TRUE(w.app->cut_export) << w.status();
  w.app->cut_export->task->wait();
  w.ui.frames(1, g.d);
  const fs::path file = g.out / "master.mov";
  EXPECT_EQ(w.status().rfind("Delivered \xE2\x86\x92 " + file.string(), 0), 0u) << w.status();
  auto probe = ov_engine::video_io::probe_media(file);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 1920u);
  EXPECT_EQ(probe->frame_count, 10);
  // The dialog keeps its choices for the next delivery.
  EXPECT_EQ(w.app->delivery_settings.preset, ov_delivery::Preset::ProResHqMov);
  EXPECT_EQ(w.app->delivery_settings.range, ov_delivery::Range::InToOut);
}

// Closing the project, or the program, while the cut is delivered stops the delivery and leaves
// no file.
TEST(CutExport, ClosingStopsTheDeliveryAndLeavesNoFile) {
  for (bool program : {false, true}) {
    SCOPED_TRACE(program ? "closing the program" : "closing the project");
    ExportWorkspace g;
    auto& w = g.w;
    g.start_from_menu();
    ASSERT_TRUE(g.gate.wait_held());
    w.ui.frames(1, g.d);
    if (program) {
      w.app.reset();
    } else {
      w.app->close_project();
      EXPECT_FALSE(w.app->cut_export);
      w.app.reset();  // joins the worker
    }
    EXPECT_TRUE(g.gate.let_go_by_stop()) << "the close did not stop the delivery";
    EXPECT_TRUE(g.delivered().empty()) << "left behind: " << *g.delivered().begin();
  }
}

// The time left is told once there is enough done to tell it.
TEST(CutExport, TimeLeft) {
  using std::chrono::seconds;
  struct Case {
    double fraction;
    std::chrono::steady_clock::duration elapsed;
    std::string text;
  };
  const Case cases[] = {
      {0.0, seconds(10), ""},
      {0.01, seconds(10), ""},                       // too early to tell
      {0.5, std::chrono::milliseconds(500), ""},     // likewise
      {0.25, seconds(10), " \xC2\xB7 0:30 left"},
      {0.1, seconds(60), " \xC2\xB7 9:00 left"},
      {0.05, seconds(600), " \xC2\xB7 3:10:00 left"},
      {1.0, seconds(60), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(time_left_text(c.fraction, c.elapsed), c.text) << c.fraction;
}
