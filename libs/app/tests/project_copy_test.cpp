// The open project's copy kept in step with the hub by reading what changed: one read per
// change whoever made it, the newest history rows held and older ones paged in, and a copy
// that after any mix of commands, undo, redo, reverts and another program's writes equals what
// the hub reads from scratch.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
namespace json = ov_core::json;
namespace model = ov_core::model;
using ov_app::testing::PanelWorkspace;
using ov_mcp::hub::MultiAgentHub;
namespace fs = std::filesystem;

struct Copy : PanelWorkspace {
  explicit Copy(Gpu gpu = Gpu::Off, const std::function<void(ov_app::AppOptions&)>& adjust = {})
      : PanelWorkspace(gpu, adjust) {
    app->follow_agent = false;
  }
  // Frames over a little more than two database polls: what the loop does between changes.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      app->sync_project();
      fakes.clock->advance(std::chrono::milliseconds(900));
    }
    app->sync_project();
  }
  model::Timeline timeline() { return p().timelines.front(); }
  cmd::AddMarker marker(int frame) { return cmd::AddMarker{timeline().id, frame, "m" + std::to_string(frame), "#ffffff"}; }
  // Another program on the same project (its writes reach this one only through the files).
  MultiAgentHub other_program() {
    auto hub = MultiAgentHub::open(root, ov_app::default_official_recipes_dir());
    EXPECT_TRUE(hub);
    return std::move(*hub);
  }
};

template <class T>
T at_key(const json::Value& snapshot, const char* key) {
  auto read = json::from_value<T>(snapshot.at(key));
  EXPECT_TRUE(read) << key;
  return read ? std::move(*read) : T{};
}

std::vector<model::AsyncJob> records_of(const std::vector<ov_app::CopiedJob>& jobs) {
  std::vector<model::AsyncJob> out;
  for (const auto& j : jobs) out.push_back(j.record());
  return out;
}

// The copy against the whole project and the whole history read afresh from the hub.
void expect_equals_full_read(ov_app::OpenProject& p, const std::string& step) {
  SCOPED_TRACE(step);
  auto s = p.hub.project_snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(p.timelines, at_key<std::vector<model::Timeline>>(*s, "timelines"));
  EXPECT_EQ(p.tracks_by_timeline, (at_key<std::map<std::string, std::vector<model::Track>>>(*s, "tracks_by_timeline")));
  EXPECT_EQ(p.clips_by_timeline, (at_key<std::map<std::string, std::vector<model::Clip>>>(*s, "clips_by_timeline")));
  EXPECT_EQ(p.markers_by_timeline,
            (at_key<std::map<std::string, std::vector<model::Marker>>>(*s, "markers_by_timeline")));
  EXPECT_EQ(p.transitions_by_timeline,
            (at_key<std::map<std::string, std::vector<model::Transition>>>(*s, "transitions")));
  EXPECT_EQ(p.containers, at_key<std::vector<model::Container>>(*s, "containers"));
  EXPECT_EQ(p.nodes, at_key<std::vector<model::GraphNode>>(*s, "nodes"));
  EXPECT_EQ(p.edges, at_key<std::vector<model::GraphEdge>>(*s, "edges"));
  EXPECT_EQ(p.bin_media, at_key<std::vector<model::MediaItem>>(*s, "bin_media"));
  EXPECT_EQ(records_of(p.jobs), at_key<std::vector<model::AsyncJob>>(*s, "jobs"));
  EXPECT_EQ(p.meta, at_key<model::ProjectMeta>(*s, "meta"));
  uint64_t waiting = 0;
  for (const auto& f : at_key<std::vector<model::PendingFeedback>>(*s, "pending_feedback")) waiting += f.sent_at ? 0 : 1;
  EXPECT_EQ(p.pending_feedback_count, waiting);

  auto listed = p.hub.list_history();
  ASSERT_TRUE(listed);
  auto full = json::from_value<std::vector<model::HistoryEntry>>(*listed);
  ASSERT_TRUE(full);
  // The newest rows, each as stored (reverted flags included), none missing in between.
  ASSERT_LE(p.history.size(), full->size());
  ASSERT_LE(p.history.size(), p.history_limit);
  EXPECT_FALSE(p.history.empty());
  const std::vector<model::HistoryEntry> newest(full->begin(), full->begin() + static_cast<long>(p.history.size()));
  EXPECT_EQ(p.history, newest);
  EXPECT_EQ(p.history_has_older, full->size() > p.history.size());
}

