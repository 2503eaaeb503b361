/*
 * Implements the public device interface by translating its descriptors into WebGPU's C structs.
 * Creation goes through make_object, writes and submits through scoped_call; both move to the
 * device thread, refuse a lost device, run the calls inside error scopes and turn a refusal or
 * WebGPU error into the Result. submit hands the caller's recorder an Encoder, whose passes
 * resolve handles through Encoder::use. That remembers the first bad handle and lets the recorder
 * carry on, so the failure surfaces once, when submit declines to send the commands. Blocking
 * calls make it possible to pass pointers to the caller's data and to local arrays.
 */
#include <cstring>

#include <fmt/format.h>

#include "core.hpp"
#include "ov/gpu/gpu.hpp"

namespace ov_gpu {

using detail::Access;
using detail::DeviceCore;
using detail::Kind;
using detail::Object;
using detail::view_of;

// Sizes go to the C API unchanged, as in create_bind_group and set_vertex_buffer, so the public
// constant has to equal the C one.
static_assert(kWholeSize == c::kWholeSize);

namespace {

// Returned as an unexpected so that it converts to the Result of whichever type the caller
// produces.
std::unexpected<std::string> no_device() {
  return std::unexpected(std::string("the GPU device is empty"));
}

// Runs `make` (which creates one object and fills it) inside error scopes on the device
// thread. A WebGPU error turns into the error text, and the half-made object is released.
template <class H, class Make>
Result<H> make_object(const std::shared_ptr<DeviceCore>& core, Kind kind, std::string label,
                      Make&& make) {
  if (!core) return no_device();
  // The call blocks until the lambda is done, which is why capturing by reference is enough and
  // the caller's descriptor may be read on the other thread.
  return core->worker().call([&]() -> Result<H> {
    if (auto lost = core->lost()) return std::unexpected(*lost);
    // Made before `make` runs, so descriptors can point at the label stored in the object. On the
    // error returns below the object dies on the device thread, and its release runs right there.
    auto obj = std::make_shared<Object>(core, kind, std::move(label));
    core->push_scopes();
    std::optional<std::string> refused;
    try {
      refused = make(*obj);
    } catch (...) {
      // Pops before rethrowing to keep the scope stack balanced; the exception then reaches the
      // caller through call().
      core->pop_scopes();
      throw;
    }
    auto error = core->pop_scopes();
    // A refusal comes first because it names the cause found before WebGPU was asked. The scopes
    // have been popped by now in either case.
    if (refused) return std::unexpected(*refused);
    // Has to be checked as well as the pointer: on a validation error WebGPU hands out an invalid
    // object, not null, so a non-null raw proves nothing by itself.
    if (error) return std::unexpected(*error);
    if (obj->raw == nullptr) return std::unexpected(fmt::format("\"{}\" could not be created", obj->label));
    return Access::make<H>(std::move(obj));
  });
}

}  // namespace

// ---- handles

const std::string& Handle::label() const {
  // The function returns a reference, so an empty handle needs a string that outlives the call.
  static const std::string empty;
  return obj_ ? obj_->label : empty;
}
// The size remembered at creation. For a buffer created with contents it is the rounded one and
// can exceed the size asked for by up to 3 bytes.
uint64_t Buffer::size() const { return obj_ ? obj_->size : 0; }
uint64_t Buffer::usage() const { return obj_ ? obj_->usage : 0; }
uint32_t Texture::width() const { return obj_ ? obj_->width : 0; }
uint32_t Texture::height() const { return obj_ ? obj_->height : 0; }
// An empty handle gives the numeric value 0 cast to the enum.
TextureFormat Texture::format() const { return static_cast<TextureFormat>(obj_ ? obj_->format : 0); }
uint32_t Texture::sample_count() const { return obj_ ? obj_->samples : 0; }

// Sets just the fields that create_bind_group_layout reads for this kind and that the caller gave;
// dynamic offset and minimum size keep their defaults.
BindGroupLayoutEntry BindGroupLayoutEntry::uniform_buffer(uint32_t binding, uint64_t visibility) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = Kind::UniformBuffer;
  return e;
}

BindGroupLayoutEntry BindGroupLayoutEntry::sampled_texture(uint32_t binding, uint64_t visibility,
                                                           TextureSampleType sample_type) {
  // `multisampled` keeps its default, so a caller binding a multisampled texture sets it on the
  // returned entry.
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = Kind::SampledTexture;
  e.sample_type = sample_type;
  return e;
}

BindGroupLayoutEntry BindGroupLayoutEntry::storage_texture(uint32_t binding, uint64_t visibility,
                                                           TextureFormat format,
                                                           StorageTextureAccess access) {
  // Format and access both belong to the layout here, since a storage texture is bound with a
  // fixed format and a declared direction of access.
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = Kind::StorageTexture;
  e.storage_format = format;
  e.access = access;
  return e;
}

// ---- Device

