// The workspace on a real hub and a temporary project, driven through the UI test driver:
// agents' edits arriving without input, the history keys, the History drawer, the playback
// clock, the top bar and its Project menu, and another process's writes seen by the poll.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/package/package.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"
#include "file_dialog_answers.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace keys = ov_app::ui::keys;
using ov_app::Command;
using ov_app::OrvaneApp;
using ov_testing::TempDir;

namespace {

// Members are destroyed in reverse order of declaration, so the app goes first, before the fakes
// it was created with, the driver that draws it and the temporary folder that holds its project
// and config. Keep that order when adding a member.
struct Workspace {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  fs::path root;

  // The driver gets its display size in the initializer because it takes it at construction; the
  // rest runs in the body, once the fakes exist. The checks are EXPECT and not ASSERT, since a
  // gtest ASSERT returns from the function and does not compile in a constructor.
  explicit Workspace(std::string title = "Night Drive", ImVec2 display = {1360.0f, 860.0f})
      : ui({.display_size = display, .host_window = false}) {
    ov_app::AppOptions o;
    // The config lives in the test's own folder, so one test's sign-in or settings do not reach
    // the next.
    o.config_path = dir / "config.json";
    o.gpu = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    root = dir / "film";
    // The project is created on disk first, because open_project_folder then opens what is already
    // in that folder.
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, title, std::nullopt));
    app->open_project_folder(root);
    EXPECT_TRUE(app->project_open()) << app->status.value_or("");
  }
  // The closure holds this, so the workspace must stay in place and outlive it. It goes through
  // the app and not through the project, which is why it can still draw after the project is
  // closed.
  std::function<void()> drawer() {
    return [this] { app->ui_frame(); };
  }
  // Dereferenced afresh at each call, so after another project is opened it gives the new one. It
  // needs an open project: do not call it after Back to Projects.
  ov_app::OpenProject& p() { return *app->project; }
  ov_core::ids::TimelineId timeline() { return *p().selected_timeline; }
  // Takes the first track listed for the selected timeline, so that timeline must have at least
  // one.
  ov_core::ids::TrackId first_track() { return p().tracks_by_timeline[timeline().str()].front().id; }
  // Builds the command without running it. The name serves both as the clip's name and as its
  // title text, so tests can tell clips apart by name.
  Command title_clip(std::string name, int64_t start, int64_t frames) {
    return cmd::AddClip{first_track(), name, ov_core::model::ClipSource{ov_core::model::clip_source::Title{name}},
                        start, frames, 0, 1.0};
  }
};

std::string status(const OrvaneApp& app) { return app.status.value_or("<none>"); }

}  // namespace

