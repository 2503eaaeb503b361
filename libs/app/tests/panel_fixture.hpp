#pragma once
// A signed-in app with a fresh project on a real hub, drawn whole through the UI test driver:
// what the bin, the right panel and the inspectors tests share.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::testing {

struct PanelWorkspace {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  std::filesystem::path root;

  // With the GPU on, the app has its shared device when the machine has one (tests then check
  // `app->renderer_3d` and skip without it).
  enum class Gpu { Off, On };

  // `seams` may replace fakes before the app is made (a sound output of another kind, say).
  explicit PanelWorkspace(Gpu gpu = Gpu::Off, const std::function<void(ov_app::AppOptions&)>& adjust = {},
                          const std::function<void(ov_app::TestSeams&)>& seams = {}) {
    if (seams) seams(fakes);
    ov_app::AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = gpu == Gpu::On;
    if (adjust) adjust(o);
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    root = dir / "film";
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, "Night Drive", std::nullopt));
    app->open_project_folder(root);
    EXPECT_TRUE(app->project_open()) << app->status.value_or("");
  }
  std::function<void()> drawer() {
    return [this] { app->ui_frame(); };
  }
  OpenProject& p() { return *app->project; }
  // Two frames, the second after the viewer's still loader has answered what the first asked
  // for (in the program its answer wakes the frame loop the same way).
  void settle_viewer(const std::function<void()>& draw) {
    ui.frames(1, draw);
    app->viewer_stills->wait_idle();
    ui.frames(1, draw);
  }
  std::string status() const { return app->status.value_or("<none>"); }

  // Closes the project, gives its history `rows` more rows (copies of one real add_marker's
  // row with fresh ids, the newest summarised "row <n>", written in one transaction as a long
  // life of the project would have left them) and opens it again.
  void reopen_with_history_rows(int rows) {
    app->close_project();
    {
      auto engine = ov_core::ProjectEngine::open(root);
      ASSERT_TRUE(engine);
      auto timelines = engine->store().list_timelines();
      ASSERT_TRUE(timelines && !timelines->empty());
      ASSERT_TRUE(engine->execute(ov_core::commands::cmd::AddMarker{timelines->front().id, 1, "seed", "#f59e0b"},
                                  ov_core::CommandContext::human()));
      auto last = engine->store().list_history();
      ASSERT_TRUE(last && !last->empty());
      ov_core::model::HistoryEntry row = last->front();
      auto tx = engine->store().conn().begin_immediate();
      ASSERT_TRUE(tx);
      for (int i = 1; i < rows; ++i) {
        row.id = ov_core::ids::HistoryEntryId::new_id();
        row.summary = "row " + std::to_string(i);
        ASSERT_TRUE(engine->store().append_history(row));
      }
      ASSERT_TRUE(tx->commit());
    }
    app->open_project_folder(root);
    ASSERT_TRUE(app->project_open()) << status();
  }

  // A file outside the project to import.
  std::filesystem::path make_file(const std::string& name, const std::string& bytes = "data") {
    std::filesystem::path f = dir / "outside" / name;
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    return f;
  }

  // The person clicks the bin's Import and picks `file`: true once the dialog has answered
  // (the import itself starts on the next frame).
  bool choose_bin_import(const std::filesystem::path& file, const std::function<void()>& draw) {
    fakes.dialogs->answers.push_back(file);
    ui.click(bin_view::kImportButton, draw);
    if (!app->bin.import_dialog) return false;
    app->bin.import_dialog->wait();
    return true;
  }
};

}  // namespace ov_app::testing
