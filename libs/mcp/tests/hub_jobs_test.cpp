// Generation jobs through the hub: booking an agent's request, the runner of each queued job
// against stand-ins of the providers' services, the job's states and events, and what
// starts no runner. Also the `submit_generation_job` tool through the request handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ov/testing/provider_env.hpp"
#include "hanging_keys.hpp"
#include "hub_fixture.hpp"
#include "ov/testing/sync_log.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/generation_stand_ins.hpp"

namespace ov_hub_test {
namespace {

using ov_providers::runner::GenerationRequest;
using ov_testing::GenerationServices;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Counts the keychain reads.
class CountingKeys final : public ov_providers::keychain::KeyStore {
 public:
  // Counts before it delegates, so a lookup that finds no key counts as a read too. Tests compare
  // the total before and after a job to see whether its run went to the keychain.
  std::optional<std::string> find(std::string_view account) override {
    ++reads;
    return inner.find(account);
  }
  // Storing and erasing are passed on uncounted, so filling the store in SetUp leaves the count at
  // zero and tests may assert exact numbers of reads.
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    return inner.store(account, secret);
  }
  std::expected<void, std::string> erase(std::string_view account) override { return inner.erase(account); }

  ov_providers::keychain::MemoryKeyStore inner;
  // Atomic because the job runners look keys up on their own threads while the test thread reads
  // the count.
  std::atomic<int> reads{0};
};

class HubJobsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    services = GenerationServices::sample();
    services.install(env.server);
    for (const auto& [id, key] : services.keys) ASSERT_TRUE(counting_keys.store(id, key).has_value());
    // The base fixture's hub is closed before the project is opened again, so a single hub is open
    // when the test starts.
    hub.reset();
    auto opened = open_hub();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
    events.emplace(hub->subscribe_events());
  }

  // The divisor shortens the runner's waits between polls: 1000 makes them a thousandth of their
  // length, 1 keeps them real. The take-up period is the pause between a hub's tries at taking up
  // jobs left behind; at its default of 10 s, a test that ends sooner sees no second try.
  CoreResult<MultiAgentHub> open_hub(unsigned divisor = 1000,
                                     std::chrono::milliseconds take_up_period = std::chrono::seconds(10)) {
    ov_mcp::hub::HubOptions options{&counting_keys, env.curl(), divisor};
    options.job_take_up_period = take_up_period;
    return MultiAgentHub::open(root, dir.path() / "official_recipes", options);
  }

  // A job queued as a program leaves it that ended before its runner held the job: booked
  // under review, then set "queued" in the store, with no runner anywhere.
  AsyncJob leave_queued_job(std::string prompt) {
    cmd::SetProjectSettings review;
    review.review_before_sending = true;
    EXPECT_TRUE(hub->execute_human_command(review).has_value());
    AsyncJob job = submit(request("fal", "fal-ai/flux/dev", std::move(prompt)));
    job.status = JobStatus::Queued;
    EXPECT_TRUE(with_store([&](auto& s) { return s.update_job(job); }).has_value());
    return job;
  }

  // Waits up to 30 s for the job to leave "queued" and "running"; its stored state then.
  AsyncJob settled(const ids::JobId& id) {
    // 600 rounds of 50 ms make the 30 s. On a timeout the job is returned as it stands, still
    // queued or running, so the caller's own check on the status fails with a readable value
    // instead of the test hanging.
    for (int i = 0; i < 600; ++i) {
      AsyncJob job = stored(id);
      // Anything but these two states ends the wait, "pending approval" included, so a job that
      // was never queued comes back at once.
      if (job.status != JobStatus::Queued && job.status != JobStatus::Running) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stored(id);
  }

  // The job lock file made impossible to open (a directory in its place), as another user's
  // file or a program out of descriptors would be; root included.
  fs::path block_the_lock_file() {
    // Any lock file already there is removed first, since a directory cannot be created over it.
    // Taking away permissions would not do, as root ignores them, whereas a directory cannot be
    // opened for writing by anyone. The path is returned so that tests can look for it in the
    // error text.
    const fs::path lock = root / ".orvane.jobs.lock";
    fs::remove(lock);
    fs::create_directory(lock);
    return lock;
  }

  // The default cost of 0.25 stays within the budget of 1.0 that one test sets, so a request is
  // over budget only where a test passes a larger cost.
  static GenerationRequest request(std::string provider, std::string model, std::optional<std::string> prompt,
                                   json::Value inputs = json::Value::object(), double cost = 0.25) {
    GenerationRequest r;
    r.provider_id = std::move(provider);
    r.model_id = std::move(model);
    r.prompt = std::move(prompt);
    r.inputs = std::move(inputs);
    r.quoted_cost_usd = cost;
    return r;
  }

  // Submits as "agent-a" and returns the booked job.
  AsyncJob submit(const GenerationRequest& r) {
    // Failures are reported with EXPECT, because ASSERT cannot be used in a function that returns
    // a value. After one, the caller gets a default job and goes on, so its later checks may fail
    // as a consequence.
    auto out = hub->submit_generation_job("agent-a", r);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    if (!out) return {};
    // The job is read back from the JSON outcome that the agent would get, so it is the state at
    // booking. It does not follow the runner; use stored() for the current state.
    auto job = json::from_value<AsyncJob>((*out)["data"]);
    EXPECT_TRUE(job.has_value());
    return job ? *job : AsyncJob{};
  }

  AsyncJob stored(const ids::JobId& id) {
    // The result has two layers: the outer one fails when the store cannot be read, the inner one
    // is empty when no job has this id. Both count as a test failure here.
    auto j = with_store([&](auto& s) { return s.get_job(id); });
    EXPECT_TRUE(j.has_value() && j->has_value());
    return j && *j ? **j : AsyncJob{};
  }

  size_t job_count() {
    return with_store([](auto& s) { return s.list_jobs()->size(); });
  }

  std::string batch_label(const ids::BatchId& id) {
    auto v = with_store([&](auto& s) {
      storage::SqlValue params[] = {storage::sql_text(id.str())};
      // The store's type is deduced, so the compiler needs the word "template" to parse the
      // explicit type argument of this call.
      return s.conn().template query_optional<std::string>("SELECT label FROM bin_batches WHERE id = ?1", params,
                                                           [](const storage::Row& r) { return r.text(0); });
    });
    return v && *v ? **v : std::string("<none>");
  }

  // Every event sent so far, drained.
  std::vector<CoreEvent> drain_events() {
    std::vector<CoreEvent> out;
    for (;;) {
      // Does not wait: it stops at the first moment the channel has nothing to give. Join the
      // runners first, or the list ends somewhere in the middle of a job.
      auto r = events->try_recv();
      if (r.status != sys::RecvStatus::Value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  // Waits (boundedly) until the job's runner polls by the provider's request id: the id is
  // stored, and the progress report that follows it, before the first poll's wait.
  bool wait_for_remote_ref(const ids::JobId& id) {
    // Each round waits up to 100 ms, which bounds a silent channel to about 60 s. The events read
    // here are consumed, so a later drain_events does not return them.
    for (int i = 0; i < 600; ++i) {
      auto r = events->recv_for(std::chrono::milliseconds(100));
      if (r.status != sys::RecvStatus::Value) continue;
      if (auto* u = std::get_if<commands::ev::JobUpdated>(&*r.value))
        if (u->job.id == id && u->job.external_request_id && u->job.progress >= 0.2f) return true;
    }
    return false;
  }

  // Real waits between polls, and requests that never finish.
  void reopen_with_real_waits() {
    // The changed poll count has to be installed before the hub is opened again. With a million
    // polls to go, a job booked afterwards cannot complete by itself within a test.
    services.polls_before_done = 1'000'000;
    services.install(env.server);
    // The receiver is given up before the hub it came from, and a new one is taken from the new
    // hub below. Events of the old hub are lost to the test.
    events.reset();
    hub.reset();
    // A divisor of 1 keeps the waits at full length, which leaves the test time to close the hub
    // or cancel the job between two polls.
    auto opened = open_hub(1);
    ASSERT_TRUE(opened.has_value());
    hub.emplace(std::move(*opened));
    events.emplace(hub->subscribe_events());
  }

  // The recorded requests to one host.
  std::vector<HttpRequest> requests_to_host(const std::string& host) {
    std::vector<HttpRequest> out;
    for (const auto& r : env.server.requests())
      if (r.host() == host) out.push_back(r);
    return out;
  }

  // A job as stored, read from the database while no hub has the project open.
  AsyncJob with_store_of_closed_project(const ids::JobId& id) {
    auto store = storage::ProjectStore::open(root);
    EXPECT_TRUE(store.has_value());
    auto job = store->get_job(id);
    EXPECT_TRUE(job.has_value() && job->has_value());
    return job && *job ? **job : AsyncJob{};
  }

  ov_providers::test::StandInEnv env;
  GenerationServices services;
  CountingKeys counting_keys;
  // Optional so that a test can drop the subscription before it closes the hub, then subscribe
  // again to the next one.
  std::optional<MultiAgentHub::EventReceiver> events;
};

std::vector<std::string> names_of(const std::vector<CoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(commands::event_name(e));
  return out;
}

// ---- Queued jobs end to end ----

TEST_F(HubJobsTest, FalJobRunsToCompletionIntoANewBinBatch) {
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "a red fox", {{"image_size", "square"}}));
  EXPECT_EQ(booked.status, JobStatus::Queued);
  EXPECT_EQ(booked.requested_by, Actor::agent("agent-a"));
  // Joins the runner, so the stored job read below is final and every event of the run is already
  // in the channel.
  hub->wait_for_job_runners();

  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Completed);
  EXPECT_EQ(job.progress, 1.0f);
  EXPECT_EQ(job.external_request_id, "fal-1");
  EXPECT_EQ(job.status_url, "https://queue.fal.run/fal-ai/flux/dev/requests/fal-1/status");
  ASSERT_TRUE(job.output_media_id.has_value());
  auto media = with_store([&](auto& s) { return s.get_media(*job.output_media_id); });
  ASSERT_TRUE(media.has_value() && media->has_value());
  const MediaItem& item = **media;
  // The file is named after the job's id, with the extension of the output's type. Jobs that run
  // at the same time therefore cannot overwrite each other's files.
  EXPECT_EQ(item.rel_path, "media/generated/" + booked.id.str() + ".png");
  EXPECT_EQ(item.kind, MediaKind::Image);
  EXPECT_TRUE(item.unseen);
  EXPECT_EQ(sys::read_file(root / item.rel_path).value_or(""), services.media_bytes);
  ASSERT_TRUE(item.batch_id.has_value());
  EXPECT_EQ(batch_label(*item.batch_id), "FAL · fal-ai/flux/dev");

  // Booked, then every state the runner wrote, the media's arrival just before completion.
  auto all = drain_events();
  auto names = names_of(all);
  // Two events of the booking, at least two reports of the runner and the two closing events make
  // six. The check also keeps the iterators below, three from the start and two from the end,
  // inside the list.
  ASSERT_GE(names.size(), 6u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
              ElementsAre("job_updated", "command_executed", "job_updated"));
  EXPECT_THAT(std::vector(names.end() - 2, names.end()), ElementsAre("media_arrived", "job_updated"));
  std::vector<float> progress;
  std::vector<JobStatus> statuses;
  // Starts at 2 to pass over the booking's own "job_updated" and "command_executed", so the first
  // value collected is the runner's first report, 0.05.
  for (size_t i = 2; i < all.size(); ++i)
    if (auto* u = std::get_if<commands::ev::JobUpdated>(&all[i])) {
      progress.push_back(u->job.progress);
      statuses.push_back(u->job.status);
    }
  EXPECT_EQ(progress.front(), 0.05f);
  EXPECT_EQ(statuses.back(), JobStatus::Completed);
  // Stops one short of the end: the last status is "completed", and each one before it has to be
  // "running".
  for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], JobStatus::Running);
  // Sorted means that progress does not go back; two equal reports in a row are allowed.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::get<commands::ev::MediaArrived>(all[all.size() - 2]).media, item);
}

