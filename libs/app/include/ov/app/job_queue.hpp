#pragma once
// The right panel's job list: the "review before sending" switch and one card per render or
// generation job, with Approve & Send (an editable prompt) and Reject on a job that waits for
// approval. The list keeps no state of its own: the editable prompts live in the open project
// and every decision is a command appended for the frame loop to run as the human.
//
//     std::vector<Command> commands;
//     auto r = draw_job_queue(project.meta, project.jobs, project.approval_prompts, commands);
//     if (r.status) app.status = *r.status;
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/model/job.hpp"
#include "ov/core/model/project.hpp"
#include "ov/project/commands.hpp"

namespace ov_app {

using Command = ov_core::commands::Command;

struct JobQueueResult {
  // For the status line: why a decision was refused.
  std::optional<std::string> status;
};

inline constexpr std::string_view kBlankPromptRefused = "Approve: the prompt is blank; nothing was sent";

JobQueueResult draw_job_queue(const ov_core::model::ProjectMeta& meta, const std::vector<ov_core::model::AsyncJob>& jobs,
                              std::map<std::string, std::string>& approval_prompts, std::vector<Command>& commands);

namespace job_queue {
// "PendingApproval", "Queued", "Running", "Completed", "Failed", "Cancelled".
std::string_view status_name(ov_core::model::JobStatus status);
// The whole percentage of a progress fraction, rounded half away from zero ("46" for 0.456).
std::string percent_text(float progress);
// The text of the card's status line.
std::string status_line(const ov_core::model::AsyncJob& job);
// The approval of `job` with the box's text: the edited prompt only when it differs from the
// prompt as sent. A blank box approves a job that had no prompt as it was sent, and is refused
// (none) for a job that had one.
std::optional<Command> approve_command(const ov_core::model::AsyncJob& job, const std::string& box_text);
}  // namespace job_queue

}  // namespace ov_app
