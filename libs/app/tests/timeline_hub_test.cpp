// The timeline view on a real hub: its actions run as the human's commands (undoable, seen by
// agents as events) and an agent's edit made on another thread shows on the next frame.
#include <gtest/gtest.h>

#include <thread>

#include "ov/mcp/hub.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "ov/views/timeline/view.hpp"

namespace {

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace cmd = ov_core::commands::cmd;
namespace json = ov_core::json;
using ov_mcp::hub::MultiAgentHub;

template <class T>
std::vector<T> read_list(const json::Value& snapshot, const char* key, const std::string& timeline) {
  std::vector<T> out;
  const auto& by = snapshot.at(key);
  if (!by.contains(timeline)) return out;
  for (const auto& v : by.at(timeline)) {
    auto r = json::from_value<T>(v);
    EXPECT_TRUE(r.has_value());
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// The desktop's copy of one timeline, refreshed from the hub's snapshot as the shell does.
struct Session {
  ov_testing::TempDir dir;
  std::filesystem::path root = dir / "proj";
  std::optional<MultiAgentHub> hub;
  std::optional<MultiAgentHub::EventReceiver> events;
  model::Timeline timeline;
  std::vector<model::Track> tracks;
  std::vector<model::Clip> clips;
  std::vector<model::Marker> markers;
  std::vector<model::MediaItem> media;

  ov_app::ui_test::Driver ui;
  ov_app::ui::MemoryTextureStore textures;
  tv::TimelineUiState state;

  Session() {
    auto made = ov_core::ProjectEngine::init(root, "Cut", std::nullopt);
    EXPECT_TRUE(made.has_value());
    auto opened = MultiAgentHub::open(root, dir / "official_recipes");
    EXPECT_TRUE(opened.has_value());
    hub.emplace(std::move(*opened));
    events.emplace(hub->subscribe_events());
    state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = false});
    refresh();
  }

  void refresh() {
    auto snap = hub->project_snapshot();
    ASSERT_TRUE(snap.has_value());
    auto tl = json::from_value<model::Timeline>(snap->at("timelines").at(0));
    ASSERT_TRUE(tl.has_value());
    timeline = *tl;
    tracks = read_list<model::Track>(*snap, "tracks_by_timeline", timeline.id.str());
    clips = read_list<model::Clip>(*snap, "clips_by_timeline", timeline.id.str());
    markers = read_list<model::Marker>(*snap, "markers_by_timeline", timeline.id.str());
    media.clear();
    for (const auto& v : snap->at("bin_media")) media.push_back(*json::from_value<model::MediaItem>(v));
  }

  // What the frame loop does first: drain the events, refresh when there were any.
  size_t drain_events() {
    size_t n = 0;
    while (events->try_recv().value) ++n;
    if (n > 0) refresh();
    return n;
  }

  const model::Track& track_of(model::TrackKind kind) const {
    for (const auto& t : tracks)
      if (t.kind == kind) return t;
    throw std::runtime_error("no such track");
  }

  std::vector<ov_app::BinAction> draw() {
    return tv::draw_timeline_view(state, textures, {root, &timeline, tracks, clips, markers, media, nullptr});
  }
  auto drawer() {
    return [this] { return draw(); };
  }

  // The shell's part: each Core action becomes the human's command through the hub.
  void run(const std::vector<ov_app::BinAction>& actions) {
    for (const auto& a : actions) {
      if (const auto* c = a.command()) {
        ASSERT_TRUE(hub->execute_human_command(*c).has_value());
      }
    }
    refresh();
  }

  const model::Clip* clip(const std::string& name) const {
    for (const auto& c : clips)
      if (c.name == name) return &c;
    return nullptr;
  }
};

}  // namespace

