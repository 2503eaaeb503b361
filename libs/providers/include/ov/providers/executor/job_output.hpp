#pragma once
// What a finished generation job leaves in the project.
#include <filesystem>
#include <string>

#include "ov/core/model/media.hpp"

namespace ov_providers::executor {

struct ProviderJobOutput {
  std::string rel_path;            // "media/generated/<job id>.<ext>", forward slashes
  std::filesystem::path abs_path;  // the project root joined with rel_path
  ov_core::model::MediaKind kind = ov_core::model::MediaKind::Image;

  friend bool operator==(const ProviderJobOutput&, const ProviderJobOutput&) = default;
};

}  // namespace ov_providers::executor
