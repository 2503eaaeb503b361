/*
 * Checks that a colour grade survives the trip to JSON and back, and that the table of built-in
 * looks holds the expected rows. The reading tests turn text into a tree with parse_value and hand
 * it to GradeParams::deserialize, whose result holds either a grade or an error with a message.
 * The writing tests start from a grade and call serialize, with print making text of the tree.
 * Floats are compared exactly, without a tolerance, and the tests share no state, so their order
 * does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ov/core/json.hpp"
#include "ov/engine/grade.hpp"

namespace {

using ov_core::json::parse_value;
using ov_core::json::print;
using ov_core::json::Value;
using ov_engine::grade::builtin_looks;
using ov_engine::grade::GradeParams;

GradeParams look_named(const std::string& name) {
  for (auto& [n, g] : builtin_looks())
    if (n == name) return g;
  // gtest's fatal assertions need a function returning void, so an unknown name is recorded as a
  // failure here and the caller goes on with a default grade.
  ADD_FAILURE() << "no look " << name;
  return {};
}

TEST(GradeParams, SerializesSortedWithWidenedFloats) {
  const GradeParams warm = look_named("Warm Night");
  // Floats are widened to double before printing: the float nearest 1.15 shows as
  // 1.149999976158142, while 1.0 is exact and stays 1.0. Keys come out in alphabetical order, not
  // in the order of the members.
  EXPECT_EQ(print(warm.serialize()),
            "{\"contrast\":1.149999976158142,\"exposure\":-0.10000000149011612,"
            "\"gain\":[1.0800000429153442,1.0,0.9200000166893005],\"gamma\":[1.0,1.0,1.0],"
            "\"lift\":[0.0,0.009999999776482582,0.029999999329447746],\"saturation\":1.0499999523162842,"
            "\"temperature\":0.14000000059604645,\"tint\":0.0,\"vignette\":0.2199999988079071}");
}

TEST(GradeParams, EveryLookRoundTripsExactly) {
  for (const auto& [name, grade] : builtin_looks()) {
    const Value written = parse_value(print(grade.serialize())).value();
    auto back = GradeParams::deserialize(written);
    ASSERT_TRUE(back) << name << ": " << back.error().message;
    EXPECT_EQ(*back, grade) << name;   // bit-exact, all fifteen floats
  }
}

TEST(GradeParams, ReadsObjectsAndArrays) {
  // Other keys are ignored, integers read as floats.
  auto obj = GradeParams::deserialize(parse_value(R"({"name":"Warm Night","exposure":1,"contrast":1,"saturation":1,
      "temperature":0,"tint":0,"lift":[0,0,0],"gamma":[1,1,1],"gain":[1,1,1],"vignette":0,"extra":{"x":[1]}})").value());
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->exposure, 1.0f);
  // Only exposure is set on the right, so this also pins the defaults of the other members to the
  // zeros and ones spelled out in the text.
  EXPECT_EQ(*obj, (GradeParams{.exposure = 1.0f}));

  // An array is read by position, in the order of the initialiser below: five scalars, three
  // triples, then the vignette.
  auto arr = GradeParams::deserialize(
      parse_value("[0.5, 1.2, 0.8, 0.1, -0.1, [0.01,0.02,0.03], [1,1.1,1.2], [0.9,1,1.1], 0.3]").value());
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, (GradeParams{0.5f, 1.2f, 0.8f, 0.1f, -0.1f, {0.01f, 0.02f, 0.03f}, {1.0f, 1.1f, 1.2f},
                               {0.9f, 1.0f, 1.1f}, 0.3f}));
}

TEST(GradeParams, RejectsWithTheReaderTexts) {
  struct Case {
    std::string json;
    std::string error;   // a piece of the message
  };
  // The first three cases fail inside a member: a string, a null, and a triple with two numbers.
  // The fourth has the nine entries of a grade plus a tenth, so a longer array is refused rather
  // than cut. The last two are neither an object nor an array.
  const Case cases[] = {
      {R"({"exposure":"bright","contrast":1,"saturation":1,"temperature":0,"tint":0,"lift":[0,0,0],)"
       R"("gamma":[1,1,1],"gain":[1,1,1],"vignette":0})",
       "invalid type: string \"bright\", expected f32"},
      {R"({"exposure":null,"contrast":1,"saturation":1,"temperature":0,"tint":0,"lift":[0,0,0],)"
       R"("gamma":[1,1,1],"gain":[1,1,1],"vignette":0})",
       "invalid type: null, expected f32"},
      {R"({"exposure":0,"contrast":1,"saturation":1,"temperature":0,"tint":0,"lift":[0,0,0],)"
       R"("gamma":[1,1,1],"gain":[1,1],"vignette":0})",
       "invalid length 2"},
      {"[0,1,1,0,0,[0,0,0],[1,1,1],[1,1,1],0,7]", "invalid length 10"},
      {"\"Neutral\"", "expected struct GradeParams"},
      {"3", "expected struct GradeParams"},
  };
  for (const Case& c : cases) {
    auto got = GradeParams::deserialize(parse_value(c.json).value());
    ASSERT_FALSE(got) << c.json;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.error)) << c.json;
  }
}

// A grade that leaves keys out (an agent's {"exposure": 1.0}, or one stored that way) means its
// keys' neutral values for the rest, wherever it is read.
TEST(GradeParams, KeysLeftOutTakeTheirNeutralValues) {
  GradeParams exposed;
  exposed.exposure = 1.0f;
  GradeParams warm;
  warm.temperature = 0.2f;
  warm.gain = {1.1f, 1.0f, 0.9f};
  // A short outer array is accepted, [1.0] setting exposure alone, although a short triple inside
  // a grade is an error.
  const std::pair<std::string, GradeParams> cases[] = {
      {"{}", GradeParams{}},
      {R"({"exposure":1.0})", exposed},
      {R"({"exposure":1})", exposed},
      {R"({"temperature":0.2,"gain":[1.1,1.0,0.9],"look":"Warm"})", warm},
      {"[1.0]", exposed},
  };
  for (const auto& [text, want] : cases) {
    auto got = GradeParams::deserialize(parse_value(text).value());
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(GradeParams, RepeatedKeyInStoredTextKeepsTheLaterValue) {
  auto got = GradeParams::deserialize(parse_value(R"({"exposure":1,"exposure":2,"contrast":1,"saturation":1,
      "temperature":0,"tint":0,"lift":[0,0,0],"gamma":[1,1,1],"gain":[1,1,1],"vignette":0})").value());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->exposure, 2.0f);
}

TEST(GradeParams, InfiniteValueIsWrittenAsNullAndNoLongerReads) {
  GradeParams g;
  g.exposure = std::numeric_limits<float>::infinity();
  const Value v = g.serialize();
  // JSON has no infinity. The null is already in the tree before any printing, and as null is
  // refused for a float, such a grade cannot be read back.
  EXPECT_TRUE(v.at("exposure").is_null());
  EXPECT_FALSE(GradeParams::deserialize(v));
}

TEST(BuiltinLooks, FifteenNamedLooksWithNeutralFirst) {
  const auto looks = builtin_looks();
  std::vector<std::string> names;
  for (const auto& [name, grade] : looks) {
    names.push_back(name);
    EXPECT_EQ(grade.gamma, (ov_engine::grade::Rgb{1.0f, 1.0f, 1.0f})) << name;
  }
  // ElementsAre checks the order too, which the index checks below rely on: 2 is Teal & Orange, 9
  // is Neon Dusk and 14 is Gritty Documentary.
  EXPECT_THAT(names, ::testing::ElementsAre("Neutral", "Warm Night", "Teal & Orange", "Noir B&W", "Bleach Bypass",
                                            "Kodak 2383", "Fuji Eterna", "Golden Hour", "Cold Steel", "Neon Dusk",
                                            "Desert Heat", "Forest Mist", "Pastel Dream", "High Key Commercial",
                                            "Gritty Documentary"));
  EXPECT_EQ(looks[0].second, GradeParams{});
  // Spot checks of rows with every kind of value.
  EXPECT_EQ(looks[2].second, (GradeParams{0.0f, 1.18f, 1.12f, 0.0f, 0.0f, {-0.03f, 0.01f, 0.04f},
                                          {1.0f, 1.0f, 1.0f}, {1.1f, 1.02f, 0.9f}, 0.15f}));
  EXPECT_EQ(looks[9].second, (GradeParams{0.0f, 1.2f, 1.25f, 0.0f, 0.14f, {0.02f, -0.01f, 0.05f},
                                          {1.0f, 1.0f, 1.0f}, {1.05f, 0.96f, 1.1f}, 0.25f}));
  EXPECT_EQ(looks[14].second, (GradeParams{0.0f, 1.22f, 0.82f, -0.04f, 0.0f, {0.0f, 0.0f, 0.0f},
                                           {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 0.2f}));
}

}  // namespace