TEST(ProjectCopy, AfterEveryKindOfChangeTheCopyEqualsAFullRead) {
  // The whole history held, and a copy holding only the newest two rows (the older ones are
  // reverted and deleted out of its sight).
  for (size_t limit : {ov_app::OpenProject::kHistoryPage, size_t{2}}) {
    SCOPED_TRACE("history rows held: " + std::to_string(limit));
    Copy w;
    w.p().history_limit = limit;
    auto hub = w.p().hub;
    auto check = [&](const std::string& step) {
      w.settle();
      expect_equals_full_read(w.p(), step);
    };
    for (int f : {10, 20, 30}) ASSERT_TRUE(hub.execute_agent_command("cutter", w.marker(f)));
    check("three agent commands");
    w.app->run_human_command(w.marker(40));
    check("a person's command");
    ASSERT_TRUE(hub.execute_agent_command("cutter", cmd::CreateContainer{"Act", model::ContainerKind::Scene,
                                                                          std::nullopt, std::nullopt}));
    ASSERT_TRUE(hub.undo_last());
    check("an agent's undo");
    ASSERT_TRUE(hub.redo_last());
    check("redo: the reverted row deleted, its command run again");
    auto all = json::from_value<std::vector<model::HistoryEntry>>(*hub.list_history());
    ASSERT_TRUE(all);
    ASSERT_TRUE(hub.revert_history_entry(all->at(all->size() - 2).id));
    check("an old entry reverted");
    {
      auto other = w.other_program();
      ASSERT_TRUE(other.execute_agent_command("writer", w.marker(50)));
      ASSERT_TRUE(other.revert_history_entry(all->front().id));
      check("another program's command and revert");
      ASSERT_TRUE(other.undo_last());
      ASSERT_TRUE(other.redo_last());
      ASSERT_TRUE(other.execute_agent_command("writer", w.marker(60)));
      check("another program's undo, redo and command");
    }
    // Many rows at once: more than the copy holds.
    for (int f = 100; f < 100 + static_cast<int>(std::min<size_t>(limit, 8)) + 3; ++f)
      ASSERT_TRUE(hub.execute_agent_command("cutter", w.marker(f)));
    check("more new rows than the copy holds");
  }
}

