// Loading the WebGPU library and the EGL display that its GL back end draws on.
#pragma once

#include <expected>
#include <string>

#include "webgpu_c.hpp"

namespace ov_gpu::detail {

struct Library {
  std::string path;
  c::Api api;
};

// Loads the library at `path` once per process and resolves every entry point we declare.
// A loaded library stays loaded: Dawn keeps process-wide state that must outlive its devices.
std::expected<const Library*, std::string> load_library(const std::string& path);

// Mesa's surfaceless EGL platform, so devices need neither a window nor a display server.
// Initialised once per process and never terminated: every device of the process shares it.
struct Egl {
  c::GLGetProcAddress get_proc = nullptr;
  void* display = nullptr;
};
std::expected<Egl, std::string> surfaceless_egl();

}  // namespace ov_gpu::detail
