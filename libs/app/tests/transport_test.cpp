// The keyboard's transport decisions: J/K/L and Space on the play state, frame steps, edit points
// and the marks I and O make.
#include <gtest/gtest.h>

#include <vector>

#include "ov/app/transport.hpp"
#include "viewer_fixture.hpp"

namespace {

using namespace ov_app::transport;
using ov_app::viewer::testing::clip;
using ov_app::viewer::testing::track;
namespace model = ov_core::model;

TEST(Transport, ShuttleKeysAndSpace) {
  struct Case {
    const char* what;
    Shuttle from;
    ShuttleKey key;
    Shuttle want;
  };
  // The default Shuttle is the rest state the K row and Space are compared with, so a rate left
  // over after a stop fails the test even when nothing plays.
  const Shuttle stopped{};
  // The sign of the rate is the direction: J doubles -2 to -4, while a key against the current
  // direction starts again at 1x instead of slowing down by steps.
  const Case cases[] = {
      {"L from stopped plays at 1x", stopped, ShuttleKey::L, {true, 1.0}},
      {"L again doubles", {true, 1.0}, ShuttleKey::L, {true, 2.0}},
      {"L at 4x gives 8x", {true, 4.0}, ShuttleKey::L, {true, 8.0}},
      {"L at 8x stays at 8x", {true, 8.0}, ShuttleKey::L, {true, 8.0}},
      {"J from stopped plays backwards at 1x", stopped, ShuttleKey::J, {true, -1.0}},
      {"J again doubles backwards", {true, -2.0}, ShuttleKey::J, {true, -4.0}},
      {"J while going forwards turns back at 1x", {true, 4.0}, ShuttleKey::J, {true, -1.0}},
      {"L while going backwards turns forwards at 1x", {true, -8.0}, ShuttleKey::L, {true, 1.0}},
      {"K stops and forgets the rate", {true, -4.0}, ShuttleKey::K, stopped},
  };
  for (const Case& c : cases) EXPECT_EQ(after_shuttle_key(c.from, c.key), c.want) << c.what;
  EXPECT_EQ(after_space(stopped), (Shuttle{true, 1.0}));
  EXPECT_EQ(after_space(Shuttle{true, -4.0}), stopped) << "Space pauses whatever the shuttle";
}

TEST(Transport, StepsStayWithinTheCut) {
  EXPECT_EQ(stepped_frame(10, 1, 100), 11);
  EXPECT_EQ(stepped_frame(0, -1, 100), 0);
  // The limit itself can be reached: 99 + 24 = 123 comes back as 100, not 99.
  EXPECT_EQ(stepped_frame(99, 24, 100), 100);
  // INT64_MAX + 1 is undefined for a signed integer, so the limit has to be applied without first
  // forming that sum.
  EXPECT_EQ(stepped_frame(INT64_MAX, 1, 100), 100) << "no overflow";
  // With a limit below zero the two bounds cross, and the lower one wins: the answer is 0, never
  // -1.
  EXPECT_EQ(stepped_frame(5, 1, -1), 0) << "an empty cut keeps frame 0";
}

TEST(Transport, EditPointsOnTheTracksThatKeepSync) {
  auto v = track("v", model::TrackKind::Video, 0);
  auto a = track("a", model::TrackKind::Audio, 1);
  // Only the audio track gives up its sync lock; the video track relies on the default being on.
  a.sync_lock = false;
  const model::ClipSource src = ov_app::viewer::testing::title("t");
  const std::vector<model::Track> tracks{v, a};
  // Video cuts at 0, 24, 48, 60 (a gap 48..50 then 50..60); audio (not synced) at 30.
  const std::vector<model::Clip> clips{clip("c1", v, src, 0, 24), clip("c2", v, src, 24, 24), clip("c3", v, src, 50, 10),
                                       clip("s", a, src, 30, 40)};
  EXPECT_EQ(edit_point(tracks, clips, 0, true), 24);
  // The search leaves out the frame it starts from, and a clip's end counts as a cut even where no
  // clip begins: 24 + 24 = 48.
  EXPECT_EQ(edit_point(tracks, clips, 24, true), 48);
  EXPECT_EQ(edit_point(tracks, clips, 49, true), 50);
  // The audio clip runs on to frame 70, but its track is not synced, so nothing follows 60.
  EXPECT_EQ(edit_point(tracks, clips, 60, true), std::nullopt);
  EXPECT_EQ(edit_point(tracks, clips, 40, false), 24) << "the unsynced track's cut at 30 is passed";
  EXPECT_EQ(edit_point(tracks, clips, 0, false), std::nullopt);
  // No track keeps sync: every track's cuts count.
  std::vector<model::Track> loose = tracks;
  // With both locks off, the audio clip's start at 30 comes before the video's next cut at 48.
  loose[0].sync_lock = false;
  EXPECT_EQ(edit_point(loose, clips, 24, true), 30);
}

TEST(Transport, InAndOutMarks) {
  struct Case {
    const char* what;
    Marks from;
    bool in;
    int64_t frame;
    Marks want;
  };
  const Case cases[] = {
      {"I alone", {}, true, 10, {10, std::nullopt}},
      {"O is exclusive: the frame after the one marked", {10, std::nullopt}, false, 19, {10, 20}},
      {"O on the In frame keeps one frame", {10, std::nullopt}, false, 10, {10, 11}},
      {"O before the In drops the In", {10, 20}, false, 5, {std::nullopt, 6}},
      {"I at the Out drops the Out", {10, 20}, true, 20, {20, std::nullopt}},
      {"I inside keeps the Out", {10, 20}, true, 15, {15, 20}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.in ? marks_after_in(c.from, c.frame) : marks_after_out(c.from, c.frame), c.want) << c.what;
}

}  // namespace
