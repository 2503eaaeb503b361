/*
 * Drives the settings, job and feedback commands, and the engine calls through which a job runner
 * reports, against a project store, then checks the returned outcome, the stored rows, the events
 * and the history. Commands go through `ok` or `run` as the human or as an agent, while a runner's
 * reports go straight to the engine. Budget, spending and the review switch live in the project
 * meta, which submitting and approving share, so tests set it first. Reading the events also
 * empties them, so a test drains what its setup raised before the step it checks.
 */
#include <cmath>
#include <limits>

#include "engine_test_fixture.hpp"
#include "ov/project/commands.hpp"

namespace fs = std::filesystem;

namespace ov_test {
namespace {

using commands::BudgetChange;
using json::Value;

class JobCommands : public EngineTest {
 protected:
  // Google Test's ASSERT macros work only in functions returning void, so this one records a
  // failure with EXPECT and returns a default meta instead of reading an empty result.
  ProjectMeta meta() {
    auto m = store().get_meta();
    EXPECT_TRUE(m.has_value());
    return m ? *m : ProjectMeta{};
  }
  // Budget and spending set straight in the database.
  void money(std::optional<double> budget, double spent, bool review = false) {
    // Starts from the stored meta because update_meta finds its row by id and writes title and
    // logline too; the fields not set here must go back as they were.
    ProjectMeta m = meta();
    m.budget_usd = budget;
    m.spent_usd = spent;
    m.review_before_sending = review;
    // Going through the store instead of a command raises no event and adds no history, so a test
    // may call this between draining the events and checking them.
    ASSERT_TRUE(store().update_meta(m).has_value());
  }
  // The fields are filled by position and several are plain text, so swapping two of them would
  // still compile. Without a node the job belongs to no graph node.
  static cmd::SubmitAsyncJob job_cmd(double cost, std::optional<ids::NodeId> node = std::nullopt) {
    return cmd::SubmitAsyncJob{std::move(node), "fal", "flux", std::string("a red door"), Value{{"n", 1}}, cost};
  }
  // The job is rebuilt from the outcome's JSON, so the tests that use this also check that an
  // AsyncJob survives being written to JSON and read back.
  AsyncJob job_of(const CommandOutcome& out) {
    auto j = json::from_value<AsyncJob>(out.data);
    EXPECT_TRUE(j.has_value()) << out.data.dump();
    return j ? *j : AsyncJob{};
  }
  // Returns the job as reported at submission; later steps do not change this copy, so use
  // `stored` for the present state. A human's job is Queued at once, an agent's is held while
  // review is on.
  AsyncJob submit(double cost = 1.0, CommandContext ctx = CommandContext::human(),
                  std::optional<ids::NodeId> node = std::nullopt) {
    return job_of(ok(job_cmd(cost, std::move(node)), std::move(ctx)));
  }
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a row has this id. Both must hold before the double dereference.
  AsyncJob stored(const ids::JobId& id) {
    auto j = store().get_job(id);
    EXPECT_TRUE(j.has_value() && j->has_value());
    return j && *j ? **j : AsyncJob{};
  }
};

// ---- set_project_settings ----

TEST_F(JobCommands, SettingsWithoutFieldsStillWriteAndUndo) {
  ProjectMeta before = meta();
  // Every field is left out, yet the command still counts as a change: it gets a history entry
  // whose inverse carries the whole earlier meta.
  auto out = ok(cmd::SetProjectSettings{});
  EXPECT_EQ(out.summary, "Updated project settings");
  ASSERT_TRUE(out.history_entry_id.has_value());
  ProjectMeta after = meta();
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.logline, before.logline);
  EXPECT_EQ(after.budget_usd, before.budget_usd);
  // Not strictly greater, because two readings of the clock may give the same instant.
  EXPECT_GE(after.updated_at, before.updated_at);
  EXPECT_EQ(last_inverse(), (Value{{"inverse", "restore_project_meta"}, {"meta", json::to_value(before)}}));
}

TEST_F(JobCommands, SettingsChangeAndUndoWritesBackTheWholeMeta) {
  money(20.0, 3.0);
  ProjectMeta before = meta();
  // An empty title is a value and gets written; only a missing optional means "leave as it is".
  // The last two arguments set the budget to 50 and turn review on.
  auto out = ok(cmd::SetProjectSettings{std::string(""), std::string("New logline"), BudgetChange::set(50.0), true});
  auto data = json::from_value<ProjectMeta>(out.data);
  ASSERT_TRUE(data.has_value());
  ProjectMeta after = meta();
  EXPECT_EQ(after.title, "");
  EXPECT_EQ(after.logline, "New logline");
  EXPECT_EQ(after.budget_usd, 50.0);
  EXPECT_TRUE(after.review_before_sending);
  // Spending is no setting, so the 3.0 booked before must come through a settings change
  // untouched.
  EXPECT_EQ(after.spent_usd, 3.0);
  EXPECT_EQ(data->title, after.title);
  EXPECT_EQ(data->budget_usd, after.budget_usd);

  EXPECT_EQ(last_inverse(), (Value{{"inverse", "restore_project_meta"}, {"meta", json::to_value(before)}}));
  // Undo applies the inverse just checked, so title, logline, budget and review switch all return
  // together, the budget to 20 and not to "none".
  ASSERT_TRUE(engine->undo_last().has_value());
  ProjectMeta undone = meta();
  EXPECT_EQ(undone.title, before.title);
  EXPECT_EQ(undone.logline, before.logline);
  EXPECT_EQ(undone.budget_usd, 20.0);
  EXPECT_FALSE(undone.review_before_sending);

  // Removing the budget is a change of its own, distinct from leaving it alone, and here it clears
  // the 20.0 that undo brought back.
  ok(cmd::SetProjectSettings{std::nullopt, std::nullopt, BudgetChange::remove(), std::nullopt});
  EXPECT_FALSE(meta().budget_usd.has_value());
}

TEST_F(JobCommands, SettingsReadFromJsonKeepTheBudgetOnNull) {
  money(10.0, 0.0);
  // A null budget in JSON reads as "no change", not as "remove". The title travels in the same
  // command to show that the command did run.
  auto v = json::parse_value(R"({"command":"set_project_settings","budget_usd":null,"title":"T"})");
  ASSERT_TRUE(v.has_value());
  auto c = commands::deserialize_command(*v);
  ASSERT_TRUE(c.has_value());
  ok(std::move(*c));
  EXPECT_EQ(meta().budget_usd, 10.0);
  EXPECT_EQ(meta().title, "T");
}

TEST_F(JobCommands, AgentsMayTightenButNotLoosenTheHumansControls) {
  const std::string budget_text = "Only the human can raise or remove the project budget";
  const std::string review_text = "Only the human can turn off review before sending";
  // `budget` and `review` are the state before the command, `change` and `set_review` what is
  // asked for, and `refused` the expected error text, empty when an agent may do it.
  struct Case {
    std::optional<double> budget;
    bool review;
    BudgetChange change;
    std::optional<bool> set_review;
    std::optional<std::string> refused;
  };
  // With a budget of 10, an agent may set 5 or 10 but not 10.5, nor remove it. Where no budget
  // exists, setting 100 adds a limit and removing takes nothing away, so both pass. Review may be
  // turned on, and off only where it was off already.
  const Case cases[] = {
      {10.0, false, BudgetChange::set(5.0), std::nullopt, std::nullopt},
      {10.0, false, BudgetChange::set(10.0), std::nullopt, std::nullopt},
      {10.0, false, BudgetChange::set(10.5), std::nullopt, budget_text},
      {10.0, false, BudgetChange::remove(), std::nullopt, budget_text},
      {std::nullopt, false, BudgetChange::set(100.0), std::nullopt, std::nullopt},
      {std::nullopt, false, BudgetChange::remove(), std::nullopt, std::nullopt},
      {10.0, true, BudgetChange::no_change(), false, review_text},
      {10.0, true, BudgetChange::no_change(), true, std::nullopt},
      {10.0, false, BudgetChange::no_change(), true, std::nullopt},
      {10.0, false, BudgetChange::no_change(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each round resets the state, since the round before may have changed both budget and review.
    money(c.budget, 1.0, c.review);
    ProjectMeta before = meta();
    // Accepted rounds add history rows, so a refusal is measured against the count just before it,
    // not against zero.
    size_t rows = history().size();
    // The title rides along with every change. If the budget or review part is refused, the title
    // must not be written either: the command passes or fails as a whole.
    auto r = run(cmd::SetProjectSettings{std::string("agent title"), std::nullopt, c.change, c.set_review}, agent());
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::validation(*c.refused));
      EXPECT_EQ(meta(), before);
      EXPECT_EQ(history().size(), rows);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    // The human may do every one of them.
    money(c.budget, 1.0, c.review);
    EXPECT_TRUE(run(cmd::SetProjectSettings{std::nullopt, std::nullopt, c.change, c.set_review}).has_value());
  }
}

// The job as stored: the store stamps `updated_at` with its own reading of the clock.
AsyncJob same_stamp(AsyncJob stored, const AsyncJob& reported) {
  // `stored` is a copy, so the caller's job keeps its own stamp and can be compared again later.
  // Every field but this one still has to match.
  stored.updated_at = reported.updated_at;
  return stored;
}

// ---- submit_async_job ----

TEST_F(JobCommands, SubmitChecksTheBudgetWithinOneNanoDollar) {
  struct Case {
    std::optional<double> budget;
    double spent;
    double cost;
    std::optional<double> remaining;  // set when refused
  };
  // With 10 budgeted and 4 spent, 6.0000000005 is over by half a nano-dollar and passes, while
  // 6.01 is refused with 6 remaining. Once 12 of 10 are spent, the remainder counts as 0 and not
  // -2: a free job still passes, and 1e-8 is refused. Without a budget no sum is too large.
  const Case cases[] = {
      {10.0, 4.0, 6.0, std::nullopt},
      {10.0, 4.0, 6.0000000005, std::nullopt},
      {10.0, 4.0, 6.01, 6.0},
      {10.0, 12.0, 0.0, std::nullopt},
      {10.0, 12.0, 1e-8, 0.0},
      {std::nullopt, 1e9, 1e6, std::nullopt},
  };
  for (const auto& c : cases) {
    money(c.budget, c.spent);
    size_t jobs = store().list_jobs()->size();
    // Accepted rounds leave their events unread; without this drain they would show up in the next
    // refused round, which expects none.
    take_events();
    auto r = run(job_cmd(c.cost));
    if (c.remaining) {
      ASSERT_FALSE(r.has_value()) << c.cost;
      EXPECT_EQ(r.error(), CoreError::budget_exceeded(c.cost, *c.remaining));
      EXPECT_EQ(meta().spent_usd, c.spent);
      EXPECT_EQ(store().list_jobs()->size(), jobs);
      EXPECT_TRUE(event_names().empty());
    } else {
      ASSERT_TRUE(r.has_value()) << c.cost << ": " << r.error().display();
      // The full cost is booked even within the tolerance, so spending may end a hair above the
      // budget. Exact comparison works because the test forms the same sum.
      EXPECT_EQ(meta().spent_usd, c.spent + c.cost);
      EXPECT_EQ(job_of(*r).status, JobStatus::Queued);
    }
  }
  // The last case left the project without a budget, so it is set again before checking the text,
  // in which amounts show two decimals.
  money(10.0, 4.0);
  auto r = run(job_cmd(6.01));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Budget exceeded: job costs $6.01, remaining project budget is $6.00");
}

TEST_F(JobCommands, SubmitMakesTheJobAndLeavesNoHistory) {
  auto out = ok(job_cmd(0.25));
  AsyncJob job = job_of(out);
  EXPECT_EQ(out.summary, "Submitted async job " + job.id.str() + " (Queued)");
  // Submitting adds no history entry, so undo has no row through which it could take a job or its
  // cost back.
  EXPECT_FALSE(out.history_entry_id.has_value());
  EXPECT_TRUE(history().empty());
  // The job's own event comes before the one for the command as a whole.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"job_updated", "command_executed"}));

  // No stamp has to be evened out here: inserting a job keeps the `updated_at` it was given,
  // unlike updating one.
  EXPECT_EQ(stored(job.id), job);
  EXPECT_TRUE(job.id.str().starts_with("job_"));
  EXPECT_EQ(job.prompt_as_sent, "a red door");
  EXPECT_EQ(job.inputs_json, (Value{{"n", 1}}));
  EXPECT_EQ(job.progress, 0.0f);
  EXPECT_EQ(job.created_at, job.updated_at);
  EXPECT_EQ(job.requested_by, Actor::human());
  // An unset optional is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(out.data.contains("external_request_id"));
  EXPECT_EQ(meta().spent_usd, 0.25);
}

TEST_F(JobCommands, SubmitRefusesACostThatIsNotAnAmount) {
  // A NaN answers false to every ordering comparison, so neither a test for "below zero" nor one
  // for "above the remainder" would stop it. A negative cost would lower the spending.
  for (double cost : {-0.01, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    auto r = run(job_cmd(cost));
    ASSERT_FALSE(r.has_value()) << cost;
    EXPECT_EQ(r.error(), CoreError::validation("Quoted cost must be a finite, non-negative amount"));
  }
  EXPECT_EQ(meta().spent_usd, 0.0);
  EXPECT_TRUE(store().list_jobs()->empty());
  EXPECT_TRUE(event_names().empty());
}

TEST_F(JobCommands, ReviewHoldsOnlyAnAgentsJobAndStillChecksTheBudget) {
  money(10.0, 0.0, true);
  // Under review an agent's job is stored but only held: no cost is booked until the human
  // approves it.
  auto held = ok(job_cmd(3.0), agent());
  AsyncJob pending = job_of(held);
  EXPECT_EQ(pending.status, JobStatus::PendingApproval);
  EXPECT_EQ(held.summary, "Submitted async job " + pending.id.str() + " (PendingApproval)");
  EXPECT_EQ(meta().spent_usd, 0.0);

  // The same review switch does not hold back the human's own job, which is queued and booked at
  // once.
  auto human = ok(job_cmd(3.0));
  EXPECT_EQ(job_of(human).status, JobStatus::Queued);
  EXPECT_EQ(meta().spent_usd, 3.0);

  auto over = run(job_cmd(7.5), agent());
  ASSERT_FALSE(over.has_value());
  // The remainder is 10 - 3 = 7, not 4: the held job's 3.0 is not yet spent. The budget is still
  // checked on submission, although this job too would only have been held.
  EXPECT_EQ(over.error(), CoreError::budget_exceeded(7.5, 7.0));
  EXPECT_EQ(store().list_jobs()->size(), 2u);

  money(10.0, 3.0, false);
  EXPECT_EQ(job_of(ok(job_cmd(1.0), agent())).status, JobStatus::Queued);
  EXPECT_EQ(meta().spent_usd, 4.0);
}

TEST_F(JobCommands, SubmitForAMissingNodeBooksNothing) {
  // The command runs as one transaction: the cost booked before the job's insert failed goes too.
  auto r = run(job_cmd(2.0, ids::NodeId("node_missing")));
  ASSERT_FALSE(r.has_value());
  // The database itself turns the unknown node down, so the failure arrives after the cost was
  // written, and only the rollback brings spending back to 0.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(meta().spent_usd, 0.0);
  EXPECT_TRUE(event_names().empty());
}

// ---- approve_job ----

TEST_F(JobCommands, ApproveBooksQueuesAndMayEditThePrompt) {
  money(10.0, 0.0, true);
  // Both jobs come from an agent under review, so they wait as PendingApproval and spending is
  // still 0 when the approvals start.
  AsyncJob a = submit(2.0, agent());
  AsyncJob b = submit(3.0, agent());
  take_events();

  // The human may replace the prompt while approving; the new text is stored with the job, in the
  // same step that queues it.
  auto out = ok(cmd::ApproveJob{a.id, std::string("a blue door")});
  EXPECT_EQ(out.summary, "Approved job " + a.id.str());
  EXPECT_FALSE(out.history_entry_id.has_value());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"job_updated", "command_executed"}));
  AsyncJob approved = job_of(out);
  EXPECT_EQ(approved.status, JobStatus::Queued);
  EXPECT_EQ(approved.prompt_as_sent, "a blue door");
  EXPECT_EQ(stored(a.id).prompt_as_sent, "a blue door");
  EXPECT_EQ(stored(a.id).status, JobStatus::Queued);
  // Approval is the moment the cost is booked: 2.0 now, and 5.0 once the second job, at 3.0, is
  // approved as well.
  EXPECT_EQ(meta().spent_usd, 2.0);

