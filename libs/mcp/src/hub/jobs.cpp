// The hub's side of generation jobs: booking an agent's request, starting a runner for every
// job that comes out of a command queued, and the runner itself, which runs the job against
// its provider and writes each change of the job's state through the engine.
//
// Runners are threads owned by the hub's runner registry. Each holds a copy of the hub
// without a share of the registry, so the registry goes with the last copy held by anyone
// else; it then asks its runners to stop and joins them. A stopped runner leaves its job
// as last written ("queued" or "running"); a program that serves the project takes such
// jobs up when it opens it and every few seconds after, unless a living program still runs
// them. A job that its provider gave a request id resumes by that id, never sent twice. A
// cancelled job's runner is stopped at once: its curl is killed and no file of the job stays
// behind.
//
// A job's result is named before its record commits and stays locked until then, so that a
// program killed in between leaves a file that no record names and no writer holds: the next
// opening's sweep removes it, or the run that resumes the job adopts it.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/kill_point.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/executor/job.hpp"
#include "ov/providers/executor/leftovers.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace model = ov_core::model;
namespace cmd = ov_core::commands::cmd;
namespace executor = ov_providers::executor;
using ov_core::CoreResult;
using ov_core::sys::UniqueFd;

namespace {

// Which program runs which job is told by locks on one file in the project folder. They are
// open-file-description locks: each belongs to one open of the file, not to the process, so
// two runners of one program, or a runner and the take-up of the same program, exclude each
// other, and closing one descriptor drops only what was locked through it. The system drops
// them when the program ends, however it ends. The file itself stays, empty.
constexpr std::string_view kJobLockFileName = ".orvane.jobs.lock";
// Held by the one program that takes up the jobs others left behind.
constexpr off_t kTakerByte = 0;
// Shared while a command that can queue a job runs and its runner takes the job's lock;
// exclusive while jobs are taken up. So take-up never finds a job that a living program has
// just queued but whose runner does not hold it yet.
constexpr off_t kBookingByte = 1;
// From here on one byte per job, held by the job's runner for as long as it runs.
constexpr off_t kFirstJobByte = 2;

// The job's byte: a 62-bit hash of its id (FNV-1a) past the fixed ones.
off_t job_byte(std::string_view job_id) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : job_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return kFirstJobByte + static_cast<off_t>(h >> 2);
}

std::filesystem::path job_lock_path(const std::filesystem::path& project_root) {
  return project_root / kJobLockFileName;
}

// One byte of the lock file locked through a descriptor of its own, which holds the lock until
// it is closed. An empty descriptor when the byte is held through another one (only without
// `wait`); the system's reason when the file cannot be opened or locked at all, which says
// nothing about who holds the byte.
std::expected<UniqueFd, std::string> lock_byte(const std::filesystem::path& project_root, off_t byte, short type,
                                               bool wait) {
  const std::filesystem::path path = job_lock_path(project_root);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(std::generic_category().message(errno));
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  int r = 0;
  do r = ::fcntl(fd.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  if (!wait && (errno == EAGAIN || errno == EACCES)) return UniqueFd{};
  return std::unexpected(std::generic_category().message(errno));
}

// Why a job is not run when its lock cannot be taken: without it, another program that finds
// the job could send it as well, and the provider would be paid twice.
std::string unlockable_job_text(const std::filesystem::path& project_root, std::string_view reason) {
  return fmt::format(
      "The job lock file {} could not be locked ({}), so the job was not sent: without its lock another program "
      "could send it too.",
      job_lock_path(project_root).string(), reason);
}

}  // namespace

class JobRunners {
 public:
  explicit JobRunners(std::filesystem::path project_root) : project_root_(std::move(project_root)) {}

  // Makes this registry the project's taker of jobs left behind, if no other program (or
  // other hub of this one) is; whether it is.
  bool take_jobs() {
    std::lock_guard lock(mutex_);
    if (!taker_lock_) {
      auto taken = lock_byte(project_root_, kTakerByte, F_WRLCK, false);
      if (!taken) {
        log_debug("jobs left behind are not taken up: {}: {}", job_lock_path(project_root_).string(), taken.error());
        return false;
      }
      taker_lock_ = std::move(*taken);
    }
    return static_cast<bool>(taker_lock_);
  }

  // Gives the taker's place up, for whichever program tries next (this one included).
  void let_jobs_go() {
    std::lock_guard lock(mutex_);
    taker_lock_.reset();
  }

