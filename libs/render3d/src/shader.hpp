#pragma once
#include <string_view>

namespace ov_3d::renderer::detail {

// The one WGSL module of the renderer: entry points vs_main and fs_main, the uniform block at
// group 0, binding 0, and the five looks chosen by the pass number in params.x.
extern const std::string_view kShaderWgsl;

}  // namespace ov_3d::renderer::detail
