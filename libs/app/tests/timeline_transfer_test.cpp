// The Project menu's timeline hand-over and take-in: the menu's entries ask the file dialog, the
// work runs on a worker while frames keep drawing, and the outcome lands on the status line.
#include <gtest/gtest.h>

#include <fstream>

#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using namespace ov_app;

namespace {

struct Workspace {
  ov_testing::TempDir dir;
  ui_test::Driver ui{{.host_window = false}};
  TestSeams fakes = TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  std::function<void()> draw = [this] { app->ui_frame(); };

  Workspace() {
    AppOptions o;
    o.config_path = dir.path() / "config.json";
    o.gpu = false;
    o.serve_project_socket = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    const fs::path root = dir.path() / "film";
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, "Night Drive", std::nullopt));
    app->open_project_folder(root);
    EXPECT_TRUE(app->project_open()) << status();
    ui.frames(2, draw);
  }

  // Chooses `item` in the Project menu, the dialog answering `path`, and draws until the work it
  // started has ended and its outcome was taken.
  void choose(std::string_view item, std::optional<fs::path> path) {
    fakes.dialogs->answers.push_back(std::move(path));
    ui.click("Project menu", draw);
    ui.click(item, draw);
    for (int i = 0; i < 500 && (app->file_dialog || app->timeline_transfer); ++i) {
      if (app->file_dialog) app->file_dialog->task->wait();
      if (app->timeline_transfer) app->timeline_transfer->task->wait();
      ui.frames(1, draw);
    }
    ui.frames(2, draw);
  }
  std::string status() const { return app && app->status ? *app->status : "<none>"; }
};

TEST(TimelineTransfer, MenuExportsTheSelectedTimelineAndImportsItBack) {
  Workspace w;
  auto& p = *w.app->project;
  const auto track = p.tracks_by_timeline[p.selected_timeline->str()].front().id;
  w.app->run_human_command(ov_core::commands::cmd::AddClip{
      track, "Opening", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"OPENING"}}, 12, 36, 0, 1.0});
  w.ui.frames(2, w.draw);

  const fs::path out = w.dir.path() / "handover" / "cut.otio";
  fs::create_directories(out.parent_path());
  w.choose("Export Timeline (.otio)", out);
  EXPECT_EQ(w.fakes.dialogs->asked.back(), "Export the timeline");
  EXPECT_EQ(w.status(), "Exported timeline \xE2\x86\x92 " + out.string());
  auto cut = ov_interchange::read_otio(ov_core::sys::read_file(out).value_or(""));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(cut->tracks.front().clips.at(0).start, 12);

  const size_t timelines = w.app->project->timelines.size();
  w.choose("Import Timeline", out);
  EXPECT_EQ(w.fakes.dialogs->asked.back(), "Import a timeline");
  EXPECT_EQ(w.status(), "Imported timeline 'Main Cut'");
  EXPECT_EQ(w.app->project->timelines.size(), timelines + 1);
  // The new timeline is the one shown, with its clip where it was.
  ASSERT_TRUE(w.app->project->selected_timeline);
  EXPECT_EQ(*w.app->project->selected_timeline, w.app->project->timelines.back().id);
  const auto& clips = w.app->project->clips_by_timeline[w.app->project->selected_timeline->str()];
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].start_frame, 12);
  EXPECT_EQ(clips[0].duration_frames, 36);
}

TEST(TimelineTransfer, AFileThatDoesNotReadIsRefusedOnTheStatusLine) {
  Workspace w;
  const fs::path bad = w.dir.path() / "bad.otio";
  std::ofstream(bad) << "{\"OTIO_SCHEMA\": \"Timeline.1\", ";
  const size_t timelines = w.app->project->timelines.size();
  w.choose("Import Timeline", bad);
  EXPECT_EQ(w.status().rfind("Import error: Cannot import bad.otio: the file is not JSON", 0), 0u) << w.status();
  EXPECT_EQ(w.app->project->timelines.size(), timelines);
  // A cancelled dialog does nothing.
  w.app->status.reset();
  w.choose("Export EDL (.edl)", std::nullopt);
  EXPECT_EQ(w.status(), "<none>");
}

}  // namespace