  AsyncJob kept = job_of(ok(cmd::ApproveJob{b.id, std::nullopt}));
  EXPECT_EQ(kept.prompt_as_sent, "a red door");
  EXPECT_EQ(meta().spent_usd, 5.0);
  EXPECT_TRUE(history().empty());
}

TEST_F(JobCommands, ApproveRefusals) {
  money(10.0, 0.0, true);
  // The held job's 6.0 is not booked, the human's 1.0 is. The first serves the agent and budget
  // refusals, the second the one about status.
  AsyncJob pending = submit(6.0, agent());
  AsyncJob queued = submit(1.0);
  take_events();

  // If an agent could approve, it could release its own held jobs and the review would hold
  // nothing.
  auto by_agent = run(cmd::ApproveJob{pending.id, std::nullopt}, agent());
  ASSERT_FALSE(by_agent.has_value());
  EXPECT_EQ(by_agent.error(), CoreError::validation("Only the human can approve jobs"));

  // The queued job's cost was booked on submission; approving it again would book that cost twice.
  auto not_pending = run(cmd::ApproveJob{queued.id, std::nullopt});
  ASSERT_FALSE(not_pending.has_value());
  EXPECT_EQ(not_pending.error(), CoreError::validation("Job " + queued.id.str() + " is Queued, not pending_approval"));

  auto missing = run(cmd::ApproveJob{ids::JobId("job_nope"), std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not found: Job job_nope");

  // The budget was lowered while the job waited.
  money(5.0, 1.0, true);
  // The budget is checked again at approval: 5 - 1 leaves 4, too little for 6. The refusal must
  // also drop the edited prompt, so the job waits on unchanged.
  auto over = run(cmd::ApproveJob{pending.id, std::string("edited")});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), CoreError::budget_exceeded(6.0, 4.0));
  EXPECT_EQ(stored(pending.id).status, JobStatus::PendingApproval);
  EXPECT_EQ(stored(pending.id).prompt_as_sent, "a red door");
  EXPECT_EQ(meta().spent_usd, 1.0);
  EXPECT_TRUE(event_names().empty());
}