std::expected<Device, DeviceError> Device::create(const DeviceOptions& options) {
  // An explicit path wins over library_path(), which is evaluated in both cases because value_or
  // takes its argument by value.
  const std::string path = options.library_path.value_or(library_path());
  auto lib = detail::load_library(path);
  // A missing library or EGL display is reported with the same error kind as a missing adapter: to
  // the caller, all three mean there is no GPU to use.
  if (!lib) return std::unexpected(DeviceError{DeviceError::Kind::NoAdapter, lib.error()});
  auto egl = detail::surfaceless_egl();
  if (!egl) return std::unexpected(DeviceError{DeviceError::Kind::NoAdapter, egl.error()});
  // The core keeps a reference to the library object itself, not to the wrapper in `lib`, so that
  // object has to outlive the device.
  auto core = std::make_shared<DeviceCore>(**lib, options.label);
  // On failure the core is dropped here, and its destructor releases whatever start had already
  // obtained.
  if (auto err = core->start(*egl)) return std::unexpected(*err);
  return Device(std::move(core));
}

const DeviceInfo& Device::info() const {
  // Returned by reference for a device without a core, so it has to be static.
  static const DeviceInfo empty;
  return core_ ? core_->info() : empty;
}

const std::string& Device::label() const {
  static const std::string empty;
  return core_ ? core_->label() : empty;
}

void Device::run_erased(const std::function<void()>& f) const {
  if (!core_) {
    f();   // nothing of the device can be reached from f then; each call reports the empty device
    return;
  }
  // Device calls made inside f find themselves on the worker thread and run directly. The whole of
  // f is therefore one task, and work posted by other threads cannot slip in between its calls.
  core_->worker().call(f);
}

Result<Buffer> Device::create_buffer(const BufferDesc& desc) {
  return make_object<Buffer>(core_, Kind::Buffer, desc.label,
                             [&](Object& obj) -> std::optional<std::string> {
    c::BufferDescriptor d{};
    d.label = view_of(obj.label);
    d.usage = desc.usage;
    // Passed on as given, without the rounding done by the overload that takes contents.
    d.size = desc.size;
    obj.raw = core_->api().wgpuDeviceCreateBuffer(core_->device(), &d);
    obj.size = desc.size;
    obj.usage = desc.usage;
    return std::nullopt;
  });
}

Result<Buffer> Device::create_buffer(const BufferDesc& desc, std::span<const std::byte> contents) {
  return make_object<Buffer>(core_, Kind::Buffer, desc.label,
                             [&](Object& obj) -> std::optional<std::string> {
    // Checked before anything is created, because the copy below would otherwise write past the
    // mapped range.
    if (contents.size() > desc.size) {
      return fmt::format("buffer \"{}\": {} bytes of contents exceed its size {}", obj.label,
                         contents.size(), desc.size);
    }
    // Mapping at creation needs a size that is a multiple of 4.
    const uint64_t size = (desc.size + 3) / 4 * 4;
    c::BufferDescriptor d{};
    d.label = view_of(obj.label);
    d.usage = desc.usage;
    // The rounded size: 10 bytes become (10 + 3) / 4 * 4 = 12, while 8 stay 8.
    d.size = size;
    // Lets the contents be written straight into the new buffer, even if its usage does not
    // include being a copy destination.
    d.mappedAtCreation = 1;
    const c::Api& a = core_->api();
    auto buffer = a.wgpuDeviceCreateBuffer(core_->device(), &d);
    obj.raw = buffer;
    obj.size = size;
    obj.usage = desc.usage;
    // Returning no refusal leaves the report to make_object, which knows the scope's error and
    // handles the null pointer.
    if (buffer == nullptr) return std::nullopt;
    void* mapped = a.wgpuBufferGetMappedRange(buffer, 0, static_cast<size_t>(size));
    if (mapped == nullptr) {
      // An invalid buffer (its error is in the scope) has no mapping; say so only otherwise.
      a.wgpuBufferUnmap(buffer);
      return std::nullopt;
    }
    // The guard keeps a null data pointer of an empty span away from memcpy. Bytes beyond the
    // contents stay zero, as WebGPU clears new buffers.
    if (!contents.empty()) std::memcpy(mapped, contents.data(), contents.size());
    // The GPU cannot use a buffer while it is mapped, so it has to be unmapped before the handle
    // is given out.
    a.wgpuBufferUnmap(buffer);
    return std::nullopt;
  });
}

Result<Texture> Device::create_texture(const TextureDesc& desc) {
  return make_object<Texture>(core_, Kind::Texture, desc.label,
                              [&](Object& obj) -> std::optional<std::string> {
    c::TextureDescriptor d{};
    d.label = view_of(obj.label);
    d.usage = desc.usage;
    d.dimension = c::kTextureDimension2D;
    // One layer, and one mip level below: write_texture, copy_texture_to_buffer and the stored
    // view rely on a texture being a single plain image.
    d.size = {desc.width, desc.height, 1};
    d.format = static_cast<uint32_t>(desc.format);
    d.mipLevelCount = 1;
    d.sampleCount = desc.sample_count;
    const c::Api& a = core_->api();
    auto texture = a.wgpuDeviceCreateTexture(core_->device(), &d);
    obj.raw = texture;
    obj.usage = desc.usage;
    // Remembered because the copies take their extent from the handle and not from WebGPU.
    obj.width = desc.width;
    obj.height = desc.height;
    obj.format = static_cast<uint32_t>(desc.format);
    obj.samples = desc.sample_count;
    // A null descriptor asks for the default view of the whole texture. Bind groups and render
    // passes use this view, and the Object releases it together with the texture.
    if (texture != nullptr) obj.view = a.wgpuTextureCreateView(texture, nullptr);
    return std::nullopt;
  });
}

