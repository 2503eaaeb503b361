// A group of commands that lasts whole or not at all: what an import of a whole timeline runs in.
#include <fstream>

#include "engine_test_fixture.hpp"

namespace ov_test {
namespace {

namespace fs = std::filesystem;

// Adds nothing to EngineTest; it only gives these tests a suite name of their own.
class AllOrNothingTest : public EngineTest {};

TEST_F(AllOrNothingTest, AFailurePartWayTakesBackEveryCommandBeforeIt) {
  const fs::path source = dir.path() / "shot.mov";
  std::ofstream(source) << "frames";
  // Staged before the group starts, then moved into ImportMedia inside the callback. The staged
  // copy can be handed over once, so the callback can't be run a second time as it stands.
  auto staged = storage::stage_import(store().root(), source);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  // Taken after staging and before the group, so the comparison below covers the group's commands
  // alone.
  const auto history_before = history().size();
  (void)take_events();
  const CommandContext ctx = agent();

  std::string placed;
  // The callback says that the group failed by returning an error. Each step passes on the error
  // of its command and stops there, so r ends up holding the refusal of the clip.
  auto r = engine->all_or_nothing([&]() -> CoreResult<void> {
    auto tl = run(cmd::CreateTimeline{"Imported", 24, 1, 1920, 1080}, ctx);
    if (!tl) return std::unexpected(tl.error());
    const ids::TimelineId id(tl->data["id"].get<std::string>());
    if (auto t = run(cmd::AddTrack{id, "V1", TrackKind::Video, 0}, ctx); !t) return std::unexpected(t.error());
    auto media = engine->execute(cmd::ImportMedia{source.string(), MediaKind::Video, "import"}, ctx, std::move(*staged));
    if (!media) return std::unexpected(media.error());
    // Kept outside the callback, because the path is needed after the group has failed and its
    // results are gone.
    placed = media->data["rel_path"].get<std::string>();
    // A clip of no length is refused by the engine: the group fails here.
    auto clip = run(cmd::AddClip{ids::TrackId("trk_x"), "bad", clip_source::Title{"t"}, 0, 0, 0, 1.0}, ctx);
    if (!clip) return std::unexpected(clip.error());
    return {};
  });
  ASSERT_FALSE(r.has_value());
  // The clip also names a track this test never created, so this text shows that the duration is
  // checked before a missing track is reported.
  EXPECT_EQ(r.error().display(), "Validation error: Clip duration must be positive");
  // What the fixture's project began with: one timeline and six tracks. Had the group's first two
  // commands stayed, there would be two timelines and more than six tracks.
  EXPECT_EQ(store().list_timelines()->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 6);
  EXPECT_EQ(store().list_media_newest_first()->size(), 0u);
  EXPECT_EQ(history().size(), history_before);
  EXPECT_TRUE(event_names().empty());
  // The copy the import placed goes with it.
  ASSERT_FALSE(placed.empty());
  EXPECT_FALSE(fs::exists(store().root() / placed));
}

TEST_F(AllOrNothingTest, ASuccessKeepsEveryCommandInOneUndoBatch) {
  const CommandContext ctx = agent();
  auto r = engine->all_or_nothing([&]() -> CoreResult<void> {
    auto tl = run(cmd::CreateTimeline{"Imported", 24, 1, 1920, 1080}, ctx);
    if (!tl) return std::unexpected(tl.error());
    const ids::TimelineId id(tl->data["id"].get<std::string>());
    if (auto m = run(cmd::AddMarker{id, 3, "m", "#fff"}, ctx); !m) return std::unexpected(m.error());
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One event for each of the two commands: grouping them doesn't merge their events.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"command_executed", "command_executed"}));
  EXPECT_EQ(store().list_timelines()->size(), 2u);
  auto undone = engine->undo_last();
  ASSERT_TRUE(undone.has_value());
  // The number of commands undone: a single undo takes back the marker and the timeline together,
  // which leaves the one timeline from before.
  EXPECT_EQ(*undone, 2u);
  EXPECT_EQ(store().list_timelines()->size(), 1u);
}

}  // namespace
}  // namespace ov_test