TEST(ProjectWorkspace, AnAgentsCommandFromAnotherThreadAppearsAndWakesTheLoop) {
  Workspace w;
  auto d = w.drawer();
  w.ui.frames(2, d);
  // The waker: a thread on its own receiver that wakes the loop for every event.
  std::atomic<int> wakes{0};
  // Subscribed before the agent's thread starts, so the event of its command cannot slip by before
  // there is a receiver.
  ov_app::EventWaker waker(w.p().hub.subscribe_events(), [&] { ++wakes; });
  // A copy of the hub handle that still acts on the same project: the marker added through it
  // shows up in the app's copy below.
  auto hub = w.p().hub;
  // The main thread goes straight to join, so the workspace is not used from two threads at once
  // while the agent reads its timeline id.
  std::thread agent([&] {
    EXPECT_TRUE(hub.execute_agent_command("editor", cmd::AddMarker{w.timeline(), 12, "cut here", "#ff0000"}));
  });
  agent.join();
  // The waker counts on its own thread and may lag behind the join, so this waits for the first
  // wake, at most 200 times 10 ms, or about 2 seconds.
  for (int i = 0; i < 200 && wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // At least one and not exactly one: the test does not fix how many events a command sends.
  EXPECT_GE(wakes.load(), 1);
  // The next frame drawn (no input) shows it.
  w.ui.frames(1, d);
  EXPECT_EQ(w.p().markers_by_timeline[w.timeline().str()].size(), 1u);
  // The activity line is the agent's name and the summary of the newest history entry, which is at
  // the front.
  EXPECT_EQ(w.p().agent_activity.value_or(""), "editor: " + w.p().history.front().summary);
  // Adding a marker switches no view, as the add_marker row of
  // EventsFollowTheAgentAndOpenTheJobList shows, so this is the view the app already had.
  EXPECT_EQ(w.app->lower_view, ov_app::kLowerTimeline);
}

TEST(ProjectWorkspace, CtrlZUndoesAndCtrlShiftZRedoesTheHumansBatch) {
  Workspace w;
  auto d = w.drawer();
  // A covers frames 0 to 23 and B starts at 24, so the two sit on one track without overlapping.
  w.app->run_human_command(w.title_clip("A", 0, 24));
  w.app->run_human_command(w.title_clip("B", 24, 24));
  ASSERT_EQ(w.p().clips_by_timeline[w.timeline().str()].size(), 2u);
  w.ui.frames(2, d);
  w.ui.press_key(keys::Z, d, {.ctrl = true});
  // One step: each run_human_command made its own batch, so the key takes back B and leaves A.
  EXPECT_EQ(status(*w.app), "Undid batch (1 step(s))");
  ASSERT_EQ(w.p().clips_by_timeline[w.timeline().str()].size(), 1u);
  EXPECT_EQ(w.p().clips_by_timeline[w.timeline().str()][0].name, "A");
  w.ui.press_key(keys::Z, d, {.ctrl = true, .shift = true});
  EXPECT_EQ(status(*w.app), "Redid batch (1 step(s))");
  EXPECT_EQ(w.p().clips_by_timeline[w.timeline().str()].size(), 2u);
  // Nothing to redo: the hub's error after the prefix.
  w.ui.press_key(keys::Z, d, {.ctrl = true, .shift = true});
  // rfind with position 0 can match only at the start, so this is a "begins with" check. The hub's
  // own wording after the prefix is left open.
  EXPECT_EQ(status(*w.app).rfind("Redo: ", 0), 0u) << status(*w.app);
}

// Three clips make the count tell what happened: two undos leave 1, the redo makes 2, the last
// undo leaves 1 again.
TEST(ProjectWorkspace, QuickHistoryKeyTapsBetweenTwoFramesEachActOnce) {
  // Taps shorter than a frame, as they arrive while a frame is busy: two Ctrl+Z and, later, one
  // Ctrl+Shift+Z, each pressed and released before the next frame is drawn.
  Workspace w;
  auto d = w.drawer();
  for (int i = 0; i < 3; ++i) w.app->run_human_command(w.title_clip("C" + std::to_string(i), i * 24, 24));
  w.ui.frames(2, d);
  // Looks the list up at each call, so it sees the project's copy as it is after the latest frame.
  auto clips = [&] { return w.p().clips_by_timeline[w.timeline().str()].size(); };
  ov_app::ui::InputQueue& q = w.ui.queue();
  // The eight key events go into the queue with no frame between them. Code that looked just at
  // which keys are down when a frame is drawn could find them all released.
  for (int i = 0; i < 2; ++i) {
    q.key(keys::LeftControl, true);
    q.key(keys::Z, true);
    q.key(keys::Z, false);
    q.key(keys::LeftControl, false);
  }
  while (w.ui.input_pending()) w.ui.frame(d);
  // Extra frames after the queue has drained: a key that was handled twice would show here as one
  // more undo.
  w.ui.frames(2, d);
  // Three clips less two undos. A lost tap would leave 2, a repeated one 0.
  EXPECT_EQ(clips(), 1u);
  EXPECT_EQ(status(*w.app), "Undid batch (1 step(s))");
  // The same check for redo, with the driver's quick tap in place of hand-queued events.
  w.ui.tap_key(keys::Z, d, {.ctrl = true, .shift = true});
  w.ui.frames(2, d);
  EXPECT_EQ(clips(), 2u);
  EXPECT_EQ(status(*w.app), "Redid batch (1 step(s))");
  w.ui.tap_key(keys::Z, d, {.ctrl = true});
  w.ui.frames(2, d);
  EXPECT_EQ(clips(), 1u);
}

// The one clip is the witness: if Ctrl+Z reached the project's undo, it would be gone.
TEST(ProjectWorkspace, CtrlZInAFocusedTextFieldBelongsToTheField) {
  Workspace w;
  w.app->run_human_command(w.title_clip("A", 0, 24));
  // The drawer refers to this string and the text field writes into its storage, so it has to
  // outlive the frames drawn below.
  std::string text = "abc";
  // Draws the workspace and then a window with a text field in the same frame, so both are there
  // to compete for the key.
  auto d = [&] {
    w.app->ui_frame();
    ImGui::SetNextWindowPos(ImVec2(500, 300));
    ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::InputText("##t", text.data(), text.capacity() + 1);
    // Recorded right after the widget, under the name that click("field") looks for.
    ov_app::ui::record_item("field");
    ImGui::End();
  };
  w.ui.frames(2, d);
  // The click gives the field the keyboard focus; without it the shortcut would belong to the
  // workspace.
  w.ui.click("field", d);
  w.ui.press_key(keys::Z, d, {.ctrl = true});
  EXPECT_EQ(w.p().clips_by_timeline[w.timeline().str()].size(), 1u);
}

TEST(ProjectWorkspace, RevertOnRowThreeRevertsThatEntryOnly) {
  Workspace w;
  auto d = w.drawer();
  for (int i = 0; i < 4; ++i) w.app->run_human_command(w.title_clip("C" + std::to_string(i), i * 24, 24));
  ASSERT_EQ(w.p().history.size(), 4u);
  // A copy, not a reference: the revert changes the history list, and the id is still needed
  // afterwards.
  const auto third = w.p().history[2];  // newest first: the clip "C1"
  w.app->show_history = true;
  w.ui.frames(2, d);
  // One button in each row, so that button index 2 below is the button of row three.
  ASSERT_EQ(w.ui.recorded().count("Revert"), 4u);
  w.ui.click("Revert", d, 2);
  EXPECT_EQ(status(*w.app), "Selectively reverted history step");
  // Compares both ways: the chosen entry must be marked and the others must not be.
  for (const auto& e : w.p().history) EXPECT_EQ(e.reverted, e.id == third.id) << e.summary;
  std::vector<std::string> names;
  for (const auto& c : w.p().clips_by_timeline[w.timeline().str()]) names.push_back(c.name);
  // C1 goes from the middle while the later C2 and C3 stay. Undo would have had to take those back
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"C0", "C2", "C3"}));
  // The reverted row shows "Reverted" and offers no button.
  w.ui.frames(1, d);
  EXPECT_EQ(w.ui.recorded().count("Revert"), 3u);
}