Result<ShaderModule> Device::create_shader_module(std::string_view label, std::string_view wgsl) {
  return make_object<ShaderModule>(core_, Kind::ShaderModule, std::string(label),
                                   [&](Object& obj) -> std::optional<std::string> {
    c::ShaderSourceWGSL source{};
    source.chain.sType = c::kSTypeShaderSourceWGSL;
    // Points at the caller's text, with its length, so the source needs no terminating NUL. Errors
    // in the shader arrive through the validation scope.
    source.code = view_of(wgsl);
    c::ShaderModuleDescriptor d{};
    d.nextInChain = &source.chain;
    d.label = view_of(obj.label);
    obj.raw = core_->api().wgpuDeviceCreateShaderModule(core_->device(), &d);
    return std::nullopt;
  });
}

Result<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDesc& desc) {
  return make_object<BindGroupLayout>(core_, Kind::BindGroupLayout, desc.label,
                                      [&](Object& obj) -> std::optional<std::string> {
    std::vector<c::BindGroupLayoutEntry> entries(desc.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& in = desc.entries[i];
      auto& out = entries[i];
      // Starts from defaults so that only the section for this entry's kind gets filled; an entry
      // must describe exactly one type of binding.
      out = {};
      out.binding = in.binding;
      out.visibility = in.visibility;
      using K = BindGroupLayoutEntry::Kind;
      switch (in.kind) {
        case K::UniformBuffer:
        case K::StorageBuffer:
        case K::ReadOnlyStorageBuffer:
          // The three buffer kinds differ in this type alone; whatever is neither uniform nor
          // storage here can only be the read-only kind.
          out.buffer.type = in.kind == K::UniformBuffer   ? c::kBufferBindingUniform
                            : in.kind == K::StorageBuffer ? c::kBufferBindingStorage
                                                          : c::kBufferBindingReadOnlyStorage;
          out.buffer.hasDynamicOffset = in.has_dynamic_offset ? 1 : 0;
          out.buffer.minBindingSize = in.min_binding_size;
          break;
        case K::SampledTexture:
          out.texture.sampleType = static_cast<uint32_t>(in.sample_type);
          out.texture.viewDimension = c::kViewDimension2D;
          out.texture.multisampled = in.multisampled ? 1 : 0;
          break;
        case K::StorageTexture:
          out.storageTexture.access = static_cast<uint32_t>(in.access);
          out.storageTexture.format = static_cast<uint32_t>(in.storage_format);
          out.storageTexture.viewDimension = c::kViewDimension2D;
          break;
      }
    }
    c::BindGroupLayoutDescriptor d{};
    d.label = view_of(obj.label);
    d.entryCount = entries.size();
    // Points into the local vector, which lives until the create call has returned.
    d.entries = entries.data();
    obj.raw = core_->api().wgpuDeviceCreateBindGroupLayout(core_->device(), &d);
    return std::nullopt;
  });
}

Result<PipelineLayout> Device::create_pipeline_layout(const PipelineLayoutDesc& desc) {
  return make_object<PipelineLayout>(core_, Kind::PipelineLayout, desc.label,
                                     [&](Object& obj) -> std::optional<std::string> {
    std::vector<c::BindGroupLayout> layouts;
    for (const auto& layout : desc.bind_group_layouts) {
      auto raw = core_->raw_of(layout, Kind::BindGroupLayout, obj.label);
      // The first unusable handle ends the work before WebGPU is called. The text becomes the
      // refusal that make_object reports, with the new object's label in front.
      if (!raw) return raw.error();
      layouts.push_back(static_cast<c::BindGroupLayout>(*raw));
    }
    c::PipelineLayoutDescriptor d{};
    d.label = view_of(obj.label);
    d.bindGroupLayoutCount = layouts.size();
    d.bindGroupLayouts = layouts.data();
    obj.raw = core_->api().wgpuDeviceCreatePipelineLayout(core_->device(), &d);
    return std::nullopt;
  });
}

