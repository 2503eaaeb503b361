#include "ov/engine/gpu/picture_engine.hpp"

#include <fmt/format.h>

#include <immintrin.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ov/engine/gpu/unified_shader.hpp"

namespace ov_engine::gpu {

namespace {

constexpr const char* kDeviceLabel = "orvane-picture-engine";
constexpr const char* kNoAdapter = "No compatible GPU adapter found";

// The labels of the resources one call makes.
struct CallLabels {
  const char* source;
  const char* destination;
  const char* uniforms;
  const char* bind_group;
  const char* readback;
  const char* encoder;
  const char* pass;
};

constexpr CallLabels kPictureLabels{"ov_src_rgba8",       "ov_dst_rgba16f",      "ov_frame_uniforms",
                                    "ov_picture_bg",      "ov_readback_rgba16f", "ov_picture_encoder",
                                    "ov_picture_pass"};
constexpr CallLabels kPluginLabels{"ov_plugin_src",       "ov_plugin_dst_rgba16f", "ov_plugin_uniforms",
                                   "ov_plugin_bg",        "ov_plugin_readback",    "ov_plugin_encoder",
                                   "ov_plugin_pass"};

EngineError gpu_error(std::string text) { return EngineError::gpu(std::move(text)); }

std::optional<EngineError> check_frame(uint32_t width, uint32_t height, size_t bytes) {
  if (static_cast<uint64_t>(width) * height * 4 != bytes)
    return gpu_error(fmt::format("Source buffer size mismatch for {}x{}", width, height));
  // The GPU refuses textures without pixels; say so before making anything.
  if (width == 0 || height == 0) return gpu_error(fmt::format("Frame {}x{} has no pixels", width, height));
  return std::nullopt;
}

constexpr uint32_t workgroups(uint32_t pixels) { return pixels / 8 + (pixels % 8 != 0 ? 1 : 0); }

// The GPU objects of one kind of call at one frame size, kept between calls: on this machine
// every fresh texture or buffer is zero-filled before first use, which costs about as much as
// the pass itself. Made on the first call of a size, replaced when the size changes, released
// with the engine. Only the device thread touches them (every call runs inside Device::run).
struct FrameTargets {
  uint32_t width = 0;
  uint32_t height = 0;
  ov_gpu::Texture source;
  ov_gpu::Texture destination;
  ov_gpu::Buffer uniforms;
  ov_gpu::Buffer readback;
  ov_gpu::BindGroup group;