// Time comes from the fake clock, which moves only when advanced here, so playhead positions can
// be checked to a billionth of a second.
TEST(ProjectWorkspace, ThePlaybackClockRunsOverTheTimelinesRealLengthAtItsTrueRate) {
  Workspace w;
  w.app->run_human_command(cmd::CreateTimeline{"NTSC", 30000, 1001, 1920, 1080});
  // A reference to the project's own list, so it shows the new timeline after each command without
  // being fetched again.
  const auto& tls = w.p().timelines;
  ASSERT_EQ(tls.size(), 2u);
  // Selected by hand, because the clock and the picker text below work on the selected timeline.
  w.p().selected_timeline = tls[1].id;
  w.app->run_human_command(cmd::AddTrack{tls[1].id, "V1", ov_core::model::TrackKind::Titles, 0});
  // Looked up after the command, since the track's id is not known before it runs.
  const auto track = w.p().tracks_by_timeline[tls[1].id.str()].front().id;
  // 40 s at 30000/1001 fps: 1198.8 frames, so the last clip ends at frame 1199.
  w.app->run_human_command(cmd::AddClip{track, "T",
                                        ov_core::model::ClipSource{ov_core::model::clip_source::Title{"T"}}, 0, 1199,
                                        0, 1.0});
  // The length is frames times the denominator over the numerator of the rate: 1199 × 1001 /
  // 30000.
  const double length = 1199.0 * 1001.0 / 30000.0;  // 40.0066 s
  w.app->playing = true;
  // Set before the first clock call, because the run is measured from the playhead as it stands
  // then.
  w.app->timeline_ui.playhead_secs = 39.9;
  w.app->advance_playback_clock();  // Play: the run starts here
  w.fakes.clock->advance(std::chrono::milliseconds(50));
  w.app->advance_playback_clock();
  // The first call only took the starting time; 50 ms later the playhead is at 39.9 + 0.05.
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 39.95, 1e-9);
  w.fakes.clock->advance(std::chrono::milliseconds(50));
  w.app->advance_playback_clock();
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 40.0, 1e-9);  // not yet wrapped: no fixed 25 s or 24 fps
  w.fakes.clock->advance(std::chrono::milliseconds(50));
  w.app->advance_playback_clock();
  // At 40.05 s the end has been passed, and the wrap keeps the remainder: 40.05 less 40.0066 is
  // about 0.043 s, not a jump to zero.
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 40.05 - length, 1e-9);
  // The clock step also writes the timeline's rate, 30000/1001, into the timeline view's state.
  EXPECT_NEAR(w.app->timeline_ui.fps, 30000.0 / 1001.0, 1e-12);
  // The bytes C2 B7 are a middle dot in UTF-8. The rate, 29.97003 and so on, is shown with two
  // decimals.
  EXPECT_EQ(ov_app::top_bar::picker_text(w.p()), "NTSC \xC2\xB7 29.97fps");
}

TEST(ProjectWorkspace, NewTimelineAfterTwoIsSequenceThree) {
  Workspace w;
  auto d = w.drawer();
  // Made with 1280 by 720 so that the 1920 by 1080 expected of the new timeline cannot have been
  // taken from this one.
  w.app->run_human_command(cmd::CreateTimeline{"Alt", 24, 1, 1280, 720});
  ASSERT_EQ(w.p().timelines.size(), 2u);
  w.ui.frames(2, d);
  w.ui.click("timeline_picker", d);
  w.ui.frames(1, d);  // a new popup is placed once its size is known
  // One entry for each timeline; the new-timeline button is recorded under its own name and is not
  // counted.
  ASSERT_EQ(w.ui.recorded().count("timeline item"), 2u);
  w.ui.click("+ New Timeline", d);
  // Must stop here on failure, since the next line reads the third timeline.
  ASSERT_EQ(w.p().timelines.size(), 3u) << status(*w.app);
  const auto& t = w.p().timelines[2];
  EXPECT_EQ(t.name, "Sequence 3");
  EXPECT_EQ(t.fps_num, 24u);
  EXPECT_EQ(t.fps_den, 1u);
  EXPECT_EQ(t.width, 1920u);
  EXPECT_EQ(t.height, 1080u);
  // Choosing a timeline in the picker selects it.
  w.ui.click("timeline_picker", d);
  w.ui.frames(1, d);
  // Index 1 is the second entry, the "Alt" timeline, and the check below compares against the same
  // position in the project's list.
  w.ui.click("timeline item", d, 1);
  EXPECT_EQ(*w.p().selected_timeline, w.p().timelines[1].id);
}

