// WebGPU errors come back as values with their text, and the device keeps working after them.
#include <string>

#include "gpu_fixture.hpp"

namespace ov_gpu::testing {
namespace {

using ::testing::HasSubstr;

// The device pointer is a single static in `GpuTest`, filled when a suite starts and reset when it
// ends. Tests of this suite therefore share one device, and an error that one of them left behind
// could surface in the next.
class ErrorsTest : public GpuTest {};

// Writes 7 to the first element of the buffer at binding 0. It serves both as proof that the
// device still works and as the valid module for the missing entry point case.
constexpr const char* kGoodCompute = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1)
fn main() {
  out[0] = 7u;
}
)";

TEST_F(ErrorsTest, WgslSyntaxErrorIsReturnedWithItsPositionAndLabels) {
  // The parser expects a parameter or a closing parenthesis where it meets the brace, which is the
  // tenth character of the first line, hence 1:10 in the expected text.
  auto module = device().create_shader_module("broken_shader", "fn main( {\n}\n");
  ASSERT_FALSE(module);
  EXPECT_THAT(module.error(), HasSubstr(":1:10 error: expected ')'"));
  EXPECT_THAT(module.error(), HasSubstr("broken_shader"));
  EXPECT_THAT(module.error(), HasSubstr(kDeviceLabel));
}

