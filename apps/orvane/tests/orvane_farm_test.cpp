// Deliveries through a Slurm cluster of the test's own (two nodes on this host): each preset in
// segments against the one-machine master, a segment's process killed, a lost node, scancel, a
// segment that always fails, an edit made while the farm renders, and an agent's export_cut.
// Needs root and Debian's slurm-wlm and munge; skipped without them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "deliver_project.hpp"
#include "orvane_child.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/font_config.hpp"
#include "ov/testing/slurm_cluster.hpp"

namespace orvane_test {
namespace {

namespace delivery = ov_delivery;
using ov_testing::SlurmCluster;

// Whether ffmpeg decodes the whole file without a word of complaint.
std::string decode_errors(const fs::path& file) {
  auto r = run_program("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return r.success() ? r.stderr_bytes : "failed: " + r.stderr_bytes;
}

// One `orvane deliver --farm slurm --json` run, line by line.
struct FarmRun {
  int exit_code = -1;
  std::vector<Value> lines;
  std::string stderr_text;
  std::optional<Value> submitted;
};

FarmRun deliver_on_farm(const DeliverProject& project, const std::string& preset, const fs::path& out,
                        std::vector<std::string> extra = {}, Env env = {},
                        const std::function<void(const Value&)>& on_line = {}) {
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  // DNxHR takes nothing under 256 x 120.
  const std::string width = preset.starts_with("DNxHR") ? "320" : "160";
  spec.args = {"deliver", project.root.string(), "--preset", preset, "--width", width, "--out", out.string(),
               "--farm", "slurm", "--json"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.env = std::move(env);
  FarmRun run;
  auto child = sys::Child::spawn(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return run;
  std::string line;
  std::byte b{};
  for (;;) {
    auto n = child->read_stdout(std::span<std::byte>(&b, 1));
    if (!n || *n == 0) break;
    if (static_cast<char>(b) != '\n') {
      line.push_back(static_cast<char>(b));
      continue;
    }
    auto v = ov_core::json::parse_value(line);
    line.clear();
    if (!v) continue;
    if ((*v)["event"] == "submitted") run.submitted = *v;
    if (on_line) on_line(*v);
    run.lines.push_back(std::move(*v));
  }
  auto status = child->wait();
  run.exit_code = status ? status->exit_code : -1;
  run.stderr_text = child->stderr_bytes();
  return run;
}

// A font configuration in the project's scratch folder: with the Hangul font under a name of
// its own, or with no font at all.
fs::path write_font_config_in(const DeliverProject& project, const std::string& name, bool hangul) {
  std::vector<std::pair<fs::path, std::string>> fonts;
  if (hangul) fonts.emplace_back(ov_testing::kHangulFont, "hangul-for-test.ttf");
  return ov_testing::write_font_config(project.dir.path() / name, fonts);
}

class FarmDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = SlurmCluster::unavailable()) {
      skip_reason_ = *why;
      return;
    }
    auto started = SlurmCluster::start({.nodes = 2, .cpus_per_node = 2});
    if (!started) {
      start_error_ = started.error();
      return;
    }
    cluster_ = std::move(*started);
    cluster_->export_env();
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(cluster_) << "the cluster did not start: " << start_error_;
    for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(cluster_->wait_node_up(i, std::chrono::seconds(120)));
  }

  fs::path out_dir(const DeliverProject& project) const {
    const fs::path d = project.dir.path() / "out";
    fs::create_directories(d);
    return d;
  }

  // The pid of a segment's renderer running now, by its index; none when none runs.
  std::optional<int> running_segment(std::optional<uint32_t> index = std::nullopt) const {
    for (int pid : cluster_->processes_named("orvane")) {
      std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      if (cmd.find(" render-segment ") == std::string::npos) continue;
      if (index && cmd.find(fmt::format("--index {} ", *index)) == std::string::npos &&
          !cmd.ends_with(fmt::format("--index {}", *index)))
        continue;
      return pid;
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<SlurmCluster> cluster_;
  static inline std::string skip_reason_;
  static inline std::string start_error_;
};

// Three segments of each preset against the master made on this machine: the intra-frame
// masters frame for frame, H.264 and HEVC with the cut's frame count, each segment's first and
// last frame the cut's, decoding without an error; the sound identical in every one.
TEST_F(FarmDelivery, EachPresetInSegmentsIsTheOneMachineMaster) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  for (const delivery::PresetSpec& p : delivery::presets()) {
    SCOPED_TRACE(std::string(p.name));
    const uint32_t width = p.min_width > 160 ? 320 : 160;
    const fs::path here = project.export_here(p.preset, width, out / fmt::format("here.{}", p.extension));
    const fs::path farm = out / fmt::format("farm.{}", p.extension);
    const FarmRun run = deliver_on_farm(project, std::string(p.name), farm, {"--segments", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(run.submitted);
    EXPECT_EQ((*run.submitted)["segments"], 3u);
    EXPECT_EQ(run.lines.back()["event"], "delivered");
    EXPECT_EQ(run.lines.back()["frames_exported"], 48u);
    EXPECT_EQ(video_stream(farm)["nb_read_packets"], "48");
    EXPECT_EQ(video_stream(farm), video_stream(here));
    EXPECT_EQ(decode_errors(farm), "");
    EXPECT_EQ(sound_md5(farm), sound_md5(here));
    if (p.extension == "mov") {
      EXPECT_EQ(frame_md5s(farm), frame_md5s(here));
    } else {
      const auto a = grey_frames(farm, 160, 90);
      const auto b = grey_frames(here, 160, 90);
      ASSERT_EQ(a.size(), 48u);
      ASSERT_EQ(b.size(), 48u);
      for (uint32_t f : {0u, 15u, 16u, 31u, 32u, 47u}) EXPECT_LT(mean_difference(a[f], b[f]), 3.0) << "frame " << f;
    }
    // The job folder went with the join.
    EXPECT_FALSE(fs::exists((*run.submitted)["job_folder"].get<std::string>()));
  }
}

TEST_F(FarmDelivery, ASegmentWhoseProcessIsKilledRunsAgainAndTheMasterIsExact) {
  DeliverProject project(8, 640, 360);
  const fs::path out = out_dir(project);
  const fs::path here = project.export_here(delivery::Preset::ProResHqMov, 160, out / "here.mov");
  std::optional<int> killed;
  std::string job_folder;
  const FarmRun run =
      deliver_on_farm(project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "3"}, {}, [&](const Value& v) {
        if (v["event"] == "submitted") job_folder = v["job_folder"].get<std::string>();
        if (killed || v["event"] != "state" || v["segments_running"].get<uint64_t>() == 0) return;
        if (auto pid = running_segment()) {
          ::kill(*pid, SIGKILL);
          killed = pid;
        }
      });
  ASSERT_TRUE(killed) << "no segment was seen rendering";
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(frame_md5s(out / "farm.mov"), frame_md5s(here));
  EXPECT_EQ(sound_md5(out / "farm.mov"), sound_md5(here));
  bool saw_retry = false;
  for (const Value& v : run.lines)
    if (v["event"] == "state" && v["segments_failed"].get<uint64_t>() > 0) saw_retry = true;
  EXPECT_TRUE(saw_retry);
}

// The nice value of a running process, from its stat line (the 19th field); none once it has
// gone.
std::optional<int> nice_of(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command's name may hold spaces: the fields are counted after its closing parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 19 && rest >> field;) ++i;
  int nice = 0;
  if (!(rest >> nice)) return std::nullopt;
  return nice;
}

// A node may be someone's workstation, the delivering one among them: its segments render below
// the priority of the work a person waits on, so its windows keep answering.
TEST_F(FarmDelivery, SegmentsRenderBelowThePriorityOfInteractiveWork) {
  DeliverProject project(8, 640, 360);
  const fs::path out = out_dir(project);
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  std::optional<int> seen;
  const FarmRun run =
      deliver_on_farm(project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"}, {}, [&](const Value& v) {
        if (seen || v["event"] != "state" || v["segments_running"].get<uint64_t>() == 0) return;
        if (auto pid = running_segment()) seen = nice_of(*pid);
      });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_TRUE(seen) << "no segment was seen rendering";
  EXPECT_EQ(*seen, std::min(ours + 10, 19));
}

TEST_F(FarmDelivery, ScancelOfTheJobsLeavesNoMaster) {
  DeliverProject project(8, 640, 360);
  const fs::path out = out_dir(project);
  std::optional<Value> submitted;
  bool cancelled = false;
  const FarmRun run =
      deliver_on_farm(project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"}, {}, [&](const Value& v) {
        if (v["event"] == "submitted") submitted = v;
        if (cancelled || !submitted || v["event"] != "state" || v["segments_running"].get<uint64_t>() == 0) return;
        // As a person at the cluster would: scancel of the array and the join.
        auto done = cluster_->run("scancel", {(*submitted)["array_job"].get<std::string>(),
                                             (*submitted)["join_job"].get<std::string>()});
        EXPECT_TRUE(done.has_value()) << done.error();
        cancelled = true;
      });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("cancelled"), std::string::npos) << run.stderr_text;
  // Nothing under the master's name, and no temporary of it beside.
  for (int i = 0; i < 50 && !running_segment(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& e : fs::directory_iterator(out)) ADD_FAILURE() << "left: " << e.path();
}

// A node lost as a machine is (its slurmd and its job steps killed), then back: its segment
// runs again and the master is exact.
TEST_F(FarmDelivery, ASegmentOnALostNodeRunsAgainAndTheMasterIsExact) {
  DeliverProject project(8, 640, 360);
  const fs::path out = out_dir(project);
  const fs::path here = project.export_here(delivery::Preset::ProResHqMov, 160, out / "here.mov");
  bool lost = false;
  const FarmRun run =
      deliver_on_farm(project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"}, {}, [&](const Value& v) {
        if (lost || v["event"] != "state" || v["segments_running"].get<uint64_t>() == 0) return;
        cluster_->kill_node(0);
        lost = true;
        auto back = cluster_->start_node(0);
        EXPECT_TRUE(back.has_value()) << back.error();
      });
  ASSERT_TRUE(lost);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(frame_md5s(out / "farm.mov"), frame_md5s(here));
  EXPECT_EQ(sound_md5(out / "farm.mov"), sound_md5(here));
}

TEST_F(FarmDelivery, ASegmentThatFailsTwiceFailsTheDeliveryNamingItsNodeAndLog) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  const fs::path wrapper = project.dir.path() / "failing-orvane";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n"
         "case \"$*\" in *render-segment*--index\\ 1*) echo \"segment one always breaks here\"; exit 3;; esac\n"
      << "exec '" << ORVANE_EXE << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  const FarmRun run =
      deliver_on_farm(project, "H.264 MP4", out / "farm.mp4", {"--segments", "3"}, {{"OV_ORVANE_PROGRAM", wrapper.string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("Error: Segment 1 failed twice, last on node node"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("segment one always breaks here"), std::string::npos) << run.stderr_text;
  EXPECT_FALSE(fs::exists(out / "farm.mp4"));
  ASSERT_TRUE(run.submitted);
  // Kept for a look, with the segment's log of both runs.
  const fs::path job = (*run.submitted)["job_folder"].get<std::string>();
  ASSERT_TRUE(fs::exists(job));
  auto log = ov_core::sys::run({.program = "cat", .args = {(job / "logs" / "seg_0001.log").string()}});
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->stdout_bytes.find("run 1"), std::string::npos) << log->stdout_bytes;
  EXPECT_NE(log->stdout_bytes.find("run 2"), std::string::npos) << log->stdout_bytes;
}

TEST_F(FarmDelivery, AnEditWhileTheFarmRendersLeavesTheMasterAsSubmitted) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  const fs::path before = project.export_here(delivery::Preset::ProResHqMov, 160, out / "before.mov");
  // The nodes wait for the edit before they render.
  const fs::path go = project.dir.path() / "go";
  const fs::path wrapper = project.dir.path() / "waiting-orvane";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n"
      << "case \"$*\" in *render-segment*) while [ ! -e '" << go.string() << "' ]; do sleep 0.1; done;; esac\n"
      << "exec '" << ORVANE_EXE << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  const FarmRun run = deliver_on_farm(
      project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"}, {{"OV_ORVANE_PROGRAM", wrapper.string()}},
      [&](const Value& v) {
        if (v["event"] != "submitted") return;
        auto hub = project.open();
        auto clips = *hub.engine().lock()->store().list_clips_for_timeline(project.timeline.id);
        for (const auto& c : clips) {
          if (std::holds_alternative<model::clip_source::Media>(c.source))
            DeliverProject::run(hub, cmd::SetClipGrade{c.id, Value{{"exposure", -1.5}}});
          if (const auto* t = std::get_if<model::clip_source::Title>(&c.source); t && t->text == "FARM")
            DeliverProject::run(hub, cmd::DeleteClip{c.id});
        }
        std::ofstream(go.string()) << "go\n";
      });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const fs::path after = project.export_here(delivery::Preset::ProResHqMov, 160, out / "after.mov");
  EXPECT_EQ(frame_md5s(out / "farm.mov"), frame_md5s(before));
  EXPECT_NE(frame_md5s(after), frame_md5s(before));
}

// A clip switched off is frozen as such: the farm leaves it out as the one-machine master does.
TEST_F(FarmDelivery, AClipSwitchedOffStaysOutOnTheFarm) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  const fs::path with_title = project.export_here(delivery::Preset::ProResHqMov, 160, out / "with.mov");
  {
    auto hub = project.open();
    const auto clips = hub.engine().lock()->store().list_clips_for_timeline(project.timeline.id);
    ASSERT_TRUE(clips.has_value());
    for (const auto& c : *clips)
      if (const auto* t = std::get_if<model::clip_source::Title>(&c.source); t && t->text == "FARM")
        DeliverProject::run(hub, cmd::SetClipEnabled{c.id, false});
  }
  const fs::path here = project.export_here(delivery::Preset::ProResHqMov, 160, out / "here.mov");
  const FarmRun run = deliver_on_farm(project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(frame_md5s(out / "farm.mov"), frame_md5s(here));
  EXPECT_NE(frame_md5s(here), frame_md5s(with_title));
}

// The titles' fonts go with the job: nodes whose own font configuration has none of the fonts
// the delivering machine found draw the titles as that machine does, from the job's copies.
TEST_F(FarmDelivery, TitlesAreDrawnWithTheFontsTheJobHolds) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  {
    // Latin letters from DejaVu Sans, Hangul from the font the configuration names for it.
    auto hub = project.open();
    DeliverProject::run(hub, cmd::AddClip{project.track(model::TrackKind::Titles).id, "t2",
                                          model::clip_source::Title{"\xED\x95\x9C\xEA\xB8\x80 FARM"}, 30, 18, 0, 1.0});
  }
  const fs::path fonts_here = write_font_config_in(project, "fonts-here", true);
  const fs::path fonts_on_nodes = write_font_config_in(project, "fonts-on-nodes", false);
  auto deliver_here = [&](const fs::path& conf, const fs::path& file) {
    sys::ProcessSpec spec;
    spec.program = ORVANE_EXE;
    spec.args = {"deliver", project.root.string(), "--preset", "ProRes 422 HQ MOV", "--width", "160", "--out",
                 file.string()};
    spec.env = {{"FONTCONFIG_FILE", conf.string()}};
    auto r = sys::run(spec);
    EXPECT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error());
    return frame_md5s(file);
  };
  const auto here = deliver_here(fonts_here, out / "here.mov");
  // Without the Hangul font the title is drawn otherwise: what a node on its own would do.
  ASSERT_NE(deliver_here(fonts_on_nodes, out / "without.mov"), here);

  // The nodes see only their own configuration, and render once the job folder has been read.
  const fs::path go = project.dir.path() / "go";
  const fs::path wrapper = project.dir.path() / "node-orvane";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n"
      << "FONTCONFIG_FILE='" << fonts_on_nodes.string() << "'; export FONTCONFIG_FILE\n"
      << "case \"$*\" in *render-segment*) while [ ! -e '" << go.string() << "' ]; do sleep 0.1; done;; esac\n"
      << "exec '" << ORVANE_EXE << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  Value fonts;
  std::vector<std::string> files;
  const FarmRun run = deliver_on_farm(
      project, "ProRes 422 HQ MOV", out / "farm.mov", {"--segments", "2"},
      {{"OV_ORVANE_PROGRAM", wrapper.string()}, {"FONTCONFIG_FILE", fonts_here.string()}}, [&](const Value& v) {
        if (v["event"] != "submitted") return;
        const fs::path job = v["job_folder"].get<std::string>();
        auto text = ov_core::sys::read_file(job / "job.json");
        EXPECT_TRUE(text.has_value());
        if (text) fonts = ov_core::json::parse_value(*text).value_or(Value())["fonts"];
        for (const auto& e : fs::directory_iterator(job / "fonts")) files.push_back(e.path().filename().string());
        std::ofstream(go.string()) << "go\n";
      });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(frame_md5s(out / "farm.mov"), here);
  // The description names the copies by their place in the job folder.
  EXPECT_EQ(fonts["title_font"], "fonts/DejaVuSans.ttf") << fonts;
  ASSERT_EQ(fonts["others"].size(), 1u) << fonts;
  EXPECT_EQ(fonts["others"][0]["file"], "fonts/hangul-for-test.ttf");
  EXPECT_EQ(fonts["others"][0]["letters"], Value::array({0xAE00, 0xD55C}));
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"DejaVuSans.ttf", "hangul-for-test.ttf"}));
}

