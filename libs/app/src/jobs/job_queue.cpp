// The job list of the right panel (see ov/app/job_queue.hpp).
#include "ov/app/job_queue.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/rows_in_view.hpp"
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
constexpr float kProgressHeight = 5.0f;
constexpr std::string_view kSavedText = "● Output saved to Bin (media/generated/)";

std::string cost_text(double usd) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", usd);
  return buf;
}

std::string header_text(const AsyncJob& job) { return job.provider_id + " / " + job.model_id; }

// What a card's height depends on besides its job, as the current window draws it: the width
// its texts wrap at, the two fonts and the spacing.
struct CardMetrics {
  JobListLayout::Basis basis;
  ImFont* heading = nullptr;
  ImFont* body = nullptr;

  static CardMetrics current(float width) {
    CardMetrics m;
    JobListLayout::Basis& b = m.basis;
    b.inner_width = width - 2.0f * kMargin;
    ImGui::PushFont(ov_app::theme::font(ov_app::theme::FontRole::HeadingBold));
    m.heading = ImGui::GetFont();
    b.heading_size = ImGui::GetFontSize();
    ImGui::PopFont();
    m.body = ImGui::GetFont();
    b.body_size = ImGui::GetFontSize();
    b.heading_font = m.heading;
    b.heading_glyphs = m.heading->Glyphs.Size;
    b.body_font = m.body;
    b.body_glyphs = m.body->Glyphs.Size;
    b.spacing = ImGui::GetStyle().ItemSpacing.y;
    b.button_height = ImGui::GetFrameHeight();
    return m;
  }
  // The height of a text wrapped at the card's inner width, as ImGui lays a label out.
  float text_height(bool heading_font, std::string_view text) const {
    ImFont* font = heading_font ? heading : body;
    const float size = heading_font ? basis.heading_size : basis.body_size;
    return font->CalcTextSizeA(size, FLT_MAX, std::max(basis.inner_width, 1.0f), text.data(), text.data() + text.size()).y;
  }
};

// The card's height from its contents, row by row as ImGui stacks them (each row's bottom plus
// the spacing, on whole points), from the top margin to the bottom one. draw_card lays out the
// same rows.
float card_height(const AsyncJob& job, const CardMetrics& m) {
  const JobListLayout::Basis& b = m.basis;
  float y = kMargin;
  auto row = [&](float height) { y = std::floor(y + height + b.spacing); };
  // The cost sits on the header's row, in the body font.
  row(std::max(m.text_height(true, header_text(job)), b.body_size));
  row(m.text_height(false, job_queue::status_line(job)));
  if (job.status == JobStatus::Running) row(kProgressHeight);
  if (job.status == JobStatus::Failed && job.error_message) row(m.text_height(false, *job.error_message));
  if (job.status == JobStatus::Completed) row(m.text_height(false, kSavedText));
  if (job.status == JobStatus::PendingApproval) {
    row(b.body_size * 2.0f + 8.0f);  // the prompt box
    row(b.button_height);
  }
  return y - b.spacing + kMargin;
}