struct PipelineCase {
  const char* name;
  const char* wgsl;
  const char* entry_point;
  const char* expected;   // a piece of the error text
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name in its messages,
// in place of a dump of the struct.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class PipelineErrorTest : public GpuTest, public ::testing::WithParamInterface<PipelineCase> {};

// A module that compiles can still make a bad pipeline: the error is the pipeline's.
TEST_P(PipelineErrorTest, BadPipelineIsAnErrorValueAndTheDeviceSurvives) {
  const PipelineCase& tc = GetParam();
  Device& dev = device();
  // The layout offers exactly one thing, a storage buffer at binding 0 for compute. The bad
  // shaders are judged against it, and the good pipeline later reuses it.
  auto layout = dev.create_bind_group_layout(
      {.label = "one_storage_buffer",
       .entries = {{.binding = 0, .visibility = ShaderStage::Compute,
                    .kind = BindGroupLayoutEntry::Kind::StorageBuffer}}});
  ASSERT_TRUE(layout) << layout.error();
  auto pl = dev.create_pipeline_layout({.label = "one_storage_pl", .bind_group_layouts = {*layout}});
  ASSERT_TRUE(pl) << pl.error();
  auto module = dev.create_shader_module("case_shader", tc.wgsl);
  // The module has to compile, otherwise the case would be testing shader errors and not pipeline
  // errors.
  ASSERT_TRUE(module) << module.error();
  auto pipeline = dev.create_compute_pipeline(
      {.label = "case_pipeline", .layout = *pl, .module = *module, .entry_point = tc.entry_point});
  ASSERT_FALSE(pipeline);
  EXPECT_THAT(pipeline.error(), HasSubstr(tc.expected));
  // The label shows that the error was attributed to this pipeline and not to another object.
  EXPECT_THAT(pipeline.error(), HasSubstr("case_pipeline"));

  // The same device still runs good work.
  auto good_module = dev.create_shader_module("good_shader", kGoodCompute);
  ASSERT_TRUE(good_module) << good_module.error();
  auto good = dev.create_compute_pipeline({.label = "good_pipeline", .layout = *pl, .module = *good_module});
  ASSERT_TRUE(good) << good.error();
  // WebGPU lets a MapRead buffer have no other usage than CopyDst, so the shader cannot write to
  // it directly. It writes to `storage`, and a copy moves the result into `readback`.
  auto storage = dev.create_buffer({.label = "good_out", .size = 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  auto readback = dev.create_buffer({.label = "good_readback", .size = 4, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  ASSERT_TRUE(storage && readback);
  auto group = dev.create_bind_group({.label = "good_bg", .layout = *layout, .entries = {BindGroupEntry::of(0, *storage)}});
  ASSERT_TRUE(group) << group.error();
  ASSERT_TRUE(dev.submit("good_encoder", [&](Encoder& enc) {
    {
      auto pass = enc.begin_compute_pass("good_pass");
      pass.set_pipeline(*good);
      pass.set_bind_group(0, *group);
      pass.dispatch(1);
    }
    // The copy comes after the block that holds the pass, because WebGPU does not allow other
    // commands on an encoder while a pass is open.
    enc.copy_buffer_to_buffer(*storage, 0, *readback, 0, 4);
  }));
  auto bytes = dev.read_buffer(*readback);
  ASSERT_TRUE(bytes) << bytes.error();
  uint32_t value = 0;
  // The bytes are copied into an integer, which avoids reading them through a pointer of another
  // type.
  std::memcpy(&value, bytes->data(), 4);
  EXPECT_EQ(value, 7u);
}

// The first case asks a good module for an entry point it does not have. The second uses binding 3
// where the layout has only 0, and the third declares a uniform where the layout has a storage
// buffer. In that last shader `_ = value` matters: a binding that the entry point never uses is
// not checked against the layout.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineErrorTest,
    ::testing::Values(
        PipelineCase{"missing_entry_point", kGoodCompute, "no_such_entry", "no_such_entry"},
        PipelineCase{"binding_not_in_layout", R"(
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1)
fn main() {
  out[0] = 1u;
}
)", "main", "binding"},
        PipelineCase{"binding_of_another_kind", R"(
@group(0) @binding(0) var<uniform> value: vec4<u32>;
@compute @workgroup_size(1)
fn main() {
  _ = value;
}
)", "main", "binding"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ErrorsTest, MisusedResourcesAreErrorValues) {
  Device& dev = device();
  // Mapping a buffer that was not made for reading back.
  auto plain = dev.create_buffer({.label = "not_mappable", .size = 16, .usage = BufferUsage::CopyDst});
  ASSERT_TRUE(plain) << plain.error();
  auto mapped = dev.read_buffer(*plain);
  ASSERT_FALSE(mapped);
  EXPECT_FALSE(mapped.error().empty());

  // A texture above the device's size limit.
  const uint32_t too_wide = dev.info().max_texture_dimension_2d + 1;
  auto huge = dev.create_texture({.label = "too_wide", .width = too_wide, .height = 1,
                                  .usage = TextureUsage::CopyDst});
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), HasSubstr("too_wide"));

  // Fewer bytes than the texture needs.
  auto small = dev.create_texture({.label = "small", .width = 4, .height = 4, .usage = TextureUsage::CopyDst});
  ASSERT_TRUE(small) << small.error();
  // 4 by 4 texels at 4 bytes each need 64 bytes with rows of 16, so 63 is one byte short.
  const std::vector<uint8_t> short_data(4 * 4 * 4 - 1);
  EXPECT_FALSE(dev.write_texture(*small, bytes_of(short_data), 16));

  // Contents larger than the buffer.
  const std::vector<uint8_t> contents(32);
  // The 32 bytes of contents are twice the size of the buffer, so creation itself must fail and
  // not cut them off.
  auto overfull = dev.create_buffer({.label = "overfull", .size = 16, .usage = BufferUsage::Uniform}, bytes_of(contents));
  ASSERT_FALSE(overfull);
  EXPECT_THAT(overfull.error(), HasSubstr("overfull"));
}

TEST_F(ErrorsTest, EmptyAndForeignHandlesAreRefused) {
  Device& dev = device();
  // An empty handle in a recording fails the whole submit and records nothing.
  auto sent = dev.submit("empty_handles", [&](Encoder& enc) {
    auto pass = enc.begin_compute_pass("empty_pass");
    // Neither this call nor the recording lambda returns an error, so the failure has to come out
    // of `submit`.
    pass.set_pipeline(ComputePipeline{});
  });
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("empty"));
  // There are no bytes to write here, yet an empty handle is still refused and not treated as a
  // write of nothing.
  EXPECT_FALSE(dev.write_buffer(Buffer{}, 0, {}));

  // A handle of another device cannot be used here.
  auto other = Device::create({.label = "other-device"});
  ASSERT_TRUE(other) << other.error().message;
  // The buffer is valid on its own device, so the only fault in the bind group below is that its
  // layout and its buffer come from different devices.
  auto foreign = other->create_buffer({.label = "foreign_buffer", .size = 16, .usage = BufferUsage::Uniform});
  ASSERT_TRUE(foreign) << foreign.error();
  auto layout = dev.create_bind_group_layout(
      {.label = "uniform_bgl", .entries = {BindGroupLayoutEntry::uniform_buffer(0, ShaderStage::Compute)}});
  ASSERT_TRUE(layout) << layout.error();
  auto group = dev.create_bind_group({.label = "mixed_bg", .layout = *layout, .entries = {BindGroupEntry::of(0, *foreign)}});
  ASSERT_FALSE(group);
  EXPECT_THAT(group.error(), HasSubstr("foreign_buffer"));
  EXPECT_THAT(group.error(), HasSubstr("another device"));

  // An empty device refuses every call.
  Device none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.create_buffer({.label = "x", .size = 4, .usage = BufferUsage::Uniform}));
  EXPECT_FALSE(none.submit("x", [](Encoder&) {}));
}

}  // namespace
}  // namespace ov_gpu::testing