Result<BindGroup> Device::create_bind_group(const BindGroupDesc& desc) {
  return make_object<BindGroup>(core_, Kind::BindGroup, desc.label,
                                [&](Object& obj) -> std::optional<std::string> {
    // Resolved first, so a bad layout is reported ahead of any bad entry.
    auto layout = core_->raw_of(desc.layout, Kind::BindGroupLayout, obj.label);
    if (!layout) return layout.error();
    std::vector<c::BindGroupEntry> entries(desc.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& in = desc.entries[i];
      auto& out = entries[i];
      out = {};
      out.binding = in.binding;
      // An entry holds one resource; with both set there would be no telling which one was meant.
      if (in.buffer && in.texture) {
        return fmt::format("{}: binding {} names both a buffer and a texture", obj.label, in.binding);
      }
      if (in.texture) {
        // Asks for the texture's default view, because bind groups refer to views and not to
        // textures.
        auto view = core_->raw_of(in.texture, Kind::Texture, obj.label, /*view=*/true);
        if (!view) return view.error();
        out.textureView = static_cast<c::TextureView>(*view);
      } else {
        // An entry with neither resource also lands here and is refused with the text for an empty
        // buffer handle.
        auto buffer = core_->raw_of(in.buffer, Kind::Buffer, obj.label);
        if (!buffer) return buffer.error();
        out.buffer = static_cast<c::Buffer>(*buffer);
        // Range and alignment are not checked here; WebGPU validates them and the error scope
        // brings back the reason.
        out.offset = in.offset;
        out.size = in.size;
      }
    }
    c::BindGroupDescriptor d{};
    d.label = view_of(obj.label);
    d.layout = static_cast<c::BindGroupLayout>(*layout);
    d.entryCount = entries.size();
    d.entries = entries.data();
    obj.raw = core_->api().wgpuDeviceCreateBindGroup(core_->device(), &d);
    return std::nullopt;
  });
}

Result<ComputePipeline> Device::create_compute_pipeline(const ComputePipelineDesc& desc) {
  return make_object<ComputePipeline>(core_, Kind::ComputePipeline, desc.label,
                                      [&](Object& obj) -> std::optional<std::string> {
    auto module = core_->raw_of(desc.module, Kind::ShaderModule, obj.label);
    if (!module) return module.error();
    // Stays null when the descriptor has no layout, which makes WebGPU derive the pipeline's
    // layout from the shader.
    c::PipelineLayout layout = nullptr;
    if (desc.layout) {
      auto raw = core_->raw_of(desc.layout, Kind::PipelineLayout, obj.label);
      if (!raw) return raw.error();
      layout = static_cast<c::PipelineLayout>(*raw);
    }
    c::ComputePipelineDescriptor d{};
    d.label = view_of(obj.label);
    d.layout = layout;
    d.compute.module = static_cast<c::ShaderModule>(*module);
    d.compute.entryPoint = view_of(desc.entry_point);
    obj.raw = core_->api().wgpuDeviceCreateComputePipeline(core_->device(), &d);
    return std::nullopt;
  });
}

Result<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDesc& desc) {
  return make_object<RenderPipeline>(core_, Kind::RenderPipeline, desc.label,
                                     [&](Object& obj) -> std::optional<std::string> {
    // One module serves both the vertex and the fragment stage, told apart by their entry points.
    auto module = core_->raw_of(desc.module, Kind::ShaderModule, obj.label);
    if (!module) return module.error();
    c::PipelineLayout layout = nullptr;
    if (desc.layout) {
      auto raw = core_->raw_of(desc.layout, Kind::PipelineLayout, obj.label);
      if (!raw) return raw.error();
      layout = static_cast<c::PipelineLayout>(*raw);
    }

    // One inner vector for each vertex buffer. The outer vector gets its full size at once, so the
    // attribute arrays the layouts point to are not moved.
    std::vector<std::vector<c::VertexAttribute>> attributes(desc.vertex_buffers.size());
    std::vector<c::VertexBufferLayout> buffers(desc.vertex_buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& in = desc.vertex_buffers[i];
      for (const auto& a : in.attributes) {
        c::VertexAttribute out{};
        out.format = static_cast<uint32_t>(a.format);
        out.offset = a.offset;
        out.shaderLocation = a.shader_location;
        attributes[i].push_back(out);
      }
      buffers[i] = {};
      buffers[i].stepMode = in.per_instance ? c::kVertexStepModeInstance : c::kVertexStepModeVertex;
      buffers[i].arrayStride = in.array_stride;
      buffers[i].attributeCount = attributes[i].size();
      // Taken only after the inner vector is complete, as a push_back can reallocate and leave an
      // earlier pointer dangling.
      buffers[i].attributes = attributes[i].data();
    }

    // Sized up front because targets keep pointers to its elements; growing it in the loop would
    // invalidate those already stored.
    std::vector<c::BlendState> blends(desc.targets.size());
    std::vector<c::ColorTargetState> targets(desc.targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& in = desc.targets[i];
      targets[i] = {};
      targets[i].format = static_cast<uint32_t>(in.format);
      targets[i].writeMask = in.write_mask;
      // A target without blending keeps the null pointer from its reset, so the shader's output
      // replaces what is there.
      if (in.blend) {
        auto component = [](const BlendComponent& b) {
          return c::BlendComponent{static_cast<uint32_t>(b.operation), static_cast<uint32_t>(b.src),
                                   static_cast<uint32_t>(b.dst)};
        };
        blends[i] = {component(in.blend->color), component(in.blend->alpha)};
        targets[i].blend = &blends[i];
      }
    }

    c::FragmentState fragment{};
    fragment.module = static_cast<c::ShaderModule>(*module);
    fragment.entryPoint = view_of(desc.fragment_entry);
    fragment.targetCount = targets.size();
    fragment.targets = targets.data();

    c::DepthStencilState depth{};
    if (desc.depth) {
      depth.format = static_cast<uint32_t>(desc.depth->format);
      // The C field has three states, undefined among them, so the bool is spelled out as true or
      // false.
      depth.depthWriteEnabled = desc.depth->write_enabled ? c::kOptionalBoolTrue : c::kOptionalBoolFalse;
      depth.depthCompare = static_cast<uint32_t>(desc.depth->compare);
      // Makes the stencil test inert: it passes for every fragment, keeps the stored value in each
      // outcome, and the zero masks read and write no bits.
      depth.stencilFront = {c::kCompareAlways, c::kStencilOpKeep, c::kStencilOpKeep, c::kStencilOpKeep};
      depth.stencilBack = depth.stencilFront;
      depth.stencilReadMask = 0;
      depth.stencilWriteMask = 0;
    }

    c::RenderPipelineDescriptor d{};
    d.label = view_of(obj.label);
    d.layout = layout;
    d.vertex.module = static_cast<c::ShaderModule>(*module);
    d.vertex.entryPoint = view_of(desc.vertex_entry);
    d.vertex.bufferCount = buffers.size();
    d.vertex.buffers = buffers.data();
    d.primitive.topology = static_cast<uint32_t>(desc.topology);
    d.primitive.frontFace = static_cast<uint32_t>(desc.front_face);
    d.primitive.cullMode = static_cast<uint32_t>(desc.cull_mode);
    // Null tells WebGPU the pipeline has no depth attachment; pointing to the empty struct would
    // declare one.
    d.depthStencil = desc.depth ? &depth : nullptr;
    d.multisample.count = desc.sample_count;
    // All 32 bits set, so no sample is masked out at any sample count.
    d.multisample.mask = 0xFFFFFFFFu;
    d.fragment = &fragment;
    obj.raw = core_->api().wgpuDeviceCreateRenderPipeline(core_->device(), &d);
    return std::nullopt;
  });
}

