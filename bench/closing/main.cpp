// How long the desktop program takes to end once asked to, with a project open: the real
// orvane_app (under a private Xvfb when no display is set) on four projects made here: a new one,
// one with 1,000 and one with 30,000 history entries, and one with a 5-minute clip on its cut.
// Each run opens the project, lets it settle (its frames drawn, its thumbnails and frames
// decoding), reads the program's resident memory, sends SIGTERM and times the exit. Prints the
// median, minimum and maximum per project, and the median resident memory.
//
//   ov_bench_closing [--runs N] [--settle SECONDS] [path/to/orvane_app]
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/ids.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/memory.hpp"
#include "../common/plain_sqlite.hpp"
#include "../common/signed_in.hpp"
#include "../common/test_clip.hpp"
#include "../common/xvfb.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
using Clock = std::chrono::steady_clock;

namespace {


// Prints the message and returns false in every case, so one statement can both report and give
// up: `return fail(...)` in the project makers, `ok || fail(...)` as a last line. In main the
// comma in `return fail(...), 1` drops that false and yields exit code 1; a bare `return
// fail(...)` there would convert to 0 and look like success.
bool fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// A project whose history holds `entries` rows: one real command, its row copied.
bool make_history_project(const fs::path& root, int entries) {
  auto engine = ov_core::ProjectEngine::init(root, "History", std::nullopt);
  if (!engine) return fail("init: " + engine.error().display());
  auto timelines = engine->store().list_timelines();
  if (!timelines || timelines->empty()) return fail("no timeline");
  // Runs before the copying, because the statement below takes its actor, command and JSON columns
  // from the newest history row.
  auto r = engine->execute(cmd::AddMarker{timelines->front().id, 24, "beat", "#4a9eff"},
                           ov_core::CommandContext::human());
  if (!r) return fail("add_marker: " + r.error().display());
  ov_bench::PlainSqlite db;
  if (!db.open(root / "project.db")) return fail("sqlite open");
  // Only the two ids are bound afresh for each copy; the other listed columns come from the row
  // with the highest seq. seq itself is not listed, so the database fills it in.
  const int copy = db.prepare(
      "INSERT INTO history_entries (id, undo_batch_id, actor_json, command_name, summary, forward_json, "
      "inverse_json, reverted, created_at) SELECT ?1, ?2, actor_json, command_name, summary, forward_json, "
      "inverse_json, reverted, created_at FROM history_entries ORDER BY seq DESC LIMIT 1");
  if (copy < 0) return fail("sqlite prepare");
  // One transaction around the whole loop: SQLite otherwise commits each insert by itself, which
  // is slow for tens of thousands of rows.
  db.begin();
  // Starts at 1 because the marker's own row counts as the first: 1,000 entries means 999 copies.
  for (int i = 1; i < entries; ++i)
    if (!db.run(copy, {ov_core::ids::HistoryEntryId::new_id().str(), ov_core::ids::UndoBatchId::new_id().str()}))
      return fail("sqlite insert");
  return db.commit() || fail("sqlite commit");
}

// A project with a clip of `seconds` on its video track.
bool make_clip_project(const fs::path& root, const fs::path& clip, int seconds) {
  auto engine = ov_core::ProjectEngine::init(root, "Clip", std::nullopt);
  if (!engine) return fail("init: " + engine.error().display());
  auto imported = engine->execute(cmd::ImportMedia{clip.string(), model::MediaKind::Video, std::nullopt},
                                  ov_core::CommandContext::human());
  if (!imported) return fail("import: " + imported.error().display());
  // The import has to come first, since the clip refers to its media by id. The project is new, so
  // the front of the newest-first list is the file just imported.
  auto media = engine->store().list_media_newest_first();
  auto timelines = engine->store().list_timelines();
  if (!media || media->empty() || !timelines || timelines->empty()) return fail("no media or timeline");
  auto tracks = engine->store().list_tracks_for_timeline(timelines->front().id);
  if (!tracks) return fail("no tracks");
  auto video = std::find_if(tracks->begin(), tracks->end(), [](const auto& t) { return t.kind == model::TrackKind::Video; });
  if (video == tracks->end()) return fail("no video track");
  // The length is given as 24 units per second, so 300 s becomes 7,200.
  auto added = engine->execute(cmd::AddClip{video->id, "Long", model::clip_source::Media{media->front().id}, 0,
                                            seconds * 24, 0, 1.0},
                               ov_core::CommandContext::human());
  return added.has_value() || fail("add_clip: " + added.error().display());
}

// A default-made Run already means failure through its -1, which is why close_time can return {}
// and main needs only to test for a negative time.
struct Run {
  double close_ms = -1;  // from SIGTERM to the program's end (negative: it failed)
  long resident_bytes = 0;  // just before
};

// Forks and execs the app with HOME, its config directory and the session bus address pointed into
// `home`, then waits for the project's IPC socket as the sign that it is open. If exec fails, the
// child leaves with 127, no socket is made, and the wait below runs out.
Run close_time(const std::string& app, const fs::path& home, const fs::path& project, double settle_secs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    ::freopen("/dev/null", "w", stderr);
    ::execl(app.c_str(), app.c_str(), project.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path sock = ov_mcp::ipc::socket_path(project);
  // Polls at most 600 times, 50 ms apart, so about 30 s before giving up.
  for (int i = 0; i < 600 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The child is killed and also reaped, so a failed start leaves neither a running app nor a
  // zombie behind.
  if (!fs::exists(sock)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {};
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_secs));
  Run run;
  // Read before the signal, since an ended process has no resident memory left to measure.
  run.resident_bytes = ov_bench::resident_set(std::to_string(pid)).now;
  // The clock starts before the signal is sent, and waitpid blocks until the child has ended, so
  // the time covers the whole shutdown.
  const auto began = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.close_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double settle = 3.0;
#ifdef ORVANE_APP_EXE
  std::string app = ORVANE_APP_EXE;
#else
  // execl does not search PATH, so this bare name is looked up in the current directory.
  std::string app = "orvane_app";
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // At least one run, even when atoi yields 0 for text that is no number: the medians below
    // index into the results and need them non-empty.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--settle" && i + 1 < argc) settle = std::atof(argv[++i]);
    else app = a;
  }
  ov_core::sys::ignore_sigpipe();
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;

  ov_testing::TempDir dir;
  const fs::path home = dir / "home";
  // Written before the first run, because each child gets this directory as its HOME.
  ov_bench::write_signed_in_config(home);

  std::printf("making the projects (a 300 s test clip, 1,000 and 30,000 history entries)...\n");
  const fs::path clip = dir / "clip.mp4";
  if (auto err = ov_bench::make_test_clip(clip, 300, 640, 360); !err.empty()) return fail("ffmpeg: " + err), 1;
  struct Project {
    std::string name;
    fs::path root;
  };
  // The order matters: the calls below fill these roots by index, while the names are only
  // printed.
  const std::vector<Project> projects = {
      {"new project", dir / "new"},
      {"1,000 history entries", dir / "history1k"},
      {"30,000 history entries", dir / "history"},
      {"5-minute clip on the cut", dir / "clip"}};
  // The engine returned here is a temporary, destroyed at the end of the condition, so this
  // process no longer holds it when the app opens the project.
  if (!ov_core::ProjectEngine::init(projects[0].root, "New", std::nullopt)) return fail("init"), 1;
  if (!make_history_project(projects[1].root, 1000)) return 1;
  if (!make_history_project(projects[2].root, 30000)) return 1;
  if (!make_clip_project(projects[3].root, clip, 300)) return 1;

  std::printf("SIGTERM to exit, %d runs each, %.1f s after the project opened (ms):\n", runs, settle);
  for (const Project& p : projects) {
    std::vector<double> times;
    std::vector<long> resident;
    for (int i = 0; i < runs; ++i) {
      const Run run = close_time(app, home, p.root, settle);
      // One failed run ends the whole benchmark, so no median is ever taken over fewer runs than
      // asked for.
      if (run.close_ms < 0) return fail(p.name + ": the project never opened"), 1;
      times.push_back(run.close_ms);
      resident.push_back(run.resident_bytes);
    }
    // The two lists are sorted separately, so the median time and the median memory may come from
    // different runs. With 5 runs the median is index 2; with 4 it is also index 2, the upper of
    // the middle pair.
    std::sort(times.begin(), times.end());
    std::sort(resident.begin(), resident.end());
    std::printf("  %-26s median %7.1f  min %7.1f  max %7.1f   resident %6.1f MB\n", p.name.c_str(),
                times[times.size() / 2], times.front(), times.back(), resident[resident.size() / 2] / 1048576.0);
  }
  return 0;
}