  explicit operator bool() const { return static_cast<bool>(group); }
};

// The kept objects for this size, made anew when there are none or their size differs. A
// destination that is cleared before each pass can also be a render target.
EngineResult<FrameTargets*> targets_for(ov_gpu::Device& dev, FrameTargets& kept, const ov_gpu::BindGroupLayout& layout,
                                        const CallLabels& labels, uint32_t width, uint32_t height,
                                        uint64_t uniform_bytes, bool clearable) {
  using namespace ov_gpu;
  if (kept && kept.width == width && kept.height == height && kept.uniforms.size() >= uniform_bytes) return &kept;
  kept = FrameTargets{};   // the old size's objects go before the new ones are made
  FrameTargets made{.width = width, .height = height};
  auto source = dev.create_texture({.label = labels.source,
                                    .width = width,
                                    .height = height,
                                    .format = TextureFormat::RGBA8Unorm,
                                    .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
  if (!source) return std::unexpected(gpu_error(source.error()));
  made.source = std::move(*source);
  const uint64_t destination_usage = TextureUsage::StorageBinding | TextureUsage::CopySrc |
                                     (clearable ? TextureUsage::RenderAttachment : 0);
  auto destination = dev.create_texture({.label = labels.destination,
                                         .width = width,
                                         .height = height,
                                         .format = TextureFormat::RGBA16Float,
                                         .usage = destination_usage});
  if (!destination) return std::unexpected(gpu_error(destination.error()));
  made.destination = std::move(*destination);
  auto block = dev.create_buffer(
      {.label = labels.uniforms, .size = uniform_bytes, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  if (!block) return std::unexpected(gpu_error(block.error()));
  made.uniforms = std::move(*block);
  auto group = dev.create_bind_group({.label = labels.bind_group,
                                      .layout = layout,
                                      .entries = {BindGroupEntry::of(0, made.source),
                                                  BindGroupEntry::of(1, made.destination),
                                                  BindGroupEntry::of(2, made.uniforms)}});
  if (!group) return std::unexpected(gpu_error(group.error()));
  made.group = std::move(*group);
  auto readback = dev.create_buffer({.label = labels.readback,
                                     .size = uint64_t{readback_row_bytes(width)} * height,
                                     .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  if (!readback) return std::unexpected(gpu_error(readback.error()));
  made.readback = std::move(*readback);
  kept = std::move(made);
  return &kept;
}

// Upload, one compute pass, copy to a padded read-back buffer, map and convert, on the kept
// objects of this size. Runs on the device thread so that its many GPU calls make no thread
// hops. `clear` blanks the destination first, as a fresh texture would be: a plug-in shader
// need not write every pixel, and what it leaves must not be the previous frame's.
EngineResult<std::vector<uint8_t>> run_pass(ov_gpu::Device& dev, FrameTargets& kept,
                                            const ov_gpu::BindGroupLayout& layout,
                                            const ov_gpu::ComputePipeline& pipeline, const CallLabels& labels,
                                            uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                            std::span<const std::byte> uniforms, bool clear) {
  using namespace ov_gpu;
  auto result = [&]() -> EngineResult<std::vector<uint8_t>> {
    auto targets = targets_for(dev, kept, layout, labels, width, height, uniforms.size(), clear);
    if (!targets) return std::unexpected(targets.error());
    FrameTargets& t = **targets;
    if (auto written = dev.write_texture(t.source, std::as_bytes(rgba), width * 4); !written)
      return std::unexpected(gpu_error(written.error()));
    if (auto written = dev.write_buffer(t.uniforms, 0, uniforms); !written)
      return std::unexpected(gpu_error(written.error()));
    const uint32_t row_bytes = readback_row_bytes(width);
    auto submitted = dev.submit(labels.encoder, [&](Encoder& enc) {
      if (clear) {
        enc.begin_render_pass({.label = labels.pass,
                               .colors = {ColorAttachment{.target = t.destination, .clear = Color{0, 0, 0, 0}}}});
      }
      {
        auto pass = enc.begin_compute_pass(labels.pass);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, t.group);
        pass.dispatch(workgroups(width), workgroups(height), 1);
      }
      enc.copy_texture_to_buffer(t.destination, t.readback, row_bytes);
    });
    if (!submitted) return std::unexpected(gpu_error(submitted.error()));

    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    auto mapped = dev.map_read(t.readback, [&](std::span<const std::byte> bytes) {
      rgba16f_to_rgba8(bytes, width, height, row_bytes, out);
    });
    if (!mapped) return std::unexpected(gpu_error(mapped.error()));
    return out;
  }();
  // After a failure nothing kept is trusted: the next call makes its objects afresh.
  if (!result) kept = FrameTargets{};
  return result;
}

// The read-back byte of every half float, built once.
const std::array<uint8_t, 65536>& half_table() {
  static const auto table = [] {
    std::array<uint8_t, 65536> t{};
    for (uint32_t h = 0; h < t.size(); ++h) {
      float v = ov_gpu::half_to_float(static_cast<uint16_t>(h));
      if (v < 0.0f) v = 0.0f;
      if (v > 1.0f) v = 1.0f;   // NaN passes both tests
      const float scaled = v * 255.0f + 0.5f;
      // Truncation toward zero with NaN giving 0; the clamp above keeps it below 256.
      const uint32_t whole = scaled == scaled ? static_cast<uint32_t>(scaled) : 0u;
      t[h] = static_cast<uint8_t>(whole < 255u ? whole : 255u);
    }
    return t;
  }();
  return table;
}

// Sixteen channels at a time with the CPU's half-float conversion: the same clamp, scale and
// truncation as the table, in the same order of float operations, so every byte is the table's
// (the tests compare all 65,536 halves). About five times the table's speed on a 1080p frame.
__attribute__((target("avx2,f16c"))) size_t halves_to_bytes_avx2(const std::byte* in, uint8_t* out,
                                                                  size_t count) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2)));
    __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2 + 16)));
    // max with the NaN first gives the 0, as the table does.
    a = _mm256_min_ps(_mm256_max_ps(a, zero), one);
    b = _mm256_min_ps(_mm256_max_ps(b, zero), one);
    a = _mm256_add_ps(_mm256_mul_ps(a, scale), half);
    b = _mm256_add_ps(_mm256_mul_ps(b, scale), half);
    // Packing works per 128-bit lane; the permute puts the eight words of `a` before `b`'s.
    __m256i words = _mm256_packus_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
    words = _mm256_permute4x64_epi64(words, 0xD8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  return i;
}

bool cpu_has_avx2_f16c() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return has;
}

}  // namespace

