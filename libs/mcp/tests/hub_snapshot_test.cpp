// The project snapshot: its 14 keys, one key per timeline, sorted keys at every depth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace ov_hub_test {
namespace {

using ::testing::ElementsAre;

// Keys come back in the value's own iteration order, so an ElementsAre over them checks the order
// as well as the exact set; an extra or missing key fails too.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// Every object in the written text has its keys in ascending byte order.
void expect_sorted_keys(const json::Node& n, const std::string& where) {
  // Works on a parsed Node rather than a Value because a Node holds its members as an indexable
  // sequence, and the order in it is what is being checked. The recursion carries a path such as
  // snapshot.timelines[0], so a failure names the object at fault. Scalars fall through both
  // branches.
  if (n.is_object()) {
    // Starting at 1 compares each key with the one before it and skips empty and one-key objects.
    // The comparison is strict, so a repeated key fails as well.
    for (size_t i = 1; i < n.members.size(); ++i)
      EXPECT_LT(n.members[i - 1].first, n.members[i].first) << "at " << where;
    for (const auto& [k, v] : n.members) expect_sorted_keys(v, where + "." + k);
  } else if (n.is_array()) {
    for (size_t i = 0; i < n.items.size(); ++i) expect_sorted_keys(n.items[i], where + "[" + std::to_string(i) + "]");
  }
}

TEST_F(HubTest, FreshProjectSnapshot) {
  auto snap = hub->project_snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_THAT(keys_of(*snap),
              ElementsAre("bin_media", "clips_by_timeline", "connected_agents", "containers", "edges", "jobs",
                          "markers_by_timeline", "meta", "nodes", "pending_feedback", "project_root", "timelines",
                          "tracks_by_timeline", "transitions"));
  // The keyed lists use the timeline's id as text, so the same string serves as key in the lookups
  // below.
  const std::string tl = timeline.id.str();
  EXPECT_EQ((*snap)["project_root"], root.string());
  EXPECT_EQ((*snap)["meta"]["title"], "Test Film");
  ASSERT_EQ((*snap)["timelines"].size(), 1u);
  EXPECT_EQ((*snap)["timelines"][0]["name"], "Main Cut");
  EXPECT_THAT(keys_of((*snap)["tracks_by_timeline"]), ElementsAre(tl));
  EXPECT_EQ((*snap)["tracks_by_timeline"][tl].size(), 6u);
  // The double braces make an object with the single key tl. Comparing the whole object shows both
  // that the list is empty and that no other timeline has a key.
  EXPECT_EQ((*snap)["clips_by_timeline"], (json::Value{{tl, json::Value::array()}}));
  EXPECT_EQ((*snap)["markers_by_timeline"], (json::Value{{tl, json::Value::array()}}));
  EXPECT_EQ((*snap)["transitions"], (json::Value{{tl, json::Value::array()}}));
  // An empty list must still be written as an array: a null or absent value would not equal
  // json::Value::array().
  for (const char* key : {"bin_media", "connected_agents", "containers", "edges", "jobs", "nodes", "pending_feedback"})
    EXPECT_EQ((*snap)[key], json::Value::array()) << key;
  // The records are the shared vocabulary's values.
  EXPECT_EQ((*snap)["meta"], json::to_value(with_store([](auto& s) { return *s.get_meta(); })));
  // Compared with the fixture's own track records, so the order of the six tracks counts as well
  // as their fields.
  EXPECT_EQ((*snap)["tracks_by_timeline"][tl], json::to_value(tracks));
}

TEST_F(HubTest, SnapshotKeepsAKeyForEveryTimelineAndSortsKeysEverywhere) {
  // This timeline gets no clips or markers, so its keys can only be there if the snapshot adds one
  // per timeline and not one per record found.
  auto second = hub->execute_human_command(cmd::CreateTimeline{"Empty", 25, 1, 1280, 720});
  ASSERT_TRUE(second.has_value());
  const std::string empty_tl = second->data.at("id").get<std::string>();
  const std::string tl = timeline.id.str();
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(10)).has_value());
  const auto track = track_of_kind(TrackKind::Titles).id;
  // The clip "t" covers frames 5 to 29 and "u", added after it, covers 0 to 5. They touch without
  // overlapping, and the order of adding is the reverse of the order by start frame, which the
  // check on index 0 below depends on.
  ASSERT_TRUE(
      hub->execute_human_command(cmd::AddClip{track, "t", clip_source::Title{"Hi"}, 5, 24, 0, 1.0}).has_value());
  ASSERT_TRUE(
      hub->execute_human_command(cmd::AddClip{track, "u", clip_source::Title{"Yo"}, 0, 5, 0, 1.0}).has_value());
  add_media("media/a.png", MediaKind::Image);
  // The same id has already run a command above; the snapshot must still list one agent.
  hub->register_agent("cutter");

  auto snap = hub->project_snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ((*snap)["timelines"].size(), 2u);
  for (const char* key : {"tracks_by_timeline", "clips_by_timeline", "markers_by_timeline", "transitions"}) {
    EXPECT_EQ((*snap)[key].size(), 2u) << key;
    EXPECT_TRUE((*snap)[key].contains(empty_tl)) << key;
  }
  EXPECT_EQ((*snap)["clips_by_timeline"][empty_tl], json::Value::array());
  EXPECT_EQ((*snap)["markers_by_timeline"][empty_tl], json::Value::array());
  // Clips by start frame across tracks.
  ASSERT_EQ((*snap)["clips_by_timeline"][tl].size(), 2u);
  EXPECT_EQ((*snap)["clips_by_timeline"][tl][0]["name"], "u");
  EXPECT_EQ((*snap)["markers_by_timeline"][tl].size(), 1u);
  EXPECT_EQ((*snap)["bin_media"].size(), 1u);
  ASSERT_EQ((*snap)["connected_agents"].size(), 1u);
  EXPECT_THAT(keys_of((*snap)["connected_agents"][0]),
              ElementsAre("agent_id", "connected_at", "last_action_at", "status"));

  // Printing and parsing again tests the text a reader gets, not the order in which the Value
  // happens to iterate.
  auto written = json::parse_node(json::print(*snap));
  ASSERT_TRUE(written.has_value());
  expect_sorted_keys(*written, "snapshot");
}

