// Plug-in stacks on the GPU: the shader contract, the pipeline cache, failures, and the three
// built-in plug-ins.
#include <gmock/gmock.h>

#include <array>
#include <string>

#include "ov/plugins/official.hpp"
#include "picture_fixture.hpp"

namespace ov_engine::gpu::testing {
namespace {

using ov_plugins::ParamSpec;
using ov_plugins::PluginManifest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plug-in shader whose output colour is the WGSL expression `expr`, which may use `src`
// (the input texel) and `uniforms.p0` .. `uniforms.p3`.
std::string plugin_wgsl(const std::string& expr) {
  // The expression becomes the last argument of textureStore, so it has to be a vec4<f32>. Work
  // groups are 8 x 8, so a frame 9 wide also gets invocations to the right of it; the early return
  // keeps those from reading or writing outside the textures.
  return R"(
struct PluginUniforms { p0: vec4<f32>, p1: vec4<f32>, p2: vec4<f32>, p3: vec4<f32> };
@group(0) @binding(0) var src_tex: texture_2d<f32>;
@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> uniforms: PluginUniforms;
@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let dims = textureDimensions(src_tex);
  if (gid.x >= dims.x || gid.y >= dims.y) { return; }
  let src = textureLoad(src_tex, vec2<i32>(gid.xy), 0);
  textureStore(dst_tex, vec2<i32>(gid.xy), )" + expr + R"();
}
)";
}

// The engine caches pipelines by id and version, and the tests of a suite share one engine, so two
// manifests may share both only if their WGSL is the same or the test is about the cache itself.
PluginManifest manifest_of(std::string id, std::string version, std::string wgsl, std::vector<ParamSpec> params = {}) {
  PluginManifest m;
  m.id = std::move(id);
  m.name = m.id;
  m.version = std::move(version);
  m.params = std::move(params);
  m.wgsl_source = std::move(wgsl);
  return m;
}

class GpuPluginStack : public PictureTest {};

TEST_F(GpuPluginStack, EmptyStackOrBypassReturnsTheInputUntouched) {
  const uint32_t w = 9, h = 4;
  const auto in = pattern(w, h);
  // A pass that could not even compile: bypass must not reach the GPU.
  const auto broken = manifest_of("test.never_compiled", "1", "this is not WGSL");
  // The empty parameter list means no values are given. The broken shader is the probe: were
  // bypass to compile it, the call would return an error instead of the input.
  const std::vector<PluginPass> passes{{broken, {}}};

  auto none = engine().apply_plugin_stack_rgba8(w, h, in, {}, false, 0.0f);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, in);
  auto bypassed = engine().apply_plugin_stack_rgba8(w, h, in, passes, true, 0.0f);
  ASSERT_TRUE(bypassed) << bypassed.error().display();
  EXPECT_EQ(*bypassed, in);
}

// Both shaders leave alpha alone, so 77 has to come out as it went in while the colour shows the
// order.
TEST_F(GpuPluginStack, PassesRunInOrderOnEachOthersOutput) {
  const uint32_t w = 10, h = 3;
  const auto halve = manifest_of("test.halve", "1", plugin_wgsl("vec4<f32>(src.rgb * 0.5, src.a)"));
  const auto invert = manifest_of("test.invert", "1", plugin_wgsl("vec4<f32>(1.0 - src.rgb, src.a)"));
  const std::vector<PluginPass> passes{{halve, {}}, {invert, {}}};
  // Red 200 is halved to 100 and inverted to 155. In the other order it would be inverted to 55
  // and halved to about 28, far outside the tolerance of 1.
  auto out = engine().apply_plugin_stack_rgba8(w, h, solid(w, h, {200, 100, 0, 77}), passes, false, 0.0f);
  ASSERT_TRUE(out) << out.error().display();
  // 1 - x / 2, not (1 - x) / 2.
  EXPECT_LE(max_difference(*out, solid(w, h, {155, 205, 255, 77})), 1);
}

