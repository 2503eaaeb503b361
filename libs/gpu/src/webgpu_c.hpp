// Our own declarations of the part of the WebGPU C interface that we use, matching the Dawn
// build we load at run time (bun-webgpu-linux-x64 0.1.7). That build ships no header, and it
// differs from the published webgpu.h in places, so every struct size is pinned below: a
// mismatch is a build error here instead of a corrupted call later.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov_gpu::c {

using Bool = uint32_t;
using Flags = uint64_t;

// Opaque object handles.
using Instance = struct InstanceImpl*;
using Adapter = struct AdapterImpl*;
using Device = struct DeviceImpl*;
using Queue = struct QueueImpl*;
using Buffer = struct BufferImpl*;
using Texture = struct TextureImpl*;
using TextureView = struct TextureViewImpl*;
using ShaderModule = struct ShaderModuleImpl*;
using BindGroupLayout = struct BindGroupLayoutImpl*;
using BindGroup = struct BindGroupImpl*;
using PipelineLayout = struct PipelineLayoutImpl*;
using ComputePipeline = struct ComputePipelineImpl*;
using RenderPipeline = struct RenderPipelineImpl*;
using CommandEncoder = struct CommandEncoderImpl*;
using CommandBuffer = struct CommandBufferImpl*;
using ComputePassEncoder = struct ComputePassEncoderImpl*;
using RenderPassEncoder = struct RenderPassEncoderImpl*;
using Sampler = struct SamplerImpl*;
using QuerySet = struct QuerySetImpl*;
using Surface = struct SurfaceImpl*;

// As a StringView length, this says that data ends at its null byte, so the caller need not count.
// It is not a real length: code that reads a StringView must not use it as a byte count.
inline constexpr size_t kStrlen = SIZE_MAX;
// As a binding size, this means everything from the offset to the end of the buffer.
inline constexpr uint64_t kWholeSize = UINT64_MAX;
// For a colour attachment whose view is not 3D. Zero would not do, because it names the first
// slice.
inline constexpr uint32_t kDepthSliceUndefined = 0xFFFFFFFFu;

// Enumerations (values of this build; several differ from older headers). Values that the
// public header passes through unchanged (formats, usages, sample types, blend factors, ...)
// are declared there only.
enum : uint32_t { kSTypeShaderSourceWGSL = 2, kSTypeRequestAdapterOptionsGetGLProc = 0x0005000D };
// With the first mode a callback runs only inside wgpuInstanceWaitAny. The second also lets
// wgpuInstanceProcessEvents run it.
enum : uint32_t { kCallbackModeWaitAnyOnly = 1, kCallbackModeAllowProcessEvents = 2 };
// Success is 1 in each of these status enumerations, so a status left at zero because its callback
// has not run does not read as success.
enum : uint32_t { kStatusSuccess = 1 };
// A timeout is an outcome of its own: the future is still pending and can be waited on again.
enum : uint32_t { kWaitStatusSuccess = 1, kWaitStatusTimedOut = 2 };
enum : uint32_t { kRequestAdapterSuccess = 1 };
enum : uint32_t { kRequestDeviceSuccess = 1 };
enum : uint32_t { kMapAsyncSuccess = 1 };
enum : uint32_t { kPopErrorScopeSuccess = 1 };
enum : uint32_t { kFeatureLevelCompatibility = 1 };
enum : uint32_t { kPowerPreferenceHighPerformance = 2 };
enum : uint32_t { kBackendOpenGLES = 8 };
// A scope catches one class of error, so catching several takes one push, and one matching pop,
// for each filter.
enum : uint32_t { kErrorFilterValidation = 1, kErrorFilterOutOfMemory = 2, kErrorFilterInternal = 3 };
// Popping a scope reports two things: the status says whether the pop itself worked, and the type
// whether the scope caught an error. A clean result needs kPopErrorScopeSuccess and this value
// together.
enum : uint32_t { kErrorTypeNoError = 1 };
// Both reasons accompany an ordinary shutdown, so a device-lost callback can tell them from a real
// loss.
enum : uint32_t { kDeviceLostDestroyed = 2, kDeviceLostCallbackCancelled = 3 };
enum : uint32_t { kTextureDimension2D = 2 };
enum : uint32_t { kViewDimension2D = 2 };
enum : uint32_t { kTextureAspectAll = 1 };
// Binding-type enumerations (buffer, sample type, storage access): 0 means "binding not
// used", 1 "undefined"; real values start at 2.
enum : uint32_t {
  kBufferBindingUniform = 2,
  kBufferBindingStorage = 3,
  kBufferBindingReadOnlyStorage = 4
};
enum : uint32_t { kLoadOpLoad = 1, kLoadOpClear = 2 };
enum : uint32_t { kStoreOpStore = 1, kStoreOpDiscard = 2 };
// Zero is an explicit false here, not "undefined", so a zero-filled depthWriteEnabled turns depth
// writes off.
enum : uint32_t { kOptionalBoolFalse = 0, kOptionalBoolTrue = 1 };
enum : uint32_t { kVertexStepModeVertex = 1, kVertexStepModeInstance = 2 };
// Used together in a StencilFaceState, these make a stencil test that passes every sample and
// leaves the stored values alone.
enum : uint32_t { kCompareAlways = 8, kStencilOpKeep = 1 };
// 64 bits wide, unlike the enumerations above, because wgpuBufferMapAsync takes its mode as Flags.
enum : uint64_t { kMapModeRead = 1 };