// Calls the text functions directly on the project's copies, edited by hand. No frame is drawn, so
// nothing from the hub replaces the edits in between.
TEST(ProjectWorkspace, TopBarTexts) {
  Workspace w;
  // The leading bytes E2 97 8F are a filled circle in UTF-8.
  EXPECT_EQ(ov_app::top_bar::mcp_chip_text(w.p()), "\xE2\x97\x8F MCP ready");
  w.p().connected_agents.push_back({"cutter", "idle", {}, {}});
  EXPECT_EQ(ov_app::top_bar::mcp_chip_text(w.p()), "\xE2\x97\x8F 1 agent(s) active");
  w.p().agent_activity = "cutter: Added clip";
  // With an activity line the chip drops "active" and shows the line after a middle dot instead.
  EXPECT_EQ(ov_app::top_bar::mcp_chip_text(w.p()), "\xE2\x97\x8F 1 agent \xC2\xB7 cutter: Added clip");
  EXPECT_EQ(ov_app::top_bar::feedback_text(0), "Send feedback");
  EXPECT_EQ(ov_app::top_bar::feedback_text(3), "Send feedback (3)");
  EXPECT_EQ(ov_app::top_bar::suggested_package_name("Night Drive"), "Night_Drive.ov.zip");
  // Slashes become underscores and so do the leading dots, while dots further in stay: "../" gives
  // "___", then "../" gives ".._". The result names a file in one folder and no path.
  EXPECT_EQ(ov_app::top_bar::suggested_package_name("../../etc/x"), "___.._etc_x.ov.zip");
  EXPECT_EQ(ov_app::top_bar::suggested_package_name(".."), "__.ov.zip");
  // An empty title still gets a usable file name.
  EXPECT_EQ(ov_app::top_bar::suggested_package_name(""), "Untitled_Project.ov.zip");
  // An id that names no timeline, as after a deletion: the picker falls back to a plain name with
  // no rate behind it.
  w.p().selected_timeline = ov_core::ids::TimelineId("tl_deleted");
  EXPECT_EQ(ov_app::top_bar::picker_text(w.p()), "Main Cut");
  // No project at all is allowed here and gives the bare label.
  EXPECT_EQ(ov_app::bin_tab_label(nullptr), "Bin");
  EXPECT_EQ(ov_app::renders_tab_label(&w.p()), "Renders");
}

TEST(ProjectWorkspace, FollowAndSendFeedbackButtons) {
  Workspace w;
  auto d = w.drawer();
  w.ui.frames(2, d);
  w.ui.click("Follow", d);
  // Follow is on to begin with, so the first click turns it off and the second restores it.
  EXPECT_FALSE(w.app->follow_agent);
  w.ui.click("Follow", d);
  EXPECT_TRUE(w.app->follow_agent);
  // Sent even with nothing pending; the engine's answer is the status.
  w.ui.click("Send feedback", d);
  EXPECT_NE(status(*w.app), "<none>");
  // npos here means the status does not begin with "Error: "; the words may still occur later in
  // it.
  EXPECT_EQ(status(*w.app).rfind("Error: ", 0), std::string::npos);
}

// The fake dialog is given its answer before the menu is clicked. settle_file_dialogs then lets
// the answer reach the app, so the status is read only after it.
TEST(ProjectWorkspace, SavePackageThroughTheDialogAndRefusedInsideTheProject) {
  Workspace w;
  auto d = w.drawer();
  w.app->run_human_command(w.title_clip("Kept", 0, 24));
  w.ui.frames(2, d);
  // Inside the project folder: refused.
  w.fakes.dialogs->answers.push_back(w.root / "Night_Drive.ov.zip");
  w.ui.click("Project menu", d);
  w.ui.click("Save Package (.ov.zip)", d);
  ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  EXPECT_EQ(status(*w.app).rfind("Package error: ", 0), 0u) << status(*w.app);
  // The refusal must also leave nothing behind in the project folder.
  EXPECT_FALSE(fs::exists(w.root / "Night_Drive.ov.zip"));
  // Elsewhere: written, holding the committed clip.
  const fs::path out = w.dir / "out" / "Night_Drive.ov.zip";
  // The target folder is made first, as the dialog's answer points into it.
  fs::create_directories(out.parent_path());
  w.fakes.dialogs->answers.push_back(out);
  w.ui.click("Project menu", d);
  w.ui.click("Save Package (.ov.zip)", d);
  ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  EXPECT_EQ(status(*w.app), "Saved package: " + out.string());
  ASSERT_TRUE(fs::exists(out));
  // Checks the package by its content: it is unpacked to a new folder and opened with a separate
  // engine, so nothing is read from the running app.
  ASSERT_TRUE(ov_app::package::unpack_project_package(out, w.dir / "copy"));
  auto engine = ov_core::ProjectEngine::open(w.dir / "copy");
  ASSERT_TRUE(engine);
  // The timeline id of the running project is used on the unpacked copy, so this also needs ids to
  // survive packaging.
  auto clips = engine->store().list_clips_for_timeline(w.timeline());
  ASSERT_TRUE(clips);
  ASSERT_EQ(clips->size(), 1u);
  EXPECT_EQ((*clips)[0].name, "Kept");
  // A cancelled dialog changes nothing.
  w.app->status.reset();
  // No answer is queued this time, which stands for a cancelled dialog. The status was cleared
  // just before, so if it is still unset the app said nothing.
  w.ui.click("Project menu", d);
  w.ui.click("Save Package (.ov.zip)", d);
  ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  EXPECT_FALSE(w.app->status);
}

TEST(ProjectWorkspace, DeliverWritesTheCutWhereTheSaveDialogSays) {
  Workspace w;
  auto d = w.drawer();
  // A short cut of 12 frames keeps the real export small.
  w.app->run_human_command(w.title_clip("OPEN", 0, 12));
  w.ui.frames(2, d);
  w.ui.click("Project menu", d);
  w.ui.click("Deliver", d);
  // One more frame lets what the menu entry opened be drawn before its buttons are clicked.
  w.ui.frames(1, d);
  w.ui.click("1280 wide", d);
  const fs::path file = w.dir / "Night Drive.mp4";
  w.fakes.dialogs->answers.push_back(file);
  w.ui.click("Deliver to file", d);
  ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
  // It runs on a worker; the frame after it ends says where the cut went.
  ASSERT_TRUE(w.app->cut_export);
  // Blocks until the worker is done. The result is still held in cut_export at that point; the
  // next frame takes it, clears cut_export and writes the status.
  w.app->cut_export->task->wait();
  w.ui.frames(1, d);
  EXPECT_FALSE(w.app->cut_export);
  // The bytes E2 86 92 are a right arrow. The cut holds just a title on the first track, so the
  // text says it has no sound.
  EXPECT_EQ(status(*w.app), "Delivered \xE2\x86\x92 " + file.string() + " \xC2\xB7 no sound");
  EXPECT_TRUE(fs::exists(file));
}

