// Round trips through `orvane mcp` over pipes: tools/call execute_command (add_marker), and
// get_project_state on a project of 1,000 clips against its peer, the same rows read from the
// same database file with plain sqlite3. Runs are interleaved after warm-up; each figure has its
// median, minimum and 90th percentile, and the last line is get_project_state over its peer.
// Usage: ov_bench_mcp [orvane binary] [runs] (defaults: the one built beside this program, 30).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ov/mcp/stdio.hpp"
#include "ov/project/store.hpp"
#include "../common/figures.hpp"
#include "../common/plain_state.hpp"

extern char** environ;

using namespace ov_core;
using namespace ov_core::model;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kClips = 1000;

bool make_project(const std::filesystem::path& root, std::string& timeline_id) {
  auto store = storage::ProjectStore::init(root, "Benchmark", std::nullopt);
  if (!store) return false;
  auto timelines = store->list_timelines();
  if (!timelines) return false;
  timeline_id = timelines->front().id.str();
  auto tracks = store->list_tracks_for_timeline(timelines->front().id);
  if (!tracks || tracks->size() < 3) return false;
  for (int i = 0; i < kClips; ++i) {
    Clip c;
    c.id = ids::ClipId::new_id();
    c.track_id = (*tracks)[2].id;
    c.name = "Clip " + std::to_string(i);
    c.source = clip_source::Title{"Shot " + std::to_string(i)};
    c.start_frame = i * 24;
    c.duration_frames = 24;
    c.speed = 1.0;
    c.created_by = Actor::agent("bench");
    if (!store->insert_clip(c)) return false;
  }
  return true;
}

// `orvane mcp` with both pipes held here; the bench reads whole chunks, not single bytes.
struct Server {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

bool start(const std::string& orvane, const std::filesystem::path& project, Server& s) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string project_arg = project.string();
  char* argv[] = {const_cast<char*>(orvane.c_str()), const_cast<char*>("mcp"), project_arg.data(), nullptr};
  int rc = posix_spawn(&s.pid, orvane.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  s.to_child = in[1];
  s.from_child = out[0];
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
#ifdef ORVANE_EXE
  std::string orvane = argc > 1 ? argv[1] : ORVANE_EXE;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: ov_bench_mcp ORVANE_BINARY\n");
    return 2;
  }
  std::string orvane = argv[1];
#endif
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov_bench_mcp_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = std::filesystem::path(tmpl) / "project";
  int rc = 0;
  std::string timeline_id;
  Server s;
  if (!make_project(root, timeline_id)) {
    std::fprintf(stderr, "could not make the project\n");
    rc = 1;
  } else if (!start(orvane, root, s)) {
    std::fprintf(stderr, "could not start %s\n", orvane.c_str());
    rc = 1;
  } else {
    ov_mcp::server::Output out(s.to_child);
    ov_mcp::server::LineReader in(s.from_child);
    int next_id = 1;
    // One request, timed until its answer; event notifications on the way are skipped.
    auto round_trip = [&](const std::string& method_and_params) -> double {
      std::string id = std::to_string(next_id++);
      auto t0 = clock_type::now();
      (void)out.write_line(R"({"jsonrpc":"2.0","id":)" + id + "," + method_and_params + "}");
      for (;;) {
        auto line = in.next();
        if (!line || !*line) return -1;
        if ((*line)->starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) break;
      }
      return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    };
    ov_bench::PlainStateReader reader;
    if (!reader.open(root / "project.db")) {
      std::fprintf(stderr, "plain sqlite3: could not open the project database\n");
      rc = 1;
    }
    int frame = 0;
    std::vector<ov_bench::Workload> work;
    work.push_back({"tools/call execute_command (add_marker)", [&] {
                      return round_trip(R"("method":"tools/call","params":{"name":"execute_command","arguments":)"
                                        R"({"payload":{"command":"add_marker","timeline_id":")" +
                                        timeline_id + R"(","frame":)" + std::to_string(frame++) +
                                        R"(,"label":"m","color":"red"}}})") >= 0;
                    }});
    work.push_back({"peer: the same rows read with plain SQLite", [&] { return reader.read_all() >= 0; }});
    work.push_back({"tools/call get_project_state (1,000 clips)", [&] {
                      return round_trip(R"("method":"tools/call","params":{"name":"get_project_state","arguments":{}})") >=
                             0;
                    }});
    if (rc == 0 && !ov_bench::run_interleaved(work, 5, runs)) rc = 1;
    ::close(s.to_child);
    while (true) {
      auto line = in.next();
      if (!line || !*line) break;
    }
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    ::close(s.from_child);
    if (rc != 0) {
      std::fprintf(stderr, "orvane mcp stopped answering\n");
    } else {
      std::printf("%d interleaved runs after 5 warm-up\n", runs);
      for (const auto& w : work) ov_bench::print_workload(w);
      ov_bench::print_ratio(ov_bench::print_comparison("get_project_state vs plain SQLite reads", work[2], work[1]));
    }
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
