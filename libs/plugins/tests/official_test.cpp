/*
 * Holds the three built-in plug-ins and the pack around them to fixed reference content. The
 * manifests are built by official_packs(); the tests look one up by id, optionally take a preset,
 * pack the values and compare the whole uniform block. The shaders are checked purely as text, for
 * the bindings, entry point and uniform fields they must contain or must not mention. The last
 * test compares the pack's tool descriptions with the plug-in manifests, since both carry the same
 * data.
 */
#include <gtest/gtest.h>

#include <string>

#include "ov/core/json.hpp"
#include "ov/plugins/official.hpp"
#include "ov/plugins/sandbox.hpp"
#include "ov/testing/param_name.hpp"

using namespace ov_plugins;
using namespace ov_plugins::packs;

namespace {

// Returns a reference into the vector passed in, so the caller must keep that vector in a local
// variable while using the result. An unknown id throws, which gtest reports as a failure of the
// running test.
const PluginManifest& by_id(const std::vector<PluginManifest>& all, std::string_view id) {
    for (const auto& m : all)
        if (m.id == id) return m;
    throw std::out_of_range(std::string(id));
}

// The result refers into m, so it lives no longer than the manifest's own vector. A misspelt
// preset name throws instead of quietly falling back to the defaults.
const PluginPreset& preset_named(const PluginManifest& m, std::string_view name) {
    for (const auto& p : m.presets)
        if (p.name == name) return p;
    throw std::out_of_range(std::string(name));
}

PluginUniforms block(std::initializer_list<float> first_slots) {
    PluginUniforms u;
    size_t i = 0;
    // Values fill the block from slot 0 upwards and the remaining slots stay 0, so seven values
    // leave slot 7 at 0.
    for (float v : first_slots) u[i++] = v;
    return u;
}

}  // namespace

TEST(Official, ThreeManifestsInOrder) {
    auto all = official_packs();
    ASSERT_EQ(all.size(), 3u);
    // The order is part of the contract: other tests here index the result by position, with the
    // film look at 0 and the lens at 1.
    const char* ids[] = {"official.film_look", "official.lens", "official.retro_video"};
    const char* names[] = {"Film Look", "Lens", "Retro Video"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].id, ids[i]);
        EXPECT_EQ(all[i].name, names[i]);
        EXPECT_EQ(all[i].pack_id, "pack.cinema_looks");
        EXPECT_EQ(all[i].origin, PluginOrigin::Official);
        EXPECT_EQ(all[i].author, "Orvane Official");
        EXPECT_EQ(all[i].version, "1.0.0");
        EXPECT_EQ(all[i].presets.size(), 3u);
        // Built afresh: the same content on every call.
        EXPECT_EQ(all[i], official_packs()[i]);
    }
    // Seven parameters take slots 0 to 6 of the film look, which leaves slot 7 free for the frame
    // index.
    EXPECT_EQ(all[0].params.size(), 7u);
    EXPECT_EQ(all[1].params.size(), 5u);
    EXPECT_EQ(all[2].params.size(), 5u);
}

struct PackingCase {
    const char* plugin;
    const char* preset;  // nullptr: defaults
    ParamValues extra;   // applied over the preset
    PluginUniforms expected;
};

void PrintTo(const PackingCase& c, std::ostream* os) { *os << c.plugin << " / " << (c.preset ? c.preset : "defaults"); }

class OfficialPacking : public ::testing::TestWithParam<PackingCase> {};

TEST_P(OfficialPacking, GivesTheReferenceBlock) {
    const PackingCase& c = GetParam();
    // Kept in a variable because m refers into it; calling official_packs() inside by_id would
    // leave m dangling.
    auto all = official_packs();
    const PluginManifest& m = by_id(all, c.plugin);
    ParamValues values = c.preset ? preset_named(m, c.preset).values : ParamValues{};
    // An extra value replaces the preset's value for the same key, and with no preset it is the
    // only value given.
    for (const auto& [k, v] : c.extra) values[k] = v;
    EXPECT_EQ(m.pack_uniforms(values), c.expected);
}