// A borrowed piece of text, passed by value. The bytes stay with whoever supplied them, so text
// that must outlive the call or callback has to be copied, using length, since a null byte at the
// end is not promised.
struct StringView {
  const char* data;
  size_t length;
};
static_assert(sizeof(StringView) == 16);

// The header that each extension struct starts with. The library follows next from one to another
// and reads sType to learn the full type behind the pointer, so a wrong sType makes it read the
// wrong layout. The pointer and the 32-bit tag take 12 bytes, and alignment pads them to 16.
struct ChainedStruct {
  const ChainedStruct* next;
  uint32_t sType;
};
static_assert(sizeof(ChainedStruct) == 16);

// A ticket for a pending asynchronous call. It owns nothing and is waited on by copying it into a
// FutureWaitInfo.
struct Future {
  uint64_t id;
};
static_assert(sizeof(Future) == 8);

struct FutureWaitInfo {
  Future future;
  // Written by wgpuInstanceWaitAny. When several futures are waited on together, this flag shows
  // which of them finished.
  Bool completed;
};
static_assert(sizeof(FutureWaitInfo) == 16);

// Callback signatures of this build.
using RequestAdapterCallback = void (*)(uint32_t status, Adapter adapter, StringView message,
                                        void* userdata1, void* userdata2);
using RequestDeviceCallback = void (*)(uint32_t status, Device device, StringView message,
                                       void* userdata1, void* userdata2);
using DeviceLostCallback = void (*)(const Device* device, uint32_t reason, StringView message,
                                    void* userdata1, void* userdata2);
using UncapturedErrorCallback = void (*)(const Device* device, uint32_t type, StringView message,
                                         void* userdata1, void* userdata2);
using BufferMapCallback = void (*)(uint32_t status, StringView message, void* userdata1,
                                   void* userdata2);
using PopErrorScopeCallback = void (*)(uint32_t status, uint32_t type, StringView message,
                                       void* userdata1, void* userdata2);
using Proc = void (*)();
using GLGetProcAddress = Proc (*)(const char* name);

// Every asynchronous call takes this shape, with its own callback type.
template <class Callback>
struct CallbackInfo {
  // The struct is passed by value, so its size and padding are part of the calling convention. The
  // 32-bit mode is followed by 4 bytes of padding: 8 + 4 + 4 + 3 * 8 = 40. One assertion covers
  // each callback type used here, because they are all plain function pointers of the same size.
  const ChainedStruct* nextInChain;
  uint32_t mode;
  Callback callback;
  // Both pointers are handed back to the callback untouched. What they point at must stay alive
  // until the callback has run, which can be well after the call that started the work returned.
  void* userdata1;
  void* userdata2;
};
static_assert(sizeof(CallbackInfo<RequestAdapterCallback>) == 40);

// Unlike CallbackInfo it has no mode, because it belongs to no single future and can fire many
// times. Without that field it is four pointers, 32 bytes, so the two types are not
// interchangeable.
struct UncapturedErrorCallbackInfo {
  const ChainedStruct* nextInChain;
  UncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};
static_assert(sizeof(UncapturedErrorCallbackInfo) == 32);