TEST_F(HubJobsTest, EveryProviderKindCompletes) {
  // Without this approval the local server's request would be refused at booking and its case
  // would have no job to follow.
  hub->set_local_provider_approved("comfyui-local", true);
  fs::create_directories(root / "media/imports");
  // The stream is a temporary, destroyed at the end of this statement, so the file is written and
  // closed before any job can upload it.
  std::ofstream(root / "media/imports/ref.jpg") << "jpeg";
  struct Case {
    GenerationRequest request;
    std::string ext;
    MediaKind kind;
    std::string label;
  };
  const std::vector<Case> cases{
      {request("sunra", "kling/kling-v2-1-master/image-to-video", "the fox runs",
               {{"image_url", "media/imports/ref.jpg"}}),
       "mp4", MediaKind::Video, "Sunra · kling/kling-v2-1-master/image-to-video"},
      {request("elevenlabs", "text-to-speech/voice123", "Hello there"), "mp3", MediaKind::Audio,
       "ElevenLabs · text-to-speech/voice123"},
      {request("google", "models/gemini-2.5-flash-image", "a lighthouse"), "png", MediaKind::Image,
       "Google AI (Gemini / Veo / Imagen) · models/gemini-2.5-flash-image"},
      {request("comfyui-local", "default-graph", "a misty forest", {{"3", {{"class_type", "KSampler"}}}}),
       "png", MediaKind::Image, "Local ComfyUI (localhost) · default-graph"},
  };
  // Serves twice: for the count before each case, and as the probe that the sync log calls to note
  // how many bin items were stored at the moment of a sync.
  auto media_count = [&] { return with_store([](auto& s) { return s.list_media_newest_first()->size(); }); };
  for (const auto& c : cases) {
    // Taken anew for each case, because each completed job adds one item: 0 before the first case,
    // 1 before the second and so on.
    const size_t items_before = media_count();
    // Each output is on the disk, name and all, before its bin item is stored, and not under
    // the engine lock.
    ov_testing::SyncLog log(hub->engine(), media_count);
    // The log is already in place here, so it sees the syncs of this job's runner, and it goes out
    // of scope before the next case begins.
    AsyncJob booked = submit(c.request);
    hub->wait_for_job_runners();
    AsyncJob job = stored(booked.id);
    ASSERT_EQ(job.status, JobStatus::Completed) << c.request.provider_id << ": " << job.error_message.value_or("");
    auto media = with_store([&](auto& s) { return s.get_media(*job.output_media_id); });
    EXPECT_EQ((*media)->rel_path, "media/generated/" + booked.id.str() + "." + c.ext);
    EXPECT_EQ((*media)->kind, c.kind);
    EXPECT_EQ(batch_label(*(*media)->batch_id), c.label);
    for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
    const auto output = log.under(root / (*media)->rel_path);
    const auto folder = log.under(root / "media/generated");
    ASSERT_FALSE(output.empty()) << c.request.provider_id;
    // If the item had been stored before the file was synced, the count seen would be one higher.
    // A crash between the two steps could then leave a bin item without its file.
    EXPECT_EQ(output.back().seen, items_before);
    // The last sync at or below the folder is that of the folder itself, after the file's. Syncing
    // the file keeps its bytes; syncing the folder keeps its name.
    EXPECT_EQ(folder.back().path, root / "media/generated");
    EXPECT_EQ(folder.back().seen, items_before);
  }
  // The sunra job uploaded the project's file before submitting.
  bool uploaded = false;
  for (const auto& r : env.server.requests())
    if (r.method == "PUT" && r.host() == "storage.sunra.ai") uploaded = r.body == "jpeg";
  EXPECT_TRUE(uploaded);
}

