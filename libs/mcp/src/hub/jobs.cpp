// The hub's side of generation jobs: booking an agent's request, starting a runner for every
// job that comes out of a command queued, and the runner itself, which runs the job against
// its provider and writes each change of the job's state through the engine.
//
// Runners are threads owned by the hub's runner registry. Each holds a copy of the hub
// without a share of the registry, so the registry goes with the last copy held by anyone
// else; it then asks its runners to stop and joins them. A stopped runner leaves its job
// as last written ("queued" or "running").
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

#include "ov/mcp/hub.hpp"
#include "ov/providers/executor/job.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace model = ov_core::model;
namespace cmd = ov_core::commands::cmd;
namespace executor = ov_providers::executor;
using ov_core::CoreResult;

class JobRunners {
 public:
  JobRunners() = default;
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
  void start(Body body) {
    std::lock_guard lock(mutex_);
    // Runners that have ended are joined here, so a long session does not pile them up.
    std::erase_if(runners_, [](const std::unique_ptr<Runner>& r) {
      if (!r->done.load(std::memory_order_acquire)) return false;
      r->thread.join();
      return true;
    });
    auto runner = std::make_unique<Runner>();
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
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  std::mutex mutex_;
  std::vector<std::unique_ptr<Runner>> runners_;
};

std::shared_ptr<JobRunners> MultiAgentHub::new_job_runners() { return std::make_shared<JobRunners>(); }

void MultiAgentHub::maybe_spawn_queued_job(const json::Value& data) {
  auto job = json::from_value<model::AsyncJob>(data);
  if (!job || job->status != model::JobStatus::Queued) return;
  // A runner's own copy of the hub never starts runners, so it holds no registry.
  if (!runners_) return;
  MultiAgentHub handle = *this;
  handle.runners_.reset();
  runners_->start([handle = std::move(handle), job = std::move(*job)](std::stop_token stop) mutable {
    handle.run_queued_job_in_background(std::move(job), stop);
  });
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

void MultiAgentHub::run_queued_job_in_background(model::AsyncJob job, std::stop_token stop) {
  std::optional<ov_provider_spec::ProviderPack> pack;
  bool approved = false;
  // A poisoned registry is no reason to stop the program here: the job just fails.
  if (auto manager = providers_->lock_unpoisoned()) {
    if (const auto* found = (*manager)->get_pack(job.provider_id)) pack = *found;
    approved = (*manager)->is_local_approved(job.provider_id);
  }
  if (!pack) {
    (void)fail_async_job(job.id, fmt::format("Provider '{}' is not installed.", job.provider_id));
    return;
  }

  // A local server takes no key: the keychain is not even asked.
  std::optional<std::string> key;
  if (pack->kind != ov_provider_spec::ProviderKind::LocalServer)
    key = ov_providers::keychain::get_provider_key(key_store(), job.provider_id);

  (void)set_job_running(job.id, 0.05f);

  executor::RemoteRefCallback on_remote_ref = [engine = engine_, id = job.id](const std::string& request_id,
                                                                             const std::string& status_url) {
    auto guard = engine->lock();
    (void)guard->set_job_remote_ref(id, request_id, status_url);
  };
  executor::ProgressCallback on_progress = [hub = *this, id = job.id](float progress) mutable {
    (void)hub.set_job_running(id, progress);
  };

  executor::JobSettings settings;
  settings.curl = options_->curl;
  settings.poll_wait_divisor = options_->job_poll_wait_divisor;
  settings.stop = stop;
  auto output = executor::execute_provider_job(job.id.str(), job.model_id, job.prompt_as_sent, job.inputs_json, *pack,
                                               key, project_root_, approved, on_remote_ref, on_progress, settings);
  if (output) {
    (void)complete_async_job(job.id, std::move(output->rel_path), output->kind,
                             fmt::format("{} · {}", pack->display_name, job.model_id));
  } else if (!stop.stop_requested()) {
    // A run cut short by the hub closing is not the provider's failure: the job stays as it was.
    (void)fail_async_job(job.id, std::move(output.error()));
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
