#pragma once
#include <string_view>

namespace ov_engine::gpu {

// The WGSL of the unified picture shader (module "ov_unified_picture_shader"): bindings
// src_tex, dst_tex and the FrameUniforms block `u`, entry point `main`, 8 x 8 workgroups.
extern const std::string_view kUnifiedPictureWgsl;

}  // namespace ov_engine::gpu