struct InstanceCapabilities {
  ChainedStruct* nextInChain;
  // Needed for wgpuInstanceWaitAny with a timeout above zero. Left false, that call can only poll.
  Bool timedWaitAnyEnable;
  // The largest number of futures that one timed wait may take.
  size_t timedWaitAnyMaxCount;
};
static_assert(sizeof(InstanceCapabilities) == 24);

struct InstanceDescriptor {
  const ChainedStruct* nextInChain;
  // Embedded by value, not pointed to, so any change in the size of InstanceCapabilities moves the
  // end of this struct too: 8 + 24 = 32.
  InstanceCapabilities capabilities;
};
static_assert(sizeof(InstanceDescriptor) == 32);

// The four 32-bit fields fill 16 bytes exactly, so compatibleSurface is aligned without padding. A
// null surface suits adapters that never present to a window.
struct RequestAdapterOptions {
  const ChainedStruct* nextInChain;
  uint32_t featureLevel;
  uint32_t powerPreference;
  Bool forceFallbackAdapter;
  uint32_t backendType;
  Surface compatibleSurface;
};
static_assert(sizeof(RequestAdapterOptions) == 32);

// Chained behind RequestAdapterOptions through the address of chain, with sType set to
// kSTypeRequestAdapterOptionsGetGLProc. The other two fields have the same types as get_proc and
// display in the Egl that surfaceless_egl returns.
struct RequestAdapterOptionsGetGLProc {
  ChainedStruct chain;
  GLGetProcAddress getProc;
  void* display;
};
static_assert(sizeof(RequestAdapterOptionsGetGLProc) == 32);

// 152 bytes in this build: no per-stage storage limits, one uint32 after
// maxComputeWorkgroupsPerDimension. Output copies get spare room (see LimitsStorage).
struct Limits {
  // The field order is the binary layout. The size assertion notices a field added or removed, but
  // not two neighbours of equal width swapped, which would silently exchange their values. Keep
  // the order when editing.
  ChainedStruct* nextInChain;
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  // The pointer and fourteen 32-bit limits before this take 8 + 56 = 64 bytes, so it is aligned
  // without padding.
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  uint32_t minUniformBufferOffsetAlignment;
  uint32_t minStorageBufferOffsetAlignment;
  uint32_t maxVertexBuffers;
  // The three 32-bit fields before this end at byte 92, so 4 bytes of padding put it at 96. The
  // twelve 32-bit fields after it run from 104 to 152.
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t maxImmediateSize;
};
static_assert(sizeof(Limits) == 152);

// A Limits with room behind it, so that a library that writes a few more fields than we
// declare cannot run past our object.
struct LimitsStorage {
  // Must stay the first member, with the spare bytes directly behind it. Callers pass the address
  // of this field to the calls that fill a Limits.
  Limits limits;
  // Room for up to 32 more 32-bit fields. Anything written here is ignored.
  unsigned char spare[128];
};

// Filled by wgpuAdapterGetInfo. The four strings belong to the library until
// wgpuAdapterInfoFreeMembers releases them, so copy what is needed first and do not touch the
// views afterwards.
struct AdapterInfo {
  ChainedStruct* nextInChain;
  StringView vendor;
  StringView architecture;
  StringView device;
  StringView description;
  uint32_t backendType;
  uint32_t adapterType;
  uint32_t vendorID;
  uint32_t deviceID;
  uint32_t subgroupMinSize;
  uint32_t subgroupMaxSize;
};
static_assert(sizeof(AdapterInfo) == 96);

struct QueueDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
};
static_assert(sizeof(QueueDescriptor) == 24);

// Nests three structs by value, so it depends on their sizes: 8 + 16 + 3 * 8 + 24 + 40 + 32 = 144.
// If this assertion fails, look at the nested types first.
struct DeviceDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  // The length of the requiredFeatures array. Counts come before their pointers throughout this
  // interface, and a zero count goes with a null pointer.
  size_t requiredFeatureCount;
  const uint32_t* requiredFeatures;
  // Points at a plain Limits. Null asks for the default limits, not for the best that the adapter
  // offers.
  const Limits* requiredLimits;
  QueueDescriptor defaultQueue;
  // This callback and the next stay registered after the device has been created, so their
  // userdata must live as long as the device can still report something, not just until the
  // request completes.
  CallbackInfo<DeviceLostCallback> deviceLostCallbackInfo;
  UncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};
static_assert(sizeof(DeviceDescriptor) == 144);

