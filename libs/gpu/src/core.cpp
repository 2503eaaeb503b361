/*
 * Gives a WebGPU device its own thread and runs the calls that create, check and release its
 * objects there. Callers hand work to the worker, which runs tasks in the order they were posted;
 * start, teardown and releases go through it. Objects share ownership of their DeviceCore, so the
 * core is torn down only after the last of them has let go. Calls that can fail are bracketed by
 * push_scopes and pop_scopes, which must pair up exactly, and pop_scopes also picks up a lost
 * device. raw_of is the gate through which a public handle becomes a raw pointer.
 */
#include "core.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace ov_gpu::detail {

// ---- Worker

Worker::Worker() : box_(std::make_shared<Mailbox>()) {
  // The lambda copies the mailbox pointer and does not capture `this`, so the loop still has valid
  // state after a Worker is destroyed from one of its own tasks.
  thread_ = std::thread([box = box_] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(box->mutex);
        // The predicate covers spurious wakeups and tasks posted before the thread got here. Stop
        // alone does not end the loop: with stop set and two tasks queued, the wait falls through
        // twice and the third round finds the queue empty and returns.
        box->ready.wait(lock, [&] { return box->stop || !box->tasks.empty(); });
        if (box->tasks.empty()) return;   // stopped and drained
        task = std::move(box->tasks.front());
        box->tasks.pop_front();
      }
      // Runs with the mutex released, so a task may post further tasks without deadlock. An
      // exception leaving a plainly posted task would end the process; call() avoids that by
      // wrapping its function in a packaged_task.
      task();
    }
  });
  // Stored before the constructor returns, hence before anybody can post a task that asks
  // on_thread().
  id_ = thread_.get_id();
}

Worker::~Worker() {
  {
    std::lock_guard lock(box_->mutex);
    // Set under the mutex so the thread cannot check the predicate, miss the change and then go to
    // sleep for good.
    box_->stop = true;
  }
  box_->ready.notify_one();
  // A thread cannot join itself, which is what would happen when the last reference to the device
  // is dropped inside a task.
  if (on_thread()) {
    thread_.detach();   // the loop ends once the running task returns; it owns the mailbox
  } else {
    thread_.join();
  }
}

void Worker::post(std::function<void()> task) {
  {
    std::lock_guard lock(box_->mutex);
    box_->tasks.push_back(std::move(task));
  }
  // One notification is enough, since a single thread waits on this mailbox.
  box_->ready.notify_one();
}

// ---- Object

namespace {

// The pointers are untyped, so `kind` alone decides the cast: it has to be the kind the object was
// created with, or the wrong release function gets the pointer.
void release_raw(const c::Api& api, Kind kind, void* raw, void* view) {
  switch (kind) {
    case Kind::Buffer:
      api.wgpuBufferRelease(static_cast<c::Buffer>(raw));
      break;
    case Kind::Texture:
      // The view is null if the texture was created but its default view was not.
      if (view != nullptr) api.wgpuTextureViewRelease(static_cast<c::TextureView>(view));
      api.wgpuTextureRelease(static_cast<c::Texture>(raw));
      break;
    case Kind::ShaderModule:
      api.wgpuShaderModuleRelease(static_cast<c::ShaderModule>(raw));
      break;
    case Kind::BindGroupLayout:
      api.wgpuBindGroupLayoutRelease(static_cast<c::BindGroupLayout>(raw));
      break;
    case Kind::PipelineLayout:
      api.wgpuPipelineLayoutRelease(static_cast<c::PipelineLayout>(raw));
      break;
    case Kind::BindGroup:
      api.wgpuBindGroupRelease(static_cast<c::BindGroup>(raw));
      break;
    case Kind::ComputePipeline:
      api.wgpuComputePipelineRelease(static_cast<c::ComputePipeline>(raw));
      break;
    case Kind::RenderPipeline:
      api.wgpuRenderPipelineRelease(static_cast<c::RenderPipeline>(raw));
      break;
  }
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Buffer: return "buffer";
    case Kind::Texture: return "texture";
    case Kind::ShaderModule: return "shader module";
    case Kind::BindGroupLayout: return "bind group layout";
    case Kind::PipelineLayout: return "pipeline layout";
    case Kind::BindGroup: return "bind group";
    case Kind::ComputePipeline: return "compute pipeline";
    case Kind::RenderPipeline: return "render pipeline";
  }
  // Reached only by a value outside the enumerators, as the switch covers each declared one.
  return "object";
}

}  // namespace

