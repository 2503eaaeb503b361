// Generation jobs across real `orvane` programs on one project: a program that only prints the
// project leaves every job as it is, and a job that one program still runs is never taken up
// by the next program to open the project. The programs reach the provider stand-in through
// "https_proxy" and read the provider's key from a Secret Service of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/kill_point.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/engine.hpp"
#include "ov/project/store.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/generation_stand_ins.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/secret_service_env.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace model = ov_core::model;
namespace storage = ov_core::storage;
namespace cmd = ov_core::commands::cmd;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
using orvane_test::Env;
using orvane_test::McpSession;
using orvane_test::orvane;

class OrvaneJobs : public ov_testing::SecretServiceTest {
 protected:
  void SetUp() override {
    SecretServiceTest::SetUp();
    if (HasFatalFailure()) return;
    start_keyring();
    if (HasFatalFailure()) return;
    services.install(server);
    auto keys = store(std::string(ov_providers::keychain::kServiceName));
    ASSERT_TRUE(ov_providers::keychain::set_provider_key(keys, "fal", services.keys.at("fal")).has_value());
    auto made = orvane({"init", project.string(), "Test Film"});
    ASSERT_EQ(made.status.exit_code, 0) << made.stderr_bytes;
  }

  // The programs' environment: the test's Secret Service, and every https request tunnelled
  // to the stand-in, whose certificate the test's CA vouches for.
  Env env() const {
    Env e = session_env();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    e.insert(e.end(), {{"https_proxy", proxy},
                       {"HTTPS_PROXY", proxy},
                       {"no_proxy", ""},
                       {"NO_PROXY", ""},
                       {"CURL_CA_BUNDLE", ov_providers::test::shared_test_ca().ca_certificate().string()}});
    return e;
  }

  // Two jobs as a program that stopped leaves them, written without any hub: one queued, one
  // running after its provider had it (past its first progress, no request id).
  void leave_jobs() {
    auto engine = ov_core::ProjectEngine::open(project);
    EXPECT_TRUE(engine.has_value());
    cmd::SubmitAsyncJob submit;
    submit.provider_id = "fal";
    submit.model_id = "fal-ai/flux/dev";
    submit.prompt = "a red fox";
    submit.quoted_cost_usd = 0.1;
    std::vector<ov_core::ids::JobId> ids;
    for (int i = 0; i < 2; ++i) {
      auto booked = engine->execute(submit, ov_core::CommandContext::human());
      EXPECT_TRUE(booked.has_value());
      ids.push_back(json::from_value<model::AsyncJob>(booked->data)->id);
    }
    EXPECT_TRUE(engine->set_job_running(ids[1], 0.5f).has_value());
  }