bool same_progress(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Whether a card measured for `card` still fits `job`: a running job's progress changes its
// status line, every other change of status its rows.
bool still_fits(const JobListLayout::Card& card, const AsyncJob& job) {
  return card.id == job.id && card.status == job.status &&
         (job.status != JobStatus::Running || same_progress(card.progress, job.progress)) &&
         card.provider_id == job.provider_id && card.model_id == job.model_id &&
         card.error_message == job.error_message;
}

// Brings the layout up to `jobs`, measuring only the cards that are new or changed: a card
// measured before is taken over wherever its job now sits in the list (a new job comes first
// and moves every other one down). Each card is followed by a space of 6 with a row's spacing
// on either side of it; the list ends below the last card's space.
void update_layout(JobListLayout& layout, std::span<const CopiedJob> jobs, const CardMetrics& m) {
  if (layout.measured_with != m.basis) {
    layout.cards.clear();
    layout.tops.clear();
    layout.measured_with = m.basis;
  }
  bool all_fit = layout.cards.size() == jobs.size() && layout.tops.size() == jobs.size() + 1;
  if (all_fit && layout.list_version && layout.list_version == layout.measured_version) return;
  for (size_t i = 0; all_fit && i < jobs.size(); ++i) all_fit = still_fits(layout.cards[i], jobs[i]);
  layout.measured_version = layout.list_version;
  if (all_fit) return;

  const std::vector<JobListLayout::Card>& before = layout.cards;
  std::unordered_map<std::string_view, size_t> place_before;
  place_before.reserve(before.size());
  for (size_t i = 0; i < before.size(); ++i) place_before.emplace(before[i].id.str(), i);
  std::vector<JobListLayout::Card> cards(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const AsyncJob& job = jobs[i];
    if (i < before.size() && still_fits(before[i], job)) {
      cards[i] = before[i];
      continue;
    }
    if (auto it = place_before.find(job.id.str()); it != place_before.end() && still_fits(before[it->second], job)) {
      cards[i] = before[it->second];
      continue;
    }
    cards[i] = {job.id, job.status, job.progress, job.provider_id, job.model_id, job.error_message, card_height(job, m)};
    ++layout.measured;
  }
  layout.cards = std::move(cards);

  const float spacing = m.basis.spacing;
  layout.tops.resize(jobs.size() + 1);
  layout.tops[0] = 0.0f;
  for (size_t i = 0; i < jobs.size(); ++i)
    layout.tops[i + 1] = layout.tops[i] + layout.cards[i].height + spacing + 6.0f + spacing;
  layout.tops.back() -= spacing;
}

void draw_card(const AsyncJob& job, float width, float height, std::map<std::string, std::string>& prompts,
               std::vector<Command>& commands, JobQueueResult& result) {
  namespace theme = ov_app::theme;
  const std::string id = job.id.str();
  ImGui::PushID(id.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(top.x + kMargin, top.y + kMargin));
  ImGui::BeginGroup();
  const float inner = width - 2.0f * kMargin;
  // Texts wrap at the card's inner right edge; the wrap position is in the window's own
  // coordinates, as the cursor's are.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);

  // Header: provider / model, the quoted cost at the right end (never wrapped: it is placed to
  // end there).
  ImGui::PushFont(theme::font(theme::FontRole::HeadingBold));
  theme::label(header_text(job), theme::COLOR_TEXT);
  ImGui::PopFont();
  const std::string cost = cost_text(job.quoted_cost_usd);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(top.x + width - kMargin - ImGui::CalcTextSize(cost.c_str()).x, ImGui::GetCursorScreenPos().y));
  ImGui::PushTextWrapPos(-1.0f);
  theme::label(cost, kCost);
  ImGui::PopTextWrapPos();

  theme::label(job_queue::status_line(job), kGrey);
  ov_app::ui::record_item("job status");
  if (job.status == JobStatus::Running) {
    float f = job.progress;
    if (!(f >= 0.0f)) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
    ImGui::ProgressBar(f, ImVec2(inner, kProgressHeight), "");
  }
  if (job.status == JobStatus::Failed && job.error_message) {
    theme::label(*job.error_message, kError);
    ov_app::ui::record_item("job error");
  }
  if (job.status == JobStatus::Completed) theme::label(kSavedText, kSaved);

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
  ov_app::ui::record_item("job card contents");

  dl->ChannelsSetCurrent(0);
  const ImVec2 max(top.x + width, top.y + height);
  dl->AddRectFilled(top, max, kCardFill, 6.0f);
  dl->AddRect(top, max, job.status == JobStatus::PendingApproval ? kBorderPending : kBorderResting, 6.0f, 0, 1.0f);
  dl->ChannelsMerge();
  ov_app::ui::record_rect("job card", top, max);
  ImGui::PopID();
}

}  // namespace

JobQueueResult draw_job_queue(const ov_core::model::ProjectMeta& meta, std::span<const CopiedJob> jobs,
                              std::map<std::string, std::string>& approval_prompts, JobListLayout& layout,
                              std::vector<Command>& commands) {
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
  const float width = ImGui::GetContentRegionAvail().x;
  update_layout(layout, jobs, CardMetrics::current(width));
  ov_app::ui::draw_rows_in_view(layout.tops, [&](size_t i) {
    draw_card(jobs[i], width, layout.cards[i].height, approval_prompts, commands, result);
  });
  return result;
}

}  // namespace ov_app