uint8_t half_to_unorm8(uint16_t half) { return half_table()[half]; }

void rgba16f_to_rgba8(std::span<const std::byte> padded, uint32_t width, uint32_t height, uint32_t row_bytes,
                      std::span<uint8_t> out) {
  const auto& table = half_table();
  const bool vector = cpu_has_avx2_f16c();
  const size_t values = static_cast<size_t>(width) * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const std::byte* row = padded.data() + static_cast<size_t>(y) * row_bytes;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * values;
    size_t i = vector ? halves_to_bytes_avx2(row, dst, values) : 0;
    for (; i < values; ++i) {
      uint16_t half;
      std::memcpy(&half, row + i * 2, 2);   // little-endian, as the GPU wrote it
      dst[i] = table[half];
    }
  }
}

FrameUniforms FrameUniforms::from(const GradeParams& grade, const ChromaKeyParams& key, float opacity) {
  FrameUniforms u;
  u.exposure = grade.exposure;
  u.contrast = grade.contrast;
  u.saturation = grade.saturation;
  u.temperature = grade.temperature;
  u.tint = grade.tint;
  u.vignette = grade.vignette;
  u.key_enabled = key.enabled ? 1.0f : 0.0f;
  u.key_tolerance = key.tolerance;
  u.key_softness = key.softness;
  u.key_spill = key.spill;
  u.opacity = opacity;
  u._pad0 = 0.0f;
  u.lift = {grade.lift[0], grade.lift[1], grade.lift[2], 0.0f};
  u.gamma = {grade.gamma[0], grade.gamma[1], grade.gamma[2], 1.0f};
  u.gain = {grade.gain[0], grade.gain[1], grade.gain[2], 1.0f};
  u.key_color = {key.color[0], key.color[1], key.color[2], 1.0f};
  return u;
}

struct PictureEngine::State {
  ov_gpu::Device device;
  ov_gpu::ComputePipeline pipeline;
  ov_gpu::BindGroupLayout layout;
  std::mutex cache_mutex;
  std::map<std::string, ov_gpu::ComputePipeline> cache;
  // Touched only on the device thread, which runs one call at a time.
  FrameTargets picture_targets;
  FrameTargets plugin_targets;

  // The pipeline of a plug-in, compiled on first use of its id and version. A failure is not
  // cached: the next call tries again.
  EngineResult<ov_gpu::ComputePipeline> plugin_pipeline(const ov_plugins::PluginManifest& manifest) {
    std::string key = manifest.id + "@" + manifest.version;
    std::lock_guard lock(cache_mutex);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    auto module = device.create_shader_module(key, manifest.wgsl_source);
    if (!module) return std::unexpected(gpu_error(module.error()));
    auto pipeline_layout = device.create_pipeline_layout({.label = "ov_plugin_pl", .bind_group_layouts = {layout}});
    if (!pipeline_layout) return std::unexpected(gpu_error(pipeline_layout.error()));
    auto made = device.create_compute_pipeline(
        {.label = key, .layout = *pipeline_layout, .module = *module, .entry_point = "main"});
    if (!made) return std::unexpected(gpu_error(made.error()));
    cache.emplace(std::move(key), *made);
    return *made;
  }
};

PictureEngine::PictureEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
PictureEngine::PictureEngine(PictureEngine&&) noexcept = default;
PictureEngine& PictureEngine::operator=(PictureEngine&&) noexcept = default;
PictureEngine::~PictureEngine() = default;

EngineResult<PictureEngine> PictureEngine::new_headless() {
  auto device = ov_gpu::Device::create({.label = kDeviceLabel});
  if (!device) {
    if (device.error().kind == ov_gpu::DeviceError::Kind::NoAdapter) return std::unexpected(gpu_error(kNoAdapter));
    return std::unexpected(gpu_error(device.error().message));
  }
  return from_device(std::move(*device));
}