TEST_F(HubJobsTest, SeveralJobsRunSideBySide) {
  std::vector<AsyncJob> booked;
  // Submitting does not wait for the job, so the four runners can overlap. They are joined
  // together after the loop.
  for (int i = 0; i < 4; ++i) booked.push_back(submit(request("fal", "fal-ai/flux/dev", "fox " + std::to_string(i))));
  hub->wait_for_job_runners();
  std::set<std::string> files;
  for (const auto& b : booked) {
    AsyncJob job = stored(b.id);
    EXPECT_EQ(job.status, JobStatus::Completed) << job.error_message.value_or("");
    auto media = with_store([&](auto& s) { return s.get_media(*job.output_media_id); });
    files.insert((*media)->rel_path);
  }
  // The set drops duplicates, so a size of 4 proves four different output paths.
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(HubJobsTest, LocalServerJobsNeverReadTheKeychain) {
  hub->set_local_provider_approved("comfyui-local", true);
  // The count is compared with this starting value, so whatever opening and approving may have
  // read does not matter.
  const int before = counting_keys.reads;
  AsyncJob booked = submit(request("comfyui-local", "g", "p", {{"3", {{"class_type", "KSampler"}}}}));
  hub->wait_for_job_runners();
  EXPECT_EQ(stored(booked.id).status, JobStatus::Completed);
  EXPECT_EQ(counting_keys.reads, before);

  submit(request("fal", "fal-ai/flux/dev", "p"));
  hub->wait_for_job_runners();
  // Exactly one more: booking and running a cloud job together look its key up once. A second
  // lookup could mean a second unlock prompt for the user.
  EXPECT_EQ(counting_keys.reads, before + 1);
}

// ---- Failing jobs ----

TEST_F(HubJobsTest, ProviderFailureFailsTheJobWithItsText) {
  // The services are installed again after this change, before the job is booked, so that its
  // first poll meets the failure.
  services.queue_error = nlohmann::json{{"message", "NSFW content detected"}};
  services.install(env.server);
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "p"));
  hub->wait_for_job_runners();
  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.error_message, R"(Provider job failed (FAILED): {"message":"NSFW content detected"})");
  // The submission itself was accepted and its id stored, so the failed job can still be matched
  // with the provider's request.
  EXPECT_EQ(job.external_request_id, "fal-1");
  EXPECT_FALSE(job.output_media_id.has_value());
  auto names = names_of(drain_events());
  EXPECT_EQ(std::count(names.begin(), names.end(), "media_arrived"), 0);
  EXPECT_EQ(names.back(), "job_updated");
}

TEST_F(HubJobsTest, CloudPackWithoutStoredKeyReachesTheExecutor) {
  // A missing key does not stop the booking. The job is queued as usual and fails in its run, with
  // a text that tells the user where to save the key.
  ASSERT_TRUE(counting_keys.erase("google"));
  AsyncJob booked = submit(request("google", "models/gemini-2.5-flash-image", "p"));
  hub->wait_for_job_runners();
  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.error_message, "No API key configured for 'Google AI (Gemini / Veo / Imagen)'. Open Providers and "
                               "save your key in the system keyring first.");
  EXPECT_TRUE(fs::is_directory(root / "media/generated"));
}