// ---- cancel_job ----

TEST_F(JobCommands, CancelKeepsTheSpendingAndRefusesAFinishedJob) {
  // With no budget and review on, the agent's job is held unbooked while the human's two jobs book
  // 2.0 and 3.0.
  money(std::nullopt, 0.0, true);
  AsyncJob pending = submit(1.0, agent());
  AsyncJob queued = submit(2.0);
  AsyncJob running = submit(3.0);
  ASSERT_TRUE(engine->set_job_running(running.id, 0.4f).has_value());
  take_events();

  // The loop works on copies taken at submission, so `running` still says Queued here; only the
  // ids are used, and the state is read afresh from the store.
  for (const AsyncJob& j : {pending, queued, running}) {
    auto out = ok(cmd::CancelJob{j.id});
    EXPECT_EQ(out.summary, "Cancelled job " + j.id.str());
    EXPECT_EQ(job_of(out).status, JobStatus::Cancelled);
    EXPECT_EQ(stored(j.id).status, JobStatus::Cancelled);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"job_updated", "command_executed"}));
  }
  // Cancelling gives nothing back: 2.0 + 3.0 stay booked, while the held job's 1.0 was never
  // added.
  EXPECT_EQ(meta().spent_usd, 5.0);
  EXPECT_TRUE(history().empty());

  AsyncJob done = submit(1.0);
  // The job is completed straight from Queued, without a running report in between.
  ASSERT_TRUE(engine->complete_async_job(done.id, "media/generated/x.png", MediaKind::Image, std::nullopt));
  take_events();
  auto refused = run(cmd::CancelJob{done.id});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::validation("Job " + done.id.str() + " is already Completed"));
  EXPECT_EQ(stored(done.id).status, JobStatus::Completed);
  EXPECT_TRUE(event_names().empty());

  auto missing = run(cmd::CancelJob{ids::JobId("job_nope")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError::not_found("Job job_nope"));
}

