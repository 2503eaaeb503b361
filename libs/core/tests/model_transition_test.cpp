// Transitions: their JSON forms and the stretch each covers around its cut.
#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "ov/core/model/transition.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

TEST(TransitionJson, FormsAndReading) {
  Transition t{ids::TransitionId("trans_1"), ids::TrackId("trk_1"), ids::ClipId("clip_a"), ids::ClipId("clip_b"),
               TransitionKind::DipToBlack, TransitionAlignment::EndAtCut, 24, at()};
  // The tree form prints its keys in alphabetical order, while to_text below keeps the order id,
  // track, clips, kind, alignment, duration, time. Both are compared as whole strings, so a
  // renamed, added or moved field shows up here.
  EXPECT_EQ(print(to_value(t)),
            R"({"alignment":"end_at_cut","created_at":"2025-03-01T12:00:00Z","duration_frames":24,)"
            R"("from_clip_id":"clip_a","id":"trans_1","kind":"dip_to_black","to_clip_id":"clip_b","track_id":"trk_1"})");
  EXPECT_EQ(to_text(t), R"({"id":"trans_1","track_id":"trk_1","from_clip_id":"clip_a","to_clip_id":"clip_b",)"
                        R"("kind":"dip_to_black","alignment":"end_at_cut","duration_frames":24,)"
                        R"("created_at":"2025-03-01T12:00:00Z"})");
  // Each of the 12 pairs of kind and alignment listed here must survive the trip to a JSON value
  // and back. The ASSERT ends the test before an empty result could be dereferenced.
  for (auto kind : {TransitionKind::CrossDissolve, TransitionKind::DipToBlack, TransitionKind::EqualPower,
                    TransitionKind::ConstantGain})
    for (auto alignment : {TransitionAlignment::Center, TransitionAlignment::StartAtCut, TransitionAlignment::EndAtCut}) {
      t.kind = kind;
      t.alignment = alignment;
      auto back = from_value<Transition>(to_value(t));
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(*back, t);
    }

  const std::string obj =
      R"({"id":"trans_1","track_id":"trk_1","from_clip_id":"a","to_clip_id":"b","kind":"KIND",)"
      R"("alignment":"ALIGN","duration_frames":12,"created_at":"2025-03-01T12:00:00Z"})";
  // The search is case-sensitive, so "KIND" and "ALIGN" match the placeholders and not the
  // lower-case keys "kind" and "alignment". The lengths 4 and 5 are those of the placeholders and
  // must change with them.
  auto with = [&](const std::string& kind, const std::string& align) {
    std::string s = obj;
    s.replace(s.find("KIND"), 4, kind);
    s.replace(s.find("ALIGN"), 5, align);
    return s;
  };
  // The refused names must give the whole message, including the list of accepted names in this
  // order, so a new kind or alignment changes the expected text too.
  std::vector<ReadCase> cases = {
      {with("equal_power", "start_at_cut"), ReadPath::Value, nullptr},
      {with("constant_gain", "center"), ReadPath::Text, nullptr},
      {with("dissolve", "center"), ReadPath::Value,
       "unknown variant `dissolve`, expected one of `cross_dissolve`, `dip_to_black`, `equal_power`, `constant_gain`"},
      {with("cross_dissolve", "middle"), ReadPath::Value,
       "unknown variant `middle`, expected one of `center`, `start_at_cut`, `end_at_cut`"},
      {R"({"id":"trans_1","track_id":"trk_1","from_clip_id":"a","to_clip_id":"b","kind":"cross_dissolve",)"
       R"("alignment":"center","created_at":"2025-03-01T12:00:00Z"})",
       ReadPath::Value, "missing field `duration_frames`"},
  };
  expect_reads<Transition>(cases);
  EXPECT_TRUE(is_sound_transition(TransitionKind::EqualPower));
  EXPECT_TRUE(is_sound_transition(TransitionKind::ConstantGain));
  EXPECT_FALSE(is_sound_transition(TransitionKind::CrossDissolve));
  EXPECT_FALSE(is_sound_transition(TransitionKind::DipToBlack));
}

// A centred transition puts half its duration, rounded down, before the cut and the rest after it:
// 25 frames give 12 and 13, and a single frame gives 0 and 1. The other two alignments put the
// whole duration on one side.
TEST(TransitionSpan, CentredOddLengthsPutTheOddFrameAfterTheCut) {
  struct Case {
    TransitionAlignment alignment;
    int64_t duration;
    int64_t before;
    int64_t after;
  };
  // In the rows with a positive duration the two parts add up to it. A duration of zero or below
  // covers nothing: -3 gives 0 and 0, not a negative stretch.
  const Case cases[] = {
      {TransitionAlignment::Center, 24, 12, 12},    {TransitionAlignment::Center, 25, 12, 13},
      {TransitionAlignment::Center, 1, 0, 1},       {TransitionAlignment::StartAtCut, 24, 0, 24},
      {TransitionAlignment::EndAtCut, 24, 24, 0},   {TransitionAlignment::Center, 0, 0, 0},
      {TransitionAlignment::EndAtCut, -3, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = transition_span(c.alignment, c.duration);
    EXPECT_EQ(s.before, c.before) << c.duration;
    EXPECT_EQ(s.after, c.after) << c.duration;
  }
}
