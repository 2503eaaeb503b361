#pragma once
// The sweep, at a project's opening, of what killed programs left in the project's folders.
//
// Every program that writes into a project writes under a temporary name first and holds a
// lock on what it writes (sys::OwnedTemp; an import copy's lock lasts until its record has
// committed). A program killed part way leaves its file with the lock gone; the next program
// to open the project removes it here. Whatever a live writer holds, in any process, stays.
#include <array>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace ov_core::storage {

// The project's folders (relative to the project folder; "." is the folder itself) that
// programs write finished files into through temporaries, under the names of
// sys::OwnedTemp::create_file and create_folder:
//   .                  the project's own files (written whole, then renamed)
//   media/cache        exports of the cut, frame sheets, 3D render views, the export's sound mix
//                      and the preview's mix
//   media/generated    previs exports, stills, media fetched for a provider job
//   media/annotations  the viewer's annotated pictures
//   recipes            the project's own recipes
//   plugins/private    the project's private effects
// `media/imports` is swept on its own terms besides (see below).
inline constexpr std::array<std::string_view, 6> kTemporaryFolders{
    ".", "media/cache", "media/generated", "media/annotations", "recipes", "plugins/private"};

struct SweepCounts {
  // Temporaries removed: owned temporaries of kTemporaryFolders and import copies that never
  // got their name.
  std::size_t temporaries = 0;
  // Named copies in media/imports that nothing named.
  std::size_t unnamed_imports = 0;
};

// Removes, from the project at `root`, every temporary that no live writer holds, and every
// file of `media/imports` that no media item and no import_media history entry (active or
// undone, so that a redo finds it) names and no live writer holds. The names are read through
// a read-only connection of its own, again after a copy's lock is taken (its writer may have
// committed just before letting go); a database that can't be read keeps every named copy.
// Sub-folders and symbolic links are left alone. Touches the disk at length: call it off the
// user-interface thread and without the engine lock. `stop` ends it between entries.
SweepCounts sweep_project_temporaries(const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace ov_core::storage