// ---- send_feedback_to_agent ----

TEST_F(JobCommands, SendFeedbackHandsOverEachItemOnceWithItsSendingTime) {
  // With nothing waiting the command still succeeds: it returns an empty array rather than null
  // and raises its event with no items.
  auto none = ok(cmd::SendFeedbackToAgent{});
  EXPECT_EQ(none.summary, "Sent 0 feedback item(s) to agent");
  EXPECT_EQ(none.data, Value::array());
  EXPECT_FALSE(none.history_entry_id.has_value());
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<commands::ev::DirectorFeedbackSent>(events[0]));
  EXPECT_TRUE(std::get<commands::ev::DirectorFeedbackSent>(events[0]).items.empty());

  // Notes by the human become feedback for the agent. The third, by an agent, does not, so two
  // items are sent and not three.
  ok(cmd::AddReviewNote{timeline.id, 10, "first", std::nullopt});
  ok(cmd::AddReviewNote{timeline.id, 20, "second", std::nullopt});
  ok(cmd::AddReviewNote{timeline.id, 30, "by agent", std::nullopt}, agent());
  take_events();

  auto sent = ok(cmd::SendFeedbackToAgent{});
  EXPECT_EQ(sent.summary, "Sent 2 feedback item(s) to agent");
  auto items = json::from_value<std::vector<PendingFeedback>>(sent.data);
  ASSERT_TRUE(items.has_value() && items->size() == 2);
  EXPECT_EQ((*items)[0].summary, "Review note at frame 10: first");
  EXPECT_EQ((*items)[1].summary, "Review note at frame 20: second");
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<commands::ev::DirectorFeedbackSent>(events[0]).items, *items);

  // The items say when they were sent, exactly as the stored rows do.
  auto rows = store().list_pending_feedback();
  ASSERT_TRUE(rows.has_value() && rows->size() == 2);
  for (const auto& item : *items) {
    ASSERT_TRUE(item.sent_at.has_value());
    // Rows are matched by id because the stored list need not come in the order in which the items
    // were handed over.
    auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == item.id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->sent_at, item.sent_at);
  }

  // A sent item is marked by its sending time and is not handed over again.
  auto again = ok(cmd::SendFeedbackToAgent{});
  EXPECT_EQ(again.summary, "Sent 0 feedback item(s) to agent");
  // Only adding the notes is recorded in the history; none of the three sendings is.
  EXPECT_TRUE(history().size() == 3u);  // the three notes only
}