Object::~Object() {
  // Creation failed or was refused before a WebGPU object existed, so there is nothing to give
  // back.
  if (raw == nullptr) return;
  // Only released, never destroyed: a bind group may still hold the object, and WebGPU's own
  // reference counts free it once nothing (including queued GPU work) uses it.
  const c::Api* api = &core->api();
  // Captures copies instead of `this`, because the Object is gone by the time a posted release
  // runs. The api pointer leads into the Library and not into the DeviceCore, so it stays good
  // after the core is destroyed.
  auto release = [api, k = kind, r = raw, v = view] { release_raw(*api, k, r, v); };
  if (core->worker().on_thread()) {
    release();
  } else {
    // Posted before the `core` member is destroyed. If that was the last reference, ~DeviceCore
    // queues its teardown behind this release.
    core->worker().post(release);
  }
}

// ---- DeviceCore

DeviceCore::DeviceCore(const Library& lib, std::string label)
    : lib_(lib), label_(std::move(label)) {}

// Waits for teardown while all members are still alive; only then is worker_ destroyed, first of
// the members because it is declared last.
DeviceCore::~DeviceCore() { worker_.call([this] { teardown(); }); }

// Also cleans up after a start that stopped halfway, hence the null checks: if no adapter was
// found, only the instance is released.
void DeviceCore::teardown() {
  const c::Api& a = api();
  if (queue_ != nullptr) a.wgpuQueueRelease(queue_);
  // Must come before the instance goes: the device-lost callback carries `this` and is delivered
  // by the event processing on the next line, while the core still exists.
  if (device_ != nullptr) a.wgpuDeviceRelease(device_);
  if (instance_ != nullptr) a.wgpuInstanceProcessEvents(instance_);   // delivers the device-lost callback
  if (adapter_ != nullptr) a.wgpuAdapterRelease(adapter_);
  if (instance_ != nullptr) a.wgpuInstanceRelease(instance_);
  queue_ = nullptr;
  device_ = nullptr;
  adapter_ = nullptr;
  instance_ = nullptr;
}

void DeviceCore::on_device_lost(const c::Device*, uint32_t reason, c::StringView message,
                                void* self, void*) {
  // Releasing the device reports it lost as "destroyed": that is our own doing, not a loss.
  if (reason == c::kDeviceLostDestroyed || reason == c::kDeviceLostCallbackCancelled) return;
  auto* core = static_cast<DeviceCore*>(self);
  // Guards lost_ against a concurrent lost(). The message is copied into a string, so nothing
  // refers to the library's text after the callback returns.
  std::lock_guard lock(core->lost_mutex_);
  core->lost_ = fmt::format("GPU device lost: {}", message_of(message));
}

void DeviceCore::on_uncaptured_error(const c::Device*, uint32_t type, c::StringView message,
                                     void* self, void*) {
  // Every call of ours runs inside error scopes, so reaching this is a fault of the layer;
  // say so rather than lose it.
  auto* core = static_cast<DeviceCore*>(self);
  std::fprintf(stderr, "ov_gpu: uncaptured WebGPU error (type %u) on device \"%s\": %s\n", type,
               core->label_.c_str(), message_of(message).c_str());
}