TEST(ProjectWorkspace, AWriteByAnotherProcessIsPickedUpByThePoll) {
  Workspace w;
  auto d = w.drawer();
  w.ui.frames(2, d);
  {
    // Another program's own connection to the same database (no event reaches this app).
    auto other = ov_core::ProjectEngine::open(w.root);
    ASSERT_TRUE(other);
    // Written through the second engine and not through the app's hub, so the app can learn of it
    // only by looking at the database.
    ASSERT_TRUE(other->execute(cmd::AddMarker{w.timeline(), 3, "from outside", "#00ff00"},
                               ov_core::CommandContext::human()));
  }
  w.ui.frames(1, d);
  EXPECT_TRUE(w.p().markers_by_timeline[w.timeline().str()].empty());  // not yet 0.8 s
  // Exactly the poll's interval on the fake clock, so the next frame is the one that looks. No
  // real time passes.
  w.fakes.clock->advance(std::chrono::milliseconds(800));
  w.ui.frames(1, d);
  ASSERT_EQ(w.p().markers_by_timeline[w.timeline().str()].size(), 1u);
  EXPECT_EQ(w.p().markers_by_timeline[w.timeline().str()][0].label, "from outside");
}

TEST(ProjectWorkspace, BackToProjectsClosesTheProjectAndItsSocket) {
  Workspace w;
  auto d = w.drawer();
  // Worked out before the project closes, because the check after closing still needs the path.
  const fs::path sock = ov_mcp::ipc::socket_path(w.root);
  ASSERT_TRUE(fs::exists(sock));
  w.ui.frames(2, d);
  w.ui.click("Back to Projects", d);
  // From here on w.p() must not be used; the drawer still works, as it goes through the app.
  EXPECT_FALSE(w.app->project_open());
  EXPECT_FALSE(fs::exists(sock));
  w.ui.frames(1, d);
  EXPECT_TRUE(w.ui.find("start screen"));
}

// The preview sound plays from a project's own mix: leaving the project, by Back to Projects or
// by opening another one, stops the sound and playback, so the next project starts silent.
TEST(ProjectWorkspace, LeavingAProjectStopsItsPreviewSound) {
  // Each way of leaving gets a fresh workspace, so neither run starts with the other's sound or
  // playback state.
  for (const bool open_another : {false, true}) {
    SCOPED_TRACE(open_another ? "another project opened" : "Back to Projects");
    Workspace w;
    auto d = w.drawer();
    // This list and the iterator found in it belong to the open project and are not used after it
    // is left.
    const auto& tracks = w.p().tracks_by_timeline[w.timeline().str()];
    auto music = std::find_if(tracks.begin(), tracks.end(),
                              [](const auto& t) { return t.kind == ov_core::model::TrackKind::Music; });
    ASSERT_NE(music, tracks.end());
    // A title whose text begins with "sfx:" on the music track is what gives the preview something
    // to sound.
    w.app->run_human_command(cmd::AddClip{music->id, "Bed",
                                          ov_core::model::ClipSource{ov_core::model::clip_source::Title{"sfx:bed"}},
                                          0, 96, 0, 1.0});
    w.ui.frames(1, d);
    w.app->playing = true;
    w.ui.frames(1, d);
    // Playback was switched on and a frame drawn; the sound is then prepared in the background, so
    // this waits, at most 20 seconds, before the device is looked at.
    ASSERT_TRUE(w.app->preview_sound->wait_idle(std::chrono::seconds(20)));
    ASSERT_TRUE(w.fakes.sound->running()) << "the preview plays";
    auto heard = w.fakes.sound->pull(4800, w.fakes.clock->now());
    // Proves that sound really came out. Without this, the silence checked at the end would pass
    // even if the preview had never worked.
    ASSERT_TRUE(std::any_of(heard.begin(), heard.end(), [](int16_t v) { return v != 0; })) << "the bed sounds";

    const fs::path other = w.dir / "other";
    // Created before the branch, because both ways end up in this project: one at once, the other
    // by way of the start screen.
    ASSERT_TRUE(ov_core::ProjectEngine::init(other, "Other", std::nullopt));
    if (open_another) {
      w.app->open_project_folder(other);
      ASSERT_TRUE(w.app->project_open());
      EXPECT_EQ(w.p().root, other);
    } else {
      w.ui.click("Back to Projects", d);
      ASSERT_FALSE(w.app->project_open());
    }
    // Checked before the second project is opened in the Back to Projects case, so it is the
    // leaving itself that has to stop the sound.
    EXPECT_FALSE(w.fakes.sound->running());
    EXPECT_FALSE(w.app->playing);
    EXPECT_FALSE(w.app->audio_playing);
    // Brings the Back to Projects case to the same state as the other, so the remaining checks
    // hold for both.
    if (!open_another) w.app->open_project_folder(other);
    ASSERT_TRUE(w.app->project_open());
    w.ui.frames(3, d);
    ASSERT_TRUE(w.app->preview_sound->wait_idle(std::chrono::seconds(20)));
    EXPECT_FALSE(w.fakes.sound->running()) << "the next project starts silent";
    // Even were the device to pull now, nothing of the old mix is left to hear.
    w.app->preview_sound->play_from(0.0, w.fakes.clock->now(), 4.0);
    // Pulled by hand after a forced start, so samples left over from the old mix would show as
    // non-zero values.
    heard = w.fakes.sound->pull(4800, w.fakes.clock->now());
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t v) { return v == 0; }));
  }
}