// ---- job progress and completion ----

TEST_F(JobCommands, RunningProgressIsClampedBelowOne) {
  AsyncJob job = submit();
  take_events();
  struct Case {
    float given;
    float stored;
  };
  // A running job stays between 0 and 0.99, and 1.0 is reached by completing it. So 7.0 is stored
  // as 0.99 and -0.5 as 0; the infinities are clamped likewise and not refused.
  const Case cases[] = {{-0.5f, 0.0f},
                        {0.5f, 0.5f},
                        {0.99f, 0.99f},
                        {1.0f, 0.99f},
                        {7.0f, 0.99f},
                        {std::numeric_limits<float>::infinity(), 0.99f},
                        {-std::numeric_limits<float>::infinity(), 0.0f}};
  for (const auto& c : cases) {
    auto r = engine->set_job_running(job.id, c.given);
    ASSERT_TRUE(r.has_value()) << c.given;
    EXPECT_EQ(r->status, JobStatus::Running);
    EXPECT_EQ(r->progress, c.stored) << c.given;
    EXPECT_EQ(stored(job.id).progress, c.stored) << c.given;
    // A runner's report is no command, so the job's own event stands alone.
    EXPECT_EQ(event_names(), std::vector<std::string>{"job_updated"});
  }

  // NaN cannot be clamped, as it compares false with both limits, so it is refused. The stored 0.0
  // is what the last case left.
  auto nan = engine->set_job_running(job.id, std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error(), CoreError::validation("Job progress must be a number"));
  EXPECT_EQ(stored(job.id).progress, 0.0f);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(JobCommands, RemoteReferenceKeepsTheStatus) {
  AsyncJob job = submit();
  auto with = engine->set_job_remote_ref(job.id, "req-1", std::string("https://queue.example/req-1"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->status, JobStatus::Queued);
  EXPECT_EQ(stored(job.id).status_url, "https://queue.example/req-1");

  // Each call replaces the whole reference: passing no address clears the earlier one instead of
  // keeping it.
  auto without = engine->set_job_remote_ref(job.id, "req-2", std::nullopt);
  ASSERT_TRUE(without.has_value());
  AsyncJob s = stored(job.id);
  EXPECT_EQ(s.external_request_id, "req-2");
  EXPECT_FALSE(s.status_url.has_value());
  EXPECT_EQ(s.status, JobStatus::Queued);
}

TEST_F(JobCommands, AJobsLifeToCompletion) {
  auto node_out = ok(cmd::AddNode{std::nullopt, "Gen", node_kind::AiGenerate{"fal", "flux"}, Value::object(),
                                  std::nullopt});
  ids::NodeId node(node_out.data["id"].get<std::string>());
  // The node is marked stale directly in the database, so that the completion has something to
  // clear.
  exec("UPDATE graph_nodes SET stale = 1 WHERE id = ?1", node.str());
  money(std::nullopt, 0.0, true);
  // The agent's name matters later: the finished media and its batch must carry the job's
  // requester as their creator.
  AsyncJob job = submit(0.5, agent("gen-bot"), node);
  ASSERT_TRUE(engine->set_job_running(job.id, 0.3f).has_value());
  ASSERT_TRUE(engine->set_job_remote_ref(job.id, "req-9", std::nullopt).has_value());
  take_events();

  auto done = engine->complete_async_job(job.id, "media/generated/out.png", MediaKind::Image, std::string("Takes"));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->status, JobStatus::Completed);
  EXPECT_EQ(done->progress, 1.0f);
  EXPECT_EQ(done->external_request_id, "req-9");
  ASSERT_TRUE(done->output_media_id.has_value());
  // Kept to show further down that refused reports leave the row as it is, its time stamp
  // included.
  const AsyncJob at_completion = stored(job.id);
  EXPECT_EQ(same_stamp(at_completion, *done), *done);

  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  // The media is announced before the job that points to it, so a listener already knows the item
  // when the job's update arrives.
  ASSERT_TRUE(std::holds_alternative<commands::ev::MediaArrived>(events[0]));
  ASSERT_TRUE(std::holds_alternative<commands::ev::JobUpdated>(events[1]));
  EXPECT_EQ(std::get<commands::ev::JobUpdated>(events[1]).job, *done);
  const MediaItem& media = std::get<commands::ev::MediaArrived>(events[0]).media;
  EXPECT_EQ(media.id, *done->output_media_id);
  EXPECT_EQ(media.rel_path, "media/generated/out.png");
  EXPECT_TRUE(media.unseen);
  EXPECT_EQ(media.created_by, Actor::agent("gen-bot"));
  // Item and job carry the same instant, so one completion does not show two times.
  EXPECT_EQ(media.created_at, done->updated_at);
  ASSERT_TRUE(media.batch_id.has_value());
  auto stored_media = store().get_media(media.id);
  ASSERT_TRUE(stored_media && *stored_media);
  EXPECT_EQ(**stored_media, media);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches WHERE label = 'Takes' AND created_by_json LIKE '%gen-bot%'"), 1);

  auto nodes = store().list_nodes();
  ASSERT_TRUE(nodes.has_value() && nodes->size() == 1);
  // Completing also updates the job's node: its output becomes the new media and it is no longer
  // stale.
  EXPECT_EQ(nodes->front().output_media_id, media.id);
  EXPECT_FALSE(nodes->front().stale);

  // A finished job stays finished: later reports are refused and change nothing.
  const std::string text = "Job " + job.id.str() + " is already Completed";
  auto again = engine->complete_async_job(job.id, "media/generated/out2.png", MediaKind::Image, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), CoreError::validation(text));
  auto running = engine->set_job_running(job.id, 0.1f);
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error(), CoreError::validation(text));
  auto failed = engine->fail_async_job(job.id, "late");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::validation(text));
  EXPECT_EQ(stored(job.id), at_completion);
  // The refused second completion named another file, out2.png, and must not leave an item for it
  // in the bin.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(JobCommands, ACompletionCutShortIsFinishedWithItsBinItem) {
  // A program killed between the bin item's write and the job's own: the job still runs, its
  // result already in the bin.
  AsyncJob job = submit();
  ASSERT_TRUE(engine->set_job_running(job.id, 0.9f).has_value());
  const MediaItem earlier{ids::MediaId::new_id(), "media/generated/" + job.id.str() + ".png", MediaKind::Image,
                          std::nullopt, true, CurationRating::None, Actor::human(), engine->clock().now()};
  ASSERT_TRUE(store().insert_media(earlier).has_value());
  take_events();

  // The run that takes the job up completes it with that item.
  auto done = engine->complete_async_job(job.id, earlier.rel_path, MediaKind::Image, std::string("Takes"));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->status, JobStatus::Completed);
  EXPECT_EQ(done->output_media_id, earlier.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);
  EXPECT_EQ(event_names(), std::vector<std::string>{"job_updated"});
}