// Agents read the snapshot as text printed straight from the records: byte for byte the
// printed value, compact and indented, for a project holding every kind of record.
TEST_F(HubTest, SnapshotTextIsThePrintedSnapshot) {
  // Compares both forms against the current state, so it can be called again after the project
  // changes. The ASSERT inside returns from the lambda alone; the test itself goes on.
  auto expect_same = [&](const char* what) {
    for (bool pretty : {false, true}) {
      auto value = hub->project_snapshot();
      auto text = hub->project_snapshot_text(pretty);
      ASSERT_TRUE(value.has_value() && text.has_value()) << what;
      EXPECT_EQ(*text, json::print(*value, pretty)) << what << (pretty ? ", indented" : ", compact");
    }
  };
  // Run before anything is added, so the empty lists are compared too.
  expect_same("a fresh project");

  // Timelines made after the first one whose ids sort before and after it, so the keyed lists
  // come out of the timelines' own order; one has a track and a marker.
  for (const char* id : {"tl_0", "tl_~"}) {
    // Written straight to the store because the test has to choose the ids, which CreateTimeline
    // is not given. '0' is 0x30 and '~' is 0x7E, so digits and letters after "tl_" sort between
    // them. The quotes in the name need escaping in JSON.
    Timeline t{ids::TimelineId(id), std::string("Cut \"") + id + "\"", 25, 1, 1280, 720, now_utc()};
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_timeline(t); }).has_value());
  }
  // Gives tl_0 a filled track list while tl_~ keeps an empty one, so both cases occur among the
  // added timelines.
  Track extra{ids::TrackId::new_id(), ids::TimelineId("tl_0"), "V9", TrackKind::Video, 0, false};
  ASSERT_TRUE(with_store([&](auto& s) { return s.insert_track(extra); }).has_value());
  ASSERT_TRUE(
      hub->execute_human_command(cmd::AddMarker{ids::TimelineId("tl_0"), 7, "other", "#fff"}).has_value());
  hub->register_agent("cutter");
  // A non-ASCII id checks that both writers treat such characters alike.
  hub->register_agent("grader \u00e9");
  // The line break must be escaped in the text. The marker at 3 is added after the one at 10, so
  // the order of adding differs from the order of the numbers.
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(10, "m\nline")).has_value());
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(3)).has_value());
  const auto titles = track_of_kind(TrackKind::Titles).id;
  // Name and title mix an accent, a tab, a quote and a backslash, and the speed of 0.5 adds a
  // fraction.
  ASSERT_TRUE(hub->execute_agent_command(
                      "grader \u00e9", cmd::AddClip{titles, "t\u00e9\t\"", clip_source::Title{"Hi\\there"}, 5, 24, 2, 0.5})
                  .has_value());
  const auto media = add_media("media/a.png", MediaKind::Image);
  ASSERT_TRUE(hub->execute_human_command(
                      cmd::AddClip{track_of_kind(TrackKind::Video).id, "m", clip_source::Media{media}, 0, 5, 0, 1.0})
                  .has_value());
  auto container = hub->execute_human_command(cmd::CreateContainer{"Shots", ContainerKind::Free, std::nullopt, std::nullopt});
  ASSERT_TRUE(container.has_value()) << container.error().display();
  // Adds a node and hands back its id, which ConnectNodes needs. The parameters hold a fraction
  // and a negative integer, two number forms the writers must print the same way.
  auto add_node = [&](std::string name, NodeKind kind) {
    auto r = hub->execute_human_command(
        cmd::AddNode{std::nullopt, std::move(name), std::move(kind), json::Value{{"gain", 1.5}, {"n", -2}}, std::nullopt});
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return ids::NodeId(r->data.at("id").get<std::string>());
  };
  // One kind without data and one carrying a string, so both shapes of the variant are written.
  auto a = add_node("in", node_kind::MediaInput{});
  auto b = add_node("fx", node_kind::GpuVfx{"blur"});
  ASSERT_TRUE(hub->execute_human_command(cmd::ConnectNodes{a, "out", b, "in"}).has_value());
  // Filled in by hand and put straight into the store. The float 0.3f is about 0.3000000119 once
  // widened to double, while 0.1 starts as a double, so the two writers must agree on how each is
  // printed.
  AsyncJob job;
  job.id = ids::JobId::new_id();
  job.node_id = b;
  job.provider_id = "p";
  job.model_id = "m";
  job.inputs_json = json::Value{{"prompt", "x"}, {"n", 2}};
  job.quoted_cost_usd = 0.1;
  job.progress = 0.3f;
  job.status_url = "https://example.invalid/s";
  job.requested_by = Actor::agent("cutter");
  job.created_at = now_utc();
  job.updated_at = job.created_at;
  ASSERT_TRUE(with_store([&](auto& s) { return s.insert_job(job); }).has_value());
  PendingFeedback feedback{ids::FeedbackId::new_id(), "media_item", media.str(), "nice", now_utc(), std::nullopt};
  ASSERT_TRUE(with_store([&](auto& s) { return s.insert_pending_feedback(feedback); }).has_value());
  // Two clips meeting at a cut, joined by a transition.
  const auto video = track_of_kind(TrackKind::Video).id;
  // Starts at frame 5, exactly where "m" ends (0 + 5), which makes the cut the transition sits on.
  auto next = hub->execute_human_command(cmd::AddClip{video, "n", clip_source::Media{media}, 5, 5, 0, 1.0});
  ASSERT_TRUE(next.has_value());
  auto clips = with_store([&](auto& s) { return *s.list_clips_for_timeline(timeline.id); });
  // The outgoing clip's id is left empty here and filled in by the loop below, which finds "m" by
  // name because its id was not kept when it was added.
  Transition dissolve{ids::TransitionId::new_id(), video, ids::ClipId(""), ids::ClipId(next->data.at("id").get<std::string>()),
                      TransitionKind::CrossDissolve, TransitionAlignment::Center, 4, now_utc()};
  for (const auto& c : clips)
    if (c.name == "m") dissolve.from_clip_id = c.id;
  ASSERT_TRUE(with_store([&](auto& s) { return s.insert_transition(dissolve); }).has_value());
  auto snap = hub->project_snapshot();
  ASSERT_TRUE(snap.has_value());
  // Shows that the transition really reached the snapshot; the text comparison alone would also
  // pass if both forms left it out.
  EXPECT_EQ((*snap)["transitions"][timeline.id.str()], json::Value::array({json::to_value(dissolve)}));
  EXPECT_EQ((*snap)["transitions"]["tl_0"], json::Value::array());
  expect_same("a project holding every kind of record");
}