struct BufferDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  Flags usage;
  uint64_t size;
  // When true, the buffer starts out mapped: fill it through wgpuBufferGetMappedRange, then call
  // wgpuBufferUnmap before the queue uses it. The size must then be a multiple of 4.
  Bool mappedAtCreation;
};
static_assert(sizeof(BufferDescriptor) == 48);

struct Extent3D {
  uint32_t width;
  uint32_t height;
  // One number with two meanings: depth for a 3D texture, layer count for a 2D one. A plain 2D
  // image needs 1, since 0 describes an empty extent.
  uint32_t depthOrArrayLayers;
};
static_assert(sizeof(Extent3D) == 12);

struct Origin3D {
  uint32_t x;
  uint32_t y;
  uint32_t z;
};
static_assert(sizeof(Origin3D) == 12);

// The 32-bit fields from dimension to sampleCount end at byte 60, so 4 bytes of padding come
// before viewFormatCount at 64. mipLevelCount and sampleCount must be at least 1, so zero-filling
// the struct is not enough.
struct TextureDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  Flags usage;
  uint32_t dimension;
  Extent3D size;
  uint32_t format;
  uint32_t mipLevelCount;
  uint32_t sampleCount;
  size_t viewFormatCount;
  const uint32_t* viewFormats;
};
static_assert(sizeof(TextureDescriptor) == 80);

struct BufferBindingLayout {
  const ChainedStruct* nextInChain;
  uint32_t type;
  // When true, wgpuComputePassEncoderSetBindGroup or its render counterpart must be given an
  // offset for this binding in its trailing count and array.
  Bool hasDynamicOffset;
  // Zero means no minimum is declared, which moves the size check from bind group creation to the
  // draw or dispatch.
  uint64_t minBindingSize;
};
static_assert(sizeof(BufferBindingLayout) == 24);

struct SamplerBindingLayout {
  const ChainedStruct* nextInChain;
  uint32_t type;
};
static_assert(sizeof(SamplerBindingLayout) == 16);

struct TextureBindingLayout {
  const ChainedStruct* nextInChain;
  uint32_t sampleType;
  uint32_t viewDimension;
  Bool multisampled;
};
static_assert(sizeof(TextureBindingLayout) == 24);

// The format is part of the layout, unlike for a sampled texture, because the shader declares the
// exact texel format it accesses.
struct StorageTextureBindingLayout {
  const ChainedStruct* nextInChain;
  uint32_t access;
  uint32_t format;
  uint32_t viewDimension;
};
static_assert(sizeof(StorageTextureBindingLayout) == 24);

// 120 bytes: this build has bindingArraySize after visibility.
struct BindGroupLayoutEntry {
  // An entry describes one kind of resource: fill one of the four nested layouts and leave the
  // type field of the others at 0, "not used". A 1 there would not mean the same.
  const ChainedStruct* nextInChain;
  uint32_t binding;
  Flags visibility;
  // Together with its padding this takes 8 bytes and pushes buffer from offset 24 to 32. The
  // offset assertion below checks exactly that, which the total size alone would not pin down.
  uint32_t bindingArraySize;
  BufferBindingLayout buffer;
  SamplerBindingLayout sampler;
  TextureBindingLayout texture;
  StorageTextureBindingLayout storageTexture;
};
static_assert(sizeof(BindGroupLayoutEntry) == 120);
static_assert(offsetof(BindGroupLayoutEntry, buffer) == 32);

struct BindGroupLayoutDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  size_t entryCount;
  const BindGroupLayoutEntry* entries;
};
static_assert(sizeof(BindGroupLayoutDescriptor) == 40);

struct BindGroupEntry {
  const ChainedStruct* nextInChain;
  // Must equal the binding number of an entry in the layout. Entries are matched by this number,
  // not by their position in the array.
  uint32_t binding;
  // Set one of buffer, sampler and textureView, and leave the other two null. The offset and size
  // below matter only for a buffer.
  Buffer buffer;
  uint64_t offset;
  // Counted from offset. kWholeSize takes the rest of the buffer, whereas 0 would ask for an empty
  // range.
  uint64_t size;
  Sampler sampler;
  TextureView textureView;
};
static_assert(sizeof(BindGroupEntry) == 56);

struct BindGroupDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  BindGroupLayout layout;
  size_t entryCount;
  const BindGroupEntry* entries;
};
static_assert(sizeof(BindGroupDescriptor) == 48);

