// The job list: the review switch, the cards, and Approve & Send / Reject acting on their own
// card's job with the prompt as it stands in the box.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ov/app/job_queue.hpp"
#include "ov/ui/test_driver.hpp"

using ov_app::Command;
using ov_core::model::AsyncJob;
using ov_core::model::JobStatus;
namespace cmd = ov_core::commands::cmd;

namespace {

AsyncJob job(JobStatus status, std::string prompt, float progress = 0.0f) {
  AsyncJob j;
  j.id = ov_core::ids::JobId::new_id();
  j.provider_id = "fal";
  j.model_id = "fal-ai/flux";
  j.prompt_as_sent = std::move(prompt);
  j.quoted_cost_usd = 0.25;
  j.status = status;
  j.progress = progress;
  return j;
}

struct Queue {
  ov_core::model::ProjectMeta meta;
  std::vector<AsyncJob> jobs;
  std::map<std::string, std::string> prompts;
  std::optional<std::string> status;
  std::vector<Command> draw() {
    std::vector<Command> commands;
    auto r = ov_app::draw_job_queue(meta, jobs, prompts, commands);
    if (r.status) status = r.status;
    return commands;
  }
};

}  // namespace

TEST(JobQueue, EmptyListShowsTheSwitchAndFlippingItSendsOnlyTheReviewSetting) {
  ov_app::ui_test::Driver ui;
  Queue q;
  auto draw = [&] { return q.draw(); };
  ui.frame(draw);
  EXPECT_FALSE(ui.find("job card"));
  auto commands = ui.click("Review before sending (R56)", draw);
  ASSERT_EQ(commands.size(), 1u);
  const auto* s = std::get_if<cmd::SetProjectSettings>(&commands[0]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->review_before_sending, true);
  EXPECT_FALSE(s->title);
  EXPECT_FALSE(s->logline);
  EXPECT_EQ(s->budget_usd.kind, ov_core::commands::BudgetChange::Kind::NoChange);
}

TEST(JobQueue, ApproveOnTheSecondCardSendsTheSecondJobWithItsEditedText) {
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = {job(JobStatus::PendingApproval, "a red door"), job(JobStatus::PendingApproval, "a blue car")};
  auto draw = [&] { return q.draw(); };
  ui.frame(draw);
  // The boxes start with each job's prompt as sent.
  EXPECT_EQ(q.prompts[q.jobs[0].id.str()], "a red door");
  EXPECT_EQ(q.prompts[q.jobs[1].id.str()], "a blue car");

  ui.click("Prompt", draw, 1);
  ui.type(" at dusk", draw);
  ui.frames(2, draw);
  ASSERT_EQ(q.prompts[q.jobs[1].id.str()], "a blue car at dusk");
  auto commands = ui.click("Approve & Send", draw, 1);
  ASSERT_EQ(commands.size(), 1u);
  const auto* a = std::get_if<cmd::ApproveJob>(&commands[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->job_id, q.jobs[1].id);
  EXPECT_EQ(a->edited_prompt, "a blue car at dusk");

  // Unchanged: approved as the agent asked, with nothing edited.
  commands = ui.click("Approve & Send", draw, 0);
  ASSERT_EQ(commands.size(), 1u);
  a = std::get_if<cmd::ApproveJob>(&commands[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->job_id, q.jobs[0].id);
  EXPECT_FALSE(a->edited_prompt);

  commands = ui.click("Reject", draw, 1);
  ASSERT_EQ(commands.size(), 1u);
  const auto* c = std::get_if<cmd::CancelJob>(&commands[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job_id, q.jobs[1].id);
}

TEST(JobQueue, ABlankPromptIsRefused) {
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = {job(JobStatus::PendingApproval, "a red door")};
  q.prompts[q.jobs[0].id.str()] = "  \n ";
  auto draw = [&] { return q.draw(); };
  ui.frame(draw);
  auto commands = ui.click("Approve & Send", draw);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(q.status, std::string(ov_app::kBlankPromptRefused));
}

TEST(JobQueue, AJobWithoutAPromptStartsBlankAndIsApprovedAsSent) {
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = {job(JobStatus::PendingApproval, "")};
  q.jobs[0].prompt_as_sent.reset();
  auto draw = [&] { return q.draw(); };
  ui.frame(draw);
  EXPECT_EQ(q.prompts[q.jobs[0].id.str()], "");
  auto commands = ui.click("Approve & Send", draw);
  ASSERT_EQ(commands.size(), 1u);
  const auto* a = std::get_if<cmd::ApproveJob>(&commands[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->job_id, q.jobs[0].id);
  EXPECT_FALSE(a->edited_prompt);
  EXPECT_FALSE(q.status);
}

TEST(JobQueue, StatusLines) {
  struct Case {
    JobStatus status;
    float progress;
    const char* line;
  } cases[] = {
      {JobStatus::Running, 0.456f, "Status: Running · 46%"},
      {JobStatus::Running, 0.0f, "Status: Running · 0%"},
      {JobStatus::Running, 1.0f, "Status: Running · 100%"},
      {JobStatus::Running, std::numeric_limits<float>::quiet_NaN(), "Status: Running · 0%"},
      {JobStatus::PendingApproval, 0.0f, "Status: PendingApproval"},
      {JobStatus::Failed, 0.3f, "Status: Failed"},
      {JobStatus::Cancelled, 0.0f, "Status: Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(ov_app::job_queue::status_line(job(c.status, "p", c.progress)), c.line);

  // Cards draw for every status; only the waiting one has a prompt box.
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = {job(JobStatus::Running, "p", 0.456f), job(JobStatus::Failed, "p"), job(JobStatus::Completed, "p"),
            job(JobStatus::PendingApproval, "p")};
  q.jobs[1].error_message = "quota exceeded";
  ui.frame([&] { return q.draw(); });
  EXPECT_EQ(ui.recorded().count("job card"), 4u);
  EXPECT_EQ(ui.recorded().count("Prompt"), 1u);
}