TEST(ProjectWorkspace, AFailedSceneSaveIsReportedAndTheStoredSceneComesBack) {
  Workspace w;
  // A copy taken before the edit, to compare the restored scene with.
  const auto before = w.app->scene;
  w.app->scene.camera.f_stop = std::numeric_limits<float>::quiet_NaN();  // can never be stored
  w.app->save_scene();
  EXPECT_EQ(status(*w.app).rfind("Error: ", 0), 0u) << status(*w.app);
  // Checked apart from the next line because NaN compares unequal even to itself.
  EXPECT_FALSE(std::isnan(w.app->scene.camera.f_stop));
  EXPECT_EQ(w.app->scene.camera.f_stop, before.camera.f_stop);
}

TEST(ProjectWorkspace, ASceneSaveOverAnAgentsNewerSceneIsRefusedAndTheAppTakesTheHubsScene) {
  Workspace w;
  auto d = w.drawer();
  w.ui.frames(1, d);
  // The app's copy is read; an agent frames a subject before the app saves its edit.
  auto agent = w.p().hub;
  ASSERT_TRUE(agent.scene_3d_spatial_command("frame_subject",
                                             ov_core::json::Value{{"subject_id", "obj_mara"}, {"time_secs", 4.0}}));
  // Kept to show later that the refused save changed nothing on the hub.
  const auto agents_scene = agent.scene_3d_snapshot();
  // No frame is drawn after the agent's command, so this edit is made on the app's older copy, and
  // the save below is based on an older version.
  w.app->scene.lights[0].intensity = 4.5f;
  w.app->save_scene();
  EXPECT_EQ(status(*w.app).rfind("Error: Validation error: the 3D scene changed in the project", 0), 0u)
      << status(*w.app);
  // The app drops its own edit and takes the hub's scene whole; the two are not merged.
  EXPECT_EQ(w.app->scene, agents_scene);
  EXPECT_EQ(agent.scene_3d_snapshot(), agents_scene);
  // The app must also take over the version number, or its next save would be refused again.
  EXPECT_EQ(w.p().scene_version, agent.scene_3d_version());
  // Edited again on the hub's scene, the save goes through and keeps the agent's key.
  w.app->scene.lights[0].intensity = 4.5f;
  w.app->save_scene();
  const auto saved = agent.scene_3d_snapshot();
  EXPECT_EQ(saved.lights[0].intensity, 4.5f);
  EXPECT_EQ(saved.camera.agent_keys, agents_scene.camera.agent_keys);
  // The accepted save raised the hub's version, and the app has to keep in step with it.
  EXPECT_EQ(w.p().scene_version, agent.scene_3d_version());
  // The app's own save is not taken for an outside change on the next frame.
  w.app->scene.name = "unsaved";
  // A frame that took the version for someone else's change would reload the scene and lose the
  // name, which exists in the app's copy alone.
  w.ui.frames(1, d);
  EXPECT_EQ(w.app->scene.name, "unsaved");
}

TEST(ProjectWorkspace, PrevisSeenIsSavedOnceAndAFailedSaveIsReportedNotRetriedEveryFrame) {
  {
    Workspace w;
    auto hub = w.p().hub;
    ASSERT_FALSE(w.app->scene.previs_seen);
    const uint64_t version = hub.scene_3d_version();
    w.app->mark_previs_seen();
    w.app->mark_previs_seen();
    EXPECT_TRUE(w.app->scene.previs_seen);
    EXPECT_TRUE(hub.scene_3d_snapshot().previs_seen);
    // Two calls raise the version by one: the second finds the scene already marked and saves
    // nothing.
    EXPECT_EQ(hub.scene_3d_version(), version + 1);
  }
  Workspace w;
  auto hub = w.p().hub;
  w.app->scene.camera.f_stop = std::numeric_limits<float>::quiet_NaN();  // can never be stored
  w.app->mark_previs_seen();
  EXPECT_EQ(status(*w.app).rfind("Error: ", 0), 0u) << status(*w.app);
  // The failed save puts the stored scene back, flag included, so the flag alone cannot tell that
  // a save was tried.
  EXPECT_FALSE(w.app->scene.previs_seen);  // the project's scene is shown again
  EXPECT_FALSE(std::isnan(w.app->scene.camera.f_stop));
  w.app->status.reset();
  w.app->mark_previs_seen();
  // The second call does not save again, although the flag is false: a repeated failure would have
  // set the status anew.
  EXPECT_FALSE(w.app->status.has_value());
  EXPECT_FALSE(hub.scene_3d_snapshot().previs_seen);
}