struct PipelineLayoutDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  size_t bindGroupLayoutCount;
  // The position in this array is the group number in the shader, and the index to pass when
  // setting a bind group on a pass.
  const BindGroupLayout* bindGroupLayouts;
  uint32_t immediateSize;
};
static_assert(sizeof(PipelineLayoutDescriptor) == 48);

// Carries no source text of its own. The WGSL arrives through nextInChain, which must point at the
// chain member of a ShaderSourceWGSL.
struct ShaderModuleDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
};
static_assert(sizeof(ShaderModuleDescriptor) == 24);

struct ShaderSourceWGSL {
  // First member, so that a pointer to it is also a pointer to the whole struct. Its sType must be
  // kSTypeShaderSourceWGSL.
  ChainedStruct chain;
  StringView code;
};
static_assert(sizeof(ShaderSourceWGSL) == 32);

// Sets one overridable constant of a shader when the pipeline is created. The value is a double
// whatever the constant's WGSL type, and is converted to that type.
struct ConstantEntry {
  const ChainedStruct* nextInChain;
  StringView key;
  double value;
};
static_assert(sizeof(ConstantEntry) == 32);

struct ComputeState {
  const ChainedStruct* nextInChain;
  ShaderModule module;
  StringView entryPoint;
  size_t constantCount;
  const ConstantEntry* constants;
};
static_assert(sizeof(ComputeState) == 48);

struct ComputePipelineDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  PipelineLayout layout;
  // Held by value, so a compute pipeline always has its stage: 8 + 16 + 8 + 48 = 80.
  ComputeState compute;
};
static_assert(sizeof(ComputePipelineDescriptor) == 80);

struct VertexAttribute {
  const ChainedStruct* nextInChain;
  uint32_t format;
  // Counted from the start of the element, not of the buffer. With an arrayStride of 20 and an
  // offset of 8, the attribute of element 3 is read at 3 * 20 + 8 = 68 bytes.
  uint64_t offset;
  uint32_t shaderLocation;
};
static_assert(sizeof(VertexAttribute) == 32);

struct VertexBufferLayout {
  const ChainedStruct* nextInChain;
  // Chooses whether the buffer advances one element per vertex or per instance.
  uint32_t stepMode;
  uint64_t arrayStride;
  size_t attributeCount;
  const VertexAttribute* attributes;
};
static_assert(sizeof(VertexBufferLayout) == 40);

struct VertexState {
  const ChainedStruct* nextInChain;
  ShaderModule module;
  StringView entryPoint;
  size_t constantCount;
  const ConstantEntry* constants;
  size_t bufferCount;
  // The position in this array is the slot number passed to wgpuRenderPassEncoderSetVertexBuffer.
  // Each layout in turn points at its own attributes, and all of these arrays must stay alive
  // during the create call.
  const VertexBufferLayout* buffers;
};
static_assert(sizeof(VertexState) == 64);

struct PrimitiveState {
  const ChainedStruct* nextInChain;
  uint32_t topology;
  // Matters only for strip topologies drawn with indices. For lists it stays undefined.
  uint32_t stripIndexFormat;
  uint32_t frontFace;
  uint32_t cullMode;
  Bool unclippedDepth;
};
static_assert(sizeof(PrimitiveState) == 32);

// Has no extension pointer, so it is 16 bytes of plain 32-bit values and can sit inside
// DepthStencilState at a 4-byte boundary.
struct StencilFaceState {
  uint32_t compare;
  uint32_t failOp;
  uint32_t depthFailOp;
  uint32_t passOp;
};
static_assert(sizeof(StencilFaceState) == 16);

// Fully packed: 8 + 3 * 4 + 2 * 16 + 5 * 4 = 72, with no padding, so one more 32-bit field would
// already change the size.
struct DepthStencilState {
  const ChainedStruct* nextInChain;
  uint32_t format;
  uint32_t depthWriteEnabled;  // an optional bool: kOptionalBool*
  uint32_t depthCompare;
  StencilFaceState stencilFront;
  StencilFaceState stencilBack;
  uint32_t stencilReadMask;
  // Zero here blocks all stencil writes, whatever the operations in the two faces say.
  uint32_t stencilWriteMask;
  int32_t depthBias;
  float depthBiasSlopeScale;
  float depthBiasClamp;
};
static_assert(sizeof(DepthStencilState) == 72);

