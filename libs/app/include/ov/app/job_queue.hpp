#pragma once
// The right panel's job list: the "review before sending" switch and one card per render or
// generation job, with Approve & Send (an editable prompt) and Reject on a job that waits for
// approval. The list keeps no state of its own: the editable prompts live in the open project
// and every decision is a command appended for the frame loop to run as the human.
//
//     std::vector<Command> commands;
//     auto r = draw_job_queue(project.meta, project.jobs, project.approval_prompts, project.job_list_layout,
//                             commands);
//     if (r.status) app.status = *r.status;
//
// Only the cards in the window's view are drawn; the list keeps the height of all of them, so
// the scroll bar stays true however many jobs the project holds.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov/app/copied_job.hpp"
#include "ov/core/model/job.hpp"
#include "ov/core/model/project.hpp"
#include "ov/project/commands.hpp"

namespace ov_app {

using Command = ov_core::commands::Command;

struct JobQueueResult {
  // For the status line: why a decision was refused.
  std::optional<std::string> status;
};

// Where the cards of the job list sit, kept from frame to frame. A card's height follows from
// its status and texts (names and an error that wrap, a progress bar, a prompt box and
// buttons); measuring every card's texts each frame would cost a long list more than drawing
// the few cards in view, so each card is measured when it first shows up, and again only when
// something it shows changes, or the list's width or fonts do. It holds no decisions: dropping
// it only costs one measuring of the list.
struct JobListLayout {
  // What a card was measured with, and its height (frame included, space after it left out).
  struct Card {
    ov_core::ids::JobId id;
    ov_core::model::JobStatus status = ov_core::model::JobStatus::Queued;
    float progress = 0.0f;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> error_message;
    float height = 0.0f;
  };
  std::vector<Card> cards;  // one per job, in list order
  // The offset of each card's top from the list's top, and last the list's end.
  std::vector<float> tops;
  // The width, fonts and spacing the heights hold for.
  struct Basis {
    float inner_width = 0.0f;
    const void* heading_font = nullptr;
    float heading_size = 0.0f;
    int heading_glyphs = 0;  // grows when the fonts are built again with new letters
    const void* body_font = nullptr;
    float body_size = 0.0f;
    int body_glyphs = 0;
    float spacing = 0.0f;
    float button_height = 0.0f;
    bool operator==(const Basis&) const = default;
  };
  Basis measured_with;
  // The version of the jobs list the caller draws, when it keeps one that moves whenever the
  // list changes: an unmoved version spares the check of every card against its job.
  std::optional<uint64_t> list_version;
  std::optional<uint64_t> measured_version;
  // How many cards were measured since the layout was made (for tests and the benchmark).
  uint64_t measured = 0;
};

inline constexpr std::string_view kBlankPromptRefused = "Approve: the prompt is blank; nothing was sent";

JobQueueResult draw_job_queue(const ov_core::model::ProjectMeta& meta, std::span<const CopiedJob> jobs,
                              std::map<std::string, std::string>& approval_prompts, JobListLayout& layout,
                              std::vector<Command>& commands);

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
