// The workspace's frame steps driven without a window: Space, fill buttons, the manager window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/testing/temp_dir.hpp"

using ov_app::OrvaneApp;
namespace keys = ov_app::ui::keys;

namespace {

// Members are destroyed in reverse order, so the app goes before the fakes, the driver and the
// temporary directory it was built on; keep it last.
struct Fixture {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  Fixture() {
    ov_app::AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    app = OrvaneApp::create(fakes.seams, o);
  }
  void draw() { app->draw_workspace(); }
};

}  // namespace

TEST(Workspace, GraveAccentFillsTheHoveredPanelAndRestoresFromAnywhere) {
  Fixture f;
  auto draw = [&] { f.draw(); };
  f.ui.move_mouse(ImVec2(1200, 400));  // over the right panel
  // ImGui resolves hover against the windows of the previous frame, so the first frame lays the
  // panels out and the second can find the one under the pointer.
  f.ui.frames(2, draw);
  EXPECT_EQ(f.app->hovered_panel, ov_app::kPanelRight);
  f.ui.press_key(keys::GraveAccent, draw);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelRight);
  f.ui.move_mouse(ImVec2(400, 200));  // now over where the viewer was
  f.ui.frames(1, draw);
  // The pointer is off the right panel by now, so this shows that restoring ignores what is
  // hovered.
  f.ui.press_key(keys::GraveAccent, draw);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelNone);
  f.ui.frames(2, draw);
  EXPECT_EQ(f.app->hovered_panel, ov_app::kPanelViewer);
}

TEST(Workspace, AGraveAccentTapBetweenTwoFramesFillsOnceAndTheNextRestores) {
  Fixture f;
  auto draw = [&] { f.draw(); };
  f.ui.move_mouse(ImVec2(1200, 400));  // over the right panel
  f.ui.frames(2, draw);
  f.ui.tap_key(keys::GraveAccent, draw);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelRight);
  // Idle frames catch a tap counted twice: a second toggle would already have restored the panel,
  // and the next tap would fill it instead of clearing it.
  f.ui.frames(2, draw);
  f.ui.tap_key(keys::GraveAccent, draw);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelNone);
}

TEST(Workspace, SpaceInAFocusedTextFieldTypesABlank) {
  Fixture f;
  std::string text;
  auto draw = [&] {
    f.draw();
    ImGui::SetNextWindowPos(ImVec2(400, 300));
    ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::InputText("##t", &text);
    ov_app::ui::record_item("field");
    ImGui::End();
  };
  f.ui.frames(2, draw);
  f.ui.click("field", draw);
  // Key presses alone add no text here; the expected two characters come from type() below. Both
  // keys are also workspace shortcuts, which must stay quiet while the field has focus.
  f.ui.press_key(keys::Space, draw);
  f.ui.press_key(keys::GraveAccent, draw);
  f.ui.type(" `", draw);
  f.ui.frames(1, draw);
  EXPECT_EQ(text, " `");
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelNone);
  EXPECT_FALSE(f.app->playing);
}

TEST(Workspace, FillButtonsFillAndRestore) {
  Fixture f;
  auto draw = [&] { f.draw(); };
  f.ui.frames(2, draw);
  // All three buttons share one label, so the click needs a zero-based index: 1 picks the second
  // drawn.
  ASSERT_EQ(f.ui.recorded().count("` (grave accent): Fill workspace"), 3u);
  // drawing order: right, lower, viewer
  f.ui.click("` (grave accent): Fill workspace", draw, 1);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelLower);
  f.ui.frames(1, draw);
  // With a panel filled only its own button is drawn, so the next click needs no index.
  ASSERT_EQ(f.ui.recorded().count("` (grave accent): Fill workspace"), 1u);
  f.ui.click("` (grave accent): Fill workspace", draw);
  EXPECT_EQ(f.app->filled_panel, ov_app::kPanelNone);
}

TEST(Workspace, LowerTabsChooseTheView) {
  Fixture f;
  auto draw = [&] { f.draw(); };
  f.ui.frames(2, draw);
  f.ui.click("Bin", draw);
  EXPECT_EQ(f.app->lower_view, 2);
  f.ui.click("Renders", draw);
  EXPECT_TRUE(f.app->show_job_queue);
}

TEST(Workspace, ClosingTheManagerWindowClearsItInTheSameFrame) {
  Fixture f;
  f.app->manager_window = ov_app::kManagerHotkeys;
  bool closed_in_frame = false;
  // Reading the value after drawing, within the same frame, is what lets the test tell a close in
  // that frame from one a frame late.
  auto draw = [&] {
    f.draw();
    return f.app->manager_window;
  };
  f.ui.frames(2, draw);
  // the close button sits at the right end of the title bar
  ImGuiWindow* w = ImGui::FindWindowByName("Hotkeys###manager_window");
  ASSERT_NE(w, nullptr);
  // ImGui's close button is a square of the font size, inset by the frame padding. With x 100,
  // width 400, padding 4 and font size 13, its centre is at 100 + 400 - 4 - 6.5 = 489.5.
  const ImVec2 close(w->Pos.x + w->Size.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() * 0.5f,
                     w->Pos.y + ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize() * 0.5f);
  auto kinds = f.ui.click_at(close, draw);
  ASSERT_EQ(kinds.size(), 3u);
  // ImGui buttons act on release, so the window is still open at index 1 and must be cleared by
  // index 2.
  closed_in_frame = kinds[1] == ov_app::kManagerHotkeys && kinds[2] == ov_app::kManagerNone;
  EXPECT_TRUE(closed_in_frame) << int(kinds[0]) << int(kinds[1]) << int(kinds[2]);
}
