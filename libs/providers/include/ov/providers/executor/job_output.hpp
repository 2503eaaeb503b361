#pragma once
// What a finished generation job leaves in the project.
#include <filesystem>
#include <string>

#include "ov/core/model/media.hpp"
#include "ov/core/sys/unique_fd.hpp"

namespace ov_providers::executor {

struct ProviderJobOutput {
  std::string rel_path;            // "media/generated/<job id>.<ext>", forward slashes
  std::filesystem::path abs_path;  // the project root joined with rel_path
  ov_core::model::MediaKind kind = ov_core::model::MediaKind::Image;
  // The file is whole and synced under its name, and stays locked (see ov/core/sys/owned_temp.hpp)
  // through this descriptor: its owner keeps it until the record that names the file has
  // committed, so that a sweep never takes a result about to be recorded for one that a killed
  // program left. Letting it go earlier leaves the file to the next sweep.
  ov_core::sys::UniqueFd lock;
};

}  // namespace ov_providers::executor