  // Every job row, every column quoted as SQLite writes it.
  std::vector<std::string> job_rows() const {
    auto store = storage::ProjectStore::open(project);
    EXPECT_TRUE(store.has_value());
    auto rows = store->conn().query_all<std::string>(
        "SELECT quote(id) || ',' || quote(node_id) || ',' || quote(provider_id) || ',' || quote(model_id) || ',' || "
        "quote(prompt_as_sent) || ',' || quote(inputs_json) || ',' || quote(quoted_cost_usd) || ',' || "
        "quote(status_json) || ',' || quote(progress) || ',' || quote(output_media_id) || ',' || "
        "quote(error_message) || ',' || quote(requested_by_json) || ',' || quote(created_at) || ',' || "
        "quote(updated_at) || ',' || quote(external_request_id) || ',' || quote(status_url) "
        "FROM async_jobs ORDER BY id",
        {}, [](const storage::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }

  model::AsyncJob stored(const ov_core::ids::JobId& id) const {
    auto store = storage::ProjectStore::open(project);
    if (!store) return {};
    auto job = store->get_job(id);
    return job && *job ? **job : model::AsyncJob{};
  }

  // One job queued as a program leaves it that ended before its runner held the job.
  ov_core::ids::JobId leave_queued_job() {
    auto engine = ov_core::ProjectEngine::open(project);
    EXPECT_TRUE(engine.has_value());
    if (!engine) return {};
    cmd::SubmitAsyncJob submit;
    submit.provider_id = "fal";
    submit.model_id = "fal-ai/flux/dev";
    submit.prompt = "a red fox";
    submit.quoted_cost_usd = 0.1;
    auto booked = engine->execute(submit, ov_core::CommandContext::human());
    EXPECT_TRUE(booked.has_value());
    return booked ? json::from_value<model::AsyncJob>(booked->data)->id : ov_core::ids::JobId{};
  }

  // A serving program that has answered `initialize`.
  std::unique_ptr<McpSession> serve(const std::string& agent_id) {
    auto session = std::make_unique<McpSession>(project, std::vector<std::string>{"--agent-id", agent_id}, env());
    session->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    EXPECT_NE(session->answer().find(R"("id":1,"result")"), std::string::npos);
    return session;
  }

  size_t submissions() const {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "POST" && r.host() == "queue.fal.run") ++n;
    return n;
  }

  // Readiness, not speed: up to 30 seconds, or `limit`.
  static bool eventually(const std::function<bool()>& ready,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool settled(const ov_core::ids::JobId& id) const {
    auto status = stored(id).status;
    return status != model::JobStatus::Running && status != model::JobStatus::Queued;
  }

  ov_testing::HttpStandIn server{ov_providers::test::shared_test_ca().server_files()};
  ov_testing::GenerationServices services = ov_testing::GenerationServices::sample();
  fs::path project = dir_ / "film";
};

TEST_F(OrvaneJobs, StatusLeavesJobsLeftBehindAsTheyAre) {
  leave_jobs();
  const std::vector<std::string> before = job_rows();
  ASSERT_EQ(before.size(), 2u);

  auto r = orvane({"status", project.string()}, std::nullopt, env());
  ASSERT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  json::Value snapshot = json::parse_value(r.stdout_bytes).value();
  std::multiset<std::string> statuses;
  for (const auto& job : snapshot["jobs"]) statuses.insert(job["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::multiset<std::string>{"queued", "running"}));

  EXPECT_EQ(job_rows(), before);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(project / ".orvane.jobs.lock"));
}

TEST_F(OrvaneJobs, AJobStillRunningInOneProgramIsNotTakenUpByTheNext) {
  // The provider holds the submission until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  server.route("POST", "queue.fal.run", "/acme/held", [released](const HttpRequest&) {
    released.wait_for(std::chrono::seconds(40));
    return HttpReply::json(200, {{"request_id", "held-1"}, {"status", "IN_QUEUE"}});
  });
  server.route("GET", "queue.fal.run", "/acme/held/requests/held-1/status", [](const HttpRequest&) {
    return HttpReply::json(200,
                           {{"status", "COMPLETED"}, {"images", {{{"url", "https://v3.fal.media/files/held-1.png"}}}}});
  });
  struct Released {
    std::shared_ptr<std::promise<void>> promise;
    ~Released() {
      try {
        promise->set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{release};
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";

  // The first program to serve the project takes its jobs up (there are none yet).
  McpSession first(project, {"--agent-id", "first"}, env());
  first.send(initialize);
  ASSERT_NE(first.answer().find(R"("id":1,"result")"), std::string::npos);

  // A second one books a job, whose runner waits on the provider.
  McpSession runner(project, {"--agent-id", "runner"}, env());
  runner.send(initialize);
  ASSERT_NE(runner.answer().find(R"("id":1,"result")"), std::string::npos);
  runner.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_generation_job",)"
              R"("arguments":{"provider_id":"fal","model_id":"acme/held","prompt":"a red fox","inputs":{},)"
              R"("quoted_cost_usd":0.1}}})");
  json::Value reply = json::parse_value(runner.answer()).value();
  ASSERT_FALSE(reply["result"].contains("isError")) << json::print(reply);
  json::Value outcome = json::parse_value(reply["result"]["content"][0]["text"].get<std::string>()).value();
  const auto job_id = json::from_value<model::AsyncJob>(outcome["data"])->id;
  ASSERT_TRUE(eventually([&] { return submissions() == 1; })) << runner.stderr_text();

  // The first program ends; a third opens the project and closes it while the job still runs.
  EXPECT_EQ(first.finish().exit_code, 0);
  McpSession third(project, {"--agent-id", "third"}, env());
  third.send(initialize);
  ASSERT_NE(third.answer().find(R"("id":1,"result")"), std::string::npos);
  EXPECT_EQ(third.finish().exit_code, 0) << third.stderr_text();
  EXPECT_EQ(stored(job_id).status, model::JobStatus::Running);

  release->set_value();
  ASSERT_TRUE(eventually([&] {
    auto status = stored(job_id).status;
    return status != model::JobStatus::Running && status != model::JobStatus::Queued;
  }));
  model::AsyncJob job = stored(job_id);
  EXPECT_EQ(job.status, model::JobStatus::Completed) << job.error_message.value_or("");
  EXPECT_TRUE(job.output_media_id.has_value());
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(runner.finish().exit_code, 0) << runner.stderr_text();
  auto store = storage::ProjectStore::open(project);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->list_media_newest_first()->size(), 1u);
}

TEST_F(OrvaneJobs, AJobLeftQueuedBesideAnOpenTakerIsRunWithinFifteenSeconds) {
  auto taker = serve("taker");
  const auto job_id = leave_queued_job();
  const auto left_at = std::chrono::steady_clock::now();

  // The taker tries again every 10 s by default; 15 s leaves room for a loaded machine.
  EXPECT_TRUE(eventually([&] { return submissions() == 1; }, std::chrono::seconds(15)))
      << "still " << json::enum_name(stored(job_id).status) << " after "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - left_at).count()
      << " s\n"
      << taker->stderr_text();
  ASSERT_TRUE(eventually([&] { return settled(job_id); }));
  model::AsyncJob job = stored(job_id);
  EXPECT_EQ(job.status, model::JobStatus::Completed) << job.error_message.value_or("");
  EXPECT_TRUE(job.output_media_id.has_value());
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(taker->finish().exit_code, 0) << taker->stderr_text();
}

TEST_F(OrvaneJobs, AfterTheTakerEndsTheSecondProgramTakesUpWhatItLeft) {
  // The provider takes the request at once and works on it until the test lets it finish.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  server.route("POST", "queue.fal.run", "/acme/slow", [](const HttpRequest&) {
    return HttpReply::json(200, {{"request_id", "slow-1"}, {"status", "IN_QUEUE"}});
  });
  server.route("GET", "queue.fal.run", "/acme/slow/requests/slow-1/status", [finished](const HttpRequest&) {
    if (!*finished) return HttpReply::json(200, {{"status", "IN_PROGRESS"}});
    return HttpReply::json(200,
                           {{"status", "COMPLETED"}, {"images", {{{"url", "https://v3.fal.media/files/slow-1.png"}}}}});
  });

  auto first = serve("first");    // the taker
  auto second = serve("second");  // open beside it
  first->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_generation_job",)"
              R"("arguments":{"provider_id":"fal","model_id":"acme/slow","prompt":"a red fox","inputs":{},)"
              R"("quoted_cost_usd":0.1}}})");
  json::Value reply = json::parse_value(first->answer()).value();
  ASSERT_FALSE(reply["result"].contains("isError")) << json::print(reply);
  json::Value outcome = json::parse_value(reply["result"]["content"][0]["text"].get<std::string>()).value();
  const auto job_id = json::from_value<model::AsyncJob>(outcome["data"])->id;
  ASSERT_TRUE(eventually([&] { return stored(job_id).external_request_id.has_value(); })) << first->stderr_text();

  // The first program ends while its provider still works: the job stays "running" with
  // the request id, and only the second program, still open, can take it up.
  EXPECT_EQ(first->finish().exit_code, 0) << first->stderr_text();
  EXPECT_EQ(stored(job_id).status, model::JobStatus::Running);
  *finished = true;

  ASSERT_TRUE(eventually([&] { return settled(job_id); }))
      << "still " << json::enum_name(stored(job_id).status) << "\n"
      << second->stderr_text();
  model::AsyncJob job = stored(job_id);
  EXPECT_EQ(job.status, model::JobStatus::Completed) << job.error_message.value_or("");
  EXPECT_TRUE(job.output_media_id.has_value());
  // Polled again, never sent again.
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(second->finish().exit_code, 0) << second->stderr_text();
}