  // Calls `take_up` every `period` from a thread of its own until the registry goes; once.
  template <class TakeUp>
  void keep_taking_up(std::chrono::milliseconds period, TakeUp take_up) {
    std::lock_guard lock(mutex_);
    if (taking_up_.joinable()) return;
    try {
      taking_up_ = std::jthread([period, take_up = std::move(take_up)](std::stop_token stop) mutable {
        std::mutex m;
        std::condition_variable_any never_notified;
        for (;;) {
          {
            std::unique_lock wait(m);
            never_notified.wait_for(wait, stop, period, [] { return false; });
          }
          if (stop.stop_requested()) return;
          take_up();
        }
      });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::fflush(nullptr);
      std::_Exit(101);
    }
  }

  JobRunners(const JobRunners&) = delete;
  JobRunners& operator=(const JobRunners&) = delete;

  ~JobRunners() {
    // Take-up starts runners, so it ends first.
    std::jthread taking_up;
    {
      std::lock_guard lock(mutex_);
      taking_up.swap(taking_up_);
    }
    if (taking_up.joinable()) {
      taking_up.request_stop();
      taking_up.join();
    }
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

  const std::filesystem::path project_root_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::jthread taking_up_;
  UniqueFd taker_lock_;  // released last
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
  auto job_lock = lock_byte(project_root_, job_byte(job->id.str()), F_WRLCK, false);
  if (!job_lock) {
    log_debug("job {} not run: {}", job->id.str(), job_lock.error());
    (void)fail_async_job(job->id, unlockable_job_text(project_root_, job_lock.error()));
    return;
  }
  // Held elsewhere: a program that took the job up between its booking and here runs it.
  if (!*job_lock) return;
  start_runner(*runners_, std::move(*job), false, std::move(*job_lock));
}

CoreResult<UniqueFd> MultiAgentHub::hold_job_booking(const ov_core::Command& command) const {
  if (!std::holds_alternative<cmd::SubmitAsyncJob>(command) && !std::holds_alternative<cmd::ApproveJob>(command))
    return UniqueFd{};
  auto booking = lock_byte(project_root_, kBookingByte, F_RDLCK, true);
  if (!booking)
    return std::unexpected(ov_core::CoreError::io(fmt::format(
        "the job lock file {} could not be locked ({}), so the command was not run: without its lock another "
        "program could send the same job too",
        job_lock_path(project_root_).string(), booking.error())));
  return std::move(*booking);
}

void MultiAgentHub::start_runner(JobRunners& runners, model::AsyncJob job, bool resume, UniqueFd job_lock) {
  MultiAgentHub handle = *this;
  handle.runners_.reset();
  std::string id = job.id.str();
  runners.start(std::move(id), [handle = std::move(handle), job = std::move(job), resume,
                                job_lock = std::move(job_lock)](std::stop_token stop) mutable {
    if (resume) handle.resume_job_in_background(std::move(job), stop);
    else handle.run_queued_job_in_background(std::move(job), stop);
    // Held until the job's last state is written: whoever takes the lock next reads that.
    job_lock.reset();
  });
}

void MultiAgentHub::take_up_jobs() {
  if (!runners_) return;
  take_up_jobs_into(*runners_, true);
  // Jobs can be left behind at any time while this program serves the project: by a program
  // that ends between booking a job and its runner holding it, or one that crashes mid-run.
  // So take-up comes again now and then, and the taker's place passes to a program still
  // open when the taker ends. A try when nothing waits is one lock and one short query.
  MultiAgentHub handle = *this;
  handle.runners_.reset();
  JobRunners* runners = runners_.get();  // its take-up thread ends before it goes
  runners_->keep_taking_up(options_->job_take_up_period,
                           [handle = std::move(handle), runners]() mutable { handle.take_up_jobs_into(*runners, false); });
}

void MultiAgentHub::take_up_jobs_into(JobRunners& runners, bool wait_for_bookings) {
  if (!runners.take_jobs()) return;
  // While this is held, no job is being queued by a program whose runner does not hold it yet.
  // A later try does not wait for a booking, so that closing never waits on another program.
  auto booking = lock_byte(project_root_, kBookingByte, F_WRLCK, wait_for_bookings);
  if (!booking) {
    log_debug("jobs left behind are not taken up: {}", booking.error());
    runners.let_jobs_go();
    return;
  }
  if (!*booking) return;
  CoreResult<std::vector<model::AsyncJob>> jobs = [&] {
    auto engine = engine_->lock();
    return engine->store().list_unfinished_jobs();
  }();
  if (!jobs) {
    runners.let_jobs_go();
    return;
  }
  // Oldest first, as they were submitted.
  for (auto it = jobs->begin(); it != jobs->end(); ++it) {
    // A job whose lock is held is still run by a living program. One whose lock cannot be
    // taken at all may be too, so it is left for a later try.
    auto job_lock = lock_byte(project_root_, job_byte(it->id.str()), F_WRLCK, false);
    if (!job_lock || !*job_lock) continue;
    // The list may be older than the lock: a runner that ended meanwhile wrote its job's end
    // before letting the lock go.
    CoreResult<std::optional<model::AsyncJob>> now = [&] {
      auto engine = engine_->lock();
      return engine->store().get_job(it->id);
    }();
    if (!now || !*now) continue;
    model::AsyncJob& job = **now;
    if (job.status == model::JobStatus::Queued) {
      start_runner(runners, std::move(job), false, std::move(*job_lock));
    } else if (job.status == model::JobStatus::Running) {
      if (job.external_request_id && job.status_url) {
        start_runner(runners, std::move(job), true, std::move(*job_lock));
      } else if (job.progress <= kFirstRunningProgress) {
        // Stopped before its run began: nothing reached the provider.
        start_runner(runners, std::move(job), false, std::move(*job_lock));
      } else {
        (void)fail_async_job(job.id, std::string(kInterruptedJobText));
      }
    }
  }
}

void MultiAgentHub::wait_for_job_runners() {
  if (runners_) runners_->join_all();
}

HubResult<json::Value> MultiAgentHub::submit_generation_job(
    std::string_view agent_id, const ov_providers::runner::GenerationRequest& request) {
  ov_provider_spec::ProviderPack pack;
  bool approved = false;
  {
    auto manager = providers_->lock();
    const auto* found = manager->get_pack(request.provider_id);
    if (found == nullptr) return std::unexpected(HubError::refused(fmt::format("Provider '{}' not found", request.provider_id)));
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
    return std::unexpected(HubError::refused(std::move(*refused)));

  cmd::SubmitAsyncJob command;
  command.node_id = std::nullopt;
  command.provider_id = request.provider_id;
  command.model_id = request.model_id;
  command.prompt = request.prompt;
  command.inputs = request.inputs;
  command.quoted_cost_usd = request.quoted_cost_usd;
  auto outcome = execute_agent_command(agent_id, std::move(command), std::nullopt);
  if (!outcome) return std::unexpected(HubError::of(outcome.error()));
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

  // A local server takes no key: the keyring is not even asked. A locked keyring waits for its
  // owner to answer the unlock prompt, so the read gives up within the limit and when the hub
  // closes; closed before the key came, the job stays as it was, to be taken up again.
  std::optional<std::string> key;
  if (pack->kind != ov_provider_spec::ProviderKind::LocalServer) {
    auto read =
        ov_providers::keychain::read_provider_key(key_store(), job.provider_id, stop, options_->keyring_read_limit);
    if (stop.stop_requested()) return;
    if (!read) {
      log_debug("job {} failed: the keyring could not be read", job.id.str());
      (void)fail_async_job(job.id, "Keyring error: " + read.error());
      return;
    }
    key = std::move(*read);
  }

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
  // A job taken up was sent under its local server's approval, by a program that had it: its
  // request is followed to its end under that approval, which a program that only serves the
  // project (and this one, before its user is asked again) never holds.
  auto output = resume ? executor::resume_provider_job(job.id.str(), job.model_id, *pack, key, project_root_, true,
                                                       *job.external_request_id, *job.status_url, on_progress,
                                                       settings)
                       : executor::execute_provider_job(job.id.str(), job.model_id, job.prompt_as_sent,
                                                        job.inputs_json, *pack, key, project_root_, approved,
                                                        on_remote_ref, on_progress, settings);
  if (output) {
    // The output is on the disk, name and all, before the bin item that names it is stored,
    // and not under the engine lock. It stays locked (`output->lock`) until then.
    if (auto synced = ov_core::sys::sync_file_and_dir(output->abs_path); !synced) {
      std::error_code ignored;
      std::filesystem::remove(output->abs_path, ignored);
      output = std::unexpected(fmt::format("Failed writing output: {}", synced.error().message()));
    }
  }
  if (output) {
    ov_core::sys::kill_point("job_result_named");
    log_debug("job {} completed into {}", job.id.str(), output->rel_path);
    auto done = complete_async_job(job.id, output->rel_path, output->kind,
                                   fmt::format("{} · {}", pack->display_name, job.model_id));
    // A result that no record names is not kept: one that came in after the cancel, say. It
    // goes while its lock is held.
    if (!done) {
      std::error_code ignored;
      std::filesystem::remove(output->abs_path, ignored);
    }
    // Its record committed (or it is gone): the lock goes with `output`.
  } else if (!stop.stop_requested()) {
    log_debug("job {} failed: {}", job.id.str(), output.error());
    // A run cut short by the hub closing is not the provider's failure: the job stays as it
    // was, for the next program serving the project to take up. A cancelled job refuses the
    // failure and stays so.
    (void)fail_async_job(job.id, std::move(output.error()));
    // What an earlier run of a job taken up left is of no use once the job has ended.
    if (resume) executor::discard_job_leftovers(project_root_, job.id.str());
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