TEST(ProjectWorkspace, EventsFollowTheAgentAndOpenTheJobList) {
  Workspace w;
  namespace ev = ov_core::commands::ev;
  using ov_core::model::Actor;
  // One event and the lower view expected after it, starting from the curves view.
  struct Case {
    std::string command;
    bool agent;
    uint8_t expected;
  };
  // Node and container commands lead to the canvas, clip and timeline commands to the timeline.
  // The remaining agent commands leave the view alone, and so does a human's add_node.
  const Case cases[] = {
      {"add_node", true, ov_app::kLowerCanvas},      {"create_container", true, ov_app::kLowerCanvas},
      {"add_clip", true, ov_app::kLowerTimeline},    {"create_timeline", true, ov_app::kLowerTimeline},
      {"freeze_frame", true, ov_app::kLowerCurves},  {"add_marker", true, ov_app::kLowerCurves},
      {"add_node", false, ov_app::kLowerCurves},
  };
  for (const auto& c : cases) {
    // Put back before each event, so a view that was not switched can be told from one that was.
    w.app->lower_view = ov_app::kLowerCurves;
    w.app->apply_project_event(ev::CommandExecuted{c.command, c.agent ? Actor::agent("a1") : Actor::human(), "done"});
    EXPECT_EQ(w.app->lower_view, c.expected) << c.command << " agent " << c.agent;
  }
  // The last case is a human's command, so the line still holds what the agent did before it.
  EXPECT_EQ(w.p().agent_activity.value_or(""), "a1: done");
  w.app->apply_project_event(ev::MediaArrived{});
  EXPECT_EQ(w.app->lower_view, ov_app::kLowerBin);
  ov_core::model::AsyncJob job;
  job.status = ov_core::model::JobStatus::Running;
  w.app->apply_project_event(ev::JobUpdated{job});
  // A running job does not open the list; one that waits for approval, below, does.
  EXPECT_FALSE(w.app->show_job_queue);
  job.status = ov_core::model::JobStatus::PendingApproval;
  w.app->apply_project_event(ev::JobUpdated{job});
  EXPECT_TRUE(w.app->show_job_queue);
  // With Follow off, views stay.
  w.app->follow_agent = false;
  w.app->lower_view = ov_app::kLowerCurves;
  w.app->apply_project_event(ev::CommandExecuted{"add_node", Actor::agent("a1"), "done"});
  w.app->apply_project_event(ev::MediaArrived{});
  // Neither the agent's command nor the arrived media moves the view now.
  EXPECT_EQ(w.app->lower_view, ov_app::kLowerCurves);
}

TEST(ProjectWorkspace, PanelCountersCountUnseenMediaAndJobsAwaitingApproval) {
  Workspace w;
  // Pushed straight into the project's copy, without a frame that could refresh it from the hub.
  // Three of the four are unseen, so the label counts 3.
  for (bool unseen : {true, false, true, true}) {
    ov_core::model::MediaItem m;
    m.unseen = unseen;
    w.p().bin_media.push_back(m);
  }
  EXPECT_EQ(ov_app::bin_tab_label(&w.p()), "Bin (3)");
  for (auto s : {ov_core::model::JobStatus::PendingApproval, ov_core::model::JobStatus::Running,
                 ov_core::model::JobStatus::PendingApproval}) {
    ov_core::model::AsyncJob j;
    j.status = s;
    // Two of the three jobs await approval; the running one is not counted.
    w.p().jobs.push_back(ov_app::CopiedJob(j));
  }
  EXPECT_EQ(ov_app::renders_tab_label(&w.p()), "Renders (2)");
}

TEST(ProjectWorkspace, APlugInBandGoesOnAFreePlugInTrackOrANewOne) {
  Workspace w;
  const std::string tl = w.timeline().str();
  // Returns copies, so a result stays valid when a later command refreshes the project's lists.
  auto plugin_tracks = [&] {
    std::vector<ov_core::model::Track> out;
    for (const auto& t : w.p().tracks_by_timeline[tl])
      if (t.kind == ov_core::model::TrackKind::Plugins) out.push_back(t);
    return out;
  };
  const size_t before = plugin_tracks().size();
  ov_app::ManagerResults r;
  r.add_plugin = ov_app::ManagerResults::AddPlugin{"film_grain", "Film Grain"};
  w.app->manager_window = ov_app::kManagerPlugins;
  w.app->apply_manager_results(r);
  w.app->apply_manager_results(r);  // the same frames again: the first band's track is busy
  EXPECT_EQ(w.app->manager_window, ov_app::kManagerNone);
  EXPECT_EQ(w.app->lower_view, ov_app::kLowerTimeline);
  const auto tracks = plugin_tracks();
  // With no plug-in track at first, the first band makes one and the second another; with one
  // already there, the first uses it and the second makes one. Both give 2, which is max(before,
  // 1) + 1.
  ASSERT_EQ(tracks.size(), std::max<size_t>(before, 1) + 1) << status(*w.app);
  // The new track: "Plugins <n + 1>" below the others (tracks are listed by order).
  const auto& added = tracks.front();
  EXPECT_EQ(added.name, "Plugins " + std::to_string(tracks.size()));
  // Below the others means a smaller order number: with two tracks the new one has -1, and
  // therefore it is listed first.
  EXPECT_EQ(added.order_index, -static_cast<int32_t>(tracks.size() - 1));
  std::set<std::string> used;
  for (const auto& c : w.p().clips_by_timeline[tl]) {
    EXPECT_EQ(c.duration_frames, 120);
    EXPECT_EQ(std::get<ov_core::model::clip_source::Title>(c.source).text, "plugin:film_grain");
    used.insert(c.track_id.str());
  }
  // Two bands at the same frames have to be on two different tracks.
  EXPECT_EQ(used.size(), 2u);
}