// An agent sends the delivery to the farm: the answer comes with its id at once, and the state
// tool follows it to its end.
TEST_F(FarmDelivery, AnAgentsExportCutAnswersAtOnceAndItsStateIsReadById) {
  DeliverProject project(2, 320, 180);
  const fs::path out = out_dir(project);
  const fs::path here = project.export_here(delivery::Preset::DnxhrHqMov, 320, out / "here.mov");
  auto hub = project.open();
  auto call = [&](const std::string& tool, Value arguments) {
    Value params = {{"name", tool}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(hub, "farm-agent", Value(1), "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    const Value result = r.result.value_or(Value());
    EXPECT_FALSE(result.contains("isError")) << result;
    return ov_core::json::parse_value(result["content"][0]["text"].get<std::string>()).value_or(Value());
  };
  const Value answer = call("export_cut", {{"farm", "slurm"},
                                           {"preset", "DNxHR HQ MOV"},
                                           {"range", "whole_cut"},
                                           {"width", 320},
                                           {"height", 180},
                                           {"segments", 2}});
  ASSERT_TRUE(answer["delivery_id"].is_string()) << answer;
  EXPECT_EQ(answer["state"], "submitted");
  EXPECT_EQ(answer["segments"], 2u);
  Value state;
  for (int i = 0; i < 600; ++i) {
    state = call("farm_delivery_state", {{"delivery_id", answer["delivery_id"]}});
    if (state["state"] == "done" || state["state"] == "failed" || state["state"] == "cancelled") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(state["state"], "done") << state;
  const fs::path master = state["answer"]["abs_path"].get<std::string>();
  EXPECT_EQ(frame_md5s(master), frame_md5s(here));
  EXPECT_EQ(sound_md5(master), sound_md5(here));
  // An id the project does not hold.
  Value params = {{"name", "farm_delivery_state"}, {"arguments", {{"delivery_id", "dlv_0123"}}}};
  auto r = ov_mcp::server::handle_request(hub, "farm-agent", Value(2), "tools/call", std::move(params));
  EXPECT_EQ((*r.result)["isError"], true);
}

}  // namespace
}  // namespace orvane_test