// Blocks the caller until the worker has finished. On failure the handles obtained so far stay in
// the members, and teardown releases them. Failures up to reading the adapter's limits are
// reported as NoAdapter, those of the device request itself as DeviceRequest.
std::optional<DeviceError> DeviceCore::start(const Egl& egl) {
  return worker_.call([&]() -> std::optional<DeviceError> {
    const c::Api& a = api();
    auto no_adapter = [](std::string message) {
      return DeviceError{DeviceError::Kind::NoAdapter, std::move(message)};
    };

    c::InstanceDescriptor instance_desc{};
    // wait() passes a nonzero timeout to wgpuInstanceWaitAny, which WebGPU permits only on an
    // instance created with this capability.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    instance_ = a.wgpuCreateInstance(&instance_desc);
    if (instance_ == nullptr) return no_adapter("the WebGPU instance could not be created");

    // Headless: the OpenGL ES back end on an EGL surfaceless display, compatibility level
    // (the back end offers no core-level adapter), asked for explicitly since the default
    // choice here is the do-nothing Null adapter.
    c::RequestAdapterOptionsGetGLProc gl{};
    gl.chain.sType = c::kSTypeRequestAdapterOptionsGetGLProc;
    gl.getProc = egl.get_proc;
    gl.display = egl.display;
    c::RequestAdapterOptions options{};
    // The chained struct lives on this stack frame, which lasts until the wait below has returned.
    options.nextInChain = &gl.chain;
    options.featureLevel = c::kFeatureLevelCompatibility;
    options.powerPreference = c::kPowerPreferenceHighPerformance;
    options.forceFallbackAdapter = 0;
    options.backendType = c::kBackendOpenGLES;

    struct AdapterReply {
      uint32_t status = 0;
      c::Adapter adapter = nullptr;
      std::string message;
    } adapter_reply;
    c::CallbackInfo<c::RequestAdapterCallback> adapter_cb{};
    // In this mode the callback runs inside wait(), on this thread, so it can write to a local
    // reply without a lock.
    adapter_cb.mode = c::kCallbackModeWaitAnyOnly;
    adapter_cb.userdata1 = &adapter_reply;
    adapter_cb.callback = [](uint32_t status, c::Adapter adapter, c::StringView message, void* r,
                             void*) {
      auto* reply = static_cast<AdapterReply*>(r);
      reply->status = status;
      reply->adapter = adapter;
      reply->message = message_of(message);
    };
    if (auto err = wait(a.wgpuInstanceRequestAdapter(instance_, &options, adapter_cb))) {
      return no_adapter(*err);
    }
    // Stored before the status check, so that teardown releases whatever adapter came back even if
    // the request is then judged a failure.
    adapter_ = adapter_reply.adapter;
    if (adapter_reply.status != c::kRequestAdapterSuccess || adapter_ == nullptr) {
      return no_adapter(adapter_reply.message.empty() ? std::string("no adapter was offered")
                                                      : adapter_reply.message);
    }

    c::AdapterInfo adapter_info{};
    // Descriptive only: if the query fails, the texts stay as they were and start goes on. text_of
    // copies them before the members are freed.
    if (a.wgpuAdapterGetInfo(adapter_, &adapter_info) == c::kStatusSuccess) {
      info_.adapter = text_of(adapter_info.device);
      info_.description = text_of(adapter_info.description);
      a.wgpuAdapterInfoFreeMembers(adapter_info);
    }
    info_.backend = "OpenGL ES";

    // The device gets every limit the adapter offers: on this back end the defaults of
    // compatibility mode are below WebGPU's standard ones (4096 textures, 128 invocations).
    c::LimitsStorage adapter_limits{};
    if (a.wgpuAdapterGetLimits(adapter_, &adapter_limits.limits) != c::kStatusSuccess) {
      return no_adapter("the adapter did not report its limits");
    }

    c::DeviceDescriptor device_desc{};
    device_desc.label = view_of(label_);
    device_desc.requiredLimits = &adapter_limits.limits;
    device_desc.defaultQueue.label = view_of(label_);
    // Such a callback is delivered when events are processed, which pop_scopes and teardown do on
    // the device thread.
    device_desc.deviceLostCallbackInfo.mode = c::kCallbackModeAllowProcessEvents;
    device_desc.deviceLostCallbackInfo.callback = &DeviceCore::on_device_lost;
    device_desc.deviceLostCallbackInfo.userdata1 = this;
    device_desc.uncapturedErrorCallbackInfo.callback = &DeviceCore::on_uncaptured_error;
    device_desc.uncapturedErrorCallbackInfo.userdata1 = this;

    struct DeviceReply {
      uint32_t status = 0;
      c::Device device = nullptr;
      std::string message;
    } device_reply;
    c::CallbackInfo<c::RequestDeviceCallback> device_cb{};
    device_cb.mode = c::kCallbackModeWaitAnyOnly;
    device_cb.userdata1 = &device_reply;
    device_cb.callback = [](uint32_t status, c::Device device, c::StringView message, void* r,
                            void*) {
      auto* reply = static_cast<DeviceReply*>(r);
      reply->status = status;
      reply->device = device;
      reply->message = message_of(message);
    };
    if (auto err = wait(a.wgpuAdapterRequestDevice(adapter_, &device_desc, device_cb))) {
      return DeviceError{DeviceError::Kind::DeviceRequest, *err};
    }
    device_ = device_reply.device;
    if (device_reply.status != c::kRequestDeviceSuccess || device_ == nullptr) {
      return DeviceError{DeviceError::Kind::DeviceRequest,
                         device_reply.message.empty() ? std::string("the device request failed")
                                                      : device_reply.message};
    }
    queue_ = a.wgpuDeviceGetQueue(device_);

    c::LimitsStorage limits{};
    // Read back from the device, so info_ holds the limits actually granted. A failed query leaves
    // the fields at their defaults without failing start.
    if (a.wgpuDeviceGetLimits(device_, &limits.limits) == c::kStatusSuccess) {
      const c::Limits& l = limits.limits;
      info_.max_texture_dimension_2d = l.maxTextureDimension2D;
      info_.max_buffer_size = l.maxBufferSize;
      info_.max_uniform_buffer_binding_size = l.maxUniformBufferBindingSize;
      info_.max_storage_textures_per_shader_stage = l.maxStorageTexturesPerShaderStage;
      info_.max_compute_invocations_per_workgroup = l.maxComputeInvocationsPerWorkgroup;
      info_.max_compute_workgroups_per_dimension = l.maxComputeWorkgroupsPerDimension;
      info_.max_vertex_attributes = l.maxVertexAttributes;
      info_.max_vertex_buffer_array_stride = l.maxVertexBufferArrayStride;
    }
    return std::nullopt;
  });
}

