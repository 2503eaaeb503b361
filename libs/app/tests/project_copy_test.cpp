// The open project's copy kept in step with the hub by reading what changed: one read per
// change whoever made it, the newest history rows held and older ones paged in, and a copy
// that after any mix of commands, undo, redo, reverts and another program's writes equals what
// the hub reads from scratch.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
namespace json = ov_core::json;
namespace model = ov_core::model;
using ov_app::testing::PanelWorkspace;
using ov_mcp::hub::MultiAgentHub;

struct Copy : PanelWorkspace {
  Copy() { app->follow_agent = false; }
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
  EXPECT_EQ(p.containers, at_key<std::vector<model::Container>>(*s, "containers"));
  EXPECT_EQ(p.bin_media, at_key<std::vector<model::MediaItem>>(*s, "bin_media"));
  EXPECT_EQ(p.meta, at_key<model::ProjectMeta>(*s, "meta"));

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

}  // namespace
