// Opening projects from the start screen (dialogs through the fake, driven by the UI test
// driver), the typed copy kept in step with the hub, the project socket, and an agent's edit
// arriving through `orvane mcp` forwarding.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/package/package.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/held_clone.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "file_dialog_answers.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using ov_app::OrvaneApp;
using ov_testing::TempDir;

namespace {

// The app's saved state with a session whose terms are accepted, so the tests begin at the start
// screen without signing in. The recent list starts empty, which lets a test count exactly what it
// opened.
const char* kSignedIn = R"({
  "session": {
    "email": "director@example.com", "user_id": null,
    "signed_up_at": "2026-01-02T03:04:05Z", "last_opened_at": "2026-01-02T03:04:05Z",
    "app_version": "0.1.0", "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": null, "refresh_token": null,
    "share_friction_signals": true, "is_live_supabase": false
  },
  "recent_projects": []
})";

// Member order matters: members are destroyed in reverse, so the app goes first, then the fakes
// and the driver it was used with, and the temporary folder last, once nothing uses its files.
struct Fixture {
  TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  // Pass false for `socket` when a test talks to the hub directly. An empty `clone_program` leaves
  // the option at its default instead of overwriting it with an empty path.
  explicit Fixture(bool socket = true, std::string clone_program = {}) {
    fs::create_directories(dir / "cfg");
    // The config has to be on disk before `create` is called with its path. The temporary stream
    // is closed at the end of this statement, so the text is flushed by then.
    std::ofstream(dir / "cfg" / "config.json") << kSignedIn;
    ov_app::AppOptions o;
    o.config_path = dir / "cfg" / "config.json";
    o.gpu = false;
    o.serve_project_socket = socket;
    if (!clone_program.empty()) o.import_clone_program = std::move(clone_program);
    app = OrvaneApp::create(fakes.seams, o);
  }
  void draw() { app->ui_frame(); }
  // The driver calls this for each frame it needs. The lambda holds `this`, so it must not outlive
  // the fixture.
  auto drawer() {
    return [this] { draw(); };
  }
  // A project made by the engine, as another program would.
  fs::path make_project(const std::string& name, const std::string& title = "Film") {
    fs::path p = dir / name;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a
    // failure the path is still returned and the test goes on.
    EXPECT_TRUE(ov_core::ProjectEngine::init(p, title, std::nullopt));
    return p;
  }
  // Clicks a start-screen button and lets its dialogs answer.
  void click_dialog(std::string_view button) {
    // Queue the answers in `fakes.dialogs->answers` before calling this, in the order the dialogs
    // ask. With none queued the dialog counts as cancelled.
    auto d = drawer();
    ui.click(button, d);
    ov_app::testing::settle_file_dialogs(*app, ui, d);
  }
  void type_title(const std::string& title) {
    auto d = drawer();
    // The screen is drawn before the click so that the title field is there to be hit; the frame
    // after typing lets the text arrive before the test goes on.
    ui.frames(2, d);
    ui.click("project title", d);
    ui.type(title, d);
    ui.frames(1, d);
  }
};

// The placeholder lets the tests compare or print the status without checking for an empty
// optional, and it matches none of the error prefixes they look for.
std::string status(const OrvaneApp& app) { return app.status.value_or("<none>"); }

