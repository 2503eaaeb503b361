// Programs killed while their results reach media/generated, and the next `orvane mcp` to serve
// the project: a previs video named just before its record leaves nothing behind, and a local
// ComfyUI job killed part way through its download is taken up by its prompt id, never sent twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/generated.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/kill_point.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/engine.hpp"
#include "ov/project/store.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/providers/manager.hpp"
#include "ov/testing/generation_stand_ins.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace model = ov_core::model;
namespace storage = ov_core::storage;
using orvane_test::Env;
using orvane_test::McpSession;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";

class OrvaneCrashGenerated : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ov_core::ProjectEngine::init(root, "Crash Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }

  std::unique_ptr<McpSession> serve(Env env = {}) {
    auto session = std::make_unique<McpSession>(root, std::vector<std::string>{"--agent-id", "agent"}, std::move(env));
    session->send(kInitialize);
    EXPECT_NE(session->answer().find(R"("id":1,"result")"), std::string::npos) << session->stderr_text();
    return session;
  }

  fs::path generated() const { return root / "media" / "generated"; }

  std::set<std::string> files() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(generated(), ec)) names.insert(e.path().filename().native());
    return names;
  }

  // The files of media/generated that bin items name.
  std::set<std::string> recorded() const {
    std::set<std::string> names;
    auto store = storage::ProjectStore::open_reader(root);
    EXPECT_TRUE(store.has_value());
    if (!store) return names;
    for (const auto& m : store->list_media_newest_first().value_or(std::vector<model::MediaItem>{}))
      names.insert(fs::path(m.rel_path).filename().native());
    return names;
  }

  model::AsyncJob stored(const std::string& id) const {
    auto store = storage::ProjectStore::open_reader(root);
    if (!store) return {};
    auto job = store->get_job(ov_core::ids::JobId(id));
    return job && *job ? **job : model::AsyncJob{};
  }

  // Readiness, not speed: up to 60 seconds.
  static bool eventually(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  ov_testing::TempDir dir;
  fs::path root = dir / "film";
};

// ---- A previs video ----

TEST_F(OrvaneCrashGenerated, GpuAPrevisKilledBetweenItsNameAndItsRecordLeavesNothingUnrecorded) {
  const std::string export_call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"scene_3d_export_previs",)"
      R"("arguments":{"mode":"clay","fps":12,"width":16,"height":16,"duration_secs":0.5}}})";
  {
    auto killed = serve({{std::string(ov_core::sys::kKillAtVariable), "previs_named:1"}});
    killed->send(export_call);
    // It dies with the video under its name, before the bin item that names it.
    while (killed->line()) {
    }
    EXPECT_EQ(killed->finish().signal, SIGKILL) << killed->stderr_text();
  }
  const auto left = files();
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_TRUE(model::is_previs_video_name(*left.begin())) << *left.begin();
  EXPECT_TRUE(recorded().empty());

  // The next program's opening removes it; a video it exports itself, recorded, stays through
  // the opening after it.
  auto next = serve();
  EXPECT_TRUE(eventually([&] { return files().empty(); })) << ::testing::PrintToString(files());
  next->send(export_call);
  const std::string answer = next->answer();
  ASSERT_EQ(answer.find("isError"), std::string::npos) << answer;
  EXPECT_EQ(next->finish().exit_code, 0) << next->stderr_text();
  auto third = serve();
  auto hub = ov_mcp::hub::MultiAgentHub::open(root, dir / "official");
  ASSERT_TRUE(hub.has_value()) << hub.error().display();
  hub->sweep_temporaries();
  hub->wait_for_sweep();
  EXPECT_EQ(third->finish().exit_code, 0) << third->stderr_text();
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_EQ(files(), recorded());
}

// ---- A local ComfyUI job ----

// A local ComfyUI server stood in on a port of the system's choosing, installed as the
// project's own pack; only a program whose user approved it sends it a job.
class OrvaneCrashComfyUi : public OrvaneCrashGenerated {
 protected:
  static constexpr std::string_view kPackId = "comfyui-stand-in";

  void SetUp() override {
    OrvaneCrashGenerated::SetUp();
    if (HasFatalFailure()) return;
    // A result of some megabytes, sent slowly enough to be cut short part way.
    services.media_bytes.clear();
    for (size_t i = 0; i < (6u << 20); ++i) services.media_bytes += static_cast<char>('A' + i % 53);
    services.media_piece = 64u << 10;
    services.media_piece_gap = std::chrono::milliseconds(15);
    services.polls_before_done = 1;
    services.install(server);
    ov_provider_spec::ProviderPack pack;
    for (auto& p : ov_providers::builtin::builtin_provider_packs())
      if (p.id == "comfyui-local") pack = p;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    pack.id = std::string(kPackId);
    pack.display_name = "ComfyUI stand-in";
    pack.discovery.list_models_url = base + "/object_info";
    pack.queue_submit_url_template = base + "/prompt";
    pack.queue_status_url_template = base + "/history/{request_id}";
    fs::create_directories(ov_providers::custom_packs_dir(root));
    std::ofstream(ov_providers::custom_packs_dir(root) / "comfyui.json") << json::to_text(pack, true);
  }

