#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "arms.hpp"
#include "ov/core/sys/paths.hpp"

namespace ov_core {

namespace {

CoreResult<model::AsyncJob> require_job(storage::ProjectStore& store, const ids::JobId& id) {
  auto job = store.get_job(id);
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(CoreError::not_found(fmt::format("Job {}", id)));
  return std::move(**job);
}

}  // namespace

namespace arms {

namespace inv = commands::inv;
using model::JobStatus;

namespace {

// What is left of the budget: never below zero, even after the budget was lowered under
// what is already spent.
double remaining_budget(const model::ProjectMeta& meta) { return std::max(*meta.budget_usd - meta.spent_usd, 0.0); }

// A project without a budget has no limit; a cost equal to what remains fits.
CoreResult<void> check_budget(const model::ProjectMeta& meta, double cost) {
  if (!meta.budget_usd) return {};
  double remaining = remaining_budget(meta);
  if (cost > remaining + 1e-9) return std::unexpected(CoreError::budget_exceeded(cost, remaining));
  return {};
}

// Books the job's cost into the project's spending.
CoreResult<void> book_cost(storage::ProjectStore& store, model::ProjectMeta meta, double cost) {
  meta.spent_usd += cost;
  return store.update_meta(meta);
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::SetProjectSettings& cmd) {
  auto read = a.store().get_meta();
  if (!read) return std::unexpected(read.error());
  const model::ProjectMeta& before = *read;

  model::ProjectMeta after = before;
  if (cmd.title) after.title = *cmd.title;
  if (cmd.logline) after.logline = *cmd.logline;
  switch (cmd.budget_usd.kind) {
    case commands::BudgetChange::Kind::NoChange: break;
    case commands::BudgetChange::Kind::Set: after.budget_usd = cmd.budget_usd.value; break;
    case commands::BudgetChange::Kind::Remove: after.budget_usd = std::nullopt; break;
  }
  if (cmd.review_before_sending) after.review_before_sending = *cmd.review_before_sending;

  // The budget and the review gate are the human's controls over what agents spend: an agent
  // may tighten them, never loosen them.
  if (a.ctx.actor.is_agent()) {
    if (before.budget_usd && (!after.budget_usd || *after.budget_usd > *before.budget_usd))
      return std::unexpected(CoreError::validation("Only the human can raise or remove the project budget"));
    if (before.review_before_sending && !after.review_before_sending)
      return std::unexpected(CoreError::validation("Only the human can turn off review before sending"));
  }

  auto w = a.store().update_meta(after);
  if (!w) return std::unexpected(w.error());
  return ArmResult{"Updated project settings", json::to_value(after), inv::RestoreProjectMeta{before}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SubmitAsyncJob& cmd) {
  // A negative cost would hand budget back; a cost that is not a number would pass every test.
  if (!std::isfinite(cmd.quoted_cost_usd) || cmd.quoted_cost_usd < 0.0)
    return std::unexpected(CoreError::validation("Quoted cost must be a finite, non-negative amount"));

  auto meta = a.store().get_meta();
  if (!meta) return std::unexpected(meta.error());
  // Before the approval decision: a job that would wait for approval must fit all the same.
  if (auto fits = check_budget(*meta, cmd.quoted_cost_usd); !fits) return std::unexpected(fits.error());

  JobStatus status = JobStatus::Queued;
  if (meta->review_before_sending && a.ctx.actor.is_agent()) {
    status = JobStatus::PendingApproval;  // booked only when approved
  } else {
    auto booked = book_cost(a.store(), *meta, cmd.quoted_cost_usd);
    if (!booked) return std::unexpected(booked.error());
  }

  model::AsyncJob job;
  job.id = ids::JobId::new_id();
  job.node_id = cmd.node_id;
  job.provider_id = cmd.provider_id;
  job.model_id = cmd.model_id;
  job.prompt_as_sent = cmd.prompt;
  job.inputs_json = cmd.inputs;
  job.quoted_cost_usd = cmd.quoted_cost_usd;
  job.status = status;
  job.progress = 0.0f;
  job.requested_by = a.ctx.actor;
  job.created_at = a.now;
  job.updated_at = a.now;
  auto w = a.store().insert_job(job);
  if (!w) return std::unexpected(w.error());

  a.engine.emit(commands::ev::JobUpdated{job});
  return ArmResult{fmt::format("Submitted async job {} ({})", job.id, json::enum_display(status)),
                   json::to_value(job)};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::ApproveJob& cmd) {
  // Approval is the human's gate on an agent's spending; an agent cannot open it for itself.
  if (a.ctx.actor.is_agent()) return std::unexpected(CoreError::validation("Only the human can approve jobs"));

  auto job = require_job(a.store(), cmd.job_id);
  if (!job) return std::unexpected(job.error());
  if (job->status != JobStatus::PendingApproval)
    return std::unexpected(CoreError::validation(
        fmt::format("Job {} is {}, not pending_approval", cmd.job_id, json::enum_display(job->status))));

  auto meta = a.store().get_meta();
  if (!meta) return std::unexpected(meta.error());
  if (auto fits = check_budget(*meta, job->quoted_cost_usd); !fits) return std::unexpected(fits.error());
  auto booked = book_cost(a.store(), *meta, job->quoted_cost_usd);
  if (!booked) return std::unexpected(booked.error());

  if (cmd.edited_prompt) job->prompt_as_sent = *cmd.edited_prompt;
  job->status = JobStatus::Queued;
  job->updated_at = a.now;
  auto w = a.store().update_job(*job);
  if (!w) return std::unexpected(w.error());

  a.engine.emit(commands::ev::JobUpdated{*job});
  return ArmResult{fmt::format("Approved job {}", cmd.job_id), json::to_value(*job)};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::CancelJob& cmd) {
  auto job = require_job(a.store(), cmd.job_id);
  if (!job) return std::unexpected(job.error());
  // A finished job keeps its result; cancelling it afterwards would misreport what happened.
  if (job->status == JobStatus::Completed)
    return std::unexpected(CoreError::validation(fmt::format("Job {} is already Completed", cmd.job_id)));

  job->status = JobStatus::Cancelled;  // the booked cost stays spent
  job->updated_at = a.now;
  auto w = a.store().update_job(*job);
  if (!w) return std::unexpected(w.error());

  a.engine.emit(commands::ev::JobUpdated{*job});
  return ArmResult{fmt::format("Cancelled job {}", cmd.job_id), json::to_value(*job)};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SendFeedbackToAgent&) {
  auto items = a.store().flush_pending_feedback();
  if (!items) return std::unexpected(items.error());
  a.engine.emit(commands::ev::DirectorFeedbackSent{*items});
  return ArmResult{fmt::format("Sent {} feedback item(s) to agent", items->size()), json::to_value(*items)};
}

}  // namespace arms

namespace {

using model::JobStatus;

bool is_finished(JobStatus s) {
  return s == JobStatus::Completed || s == JobStatus::Failed || s == JobStatus::Cancelled;
}

// A job's status moves only forward: a late report from a runner must not revive a job that
// was cancelled, or rewrite the outcome of one that already ended.
CoreResult<void> refuse_finished(const model::AsyncJob& job) {
  if (is_finished(job.status))
    return std::unexpected(
        CoreError::validation(fmt::format("Job {} is already {}", job.id, json::enum_display(job.status))));
  return {};
}

// A job's result must be a file of the project's own media folder: relative, with plain
// names only, and no symlink leading out of `media/`.
CoreResult<void> check_output_path(const std::filesystem::path& root, const std::string& rel_path) {
  auto refused = [&] {
    return std::unexpected(CoreError::validation(
        fmt::format("Job output must be a relative path inside the project's media folder: {}", rel_path)));
  };
  if (rel_path.empty() || rel_path.front() == '/' || rel_path.find('\0') != std::string::npos) return refused();
  std::vector<std::string_view> parts;
  std::string_view rest = rel_path;
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto p : parts)
    if (p.empty() || p == "." || p == "..") return refused();
  if (parts.size() < 2 || parts.front() != "media") return refused();
  if (!sys::resolve_under(root / "media", rel_path.substr(parts.front().size() + 1))) return refused();
  return {};
}

// Shared end of every job report: write the job, then tell the subscribers.
CoreResult<model::AsyncJob> store_and_report(ProjectEngine& engine, model::AsyncJob job) {
  auto w = engine.store().update_job(job);
  if (!w) return std::unexpected(w.error());
  engine.emit(commands::ev::JobUpdated{job});
  return job;
}

}  // namespace

CoreResult<model::AsyncJob> ProjectEngine::set_job_running(const ids::JobId& id, float progress) {
  // Not a number would pass both bounds of the clamp and reach a NOT NULL column.
  if (std::isnan(progress)) return std::unexpected(CoreError::validation("Job progress must be a number"));
  auto job = require_job(store_, id);
  if (!job) return std::unexpected(job.error());
  if (auto r = refuse_finished(*job); !r) return std::unexpected(r.error());
  job->status = JobStatus::Running;
  // Only completion reaches 1.
  job->progress = progress < 0.0f ? 0.0f : progress > 0.99f ? 0.99f : progress;
  job->updated_at = clock().now();
  return store_and_report(*this, std::move(*job));
}

CoreResult<model::AsyncJob> ProjectEngine::set_job_remote_ref(const ids::JobId& id, std::string external_request_id,
                                                              std::optional<std::string> status_url) {
  auto job = require_job(store_, id);
  if (!job) return std::unexpected(job.error());
  job->external_request_id = std::move(external_request_id);
  job->status_url = std::move(status_url);
  job->updated_at = clock().now();
  return store_and_report(*this, std::move(*job));
}

CoreResult<model::AsyncJob> ProjectEngine::complete_async_job(const ids::JobId& id, std::string rel_path,
                                                              model::MediaKind kind,
                                                              std::optional<std::string> batch_label) {
  if (auto ok = check_output_path(store_.root(), rel_path); !ok) return std::unexpected(ok.error());
  auto job = require_job(store_, id);
  if (!job) return std::unexpected(job.error());
  if (auto r = refuse_finished(*job); !r) return std::unexpected(r.error());

  // A completion cut short between the bin item and the job's own write (the program killed
  // there) left the job running with a bin item naming its result: the run that takes the job
  // up completes it with that item rather than add a second one.
  const storage::SqlValue by_path[] = {storage::sql_text(rel_path)};
  auto earlier = store_.conn().query_optional<std::string>(
      "SELECT id FROM media_items WHERE rel_path = ?1 LIMIT 1", by_path,
      [](const storage::Row& row) { return row.text(0); });
  if (!earlier) return std::unexpected(earlier.error());

  Instant now = clock().now();
  std::optional<model::MediaItem> arrived;
  ids::MediaId media_id = *earlier ? ids::MediaId(**earlier) : ids::MediaId::new_id();
  if (!*earlier) {
    std::optional<ids::BatchId> batch_id;
    if (batch_label) {
      model::BinBatch b{ids::BatchId::new_id(), std::move(*batch_label), job->requested_by, now};
      auto w = store_.insert_bin_batch(b);
      if (!w) return std::unexpected(w.error());
      batch_id = b.id;
    }
    model::MediaItem media{media_id, std::move(rel_path), kind, batch_id, true, model::CurationRating::None,
                           job->requested_by, now};
    if (auto w = store_.insert_media(media); !w) return std::unexpected(w.error());
    arrived = std::move(media);
  }

  job->status = JobStatus::Completed;
  job->progress = 1.0f;
  job->output_media_id = media_id;
  job->updated_at = now;
  if (auto w = store_.update_job(*job); !w) return std::unexpected(w.error());

  if (job->node_id) {
    // The node now shows the job's result; a failure here must not undo a finished job.
    (void)store_.conn().execute("UPDATE graph_nodes SET output_media_id = ?1, stale = 0 WHERE id = ?2",
                                {storage::sql_text(media_id.str()), storage::sql_text(job->node_id->str())});
  }

  if (arrived) emit(commands::ev::MediaArrived{std::move(*arrived)});
  emit(commands::ev::JobUpdated{*job});
  return std::move(*job);
}

CoreResult<model::AsyncJob> ProjectEngine::fail_async_job(const ids::JobId& id, std::string error_message) {
  auto job = require_job(store_, id);
  if (!job) return std::unexpected(job.error());
  if (auto r = refuse_finished(*job); !r) return std::unexpected(r.error());
  job->status = JobStatus::Failed;
  job->error_message = std::move(error_message);
  job->updated_at = clock().now();
  return store_and_report(*this, std::move(*job));
}

}  // namespace ov_core
