// ov_gpu: a small layer over the WebGPU C interface of Dawn, loaded at run time.
//
// A Device owns one thread on which every WebGPU call of that device runs (a GL-backed device
// is bound to the thread that created it). Every public call may come from any thread: it is
// carried to the device thread and the caller blocks until it is done. Calls made from inside
// Device::run or an Encoder recorder already are on that thread and run directly, which lets a
// caller batch many calls into one hop.
//
// Handles (Buffer, Texture, ...) are shared, reference-counted and opaque: they are used only
// through the Device that made them, and they keep that device alive. Failures are values: a
// WebGPU validation or out-of-memory error of a call comes back as its error text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ov_gpu {

template <class T>
using Result = std::expected<T, std::string>;

// Why a device could not be made. NoAdapter covers a missing or unloadable library and a
// machine without a usable adapter; DeviceRequest is the adapter refusing the device.
struct DeviceError {
  enum class Kind { NoAdapter, DeviceRequest };
  Kind kind = Kind::NoAdapter;
  std::string message;
};

// The path of the WebGPU library: $OV_WEBGPU_LIB when set and not empty, else the copy in
// lib/orvane beside the program's bin folder (an installed program), else, for a program
// run from the build tree only, the build's default (the folder that scripts/setup
// installs into).
std::string library_path();

// Row pitch of texture-to-buffer copies: bytes per row rounded up to 256.
inline constexpr uint32_t kCopyRowAlignment = 256;
constexpr uint32_t padded_bytes_per_row(uint32_t bytes) {
  return (bytes + kCopyRowAlignment - 1) / kCopyRowAlignment * kCopyRowAlignment;
}

// IEEE 754 half precision to float, subnormals, infinities and NaN included. constexpr, so
// a caller may turn it into a lookup table at compile time.
constexpr float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);   // infinity, or NaN with its payload
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;   // signed zero
  } else {
    // Subnormal: shift the mantissa up until its leading one becomes the implicit bit.
    uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

inline constexpr uint64_t kWholeSize = UINT64_MAX;

// Enumerations carry WebGPU's own values.
enum class TextureFormat : uint32_t {
  R32Float = 12,
  RGBA8Unorm = 18,
  RGBA8UnormSrgb = 19,
  BGRA8Unorm = 23,
  RGBA16Float = 34,
  RGBA32Float = 35,
  Depth24Plus = 40,
  Depth32Float = 42,
};

struct TextureUsage {
  static constexpr uint64_t CopySrc = 0x01;
  static constexpr uint64_t CopyDst = 0x02;
  static constexpr uint64_t TextureBinding = 0x04;
  static constexpr uint64_t StorageBinding = 0x08;
  static constexpr uint64_t RenderAttachment = 0x10;
};

struct BufferUsage {
  static constexpr uint64_t MapRead = 0x001;
  static constexpr uint64_t MapWrite = 0x002;
  static constexpr uint64_t CopySrc = 0x004;
  static constexpr uint64_t CopyDst = 0x008;
  static constexpr uint64_t Index = 0x010;
  static constexpr uint64_t Vertex = 0x020;
  static constexpr uint64_t Uniform = 0x040;
  static constexpr uint64_t Storage = 0x080;
};

struct ShaderStage {
  static constexpr uint64_t Vertex = 0x1;
  static constexpr uint64_t Fragment = 0x2;
  static constexpr uint64_t Compute = 0x4;
};

enum class TextureSampleType : uint32_t { Float = 2, UnfilterableFloat = 3, Depth = 4, Sint = 5, Uint = 6 };
enum class StorageTextureAccess : uint32_t { WriteOnly = 2, ReadOnly = 3, ReadWrite = 4 };
enum class VertexFormat : uint32_t { Float32 = 28, Float32x2 = 29, Float32x3 = 30, Float32x4 = 31 };
enum class PrimitiveTopology : uint32_t { PointList = 1, LineList = 2, LineStrip = 3, TriangleList = 4, TriangleStrip = 5 };
enum class FrontFace : uint32_t { CCW = 1, CW = 2 };
enum class CullMode : uint32_t { None = 1, Front = 2, Back = 3 };
enum class CompareFunction : uint32_t {
  Never = 1, Less = 2, Equal = 3, LessEqual = 4, Greater = 5, NotEqual = 6, GreaterEqual = 7, Always = 8,
};
enum class BlendOperation : uint32_t { Add = 1, Subtract = 2, ReverseSubtract = 3, Min = 4, Max = 5 };
enum class BlendFactor : uint32_t {
  Zero = 1, One = 2, Src = 3, OneMinusSrc = 4, SrcAlpha = 5, OneMinusSrcAlpha = 6, Dst = 7,
  OneMinusDst = 8, DstAlpha = 9, OneMinusDstAlpha = 10,
};

struct DeviceOptions {
  std::string label;                         // e.g. "orvane-picture-engine"
  std::optional<std::string> library_path;   // unset: library_path()
};

// What the device runs on and the limits it was created with (the adapter's own limits,
// which are at least WebGPU's standard defaults on this back end).
struct DeviceInfo {
  std::string adapter;       // e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string description;   // e.g. "OpenGL version OpenGL ES 3.2 Mesa 22.3.6"
  std::string backend;       // "OpenGL ES"
  uint32_t max_texture_dimension_2d = 0;
  uint64_t max_buffer_size = 0;
  uint64_t max_uniform_buffer_binding_size = 0;
  uint32_t max_storage_textures_per_shader_stage = 0;
  uint32_t max_compute_invocations_per_workgroup = 0;
  uint32_t max_compute_workgroups_per_dimension = 0;
  uint32_t max_vertex_attributes = 0;
  uint32_t max_vertex_buffer_array_stride = 0;
};

namespace detail {
struct Object;
struct Access;
class DeviceCore;
enum class Kind : int;
}  // namespace detail

// Shared, opaque handles. An empty (default) handle is refused by every call.
class Handle {
 public:
  explicit operator bool() const { return static_cast<bool>(obj_); }
  const std::string& label() const;

 protected:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::Object> obj) : obj_(std::move(obj)) {}
  std::shared_ptr<detail::Object> obj_;
  friend struct detail::Access;
};