TEST_F(HubJobsTest, JobBookedForAMissingPackFailsAsNotInstalled) {
  // Goes through the plain command, which books a job for a pack that is not installed. The
  // submit_generation_job call would refuse the same provider with "not found". The runner
  // therefore has to cope with a missing pack itself.
  auto out = hub->execute_agent_command(
      "agent-a", cmd::SubmitAsyncJob{std::nullopt, "acme-video", "m-1", std::string("p"), json::Value::object(), 0.0});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  hub->wait_for_job_runners();
  AsyncJob job = stored(ids::JobId(out->data["id"].get<std::string>()));
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.error_message, "Provider 'acme-video' is not installed.");
}

// ---- Cancelling and closing ----

// Files the job runners left in media/generated.
size_t generated_files(const fs::path& root) {
  // A missing folder counts as zero files: with an error code given, the iterator starts at its
  // end instead of throwing.
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "media/generated", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(HubJobsTest, CancellingAJobStopsItsRunnerAndLeavesNoFile) {
  // The status poll answers only when the test says so: only a runner that is stopped (its
  // curl killed) ends while it waits.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto polled = std::make_shared<std::promise<void>>();
  auto polling = std::make_shared<std::atomic<bool>>(false);
  env.server.route("POST", "queue.fal.run", "/acme/gated",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"request_id", "g1"}}); });
  env.server.route("GET", "queue.fal.run", "/acme/gated/requests/g1/status",
                   [released, polled, polling](const HttpRequest&) {
                     // The exchange lets only the first poll set the promise. Setting it twice
                     // would throw inside the handler.
                     if (!polling->exchange(true)) polled->set_value();
                     released.wait();
                     return HttpReply::json(200, {{"status", "COMPLETED"},
                                                  {"images", {{{"url", "https://v3.fal.media/files/g1.png"}}}}});
                   });
  AsyncJob booked = submit(request("fal", "acme/gated", "p"));
  // Cancelling waits for the poll to be under way. Before that, the runner might notice the cancel
  // between two requests, and the test would not show that a waiting curl is stopped.
  ASSERT_EQ(polled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto cancelled = hub->execute_human_command(cmd::CancelJob{booked.id});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();

  // Joined on another thread so that the test can give up after 20 s; called directly, a runner
  // that is not stopped would block the test.
  auto joined = std::async(std::launch::async, [&] { hub->wait_for_job_runners(); });
  // Noted before the poll is released. Once the provider answers, the runner ends in any case, and
  // the result would say nothing about the cancel.
  const bool ended = joined.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released even if the runner has ended, since the server's handler is still waiting, and a
  // runner that was not stopped needs it for the join below.
  release->set_value();
  joined.wait();
  EXPECT_TRUE(ended) << "the runner kept waiting for its provider after the cancel";

  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Cancelled);
  EXPECT_FALSE(job.output_media_id.has_value());
  EXPECT_TRUE(with_store([](auto& s) { return s.list_media_newest_first()->empty(); }));
  EXPECT_EQ(generated_files(root), 0u);
  // Nothing was fetched after the cancel.
  EXPECT_TRUE(requests_to_host("v3.fal.media").empty());
  auto names = names_of(drain_events());
  EXPECT_EQ(std::count(names.begin(), names.end(), "media_arrived"), 0);
}

TEST_F(HubJobsTest, ClosingIsNotHeldByAKeyReadWaitingForAnUnlockPrompt) {
  HangingKeys locked;
  events.reset();
  hub.reset();
  auto opened = MultiAgentHub::open(root, dir.path() / "official_recipes",
                                    ov_mcp::hub::HubOptions{.keys = &locked, .curl = env.curl()});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  hub.emplace(std::move(*opened));
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "p"));
  // Closing begins only when the runner is blocked inside the key lookup, which is the case under
  // test.
  ASSERT_TRUE(wait_until([&] { return locked.waiting() == 1; })) << "the runner never read the key";

  // The hub is closed on another thread to bound the wait. Nothing else may touch the hub until
  // closing.wait() returns.
  auto closing = std::async(std::launch::async, [&] { hub.reset(); });
  const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes after the result is noted and before the join: if closing does hang on the key lookup,
  // this frees it and the test fails instead of hanging.
  locked.release();
  closing.wait();
  EXPECT_TRUE(closed) << "closing waited for the keyring";
  // Stopped before its run began: nothing was sent, and the job waits to be taken up again.
  EXPECT_EQ(with_store_of_closed_project(booked.id).status, JobStatus::Queued);
  EXPECT_TRUE(requests_to_host("queue.fal.run").empty());
}

TEST_F(HubJobsTest, AKeyringThatNeverAnswersFailsTheJobWithoutSendingIt) {
  HangingKeys locked;
  events.reset();
  hub.reset();
  auto opened = MultiAgentHub::open(
      root, dir.path() / "official_recipes",
      ov_mcp::hub::HubOptions{.keys = &locked, .curl = env.curl(), .keyring_read_limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  hub.emplace(std::move(*opened));
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "p"));

  auto joined = std::async(std::launch::async, [&] { hub->wait_for_job_runners(); });
  const bool ended = joined.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  locked.release();
  joined.wait();
  ASSERT_TRUE(ended) << "the runner kept waiting for the keyring";
  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Failed);
  // Only the prefix is checked. A job whose key could not be read in time fails, unlike one
  // stopped by closing the hub, which stays queued.
  EXPECT_THAT(job.error_message.value_or(""), StartsWith("Keyring error: "));
  EXPECT_TRUE(requests_to_host("queue.fal.run").empty());
}

TEST_F(HubJobsTest, ACancelByAnotherProgramStopsTheRunnerAtItsNextReport) {
  // The requests do not finish by themselves here, so the runner can end within the time allowed
  // only because of the cancel.
  reopen_with_real_waits();
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "p"));
  ASSERT_TRUE(wait_for_remote_ref(booked.id));

  // A second program on the same project: it does not run the jobs, but its cancel is stored.
  auto other = open_hub();
  ASSERT_TRUE(other.has_value());
  // The second hub has no handle on the runner of the first. All it changes is the stored status,
  // and the runner finds that out when it next reports.
  auto cancelled = other->execute_human_command(cmd::CancelJob{booked.id});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();

  auto joined = std::async(std::launch::async, [&] { hub->wait_for_job_runners(); });
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  joined.wait();
  EXPECT_EQ(stored(booked.id).status, JobStatus::Cancelled);
  EXPECT_EQ(generated_files(root), 0u);
}