TEST_F(GpuPluginStack, PixelsAPassLeavesUnwrittenAreBlankEvenAfterEarlierFrames) {
  const uint32_t w = 6, h = 2;
  // The fill is non-zero in every channel, so a texel left over from it cannot be mistaken for the
  // blank 0, 0, 0, 0 expected in the odd columns.
  const auto fill = manifest_of("test.fill", "1", plugin_wgsl("vec4<f32>(1.0, 0.5, 0.25, 1.0)"));
  // Writes only even columns; the odd ones keep what the destination held before the pass.
  std::string wgsl = plugin_wgsl("src");
  const std::string store = "textureStore(dst_tex";
  // The first match is the store call itself, as the binding's declaration does not contain this
  // text. The last semicolon of the source ends that same call, so the two edits wrap it as "if
  // (...) { textureStore(...); }".
  wgsl.replace(wgsl.find(store), store.size(), "if (gid.x % 2u == 0u) { textureStore(dst_tex");
  wgsl.replace(wgsl.rfind(";"), 1, "; }");
  const auto even = manifest_of("test.even_columns", "1", wgsl);
  const auto in = solid(w, h, {10, 20, 30, 255});
  // The second round runs the fill after a pass that left gaps, so textures reused in either order
  // are covered.
  for (int round = 0; round < 2; ++round) {
    auto filled = engine().apply_plugin_stack_rgba8(w, h, in, std::vector<PluginPass>{{fill, {}}}, false, 0.0f);
    ASSERT_TRUE(filled) << filled.error().display();
    auto out = engine().apply_plugin_stack_rgba8(w, h, in, std::vector<PluginPass>{{even, {}}}, false, 0.0f);
    ASSERT_TRUE(out) << out.error().display();
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba px = pixel_at(*out, w, x, 1);
      const Rgba want = x % 2 == 0 ? Rgba{10, 20, 30, 255} : Rgba{0, 0, 0, 0};
      EXPECT_EQ((std::array{px.r, px.g, px.b, px.a}), (std::array{want.r, want.g, want.b, want.a}))
          << "column " << x << ", round " << round;
    }
  }
}

// Slot n is component n % 4 of uniforms.p(n / 4): slot 7 is p1.w, slot 15 is p3.w. The input is
// all zero, so the output can only come from the uniforms.
TEST_F(GpuPluginStack, SlotSevenAlwaysHoldsTheFrameIndex) {
  const auto m = manifest_of("test.slots", "1",
                             plugin_wgsl("vec4<f32>(uniforms.p1.w / 255.0, uniforms.p0.x, uniforms.p3.w, 1.0)"),
                             {ParamSpec{"strength", "Strength", 0, 0.0f, 1.0f, 0.25f},
                              ParamSpec{"frame_thief", "Thief", 7, 0.0f, 1.0f, 0.9f},
                              ParamSpec{"last", "Last", 15, 0.0f, 1.0f, 0.75f}});
  // "strength" overrides its default, "last" is left out and takes its default of 0.75, and
  // "undeclared" matches no parameter and must do no harm. "frame_thief" claims slot 7 with both a
  // default and a value, and must lose to the frame index.
  const std::vector<PluginPass> passes{{m, {{"strength", 0.5f}, {"frame_thief", 0.3f}, {"undeclared", 0.8f}}}};
  auto out = engine().apply_plugin_stack_rgba8(4, 4, solid(4, 4, {0, 0, 0, 0}), passes, false, 42.0f);
  ASSERT_TRUE(out) << out.error().display();
  // Red is the frame index 42 divided by 255 and scaled back, green is 0.5 * 255 = 127.5 rounded
  // to 128, and blue is 0.75 * 255 = 191.25, giving 191.
  EXPECT_LE(max_difference(*out, solid(4, 4, {42, 128, 191, 255})), 1);
}

TEST_F(GpuPluginStack, ValuesBeyondZeroToOneAreClampedOnReadBack) {
  const auto m = manifest_of("test.out_of_range", "1", plugin_wgsl("vec4<f32>(2.5, -1.0, 1e4, -0.25)"));
  // 33 wide: the padded rows of the plug-in read-back as well.
  const std::vector<PluginPass> passes{{m, {}}};
  // A row is 33 * 8 = 264 bytes of half floats, just over the 256-byte alignment WebGPU asks of
  // copied rows, so it is padded to 512. A conversion that ignored the padding would put the
  // second row in the wrong place.
  auto out = engine().apply_plugin_stack_rgba8(33, 2, pattern(33, 2), passes, false, 0.0f);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, solid(33, 2, {255, 0, 255, 0}));
}