struct MultisampleState {
  const ChainedStruct* nextInChain;
  uint32_t count;
  // One bit per sample. A zero mask discards every sample and draws nothing, so set all bits for
  // ordinary rendering, even when count is 1.
  uint32_t mask;
  Bool alphaToCoverageEnabled;
};
static_assert(sizeof(MultisampleState) == 24);

struct BlendComponent {
  uint32_t operation;
  uint32_t srcFactor;
  uint32_t dstFactor;
};
static_assert(sizeof(BlendComponent) == 12);

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
};
static_assert(sizeof(BlendState) == 24);

struct ColorTargetState {
  const ChainedStruct* nextInChain;
  uint32_t format;
  // Null turns blending off, so the shader's output replaces what the target held.
  const BlendState* blend;
  // Zero writes no channel at all, so this must be set even for a plain opaque target.
  Flags writeMask;
};
static_assert(sizeof(ColorTargetState) == 32);

// Laid out like VertexState, but the last array describes outputs: its order follows the fragment
// shader's output locations and must agree with the colour attachments of the pass.
struct FragmentState {
  const ChainedStruct* nextInChain;
  ShaderModule module;
  StringView entryPoint;
  size_t constantCount;
  const ConstantEntry* constants;
  size_t targetCount;
  const ColorTargetState* targets;
};
static_assert(sizeof(FragmentState) == 64);

struct RenderPipelineDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  PipelineLayout layout;
  VertexState vertex;
  PrimitiveState primitive;
  // Optional, hence a pointer: null when the pass has no depth or stencil attachment. The vertex,
  // primitive and multisample states are required and embedded by value.
  const DepthStencilState* depthStencil;
  MultisampleState multisample;
  // Null makes a pipeline without a fragment stage, for example one that writes depth only.
  const FragmentState* fragment;
};
static_assert(sizeof(RenderPipelineDescriptor) == 168);

struct CommandEncoderDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
};
static_assert(sizeof(CommandEncoderDescriptor) == 24);

struct CommandBufferDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
};
static_assert(sizeof(CommandBufferDescriptor) == 24);

// Left incomplete on purpose of layout: the pass descriptors hold only a pointer to it, whose size
// is known without the definition. Null means that no timestamps are written.
struct PassTimestampWrites;

struct ComputePassDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  const PassTimestampWrites* timestampWrites;
};
static_assert(sizeof(ComputePassDescriptor) == 32);

struct Color {
  double r;
  double g;
  double b;
  double a;
};
static_assert(sizeof(Color) == 32);

struct RenderPassColorAttachment {
  const ChainedStruct* nextInChain;
  TextureView view;
  // Use kDepthSliceUndefined unless the view is 3D. The field is followed by 4 bytes of padding,
  // which align resolveTarget.
  uint32_t depthSlice;
  // Null unless view is multisampled and its samples are to be averaged into a single-sampled
  // texture.
  TextureView resolveTarget;
  uint32_t loadOp;
  uint32_t storeOp;
  // Read only when loadOp is kLoadOpClear. The four doubles make up 32 of the 72 bytes.
  Color clearValue;
};
static_assert(sizeof(RenderPassColorAttachment) == 72);

struct RenderPassDepthStencilAttachment {
  const ChainedStruct* nextInChain;
  TextureView view;
  uint32_t depthLoadOp;
  uint32_t depthStoreOp;
  float depthClearValue;
  // When true, the depth load and store operations must be left undefined (0). The stencil half
  // has its own flag with the same rule.
  Bool depthReadOnly;
  uint32_t stencilLoadOp;
  uint32_t stencilStoreOp;
  uint32_t stencilClearValue;
  Bool stencilReadOnly;
};
static_assert(sizeof(RenderPassDepthStencilAttachment) == 48);

struct RenderPassDescriptor {
  const ChainedStruct* nextInChain;
  StringView label;
  size_t colorAttachmentCount;
  // An array of structs, whereas depthStencilAttachment points at a single optional one and is
  // null when there is none.
  const RenderPassColorAttachment* colorAttachments;
  const RenderPassDepthStencilAttachment* depthStencilAttachment;
  QuerySet occlusionQuerySet;
  const PassTimestampWrites* timestampWrites;
};
static_assert(sizeof(RenderPassDescriptor) == 64);