// ---- Jobs left behind by a program that stopped ----

TEST_F(HubJobsTest, AJobWithARequestIdResumesPollingWithoutASecondSubmission) {
  reopen_with_real_waits();
  AsyncJob booked = submit(request("fal", "fal-ai/flux/dev", "p"));
  // Without this wait the hub could close before the request id is stored. The job would then be
  // treated as one whose fate at the provider is unknown, not as one to poll again.
  ASSERT_TRUE(wait_for_remote_ref(booked.id));

  events.reset();
  hub.reset();  // the last copy: its runners are stopped and joined
  AsyncJob left = with_store_of_closed_project(booked.id);
  // Closing the hub neither fails nor cancels the job. Status and request id stay as they were,
  // and these are what a later take-up resumes from.
  EXPECT_EQ(left.status, JobStatus::Running);
  EXPECT_EQ(left.external_request_id, "fal-1");

  // The provider has finished meanwhile.
  env.server.route("GET", "queue.fal.run", "/fal-ai/flux/dev/requests/fal-1/status", [](const HttpRequest&) {
    return HttpReply::json(200, {{"status", "COMPLETED"}, {"images", {{{"url", "https://v3.fal.media/files/fal-1.png"}}}}});
  });
  auto again = open_hub();
  ASSERT_TRUE(again.has_value());
  hub.emplace(std::move(*again));
  // Opening alone starts nothing; jobs left behind are picked up by this call.
  hub->take_up_jobs();
  hub->wait_for_job_runners();

  AsyncJob job = stored(booked.id);
  EXPECT_EQ(job.status, JobStatus::Completed) << job.error_message.value_or("");
  ASSERT_TRUE(job.output_media_id.has_value());
  // The server's record covers the whole test, both hubs included, so a count of 1 is the original
  // submission and the resumed run added none. Polls are GET requests and are not counted.
  size_t submits = 0;
  for (const auto& r : env.server.requests())
    if (r.method == "POST" && r.host() == "queue.fal.run") ++submits;
  EXPECT_EQ(submits, 1u);
}

TEST_F(HubJobsTest, JobsLeftBehindRunAgainOnlyIfNeverSentElseFailAsInterrupted) {
  // Three jobs as a program that stopped may leave them, stored while no runner can start.
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());
  AsyncJob queued = submit(request("fal", "fal-ai/flux/dev", "never started"));
  AsyncJob not_sent = submit(request("fal", "fal-ai/flux/dev", "started, not sent"));
  AsyncJob sent = submit(request("elevenlabs", "text-to-speech/voice123", "with its provider"));
  AsyncJob waiting = submit(request("fal", "fal-ai/flux/dev", "still awaiting approval"));
  // The fourth job is left out on purpose: it keeps waiting for approval and must come through the
  // take-up unchanged.
  for (auto* j : {&queued, &not_sent, &sent}) {
    j->status = JobStatus::Queued;
    ASSERT_TRUE(with_store([&](auto& s) { return s.update_job(*j); }).has_value());
  }
  // Progress tells the two running jobs apart. At exactly the first running value nothing has been
  // sent yet, so the job may run again from the start.
  ASSERT_TRUE(hub->set_job_running(not_sent.id, MultiAgentHub::kFirstRunningProgress).has_value());
  // At 0.5 without a request id, the provider may already have the job and there is nothing to
  // poll by. Running it again could generate and bill it twice, so the take-up fails it as
  // interrupted.
  ASSERT_TRUE(hub->set_job_running(sent.id, 0.5f).has_value());
  events.reset();
  hub.reset();
  // Confirms that no runner started while the jobs were being set up, so the requests made later
  // come from the take-up.
  ASSERT_TRUE(env.server.requests().empty());

  auto again = open_hub();
  ASSERT_TRUE(again.has_value());
  hub.emplace(std::move(*again));
  hub->take_up_jobs();
  hub->wait_for_job_runners();

  EXPECT_EQ(stored(queued.id).status, JobStatus::Completed) << stored(queued.id).error_message.value_or("");
  EXPECT_EQ(stored(not_sent.id).status, JobStatus::Completed) << stored(not_sent.id).error_message.value_or("");
  AsyncJob failed = stored(sent.id);
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_EQ(failed.error_message, std::string(MultiAgentHub::kInterruptedJobText));
  EXPECT_EQ(stored(waiting.id).status, JobStatus::PendingApproval);
  // The speech job was never sent again.
  EXPECT_TRUE(requests_to_host("api.elevenlabs.io").empty());
}

TEST_F(HubJobsTest, OnlyTheProgramHoldingTheProjectTakesUpItsJobs) {
  // Called while there are no jobs, to make this hub the project's taker. Its next try is due
  // after 10 s, which is why the job stored below is still queued when it is checked.
  hub->take_up_jobs();
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());
  AsyncJob left = submit(request("fal", "fal-ai/flux/dev", "p"));
  left.status = JobStatus::Queued;
  ASSERT_TRUE(with_store([&](auto& s) { return s.update_job(left); }).has_value());

  // The hub open here has taken the project's jobs up: a second program leaves the job alone.
  auto other = open_hub();
  ASSERT_TRUE(other.has_value());
  // Finds the taker's place held and returns without starting a runner. The join after it would
  // expose one started by mistake.
  other->take_up_jobs();
  other->wait_for_job_runners();
  EXPECT_EQ(stored(left.id).status, JobStatus::Queued);
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(HubJobsTest, OpeningAHubTakesNothingUp) {
  // A job left queued and one left running after its provider had it, as a stopped program
  // leaves them.
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());
  AsyncJob queued = submit(request("fal", "fal-ai/flux/dev", "never started"));
  AsyncJob running = submit(request("fal", "fal-ai/flux/dev", "with its provider"));
  for (auto* j : {&queued, &running}) {
    j->status = JobStatus::Queued;
    ASSERT_TRUE(with_store([&](auto& s) { return s.update_job(*j); }).has_value());
  }
  ASSERT_TRUE(hub->set_job_running(running.id, 0.5f).has_value());
  events.reset();
  hub.reset();
  // Booking the jobs may have created the lock file. It is removed so that its absence at the end
  // shows that the reader did not create it.
  fs::remove(root / ".orvane.jobs.lock");
  const AsyncJob queued_before = with_store_of_closed_project(queued.id);
  const AsyncJob running_before = with_store_of_closed_project(running.id);

  // Opened and read, as a program that only prints the project does.
  {
    // The inner scope closes this hub before the jobs are compared, so anything that closing might
    // write would be seen as well.
    auto reader = open_hub();
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->project_snapshot().has_value());
    reader->wait_for_job_runners();
  }

  // Compares the whole job, not just its status, so a changed progress or error text would fail
  // the test too.
  EXPECT_EQ(with_store_of_closed_project(queued.id), queued_before);
  EXPECT_EQ(with_store_of_closed_project(running.id), running_before);
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_EQ(counting_keys.reads, 0);
  EXPECT_FALSE(fs::exists(root / ".orvane.jobs.lock"));
}