namespace {

// Runs `body` inside error scopes on the device thread; its refusal or WebGPU's error wins.
template <class Body>
Result<void> scoped_call(const std::shared_ptr<DeviceCore>& core, Body&& body) {
  // Same course as make_object, but without an object to fill: the body gives a refusal or
  // nothing, and success carries no value.
  if (!core) return no_device();
  return core->worker().call([&]() -> Result<void> {
    if (auto lost = core->lost()) return std::unexpected(*lost);
    core->push_scopes();
    std::optional<std::string> refused;
    try {
      refused = body();
    } catch (...) {   // the recorder of a submit may throw; the scopes must stay balanced
      core->pop_scopes();
      throw;
    }
    auto error = core->pop_scopes();
    // The refusal is preferred because it names the handle or step at fault.
    if (refused) return std::unexpected(*refused);
    if (error) return std::unexpected(*error);
    return {};
  });
}

}  // namespace

Result<void> Device::write_buffer(const Buffer& buffer, uint64_t offset,
                                  std::span<const std::byte> data) {
  return scoped_call(core_, [&]() -> std::optional<std::string> {
    auto raw = core_->raw_of(buffer, Kind::Buffer, "write_buffer");
    if (!raw) return raw.error();
    // The data is copied before the call returns, so the caller may reuse its memory at once.
    // Offset and size limits are left to WebGPU's validation.
    core_->api().wgpuQueueWriteBuffer(core_->queue(), static_cast<c::Buffer>(*raw), offset,
                                      data.data(), data.size());
    return std::nullopt;
  });
}

Result<void> Device::write_texture(const Texture& texture, std::span<const std::byte> data,
                                   uint32_t bytes_per_row) {
  return scoped_call(core_, [&]() -> std::optional<std::string> {
    auto raw = core_->raw_of(texture, Kind::Texture, "write_texture");
    if (!raw) return raw.error();
    c::TexelCopyTextureInfo dst{};
    dst.texture = static_cast<c::Texture>(*raw);
    dst.mipLevel = 0;
    dst.origin = {0, 0, 0};
    dst.aspect = c::kTextureAspectAll;
    c::TexelCopyBufferLayout layout{};
    layout.offset = 0;
    // The distance between row starts in `data`. A tightly packed image 100 pixels wide at 4 bytes
    // each uses 400; queue writes do not need the 256-byte alignment that copies to a buffer do.
    layout.bytesPerRow = bytes_per_row;
    layout.rowsPerImage = texture.height();
    // The whole image is written, so `data` has to cover all rows of the texture.
    c::Extent3D size{texture.width(), texture.height(), 1};
    core_->api().wgpuQueueWriteTexture(core_->queue(), &dst, data.data(), data.size(), &layout,
                                       &size);
    return std::nullopt;
  });
}

