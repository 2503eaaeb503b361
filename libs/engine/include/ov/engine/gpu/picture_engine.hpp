#pragma once
// The GPU picture engine: one RGBA8 frame in, one RGBA8 frame of the same size out.
//
// `process_frame_rgba8` runs the unified picture shader (chroma key, exposure, white balance,
// lift/gamma/gain, contrast, saturation, vignette, opacity); `apply_plugin_stack_rgba8` runs a
// list of plug-in shaders, one compute pass each. Between upload and read-back the GPU works in
// 16-bit floats; the read-back clamps to 0..1 and rounds to bytes.
//
// An engine may be shared between threads: every call is const, the plug-in pipeline cache has
// its own lock, and the textures and buffers of the last frame size (kept for the next call of
// that size, released when the size changes or the engine goes) are used only on the device
// thread, one call at a time. Each call blocks until its result is read back.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/grade.hpp"
#include "ov/gpu/gpu.hpp"
#include "ov/plugins/manifest.hpp"
#include "ov/plugins/plugin_pass.hpp"

namespace ov_engine::gpu {

using PluginPass = ov_plugins::PluginPass;

// The chroma key of process_frame_rgba8.
struct ChromaKeyParams {
  // The key colour, display-encoded (sRGB) red, green, blue in 0..1: it is compared with the
  // source pixel before linearisation.
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};
  float tolerance = 0.0f;   // distance at and inside which a pixel is fully keyed
  float softness = 0.0f;    // width of the band over which the key fades out (at least 0.001)
  float spill = 0.0f;       // green spill suppression for green-dominant keys
  bool enabled = false;
};

// The uniform block of the unified picture shader, exactly as the GPU reads it.
struct FrameUniforms {
  float exposure = 0.0f;
  float contrast = 1.0f;
  float saturation = 1.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
  float vignette = 0.0f;
  float key_enabled = 0.0f;
  float key_tolerance = 0.0f;
  float key_softness = 0.0f;
  float key_spill = 0.0f;
  float opacity = 1.0f;
  float _pad0 = 0.0f;
  std::array<float, 4> lift{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> gamma{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 4> gain{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 4> key_color{0.0f, 0.0f, 0.0f, 1.0f};

  static FrameUniforms from(const GradeParams& grade, const ChromaKeyParams& key, float opacity);
};
static_assert(sizeof(FrameUniforms) == 112);

// Row pitch of the half-float read-back: width * 8 bytes rounded up to 256.
constexpr uint32_t readback_row_bytes(uint32_t width) {
  return ov_gpu::padded_bytes_per_row(width * 8);
}

// One channel of the read-back: a half float clamped to 0..1, times 255 plus 0.5, truncated
// (NaN gives 0).
uint8_t half_to_unorm8(uint16_t half);
// Converts `height` rows of RGBA16F (rows `row_bytes` apart) into tightly packed RGBA8, each
// byte as half_to_unorm8 gives it (vector instructions where the CPU has them).
void rgba16f_to_rgba8(std::span<const std::byte> padded, uint32_t width, uint32_t height,
                      uint32_t row_bytes, std::span<uint8_t> out);

class PictureEngine {
 public:
  // A headless engine on a device of its own, labelled "orvane-picture-engine".
  static EngineResult<PictureEngine> new_headless();
  // An engine on an existing device (the desktop window's); the device stays shared.
  static EngineResult<PictureEngine> from_device(ov_gpu::Device device);

  PictureEngine(PictureEngine&&) noexcept;
  PictureEngine& operator=(PictureEngine&&) noexcept;
  ~PictureEngine();

  EngineResult<std::vector<uint8_t>> process_frame_rgba8(uint32_t width, uint32_t height,
                                                         std::span<const uint8_t> rgba,
                                                         const GradeParams& grade,
                                                         const ChromaKeyParams& key,
                                                         float opacity) const;

  // Runs each pass in order on the output of the one before; slot 7 of every pass's uniforms
  // holds `frame_index`. An empty list or `bypass` returns a copy without touching the GPU.
  EngineResult<std::vector<uint8_t>> apply_plugin_stack_rgba8(uint32_t width, uint32_t height,
                                                              std::span<const uint8_t> rgba,
                                                              std::span<const PluginPass> passes,
                                                              bool bypass, float frame_index) const;

  // Forgets every compiled plug-in pipeline: the next use of a plug-in compiles its current
  // WGSL (a pipeline is otherwise kept per id and version).
  void clear_plugin_pipeline_cache() const;

  const ov_gpu::Device& device() const;

 private:
  struct State;
  explicit PictureEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ov_engine::gpu