TEST(ProjectWorkspace, TheTopBarKeepsEveryControlWholeAndApartAtEveryWidth) {
  // A 43-character title, an agent with a long activity line, pending feedback and a status
  // text: the fullest bar, from the smallest window the program allows up.
  const std::string title = "The Long Night Drive Through a Stormy Coast";
  ASSERT_EQ(title.size(), 43u);
  const char* controls[] = {"Back to Projects", "project title", "timeline_picker", "mcp chip",
                            "Follow",           "Send feedback", "Project menu",    "Workflow Packs",
                            "Plugins",          "Providers",     "Account"};
  for (float width : {960.0f, 1024.0f, 1100.0f, 1280.0f, 1360.0f}) {
    SCOPED_TRACE(width);
    Workspace w(title, ImVec2(width, 600.0f));
    auto d = w.drawer();
    // The agent, its activity and the feedback count are set in the project's copy, and the status
    // in the app, to fill the bar without running real commands.
    w.p().connected_agents.push_back({.agent_id = "editor", .status = "connected"});
    w.p().agent_activity = "editor: Added clip 'Storm front over the coast road at dusk'";
    w.p().pending_feedback_count = 12;
    w.app->status = "Delivered \xE2\x86\x92 /home/director/Night Drive.mp4 \xC2\xB7 -23.0 LUFS, true peak -1.6 dBTP";
    w.ui.frames(2, d);
    std::vector<ov_app::ui::ItemRect> rects;
    for (const char* c : controls) {
      auto r = w.ui.find(c);
      // Stops at a missing control, because its rectangle is read on the next lines.
      ASSERT_TRUE(r) << c << " is not drawn";
      EXPECT_GT(r->width(), 0.0f) << c;
      EXPECT_GE(r->min.x, 0.0f) << c;
      EXPECT_LE(r->max.x, width) << c;
      EXPECT_GE(r->min.y, 0.0f) << c;
      // The controls have to fit within the top 40 pixels.
      EXPECT_LE(r->max.y, 40.0f) << c;
      rects.push_back(*r);
    }
    // Compares each pair once. Since the controls lie in one row, being apart from left to right
    // is enough; touching edges are allowed.
    for (size_t i = 0; i < rects.size(); ++i)
      for (size_t j = i + 1; j < rects.size(); ++j)
        EXPECT_TRUE(rects[i].max.x <= rects[j].min.x || rects[j].max.x <= rects[i].min.x)
            << rects[i].name << " [" << rects[i].min.x << ", " << rects[i].max.x << "] overlaps " << rects[j].name
            << " [" << rects[j].min.x << ", " << rects[j].max.x << "]";
    // The status line, when shown, stays between the groups.
    if (auto st = w.ui.find("status line")) {
      // find and not item, because the bar may leave the status line out; its place is checked
      // only when it is there.
      EXPECT_GE(st->min.x, w.ui.item("Send feedback").max.x);
      EXPECT_LE(st->max.x, w.ui.item("Project menu").min.x);
    }
    // A cut title shows whole in its tooltip.
    w.ui.move_mouse(w.ui.item("project title").center());
    w.ui.frames(2, d);
    // Two measures of the same title: this one in the font current here, expected of the tooltip,
    // and the next in the heading font at 13 pixels, as the bar draws it.
    const float whole = ImGui::CalcTextSize(title.c_str()).x;
    const float natural =
        ov_app::theme::font(ov_app::theme::FontRole::Heading)->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, title.c_str()).x;
    // Whether the title was cut is judged by its drawn width, with half a pixel left for rounding,
    // so the test needs no list of widths at which it is cut.
    if (w.ui.item("project title").width() + 0.5f < natural) {
      auto tip = w.ui.find("project title tooltip");
      ASSERT_TRUE(tip) << "a cut title has no tooltip";
      EXPECT_NEAR(tip->width(), whole, 1.0f);
    }
    // The Project menu opens.
    w.ui.click("Project menu", d);
    w.ui.frames(1, d);
    EXPECT_TRUE(w.ui.find("Deliver")) << "the Project menu did not open";
  }
}

TEST(ProjectWorkspace, TheTopBarsTitleIsCutOnlyWhenItMustBe) {
  const std::string title = "The Long Night Drive Through a Stormy Coast";
  // Two workspaces with the same title, so the width of the window is the one thing that differs.
  Workspace wide(title, ImVec2(1360.0f, 600.0f));
  auto dw = wide.drawer();
  wide.ui.frames(2, dw);
  Workspace narrow(title, ImVec2(960.0f, 600.0f));
  auto dn = narrow.drawer();
  narrow.ui.frames(2, dn);
  EXPECT_LT(narrow.ui.item("project title").width(), wide.ui.item("project title").width());
  // A short title is never cut.
  Workspace short_title("Night Drive", ImVec2(960.0f, 600.0f));
  auto ds = short_title.drawer();
  short_title.ui.frames(2, ds);
  // Hovering is what would bring up the tooltip, so its absence after this shows that the title
  // was drawn whole.
  short_title.ui.move_mouse(short_title.ui.item("project title").center());
  short_title.ui.frames(2, ds);
  EXPECT_FALSE(short_title.ui.find("project title tooltip"));
}