// An agent on the project socket, one request line at a time; a read gives up after `wait`.
class SocketAgent {
 public:
  // Connects, sets the read limit and introduces itself at once. A failed connection is just
  // remembered, so callers check `connected()` before they rely on answers.
  SocketAgent(const fs::path& socket, const std::string& agent_id, std::chrono::seconds wait) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed and the copy stops one byte short of the array, so the path stays
    // zero-terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The limit applies to each `recv`, not to a whole answer: notifications that keep arriving
    // start the wait again.
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The hello line goes out before any request, so the calls that follow are made under this
    // agent's id.
    send(ov_mcp::ipc::hello_line(agent_id) + "\n");
  }
  ~SocketAgent() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL makes a closed connection an ordinary error instead of a SIGPIPE that would end
  // the test program. The result is dropped; a lost request shows up as a missing answer.
  void send(const std::string& line) { (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }
  // The request is put together as plain text: `arguments` must already be valid JSON, and `tool`
  // is not escaped. The closing newline ends the request, so the text itself must hold no line
  // break.
  void call(int id, const std::string& tool, const std::string& arguments) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n");
  }
  // The next line, or none when the wait ran out or the connection ended.
  std::optional<std::string> line() {
    // One read can bring part of a line or several lines. If "a\nb" arrives, "a" is returned and
    // "b" stays in `buffered_` until a later read completes it, so the buffer is searched before
    // the socket is read.
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the other side closed; a negative result covers the timeout and errors alike.
      // An unfinished line stays in the buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next line that answers a request (notifications skipped).
  std::optional<ov_core::json::Value> answer() {
    // Lines that don't parse are skipped like notifications. The id is not compared with any
    // request, so send one call at a time or check the id in the result, as the import test does.
    while (auto l = line()) {
      auto v = ov_core::json::parse_value(*l);
      if (v && v->contains("id")) return *v;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

}  // namespace

// ---- The new folder's name ----

TEST(StartScreen, FolderNamesFromTitles) {
  using ov_app::start_screen::folder_name_for_title;
  using ov_app::start_screen::project_title;
  // `field` is the text as typed, `title` what the project is called, and `folder` the name made
  // from that title.
  struct Case {
    std::string field, title, folder;
  };
  // Only outer blanks are trimmed; inner ones stay in the title, and each inner space becomes its
  // own underscore, so "B  C" gives "B__C" while the tab is kept. In "../x" two dots and a slash
  // give three underscores. The string with a zero byte needs its length, 8, spelled out, or it
  // would end at "nul".
  const Case cases[] = {
      {" Night Drive ", "Night Drive", "Night_Drive"},
      {"", "Untitled Project", "Untitled_Project"},
      {" \t \n", "Untitled Project", "Untitled_Project"},
      {"A\tB  C", "A\tB  C", "A\tB__C"},
      {"../x", "../x", "___x"},
      {"/x", "/x", "_x"},
      {"a/b", "a/b", "a_b"},
      {std::string("nul\0here", 8), std::string("nul\0here", 8), "nul_here"},
      {"...", "...", "___"},
      {".", ".", "_"},
      {"..", "..", "__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_title(c.field), c.title) << c.field;
    auto name = folder_name_for_title(project_title(c.field));
    ASSERT_TRUE(name) << c.field;
    EXPECT_EQ(*name, c.folder);
  }
  // An empty title is refused here, but the field can't lead to it: `project_title` has already
  // turned a blank field into "Untitled Project".
  auto empty = folder_name_for_title("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("can't be named"), std::string::npos);
  // The slashes are replaced before the name is joined to the parent, so the dots that remain sit
  // inside one path component and no longer climb. The result is a direct child of /films.
  auto nested = ov_app::start_screen::new_project_folder("/films", "a/b/../../c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, fs::path("/films/a_b_.._.._c"));
}

TEST(StartScreen, CreateMakesTheTitledFolderAndOpensIt) {
  Fixture f;
  auto d = f.drawer();
  f.type_title(" Night Drive ");
  // A logline of blanks counts as none, which the check on `meta.logline` below confirms.
  f.app->new_project_logline = "   ";
  // The dialog's answer is the parent folder; the project goes into a new folder inside it, named
  // after the trimmed title.
  f.fakes.dialogs->answers.push_back(f.dir.path());
  f.click_dialog("Create Project Folder");
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  const fs::path folder = f.dir / "Night_Drive";
  EXPECT_EQ(f.app->project->root, folder);
  EXPECT_TRUE(fs::exists(folder / "project.db"));
  EXPECT_EQ(f.app->project->meta.title, "Night Drive");
  EXPECT_FALSE(f.app->project->meta.logline);
  EXPECT_FALSE(f.app->status);
  ASSERT_FALSE(f.app->project->timelines.empty());
  EXPECT_EQ(f.app->project->selected_timeline, f.app->project->timelines.front().id);
  ASSERT_EQ(f.app->config.recent_projects.size(), 1u);
  EXPECT_EQ(f.app->config.recent_projects[0], folder.string());
  // The recent list was saved.
  auto saved = ov_app::auth::AppConfig::load_from(f.dir / "cfg" / "config.json");
  EXPECT_EQ(saved.recent_projects, f.app->config.recent_projects);
  // The workspace follows in the next frame.
  f.ui.frames(1, d);
  EXPECT_TRUE(f.ui.find("` (grave accent): Fill workspace"));
}

TEST(StartScreen, EscapingTitlesNeverLeaveTheChosenFolder) {
  // Their dots become underscores: a folder inside the chosen one, never the chosen one itself
  // or its parent.
  for (const auto& [title, folder] : {std::pair{"..", "__"}, std::pair{".", "_"}}) {
    // A fresh fixture for each title, since opening a project leaves the start screen.
    Fixture f;
    f.type_title(title);
    f.fakes.dialogs->answers.push_back(f.dir / "films");
    fs::create_directories(f.dir / "films");
    f.click_dialog("Create Project Folder");
    ASSERT_TRUE(f.app->project_open()) << status(*f.app);
    EXPECT_EQ(f.app->project->root, f.dir / "films" / folder);
    // These are the two places an unchanged name would reach: ".." would put the database in the
    // parent of "films", and "." in "films" itself.
    EXPECT_FALSE(fs::exists(f.dir / "project.db"));
    EXPECT_FALSE(fs::exists(f.dir / "films" / "project.db"));
  }
  Fixture f;
  f.type_title("../escape");
  fs::create_directories(f.dir / "films");
  f.fakes.dialogs->answers.push_back(f.dir / "films");
  f.click_dialog("Create Project Folder");
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  EXPECT_EQ(f.app->project->root, f.dir / "films" / "___escape");
  EXPECT_FALSE(fs::exists(f.dir / "escape"));
}

TEST(StartScreen, CancelledDialogsChangeNothing) {
  Fixture f;
  auto d = f.drawer();
  f.ui.frames(2, d);
  f.click_dialog("Create Project Folder");
  f.click_dialog("Open Existing Project");
  f.click_dialog("Open Package");
  EXPECT_FALSE(f.app->project_open());
  EXPECT_FALSE(f.app->status);
  // Three buttons, three questions: Open Package asks for the package and then for a destination,
  // and cancelling the first question skips the second.
  EXPECT_EQ(f.fakes.dialogs->asked.size(), 3u);
}

TEST(StartScreen, OpeningAFolderWithoutAProjectShowsTheHubError) {
  Fixture f;
  auto d = f.drawer();
  fs::create_directories(f.dir / "empty");
  f.ui.frames(2, d);
  // The folder exists but holds no project, so the error comes from opening it and not from a
  // missing path. The failed folder must not enter the recent list.
  f.fakes.dialogs->answers.push_back(f.dir / "empty");
  f.click_dialog("Open Existing Project");
  EXPECT_FALSE(f.app->project_open());
  EXPECT_EQ(status(*f.app), "Could not open project: Not found: No Orvane project found at " + (f.dir / "empty").string());
  EXPECT_TRUE(f.app->config.recent_projects.empty());
  f.ui.frames(1, d);
  EXPECT_TRUE(f.ui.find("status line"));
}

TEST(StartScreen, ADamagedDatabaseIsReportedNotOpened) {
  Fixture f;
  fs::create_directories(f.dir / "damaged");
  std::ofstream(f.dir / "damaged" / "project.db") << "this is not a database, just text long enough to matter";
  f.app->open_project_folder(f.dir / "damaged");
  EXPECT_FALSE(f.app->project_open());
  // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves the
  // database's own wording open. The other status checks here do the same.
  EXPECT_EQ(status(*f.app).rfind("Could not open project: ", 0), 0u) << status(*f.app);
  // A failed opening must leave no socket behind, or agents would find an address with no project
  // to reach.
  EXPECT_FALSE(fs::exists(ov_mcp::ipc::socket_path(f.dir / "damaged")));
}

TEST(StartScreen, PackagesUnpackIntoANewFolderOnly) {
  Fixture f;
  auto d = f.drawer();
  const fs::path source = f.make_project("source", "Storm Courier");
  ASSERT_TRUE(ov_app::package::export_project_package(source, f.dir / "storm.ov.zip"));

  // A non-empty destination is refused and left as it was.
  fs::create_directories(f.dir / "busy");
  std::ofstream(f.dir / "busy" / "notes.txt") << "mine";
  f.ui.frames(2, d);
  // The answers are used in order: first the package, then the folder to unpack into.
  f.fakes.dialogs->answers = {f.dir / "storm.ov.zip", f.dir / "busy"};
  f.click_dialog("Open Package");
  EXPECT_FALSE(f.app->project_open());
  EXPECT_EQ(status(*f.app).rfind("Unpack failed: ", 0), 0u) << status(*f.app);
  EXPECT_FALSE(fs::exists(f.dir / "busy" / "project.db"));

  // A new folder: unpacked and opened.
  f.fakes.dialogs->answers = {f.dir / "storm.ov.zip", f.dir / "unpacked"};
  f.click_dialog("Open Package");
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  EXPECT_EQ(f.app->project->meta.title, "Storm Courier");
  // The unpacked database came from someone else: its schema is not trusted.
  auto engine = f.app->project->hub.engine().lock();
  // SQLite keeps this setting per connection, so it is read through the hub's own connection; a
  // new one would report its own default. The result is checked twice, for a query that worked and
  // for a row, before the value is read.
  auto trusted = engine->store().conn().query_optional<int64_t>(
      "PRAGMA trusted_schema", {}, [](const ov_core::storage::Row& r) { return r.i64(0); });
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ(**trusted, 0);
}

TEST(StartScreen, RecentProjectsNewestFirstAtMostTwelveAndToldApart) {
  Fixture f(false);
  std::vector<fs::path> folders;
  // Thirteen projects, p0 to p12, are opened in turn and twelve are kept: p12 comes first, p0 has
  // dropped off, and p1 is last.
  for (int i = 0; i < 13; ++i) folders.push_back(f.make_project("p" + std::to_string(i)));
  for (const auto& p : folders) f.app->open_project_folder(p);
  ASSERT_EQ(f.app->config.recent_projects.size(), 12u);
  EXPECT_EQ(f.app->config.recent_projects.front(), folders[12].string());
  EXPECT_EQ(f.app->config.recent_projects.back(), folders[1].string());

  // Two folders named alike: each button opens its own.
  Fixture g(false);
  auto dg = g.drawer();
  const fs::path a = g.make_project("a/Night_Drive");
  const fs::path b = g.make_project("b/Night_Drive");
  // The list is set by hand, so both entries carry the same label and only their position tells
  // them apart. Index 1 is the second button, folder b, which moves to the front once opened.
  g.app->config.recent_projects = {a.string(), b.string()};
  g.ui.frames(2, dg);
  ASSERT_EQ(g.ui.recorded().count("recent project"), 2u);
  g.ui.click("recent project", dg, 1);
  ASSERT_TRUE(g.app->project_open()) << status(*g.app);
  EXPECT_EQ(g.app->project->root, b);
  EXPECT_EQ(g.app->config.recent_projects.front(), b.string());
  // A trailing slash must not hide the folder's name, and the root, which has no name, falls back
  // to "Project".
  EXPECT_EQ(ov_app::start_screen::recent_label("/x/Night_Drive/"), "Night_Drive");
  EXPECT_EQ(ov_app::start_screen::recent_label("/"), "Project");
}

TEST(StartScreen, AVanishedRecentFolderFailsAndStaysListed) {
  Fixture f(false);
  auto d = f.drawer();
  // This folder was never created. The failed click keeps the entry, so a folder that is away for
  // a while, such as one on an unplugged drive, can be tried again.
  f.app->config.recent_projects = {(f.dir / "gone").string()};
  f.ui.frames(2, d);
  f.ui.click("recent project", d);
  EXPECT_FALSE(f.app->project_open());
  EXPECT_EQ(status(*f.app).rfind("Could not open project: ", 0), 0u);
  EXPECT_EQ(f.app->config.recent_projects.size(), 1u);
}

// ---- The project socket ----

TEST(OpenProject, TheSocketIsPrivateAndGoesWithTheProject) {
  Fixture f;
  const fs::path p = f.make_project("film");
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  const fs::path sock = ov_mcp::ipc::socket_path(p);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. 0600 lets the owner alone read and write, so other users'
  // programs can't connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f.app->close_project();
  EXPECT_FALSE(fs::exists(sock));
}

TEST(OpenProject, ASocketThatCantBeServedIsReportedAndAnotherProgramsIsKept) {
  Fixture f;
  const fs::path p = f.make_project("film");
  // Another program already serves the project.
  auto other_hub = ov_mcp::hub::MultiAgentHub::open(p, ov_app::default_official_recipes_dir());
  ASSERT_TRUE(other_hub);
  // `other` has to live until the end of the test, as it stands for the program that owns the
  // socket.
  auto other = ov_mcp::ipc::serve_unix_socket(*other_hub);
  ASSERT_TRUE(other);
  f.app->open_project_folder(p);
  // The project still opens without its socket; only agents are shut out, and the status line says
  // why.
  ASSERT_TRUE(f.app->project_open());
  EXPECT_EQ(status(*f.app).rfind("Agents can't connect to this project: ", 0), 0u) << status(*f.app);
  f.app->close_project();
  // Closing must not remove a socket file that the app did not create, or the other program's
  // agents would lose it.
  EXPECT_TRUE(fs::exists(ov_mcp::ipc::socket_path(p)));
}

// ---- The copy and the hub ----

TEST(OpenProject, AnAgentsCommandReachesTheCopyWithActivityAndFollow) {
  Fixture f(false);
  const fs::path p = f.make_project("film");
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open());
  // A copy of the hub still works on the same project, so a command run through it shows up in the
  // app after a sync.
  auto hub = f.app->project->hub;
  // Starts on a view other than the canvas, so that the switch made by Follow can be seen.
  f.app->lower_view = ov_app::kLowerBin;
  std::thread agent([&] {
    auto r = hub.execute_agent_command("scout", cmd::CreateContainer{"Act One", ov_core::model::ContainerKind::Scene,
                                                                    std::nullopt, std::nullopt});
    EXPECT_TRUE(r);
  });
  agent.join();
  // The thread has been joined, so the command is done, yet the app's copy is unchanged: it takes
  // in the hub's changes when `sync_project` runs, not while the agent works.
  EXPECT_TRUE(f.app->project->containers.empty());
  f.app->sync_project();
  ASSERT_EQ(f.app->project->containers.size(), 1u);
  EXPECT_EQ(f.app->project->agent_activity.value_or(""), "scout: Created container 'Act One'");
  EXPECT_EQ(f.app->lower_view, ov_app::kLowerCanvas);

  // A human's command clears Follow; the agent's next one no longer switches the view.
  const auto tl = *f.app->project->selected_timeline;
  // The app's own command shows in its copy at once, without a sync, as the marker count below
  // checks.
  f.app->run_human_command(cmd::AddMarker{tl, 10, "look", "#ffffff"});
  EXPECT_FALSE(f.app->follow_agent);
  EXPECT_EQ(f.app->project->markers_by_timeline[tl.str()].size(), 1u);
  ASSERT_TRUE(hub.execute_agent_command("scout", cmd::CreateTimeline{"Alt", 24, 1, 1920, 1080}));
  f.app->sync_project();
  EXPECT_EQ(f.app->lower_view, ov_app::kLowerCanvas);
  EXPECT_EQ(f.app->project->timelines.size(), 2u);
}

// An agent imports a 2 GB file whose copy is held: another agent's call through the socket of
// the open program is answered meanwhile, and the import lands when the copy ends.
TEST(OpenProject, AnotherAgentIsAnsweredWhileAnImportCopies) {
  ov_testing::TempDir scratch;
  // Declared before the fixture so that it outlives the app, which runs its program for the copy.
  ov_testing::HeldClone clone(scratch / "clone");
  Fixture f(true, clone.program());
  const fs::path p = f.make_project("film");
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  const fs::path big = f.dir / "outside" / "night.mov";
  fs::create_directories(big.parent_path());
  std::ofstream(big).close();
  // The uint64_t matters: 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  fs::resize_file(big, uint64_t{2} << 30);  // sparse

  SocketAgent importer(ov_mcp::ipc::socket_path(p), "importer", std::chrono::seconds(60));
  ASSERT_TRUE(importer.connected());
  importer.call(1, "execute_command",
                R"({"payload":{"command":"import_media","source_path":")" + big.string() + R"(","kind":"video"}})");
  // Waits until the copy is really running. Otherwise the second agent could be answered before
  // the import began, and the test would prove nothing.
  ASSERT_TRUE(clone.wait_started().has_value());

  // Generous for a loaded machine; the copy stays held for as long as it takes.
  SocketAgent other(ov_mcp::ipc::socket_path(p), "other", std::chrono::seconds(10));
  other.call(2, "get_project_state", "{}");
  auto state = other.answer();
  // Read before the release, since afterwards the copy may finish at any moment. The release in
  // turn comes before the ASSERT, which would leave the test on failure with the copy still held.
  const bool copy_was_held = !clone.done();
  clone.release();
  ASSERT_TRUE(state.has_value()) << "get_project_state waited for the copy";
  EXPECT_TRUE(copy_was_held);
  EXPECT_EQ((*state)["id"], 2);
  // An answer without "isError" counts as success, hence the default of false.
  EXPECT_FALSE((*state)["result"].value("isError", false)) << ov_core::json::print(*state, false);

  auto imported = importer.answer();
  ASSERT_TRUE(imported.has_value());
  EXPECT_FALSE((*imported)["result"].value("isError", false)) << ov_core::json::print(*imported, false);
  // Comparing the whole set also catches leftovers: a partial or temporary file beside the import
  // would fail the test.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(p / "media" / "imports")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"night.mov"}));
  EXPECT_EQ(fs::file_size(p / "media" / "imports" / "night.mov"), uint64_t{2} << 30);
}

// The fonts learn the letters of the project's texts when the project is read, before the views
// draw them: the title at opening, an agent's names when the copy is refreshed.
TEST(OpenProject, TheProjectsLettersAreNotedForTheFonts) {
  Fixture f(false);
  // A reference, so later checks see letters added meanwhile. The set lives outside the fixture,
  // so the two ASSERTs make sure no earlier test has already noted these letters.
  const auto& noted = ov_app::ui::noted_glyphs();
  ASSERT_FALSE(noted.contains(0x9F8D));
  ASSERT_FALSE(noted.contains(0x9CE5));
  // The bytes E9 BE 8D are the UTF-8 form of U+9F8D. The space after them also ends the hex
  // escape; without it the F of "Film" would be read as another hex digit.
  const fs::path p = f.make_project("film", "\xE9\xBE\x8D Film");  // 龍
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open());
  EXPECT_TRUE(noted.contains(0x9F8D));
  ASSERT_TRUE(f.app->project->hub.execute_agent_command(
      "scout", cmd::CreateContainer{"\xE9\xB3\xA5 Act", ov_core::model::ContainerKind::Scene, std::nullopt,  // 鳥
                                    std::nullopt}));
  f.app->sync_project();
  EXPECT_TRUE(noted.contains(0x9CE5));
}

TEST(OpenProject, PendingFeedbackIsCountedFromTheProject) {
  Fixture f(false);
  const fs::path p = f.make_project("film");
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open());
  const auto tl = *f.app->project->selected_timeline;
  f.app->run_human_command(cmd::AddReviewNote{tl, 5, "too dark", std::nullopt});
  f.app->run_human_command(cmd::AddReviewNote{tl, 9, "hold longer", std::nullopt});
  EXPECT_EQ(f.app->project->pending_feedback_count, 2u);
  // A failed command leaves it.
  f.app->run_human_command(cmd::RateMedia{ov_core::ids::MediaId("med_missing"), ov_core::model::CurationRating::Like});
  EXPECT_EQ(status(*f.app).rfind("Error: ", 0), 0u);
  EXPECT_EQ(f.app->project->pending_feedback_count, 2u);
  // The project keeps it across runs.
  f.app->close_project();
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open());
  EXPECT_EQ(f.app->project->pending_feedback_count, 2u);
  // Sending hands over both notes at once, so the count falls from 2 to 0.
  f.app->run_human_command(cmd::SendFeedbackToAgent{});
  EXPECT_EQ(f.app->project->pending_feedback_count, 0u);
}

#ifdef ORVANE_EXE
TEST(OpenProject, AnAgentThroughOrvaneMcpForwardingEditsTheOpenProject) {
  // The socket stays on here, because the separate program reaches the open project through it.
  Fixture f;
  const fs::path p = f.make_project("film");
  f.app->open_project_folder(p);
  ASSERT_TRUE(f.app->project_open()) << status(*f.app);
  const auto tl = *f.app->project->selected_timeline;
  const auto& tracks = f.app->project->tracks_by_timeline[tl.str()];
  ASSERT_FALSE(tracks.empty());
  const std::string track = tracks.front().id.str();

  ov_core::sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = {"mcp", p.string(), "--agent-id", "cutter"};
  // Two requests, one per line: the handshake, then the tool call with the track's id spliced in.
  // When this input ends the program has nothing more to read and can exit.
  spec.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":)"
      R"({"command":"add_clip","track_id":")" + track +
      R"(","name":"OPENING","source":{"source_kind":"title","text":"OPENING"},"start_frame":0,"duration_frames":48}}}})"
      "\n";
  spec.timeout = std::chrono::seconds(60);
  // This blocks until the program ends and no frame is drawn meanwhile, so the project socket has
  // to answer without help from the frame loop.
  auto ran = ov_core::sys::run(spec);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_bytes;
  // An answer with id 2 shows that the call came back, though an error would carry that id too.
  // The clip found after the sync proves the edit itself.
  EXPECT_NE(ran->stdout_bytes.find("\"id\":2"), std::string::npos) << ran->stdout_bytes;

  f.app->sync_project();
  const auto& clips = f.app->project->clips_by_timeline[tl.str()];
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].name, "OPENING");
  // The activity line begins with the id given by --agent-id, so the edit is credited to that
  // agent and not to the forwarding program.
  EXPECT_EQ(f.app->project->agent_activity.value_or("").rfind("cutter: ", 0), 0u);
}
#endif
