// Approving a job that was sent without a prompt (its inputs alone), and a failed job's error
// kept inside its card, on a real hub through the right panel.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov/app/job_queue.hpp"
#include "panel_fixture.hpp"

namespace cmd = ov_core::commands::cmd;
using ov_app::Command;
using ov_app::testing::PanelWorkspace;
using ov_core::model::AsyncJob;
using ov_core::model::JobStatus;

namespace {

// An agent's job waiting for approval: with `prompt`, or with its inputs alone.
ov_core::ids::JobId submit_for_review(PanelWorkspace& w, std::optional<std::string> prompt) {
  cmd::SetProjectSettings review;
  review.review_before_sending = true;
  w.app->run_human_command(Command{review});
  cmd::SubmitAsyncJob j;
  j.provider_id = "no.such.provider";  // never installed: an approved job fails at once, offline
  j.model_id = "upscale-4x";
  j.prompt = std::move(prompt);
  j.inputs = ov_core::json::Value{{"image_url", "media/still.png"}};
  j.quoted_cost_usd = 0.25;
  auto outcome = w.p().hub.execute_agent_command("scout", Command{j});
  EXPECT_TRUE(outcome);
  w.p().refresh();
  w.app->show_job_queue = true;
  for (const auto& job : w.p().jobs)
    if (job.status == JobStatus::PendingApproval) return job.id;
  ADD_FAILURE() << "no job waits for approval: " << w.status();
  return {};
}

const AsyncJob* job_of(PanelWorkspace& w, const ov_core::ids::JobId& id) {
  w.p().refresh();
  for (const auto& j : w.p().jobs)
    if (j.id == id) return &j;
  return nullptr;
}

}  // namespace

TEST(JobApproval, ABlankBoxApprovesOnlyAJobThatHadNoPrompt) {
  struct Case {
    std::optional<std::string> prompt_as_sent;
    std::string box;
    bool approved;
    std::optional<std::string> edited;
  } cases[] = {
      {std::nullopt, "", true, std::nullopt},       // inputs alone: approved as sent
      {std::nullopt, " \n ", true, std::nullopt},   // blanks are no prompt either
      {std::nullopt, "sharper", true, "sharper"},   // a prompt written in the box is sent
      {"", "", true, std::nullopt},                 // sent with an empty prompt: as sent
      {"a red door", "", false, std::nullopt},      // blanking a prompt is refused
      {"a red door", "  ", false, std::nullopt},
      {"a red door", "a red door", true, std::nullopt},
      {"a red door", "a blue door", true, "a blue door"},
  };
  for (const auto& c : cases) {
    AsyncJob job;
    job.id = ov_core::ids::JobId::new_id();
    job.prompt_as_sent = c.prompt_as_sent;
    job.status = JobStatus::PendingApproval;
    const auto command = ov_app::job_queue::approve_command(job, c.box);
    const std::string what = c.prompt_as_sent.value_or("<none>") + " / \"" + c.box + "\"";
    ASSERT_EQ(command.has_value(), c.approved) << what;
    if (!command) continue;
    const auto* a = std::get_if<cmd::ApproveJob>(&*command);
    ASSERT_TRUE(a) << what;
    EXPECT_EQ(a->job_id, job.id) << what;
    EXPECT_EQ(a->edited_prompt, c.edited) << what;
  }
}

TEST(JobApproval, AJobSentWithItsInputsAloneIsApprovedThroughTheHub) {
  PanelWorkspace w;
  const auto id = submit_for_review(w, std::nullopt);
  auto d = w.drawer();
  w.ui.frames(2, d);
  // Its box starts empty: there was no prompt.
  EXPECT_EQ(w.p().approval_prompts[id.str()], "");
  w.ui.click("Approve & Send", d);
  EXPECT_NE(w.status(), std::string(ov_app::kBlankPromptRefused));
  const AsyncJob* job = job_of(w, id);
  ASSERT_TRUE(job);
  // Approved: queued (or already failed, its provider being absent), never cancelled.
  EXPECT_NE(job->status, JobStatus::PendingApproval) << w.status();
  EXPECT_NE(job->status, JobStatus::Cancelled);
  EXPECT_FALSE(job->prompt_as_sent);
}

TEST(JobApproval, BlankingTheBoxOfAJobWithAPromptIsStillRefused) {
  PanelWorkspace w;
  const auto id = submit_for_review(w, "a red door");
  auto d = w.drawer();
  w.ui.frames(2, d);
  w.p().approval_prompts[id.str()] = "";
  w.ui.frames(1, d);
  w.ui.click("Approve & Send", d);
  EXPECT_EQ(w.status(), std::string(ov_app::kBlankPromptRefused));
  EXPECT_EQ(job_of(w, id)->status, JobStatus::PendingApproval);
}

TEST(JobApproval, AFailedJobsErrorWrapsInsideItsCard) {
  PanelWorkspace w;
  const auto id = submit_for_review(w, "a red door");
  const std::string error =
      "HTTP POST failed for 'http://127.0.0.1:8188/prompt': curl: (7) Failed to connect to 127.0.0.1 port 8188 "
      "after 0 ms: Couldn't connect to server; the provider may not be running";
  ASSERT_TRUE(w.p().hub.fail_async_job(id, error));
  w.p().refresh();
  auto d = w.drawer();
  w.ui.frames(2, d);
  const auto card = w.ui.item("job card");
  const auto text = w.ui.item("job error");
  EXPECT_LE(text.max.x, card.max.x - 8.0f + 0.5f);
  EXPECT_GT(text.height(), 2.5f * w.ui.item("job status").height());  // several lines
  // Every word is painted, inside the card.
  std::string painted;
  for (const auto& t : w.ui.texts()) {
    // The runs of the error's lines (a line's glyphs may reach a little below its item).
    if (t.min.x < card.min.x || t.max.x > card.max.x || t.min.y < text.min.y - 0.5f || t.min.y > text.max.y) continue;
    painted += t.text + " ";
  }
  std::istringstream words(error);
  for (std::string word; words >> word;) EXPECT_NE(painted.find(word), std::string::npos) << word << " in " << painted;
}
