// The job list: the review switch, the cards, and Approve & Send / Reject acting on their own
// card's job with the prompt as it stands in the box.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <imgui.h>

#include <gtest/gtest.h>

#include "ov/app/job_queue.hpp"
#include "ov/ui/test_driver.hpp"

using ov_app::Command;
using ov_app::CopiedJob;
using ov_core::model::JobStatus;
namespace cmd = ov_core::commands::cmd;

namespace {

CopiedJob job(JobStatus status, std::string prompt, float progress = 0.0f) {
  CopiedJob j;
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
  std::vector<CopiedJob> jobs;
  std::map<std::string, std::string> prompts;
  ov_app::JobListLayout layout;
  std::optional<std::string> status;
  std::vector<Command> draw() {
    std::vector<Command> commands;
    auto r = ov_app::draw_job_queue(meta, jobs, prompts, layout, commands);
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

// ---- Long lists: only the cards in view are drawn ----

namespace {

// Every kind of card, each of its own height: a waiting job's box and buttons, a failed job's
// error (long enough to wrap), a running job's progress bar, a header that wraps, and the
// plain ones.
CopiedJob kind_of_card(size_t kind) {
  switch (kind % 8) {
    case 0: return job(JobStatus::PendingApproval, "a red door");
    case 1: return job(JobStatus::Running, "p", 0.456f);
    case 2: {
      CopiedJob j = job(JobStatus::Failed, "p");
      j.error_message = "The provider refused the request: the account's monthly quota of generated seconds is "
                        "spent, and no further jobs run until it is raised or the month ends.";
      return j;
    }
    case 3: return job(JobStatus::Completed, "p");
    case 4: return job(JobStatus::Queued, "p");
    case 5: return job(JobStatus::Cancelled, "p");
    case 6: return job(JobStatus::Failed, "p");  // no error message: the status line only
    default: {
      CopiedJob j = job(JobStatus::Queued, "p");
      j.provider_id = "a-provider-with-a-rather-long-name-that-wraps";
      return j;
    }
  }
}

// `n` jobs of the kinds above in turn, each with a model named after its place ("model-12"),
// so that a card on screen tells which job it is.
std::vector<CopiedJob> long_list(size_t n) {
  std::vector<CopiedJob> jobs;
  for (size_t i = 0; i < n; ++i) {
    jobs.push_back(kind_of_card(i));
    jobs.back().model_id = "model-" + std::to_string(i);
  }
  return jobs;
}

// One frame's view of the list: the host window's scroll range and height.
struct Scroll {
  float max = 0.0f;
  float window_height = 0.0f;
};

}  // namespace

TEST(JobQueueLongList, CardsHaveTheHeightsTheirContentsTake) {
  // Wide and narrow lists: in the narrow one the header, the status lines and the saved line
  // wrap as well.
  for (const float width : {900.0f, 250.0f}) {
    ov_app::ui_test::Driver ui({.display_size = {width, 6000.0f}});
    Queue q;
    q.jobs = long_list(8);
    ui.frame([&] { return q.draw(); });
    ASSERT_EQ(ui.recorded().count("job card"), 8u) << width;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    for (size_t i = 0; i < 8; ++i) {
      const auto card = ui.item("job card", i);
      // The card ends its margin of 8 below what it holds.
      EXPECT_FLOAT_EQ(ui.item("job card contents", i).max.y + 8.0f, card.max.y) << width << " card " << i;
      // The next card starts after a space of 6 with a row's spacing on either side.
      if (i + 1 < 8) {
        EXPECT_FLOAT_EQ(ui.item("job card", i + 1).min.y, card.max.y + spacing + 6.0f + spacing) << i;
      }
    }
  }
}

TEST(JobQueueLongList, OnlyTheCardsInViewAreDrawnAndTheScrollRangeHoldsThemAll) {
  // The cards' heights, from a list short enough to be drawn whole in a tall window.
  std::vector<float> heights;
  float list_top = 0.0f;
  {
    ov_app::ui_test::Driver tall({.display_size = {900.0f, 6000.0f}});
    Queue q;
    q.jobs = long_list(8);
    tall.frame([&] { return q.draw(); });
    for (size_t i = 0; i < 8; ++i) heights.push_back(tall.item("job card", i).height());
    list_top = tall.item("job card", 0).min.y;
  }
  const float spacing = 6.0f;
  // As many cards as the window's 860 points hold when they are the shortest, and one cut at
  // either end.
  const float shortest = *std::min_element(heights.begin(), heights.end()) + spacing + 6.0f + spacing;
  const size_t most_drawn = static_cast<size_t>(std::ceil(860.0f / shortest)) + 1;
  for (const size_t jobs : {40u, 3001u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    ov_app::ui_test::Driver ui({.display_size = {900.0f, 860.0f}});
    Queue q;
    q.jobs = long_list(jobs);
    Scroll scroll;
    auto draw = [&] {
      auto commands = q.draw();
      scroll = {ImGui::GetScrollMaxY(), ImGui::GetWindowHeight()};
      return commands;
    };
    ui.frames(2, draw);
    ASSERT_EQ(ImGui::GetStyle().ItemSpacing.y, spacing);
    float list_height = 0.0f;
    for (size_t i = 0; i < jobs; ++i) list_height += heights[i % 8] + spacing + 6.0f + spacing;
    list_height -= spacing;  // the list ends below the last card's space of 6
    // The window scrolls over the whole list: its content ends with the list, above the
    // window's lower margin.
    const float padding = ImGui::GetStyle().WindowPadding.y;
    EXPECT_FLOAT_EQ(scroll.max, list_top + list_height + padding - scroll.window_height);

    const size_t drawn = ui.recorded().count("job card");
    EXPECT_LE(drawn, most_drawn);
    EXPECT_GE(drawn, 6u);
    EXPECT_TRUE(ui.find_text("model-0"));
    EXPECT_LT(ui.item("job card", drawn - 1).min.y, scroll.window_height) << "the last card drawn is in view";

    // At the end of the list: its last cards, whole and in view.
    ui.move_mouse(ImVec2(450.0f, 430.0f));
    ui.scroll(-1.0e6f, draw);
    ui.frames(1, draw);
    EXPECT_LE(ui.recorded().count("job card"), most_drawn);
    EXPECT_TRUE(ui.find_text("model-" + std::to_string(jobs - 1)));
    const size_t at_end = ui.recorded().count("job card");
    const auto last = ui.item("job card", at_end - 1);
    EXPECT_FLOAT_EQ(last.height(), heights[(jobs - 1) % 8]);
    EXPECT_LE(last.max.y, scroll.window_height - padding);
    EXPECT_GT(ui.item("job card", 1).min.y, 0.0f) << "the second card drawn is in view";
  }
}

TEST(JobQueueLongList, ApprovingAtTheEndOfALongListSendsThatJob) {
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = long_list(3001);  // the last one waits for approval
  auto draw = [&] { return q.draw(); };
  ui.frames(2, draw);
  ui.move_mouse(ImVec2(680.0f, 430.0f));
  ui.scroll(-1.0e6f, draw);
  ui.frames(1, draw);
  ASSERT_TRUE(ui.find_text("model-3000"));
  const size_t boxes = ui.recorded().count("Prompt");
  ASSERT_GE(boxes, 1u);
  EXPECT_EQ(q.prompts[q.jobs.back().id.str()], "a red door");

  ui.click("Prompt", draw, boxes - 1);
  ui.type(" at dusk", draw);
  ui.frames(2, draw);
  auto commands = ui.click("Approve & Send", draw, boxes - 1);
  ASSERT_EQ(commands.size(), 1u);
  const auto* a = std::get_if<cmd::ApproveJob>(&commands[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->job_id, q.jobs.back().id);
  EXPECT_EQ(a->edited_prompt, "a red door at dusk");

  commands = ui.click("Reject", draw, boxes - 1);
  ASSERT_EQ(commands.size(), 1u);
  const auto* c = std::get_if<cmd::CancelJob>(&commands[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job_id, q.jobs.back().id);
}

TEST(JobQueueLongList, CardsAreMeasuredWhenTheyChangeNotEveryFrame) {
  ov_app::ui_test::Driver ui;
  Queue q;
  q.jobs = long_list(2000);
  auto draw = [&] { return q.draw(); };
  ui.frame(draw);
  EXPECT_EQ(q.layout.measured, 2000u);
  ui.move_mouse(ImVec2(680.0f, 430.0f));
  ui.scroll(-3.0f, draw);
  ui.frames(2, draw);
  EXPECT_EQ(q.layout.measured, 2000u) << "scrolling measures nothing";

  // Back at the top, the first job (waiting for approval) completes: its card loses its box
  // and buttons, and the cards below it move up with it. A running job's new progress changes
  // its status line; a queued job's progress shows nowhere.
  ui.scroll(1.0e6f, draw);
  ui.frame(draw);
  const float first_height = ui.item("job card", 0).height();
  const float second_top = ui.item("job card", 1).min.y;
  q.jobs[0].status = JobStatus::Completed;
  q.jobs[1].progress = 0.9f;
  q.jobs[4].progress = 0.5f;
  ui.frame(draw);
  EXPECT_EQ(q.layout.measured, 2002u);
  const float shrunk = first_height - ui.item("job card", 0).height();
  EXPECT_GT(shrunk, 0.0f);
  EXPECT_FLOAT_EQ(ui.item("job card", 1).min.y, second_top - shrunk);
  EXPECT_TRUE(ui.find_text("Status: Running · 90%"));

  // A new job comes first and moves every other one down: it alone is measured.
  q.jobs.insert(q.jobs.begin(), kind_of_card(3));
  ui.frame(draw);
  EXPECT_EQ(q.layout.measured, 2003u);
  EXPECT_FLOAT_EQ(ui.item("job card", 1).height(), first_height - shrunk) << "the completed job, one down";

  // Another width: every card is measured again.
  q.jobs.resize(100);
  ui.frame([&] {
    ImGui::BeginChild("##narrow", ImVec2(300.0f, 0.0f));
    auto commands = q.draw();
    ImGui::EndChild();
    return commands;
  });
  EXPECT_EQ(q.layout.measured, 2103u);
}