Result<void> Device::submit(std::string_view encoder_label,
                            const std::function<void(Encoder&)>& record) {
  return scoped_call(core_, [&]() -> std::optional<std::string> {
    const c::Api& a = core_->api();
    c::CommandEncoderDescriptor d{};
    d.label = view_of(encoder_label);
    c::CommandEncoder raw = a.wgpuDeviceCreateCommandEncoder(core_->device(), &d);
    if (raw == nullptr) return std::string("the command encoder could not be created");
    // Releases the encoder on every way out, including an exception from the recorder.
    struct Release {
      const c::Api& a;
      c::CommandEncoder e;
      ~Release() { a.wgpuCommandEncoderRelease(e); }
    } release{a, raw};
    Encoder encoder(*core_, raw);
    // Runs the caller's code on the device thread. Passes it opens have to be ended before the
    // encoder is finished below; their destructors do that when they go out of scope inside the
    // recorder.
    record(encoder);
    // Drops the whole recording if any handle was refused, so a partly recorded set of commands
    // does not reach the queue.
    if (encoder.failure_) return encoder.failure_;
    c::CommandBufferDescriptor cd{};
    cd.label = view_of(encoder_label);
    c::CommandBuffer commands = a.wgpuCommandEncoderFinish(raw, &cd);
    if (commands == nullptr) return std::nullopt;   // the scope holds the reason
    // Returns once the work is queued, not when the GPU is done. The queue keeps what it needs, so
    // the command buffer can be released right after.
    a.wgpuQueueSubmit(core_->queue(), 1, &commands);
    a.wgpuCommandBufferRelease(commands);
    return std::nullopt;
  });
}

Result<void> Device::map_read(const Buffer& buffer,
                              const std::function<void(std::span<const std::byte>)>& visit,
                              uint64_t offset, uint64_t size) {
  if (!core_) return no_device();
  // Does its own scope handling instead of using scoped_call, so that the scopes are already
  // closed when the caller's visitor runs.
  return core_->worker().call([&]() -> Result<void> {
    if (auto lost = core_->lost()) return std::unexpected(*lost);
    auto raw = core_->raw_of(buffer, Kind::Buffer, "map_read");
    if (!raw) return std::unexpected(raw.error());
    auto b = static_cast<c::Buffer>(*raw);
    const uint64_t total = buffer.size();
    // Has to precede the subtraction below, which is unsigned and would wrap around. An offset
    // equal to the size passes and leaves a length of 0.
    if (offset > total) {
      return std::unexpected(
          fmt::format("map_read: offset {} is past the end of \"{}\"", offset, buffer.label()));
    }
    // For a 256-byte buffer and offset 64, kWholeSize gives 192. An explicit size is used as it
    // is, and mapping fails if it does not fit.
    const uint64_t length = size == kWholeSize ? total - offset : size;
    const c::Api& a = core_->api();

    struct Reply {
      uint32_t status = 0;
      std::string message;
    } reply;
    c::CallbackInfo<c::BufferMapCallback> cb{};
    // The callback runs within wait() below, so `reply` can live on the stack.
    cb.mode = c::kCallbackModeWaitAnyOnly;
    cb.userdata1 = &reply;
    cb.callback = [](uint32_t status, c::StringView message, void* r, void*) {
      auto* out = static_cast<Reply*>(r);
      out->status = status;
      out->message = detail::message_of(message);
    };
    core_->push_scopes();
    auto waited = core_->wait(a.wgpuBufferMapAsync(b, c::kMapModeRead, static_cast<size_t>(offset),
                                                   static_cast<size_t>(length), cb));
    // Popped before any of the returns below, which keeps the scopes balanced whatever the
    // outcome.
    auto error = core_->pop_scopes();
    if (waited) return std::unexpected(*waited);
    if (reply.status != c::kMapAsyncSuccess) {
      // The callback's own message is preferred, then the scope's error, then a text with the bare
      // status.
      if (!reply.message.empty()) return std::unexpected(reply.message);
      if (error) return std::unexpected(*error);
      return std::unexpected(fmt::format("mapping \"{}\" failed (status {})", buffer.label(), reply.status));
    }
    // The const variant is required for a buffer mapped for reading; the other one yields null for
    // it.
    const void* mapped = a.wgpuBufferGetConstMappedRange(b, static_cast<size_t>(offset),
                                                         static_cast<size_t>(length));
    if (mapped == nullptr) {
      a.wgpuBufferUnmap(b);
      return std::unexpected(fmt::format("the mapped range of \"{}\" is not readable", buffer.label()));
    }
    // Unmaps after the visitor is done, also when it throws; otherwise the buffer would stay
    // mapped and unusable for later GPU work.
    struct Unmap {
      const c::Api& a;
      c::Buffer b;
      ~Unmap() { a.wgpuBufferUnmap(b); }
    } unmap{a, b};
    // The span is valid only during this call and the visitor runs on the device thread, so it has
    // to copy what it wants to keep.
    visit(std::span<const std::byte>(static_cast<const std::byte*>(mapped),
                                     static_cast<size_t>(length)));
    return {};
  });
}

