// get_project_state through `orvane mcp`, the road an agent takes (one tools/call line in, the
// answer line out), against its peer: python3 with its sqlite3 module reading the same tables
// of the same database file and printing them as JSON (state.py beside this file). Two
// projects: 20,000 finished generation jobs (600-character prompts, inputs as an agent sends
// them) with 5,000 bin items, and 1,000 clips. Runs are interleaved after warm-up; each figure
// has its median, minimum and 90th percentile. The goal of both: at or under Python's time, taken
// as the script's own work without the interpreter's start-up (the stricter figure).
// The last line is the ratio of the large project.
// Usage: ov_bench_snapshot [orvane binary] [runs] (defaults: the one built beside this program, 10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ov/core/sys/process.hpp"
#include "ov/project/store.hpp"
#include "../common/figures.hpp"
#include "../common/mcp_child.hpp"
#include "../common/title_clips.hpp"

using namespace ov_core;
using namespace ov_core::model;

namespace {

constexpr int kJobs = 20000;
constexpr int kMedia = 5000;
constexpr int kClips = 1000;

// A prompt of 600 characters as agents write them: a shot description with punctuation, a
// quoted line and a non-ASCII dash, varied per job so no two rows are the same.
std::string prompt_for(int i) {
  static const char* kParts[] = {
      "Cinematic wide shot of a rain-soaked neon alley at night, ",
      "a lone courier in a yellow slicker pushes a bicycle past steaming vents, ",
      "reflections of pink and teal signage ripple in the puddles \u2014 ",
      "shallow depth of field, anamorphic lens flare, 35mm film grain, ",
      "the courier glances back and says \"not tonight\" under her breath, ",
      "volumetric haze, backlit by a flickering shop sign, muted skin tones, ",
      "camera slowly dollies in at eye level, 24 fps, motion blur on the rain, ",
      "color graded in the style of a late-90s thriller, crushed blacks, ",
  };
  std::string p = "Shot " + std::to_string(i) + ": ";
  for (size_t k = static_cast<size_t>(i); p.size() < 700; ++k) p += kParts[k % std::size(kParts)];
  // 600 characters: the cut falls after the 600th, never inside one.
  size_t at = 0;
  for (int chars = 0; chars < 600; ++chars)
    do ++at;
    while ((static_cast<unsigned char>(p[at]) & 0xC0) == 0x80);
  p.resize(at);
  return p;
}

// The inputs of a submit_generation_job call as an agent sends them.
json::Value inputs_for(int i, const std::string& prompt, const std::string& reference) {
  return json::Value{{"prompt", prompt},
                     {"negative_prompt", "blurry, low resolution, extra limbs, watermark, text, oversaturated"},
                     {"image_size", {{"width", 1920}, {"height", 1080}}},
                     {"num_inference_steps", 28},
                     {"guidance_scale", 3.5},
                     {"seed", 1000003 * i % 2147483647},
                     {"num_images", 1},
                     {"enable_safety_checker", true},
                     {"output_format", "png"},
                     {"image_url", reference}};
}

bool make_jobs_project(const std::filesystem::path& root) {
  auto store = storage::ProjectStore::init(root, "Benchmark", std::nullopt);
  if (!store) return false;
  auto tx = store->conn().begin_immediate();
  if (!tx) return false;
  const Instant start = now_utc() - std::chrono::hours(24 * 30);
  std::vector<ids::MediaId> media;
  for (int i = 0; i < kMedia; ++i) {
    MediaItem m;
    m.id = ids::MediaId::new_id();
    m.rel_path = "media/generated/" + m.id.str() + ".png";
    m.kind = MediaKind::Image;
    m.unseen = i % 3 == 0;
    m.rating = i % 7 == 0 ? CurationRating::Pick : CurationRating::None;
    m.created_by = Actor::agent("harness");
    m.created_at = start + std::chrono::seconds(4 * i + 3) + std::chrono::microseconds(i * 37 % 1000000);
    if (!store->insert_media(m)) return false;
    media.push_back(m.id);
  }
  for (int i = 0; i < kJobs; ++i) {
    AsyncJob j;
    j.id = ids::JobId::new_id();
    j.provider_id = i % 2 ? "fal" : "sunra";
    j.model_id = i % 2 ? "fal-ai/flux/dev" : "sunra/kling-v2/image-to-video";
    j.prompt_as_sent = prompt_for(i);
    j.inputs_json = inputs_for(i, *j.prompt_as_sent, media[static_cast<size_t>(i) % media.size()].str() + ".png");
    j.quoted_cost_usd = 0.025 + 0.005 * (i % 5);
    j.status = JobStatus::Completed;
    j.progress = 1.0f;
    j.output_media_id = media[static_cast<size_t>(i) % media.size()];
    j.external_request_id = "req-" + std::to_string(i);
    j.requested_by = Actor::agent("harness");
    j.created_at = start + std::chrono::seconds(i) + std::chrono::microseconds(i * 71 % 1000000);
    j.updated_at = j.created_at + std::chrono::seconds(40);
    if (!store->insert_job(j)) return false;
  }
  return tx->commit().has_value();
}

struct Result {
  double ratio = 0;
  bool ok = false;
};

// One project: ours and the peer, interleaved.
Result compare(const char* what, const std::string& orvane, const std::string& python,
               const std::filesystem::path& root, int runs) {
  ov_bench::McpChild child;
  if (!child.start(orvane, root)) {
    std::fprintf(stderr, "could not start %s\n", orvane.c_str());
    return {};
  }
  size_t ours_bytes = 0;
  size_t peer_bytes = 0;
  std::vector<ov_bench::Workload> work;
  work.push_back({std::string("tools/call get_project_state, ") + what, [&] {
                    std::string answer;
                    const bool ok =
                        child.round_trip(R"("method":"tools/call","params":{"name":"get_project_state","arguments":{}})",
                                         &answer) >= 0 &&
                        answer.find("\"isError\"") == std::string::npos;
                    ours_bytes = answer.size();
                    if (!ok) std::fprintf(stderr, "get_project_state failed: %.300s\n", answer.c_str());
                    return ok;
                  }});
  ov_core::sys::ProcessSpec peer;
  peer.program = python;
  peer.args = {OV_SNAPSHOT_SCRIPT, (root / "project.db").string()};
  // The script's own time, from opening the database to its last byte, as it reports it.
  std::vector<double> peer_work_ms;
  work.push_back({"peer: python3 sqlite3 + json (state.py), whole run", [&] {
                    auto r = ov_core::sys::run(peer);
                    if (!r || !r->success()) {
                      std::fprintf(stderr, "python3 failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
                      return false;
                    }
                    peer_bytes = r->stdout_bytes.size();
                    const size_t at = r->stderr_bytes.find("work_ms ");
                    if (at == std::string::npos) return false;
                    peer_work_ms.push_back(std::strtod(r->stderr_bytes.c_str() + at + 8, nullptr));
                    return true;
                  }});
  if (!ov_bench::run_interleaved(work, 2, runs)) return {};
  // The warm-up rounds' figures go, as run_interleaved drops their times.
  peer_work_ms.erase(peer_work_ms.begin(), peer_work_ms.begin() + 2);
  ov_bench::Workload peer_work{"peer: the script's own work (no interpreter start-up)", {}};
  peer_work.ms = peer_work_ms;
  work.push_back(std::move(peer_work));
  std::printf("%s: %d interleaved runs after 2 warm-up; answer line %zu bytes, peer's document %zu bytes\n", what,
              runs, ours_bytes, peer_bytes);
  for (const auto& w : work) ov_bench::print_workload(w);
  // Against the script's own work: the stricter of the two, as the interpreter's start-up is
  // left out.
  const double ratio =
      ov_bench::print_comparison(std::string("get_project_state vs python3's work, ") + what, work[0], work[2]);
  std::printf("%-56s goal <= 1.00x: %s\n", "", ratio <= 1.0 ? "met" : "NOT met");
  return {ratio, true};
}

}  // namespace

int main(int argc, char** argv) {
  ov_core::sys::ignore_sigpipe();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
#ifdef ORVANE_EXE
  std::string orvane = argc > 1 ? argv[1] : ORVANE_EXE;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: ov_bench_snapshot ORVANE_BINARY [runs]\n");
    return 2;
  }
  std::string orvane = argv[1];
#endif
  // The interpreter itself, not a version manager's wrapper script that would add its own
  // start-up to every run.
  std::string python;
  {
    ov_core::sys::ProcessSpec ask;
    ask.program = "python3";
    ask.args = {"-c", "import sys; print(sys.executable)"};
    auto r = ov_core::sys::run(ask);
    if (!r || !r->success() || r->stdout_bytes.size() < 2) {
      std::fprintf(stderr, "python3 does not run\n");
      return 1;
    }
    python = r->stdout_bytes.substr(0, r->stdout_bytes.find('\n'));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov_bench_snapshot_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path jobs_root = std::filesystem::path(tmpl) / "jobs";
  const std::filesystem::path clips_root = std::filesystem::path(tmpl) / "clips";
  int rc = 1;
  if (!make_jobs_project(jobs_root) || !ov_bench::make_title_clips_project(clips_root, kClips)) {
    std::fprintf(stderr, "could not make the projects\n");
  } else {
    Result clips = compare("1,000 clips", orvane, python, clips_root, runs);
    Result jobs = compare("20,000 jobs + 5,000 bin items", orvane, python, jobs_root, runs);
    if (clips.ok && jobs.ok) {
      ov_bench::print_ratio(jobs.ratio);
      rc = 0;
    }
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