TEST_F(JobCommands, CompletionWithoutNodeOrLabel) {
  AsyncJob job = submit();
  // The file sits directly in the media folder: a subfolder such as `generated` is not required.
  // Without a label the item gets no batch.
  auto done = engine->complete_async_job(job.id, "media/out.wav", MediaKind::Audio, std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto media = store().get_media(*done->output_media_id);
  ASSERT_TRUE(media && *media);
  EXPECT_FALSE((*media)->batch_id.has_value());
  EXPECT_EQ((*media)->created_by, Actor::human());
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);
}

TEST_F(JobCommands, CompletionAcceptsOnlyAPathInsideTheMediaFolder) {
  // The link lies inside the media folder but leads out of it, so a check of the path's text alone
  // would accept a file behind it.
  fs::create_symlink(dir.path(), store().root() / "media" / "generated" / "escape");
  AsyncJob job = submit();
  take_events();
  // Some of these, such as `media/./x.png`, would still point into the folder; they are refused
  // too, because the path must be written in its plain form.
  for (const std::string path : {"", "/etc/passwd", "../out.png", "media", "media/", "media/../project.db",
                                 "media/generated/../../project.db", "media//x.png", "media/./x.png",
                                 "imports/x.png", "./media/x.png", "media/generated/escape/x.png"}) {
    auto r = engine->complete_async_job(job.id, path, MediaKind::Image, std::nullopt);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), CoreError::validation(
                             "Job output must be a relative path inside the project's media folder: " + path));
  }
  // A refused path does not end the job, which keeps its status with nothing added to the bin.
  EXPECT_EQ(stored(job.id).status, JobStatus::Queued);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(JobCommands, AJobsLifeToFailure) {
  AsyncJob job = submit();
  ASSERT_TRUE(engine->set_job_running(job.id, 0.6f).has_value());
  take_events();
  auto failed = engine->fail_async_job(job.id, "provider said no");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_EQ(failed->error_message, "provider said no");
  // Failing keeps the progress last reported, here 0.6, so one can see how far the job got.
  EXPECT_EQ(failed->progress, 0.6f);
  EXPECT_EQ(same_stamp(stored(job.id), *failed), *failed);
  EXPECT_EQ(event_names(), std::vector<std::string>{"job_updated"});

  auto revived = engine->set_job_running(job.id, 0.7f);
  ASSERT_FALSE(revived.has_value());
  EXPECT_EQ(revived.error(), CoreError::validation("Job " + job.id.str() + " is already Failed"));
  EXPECT_EQ(stored(job.id).status, JobStatus::Failed);
}