// The extras push a value outside its range to show the clamp: black_lift 0.5 becomes 0.25 in slot
// 3, density 0.1 is raised to 0.5 in slot 4, and the lens distortion of -1 becomes -0.35 in slot
// 0. A change to a default, a bound or a slot number of a plug-in has to be repeated in these
// blocks.
INSTANTIATE_TEST_SUITE_P(
    Official, OfficialPacking,
    ::testing::Values(
        // Slot 7 stays 0 until the frame index is written; slots 8 to 15 are 0.
        PackingCase{"official.film_look", nullptr, {}, block({0.25f, 0.3f, 0.2f, 0.03f, 1.08f, 0.22f, 0.02f, 0.0f})},
        // No flicker in the preset: its default fills slot 6.
        PackingCase{"official.film_look", "35mm Kodak", {}, block({0.22f, 0.32f, 0.18f, 0.025f, 1.12f, 0.2f, 0.02f})},
        PackingCase{"official.film_look", "16mm Indie", {}, block({0.52f, 0.45f, 0.28f, 0.05f, 1.05f, 0.32f, 0.05f})},
        PackingCase{"official.film_look", "Bleach Print", {}, block({0.35f, 0.12f, 0.1f, 0.01f, 0.72f, 0.28f, 0.02f})},
        PackingCase{"official.film_look", nullptr, {{"black_lift", 0.5f}},
                    block({0.25f, 0.3f, 0.2f, 0.25f, 1.08f, 0.22f, 0.02f})},
        PackingCase{"official.film_look", nullptr, {{"density", 0.1f}}, block({0.25f, 0.3f, 0.2f, 0.03f, 0.5f, 0.22f, 0.02f})},
        PackingCase{"official.lens", nullptr, {}, block({-0.06f, 0.25f, 0.18f, 0.3f, 0.78f})},
        PackingCase{"official.lens", "35mm Anamorphic", {}, block({-0.1f, 0.35f, 0.25f, 0.55f, 0.72f})},
        PackingCase{"official.lens", "50mm Vintage", {}, block({-0.04f, 0.22f, 0.2f, 0.12f, 0.78f})},
        PackingCase{"official.lens", "85mm Clean", {{"distortion", -1.0f}}, block({-0.35f, 0.08f, 0.08f, 0.05f, 0.78f})},
        PackingCase{"official.retro_video", nullptr, {}, block({0.35f, 0.35f, 0.15f, 0.0f, 0.18f})},
        PackingCase{"official.retro_video", "Security CCTV", {}, block({0.45f, 0.0f, 0.12f, 1.0f, 0.3f})}),
    [](const auto& info) {
        const PackingCase& c = info.param;
        std::string name = std::string(c.plugin) + " " + (c.preset ? c.preset : "defaults");
        // Three film look cases have no preset, so the extra keys are added to keep their test
        // names distinct.
        for (const auto& [key, value] : c.extra) name += " " + key;
        return ov_testing::param_name(name);
    });

TEST(Official, PresetsAreWrittenInKeyOrder) {
    auto all = official_packs();
    // The keys come out alphabetically, from black_lift to vignette, and not in slot order, where
    // grain comes first. The preset gives no flicker, and none is added on writing.
    EXPECT_EQ(ov_core::json::to_text(preset_named(all[0], "35mm Kodak")),
              R"({"name":"35mm Kodak","values":{"black_lift":0.025,"bloom":0.18,"density":1.12,"grain":0.22,)"
              R"("halation":0.32,"vignette":0.2}})");
    EXPECT_EQ(ov_core::json::to_text(preset_named(all[1], "50mm Vintage")),
              R"({"name":"50mm Vintage","values":{"anamorphic_flare":0.12,"chromatic":0.22,"distortion":-0.04,)"
              R"("edge_softness":0.2}})");
}

TEST(Official, PresetBuilderKeepsTheLastOfARepeatedKey) {
    // b is given as 1 and later as 3, and the later value stays.
    PluginPreset p = preset("P", {{"b", 1.0f}, {"a", 2.0f}, {"b", 3.0f}});
    EXPECT_EQ(p.name, "P");
    EXPECT_EQ(p.values, (ParamValues{{"a", 2.0f}, {"b", 3.0f}}));
}

