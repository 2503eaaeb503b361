// What the engine itself guarantees of the editing operations beside what agents see: a file's
// length that is not known yet fails a command without a trace, redo makes the same clips
// again, and the older clip commands keep transitions and locks.
#include <gtest/gtest.h>

#include "engine_test_fixture.hpp"

namespace ov_test {
namespace {

class EngineEdits : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto tracks = store().list_tracks_for_timeline(timeline.id);
    ASSERT_TRUE(tracks.has_value());
    for (const auto& t : *tracks)
      if (t.kind == TrackKind::Video) video = t.id;
    MediaItem item{ids::MediaId("med_shot"), "media/imports/shot.mp4", MediaKind::Video, std::nullopt, false,
                   CurationRating::None, Actor::human(), now_utc()};
    ASSERT_TRUE(store().insert_media(item).has_value());
    shot = item.id;
  }

  ids::ClipId add(const std::string& name, int64_t start, int64_t duration, int64_t source_in = 0) {
    auto r = run(cmd::AddClip{video, name, clip_source::Media{shot}, start, duration, source_in, 1.0});
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? ids::ClipId(r->data["id"].get<std::string>()) : ids::ClipId();
  }
  Clip clip(const ids::ClipId& id) { return store().get_clip(id).value().value(); }
  std::vector<Transition> transitions() { return store().list_transitions_for_timeline(timeline.id).value(); }

  ids::TrackId video;
  ids::MediaId shot;
};

TEST_F(EngineEdits, AFileLengthNotYetKnownFailsTheCommandAndLeavesNoTrace) {
  const auto a = add("A", 0, 48, 10);
  bool known = false;
  engine->set_media_extents([&](const MediaItem&) { return known ? MediaExtent::of_seconds(10.0) : MediaExtent::unknown(); });
  const size_t entries = history().size();
  take_events();

  auto r = run(cmd::SlipClip{a, 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: The length of a media file is not known yet");
  auto unknown = engine->take_unknown_media();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown.front().id, shot);
  EXPECT_TRUE(engine->take_unknown_media().empty());
  EXPECT_EQ(clip(a).source_in_frame, 10);
  EXPECT_EQ(history().size(), entries);
  EXPECT_TRUE(take_events().empty());

  // Once the owner knows it, the same command runs, and the length is held to.
  known = true;
  ASSERT_TRUE(run(cmd::SlipClip{a, 5}).has_value());
  EXPECT_EQ(clip(a).source_in_frame, 15);
  auto past = run(cmd::SlipClip{a, 200});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().display().find("would run past the end of its media"), std::string::npos);
}

// Later entries of a batch that name a clip an earlier entry made still find it after a redo.
TEST_F(EngineEdits, RedoMakesTheSameClipsAgainForTheRestOfItsBatch) {
  add("A", 0, 48);
  const CommandContext task = agent();
  auto inserted =
      engine->execute(cmd::InsertEdit{shot, {video}, 0, 24, 10, std::string("N")}, task);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  // The right half of A (split at the point) and the new clip, in the order they were made.
  ASSERT_EQ(inserted->data["clips_added"].size(), 2u);
  EXPECT_EQ(inserted->data["clips_added"][0]["name"], "A");
  const ids::ClipId n(inserted->data["clips_added"][1]["id"].get<std::string>());
  ASSERT_EQ(clip(n).name, "N");
  ASSERT_TRUE(engine->execute(cmd::SetClipGain{n, -6.0}, task).has_value());

  ASSERT_EQ(engine->undo_last().value(), 2u);
  EXPECT_FALSE(store().get_clip(n).value().has_value());
  ASSERT_EQ(engine->redo_last().value(), 2u);
  EXPECT_EQ(clip(n).gain_db, -6.0);
  EXPECT_EQ(clip(n).start_frame, 10);
}

TEST_F(EngineEdits, OlderClipCommandsKeepTransitionsAndTheirUndoBringsThemBack) {
  const auto a = add("A", 0, 48, 10);
  const auto b = add("B", 48, 48, 30);
  auto added = run(cmd::AddTransition{a, b, std::nullopt, 12, TransitionAlignment::Center});
  ASSERT_TRUE(added.has_value()) << added.error().display();
  const Transition t = transitions().at(0);
  EXPECT_EQ(t.kind, TransitionKind::CrossDissolve);

  struct Case {
    const char* name;
    Command command;
    size_t left;  // transitions after it
  };
  const Case cases[] = {
      {"delete the outgoing clip", cmd::DeleteClip{a}, 0},
      {"delete the incoming clip", cmd::DeleteClip{b}, 0},
      {"move the incoming clip away", cmd::MoveClip{b, 60}, 0},
      {"trim the outgoing clip short", cmd::TrimClip{a, 40, std::nullopt}, 0},
      {"move neither apart", cmd::SetClipGrade{a, json::Value::object()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.command).has_value());
    EXPECT_EQ(transitions().size(), c.left);
    ASSERT_TRUE(engine->undo_last().has_value());
    ASSERT_EQ(transitions().size(), 1u);
    EXPECT_EQ(transitions().front(), t);
  }

  // A split hands the cut's transition to the right half; undone, it is the clip's again.
  auto split = run(cmd::SplitClip{a, 20});
  ASSERT_TRUE(split.has_value());
  const ids::ClipId right(split->data["right"]["id"].get<std::string>());
  ASSERT_EQ(transitions().size(), 1u);
  EXPECT_EQ(transitions().front().from_clip_id, right);
  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(transitions(), std::vector<Transition>{t});
  EXPECT_FALSE(store().get_clip(right).value().has_value());
}

TEST_F(EngineEdits, OlderClipCommandsRefuseALockedTrack) {
  const auto a = add("A", 0, 48);
  ASSERT_TRUE(run(cmd::SetTrackLocked{video, true}).has_value());
  const Command refused[] = {
      cmd::AddClip{video, "B", clip_source::Media{shot}, 60, 10, 0, 1.0},
      cmd::MoveClip{a, 4},
      cmd::TrimClip{a, 20, std::nullopt},
      cmd::SplitClip{a, 10},
      cmd::DeleteClip{a},
      cmd::SetClipSpeed{a, 2.0},
      cmd::FreezeFrame{a, 10, 5},
  };
  const size_t entries = history().size();
  for (const auto& c : refused) {
    auto r = run(c);
    ASSERT_FALSE(r.has_value()) << commands::command_name(c);
    EXPECT_EQ(r.error().display(), "Validation error: Track 'Video' is locked") << commands::command_name(c);
  }
  EXPECT_EQ(history().size(), entries);
  // Levels are no edit of the cut.
  EXPECT_TRUE(run(cmd::SetClipGain{a, -3.0}).has_value());
}

}  // namespace
}  // namespace ov_test
