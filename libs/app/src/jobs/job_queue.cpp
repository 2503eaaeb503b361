// The job list of the right panel (see ov/app/job_queue.hpp).
#include "ov/app/job_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace cmd = ov_core::commands::cmd;
using ov_core::model::AsyncJob;
using ov_core::model::JobStatus;

namespace job_queue {

std::string_view status_name(JobStatus status) {
  switch (status) {
    case JobStatus::PendingApproval: return "PendingApproval";
    case JobStatus::Queued: return "Queued";
    case JobStatus::Running: return "Running";
    case JobStatus::Completed: return "Completed";
    case JobStatus::Failed: return "Failed";
    case JobStatus::Cancelled: return "Cancelled";
  }
  return "Queued";
}

std::string percent_text(float progress) {
  const double p = std::round(static_cast<double>(progress) * 100.0);
  // A NaN or absurd fraction from a provider must not reach an integer conversion unchecked.
  if (!std::isfinite(p)) return "0";
  return std::to_string(static_cast<long long>(std::clamp(p, -1.0e9, 1.0e9)));
}

std::string status_line(const AsyncJob& job) {
  if (job.status == JobStatus::Running) return "Status: Running · " + percent_text(job.progress) + "%";
  return "Status: " + std::string(status_name(job.status));
}

std::optional<Command> approve_command(const AsyncJob& job, const std::string& box_text) {
  if (ov_core::text::trim(box_text).empty()) {
    // A job sent with its inputs alone (an upscale, an image-to-video) has no prompt to keep:
    // a blank box approves it as it was sent. Where there was a prompt, a blank box would send
    // an empty one in its place, so it is refused.
    if (job.prompt_as_sent && !ov_core::text::trim(*job.prompt_as_sent).empty()) return std::nullopt;
    return Command{cmd::ApproveJob{job.id, std::nullopt}};
  }
  std::optional<std::string> edited;
  if (box_text != job.prompt_as_sent.value_or("")) edited = box_text;
  return Command{cmd::ApproveJob{job.id, std::move(edited)}};
}

}  // namespace job_queue

namespace {

constexpr ImU32 kCardFill = ov_app::theme::rgba(0x191919ffu);
constexpr ImU32 kBorderPending = ov_app::theme::rgba(0xba8c44ffu);
constexpr ImU32 kBorderResting = ov_app::theme::rgba(0x222222ffu);
constexpr ImU32 kGrey = ov_app::theme::rgba(0x6b6b6bffu);
constexpr ImU32 kCost = ov_app::theme::rgba(0x9e9e9effu);
constexpr ImU32 kError = ov_app::theme::rgba(0xc45252ffu);
constexpr ImU32 kSaved = ov_app::theme::rgba(0x489c7cffu);
constexpr float kMargin = 8.0f;

std::string cost_text(double usd) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", usd);
  return buf;
}

void draw_card(const AsyncJob& job, std::map<std::string, std::string>& prompts, std::vector<Command>& commands,
               JobQueueResult& result) {
  namespace theme = ov_app::theme;
  const std::string id = job.id.str();
  ImGui::PushID(id.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top.x + kMargin, top.y + kMargin));
  ImGui::BeginGroup();
  const float inner = width - 2.0f * kMargin;
  // Texts wrap at the card's inner right edge; the wrap position is in the window's own
  // coordinates, as the cursor's are.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);

  // Header: provider / model, the quoted cost at the right end.
  ImGui::PushFont(theme::font(theme::FontRole::HeadingBold));
  theme::label(job.provider_id + " / " + job.model_id, theme::COLOR_TEXT);
  ImGui::PopFont();
  const std::string cost = cost_text(job.quoted_cost_usd);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(top.x + width - kMargin - ImGui::CalcTextSize(cost.c_str()).x, ImGui::GetCursorScreenPos().y));
  theme::label(cost, kCost);

  theme::label(job_queue::status_line(job), kGrey);
  ov_app::ui::record_item("job status");
  if (job.status == JobStatus::Running) {
    float f = job.progress;
    if (!(f >= 0.0f)) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
    ImGui::ProgressBar(f, ImVec2(inner, 5.0f), "");
  }
  if (job.status == JobStatus::Failed && job.error_message) {
    theme::label(*job.error_message, kError);
    ov_app::ui::record_item("job error");
  }
  if (job.status == JobStatus::Completed) theme::label("● Output saved to Bin (media/generated/)", kSaved);

  if (job.status == JobStatus::PendingApproval) {
    // The box starts with the prompt as sent (empty for a job sent without one), so approving
    // without an edit sends the job as the agent asked for it.
    std::string& text = prompts.try_emplace(id, job.prompt_as_sent.value_or("")).first->second;
    ImGui::InputTextMultiline("##prompt", &text, ImVec2(inner, ImGui::GetTextLineHeight() * 2.0f + 8.0f));
    ov_app::ui::record_item("Prompt");
    if (ImGui::Button("Approve & Send")) {
      if (auto c = job_queue::approve_command(job, text)) {
        commands.push_back(std::move(*c));
      } else {
        result.status = std::string(kBlankPromptRefused);
      }
    }
    ov_app::ui::record_item("Approve & Send");
    ImGui::SameLine();
    if (ImGui::Button("Reject")) commands.push_back(Command{cmd::CancelJob{job.id}});
    ov_app::ui::record_item("Reject");
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + kMargin;
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(width, 0.0f));

  dl->ChannelsSetCurrent(0);
  const ImVec2 max(top.x + width, bottom);
  dl->AddRectFilled(top, max, kCardFill, 6.0f);
  dl->AddRect(top, max, job.status == JobStatus::PendingApproval ? kBorderPending : kBorderResting, 6.0f, 0, 1.0f);
  dl->ChannelsMerge();
  ov_app::ui::record_rect("job card", top, max);
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
}

}  // namespace

JobQueueResult draw_job_queue(const ov_core::model::ProjectMeta& meta, const std::vector<AsyncJob>& jobs,
                              std::map<std::string, std::string>& approval_prompts, std::vector<Command>& commands) {
  namespace theme = ov_app::theme;
  JobQueueResult result;
  bool review = meta.review_before_sending;
  if (theme::pro_toggle("Review before sending (R56)", review)) {
    cmd::SetProjectSettings s;
    s.review_before_sending = review;
    commands.push_back(Command{std::move(s)});
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (jobs.empty()) {
    theme::label("No render or generation jobs yet.", kGrey);
    return result;
  }
  for (const AsyncJob& job : jobs) draw_card(job, approval_prompts, commands, result);
  return result;
}

}  // namespace ov_app