TEST_F(HubJobsTest, TakeUpPassesOverJobsThatRunnersStillHold) {
  // Two submissions that the provider holds until the test lets each go: both runners are
  // mid-request, their jobs "running" past the first progress, with no request id yet.
  struct Gate {
    // Declared before the future, because members are initialised in this order and the future is
    // taken from the promise.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  // Both entries are created before the routes exist. Afterwards the handlers only look them up
  // with at(), so the map does not change while several threads use it.
  auto gates = std::make_shared<std::map<std::string, Gate>>();
  (*gates)["first"];
  (*gates)["second"];
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto submits = std::make_shared<std::atomic<int>>(0);
  env.server.route_prefix("POST", "queue.fal.run", "/acme/held-", [gates, arrived, submits](const HttpRequest& r) {
    // Takes what follows the prefix: "/acme/held-first" gives "first", which is both the gate's
    // name and the request id in the reply.
    std::string which = r.path.substr(std::string("/acme/held-").size());
    ++*submits;
    ++*arrived;
    // Bounded so that the handler ends even when the test stops early and no gate is opened.
    gates->at(which).opened.wait_for(std::chrono::seconds(40));
    return HttpReply::json(200, {{"request_id", which}, {"status", "COMPLETED"}});
  });
  env.server.route_prefix("GET", "queue.fal.run", "/acme/", [](const HttpRequest& r) {
    // The 10 is the length of "/requests/". From "/acme/held-first/requests/first/status" this
    // leaves "first/status", and the next line cuts it to "first".
    std::string id = r.path.substr(r.path.find("/requests/") + 10);
    id = id.substr(0, id.find('/'));
    return HttpReply::json(200, {{"status", "COMPLETED"},
                                 {"images", {{{"url", "https://v3.fal.media/files/" + id + ".png"}}}}});
  });
  AsyncJob first = submit(request("fal", "acme/held-first", "p"));
  AsyncJob second = submit(request("fal", "acme/held-second", "p"));
  // Waits up to 20 s, 400 rounds of 50 ms, until both submissions are in the server's hands.
  for (int i = 0; i < 400 && *arrived < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(*arrived, 2);
  // Past the first progress and without a request id, a job that no runner held would be failed as
  // interrupted. The runner's lock is what keeps the take-up from doing so here.
  ASSERT_GT(stored(first.id).progress, MultiAgentHub::kFirstRunningProgress);

  // Another hub in this same process takes the project's jobs up while both runners work.
  auto taker = open_hub();
  ASSERT_TRUE(taker.has_value());
  taker->take_up_jobs();
  EXPECT_EQ(stored(first.id).status, JobStatus::Running);
  EXPECT_EQ(stored(second.id).status, JobStatus::Running);

  // One runner ends; closing its lock leaves the other's held.
  (*gates)["first"].open.set_value();
  // The job is read from the store because joining the hub's runners would wait for the second one
  // too, which is still held at its gate.
  for (int i = 0; i < 400 && stored(first.id).status == JobStatus::Running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored(first.id).status, JobStatus::Completed) << stored(first.id).error_message.value_or("");
  // Tried again now that one runner has closed its lock. With classic POSIX record locks, closing
  // any descriptor of a file drops all of the process's locks on it, which would make the second
  // job look abandoned.
  taker->take_up_jobs();
  EXPECT_EQ(stored(second.id).status, JobStatus::Running);

  (*gates)["second"].open.set_value();
  hub->wait_for_job_runners();
  taker->wait_for_job_runners();
  for (const auto& id : {first.id, second.id}) {
    AsyncJob job = stored(id);
    EXPECT_EQ(job.status, JobStatus::Completed) << job.error_message.value_or("");
    EXPECT_TRUE(job.output_media_id.has_value());
  }
  // One submission for each job: neither take-up sent anything again.
  EXPECT_EQ(*submits, 2);
  EXPECT_EQ(with_store([](auto& s) { return s.list_media_newest_first()->size(); }), 2u);
}

// ---- Jobs left behind while a program serves the project ----

TEST_F(HubJobsTest, AJobLeftBehindBesideAnOpenTakerIsTakenUpAtItsNextTry) {
  events.reset();
  hub.reset();
  // A period of 200 ms makes the next try come soon enough for the test; the default would add up
  // to 10 s.
  auto taker = open_hub(1000, std::chrono::milliseconds(200));
  ASSERT_TRUE(taker.has_value());
  hub.emplace(std::move(*taker));
  // There is nothing to take up yet. The call makes this hub the taker, which keeps trying from
  // then on.
  hub->take_up_jobs();

  AsyncJob left = leave_queued_job("left while the taker was open");
  // Polls the store instead of joining the runners, because a join could return before the next
  // try has started one.
  AsyncJob job = settled(left.id);
  EXPECT_EQ(job.status, JobStatus::Completed) << job.error_message.value_or("");
  EXPECT_TRUE(job.output_media_id.has_value());
}

TEST_F(HubJobsTest, WhenTheTakerGoesAnotherOpenHubTakesItsPlace) {
  hub->take_up_jobs();
  // The short period goes to the waiting hub, which has to notice soon that the taker's place is
  // free.
  auto other = open_hub(1000, std::chrono::milliseconds(200));
  ASSERT_TRUE(other.has_value());
  other->take_up_jobs();  // not the taker: the fixture's hub is

  AsyncJob left = leave_queued_job("left behind");
  events.reset();
  hub.reset();  // the taker ends; its next try comes only after 10 s

  // The fixture's hub is gone, so the job is read through a store opened here. The other hub has
  // the project open at the same time and runs the job.
  auto store = storage::ProjectStore::open(root);
  ASSERT_TRUE(store.has_value());
  std::optional<AsyncJob> job;
  for (int i = 0; i < 600; ++i) {
    job = **store->get_job(left.id);
    if (job->status != JobStatus::Queued && job->status != JobStatus::Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(job->status, JobStatus::Completed) << job->error_message.value_or("");
}

TEST_F(HubJobsTest, ATakeUpThatCannotListTheJobsLetsTheTakersPlaceGo) {
  AsyncJob left = leave_queued_job("left behind");
  // Renaming the table makes listing the jobs fail while its rows survive. It gets its name back
  // before the second hub tries.
  ASSERT_TRUE(with_store([](auto& s) { return s.conn().execute("ALTER TABLE async_jobs RENAME TO jobs_away"); }));
  hub->take_up_jobs();
  ASSERT_TRUE(with_store([](auto& s) { return s.conn().execute("ALTER TABLE jobs_away RENAME TO async_jobs"); }));

  auto other = open_hub();
  ASSERT_TRUE(other.has_value());
  // The first hub is still open. If its failed try had kept the taker's place, this call would do
  // nothing and the job would stay queued.
  other->take_up_jobs();
  other->wait_for_job_runners();
  AsyncJob job = stored(left.id);
  EXPECT_EQ(job.status, JobStatus::Completed) << job.error_message.value_or("");
}

// ---- A job lock that cannot be taken ----

TEST_F(HubJobsTest, AJobWhoseLockCannotBeTakenFailsNamingTheLockFileAndSendsNothing) {
  AsyncJob left = leave_queued_job("p");
  // Blocked only after the job is stored, since booking a job needs the lock file too and would be
  // refused.
  const fs::path lock = block_the_lock_file();

  // As the command that queued it hands it on.
  hub->maybe_spawn_queued_job(json::to_value(stored(left.id)));
  hub->wait_for_job_runners();

  AsyncJob job = stored(left.id);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_THAT(job.error_message.value_or(""), HasSubstr(lock.string()));
  EXPECT_THAT(job.error_message.value_or(""), HasSubstr("not sent"));
  EXPECT_TRUE(env.server.requests().empty());
  // The lock is tried before the key is looked up, so a job that cannot run does not bother the
  // user with an unlock prompt.
  EXPECT_EQ(counting_keys.reads, 0);
}

TEST_F(HubJobsTest, CommandsThatBookJobsAreRefusedWhenTheLockFileCannotBeLocked) {
  hub->register_agent("agent-a");
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());
  // Booked while the lock file still works, so that there is a job to approve once it is blocked.
  AsyncJob waiting = submit(request("fal", "fal-ai/flux/dev", "awaiting approval"));
  const fs::path lock = block_the_lock_file();
  const size_t jobs_before = job_count();

  cmd::SubmitAsyncJob direct;
  direct.provider_id = "fal";
  direct.model_id = "fal-ai/flux/dev";
  direct.prompt = "p";
  direct.quoted_cost_usd = 0.1;
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> run;  // the refusal's text, none when it ran
  };
  // Returns the refusal's text, or nothing when the command ran. The loop below treats an empty
  // result as the failure.
  auto refusal = [](const CoreResult<CommandOutcome>& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().display();
  };
  // Approval is among the cases because it queues a waiting job and so needs a runner just as a
  // new submission does.
  const std::vector<Case> cases{
      {"agent's request", [&]() -> std::optional<std::string> {
         auto r = hub->submit_generation_job("agent-a", request("fal", "fal-ai/flux/dev", "p"));
         if (r) return std::nullopt;
         return r.error().message;
       }},
      {"agent's submit command", [&] { return refusal(hub->execute_agent_command("agent-a", direct)); }},
      {"human's submit command", [&] { return refusal(hub->execute_human_command(direct)); }},
      {"approval", [&] { return refusal(hub->execute_human_command(cmd::ApproveJob{waiting.id, std::nullopt})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> text = c.run();
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(*text, HasSubstr(lock.string()));
    EXPECT_THAT(*text, HasSubstr("not run"));
  }
  hub->wait_for_job_runners();
  // Compared with the count before the refusals, which includes the waiting job: the refusal comes
  // before anything is booked, not after.
  EXPECT_EQ(job_count(), jobs_before);
  EXPECT_EQ(stored(waiting.id).status, JobStatus::PendingApproval);
  EXPECT_TRUE(env.server.requests().empty());
  // The agent is not left "running" a command that never ran.
  ASSERT_EQ(hub->list_agents().size(), 1u);
  EXPECT_EQ(hub->list_agents()[0].status, "idle");
  // Commands that book no job still run.
  EXPECT_TRUE(hub->execute_agent_command("agent-a", cmd::CreateTimeline{"B-roll"}).has_value());
}

// ---- What starts a runner ----

TEST_F(HubJobsTest, OnlyQueuedJobsStartRunners) {
  ASSERT_TRUE(hub->execute_agent_command("agent-a", cmd::CreateTimeline{"B-roll"}).has_value());
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());

  AsyncJob pending = submit(request("fal", "fal-ai/flux/dev", "p"));
  EXPECT_EQ(pending.status, JobStatus::PendingApproval);
  hub->wait_for_job_runners();
  EXPECT_EQ(stored(pending.id).status, JobStatus::PendingApproval);
  EXPECT_TRUE(env.server.requests().empty());

  // Cancelling a waiting job starts nothing either.
  AsyncJob other = submit(request("fal", "fal-ai/flux/dev", "q"));
  ASSERT_TRUE(hub->execute_human_command(cmd::CancelJob{other.id}).has_value());
  hub->wait_for_job_runners();
  EXPECT_TRUE(env.server.requests().empty());

  // Approval queues the job, and its runner starts.
  ASSERT_TRUE(hub->execute_human_command(cmd::ApproveJob{pending.id, std::nullopt}).has_value());
  hub->wait_for_job_runners();
  EXPECT_EQ(stored(pending.id).status, JobStatus::Completed);
  EXPECT_EQ(stored(other.id).status, JobStatus::Cancelled);
  // One submission although two jobs were booked: the approved one was sent, the cancelled one was
  // not.
  size_t submits = 0;
  for (const auto& r : env.server.requests())
    if (r.method == "POST" && r.host() == "queue.fal.run") ++submits;
  EXPECT_EQ(submits, 1u);
}

// ---- Refused requests store nothing ----

TEST_F(HubJobsTest, RefusedRequestsStoreNothing) {
  cmd::SetProjectSettings budget;
  // A budget of 1.0 leaves room for the default cost of 0.25, so the other cases are refused for
  // their own reasons and only the request for 5.0 exceeds it.
  budget.budget_usd = commands::BudgetChange::set(1.0);
  ASSERT_TRUE(hub->execute_human_command(budget).has_value());
  GenerationRequest driven = request("fal", "fal-ai/flux/dev", "p");
  driven.driven_by_3d = true;
  struct Case {
    const char* name;
    GenerationRequest request;
    std::string expected;
  };
  // The case without a prompt has two that do not count: one of blanks only, and an input field
  // holding the number 5 instead of a text.
  const std::vector<Case> cases{
      {"unknown pack", request("acme", "m", "p"), "Provider 'acme' not found"},
      {"previs gate", driven,
       "Previs gate (R55): cannot quote or run a 3D-driven video render until the Director has viewed the 3D "
       "previs."},
      {"no prompt anywhere", request("fal", "fal-ai/flux/dev", "  ", {{"prompt", 5}}),
       "Model 'fal-ai/flux/dev' on 'FAL' requires input field 'prompt' (refusing without silently swapping models "
       "— R55)."},
      {"unapproved local server", request("comfyui-local", "g", "p"),
       "Local provider 'comfyui-local' requires explicit user approval before use"},
      {"over budget", request("fal", "fal-ai/flux/dev", "p", json::Value::object(), 5.0),
       CoreError::budget_exceeded(5.0, 1.0).display()},
  };
  for (const auto& c : cases) {
    auto out = hub->submit_generation_job("agent-a", c.request);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message, c.expected) << c.name;
  }
  // Joins whatever a refused request might have started by mistake, so that the two checks below
  // cannot pass too early.
  hub->wait_for_job_runners();
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(env.server.requests().empty());

  // With the previs viewed, the same 3D-driven request is booked.
  hub->scene_3d().lock()->previs_seen = true;
  EXPECT_TRUE(hub->submit_generation_job("agent-a", driven).has_value());
  hub->wait_for_job_runners();
}

TEST_F(HubJobsTest, ProgressIsKeptBelowOneUntilCompletion) {
  // A job waiting for approval has no runner that could write at the same time.
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  ASSERT_TRUE(hub->execute_human_command(review).has_value());
  AsyncJob job = submit(request("fal", "fal-ai/flux/dev", "p"));
  ASSERT_EQ(job.status, JobStatus::PendingApproval);
  // Values are clamped to the range from 0.0 to 0.99: 1.2 becomes 0.99 and -0.3 becomes 0.0. This
  // leaves 1.0 to mean "completed". The second call also shows that a lower value than the stored
  // one is accepted, so keeping progress from going back is up to the runner.
  EXPECT_EQ(hub->set_job_running(job.id, 1.2f)->progress, 0.99f);
  EXPECT_EQ(hub->set_job_running(job.id, -0.3f)->progress, 0.0f);
  EXPECT_EQ(stored(job.id).status, JobStatus::Running);
  ASSERT_TRUE(hub->fail_async_job(job.id, "gave up").has_value());
  // A finished job takes no more reports.
  EXPECT_FALSE(hub->set_job_running(job.id, 0.5f).has_value());
  EXPECT_EQ(stored(job.id).error_message, "gave up");
}

// ---- The tool ----

TEST_F(HubJobsTest, SubmitGenerationJobToolThroughTheRequestHandler) {
  auto call = [&](json::Value arguments) {
    json::Value params = {{"name", "submit_generation_job"}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "agent-t", 9, "tools/call", std::move(params));
    // A tool that refuses is not a protocol error: the reply has a result with "isError" set and
    // the reason as its text. That is why this check holds for the failing calls too.
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(json::Value());
  };
  auto text = [](const json::Value& result) { return result["content"][0]["text"].get<std::string>(); };

  auto missing = call({{"model_id", "m"}, {"inputs", json::Value::object()}, {"quoted_cost_usd", 0}});
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(text(missing), "Invalid generation request: missing field `provider_id`");

  auto unknown = call({{"provider_id", "nope"}, {"model_id", "m"}, {"inputs", {}}, {"quoted_cost_usd", 0.1}});
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(text(unknown), "Provider 'nope' not found");

  auto ok = call({{"provider_id", "fal"},
                  {"model_id", "fal-ai/flux/dev"},
                  {"prompt", "a red fox"},
                  {"inputs", {{"num_images", 1}}},
                  {"quoted_cost_usd", 0.03}});
  // On success the field is left out instead of being set to false, so its presence is what is
  // checked.
  ASSERT_FALSE(ok.contains("isError")) << text(ok);
  auto outcome = json::parse_value(text(ok));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(text(ok), HasSubstr("\n"));  // pretty JSON
  // The text is written at booking, so it says "queued" even if the runner has already moved on.
  EXPECT_EQ((*outcome)["data"]["status"], "queued");
  // The requester comes from the agent name given to the handler, not from the tool's arguments.
  EXPECT_EQ((*outcome)["data"]["requested_by"], json::to_value(Actor::agent("agent-t")));
  EXPECT_TRUE((*outcome).contains("history_entry_id"));
  EXPECT_THAT((*outcome)["summary"].get<std::string>(), StartsWith("Submitted async job "));
  hub->wait_for_job_runners();
  EXPECT_EQ(stored(ids::JobId((*outcome)["data"]["id"].get<std::string>())).status, JobStatus::Completed);
}

}  // namespace
}  // namespace ov_hub_test