class Buffer : public Handle {
 public:
  Buffer() = default;
  uint64_t size() const;
  uint64_t usage() const;

 private:
  using Handle::Handle;
  friend struct detail::Access;
};

// A texture together with its default (full) view, which is what bindings and attachments use.
class Texture : public Handle {
 public:
  Texture() = default;
  uint32_t width() const;
  uint32_t height() const;
  TextureFormat format() const;
  uint32_t sample_count() const;

 private:
  using Handle::Handle;
  friend struct detail::Access;
};

#define OV_GPU_SIMPLE_HANDLE(Name)        \
  class Name : public Handle {            \
   public:                                \
    Name() = default;                     \
                                          \
   private:                               \
    using Handle::Handle;                 \
    friend struct detail::Access;         \
  };
OV_GPU_SIMPLE_HANDLE(ShaderModule)
OV_GPU_SIMPLE_HANDLE(BindGroupLayout)
OV_GPU_SIMPLE_HANDLE(PipelineLayout)
OV_GPU_SIMPLE_HANDLE(BindGroup)
OV_GPU_SIMPLE_HANDLE(ComputePipeline)
OV_GPU_SIMPLE_HANDLE(RenderPipeline)
#undef OV_GPU_SIMPLE_HANDLE

struct BufferDesc {
  std::string label;
  uint64_t size = 0;
  uint64_t usage = 0;   // BufferUsage bits
};

struct TextureDesc {
  std::string label;
  uint32_t width = 0;
  uint32_t height = 0;
  TextureFormat format = TextureFormat::RGBA8Unorm;
  uint64_t usage = 0;   // TextureUsage bits
  uint32_t sample_count = 1;
};

struct BindGroupLayoutEntry {
  enum class Kind { UniformBuffer, StorageBuffer, ReadOnlyStorageBuffer, SampledTexture, StorageTexture };
  uint32_t binding = 0;
  uint64_t visibility = 0;   // ShaderStage bits
  Kind kind = Kind::UniformBuffer;
  bool has_dynamic_offset = false;                            // buffers
  uint64_t min_binding_size = 0;                              // buffers; 0: none declared
  TextureSampleType sample_type = TextureSampleType::Float;   // sampled textures
  bool multisampled = false;                                  // sampled textures
  StorageTextureAccess access = StorageTextureAccess::WriteOnly;   // storage textures
  TextureFormat storage_format = TextureFormat::RGBA8Unorm;        // storage textures