TEST_F(JobCommands, ACancelledJobIsNotRevivedByItsRunner) {
  AsyncJob job = submit();
  // The job is cancelled while its runner may still be at work, so the late reports below must not
  // bring it back to life.
  ok(cmd::CancelJob{job.id});
  take_events();
  const std::string text = "Job " + job.id.str() + " is already Cancelled";
  auto running = engine->set_job_running(job.id, 0.5f);
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error(), CoreError::validation(text));
  auto done = engine->complete_async_job(job.id, "media/generated/x.png", MediaKind::Image, std::nullopt);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), CoreError::validation(text));
  EXPECT_EQ(stored(job.id).status, JobStatus::Cancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(JobCommands, ReportsOnAnUnknownJobAreNotFound) {
  ids::JobId id("job_nope");
  const CoreError expected = CoreError::not_found("Job job_nope");
  EXPECT_EQ(engine->set_job_running(id, 0.5f).error(), expected);
  EXPECT_EQ(engine->set_job_remote_ref(id, "r", std::nullopt).error(), expected);
  // A label is passed so that the count below can show that no batch is made for a job that does
  // not exist.
  EXPECT_EQ(engine->complete_async_job(id, "media/x.png", MediaKind::Image, std::string("b")).error(), expected);
  EXPECT_EQ(engine->fail_async_job(id, "e").error(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);
  EXPECT_TRUE(event_names().empty());
}

}  // namespace
}  // namespace ov_test