struct TexelCopyBufferLayout {
  uint64_t offset;
  // Copies recorded on a command encoder need a multiple of 256 here, while wgpuQueueWriteTexture
  // does not. A row of 100 texels of 4 bytes holds 400 bytes and so takes 512 in such a copy, and
  // a reader must skip the other 112.
  uint32_t bytesPerRow;
  uint32_t rowsPerImage;
};
static_assert(sizeof(TexelCopyBufferLayout) == 16);

struct TexelCopyBufferInfo {
  // Embedded here for encoder copies. wgpuQueueWriteTexture takes the same layout by pointer,
  // without a buffer, because its data comes from host memory.
  TexelCopyBufferLayout layout;
  Buffer buffer;
};
static_assert(sizeof(TexelCopyBufferInfo) == 24);

// Names one mip level and a starting corner. The extent is a separate argument of the copy. The
// fields end at byte 28 and are padded to 32.
struct TexelCopyTextureInfo {
  Texture texture;
  uint32_t mipLevel;
  Origin3D origin;
  uint32_t aspect;
};
static_assert(sizeof(TexelCopyTextureInfo) == 32);

// The entry points we resolve from the library, by their exported names.
#define OV_GPU_FUNCTIONS(X)                                                                      \
  X(wgpuCreateInstance, Instance, (const InstanceDescriptor*))                                   \
  X(wgpuInstanceRequestAdapter, Future,                                                          \
    (Instance, const RequestAdapterOptions*, CallbackInfo<RequestAdapterCallback>))              \
  X(wgpuInstanceWaitAny, uint32_t, (Instance, size_t, FutureWaitInfo*, uint64_t))               \
  X(wgpuInstanceProcessEvents, void, (Instance))                                                 \
  X(wgpuInstanceRelease, void, (Instance))                                                       \
  X(wgpuAdapterGetLimits, uint32_t, (Adapter, Limits*))                                          \
  X(wgpuAdapterGetInfo, uint32_t, (Adapter, AdapterInfo*))                                       \
  X(wgpuAdapterInfoFreeMembers, void, (AdapterInfo))                                             \
  X(wgpuAdapterRequestDevice, Future,                                                            \
    (Adapter, const DeviceDescriptor*, CallbackInfo<RequestDeviceCallback>))                     \
  X(wgpuAdapterRelease, void, (Adapter))                                                         \
  X(wgpuDeviceGetQueue, Queue, (Device))                                                         \
  X(wgpuDeviceGetLimits, uint32_t, (Device, Limits*))                                            \
  X(wgpuDevicePushErrorScope, void, (Device, uint32_t))                                          \
  X(wgpuDevicePopErrorScope, Future, (Device, CallbackInfo<PopErrorScopeCallback>))              \
  X(wgpuDeviceCreateBuffer, Buffer, (Device, const BufferDescriptor*))                           \
  X(wgpuDeviceCreateTexture, Texture, (Device, const TextureDescriptor*))                        \
  X(wgpuDeviceCreateShaderModule, ShaderModule, (Device, const ShaderModuleDescriptor*))         \
  X(wgpuDeviceCreateBindGroupLayout, BindGroupLayout,                                            \
    (Device, const BindGroupLayoutDescriptor*))                                                  \
  X(wgpuDeviceCreateBindGroup, BindGroup, (Device, const BindGroupDescriptor*))                  \
  X(wgpuDeviceCreatePipelineLayout, PipelineLayout, (Device, const PipelineLayoutDescriptor*))   \
  X(wgpuDeviceCreateComputePipeline, ComputePipeline,                                            \
    (Device, const ComputePipelineDescriptor*))                                                  \
  X(wgpuDeviceCreateRenderPipeline, RenderPipeline, (Device, const RenderPipelineDescriptor*))   \
  X(wgpuDeviceCreateCommandEncoder, CommandEncoder, (Device, const CommandEncoderDescriptor*))   \
  X(wgpuDeviceRelease, void, (Device))                                                           \
  X(wgpuQueueSubmit, void, (Queue, size_t, const CommandBuffer*))                                \
  X(wgpuQueueWriteBuffer, void, (Queue, Buffer, uint64_t, const void*, size_t))                  \
  X(wgpuQueueWriteTexture, void,                                                                 \
    (Queue, const TexelCopyTextureInfo*, const void*, size_t, const TexelCopyBufferLayout*,      \
     const Extent3D*))                                                                           \
  X(wgpuQueueRelease, void, (Queue))                                                             \
  X(wgpuBufferMapAsync, Future,                                                                  \
    (Buffer, Flags, size_t, size_t, CallbackInfo<BufferMapCallback>))                            \
  X(wgpuBufferGetMappedRange, void*, (Buffer, size_t, size_t))                                   \
  X(wgpuBufferGetConstMappedRange, const void*, (Buffer, size_t, size_t))                        \
  X(wgpuBufferUnmap, void, (Buffer))                                                             \
  X(wgpuBufferRelease, void, (Buffer))                                                           \
  X(wgpuTextureCreateView, TextureView, (Texture, const void*))                                  \
  X(wgpuTextureRelease, void, (Texture))                                                         \
  X(wgpuTextureViewRelease, void, (TextureView))                                                 \
  X(wgpuShaderModuleRelease, void, (ShaderModule))                                               \
  X(wgpuBindGroupLayoutRelease, void, (BindGroupLayout))                                         \
  X(wgpuBindGroupRelease, void, (BindGroup))                                                     \
  X(wgpuPipelineLayoutRelease, void, (PipelineLayout))                                           \
  X(wgpuComputePipelineRelease, void, (ComputePipeline))                                         \
  X(wgpuRenderPipelineRelease, void, (RenderPipeline))                                           \
  X(wgpuCommandEncoderBeginComputePass, ComputePassEncoder,                                      \
    (CommandEncoder, const ComputePassDescriptor*))                                              \
  X(wgpuCommandEncoderBeginRenderPass, RenderPassEncoder,                                        \
    (CommandEncoder, const RenderPassDescriptor*))                                               \
  X(wgpuCommandEncoderCopyTextureToBuffer, void,                                                 \
    (CommandEncoder, const TexelCopyTextureInfo*, const TexelCopyBufferInfo*, const Extent3D*))  \
  X(wgpuCommandEncoderCopyBufferToBuffer, void,                                                  \
    (CommandEncoder, Buffer, uint64_t, Buffer, uint64_t, uint64_t))                              \
  X(wgpuCommandEncoderFinish, CommandBuffer, (CommandEncoder, const CommandBufferDescriptor*))   \
  X(wgpuCommandEncoderRelease, void, (CommandEncoder))                                           \
  X(wgpuCommandBufferRelease, void, (CommandBuffer))                                             \
  X(wgpuComputePassEncoderSetPipeline, void, (ComputePassEncoder, ComputePipeline))              \
  X(wgpuComputePassEncoderSetBindGroup, void,                                                    \
    (ComputePassEncoder, uint32_t, BindGroup, size_t, const uint32_t*))                          \
  X(wgpuComputePassEncoderDispatchWorkgroups, void,                                              \
    (ComputePassEncoder, uint32_t, uint32_t, uint32_t))                                          \
  X(wgpuComputePassEncoderEnd, void, (ComputePassEncoder))                                       \
  X(wgpuComputePassEncoderRelease, void, (ComputePassEncoder))                                   \
  X(wgpuRenderPassEncoderSetPipeline, void, (RenderPassEncoder, RenderPipeline))                 \
  X(wgpuRenderPassEncoderSetBindGroup, void,                                                     \
    (RenderPassEncoder, uint32_t, BindGroup, size_t, const uint32_t*))                           \
  X(wgpuRenderPassEncoderSetVertexBuffer, void,                                                  \
    (RenderPassEncoder, uint32_t, Buffer, uint64_t, uint64_t))                                   \
  X(wgpuRenderPassEncoderDraw, void, (RenderPassEncoder, uint32_t, uint32_t, uint32_t, uint32_t))\
  X(wgpuRenderPassEncoderEnd, void, (RenderPassEncoder))                                         \
  X(wgpuRenderPassEncoderRelease, void, (RenderPassEncoder))

// One function pointer per entry of OV_GPU_FUNCTIONS, named exactly like the export. load_library
// expands the same list, so an added entry is both declared and looked up, and a library without
// it is then rejected. Tables that load_library returns have no null pointers, while a
// default-made one has nothing else.
struct Api {
// The lookup goes by name alone, so nothing checks the signature written in the list: it has to
// match the library, argument by argument.
#define OV_GPU_DECLARE(name, ret, args) ret(*name) args = nullptr;
  OV_GPU_FUNCTIONS(OV_GPU_DECLARE)
#undef OV_GPU_DECLARE
};

}  // namespace ov_gpu::c
