/*
 * Pins down how a plug-in manifest turns parameter values into a uniform block, and how it is
 * written to and read from JSON. Small builders make manifests with just the fields a test needs,
 * and two case tables drive the packing rules and the reading rules. The serialised forms are
 * compared as exact strings, so a changed key order or float format shows up as a failure. The
 * last part fixes the wording of the plug-in errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ov/core/json.hpp"
#include "ov/plugins/error.hpp"
#include "ov/plugins/manifest.hpp"
#include "ov/testing/param_name.hpp"

using namespace ov_plugins;
using ov_core::json::from_text;
using ov_core::json::to_text;
using ov_core::json::to_value;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

PluginManifest with_params(std::vector<ParamSpec> params) {
    PluginManifest m;
    // Fields other than id and params keep their defaults, as the tests built on this helper do
    // not depend on them.
    m.id = "x.test";
    m.params = std::move(params);
    return m;
}

ParamSpec param(std::string key, uint64_t slot, float min, float max, float def) {
    // The label is derived from the key, so key "a" gets the label "a label".
    return ParamSpec{key, key + " label", slot, min, max, def};
}

PluginManifest sample_manifest() {
    PluginManifest m;
    m.id = "private.glow";
    m.name = "Glow";
    m.description = "Soft \"glow\"";
    m.author = "Me";
    m.version = "0.1.0";
    m.origin = PluginOrigin::PrivateUser;
    // Neither 0.3f nor the preset's 0.1f has an exact binary form, which makes the short text form
    // and the widened value form visibly different.
    m.params = {ParamSpec{"amount", "Amount", 0, 0.0f, 1.0f, 0.3f}};
    PluginPreset p;
    p.name = "Strong";
    // Given with b before a, so that the JSON tests can show the keys being written in sorted
    // order.
    p.values = {{"b", 1.5f}, {"a", 0.1f}};
    m.presets = {p};
    m.wgsl_source = "src";
    return m;
}

}  // namespace

// ---- Packing ----

struct PackCase {
    const char* name;
    std::vector<ParamSpec> params;
    ParamValues values;
    std::vector<std::pair<size_t, float>> expected;  // every other slot is 0
};

// gtest finds this overload through argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackUniforms : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackUniforms, FillsTheBlock) {
    const PackCase& c = GetParam();
    PluginUniforms want;
    // The block starts out as zeros, so listing the filled slots is enough, and a stray write to
    // another slot still fails the comparison.
    for (auto [slot, v] : c.expected) want[slot] = v;
    EXPECT_EQ(with_params(c.params).pack_uniforms(c.values), want) << c.name;
}

// Parameters are applied in declaration order, each taking its given value or else its default,
// clamped to its range. In "later param wins slot 3", a first writes 0.7; b has no value, so its
// default 0.9 is clamped to 0.5 and overwrites slot 3. The block has 16 slots, so slot 15 is the
// last one filled and slots 16 and 40 are ignored without an error.
INSTANTIATE_TEST_SUITE_P(
    Manifest, PackUniforms,
    ::testing::Values(
        PackCase{"no params", {}, {{"x", 3.0f}}, {}},
        PackCase{"above max", {param("a", 0, 0, 1, 0.5f)}, {{"a", 2.0f}}, {{0, 1.0f}}},
        PackCase{"below min", {param("a", 0, 0, 1, 0.5f)}, {{"a", -1.0f}}, {{0, 0.0f}}},
        PackCase{"default used", {param("a", 0, 0, 1, 0.5f)}, {}, {{0, 0.5f}}},
        PackCase{"default clamped", {param("a", 2, 0, 1, 7.0f)}, {}, {{2, 1.0f}}},
        PackCase{"key must match exactly", {param("a", 0, 0, 1, 0.5f)}, {{"A", 0.9f}, {"a ", 0.9f}}, {{0, 0.5f}}},
        PackCase{"slot 16 and 40 skipped",
                 {param("a", 16, 0, 1, 0.5f), param("b", 40, 0, 1, 0.5f), param("c", 15, 0, 1, 0.75f)},
                 {},
                 {{15, 0.75f}}},
        PackCase{"later param wins slot 3",
                 {param("a", 3, 0, 1, 0.2f), param("b", 3, 0, 0.5f, 0.9f)},
                 {{"a", 0.7f}},
                 {{3, 0.5f}}},
        PackCase{"unknown key ignored", {param("a", 1, 0, 1, 0.5f)}, {{"zzz", 1.0f}}, {{1, 0.5f}}},
        // Unusable ranges leave the slot as an earlier parameter left it.
        PackCase{"min above max", {param("a", 4, 0, 1, 0.6f), param("b", 4, 1, 0, 0.5f)}, {}, {{4, 0.6f}}},
        PackCase{"NaN bound", {param("a", 5, kNaN, 1, 0.5f), param("b", 6, 0, kNaN, 0.5f)}, {}, {}},
        PackCase{"min equals max", {param("a", 0, 0.3f, 0.3f, 0.9f)}, {}, {{0, 0.3f}}}),
    [](const auto& info) { return ov_testing::param_name(info.param.name); });

TEST(Manifest, Slot7IsReplacedByTheFrameIndex) {
    PluginUniforms block = with_params({param("a", 7, 0, 100, 42.0f)}).pack_uniforms({});
    // Packing does not reserve slot 7: the parameter's 42 is stored like a value in another slot.
    // The frame index must therefore be set after packing, or the parameter would replace it.
    EXPECT_EQ(block[7], 42.0f);
    block.set_frame_index(1234);
    EXPECT_EQ(block[PluginUniforms::kFrameIndexSlot], 1234.0f);
}

TEST(Manifest, DefaultParamsCoverEverySlotAndLaterKeyWins) {
    // Defaults are collected by key and not by slot, so "far" appears although packing would skip
    // slot 40. Key a occurs twice, and its second default 0.3 replaces 0.1.
    auto m = with_params({param("a", 0, 0, 1, 0.1f), param("far", 40, 0, 1, 0.2f), param("a", 2, 0, 1, 0.3f)});
    EXPECT_EQ(m.default_params(), (ParamValues{{"a", 0.3f}, {"far", 0.2f}}));
    EXPECT_TRUE(with_params({}).default_params().empty());
}

TEST(Manifest, WorkgroupCountRoundsUp) {
    using manifest::shader_contract::workgroup_count;
    EXPECT_EQ(workgroup_count(0), 0u);
    EXPECT_EQ(workgroup_count(1), 1u);
    EXPECT_EQ(workgroup_count(8), 1u);
    // 1921 / 8 is 240.125, so a 241st group is needed for the one remaining invocation.
    EXPECT_EQ(workgroup_count(1921), 241u);
    // Adding 7 before dividing would wrap around to 6 in 32 bits and give 0 groups, so the largest
    // input shows that the rounding does not overflow.
    EXPECT_EQ(workgroup_count(0xFFFFFFFFu), 0x20000000u);
}

// ---- JSON ----

TEST(Manifest, TextFormKeepsDeclarationOrderAndShortFloats) {
    // The unset pack_id is written as null rather than left out, and 0.3 is the shortest decimal
    // that reads back as the same float.
    EXPECT_EQ(to_text(sample_manifest()),
              R"({"id":"private.glow","name":"Glow","description":"Soft \"glow\"","author":"Me","version":"0.1.0",)"
              R"("origin":"private_user","pack_id":null,)"
              R"("params":[{"key":"amount","label":"Amount","slot":0,"min":0.0,"max":1.0,"default":0.3}],)"
              R"("presets":[{"name":"Strong","values":{"a":0.1,"b":1.5}}],"wgsl_source":"src"})");
}

TEST(Manifest, ValueFormSortsKeysAndWidensFloats) {
    // On the way through a generic value a float becomes a double, so 0.3f prints with the digits
    // a double needs to be told apart from 0.3.
    EXPECT_EQ(ov_core::json::print(to_value(sample_manifest())),
              R"({"author":"Me","description":"Soft \"glow\"","id":"private.glow","name":"Glow","origin":"private_user",)"
              R"("pack_id":null,"params":[{"default":0.30000001192092896,"key":"amount","label":"Amount","max":1.0,)"
              R"("min":0.0,"slot":0}],"presets":[{"name":"Strong","values":{"a":0.10000000149011612,"b":1.5}}],)"
              R"("version":"0.1.0","wgsl_source":"src"})");
}

TEST(Manifest, NonFiniteFloatsAreNull) {
    // JSON has no infinity and no NaN, so such bounds are written as null while the finite default
    // stays a number.
    auto m = with_params({param("a", 0, -std::numeric_limits<float>::infinity(), kNaN, 0)});
    auto text = to_text(m);
    EXPECT_NE(text.find(R"("min":null,"max":null,"default":0.0)"), std::string::npos) << text;
}

TEST(Manifest, TextRoundTrip) {
    auto m = sample_manifest();
    // The sample leaves pack_id empty; setting it makes the round trip cover the case where it
    // holds a string.
    m.pack_id = "pack.x";
    auto back = from_text<PluginManifest>(to_text(m, true));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
}

namespace {

// A complete manifest text with one key replaced or removed.
std::string manifest_text(const std::string& replace_key, const std::string& replacement) {
    // These are the ten members of a manifest in declaration order. An empty replace_key matches
    // none of them and gives the complete text.
    std::vector<std::pair<std::string, std::string>> members{
        {"id", R"("a")"},           {"name", R"("n")"},       {"description", R"("d")"},
        {"author", R"("au")"},      {"version", R"("1")"},    {"origin", R"("official")"},
        {"pack_id", R"("p")"},      {"params", "[]"},         {"presets", "[]"},
        {"wgsl_source", R"("w")"}};
    std::string out = "{";
    for (auto& [k, v] : members) {
        if (k == replace_key) {
            if (replacement.empty()) continue;
            // The replacement is a whole member including its key, so a case can also put in a
            // different key or the same key twice.
            out += replacement + ",";
            continue;
        }
        out += "\"" + k + "\":" + v + ",";
    }
    // Each member is followed by a comma, so the final comma becomes the closing brace. This still
    // works when wgsl_source, the last member, is removed, because the text then ends with the
    // comma after presets.
    out.back() = '}';
    return out;
}

struct ReadCase {
    const char* name;
    std::string text;
    const char* error_fragment;  // nullptr: reads
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class ReadManifest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadManifest, FollowsTheRecordRules) {
    const ReadCase& c = GetParam();
    auto m = from_text<PluginManifest>(c.text);
    if (!c.error_fragment) {
        // gtest evaluates the streamed operands only when the assertion fails, so error() is not
        // called on a successful read.
        EXPECT_TRUE(m) << c.name << ": " << m.error().message;
    } else {
        ASSERT_FALSE(m) << c.name;
        EXPECT_NE(m.error().message.find(c.error_fragment), std::string::npos) << c.name << ": " << m.error().message;
    }
}

// pack_id may be absent or null, while a missing presets or wgsl_source is an error. Unknown keys
// are skipped with their nested content, but a repeated known field is refused. The last case
// reads slot 99, min 5 above max 1 and a duplicate key without complaint: reading checks types,
// and the ranges and slots are dealt with when packing.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ReadManifest,
    ::testing::Values(
        ReadCase{"complete", manifest_text("", ""), nullptr},
        ReadCase{"no pack_id", manifest_text("pack_id", ""), nullptr},
        ReadCase{"null pack_id", manifest_text("pack_id", R"("pack_id":null)"), nullptr},
        ReadCase{"unknown key", manifest_text("pack_id", R"("extra":{"deep":[1,2]})"), nullptr},
        ReadCase{"no presets", manifest_text("presets", ""), "missing field `presets`"},
        ReadCase{"no wgsl", manifest_text("wgsl_source", ""), "missing field `wgsl_source`"},
        ReadCase{"repeated key", manifest_text("name", R"("name":"a","name":"b")"), "duplicate field `name`"},
        ReadCase{"bad origin", manifest_text("origin", R"("origin":"Official")"), "unknown variant `Official`"},
        ReadCase{"negative slot",
                 manifest_text("params", R"("params":[{"key":"k","label":"l","slot":-1,"min":0,"max":1,"default":0}])"),
                 "invalid"},
        ReadCase{"fractional slot",
                 manifest_text("params", R"("params":[{"key":"k","label":"l","slot":1.5,"min":0,"max":1,"default":0}])"),
                 "invalid type"},
        ReadCase{"unchecked ranges and slots",
                 manifest_text("params", R"("params":[{"key":"k","label":"l","slot":99,"min":5,"max":1,"default":0},)"
                                         R"({"key":"k","label":"l","slot":99,"min":5,"max":1,"default":0}])"),
                 nullptr}),
    [](const auto& info) { return ov_testing::param_name(info.param.name); });

TEST(Manifest, ReadingKeepsNearestFloatAndLastPresetValue) {
    // Unlike a repeated record field, a repeated key inside a preset's values is accepted: b is
    // read as 2 and then replaced by 3.
    auto m = from_text<PluginManifest>(manifest_text(
        "presets", R"("presets":[{"name":"p","values":{"b":2,"a":0.30000001192092896,"b":3}}])"));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE(from_text<PluginManifest>(manifest_text("pack_id", "")).value().pack_id.has_value());
    EXPECT_EQ(m->presets[0].values, (ParamValues{{"a", 0.3f}, {"b", 3.0f}}));
    // Written back with a before b, whatever the order read.
    EXPECT_EQ(to_text(m->presets[0]), R"({"name":"p","values":{"a":0.3,"b":3.0}})");
}

TEST(Manifest, ParamsFromAnAgentsValue) {
    // The members come in another order than the struct declares them, integers are accepted for
    // the float fields, and the extra "hint" is dropped.
    auto value = ov_core::json::parse_value(
        R"([{"label":"Amount","key":"amount","slot":2,"min":0,"max":2,"default":1,"hint":"ignored"}])");
    ASSERT_TRUE(value);
    auto params = manifest::params_from_value(*value);
    ASSERT_TRUE(params) << params.error().message;
    EXPECT_EQ(*params, (std::vector<ParamSpec>{ParamSpec{"amount", "Amount", 2, 0.0f, 2.0f, 1.0f}}));

    // Slot, min, max and default are missing too; the error names label, the first absent field in
    // declaration order.
    auto missing = manifest::params_from_value(*ov_core::json::parse_value(R"([{"key":"a"}])"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `label`"), std::string::npos);
}

// ---- Errors ----

TEST(PluginErrorDisplay, FixedTexts) {
    const std::pair<PluginError, std::string> cases[] = {
        {PluginError::io("No such file or directory"), "IO error: No such file or directory"},
        {PluginError::json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1"},
        {PluginError::not_found("pack.x"), "Plugin not found: pack.x"},
        {PluginError::private_shader_validation("WGSL source is empty"),
         "Private pixel shader validation failed: WGSL source is empty"},
        {PluginError::incompatible_pack_api("pack.future", 2, 1),
         "Pack 'pack.future' requires Orvane Pack API v2, but this app supports up to v1"},
        {PluginError::invalid_pack_manifest("Missing pack.json in /x"), "Invalid pack manifest: Missing pack.json in /x"},
    };
    // For incompatible_pack_api the second argument is the version the pack needs and the third is
    // the highest supported one, as the texts "v2" and "v1" show.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}