// Loops until the future is marked completed. A timeout, or success without the completed flag,
// means another round; any other status ends the wait with an error text.
std::optional<std::string> DeviceCore::wait(c::Future future) {
  c::FutureWaitInfo info{future, 0};
  for (;;) {
    uint32_t status = api().wgpuInstanceWaitAny(instance_, 1, &info, UINT64_MAX);
    if (status == c::kWaitStatusSuccess && info.completed != 0) return std::nullopt;
    if (status != c::kWaitStatusTimedOut && status != c::kWaitStatusSuccess) {
      return fmt::format("waiting for the GPU failed (status {})", status);
    }
  }
}

// Each scope catches one class of error and scopes form a stack, so the validation scope pushed
// last is popped first.
void DeviceCore::push_scopes() {
  api().wgpuDevicePushErrorScope(device_, c::kErrorFilterInternal);
  api().wgpuDevicePushErrorScope(device_, c::kErrorFilterOutOfMemory);
  api().wgpuDevicePushErrorScope(device_, c::kErrorFilterValidation);
}

// Returns the first problem met in the order validation, out of memory, internal, or nothing if
// the calls went through.
std::optional<std::string> DeviceCore::pop_scopes() {
  struct Reply {
    uint32_t status = 0;
    uint32_t type = 0;
    std::string message;
  };
  std::optional<std::string> first;
  for (int i = 0; i < 3; ++i) {
    Reply reply;
    c::CallbackInfo<c::PopErrorScopeCallback> cb{};
    cb.mode = c::kCallbackModeWaitAnyOnly;
    cb.userdata1 = &reply;
    cb.callback = [](uint32_t status, uint32_t type, c::StringView message, void* r, void*) {
      auto* out = static_cast<Reply*>(r);
      out->status = status;
      out->type = type;
      out->message = message_of(message);
    };
    auto waited = wait(api().wgpuDevicePopErrorScope(device_, cb));
    // Keeps popping after an error was found: the three pops have to match the three pushes, or a
    // leftover scope would swallow errors of later calls.
    if (first) continue;
    if (waited) {
      first = waited;
    } else if (reply.status == c::kPopErrorScopeSuccess && reply.type != c::kErrorTypeNoError) {
      first = reply.message.empty() ? fmt::format("WebGPU error of type {}", reply.type)
                                    : reply.message;
    }
  }
  // A lost device may leave the scopes without an error, so the loss is looked up before success
  // is reported.
  if (!first) {
    api().wgpuInstanceProcessEvents(instance_);   // delivers a pending device-lost callback
    first = lost();
  }
  return first;
}

std::optional<std::string> DeviceCore::lost() const {
  std::lock_guard lock(lost_mutex_);
  return lost_;
}

// Returns a borrowed pointer: no reference is added, so the handle has to stay alive while the
// pointer is in use. `what` opens the error text, for instance "write_buffer: empty buffer
// handle".
std::expected<void*, std::string> DeviceCore::raw_of(const Handle& h, Kind kind,
                                                     std::string_view what, bool view) const {
  const auto& obj = Access::get(h);
  if (!obj) return std::unexpected(fmt::format("{}: empty {} handle", what, kind_name(kind)));
  // Tested before the kind, because a raw object means nothing to a device that did not create it.
  if (obj->core.get() != this) {
    return std::unexpected(fmt::format("{}: {} \"{}\" belongs to another device", what,
                                       kind_name(kind), obj->label));
  }
  if (obj->kind != kind) {
    return std::unexpected(fmt::format("{}: \"{}\" is not a {}", what, obj->label, kind_name(kind)));
  }
  // Asking for the view makes sense for textures alone; other kinds have a null one.
  return view ? obj->view : obj->raw;
}

}  // namespace ov_gpu::detail
