#pragma once
// What a package save or unpack writes before the result takes its name, and how what a killed
// one left is found again.
//
// A save writes into one hidden folder beside the package (the database's copy, the archive and
// the ZIP writer's own temporary inside it), an unpack into one hidden folder beside its
// destination; each is an OwnedTemp, locked by its writer for as long as the operation runs. Their
// names end in ".ov-part" so that a sweep of the person's own folder takes nothing of another
// program's.
//
// The folder a save or unpack writes into is also noted, while it runs, in a notes folder of the
// program's own (the desktop's settings folder), so that the next start knows where a killed one
// wrote and sweeps there:
//
//     auto note = note_unfinished(notes, package.parent_path());   // held for the whole save
//     ...export_project_package(...)...
//
//     sweep_unfinished(notes);                                      // at start, off the UI thread
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ov/core/sys/owned_temp.hpp"

namespace ov_app::package {

// A new locked temporary folder beside `final_path`, named for it, with the ".ov-part" ending.
std::expected<ov_core::sys::OwnedTemp, std::error_code> make_package_temp_folder(const std::filesystem::path& final_path);

// Whether `name` is one make_package_temp_folder makes.
bool is_package_temp_name(std::string_view name);

// Removes the temporaries of saves and unpacks in `folder` that no live writer holds.
std::size_t sweep_package_temporaries(const std::filesystem::path& folder);

// Notes in `notes` that a save or unpack writes into `folder`; the note is removed when the
// returned object goes, and left for sweep_unfinished when the writer is killed.
std::expected<ov_core::sys::OwnedTemp, std::error_code> note_unfinished(const std::filesystem::path& notes,
                                                                         const std::filesystem::path& folder);

// For each note in `notes` that no live writer holds: sweeps the package temporaries of the folder
// it names, then removes it. Returns how many temporaries it removed.
std::size_t sweep_unfinished(const std::filesystem::path& notes);

}  // namespace ov_app::package