Result<std::vector<std::byte>> Device::read_buffer(const Buffer& buffer) {
  std::vector<std::byte> out;
  auto done = map_read(buffer, [&](std::span<const std::byte> bytes) {
    // Copies the bytes because the mapping ends as soon as the visitor returns.
    out.assign(bytes.begin(), bytes.end());
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// ---- Encoder and passes

void Encoder::fail(std::string message) {
  // Keeps the first failure only, as later ones are often just its consequences.
  if (!failure_) failure_ = std::move(message);
}

// Returns a borrowed pointer, or null after noting the failure. Callers skip their WebGPU call on
// null, and submit reports the text once recording is over.
void* Encoder::use(const Handle& h, Kind kind, std::string_view what, bool view) {
  auto raw = core_->raw_of(h, kind, what, view);
  if (!raw) {
    fail(raw.error());
    return nullptr;
  }
  return *raw;
}

ComputePass Encoder::begin_compute_pass(std::string_view label) {
  c::ComputePassDescriptor d{};
  d.label = view_of(label);
  // Opened even after an earlier failure; that does no harm, because submit then returns without
  // finishing the encoder.
  void* pass = core_->api().wgpuCommandEncoderBeginComputePass(static_cast<c::CommandEncoder>(raw_), &d);
  return ComputePass(*this, pass);
}

RenderPass Encoder::begin_render_pass(const RenderPassDesc& desc) {
  std::vector<c::RenderPassColorAttachment> colors(desc.colors.size());
  for (size_t i = 0; i < colors.size(); ++i) {
    const auto& in = desc.colors[i];
    auto& out = colors[i];
    out = {};
    out.view = static_cast<c::TextureView>(use(in.target, Kind::Texture, desc.label, true));
    // Marks the slice as not given, which 2D views require; a plain 0 would mean the first slice
    // of a 3D texture.
    out.depthSlice = c::kDepthSliceUndefined;
    if (in.resolve_target) {
      out.resolveTarget = static_cast<c::TextureView>(use(in.resolve_target, Kind::Texture, desc.label, true));
    }
    // `clear` is optional and its presence picks the operation: with a colour the target starts
    // from it, without one the old contents are loaded.
    out.loadOp = in.clear ? c::kLoadOpClear : c::kLoadOpLoad;
    out.storeOp = in.store ? c::kStoreOpStore : c::kStoreOpDiscard;
    if (in.clear) out.clearValue = {in.clear->r, in.clear->g, in.clear->b, in.clear->a};
  }
  c::RenderPassDepthStencilAttachment depth{};
  if (desc.depth) {
    depth.view = static_cast<c::TextureView>(use(desc.depth->target, Kind::Texture, desc.label, true));
    depth.depthLoadOp = desc.depth->clear ? c::kLoadOpClear : c::kLoadOpLoad;
    depth.depthStoreOp = desc.depth->store ? c::kStoreOpStore : c::kStoreOpDiscard;
    // The 0.0f is a filler for the load case, where WebGPU does not use the clear value.
    depth.depthClearValue = desc.depth->clear.value_or(0.0f);
  }
  // Checked after all attachments were resolved. A pass without a raw encoder ignores its
  // commands, so the recorder can go on without testing for errors.
  if (failure_) return RenderPass(*this, nullptr);
  c::RenderPassDescriptor d{};
  d.label = view_of(desc.label);
  d.colorAttachmentCount = colors.size();
  d.colorAttachments = colors.data();
  d.depthStencilAttachment = desc.depth ? &depth : nullptr;
  void* pass = core_->api().wgpuCommandEncoderBeginRenderPass(static_cast<c::CommandEncoder>(raw_), &d);
  return RenderPass(*this, pass);
}

void Encoder::copy_texture_to_buffer(const Texture& texture, const Buffer& buffer,
                                     uint32_t bytes_per_row) {
  void* t = use(texture, Kind::Texture, "copy_texture_to_buffer");
  // Looked up even if the texture was refused; fail() keeps the earlier text, so the order of the
  // lookups decides which one is reported.
  void* b = use(buffer, Kind::Buffer, "copy_texture_to_buffer");
  if (t == nullptr || b == nullptr) return;
  c::TexelCopyTextureInfo src{};
  src.texture = static_cast<c::Texture>(t);
  src.mipLevel = 0;
  src.origin = {0, 0, 0};
  src.aspect = c::kTextureAspectAll;
  c::TexelCopyBufferInfo dst{};
  dst.layout.offset = 0;
  // WebGPU wants a multiple of 256 here: rows of 100 pixels at 4 bytes hold 400 bytes and need
  // 512, so a reader has to skip the padding after each row.
  dst.layout.bytesPerRow = bytes_per_row;
  dst.layout.rowsPerImage = texture.height();
  dst.buffer = static_cast<c::Buffer>(b);
  c::Extent3D size{texture.width(), texture.height(), 1};
  core_->api().wgpuCommandEncoderCopyTextureToBuffer(static_cast<c::CommandEncoder>(raw_), &src,
                                                     &dst, &size);
}

void Encoder::copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                                    uint64_t dst_offset, uint64_t size) {
  void* s = use(src, Kind::Buffer, "copy_buffer_to_buffer");
  void* d = use(dst, Kind::Buffer, "copy_buffer_to_buffer");
  // Both handles must be usable before the copy is recorded; offsets and size go to WebGPU's
  // validation unchecked.
  if (s == nullptr || d == nullptr) return;
  core_->api().wgpuCommandEncoderCopyBufferToBuffer(static_cast<c::CommandEncoder>(raw_),
                                                    static_cast<c::Buffer>(s), src_offset,
                                                    static_cast<c::Buffer>(d), dst_offset, size);
}

// Takes over the raw pass and leaves null behind, so that exactly one of the two ends it. The
// moved-from pass stays usable as one that ignores its commands.
ComputePass::ComputePass(ComputePass&& other) noexcept
    : enc_(other.enc_), raw_(std::exchange(other.raw_, nullptr)) {}

ComputePass::~ComputePass() { end(); }

// May be called early and again by the destructor: the pointer is swapped for null first, so the
// second call returns at once. Ending a pass early is needed to open the next one, as an encoder
// allows one open pass at a time.
void ComputePass::end() {
  if (raw_ == nullptr) return;
  const c::Api& a = enc_->core_->api();
  auto pass = static_cast<c::ComputePassEncoder>(std::exchange(raw_, nullptr));
  a.wgpuComputePassEncoderEnd(pass);
  a.wgpuComputePassEncoderRelease(pass);
}

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  // Resolved before raw_ is tested, so a bad handle is noted even on a pass that has already
  // ended.
  void* p = enc_->use(pipeline, Kind::ComputePipeline, "set_pipeline");
  if (raw_ == nullptr || p == nullptr) return;
  enc_->core_->api().wgpuComputePassEncoderSetPipeline(static_cast<c::ComputePassEncoder>(raw_),
                                                       static_cast<c::ComputePipeline>(p));
}

void ComputePass::set_bind_group(uint32_t index, const BindGroup& group) {
  void* g = enc_->use(group, Kind::BindGroup, "set_bind_group");
  if (raw_ == nullptr || g == nullptr) return;
  // The last two arguments say that no dynamic offsets are supplied.
  enc_->core_->api().wgpuComputePassEncoderSetBindGroup(static_cast<c::ComputePassEncoder>(raw_),
                                                        index, static_cast<c::BindGroup>(g), 0,
                                                        nullptr);
}

// Counts workgroups, not invocations: covering 256 pixels with a shader whose workgroup is 8 wide
// takes x = 32.
void ComputePass::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (raw_ == nullptr) return;
  enc_->core_->api().wgpuComputePassEncoderDispatchWorkgroups(
      static_cast<c::ComputePassEncoder>(raw_), x, y, z);
}