// A door the whole read's worker waits at, held shut by the test.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void shut() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` reads in all have come to the door.
  void wait_arrivals(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

void wait_landed(ov_app::OpenProject& p) {
  while (!p.whole_read_landed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The whole reads, at opening and after another program's write, are made on a worker while
// the window goes on drawing the copy it has; the frame after one lands takes it in, and the
// rows written since its moment (an agent's command meanwhile) follow at once.
TEST(ProjectCopy, WholeReadsAreMadeOnAWorkerWhileTheWindowDraws) {
  auto gate = std::make_shared<Gate>();
  struct Waiting : Copy {
    explicit Waiting(std::shared_ptr<Gate> g)
        : Copy(Gpu::Off, [g](ov_app::AppOptions& o) {
            o.whole_read_wait = std::chrono::milliseconds(0);
            o.whole_read_gate = [g] { g->pass(); };
          }) {}
  };
  Waiting w(gate);
  auto& p = w.p();
  // Opened at once, before anything was read: an empty copy that draws.
  gate->wait_arrivals(1);
  EXPECT_TRUE(p.whole_read_pending());
  EXPECT_TRUE(p.timelines.empty());
  EXPECT_EQ(p.records_read, 0u);
  w.ui.frames(2, w.drawer());
  gate->open();
  wait_landed(p);
  w.app->sync_project();
  EXPECT_FALSE(p.whole_read_pending());
  ASSERT_EQ(p.timelines.size(), 1u);
  EXPECT_EQ(p.tracks_by_timeline[w.timeline().id.str()].size(), 6u);
  ASSERT_TRUE(p.hub.execute_agent_command("cutter", w.marker(10)));
  w.settle();
  expect_equals_full_read(p, "an agent's command");

  // Another program writes: the copy stays as it was while the whole read waits at the door,
  // an agent's command meanwhile included.
  gate->shut();
  {
    auto other = w.other_program();
    ASSERT_TRUE(other.execute_agent_command("writer", w.marker(20)));
  }
  w.settle();
  gate->wait_arrivals(2);
  EXPECT_TRUE(p.whole_read_pending());
  ASSERT_TRUE(p.hub.execute_agent_command("cutter", w.marker(30)));
  w.settle();
  w.ui.frames(1, w.drawer());
  EXPECT_EQ(p.markers_by_timeline[w.timeline().id.str()].size(), 1u);
  gate->open();
  wait_landed(p);
  // No event: the landing alone asks for the refresh.
  w.app->sync_project();
  EXPECT_FALSE(p.whole_read_pending());
  EXPECT_EQ(p.markers_by_timeline[w.timeline().id.str()].size(), 3u);
  expect_equals_full_read(p, "another program's write, then an agent's command");
}

TEST(ProjectCopy, EachChangeIsReadOnce) {
  Copy w;
  auto hub = w.p().hub;
  int frame = 0;
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a person's command", [&] { w.app->run_human_command(w.marker(++frame)); }},
      {"an agent's command", [&] { ASSERT_TRUE(hub.execute_agent_command("cutter", w.marker(++frame))); }},
      {"an agent's undo", [&] { ASSERT_TRUE(hub.undo_last()); }},
      {"another program's command",
       [&] { ASSERT_TRUE(w.other_program().execute_agent_command("writer", w.marker(++frame))); }},
  };
  w.settle();
  for (const auto& [what, change] : changes) {
    const uint64_t before = w.p().refreshes;
    change();
    w.settle();
    EXPECT_EQ(w.p().refreshes - before, 1u) << what;
  }
  // Frames with nothing new read nothing.
  const uint64_t before = w.p().refreshes;
  w.settle();
  EXPECT_EQ(w.p().refreshes, before);
  expect_equals_full_read(w.p(), "after the changes");
}

TEST(ProjectCopy, TheNewestRowsAreHeldAndOlderOnesPagedIn) {
  Copy w;
  constexpr size_t kPage = ov_app::OpenProject::kHistoryPage;
  w.reopen_with_history_rows(2 * static_cast<int>(kPage) + 50);
  auto& p = w.p();
  // The project's own rows (its set-up) come on top of those made here.
  const size_t total = p.hub.list_history()->size();
  ASSERT_GT(total, 2 * kPage);
  EXPECT_EQ(p.history.size(), kPage);
  EXPECT_TRUE(p.history_has_older);
  expect_equals_full_read(p, "at open");

  EXPECT_TRUE(p.load_older_history());
  EXPECT_EQ(p.history.size(), 2 * kPage);
  EXPECT_TRUE(p.history_has_older);
  EXPECT_TRUE(p.load_older_history());
  EXPECT_EQ(p.history.size(), total);
  EXPECT_FALSE(p.history_has_older);
  EXPECT_FALSE(p.load_older_history());
  expect_equals_full_read(p, "every row paged in");

  // What was paged in stays while the copy follows new rows; the oldest goes when one arrives.
  ASSERT_TRUE(p.hub.execute_agent_command("cutter", w.marker(3)));
  w.settle();
  EXPECT_EQ(p.history.size(), total);
  EXPECT_EQ(p.history.front().actor, model::Actor::agent("cutter"));
  expect_equals_full_read(p, "a new row on top");
}

// The copy a full read makes: a second copy opened on the folder now (it only reads).
std::unique_ptr<ov_app::OpenProject> full_copy(const fs::path& root) {
  ov_app::OpenOptions o;
  o.official_recipes = ov_app::default_official_recipes_dir();
  o.serve_socket = false;
  auto p = ov_app::OpenProject::open(root, o, std::chrono::steady_clock::now());
  EXPECT_TRUE(p) << (p ? "" : p.error().status);
  return p ? std::move(*p) : nullptr;
}

void expect_same_copy(const ov_app::OpenProject& p, const ov_app::OpenProject& full) {
  EXPECT_EQ(p.meta, full.meta);
  EXPECT_EQ(p.timelines, full.timelines);
  EXPECT_EQ(p.selected_timeline, full.selected_timeline);
  EXPECT_EQ(p.tracks_by_timeline, full.tracks_by_timeline);
  EXPECT_EQ(p.clips_by_timeline, full.clips_by_timeline);
  EXPECT_EQ(p.markers_by_timeline, full.markers_by_timeline);
  EXPECT_EQ(p.transitions_by_timeline, full.transitions_by_timeline);
  EXPECT_EQ(p.containers, full.containers);
  EXPECT_EQ(p.nodes, full.nodes);
  EXPECT_EQ(p.edges, full.edges);
  EXPECT_EQ(p.bin_media, full.bin_media);
  EXPECT_EQ(p.jobs, full.jobs);
  EXPECT_EQ(p.pending_feedback_count, full.pending_feedback_count);
  EXPECT_EQ(p.connected_agents, p.hub.list_agents());
  // Seeded entries stay after their job leaves the approvals; each one a full read makes is held.
  for (const auto& [job, prompt] : full.approval_prompts) {
    auto it = p.approval_prompts.find(job);
    ASSERT_NE(it, p.approval_prompts.end()) << job;
    EXPECT_EQ(it->second, prompt);
  }
}

// Every kind of write reaches the copy row by row, and the copy stays what a full read makes,
// order included: rows equal in their list's sort column (the test clock stamps one instant
// per step), a rowid freed and taken again between two reads, foreign-key cascades, job
// reports through the hub, and the changes that read more than their rows.
TEST(ProjectCopy, RowByRowRefreshesEqualAFullRead) {
  Copy w;
  auto& p = w.p();
  auto hub = p.hub;
  const auto tl = w.timeline().id;
  const auto agent = [&](ov_core::Command c) {
    auto r = hub.execute_agent_command("cutter", std::move(c));
    ASSERT_TRUE(r) << r.error().display();
  };
  const auto track = [&](const std::string& name) {
    for (const auto& t : p.tracks_by_timeline[tl.str()])
      if (t.name == name) return t.id;
    ADD_FAILURE() << "no track " << name;
    return ov_core::ids::TrackId{};
  };
  const auto clip = [&](const std::string& name) {
    for (const auto& c : p.clips_by_timeline[tl.str()])
      if (c.name == name) return c.id;
    ADD_FAILURE() << "no clip " << name;
    return ov_core::ids::ClipId{};
  };
  const auto title = [](const std::string& text) { return model::ClipSource{model::clip_source::Title{text}}; };
  const auto job = [&](size_t newest) { return p.jobs.at(newest).id; };
  const auto submit = [&](std::optional<ov_core::ids::NodeId> node, std::string prompt) {
    cmd::SubmitAsyncJob j;
    j.node_id = std::move(node);
    j.provider_id = "no.such.provider";  // never installed: an approved job fails at once, offline
    j.model_id = "still-1";
    j.prompt = std::move(prompt);
    j.inputs = json::Value{{"image_url", "media/still.png"}, {"seed", 7}};
    agent(j);
  };
  const fs::path still = w.dir / "still.png";
  std::ofstream(still) << "not really a picture";

  struct Step {
    std::string what;
    std::function<void()> change;
    // What reads every row of some list (a timeline's coming or going, another program's write).
    bool reads_lists_whole = false;
  };
  const std::vector<Step> steps = {
      {"two tracks with one order_index",
       [&] {
         agent(cmd::AddTrack{tl, "A", model::TrackKind::Video, 7});
         agent(cmd::AddTrack{tl, "B", model::TrackKind::Video, 7});
       }},
      {"two clips at one start frame",
       [&] {
         agent(cmd::AddClip{track("B"), "c1", title("one"), 0, 24, 0, 1.0});
         agent(cmd::AddClip{track("A"), "c2", title("two"), 0, 24, 0, 1.0});
       }},
      {"a clip moved past the other", [&] { agent(cmd::MoveClip{clip("c1"), 48}); }},
      {"a clip split", [&] { agent(cmd::SplitClip{clip("c1"), 60}); }},
      {"a clip trimmed and one deleted",
       [&] {
         agent(cmd::TrimClip{clip("c2"), 12, std::nullopt});
         agent(cmd::DeleteClip{clip("c2")});
       }},
      {"the newest clip deleted and its rowid taken again",
       [&] {
         // The split's right part is the newest clip row: the next insert reuses its rowid.
         const auto newest = p.clips_by_timeline[tl.str()].back().id;
         agent(cmd::DeleteClip{newest});
         agent(cmd::AddClip{track("A"), "c3", title("three"), 30, 10, 0, 1.0});
       }},
      {"two clips that meet",
       [&] {
         agent(cmd::AddClip{track("B"), "d1", title("d1"), 100, 24, 30, 1.0});
         agent(cmd::AddClip{track("B"), "d2", title("d2"), 124, 24, 30, 1.0});
       }},
      {"a transition joining them",
       [&] { agent(cmd::AddTransition{clip("d1"), clip("d2"), std::nullopt, 8, model::TransitionAlignment::Center}); }},
      {"their levels and fades",
       [&] {
         agent(cmd::SetClipGain{clip("d1"), -6.0});
         agent(cmd::SetClipFades{clip("d2"), 4, 4});
       }},
      {"a track's sync lock", [&] { agent(cmd::SetTrackSyncLock{track("A"), false}); }},
      {"the timeline's marks", [&] { agent(cmd::SetTimelineMarks{tl, 100, 148}); }},
      {"a ripple delete that takes the transition and moves what follows",
       [&] { agent(cmd::RippleDelete{{clip("d1")}, {}}); }},
      {"its undo, which brings them back", [&] { ASSERT_TRUE(hub.undo_last()); }},
      {"two markers at one frame, an agent's and a person's",
       [&] {
         agent(w.marker(5));
         w.app->run_human_command(w.marker(5));
       }},
      {"a container and one inside it",
       [&] {
         agent(cmd::CreateContainer{"Act", model::ContainerKind::Scene, std::nullopt, std::nullopt});
         w.settle();
         agent(cmd::CreateContainer{"Scene", model::ContainerKind::Free, p.containers.back().id, std::nullopt});
       }},
      {"two nodes and an edge",
       [&] {
         agent(cmd::AddNode{p.containers.front().id, "in", model::node_kind::MediaInput{}, json::Value::object(),
                            std::nullopt});
         agent(cmd::AddNode{std::nullopt, "out", model::node_kind::MediaInput{}, json::Value::object(),
                            std::nullopt});
       }},
      {"an edge", [&] { agent(cmd::ConnectNodes{p.nodes.at(0).id, "out", p.nodes.at(1).id, "in"}); }},
      {"a media import", [&] { agent(cmd::ImportMedia{still.string(), model::MediaKind::Image, std::nullopt}); }},
      {"a rating", [&] { agent(cmd::RateMedia{p.bin_media.front().id, model::CurationRating::Like}); }},
      {"settings: a title and review before sending",
       [&] {
         cmd::SetProjectSettings s;
         s.title = "Night Drive II";
         s.review_before_sending = true;
         agent(s);
       }},
      {"two jobs for review in one instant",
       [&] {
         submit(p.nodes.at(1).id, "a street at night");
         submit(std::nullopt, "rain");
       }},
      {"a job's progress", [&] { ASSERT_TRUE(hub.set_job_running(job(1), 0.4f)); }},
      {"the job completed: its media arrives and its node shows it",
       [&] { ASSERT_TRUE(hub.complete_async_job(job(1), "media/generated/street.png", model::MediaKind::Image, "Night")); }},
      {"a job cancelled", [&] { agent(cmd::CancelJob{job(0)}); }},
      {"a job approved, which its runner fails",
       [&] {
         submit(std::nullopt, "fog");
         w.settle();
         w.app->run_human_command(cmd::ApproveJob{job(0), "thick fog"});
         hub.wait_for_job_runners();
       }},
      {"a review note", [&] { w.app->run_human_command(cmd::AddReviewNote{tl, 5, "too dark", std::nullopt}); }},
      {"the feedback sent", [&] { w.app->run_human_command(cmd::SendFeedbackToAgent{}); }},
      {"an undo", [&] { ASSERT_TRUE(hub.undo_last()); }},
      {"its redo", [&] { ASSERT_TRUE(hub.redo_last()); }},
      {"a track's creation reverted: its clips go with it",
       [&] {
         auto all = json::from_value<std::vector<model::HistoryEntry>>(*hub.list_history());
         ASSERT_TRUE(all);
         for (const auto& e : *all)
           if (e.command_name == "add_track" && !e.reverted) {
             ASSERT_TRUE(hub.revert_history_entry(e.id));
             return;
           }
         ADD_FAILURE() << "no add_track entry";
       }},
      {"a new timeline", [&] { agent(cmd::CreateTimeline{"Alt", 24, 1, 1920, 1080}); }, true},
      {"a marker on it", [&] { agent(cmd::AddMarker{p.timelines.back().id, 3, "alt", "#ffffff"}); }},
      {"the timeline's creation undone, with its marker", [&] {
         ASSERT_TRUE(hub.undo_last());
         ASSERT_TRUE(hub.undo_last());
       }, true},
      {"another program's marker", [&] { ASSERT_TRUE(w.other_program().execute_agent_command("writer", w.marker(9))); },
       true},
  };
  w.settle();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t read_before = p.records_read;
    step.change();
    w.settle();
    auto full = full_copy(w.root);
    ASSERT_TRUE(full);
    expect_same_copy(p, *full);
    expect_equals_full_read(p, step.what);
    // The full copy read every row once: a step that changed a few rows read fewer.
    if (!step.reads_lists_whole) {
      EXPECT_LT(p.records_read - read_before, full->records_read);
    }
  }
}

// The copy keeps each job's inputs as the text the store wrote, unparsed; parsed on request
// they give the snapshot's value, and the whole record the snapshot's job key by key, whatever
// the inputs hold: read at open, after another program's write (text that no longer reads
// included), and row by row.
TEST(ProjectCopy, JobsHoldTheirInputsAsStoredTextThatReadsAsTheSnapshot) {
  Copy w;
  auto& p = w.p();
  auto hub = p.hub;
  const std::vector<json::Value> inputs{
      json::Value{{"refs", json::Value::array({json::Value::array({"a.png", 2}),
                                               json::Value{{"mask", nullptr}, {"on", true}}})},
                  {"seed", 7},
                  {"guidance", 3.5}},
      json::Value(),
      json::Value("a text"),
      json::Value{{"prompt", "雨の夜 — café ☔"}, {"mood", "🌧 noir"}},
      json::Value{{"int", -12}, {"whole", 2.0}, {"big", int64_t{9007199254740993}}, {"small", 1e-7}},
      json::Value::array({1, 2.5, "x"}),
  };
  cmd::SetProjectSettings review;
  review.review_before_sending = true;  // the jobs wait for approval: no runner starts
  ASSERT_TRUE(hub.execute_agent_command("scout", review));
  for (const auto& in : inputs) {
    cmd::SubmitAsyncJob j;
    j.provider_id = "no.such.provider";
    j.model_id = "still-1";
    j.prompt = "rain";
    j.inputs = in;
    ASSERT_TRUE(hub.execute_agent_command("scout", j));
  }
  w.settle();

  const std::string unreadable = "{\"open\":";
  std::optional<ov_core::ids::JobId> broken;
  const auto expect_as_snapshot = [&](const std::string& step) {
    SCOPED_TRACE(step);
    auto s = p.hub.project_snapshot();
    ASSERT_TRUE(s);
    const auto snapshot = at_key<std::vector<model::AsyncJob>>(*s, "jobs");
    ASSERT_EQ(p.jobs.size(), inputs.size());
    ASSERT_EQ(snapshot.size(), p.jobs.size());
    for (size_t i = 0; i < p.jobs.size(); ++i) {
      const ov_app::CopiedJob& job = p.jobs[i];
      EXPECT_TRUE(job.inputs_json.is_null()) << i;
      EXPECT_EQ(job.inputs_text, broken && job.id == *broken ? unreadable : json::print(snapshot[i].inputs_json)) << i;
      EXPECT_EQ(job.record(), snapshot[i]) << i;
      EXPECT_EQ(json::print(job.inputs()), json::print(snapshot[i].inputs_json)) << i;
    }
  };
  expect_as_snapshot("read at open");
  // Oldest first, the inputs as they were sent.
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(json::print(p.jobs[inputs.size() - 1 - i].inputs()), json::print(inputs[i])) << i;

  broken = p.jobs.back().id;
  {
    auto other = ov_core::ProjectEngine::open(w.root);
    ASSERT_TRUE(other);
    const ov_core::storage::SqlValue args[] = {ov_core::storage::sql_text(unreadable),
                                               ov_core::storage::sql_text(broken->str())};
    ASSERT_TRUE(other->store().conn().execute("UPDATE async_jobs SET inputs_json = ?1 WHERE id = ?2", args));
  }
  w.settle();
  expect_as_snapshot("another program's unreadable text");
  EXPECT_TRUE(p.jobs.back().inputs().is_null());

  const uint64_t version = p.versions.jobs;
  ASSERT_TRUE(hub.execute_agent_command("scout", cmd::CancelJob{p.jobs.front().id}));
  w.settle();
  EXPECT_GT(p.versions.jobs, version);
  EXPECT_EQ(p.jobs.front().status, model::JobStatus::Cancelled);
  expect_as_snapshot("a job cancelled, read row by row");
  expect_equals_full_read(p, "at the end");
}

// A project of many jobs and bin items: one marker added by an agent reads the marker's row,
// not the project, and moves only the markers' version.
TEST(ProjectCopy, OneMarkerReadsItsRowOfABigProject) {
  Copy w;
  constexpr int kJobs = 20000;
  constexpr int kMedia = 3000;
  w.app->close_project();
  {
    auto engine = ov_core::ProjectEngine::open(w.root);
    ASSERT_TRUE(engine);
    auto& store = engine->store();
    auto tx = store.conn().begin_immediate();
    ASSERT_TRUE(tx);
    model::AsyncJob j;
    j.provider_id = "fal";
    j.model_id = "still-1";
    j.prompt_as_sent = std::string(600, 'p');
    j.inputs_json = json::Value{{"image_url", "media/still.png"}, {"seed", 7}};
    j.status = model::JobStatus::Completed;
    j.progress = 1.0f;
    j.requested_by = model::Actor::agent("scout");
    for (int i = 0; i < kJobs; ++i) {
      j.id = ov_core::ids::JobId::new_id();
      ASSERT_TRUE(store.insert_job(j));
    }
    model::MediaItem m;
    m.kind = model::MediaKind::Image;
    m.created_by = j.requested_by;
    for (int i = 0; i < kMedia; ++i) {
      m.id = ov_core::ids::MediaId::new_id();
      m.rel_path = "media/generated/" + std::to_string(i) + ".png";
      ASSERT_TRUE(store.insert_media(m));
    }
    ASSERT_TRUE(tx->commit());
  }
  w.app->open_project_folder(w.root);
  ASSERT_TRUE(w.app->project_open());
  auto& p = w.p();
  ASSERT_EQ(p.jobs.size(), size_t{kJobs});
  ASSERT_EQ(p.bin_media.size(), size_t{kMedia});
  w.settle();

  const uint64_t before = p.records_read;
  const ov_app::CopyVersions versions = p.versions;
  ASSERT_TRUE(p.hub.execute_agent_command("cutter", w.marker(11)));
  w.settle();
  EXPECT_EQ(p.records_read - before, 1u);
  ASSERT_EQ(p.markers_by_timeline[w.timeline().id.str()].size(), 1u);
  EXPECT_EQ(p.versions.markers, versions.markers + 1);
  for (auto field : {&ov_app::CopyVersions::meta, &ov_app::CopyVersions::timelines, &ov_app::CopyVersions::tracks,
                     &ov_app::CopyVersions::clips, &ov_app::CopyVersions::containers, &ov_app::CopyVersions::nodes,
                     &ov_app::CopyVersions::edges, &ov_app::CopyVersions::media, &ov_app::CopyVersions::jobs,
                     &ov_app::CopyVersions::agents, &ov_app::CopyVersions::feedback})
    EXPECT_EQ(p.versions.*field, versions.*field);
}

// A ripple that moves the rest of eight tracks reaches the window's copy as the shift it is:
// the copy reads the rows the edit changed otherwise (the trimmed clips, the markers), not every
// clip it moved, and equals a full read after the edit, its undo and its redo.
TEST(ProjectCopy, ARippleMovesTheHeldClipsInsteadOfReadingThem) {
  Copy w;
  constexpr int kTracks = 8;
  constexpr int kPerTrack = 125;
  w.app->close_project();
  std::vector<ov_core::ids::TrackId> tracks;
  std::vector<ov_core::ids::ClipId> firsts;
  ov_core::ids::ClipId later;
  {
    auto engine = ov_core::ProjectEngine::open(w.root);
    ASSERT_TRUE(engine);
    auto& store = engine->store();
    const auto timeline = store.list_timelines()->front().id;
    auto tx = store.conn().begin_immediate();
    ASSERT_TRUE(tx);
    for (int t = 0; t < kTracks; ++t) {
      model::Track track{ov_core::ids::TrackId::new_id(), timeline, "Rail " + std::to_string(t),
                         model::TrackKind::Titles, 10 + t, false};
      ASSERT_TRUE(store.insert_track(track));
      tracks.push_back(track.id);
      for (int i = 0; i < kPerTrack; ++i) {
        model::Clip c;
        c.id = ov_core::ids::ClipId::new_id();
        c.track_id = track.id;
        c.name = "Shot " + std::to_string(i);
        c.source = model::clip_source::Title{"Shot"};
        c.start_frame = i * 48;
        c.duration_frames = 48;
        c.created_by = model::Actor::human();
        ASSERT_TRUE(store.insert_clip(c));
        if (i == 0) firsts.push_back(c.id);
        if (i == 1 && t == 1) later = c.id;
      }
    }
    for (int f = 0; f < kPerTrack * 48; f += 480)
      ASSERT_TRUE(store.insert_marker(model::Marker{ov_core::ids::MarkerId::new_id(), timeline, f, "beat", "#ffffff",
                                                    ov_core::now_utc()}));
    ASSERT_TRUE(tx->commit());
  }
  w.app->open_project_folder(w.root);
  ASSERT_TRUE(w.app->project_open());
  auto& p = w.p();
  auto hub = p.hub;
  w.settle();
  ASSERT_EQ(p.clips_by_timeline[w.timeline().id.str()].size(), size_t{kTracks * kPerTrack});

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a ripple trim moving 992 clips",
       [&] { ASSERT_TRUE(hub.execute_agent_command("cutter", cmd::RippleTrim{firsts[0], model::ClipEdge::End, -4, tracks})); }},
      {"its undo", [&] { ASSERT_TRUE(hub.undo_last()); }},
      {"its redo", [&] { ASSERT_TRUE(hub.redo_last()); }},
      {"a ripple delete of a shot on every track",
       [&] { ASSERT_TRUE(hub.execute_agent_command("cutter", cmd::RippleDelete{firsts, {}})); }},
      {"a person's ripple trim on one track", [&] { w.app->run_human_command(cmd::RippleTrim{later, model::ClipEdge::End, 5, {}}); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = p.records_read;
    step.change();
    w.settle();
    expect_equals_full_read(p, step.what);
    // The eight trimmed or deleted clips and the markers, not the clips that only moved.
    EXPECT_LT(p.records_read - before, 60u);
  }
}

}  // namespace