  static BindGroupLayoutEntry uniform_buffer(uint32_t binding, uint64_t visibility);
  static BindGroupLayoutEntry sampled_texture(uint32_t binding, uint64_t visibility,
                                              TextureSampleType sample_type);
  static BindGroupLayoutEntry storage_texture(uint32_t binding, uint64_t visibility,
                                              TextureFormat format,
                                              StorageTextureAccess access = StorageTextureAccess::WriteOnly);
};

struct BindGroupLayoutDesc {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

struct PipelineLayoutDesc {
  std::string label;
  std::vector<BindGroupLayout> bind_group_layouts;
};

// One entry binds either a buffer range or a texture's default view.
struct BindGroupEntry {
  uint32_t binding = 0;
  Buffer buffer;
  uint64_t offset = 0;
  uint64_t size = kWholeSize;
  Texture texture;

  static BindGroupEntry of(uint32_t binding, Buffer buffer) {
    BindGroupEntry e;
    e.binding = binding;
    e.buffer = std::move(buffer);
    return e;
  }
  static BindGroupEntry of(uint32_t binding, Texture texture) {
    BindGroupEntry e;
    e.binding = binding;
    e.texture = std::move(texture);
    return e;
  }
};

struct BindGroupDesc {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

struct ComputePipelineDesc {
  std::string label;
  PipelineLayout layout;   // empty: derived from the shader
  ShaderModule module;
  std::string entry_point = "main";
};

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x3;
  uint64_t offset = 0;
  uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  uint64_t array_stride = 0;
  bool per_instance = false;
  std::vector<VertexAttribute> attributes;
};

struct BlendComponent {
  BlendOperation operation = BlendOperation::Add;
  BlendFactor src = BlendFactor::One;
  BlendFactor dst = BlendFactor::Zero;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  static BlendState replace() { return {}; }
};

struct ColorTarget {
  TextureFormat format = TextureFormat::RGBA8Unorm;
  std::optional<BlendState> blend;   // unset: no blending (the fragment replaces the target)
  uint64_t write_mask = 0xF;         // red, green, blue, alpha
};

struct DepthState {
  TextureFormat format = TextureFormat::Depth32Float;
  bool write_enabled = true;
  CompareFunction compare = CompareFunction::Less;
};

struct RenderPipelineDesc {
  std::string label;
  PipelineLayout layout;   // empty: derived from the shader
  ShaderModule module;
  std::string vertex_entry = "vs_main";
  std::string fragment_entry = "fs_main";
  std::vector<VertexBufferLayout> vertex_buffers;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  FrontFace front_face = FrontFace::CCW;
  CullMode cull_mode = CullMode::None;
  std::optional<DepthState> depth;   // unset: no depth attachment
  uint32_t sample_count = 1;
  std::vector<ColorTarget> targets;
};

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

struct ColorAttachment {
  Texture target;
  Texture resolve_target;   // empty: no resolve
  std::optional<Color> clear;   // set: cleared at the start; unset: loaded
  bool store = true;            // false: contents discarded at the end (e.g. multisampled, resolved)
};

struct DepthAttachment {
  Texture target;
  std::optional<float> clear = 1.0f;   // unset: loaded
  bool store = true;
};

struct RenderPassDesc {
  std::string label;
  std::vector<ColorAttachment> colors;
  std::optional<DepthAttachment> depth;
};

class Encoder;

// Pass and encoder objects exist only inside Device::submit's recorder, on the device thread.
// A mistake (an empty handle, a handle of another device) makes the whole submit fail with a
// text; WebGPU's own validation errors of the recording do the same.
class ComputePass {
 public:
  ComputePass(ComputePass&& other) noexcept;
  ComputePass& operator=(ComputePass&&) = delete;
  ~ComputePass();
  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group);
  void dispatch(uint32_t x, uint32_t y = 1, uint32_t z = 1);
  void end();   // also done by the destructor