  void TearDown() override { kill_desktop(); }

  // The program that sends the job: as the desktop program does once its user has approved
  // the server, a hub of its own (in a process of its own, with a process group of its own, so
  // that its curl dies with it). Returns the job's id once the job is submitted.
  std::string desktop_submits() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    desktop_ = ::fork();
    if (desktop_ == 0) {
      ::close(fds[0]);
      ::setpgid(0, 0);
      std::string id;
      if (auto hub = ov_mcp::hub::MultiAgentHub::open(root, dir / "official")) {
        hub->set_local_provider_approved(kPackId, true);
        ov_providers::runner::GenerationRequest request;
        request.provider_id = std::string(kPackId);
        request.model_id = "default-graph";
        request.prompt = "a misty forest";
        request.inputs = json::Value{{"3", {{"class_type", "KSampler"}}}};
        request.quoted_cost_usd = 0.0;
        if (auto out = hub->submit_generation_job("director", request)) id = (*out)["data"]["id"].get<std::string>();
        id += '\n';
        (void)!::write(fds[1], id.data(), id.size());
        for (;;) ::pause();
      }
      ::_exit(70);
    }
    ::close(fds[1]);
    std::string got;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    return got;
  }

  void kill_desktop() {
    if (desktop_ <= 0) return;
    ::kill(-desktop_, SIGKILL);
    ::waitpid(desktop_, nullptr, 0);
    desktop_ = -1;
  }

  // The temporary the job's download writes into, and how far it got.
  std::optional<uintmax_t> download_so_far(const std::string& job_id) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(generated(), ec)) {
      const std::string name = e.path().filename().native();
      if (name.starts_with("." + job_id + ".png.tmp-")) return e.file_size(ec);
    }
    return std::nullopt;
  }

  size_t requests(std::string_view method, std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  ov_testing::HttpStandIn server;
  ov_testing::GenerationServices services = ov_testing::GenerationServices::sample();
  pid_t desktop_ = -1;
};

TEST_F(OrvaneCrashComfyUi, AJobKilledMidDownloadIsTakenUpByItsPromptIdAndSentOnce) {
  const std::string job_id = desktop_submits();
  ASSERT_FALSE(job_id.empty());
  // Killed part way through the download, the prompt id already stored with the job.
  ASSERT_TRUE(eventually([&] { return download_so_far(job_id).value_or(0) >= (1u << 20); }));
  kill_desktop();
  const auto part = download_so_far(job_id);
  ASSERT_TRUE(part.has_value());
  ASSERT_LT(*part, services.media_bytes.size());
  model::AsyncJob left = stored(job_id);
  EXPECT_EQ(left.status, model::JobStatus::Running);
  EXPECT_EQ(left.external_request_id, "cui-1");

  // An agent's program opens the project; no one approves the server in it.
  auto next = serve();
  ASSERT_TRUE(eventually([&] { return stored(job_id).status != model::JobStatus::Running; })) << next->stderr_text();
  const model::AsyncJob job = stored(job_id);
  ASSERT_EQ(job.status, model::JobStatus::Completed) << job.error_message.value_or("");
  const std::string result = job_id + ".png";
  EXPECT_TRUE(ov_core::sys::read_file(generated() / result).value_or("") == services.media_bytes);
  EXPECT_TRUE(eventually([&] { return files() == std::set<std::string>{result}; }))
      << ::testing::PrintToString(files());
  EXPECT_EQ(recorded(), std::set<std::string>{result});
  // Sent once in all; the second program followed the prompt by its id and fetched the whole
  // result again, the part the first one left being too short.
  EXPECT_EQ(requests("POST", "/prompt"), 1u);
  EXPECT_GE(requests("GET", "/history/cui-1"), 2u);
  EXPECT_EQ(requests("GET", "/view"), 2u);
  EXPECT_EQ(next->finish().exit_code, 0) << next->stderr_text();
}

TEST_F(OrvaneCrashComfyUi, AJobWhosePromptTheServerForgotFailsSayingSo) {
  const std::string job_id = desktop_submits();
  ASSERT_FALSE(job_id.empty());
  ASSERT_TRUE(eventually([&] { return download_so_far(job_id).value_or(0) > 0; }));
  kill_desktop();
  // The server restarts meanwhile, and its history and queue with it.
  services.install(server);

  auto next = serve();
  ASSERT_TRUE(eventually([&] { return stored(job_id).status != model::JobStatus::Running; })) << next->stderr_text();
  const model::AsyncJob job = stored(job_id);
  EXPECT_EQ(job.status, model::JobStatus::Failed);
  EXPECT_EQ(job.error_message,
            "Local ComfyUI no longer knows prompt 'cui-1': it is neither in the server's history nor in its queue (the "
            "server may have restarted since), so the job cannot be taken up; it was not sent again");
  EXPECT_TRUE(eventually([&] { return files().empty(); })) << ::testing::PrintToString(files());
  EXPECT_EQ(requests("POST", "/prompt"), 1u);
  EXPECT_EQ(next->finish().exit_code, 0) << next->stderr_text();
}

}  // namespace
