#pragma once
// The sweep, at a project's opening, of what killed programs left in the project's folders.
//
// Every program that writes into a project writes under a temporary name first and holds a
// lock on what it writes (sys::OwnedTemp). A file that a record is to name keeps its lock, under
// its name, until the record has committed (an import copy, a job's result, a previs video). A
// program killed part way leaves its file with the lock gone; the next program to open the
// project removes it here. Whatever a live writer holds, in any process, stays.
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
// `media/imports` is swept on its own terms besides, and so are the named files of
// `media/generated` that recorded writers make (see below).
inline constexpr std::array<std::string_view, 6> kTemporaryFolders{
    ".", "media/cache", "media/generated", "media/annotations", "recipes", "plugins/private"};

struct SweepCounts {
  // Temporaries removed: owned temporaries of kTemporaryFolders and import copies that never
  // got their name.
  std::size_t temporaries = 0;
  // Named copies in media/imports that nothing named.
  std::size_t unnamed_imports = 0;
  // Job results and previs videos in media/generated that no record named.
  std::size_t unnamed_generated = 0;
};


// Removes, from the project at `root`, every temporary that no live writer holds, and every
// file of `media/imports` that no media item and no import_media history entry (active or
// undone, so that a redo finds it) names and no live writer holds.
//
// In `media/generated` it removes, when no live writer holds them, the files that recorded
// writers make (ov/core/model/generated.hpp) and that no media item names: previs videos, and
// the results of jobs that are
// over or cannot be resumed. What a job that can still be resumed (left "running" with its
// provider's request id and status URL) left there, named or temporary, stays for the run that
// resumes it, which adopts a whole result or removes it. No history entry names a file of this
// folder. Other files there (the person's own stills, say) are never the sweep's.
//
// The names are read through a read-only connection of its own, again after a file's lock is
// taken (its writer may have committed just before letting go); a database that can't be read
// keeps every named file. Sub-folders and symbolic links are left alone. Touches the disk at
// length: call it off the user-interface thread and without the engine lock. `stop` ends it
// between entries.
SweepCounts sweep_project_temporaries(const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace ov_core::storage