TEST(TimelineOnHub, DraggedClipMovesSnapsAndUndoesAsTheHumansBatch) {
  Session s;
  const auto& video = s.track_of(model::TrackKind::Video);
  ASSERT_TRUE(s.hub->execute_human_command(cmd::AddClip{video.id, "Shot", model::clip_source::Title{"Hello"}, 50, 20, 0, 1.0})
                  .has_value());
  s.drain_events();
  ASSERT_NE(s.clip("Shot"), nullptr);
  const std::string id = s.clip("Shot")->id.str();
  s.state.playhead_secs = 100.0 / 24.0;
  s.ui.frames(2, s.drawer());

  // Drop the left edge 7 points before the playhead: it snaps to frame 100.
  const float content_left = s.ui.item("ruler").min.x;
  const ImVec2 from = s.ui.item("clip:" + id).center();
  const float dx = content_left + 300.0f - 7.0f - s.ui.item("card:" + id).min.x;
  auto actions = s.ui.drag_between(from, ImVec2(from.x + dx, from.y), s.drawer(), 1);
  s.run(actions);
  EXPECT_EQ(s.clip("Shot")->start_frame, 100);

  // Agents see the human's command as an event; undo takes the human's batch back.
  EXPECT_GE(s.drain_events(), 1u);
  auto history = s.hub->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->at(0).at("actor").at("type"), "human");
  ASSERT_TRUE(s.hub->undo_last().has_value());
  s.drain_events();
  EXPECT_EQ(s.clip("Shot")->start_frame, 50);

  // Blade at the playhead, then trim and delete, all through the hub. The click lands where
  // the window last drew the clip, after the undo.
  s.ui.frames(1, s.drawer());
  s.ui.click("clip:" + id, s.drawer());
  s.ui.frames(1, s.drawer());
  s.state.playhead_secs = 60.0 / 24.0;
  s.ui.frames(1, s.drawer());
  s.run(s.ui.click("Blade", s.drawer()));
  ASSERT_EQ(s.clips.size(), 2u);
  EXPECT_EQ(s.clips[0].start_frame, 50);
  EXPECT_EQ(s.clips[0].duration_frames, 10);
  EXPECT_EQ(s.clips[1].start_frame, 60);
  ASSERT_TRUE(s.hub->undo_last().has_value());
  s.drain_events();
  ASSERT_EQ(s.clips.size(), 1u);
}

TEST(TimelineOnHub, AnAgentsClipFromAnotherThreadShowsOnTheNextFrame) {
  Session s;
  s.ui.frames(2, s.drawer());
  const auto music = s.track_of(model::TrackKind::Music).id;
  std::thread agent([&] {
    auto r = s.hub->execute_agent_command("scorer", cmd::AddClip{music, "Cue", model::clip_source::Title{"sfx:bed"}, 24, 48, 0, 1.0});
    EXPECT_TRUE(r.has_value());
  });
  agent.join();
  EXPECT_EQ(s.drain_events(), 1u);
  s.ui.frames(1, s.drawer());
  ASSERT_NE(s.clip("Cue"), nullptr);
  EXPECT_TRUE(s.ui.find("card:" + s.clip("Cue")->id.str()));
}

TEST(TimelineOnHub, ToolbarMarkerAndMuteRunAsCommands) {
  Session s;
  s.state.playhead_secs = 2.0;
  s.ui.frames(2, s.drawer());
  s.run(s.ui.click("+ Marker", s.drawer()));
  ASSERT_EQ(s.markers.size(), 1u);
  EXPECT_EQ(s.markers[0].frame, 48);
  EXPECT_EQ(s.markers[0].label, "M1");
  const std::string dia = s.track_of(model::TrackKind::Dialogue).id.str();
  s.ui.frames(1, s.drawer());
  s.run(s.ui.click("mute:" + dia, s.drawer()));
  EXPECT_TRUE(s.track_of(model::TrackKind::Dialogue).muted);
  ASSERT_TRUE(s.hub->undo_last().has_value());
  s.refresh();
  EXPECT_FALSE(s.track_of(model::TrackKind::Dialogue).muted);
}
