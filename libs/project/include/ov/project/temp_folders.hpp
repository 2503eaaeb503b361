#pragma once
// The project's folders (relative to the project folder) that the programs write finished files
// into through temporaries of their own (sys::OwnedTemp, named by create_file), so that the sweep
// at a project's opening looks there for what a killed writer left:
//   media/cache        exports of the cut, frame sheets, 3D render views, the export's sound mix
//                      and the preview's mix
//   media/generated    previs exports, stills, media fetched for a provider job
//   media/annotations  the viewer's annotated pictures
//   recipes            the project's own recipes
//   plugins/private    the project's private effects
// (media/imports has a sweep of its own.)
#include <array>
#include <string_view>

namespace ov_core::storage {

inline constexpr std::array<std::string_view, 5> kWrittenFileFolders{"media/cache", "media/generated",
                                                                     "media/annotations", "recipes",
                                                                     "plugins/private"};

}  // namespace ov_core::storage
