#pragma once
// The copy of an outside media file into the project's `media/imports` folder, so that the
// project stays self-contained and the bin refers to every medium by a project-relative path.
#include <filesystem>
#include <string>

#include "ov/core/error.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

// Copies the regular file at `source` into `<root>/media/imports` and returns the copy's path
// relative to the project folder ("media/imports/<name>"). The file keeps its name unless that
// name is taken; then it becomes `<stem>_<8 hex digits>[.<extension>]`. An existing file is
// never overwritten. The copy is a copy-on-write clone where the file system allows it, a byte
// copy otherwise.
//
// Errors: NotFound "Source media not found: {source}" when the source cannot be reached;
// Validation "Invalid source file name" for a path without a usable UTF-8 file name;
// Validation "Source media is not a regular file: {source}" for a folder, device, FIFO or
// socket; Io when the folder cannot be made or the copy fails.
CoreResult<std::string> copy_into_imports(const ProjectStore& store, const std::filesystem::path& source);

namespace detail {
// The same copy with the cloning program named, so that tests can make the clone fail and
// see the byte copy take over.
CoreResult<std::string> copy_into_imports_with(const std::filesystem::path& root, const std::filesystem::path& source,
                                               const std::string& cp_program);
}  // namespace detail

}  // namespace ov_core::storage
