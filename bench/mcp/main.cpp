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

#include "ov/project/store.hpp"
#include "../common/figures.hpp"
#include "../common/mcp_child.hpp"
#include "../common/title_clips.hpp"
#include "../common/plain_state.hpp"

using namespace ov_core;
using namespace ov_core::model;

namespace {

constexpr int kClips = 1000;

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
  ov_bench::McpChild child;
  if (!ov_bench::make_title_clips_project(root, kClips, &timeline_id)) {
    std::fprintf(stderr, "could not make the project\n");
    rc = 1;
  } else if (!child.start(orvane, root)) {
    std::fprintf(stderr, "could not start %s\n", orvane.c_str());
    rc = 1;
  } else {
    ov_bench::PlainStateReader reader;
    if (!reader.open(root / "project.db")) {
      std::fprintf(stderr, "plain sqlite3: could not open the project database\n");
      rc = 1;
    }
    int frame = 0;
    std::vector<ov_bench::Workload> work;
    work.push_back({"tools/call execute_command (add_marker)", [&] {
                      return child.round_trip(R"("method":"tools/call","params":{"name":"execute_command","arguments":)"
                                              R"({"payload":{"command":"add_marker","timeline_id":")" +
                                              timeline_id + R"(","frame":)" + std::to_string(frame++) +
                                              R"(,"label":"m","color":"red"}}})") >= 0;
                    }});
    work.push_back({"peer: the same rows read with plain SQLite", [&] { return reader.read_all() >= 0; }});
    work.push_back({"tools/call get_project_state (1,000 clips)", [&] {
                      return child.round_trip(
                                 R"("method":"tools/call","params":{"name":"get_project_state","arguments":{}})") >= 0;
                    }});
    if (rc == 0 && !ov_bench::run_interleaved(work, 5, runs)) rc = 1;
    child.stop();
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
