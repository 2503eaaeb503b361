/*
 * Chooses which WebGPU shared library to use, opens it and fills a table of its function pointers,
 * and separately brings up an EGL display that needs no window. load_library takes its path as an
 * argument, so it does not depend on library_path having run. Both loaders keep their results in
 * function-local statics and hold a mutex for the whole load, so threads that race wait for one
 * load and then share it. Failures come back as text and are not remembered, so a later call tries
 * again.
 */
#include "library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/gpu/gpu.hpp"

#ifndef OV_WEBGPU_DEFAULT_LIB
#error "OV_WEBGPU_DEFAULT_LIB must name the default WebGPU library path"
#endif

namespace ov_gpu {

// The environment variable wins and is returned as it stands, with no check that the file exists.
// An empty value counts as unset.
std::string library_path() {
  const char* env = std::getenv("OV_WEBGPU_LIB");
  if (env != nullptr && *env != '\0') return env;
  // An installed program keeps its copy in lib/orvane beside bin; the build's own copy is for
  // programs run from the build tree only, so an installed one never loads it.
  const std::filesystem::path build_default(OV_WEBGPU_DEFAULT_LIB);
  // Only the file name of the build default is reused: /b/out/libx.so is looked for as
  // lib/orvane/libx.so.
  if (auto installed = ov_core::sys::installed_path(std::filesystem::path("lib") / "orvane" / build_default.filename()))
    return installed->string();
  return build_default.string();
}

namespace detail {

namespace {

// dlerror clears its message when read, so this works once per failure. The copy keeps the text
// past later dl calls.
std::string dl_error_text() {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

}  // namespace

std::expected<const Library*, std::string> load_library(const std::string& path) {
  static std::mutex mutex;
  // Keyed by the path text, so two spellings of one file get two entries. Entries are never
  // erased, which keeps the returned pointers valid.
  static std::map<std::string, std::unique_ptr<Library>> loaded;

  if (path.empty()) return std::unexpected(std::string("no WebGPU library path is configured"));
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

  // Drops any stale message, so that the text reported below belongs to this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("cannot load the WebGPU library: {}", dl_error_text()));
  }
  auto lib = std::make_unique<Library>();
  lib->path = path;
  std::string missing;
// Each entry is looked up even after a failure, but only the first missing name is kept for the
// message.
#define OV_GPU_RESOLVE(name, ret, args)                                              \
  lib->api.name = reinterpret_cast<decltype(lib->api.name)>(dlsym(handle, #name));   \
  if (lib->api.name == nullptr && missing.empty()) missing = #name;
  OV_GPU_FUNCTIONS(OV_GPU_RESOLVE)
#undef OV_GPU_RESOLVE
  if (!missing.empty()) {
    // Not unloaded: its initialisers have run, and unloading Dawn is not something it supports.
    return std::unexpected(
        fmt::format("the WebGPU library {} has no function {}", path, missing));
  }
  // Taken before the move, which leaves lib null.
  const Library* result = lib.get();
  loaded.emplace(path, std::move(lib));
  return result;
}

std::expected<Egl, std::string> surfaceless_egl() {
  using GetPlatformDisplay = void* (*)(uint32_t platform, void* native, const intptr_t* attribs);
  using Initialize = uint32_t (*)(void* display, int32_t* major, int32_t* minor);
  using GetError = int32_t (*)();
  constexpr uint32_t kPlatformSurfacelessMesa = 0x31DD;

  static std::mutex mutex;
  static std::optional<Egl> ready;
  std::lock_guard lock(mutex);
  if (ready) return *ready;

  dlerror();
  void* handle = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("cannot load EGL: {}", dl_error_text()));
  }
  // Only this symbol comes from dlsym. The rest go through it, since extension functions need not
  // be exported.
  auto get_proc = reinterpret_cast<c::GLGetProcAddress>(dlsym(handle, "eglGetProcAddress"));
  if (get_proc == nullptr) return std::unexpected(std::string("EGL has no eglGetProcAddress"));
  auto get_display = reinterpret_cast<GetPlatformDisplay>(get_proc("eglGetPlatformDisplayEXT"));
  auto initialize = reinterpret_cast<Initialize>(get_proc("eglInitialize"));
  auto get_error = reinterpret_cast<GetError>(get_proc("eglGetError"));
  if (get_display == nullptr || initialize == nullptr || get_error == nullptr) {
    return std::unexpected(std::string("EGL lacks platform displays"));
  }
  void* display = get_display(kPlatformSurfacelessMesa, nullptr, nullptr);
  if (display == nullptr) {
    return std::unexpected(fmt::format("EGL has no surfaceless display (error {:#x})",
                                       static_cast<uint32_t>(get_error())));
  }
  int32_t major = 0;
  int32_t minor = 0;
  if (initialize(display, &major, &minor) == 0) {
    return std::unexpected(fmt::format("EGL initialisation failed (error {:#x})",
                                       static_cast<uint32_t>(get_error())));
  }
  // Stored only after initialisation succeeded, so a half-made display is never handed out.
  ready = Egl{get_proc, display};
  return *ready;
}

}  // namespace detail
}  // namespace ov_gpu