 private:
  friend class Encoder;
  ComputePass(Encoder& enc, void* raw) : enc_(&enc), raw_(raw) {}
  Encoder* enc_;
  void* raw_;
};

class RenderPass {
 public:
  RenderPass(RenderPass&& other) noexcept;
  RenderPass& operator=(RenderPass&&) = delete;
  ~RenderPass();
  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group);
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0,
                         uint64_t size = kWholeSize);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  void end();   // also done by the destructor

 private:
  friend class Encoder;
  RenderPass(Encoder& enc, void* raw) : enc_(&enc), raw_(raw) {}
  Encoder* enc_;
  void* raw_;
};

class Encoder {
 public:
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ComputePass begin_compute_pass(std::string_view label);
  RenderPass begin_render_pass(const RenderPassDesc& desc);
  // Copies mip level 0 of the whole texture to the buffer at offset 0, one row every
  // bytes_per_row bytes (a multiple of 256, see padded_bytes_per_row).
  void copy_texture_to_buffer(const Texture& texture, const Buffer& buffer, uint32_t bytes_per_row);
  void copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                             uint64_t dst_offset, uint64_t size);

 private:
  friend class Device;
  friend class ComputePass;
  friend class RenderPass;
  Encoder(detail::DeviceCore& core, void* raw) : core_(&core), raw_(raw) {}
  // Checks that a handle is usable here; otherwise records the first failure and returns null.
  void* use(const Handle& h, detail::Kind kind, std::string_view what, bool view = false);
  void fail(std::string message);
  detail::DeviceCore* core_;
  void* raw_;
  std::optional<std::string> failure_;
};

class Device {
 public:
  Device() = default;   // empty; every call on it fails
  static std::expected<Device, DeviceError> create(const DeviceOptions& options);

  explicit operator bool() const { return static_cast<bool>(core_); }
  const DeviceInfo& info() const;
  const std::string& label() const;

  Result<Buffer> create_buffer(const BufferDesc& desc);
  // A buffer filled with `contents` at creation (its size is rounded up to 4 bytes).
  Result<Buffer> create_buffer(const BufferDesc& desc, std::span<const std::byte> contents);
  Result<Texture> create_texture(const TextureDesc& desc);
  // WGSL compile errors come back as the compiler's text ("line:column error: ...").
  Result<ShaderModule> create_shader_module(std::string_view label, std::string_view wgsl);
  Result<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDesc& desc);
  Result<PipelineLayout> create_pipeline_layout(const PipelineLayoutDesc& desc);
  Result<BindGroup> create_bind_group(const BindGroupDesc& desc);
  Result<ComputePipeline> create_compute_pipeline(const ComputePipelineDesc& desc);
  Result<RenderPipeline> create_render_pipeline(const RenderPipelineDesc& desc);

  Result<void> write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data);
  // Writes mip level 0 of the whole texture; rows are bytes_per_row apart in `data`.
  Result<void> write_texture(const Texture& texture, std::span<const std::byte> data,
                             uint32_t bytes_per_row);

  // Records one command buffer with `record` (run on the device thread) and submits it.
  Result<void> submit(std::string_view encoder_label, const std::function<void(Encoder&)>& record);

  // Maps a MapRead buffer, waits for the GPU, hands the mapped bytes to `visit` on the device
  // thread, then unmaps. `size` kWholeSize: from offset to the end.
  Result<void> map_read(const Buffer& buffer,
                        const std::function<void(std::span<const std::byte>)>& visit,
                        uint64_t offset = 0, uint64_t size = kWholeSize);
  Result<std::vector<std::byte>> read_buffer(const Buffer& buffer);

  // Runs f on the device thread and returns its result; device calls inside run directly.
  template <class F>
  std::invoke_result_t<F&> run(F&& f) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_erased([&] { f(); });
    } else {
      std::optional<R> out;
      run_erased([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

 private:
  explicit Device(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
  void run_erased(const std::function<void()>& f) const;
  std::shared_ptr<detail::DeviceCore> core_;
};

}  // namespace ov_gpu