TEST_F(OrvaneJobs, AKillBetweenAResultsNameAndItsRecordLeavesNothingUnrecorded) {
  // A result fetched after polling the request its provider gave an id for, and one that came
  // straight with the submission's reply, which gives no id to take the job up by.
  server.route("POST", "queue.fal.run", "/acme/instant", [](const HttpRequest&) {
    return HttpReply::json(200, {{"images", {{{"url", "https://v3.fal.media/files/instant.png"}}}}});
  });
  struct Case {
    const char* name;
    const char* model;
    model::JobStatus ends;
    size_t fetched;  // GET requests of the result file in all
  };
  const Case cases[] = {{"with a request id", "fal-ai/flux/dev", model::JobStatus::Completed, 1},
                        {"without one", "acme/instant", model::JobStatus::Failed, 1}};
  const fs::path generated = project / "media" / "generated";
  // Every file in the folder, and every file there a bin item names.
  auto files = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(generated, ec)) names.insert(e.path().filename().native());
    return names;
  };
  auto recorded = [&] {
    std::set<std::string> names;
    auto store = storage::ProjectStore::open_reader(project);
    EXPECT_TRUE(store.has_value());
    if (!store) return names;
    for (const auto& m : store->list_media_newest_first().value_or(std::vector<model::MediaItem>{}))
      names.insert(fs::path(m.rel_path).filename().native());
    return names;
  };
  auto requests = [&](std::string_view method, std::string_view host) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.host() == host;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const size_t submitted_before = submissions();
    Env killing = env();
    killing.emplace_back(std::string(ov_core::sys::kKillAtVariable), "job_result_named:1");
    McpSession killed(project, {"--agent-id", "killed"}, killing);
    killed.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    ASSERT_NE(killed.answer().find(R"("id":1,"result")"), std::string::npos);
    killed.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_generation_job",)"
                R"("arguments":{"provider_id":"fal","model_id":")" +
                std::string(c.model) + R"(","prompt":"a red fox","inputs":{},"quoted_cost_usd":0.1}}})");
    json::Value reply = json::parse_value(killed.answer()).value();
    ASSERT_FALSE(reply["result"].contains("isError")) << json::print(reply);
    json::Value outcome = json::parse_value(reply["result"]["content"][0]["text"].get<std::string>()).value();
    const auto job_id = json::from_value<model::AsyncJob>(outcome["data"])->id;
    // The program dies once the result has its name, before the record that names it.
    while (killed.line()) {
    }
    EXPECT_EQ(killed.finish().signal, SIGKILL) << killed.stderr_text();
    const std::string result = job_id.str() + ".png";
    ASSERT_TRUE(files().contains(result));
    EXPECT_FALSE(recorded().contains(result));

    auto next = serve("next");
    ASSERT_TRUE(eventually([&] { return settled(job_id); })) << next->stderr_text();
    const model::AsyncJob job = stored(job_id);
    EXPECT_EQ(job.status, c.ends) << job.error_message.value_or("");
    if (c.ends == model::JobStatus::Failed) {
      EXPECT_EQ(job.error_message, std::string(ov_mcp::hub::MultiAgentHub::kInterruptedJobText));
    }
    // Every file the folder holds is one a record names, once the opening's sweep is done.
    EXPECT_TRUE(eventually([&] { return files() == recorded(); }))
        << "in the folder: " << ::testing::PrintToString(files())
        << "\nrecorded: " << ::testing::PrintToString(recorded());
    EXPECT_EQ(recorded().contains(result), c.ends == model::JobStatus::Completed);
    // Sent once; a whole result the killed program left is adopted, not fetched again.
    EXPECT_EQ(submissions(), submitted_before + 1);
    EXPECT_EQ(requests("GET", "v3.fal.media"), c.fetched);
    EXPECT_EQ(next->finish().exit_code, 0) << next->stderr_text();
  }
}

TEST_F(OrvaneJobs, ABookingIsRefusedWhenTheJobLockFileCannotBeLocked) {
  // In the lock file's place a directory, which no program can open, root included.
  const fs::path lock = project / ".orvane.jobs.lock";
  fs::create_directory(lock);
  auto session = serve("agent");
  session->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_generation_job",)"
                R"("arguments":{"provider_id":"fal","model_id":"fal-ai/flux/dev","prompt":"a red fox","inputs":{},)"
                R"("quoted_cost_usd":0.1}}})");
  json::Value reply = json::parse_value(session->answer()).value();
  ASSERT_TRUE(reply["result"].value("isError", false)) << json::print(reply);
  const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find(lock.string()), std::string::npos) << text;
  EXPECT_EQ(session->finish().exit_code, 0) << session->stderr_text();
  EXPECT_TRUE(job_rows().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