TEST_F(GpuPluginStack, PipelinesAreCachedByIdAndVersionUntilCleared) {
  const uint32_t w = 4, h = 4;
  const auto in = solid(w, h, {10, 20, 30, 255});
  const auto red = manifest_of("test.cached", "1.0", plugin_wgsl("vec4<f32>(1.0, 0.0, 0.0, 1.0)"));
  auto blue = red;   // same id and version, new WGSL
  blue.wgsl_source = plugin_wgsl("vec4<f32>(0.0, 0.0, 1.0, 1.0)");
  const auto run = [&](const PluginManifest& m) {
    const std::vector<PluginPass> passes{{m, {}}};
    return engine().apply_plugin_stack_rgba8(w, h, in, passes, false, 0.0f);
  };
  const auto red_frame = solid(w, h, {255, 0, 0, 255});
  const auto blue_frame = solid(w, h, {0, 0, 255, 255});

  // Starts from an empty cache, so that red is certain to be the first to claim the key.
  engine().clear_plugin_pipeline_cache();
  ASSERT_EQ(run(red).value(), red_frame);
  // The changed WGSL is not compiled: the key is already known, within one stack too.
  EXPECT_EQ(run(blue).value(), red_frame);
  // Blue runs last, so its own shader would turn the frame blue; the frame stays red because both
  // passes resolve to one pipeline.
  const std::vector<PluginPass> both{{red, {}}, {blue, {}}};
  EXPECT_EQ(engine().apply_plugin_stack_rgba8(w, h, in, both, false, 0.0f).value(), red_frame);
  // A new version compiles afresh.
  auto blue_v2 = blue;
  blue_v2.version = "1.1";
  EXPECT_EQ(run(blue_v2).value(), blue_frame);

  engine().clear_plugin_pipeline_cache();
  // With the cache empty again, blue claims the key first and red then gets blue's pipeline: the
  // first WGSL compiled under a key wins, whichever it is.
  EXPECT_EQ(run(blue).value(), blue_frame);
  EXPECT_EQ(run(red).value(), blue_frame);
}

TEST_F(GpuPluginStack, ShaderThatDoesNotCompileIsAGpuErrorOfItsPass) {
  const uint32_t w = 4, h = 4;
  const auto in = solid(w, h, {1, 2, 3, 4});
  const auto good = manifest_of("test.good", "1", plugin_wgsl("src"));
  auto broken = manifest_of("test.broken", "2.0", "fn main( {\n}\n");

  // The broken pass comes second, behind one that compiles, so the error has to name the pass at
  // fault by id and version and not just the stack.
  const std::vector<PluginPass> passes{{good, {}}, {broken, {}}};
  auto out = engine().apply_plugin_stack_rgba8(w, h, in, passes, false, 0.0f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Gpu);
  EXPECT_THAT(out.error().display(), StartsWith("GPU initialization error: "));
  EXPECT_THAT(out.error().text(), HasSubstr("error: expected ')'"));
  EXPECT_THAT(out.error().text(), HasSubstr("test.broken@2.0"));

  // A module that compiles but does not fit the engine's bindings fails the same way.
  const auto misbound = manifest_of("test.misbound", "1", R"(
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(8, 8, 1)
fn main() { out[0] = 1u; }
)");
  // This WGSL is valid on its own, but it declares a storage buffer at binding 3, while the
  // plug-in contract has only bindings 0 to 2. The failure therefore comes after the shader has
  // been parsed.
  const std::vector<PluginPass> misbound_pass{{misbound, {}}};
  auto bad_layout = engine().apply_plugin_stack_rgba8(w, h, in, misbound_pass, false, 0.0f);
  ASSERT_FALSE(bad_layout);
  EXPECT_EQ(bad_layout.error().kind(), EngineError::Kind::Gpu);

  // A failure is not cached, and the engine keeps working.
  broken.wgsl_source = plugin_wgsl("vec4<f32>(0.0, 1.0, 0.0, 1.0)");
  const std::vector<PluginPass> mended{{good, {}}, {broken, {}}};
  auto fixed = engine().apply_plugin_stack_rgba8(w, h, in, mended, false, 0.0f);
  ASSERT_TRUE(fixed) << fixed.error().display();
  EXPECT_EQ(*fixed, solid(w, h, {0, 255, 0, 255}));
}

TEST_F(GpuPluginStack, WrongSourceLengthIsRefused) {
  const auto good = manifest_of("test.good", "1", plugin_wgsl("src"));
  const std::vector<PluginPass> passes{{good, {}}};
  // A 4 x 2 frame needs 4 * 2 * 4 = 32 bytes; 31 is one short.
  auto out = engine().apply_plugin_stack_rgba8(4, 2, std::vector<uint8_t>(31), passes, false, 0.0f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), EngineError::gpu("Source buffer size mismatch for 4x2"));
}

