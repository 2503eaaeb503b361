// The device behind ov_gpu::Device: its thread, its WebGPU objects and the helpers that run
// on that thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "library.hpp"
#include "ov/gpu/gpu.hpp"
#include "webgpu_c.hpp"

namespace ov_gpu::detail {

// A queue of tasks run one by one on one thread. Held apart from the device so the thread can
// finish its loop even when the device object is destroyed from inside a task.
class Worker {
 public:
  Worker();
  ~Worker();   // stops after the tasks already posted; joins, or detaches when called on the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> task);
  bool on_thread() const { return std::this_thread::get_id() == id_; }

  // Runs f on the thread and returns its result (exceptions travel too); directly when
  // already on the thread.
  template <class F>
  std::invoke_result_t<F&> call(F&& f) {
    if (on_thread()) return f();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::ref(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  std::shared_ptr<Mailbox> box_;
  std::thread thread_;
  std::thread::id id_;
};

enum class Kind : int {
  Buffer,
  Texture,
  ShaderModule,
  BindGroupLayout,
  PipelineLayout,
  BindGroup,
  ComputePipeline,
  RenderPipeline
};

// One WebGPU object and what we remember of it. Its release runs on the device thread.
struct Object {
  std::shared_ptr<DeviceCore> core;
  Kind kind;
  void* raw = nullptr;
  void* view = nullptr;   // textures: the default view
  std::string label;
  uint64_t size = 0;      // buffers
  uint64_t usage = 0;     // buffers and textures
  uint32_t width = 0;     // textures
  uint32_t height = 0;
  uint32_t format = 0;
  uint32_t samples = 1;

  Object(std::shared_ptr<DeviceCore> c, Kind k, std::string l)
      : core(std::move(c)), kind(k), label(std::move(l)) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();
};

struct Access {
  static const std::shared_ptr<Object>& get(const Handle& h) { return h.obj_; }
  template <class H>
  static H make(std::shared_ptr<Object> obj) {
    return H(std::move(obj));
  }
};

inline c::StringView view_of(std::string_view s) { return c::StringView{s.data(), s.size()}; }
// Strings from the library may lack a terminating NUL: the length is what counts.
inline std::string text_of(c::StringView s) {
  if (s.data == nullptr) return {};
  if (s.length == c::kStrlen) return std::string(s.data);
  return std::string(s.data, s.length);
}

// An error text from the library without its trailing blank lines.
inline std::string message_of(c::StringView s) {
  std::string text = text_of(s);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

class DeviceCore {
 public:
  DeviceCore(const Library& lib, std::string label);
  ~DeviceCore();
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  // Instance, adapter, device and queue, made on the device thread.
  std::optional<DeviceError> start(const Egl& egl);

  Worker& worker() { return worker_; }
  const c::Api& api() const { return lib_.api; }
  c::Device device() const { return device_; }
  c::Queue queue() const { return queue_; }
  const DeviceInfo& info() const { return info_; }
  const std::string& label() const { return label_; }

  // The remaining helpers run on the device thread only.

  // Blocks until the future's callback has run; an error text when waiting itself failed.
  std::optional<std::string> wait(c::Future future);
  // Validation, out-of-memory and internal errors of the calls between push and pop.
  void push_scopes();
  std::optional<std::string> pop_scopes();
  // The device was lost for a reason other than its own release.
  std::optional<std::string> lost() const;

  // The raw object of a handle, or a text saying why it cannot be used on this device.
  std::expected<void*, std::string> raw_of(const Handle& h, Kind kind, std::string_view what,
                                           bool view = false) const;

 private:
  static void on_device_lost(const c::Device*, uint32_t reason, c::StringView message,
                             void* self, void*);
  static void on_uncaptured_error(const c::Device*, uint32_t type, c::StringView message,
                                  void* self, void*);
  void teardown();

  const Library& lib_;
  std::string label_;
  c::Instance instance_ = nullptr;
  c::Adapter adapter_ = nullptr;
  c::Device device_ = nullptr;
  c::Queue queue_ = nullptr;
  DeviceInfo info_;
  mutable std::mutex lost_mutex_;
  std::optional<std::string> lost_;
  Worker worker_;   // last member: its thread stops before the rest goes away
};

}  // namespace ov_gpu::detail