TEST(Official, ManifestsRoundTripThroughJson) {
    for (const auto& m : official_packs()) {
        // The shader sources contain line breaks, so this also covers the escaping of control
        // characters in both directions.
        auto back = ov_core::json::from_text<PluginManifest>(ov_core::json::to_text(m));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
}

// The shaders run on the GPU elsewhere; here each is held to the shader contract as text.
class OfficialShader : public ::testing::TestWithParam<const char*> {};

TEST_P(OfficialShader, FollowsTheContract) {
    auto all = official_packs();
    const std::string& src = by_id(all, GetParam()).wgsl_source;
    EXPECT_TRUE(sandbox::validate_private_pixel_wgsl(src));
    // The fragments must match character for character, including line breaks and indentation, so
    // reformatting a shader is enough to fail here. The early return is required because the group
    // count is rounded up to blocks of 8: a width of 1921 gives 241 groups, which is 1928 columns,
    // and the last 7 lie outside the image.
    for (const char* needle : {
             "struct PluginUniforms {\n    p0: vec4<f32>,\n    p1: vec4<f32>,\n    p2: vec4<f32>,\n    p3: vec4<f32>,\n};",
             "@group(0) @binding(0) var src_tex: texture_2d<f32>;",
             "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;",
             "@group(0) @binding(2) var<uniform> uniforms: PluginUniforms;",
             "@compute @workgroup_size(8, 8, 1)\nfn main(@builtin(global_invocation_id) gid: vec3<u32>) {",
             "let dims = textureDimensions(src_tex);\n    if (gid.x >= dims.x || gid.y >= dims.y) {\n        return;\n    }",
             "textureStore(dst_tex, ",
             "clamp(rgb, vec3<f32>(0.0), vec3<f32>(1.0))",
         }) {
        EXPECT_NE(src.find(needle), std::string::npos) << GetParam() << " lacks: " << needle;
    }
    // The search covers the whole source, so these words may not appear in a shader comment
    // either.
    for (const char* absent : {"sampler", "@binding(3)", "@group(1)", "textureSample"})
        EXPECT_EQ(src.find(absent), std::string::npos) << GetParam() << " has: " << absent;
}

INSTANTIATE_TEST_SUITE_P(Official, OfficialShader,
                         ::testing::Values("official.film_look", "official.lens", "official.retro_video"),
    [](const auto& info) { return ov_testing::param_name(info.param); });

// Four slots share one vec4, so slot n is component n % 4 of vector n / 4. Slot 7 is therefore
// p1.w, slot 2 is p0.z and slot 4 is p1.x.
TEST(Official, ShadersReadTheirSlots) {
    auto all = official_packs();
    const std::string& film = by_id(all, "official.film_look").wgsl_source;
    const std::string& lens = by_id(all, "official.lens").wgsl_source;
    const std::string& retro = by_id(all, "official.retro_video").wgsl_source;
    // Grain, flicker and jitter animate with the frame index in slot 7.
    EXPECT_NE(film.find("let t = uniforms.p1.w;"), std::string::npos);
    EXPECT_NE(retro.find("let t = uniforms.p1.w;"), std::string::npos);
    // The Lens reads neither edge_softness (slot 2) nor the frame index.
    EXPECT_EQ(lens.find("p0.z"), std::string::npos);
    EXPECT_EQ(lens.find("p1.w"), std::string::npos);
    // Slot 4 is the lens's fifth parameter, the first one that lies in the second vector.
    EXPECT_NE(lens.find("let flare_threshold = uniforms.p1.x;"), std::string::npos);
}

TEST(Official, TheBuiltInPack) {
    workflow_pack::LoadedWorkflowPack pack = official_cinema_looks_pack();
    // Refers into pack, which has to stay alive for the rest of the test.
    const auto& m = pack.manifest;
    EXPECT_EQ(m.id, "pack.cinema_looks");
    EXPECT_EQ(m.name, "Cinema Looks Starter");
    EXPECT_EQ(m.description, "Photochemical Film Look, real Cinema Lens physics, and Retro Video CRT/VHS emulation.");
    EXPECT_EQ(m.author, "Orvane Official");
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.pack_api, 1u);
    EXPECT_EQ(m.kind, workflow_pack::PackKind::Plugin);
    EXPECT_EQ(m.category, workflow_pack::PackCategory::Looks);
    EXPECT_EQ(m.changelog, "Initial built-in starter pack (upgradable independently via Plugins page).");
    EXPECT_TRUE(m.recipes.empty());
    EXPECT_TRUE(m.local_models.empty());
    EXPECT_EQ(pack.plugins, official_packs());
    ASSERT_EQ(m.tools.size(), 3u);
    // Tools and plug-ins correspond by position, so adding or reordering one list without the
    // other fails here.
    for (size_t i = 0; i < 3; ++i) {
        const auto& tool = m.tools[i];
        EXPECT_EQ(tool.id, pack.plugins[i].id);
        EXPECT_EQ(tool.name, pack.plugins[i].name);
        EXPECT_EQ(tool.description, pack.plugins[i].description);
        EXPECT_EQ(tool.kind, workflow_pack::PackToolKind::GpuShader);
        // The shader text is held by the plug-in manifest, so the tool names no file; the pack has
        // no folder to read one from.
        EXPECT_FALSE(tool.shader_file.has_value());
        EXPECT_EQ(tool.params, pack.plugins[i].params);
        EXPECT_EQ(tool.presets, pack.plugins[i].presets);
        EXPECT_FALSE(tool.local_model.has_value());
    }
    EXPECT_TRUE(pack.recipes.empty());
    EXPECT_FALSE(pack.folder.has_value());
    // The built-in pack counts as installed although its folder is empty.
    EXPECT_TRUE(pack.installed);
    EXPECT_FALSE(pack.is_dev_override);
}