EngineResult<PictureEngine> PictureEngine::from_device(ov_gpu::Device device) {
  using namespace ov_gpu;
  auto state = std::make_unique<State>();
  state->device = std::move(device);
  Device& dev = state->device;
  auto built = dev.run([&]() -> Result<void> {
    auto module = dev.create_shader_module("ov_unified_picture_shader", kUnifiedPictureWgsl);
    if (!module) return std::unexpected(module.error());
    auto layout = dev.create_bind_group_layout(
        {.label = "ov_picture_bgl",
         .entries = {BindGroupLayoutEntry::sampled_texture(0, ShaderStage::Compute,
                                                           TextureSampleType::UnfilterableFloat),
                     BindGroupLayoutEntry::storage_texture(1, ShaderStage::Compute, TextureFormat::RGBA16Float,
                                                           StorageTextureAccess::WriteOnly),
                     BindGroupLayoutEntry::uniform_buffer(2, ShaderStage::Compute)}});
    if (!layout) return std::unexpected(layout.error());
    auto pipeline_layout = dev.create_pipeline_layout({.label = "ov_picture_pl", .bind_group_layouts = {*layout}});
    if (!pipeline_layout) return std::unexpected(pipeline_layout.error());
    auto pipeline = dev.create_compute_pipeline(
        {.label = "ov_picture_pipeline", .layout = *pipeline_layout, .module = *module, .entry_point = "main"});
    if (!pipeline) return std::unexpected(pipeline.error());
    state->layout = std::move(*layout);
    state->pipeline = std::move(*pipeline);
    return {};
  });
  if (!built) return std::unexpected(gpu_error(built.error()));
  return PictureEngine(std::move(state));
}

const ov_gpu::Device& PictureEngine::device() const { return state_->device; }

EngineResult<std::vector<uint8_t>> PictureEngine::process_frame_rgba8(uint32_t width, uint32_t height,
                                                                    std::span<const uint8_t> rgba,
                                                                    const GradeParams& grade,
                                                                    const ChromaKeyParams& key,
                                                                    float opacity) const {
  if (auto bad = check_frame(width, height, rgba.size())) return std::unexpected(*bad);
  const FrameUniforms uniforms = FrameUniforms::from(grade, key, opacity);
  State& s = *state_;
  return s.device.run([&] {
    return run_pass(s.device, s.picture_targets, s.layout, s.pipeline, kPictureLabels, width, height, rgba,
                    std::as_bytes(std::span(&uniforms, 1)), false);
  });
}

EngineResult<std::vector<uint8_t>> PictureEngine::apply_plugin_stack_rgba8(uint32_t width, uint32_t height,
                                                                         std::span<const uint8_t> rgba,
                                                                         std::span<const PluginPass> passes,
                                                                         bool bypass, float frame_index) const {
  if (passes.empty() || bypass) return std::vector<uint8_t>(rgba.begin(), rgba.end());
  if (auto bad = check_frame(width, height, rgba.size())) return std::unexpected(*bad);
  State& s = *state_;
  return s.device.run([&]() -> EngineResult<std::vector<uint8_t>> {
    std::vector<uint8_t> working(rgba.begin(), rgba.end());
    for (const PluginPass& pass : passes) {
      const ov_plugins::PluginManifest& manifest = pass.manifest.get();
      ov_plugins::PluginUniforms uniforms = manifest.pack_uniforms(pass.values);
      // The frame index wins over whatever a parameter packed into its slot.
      uniforms[ov_plugins::PluginUniforms::kFrameIndexSlot] = frame_index;
      auto pipeline = s.plugin_pipeline(manifest);
      if (!pipeline) return std::unexpected(pipeline.error());
      auto next = run_pass(s.device, s.plugin_targets, s.layout, *pipeline, kPluginLabels, width, height, working,
                           std::as_bytes(std::span(uniforms.slots)), true);
      if (!next) return std::unexpected(next.error());
      working = std::move(*next);
    }
    return working;
  });
}

void PictureEngine::clear_plugin_pipeline_cache() const {
  std::map<std::string, ov_gpu::ComputePipeline> dropped;
  {
    std::lock_guard lock(state_->cache_mutex);
    dropped.swap(state_->cache);
  }
  // The pipelines are released here, outside the lock.
}

}  // namespace ov_engine::gpu