// ---- The built-in plug-ins

class GpuBuiltinPlugins : public PictureTest {
 protected:
  // The packs are loaded on first use and kept for the rest of the run, so the returned reference
  // stays valid. An unknown id throws, which gtest reports as a failure of the calling test.
  static const PluginManifest& plugin(const std::string& id) {
    static const auto all = ov_plugins::packs::official_packs();
    for (const auto& m : all)
      if (m.id == id) return m;
    throw std::runtime_error("no built-in plug-in " + id);
  }
  // Runs one built-in plug-in as a stack of its own. Parameters missing from the values take their
  // defaults, so a test that wants an effect off must pass its zero. The frame index is fixed
  // unless given, which keeps effects that depend on it the same from call to call.
  static EngineResult<std::vector<uint8_t>> apply(const std::string& id, ov_plugins::ParamValues values,
                                                  uint32_t w, uint32_t h, const std::vector<uint8_t>& in,
                                                  float frame = 12.0f) {
    const std::vector<PluginPass> passes{{plugin(id), std::move(values)}};
    return engine().apply_plugin_stack_rgba8(w, h, in, passes, false, frame);
  }
};

TEST_F(GpuBuiltinPlugins, RetroVideoWithEverythingOffPassesThePictureThrough) {
  const uint32_t w = 40, h = 12;
  const auto in = pattern(w, h);
  auto out = apply("official.retro_video",
                   {{"scanlines", 0.0f}, {"chroma_smear", 0.0f}, {"jitter", 0.0f}, {"monochrome", 0.0f}, {"noise", 0.0f}},
                   w, h, in);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_LE(max_difference(*out, in), 1);
}

TEST_F(GpuBuiltinPlugins, RetroVideoFullScanlinesDarkenEvenRowsTo55Percent) {
  const uint32_t w = 24, h = 8;
  const auto in = pattern(w, h);
  auto out = apply("official.retro_video",
                   {{"scanlines", 1.0f}, {"chroma_smear", 0.0f}, {"jitter", 0.0f}, {"monochrome", 0.0f}, {"noise", 0.0f}},
                   w, h, in);
  ASSERT_TRUE(out) << out.error().display();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const size_t i = (size_t{y} * w + x) * 4 + c;
        // Even rows count from 0 and alpha is never darkened: a red of 200 becomes 110 in row 0
        // and stays 200 in row 1.
        const float want = (y % 2 == 0 && c < 3) ? in[i] * 0.55f : in[i];
        ASSERT_NEAR((*out)[i], want, 1.0) << x << "," << y << " channel " << c;
      }
    }
  }
}

TEST_F(GpuBuiltinPlugins, LensIgnoresEdgeSoftness) {
  const uint32_t w = 48, h = 27;
  const auto in = pattern(w, h);
  auto first = apply("official.lens", {{"edge_softness", 0.0f}}, w, h, in);
  ASSERT_TRUE(first) << first.error().display();
  // Without this check, a plug-in that did nothing at all would pass the comparisons below.
  EXPECT_NE(*first, in);   // the defaults distort and fringe
  for (float softness : {0.18f, 0.5f, 1.0f}) {
    auto out = apply("official.lens", {{"edge_softness", softness}}, w, h, in);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, *first) << "edge_softness " << softness;
  }
}

TEST_F(GpuBuiltinPlugins, FilmLookRunsWithItsDefaults) {
  const uint32_t w = 31, h = 19;
  const auto in = pattern(w, h);
  // The defaults are passed explicitly here, so default_params() is exercised along with the
  // shader.
  auto out = apply("official.film_look", plugin("official.film_look").default_params(), w, h, in);
  ASSERT_TRUE(out) << out.error().display();
  // Fatal on purpose: the alpha loop indexes the output by the input's length.
  ASSERT_EQ(out->size(), in.size());
  // Alpha passes through; the colour changes (grain, lift, vignette).
  for (size_t i = 3; i < in.size(); i += 4) ASSERT_EQ((*out)[i], in[i]) << "pixel " << i / 4;
  EXPECT_NE(*out, in);
}

}  // namespace
}  // namespace ov_engine::gpu::testing
