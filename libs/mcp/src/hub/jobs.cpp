// The hub's side of generation jobs: booking an agent's request, starting a runner for every
// job that comes out of a command queued, and the runner itself, which runs the job against
// its provider and writes each change of the job's state through the engine.
//
// Runners are threads owned by the hub's runner registry. Each holds a copy of the hub
// without a share of the registry, so the registry goes with the last copy held by anyone
// else; it then asks its runners to stop and joins them. A stopped runner leaves its job
// as last written ("queued" or "running"); the next hub to open the project takes such jobs
// up again. A cancelled job's runner is stopped at once: its curl is killed and no file of
// the job stays behind.
#include <sys/file.h>
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/core/sys/unique_fd.hpp"
#include "ov/providers/executor/job.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace model = ov_core::model;
namespace cmd = ov_core::commands::cmd;
namespace executor = ov_providers::executor;
using ov_core::CoreResult;

class JobRunners {
 public:
  explicit JobRunners(const std::filesystem::path& project_root) {
    // One program at a time runs a project's jobs: the one that holds this lock. Another
    // program open on the same project leaves them alone.
    const std::filesystem::path lock_path = project_root / ".orvane.jobs.lock";
    ov_core::sys::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) owner_lock_ = std::move(fd);
  }

  // Whether this registry holds the project's job lock.
  bool owns_jobs() const { return static_cast<bool>(owner_lock_); }
  JobRunners(const JobRunners&) = delete;
  JobRunners& operator=(const JobRunners&) = delete;

  ~JobRunners() {
    std::vector<std::unique_ptr<Runner>> runners;
    {
      std::lock_guard lock(mutex_);
      runners.swap(runners_);
    }
    // Every runner hears the stop before the first join, so they wind down together.
    for (auto& r : runners) r->thread.request_stop();
    for (auto& r : runners) r->thread.join();
  }

  template <class Body>
  void start(std::string job_id, Body body) {
    std::lock_guard lock(mutex_);
    // Runners that have ended are joined here, so a long session does not pile them up.
    std::erase_if(runners_, [](const std::unique_ptr<Runner>& r) {
      if (!r->done.load(std::memory_order_acquire)) return false;
      r->thread.join();
      return true;
    });
    auto runner = std::make_unique<Runner>();
    runner->job_id = std::move(job_id);
    Runner* self = runner.get();
    try {
      runner->thread = std::jthread([self, body = std::move(body)](std::stop_token stop) mutable {
        body(stop);
        self->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::fflush(nullptr);
      std::_Exit(101);
    }
    runners_.push_back(std::move(runner));
  }

  // Asks the runner of the job, if any, to stop.
  void stop(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    for (auto& r : runners_)
      if (r->job_id == job_id) r->thread.request_stop();
  }

  void join_all() {
    std::vector<std::unique_ptr<Runner>> runners;
    {
      std::lock_guard lock(mutex_);
      runners.swap(runners_);
    }
    for (auto& r : runners) r->thread.join();
  }

 private:
  struct Runner {
    std::string job_id;
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  std::mutex mutex_;
  std::vector<std::unique_ptr<Runner>> runners_;
  ov_core::sys::UniqueFd owner_lock_;  // released last
};

std::shared_ptr<JobRunners> MultiAgentHub::new_job_runners(const std::filesystem::path& project_root) {
  return std::make_shared<JobRunners>(project_root);
}

void MultiAgentHub::maybe_spawn_queued_job(const json::Value& data) {
  auto job = json::from_value<model::AsyncJob>(data);
  if (!job) return;
  log_debug("job {} {} ({} / {})", job->id.str(), json::enum_name(job->status), job->provider_id, job->model_id);
  // A runner's own copy of the hub never starts runners, so it holds no registry.
  if (!runners_) return;
  if (job->status == model::JobStatus::Cancelled) {
    runners_->stop(job->id.str());
    return;
  }
  if (job->status != model::JobStatus::Queued) return;
  start_runner(std::move(*job), false);
}

void MultiAgentHub::start_runner(model::AsyncJob job, bool resume) {
  MultiAgentHub handle = *this;
  handle.runners_.reset();
  std::string id = job.id.str();
  runners_->start(std::move(id), [handle = std::move(handle), job = std::move(job), resume](std::stop_token stop) mutable {
    if (resume) handle.resume_job_in_background(std::move(job), stop);
    else handle.run_queued_job_in_background(std::move(job), stop);
  });
}

void MultiAgentHub::take_up_interrupted_jobs() {
  if (!runners_ || !runners_->owns_jobs()) return;
  CoreResult<std::vector<model::AsyncJob>> jobs = [&] {
    auto engine = engine_->lock();
    return engine->store().list_jobs();
  }();
  if (!jobs) return;
  // Oldest first, as they were submitted.
  for (auto it = jobs->rbegin(); it != jobs->rend(); ++it) {
    model::AsyncJob& job = *it;
    if (job.status == model::JobStatus::Queued) {
      start_runner(std::move(job), false);
    } else if (job.status == model::JobStatus::Running) {
      if (job.external_request_id && job.status_url) {
        start_runner(std::move(job), true);
      } else if (job.progress <= kFirstRunningProgress) {
        // Stopped before its run began: nothing reached the provider.
        start_runner(std::move(job), false);
      } else {
        (void)fail_async_job(job.id, std::string(kInterruptedJobText));
      }
    }
  }
}

void MultiAgentHub::wait_for_job_runners() {
  if (runners_) runners_->join_all();
}

std::expected<json::Value, std::string> MultiAgentHub::submit_generation_job(
    std::string_view agent_id, const ov_providers::runner::GenerationRequest& request) {
  ov_provider_spec::ProviderPack pack;
  bool approved = false;
  {
    auto manager = providers_->lock();
    const auto* found = manager->get_pack(request.provider_id);
    if (found == nullptr) return std::unexpected(fmt::format("Provider '{}' not found", request.provider_id));
    pack = *found;
    approved = manager->is_local_approved(request.provider_id);
  }
  bool previs_seen = false;
  {
    auto scene = scene_3d_->lock();
    previs_seen = scene->previs_seen;
  }
  static const std::vector<std::string> kRequiredFields{"prompt"};
  if (auto refused =
          ov_providers::runner::validate_generation_preflight(pack, request, kRequiredFields, previs_seen, approved))
    return std::unexpected(std::move(*refused));

  cmd::SubmitAsyncJob command;
  command.node_id = std::nullopt;
  command.provider_id = request.provider_id;
  command.model_id = request.model_id;
  command.prompt = request.prompt;
  command.inputs = request.inputs;
  command.quoted_cost_usd = request.quoted_cost_usd;
  auto outcome = execute_agent_command(agent_id, std::move(command), std::nullopt);
  if (!outcome) return std::unexpected(outcome.error().display());
  return outcome->to_json();
}

namespace {

// The pack and the local approval of a provider id, read under the providers lock; a poisoned
// registry is no reason to stop the program here: the job just fails.
std::pair<std::optional<ov_provider_spec::ProviderPack>, bool> pack_of(MultiAgentHub::ProvidersLock& providers,
                                                                        const std::string& provider_id) {
  std::optional<ov_provider_spec::ProviderPack> pack;
  bool approved = false;
  if (auto manager = providers.lock_unpoisoned()) {
    if (const auto* found = (*manager)->get_pack(provider_id)) pack = *found;
    approved = (*manager)->is_local_approved(provider_id);
  }
  return {std::move(pack), approved};
}

}  // namespace

bool MultiAgentHub::job_is_cancelled(const ov_core::ids::JobId& id) {
  auto engine = engine_->lock();
  auto job = engine->store().get_job(id);
  return job && *job && (*job)->status == model::JobStatus::Cancelled;
}

void MultiAgentHub::run_queued_job_in_background(model::AsyncJob job, std::stop_token stop) {
  run_job(std::move(job), false, stop);
}

void MultiAgentHub::resume_job_in_background(model::AsyncJob job, std::stop_token stop) {
  run_job(std::move(job), true, stop);
}

void MultiAgentHub::run_job(model::AsyncJob job, bool resume, std::stop_token stop) {
  auto [pack, approved] = pack_of(*providers_, job.provider_id);
  if (!pack) {
    log_debug("job {} failed: provider {} is not installed", job.id.str(), job.provider_id);
    (void)fail_async_job(job.id, fmt::format("Provider '{}' is not installed.", job.provider_id));
    return;
  }

  // A local server takes no key: the keychain is not even asked.
  std::optional<std::string> key;
  if (pack->kind != ov_provider_spec::ProviderKind::LocalServer)
    key = ov_providers::keychain::get_provider_key(key_store(), job.provider_id);

  // A job cancelled before its run began (here or by another program) sends nothing.
  if (!resume && !set_job_running(job.id, kFirstRunningProgress) && job_is_cancelled(job.id)) return;
  if (stop.stop_requested()) return;
  log_debug("job {} running", job.id.str());

  // The run stops when the hub closes, and when the job is cancelled: here (the cancel
  // stops this thread) or by another program, which the next progress report finds out.
  std::stop_source run_stop;
  std::stop_callback forward(stop, [&run_stop] { run_stop.request_stop(); });

  executor::RemoteRefCallback on_remote_ref = [engine = engine_, id = job.id](const std::string& request_id,
                                                                             const std::string& status_url) {
    auto guard = engine->lock();
    (void)guard->set_job_remote_ref(id, request_id, status_url);
  };
  executor::ProgressCallback on_progress = [hub = *this, id = job.id, &run_stop](float progress) mutable {
    if (!hub.set_job_running(id, progress) && hub.job_is_cancelled(id)) run_stop.request_stop();
  };

  executor::JobSettings settings;
  settings.curl = options_->curl;
  settings.poll_wait_divisor = options_->job_poll_wait_divisor;
  settings.stop = run_stop.get_token();
  auto output = resume ? executor::resume_queue_job(job.id.str(), job.model_id, *pack, key, project_root_, approved,
                                                    *job.external_request_id, *job.status_url, on_progress, settings)
                       : executor::execute_provider_job(job.id.str(), job.model_id, job.prompt_as_sent,
                                                        job.inputs_json, *pack, key, project_root_, approved,
                                                        on_remote_ref, on_progress, settings);
  if (output) {
    log_debug("job {} completed into {}", job.id.str(), output->rel_path);
    auto done = complete_async_job(job.id, output->rel_path, output->kind,
                                   fmt::format("{} · {}", pack->display_name, job.model_id));
    // A result that came in after the cancel is not kept.
    if (!done && job_is_cancelled(job.id)) {
      std::error_code ignored;
      std::filesystem::remove(output->abs_path, ignored);
    }
  } else if (!stop.stop_requested()) {
    log_debug("job {} failed: {}", job.id.str(), output.error());
    // A run cut short by the hub closing is not the provider's failure: the job stays as it
    // was, for the next open to take up. A cancelled job refuses the failure and stays so.
    (void)fail_async_job(job.id, std::move(output.error()));
  } else {
    log_debug("job {} stopped as the project closed", job.id.str());
  }
}

CoreResult<model::AsyncJob> MultiAgentHub::set_job_running(const ov_core::ids::JobId& id, float progress) {
  auto engine = engine_->lock();
  return engine->set_job_running(id, progress);
}

CoreResult<model::AsyncJob> MultiAgentHub::complete_async_job(const ov_core::ids::JobId& id, std::string rel_path,
                                                             model::MediaKind kind,
                                                             std::optional<std::string> batch_label) {
  auto engine = engine_->lock();
  return engine->complete_async_job(id, std::move(rel_path), kind, std::move(batch_label));
}

CoreResult<model::AsyncJob> MultiAgentHub::fail_async_job(const ov_core::ids::JobId& id, std::string message) {
  auto engine = engine_->lock();
  return engine->fail_async_job(id, std::move(message));
}

}  // namespace ov_mcp::hub
