// The Project menu's Export Cut on a worker with the real hub: the window keeps drawing while
// the cut is encoded, its progress and Cancel show, a second export waits for the first, and a
// Cancel or the close of the project or the program stops it with no file left in the project.
// A gate holds the export once a few frames are in the encoder, as a long cut would hold it for
// half a minute.
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A workspace whose timeline holds a title of 24 frames, with the menu's export held at frame 6.
struct ExportWorkspace {
  ExportGate gate{6};
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off,
                                    [this](AppOptions& o) { o.cut_export_gate = gate.gate(); }};
  std::function<void()> d = w.drawer();

  ExportWorkspace() {
    const auto timeline = *w.p().selected_timeline;
    const auto track = w.p().tracks_by_timeline[timeline.str()].front().id;
    w.app->run_human_command(ov_core::commands::cmd::AddClip{
        track, "OPEN", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"OPEN"}}, 0, 24, 0, 1.0});
    w.ui.frames(2, d);
  }
  void start_from_menu() {
    w.ui.click("Project menu", d);
    w.ui.click("Export Cut (.mp4)", d);
  }
  // What the exports left in the project's cache folder (the cut, or its hidden temporary).
  std::set<std::string> cache() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.root / "media" / "cache", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("cut_") != std::string::npos) names.insert(name);
    }
    return names;
  }
};

}  // namespace

// While the cut is encoded the window draws, with the export's progress and its Cancel, and a
// second export waits. Cancel stops it: no cut and no temporary, nothing on the status line.
TEST(CutExport, TheWindowDrawsWhileTheCutExportsAndCancelLeavesNoFile) {
  ExportWorkspace g;
  auto& w = g.w;
  w.app->status.reset();
  g.start_from_menu();
  ASSERT_TRUE(w.app->cut_export) << w.status();
  ASSERT_TRUE(g.gate.wait_held());
  // Frames go on being drawn, each with the progress of the export under way.
  for (int i = 0; i < 3; ++i) {
    w.ui.frames(1, g.d);
    EXPECT_TRUE(w.ui.find_text(fmt::format("Exporting cut\xE2\x80\xA6 {}%", w.app->cut_export->task->percent())));
    ASSERT_TRUE(w.ui.find("Cancel export"));
  }
  EXPECT_EQ(w.app->cut_export->task->percent(), 25);  // 6 of 24 frames
  EXPECT_FALSE(w.app->cut_export->task->finished());
  EXPECT_FALSE(w.app->status);
  // One export at a time: the menu's item waits.
  auto* running = w.app->cut_export->task.get();
  w.app->start_cut_export();
  EXPECT_EQ(w.app->cut_export->task.get(), running);
  EXPECT_FALSE(g.cache().empty()) << "the encoder writes its temporary";

  w.ui.click("Cancel export", g.d);
  running->wait();
  w.ui.frames(1, g.d);
  EXPECT_TRUE(g.gate.let_go_by_stop());
  EXPECT_FALSE(w.app->cut_export);
  EXPECT_FALSE(w.ui.find("export progress"));
  EXPECT_FALSE(w.app->status) << *w.app->status;
  EXPECT_TRUE(g.cache().empty()) << "left behind: " << *g.cache().begin();
}

// Let go on, the export ends and the frame it ends in says where the cut went.
TEST(CutExport, AFinishedExportSaysWhereTheCutWent) {
  ExportWorkspace g;
  auto& w = g.w;
  g.start_from_menu();
  ASSERT_TRUE(g.gate.wait_held());
  g.gate.release();
  w.app->cut_export->task->wait();
  w.ui.frames(1, g.d);
  EXPECT_FALSE(w.app->cut_export);
  const std::string prefix = "Exported cut \xE2\x86\x92 media/cache/cut_";
  ASSERT_EQ(w.status().rfind(prefix, 0), 0u) << w.status();
  EXPECT_TRUE(fs::exists(w.root / w.status().substr(std::string("Exported cut \xE2\x86\x92 ").size())));
  EXPECT_EQ(g.cache().size(), 1u);
}

// Closing the project, or the program, while the cut is encoded stops the export and leaves no
// file in the project.
TEST(CutExport, ClosingStopsTheExportAndLeavesNoFile) {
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
    EXPECT_TRUE(g.gate.let_go_by_stop()) << "the close did not stop the export";
    EXPECT_TRUE(g.cache().empty()) << "left behind: " << *g.cache().begin();
  }
}