// Ownership moves as it does for ComputePass: the source is left with null and its destructor does
// nothing.
RenderPass::RenderPass(RenderPass&& other) noexcept
    : enc_(other.enc_), raw_(std::exchange(other.raw_, nullptr)) {}

RenderPass::~RenderPass() { end(); }

void RenderPass::end() {
  if (raw_ == nullptr) return;
  const c::Api& a = enc_->core_->api();
  // Cleared before the calls so that a repeated end() cannot end or release the same pass twice.
  auto pass = static_cast<c::RenderPassEncoder>(std::exchange(raw_, nullptr));
  a.wgpuRenderPassEncoderEnd(pass);
  a.wgpuRenderPassEncoderRelease(pass);
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  // The kind check also catches a compute pipeline handle that got here by way of the wrong type.
  void* p = enc_->use(pipeline, Kind::RenderPipeline, "set_pipeline");
  if (raw_ == nullptr || p == nullptr) return;
  enc_->core_->api().wgpuRenderPassEncoderSetPipeline(static_cast<c::RenderPassEncoder>(raw_),
                                                      static_cast<c::RenderPipeline>(p));
}

void RenderPass::set_bind_group(uint32_t index, const BindGroup& group) {
  void* g = enc_->use(group, Kind::BindGroup, "set_bind_group");
  // Skips the call if the pass has ended or never began, or if the group was refused; only the
  // refusal leaves an error for submit.
  if (raw_ == nullptr || g == nullptr) return;
  enc_->core_->api().wgpuRenderPassEncoderSetBindGroup(static_cast<c::RenderPassEncoder>(raw_),
                                                       index, static_cast<c::BindGroup>(g), 0,
                                                       nullptr);
}

void RenderPass::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset,
                                   uint64_t size) {
  void* b = enc_->use(buffer, Kind::Buffer, "set_vertex_buffer");
  if (raw_ == nullptr || b == nullptr) return;
  // The size may be kWholeSize, which WebGPU reads as everything from the offset to the end of the
  // buffer.
  enc_->core_->api().wgpuRenderPassEncoderSetVertexBuffer(static_cast<c::RenderPassEncoder>(raw_),
                                                          slot, static_cast<c::Buffer>(b), offset,
                                                          size);
}

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                      uint32_t first_instance) {
  // Takes no handle, so there is nothing to resolve; on a pass without a raw encoder the draw is
  // dropped without noting a failure.
  if (raw_ == nullptr) return;
  enc_->core_->api().wgpuRenderPassEncoderDraw(static_cast<c::RenderPassEncoder>(raw_),
                                               vertex_count, instance_count, first_vertex,
                                               first_instance);
}

}  // namespace ov_gpu