TEST_F(HubTest, SnapshotListsOnlyTheFiftyNewestFeedbackItems) {
  // Read once, so the items lie exactly one second apart and their order by time is certain.
  const auto base = now_utc();
  for (int i = 0; i < 51; ++i) {
    PendingFeedback f{ids::FeedbackId::new_id(), "media_item", "med_x", "item " + std::to_string(i),
                      base + std::chrono::seconds(i), std::nullopt};
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_pending_feedback(f); }).has_value());
  }
  auto snap = hub->project_snapshot();
  ASSERT_TRUE(snap.has_value());
  // With 51 items stored, the newest, "item 50", comes first, "item 1" is last at index 49, and
  // the oldest, "item 0", is dropped.
  ASSERT_EQ((*snap)["pending_feedback"].size(), 50u);
  EXPECT_EQ((*snap)["pending_feedback"][0]["summary"], "item 50");
  EXPECT_EQ((*snap)["pending_feedback"][49]["summary"], "item 1");
}

TEST_F(HubTest, SnapshotWithoutMetadataFailsWhole) {
  // Removes the metadata behind the hub's back with plain SQL, so that the snapshot's read of it
  // has to fail.
  ASSERT_TRUE(with_store([](auto& s) { return s.conn().execute("DELETE FROM project_meta"); }).has_value());
  // The store's own error is taken first, so the test can require the snapshot to pass on that
  // same error instead of a partial snapshot or an error of its own.
  auto expected = with_store([](auto& s) { return s.get_meta(); });
  ASSERT_FALSE(expected.has_value());
  auto snap = hub->project_snapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error(), expected.error());
}

}  // namespace
}  // namespace ov_hub_test
