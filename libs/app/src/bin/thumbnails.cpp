// Bin thumbnails: pictures only, decoded on the program's thumbnail loader.
#include "ov/app/bin_view.hpp"
#include "ov/core/sys/paths.hpp"

namespace ov_app::bin_view {

using ov_core::model::MediaKind;

// The prefix must stay in front of the path: release_textures gives the loader only that prefix to
// say which textures to drop.
std::string thumbnail_name(const ov_core::model::MediaItem& item) { return std::string(kThumbPrefix) + item.rel_path; }

std::optional<ov_app::ui::TextureInfo> thumbnail_for(canvas_view::ThumbnailLoader& thumbnails,
                                                     const std::filesystem::path& project_root,
                                                     const ov_core::model::MediaItem& item) {
  // Other kinds leave before the loader is asked, so they cause no lookup and no decoding.
  if (item.kind != MediaKind::Image) return std::nullopt;
  return thumbnails
      .get(thumbnail_name(item), MediaKind::Image, kThumbFit,
           [&]() -> std::optional<std::filesystem::path> {
             // A path from the project stays inside the project folder.
             auto file = ov_core::sys::resolve_under(project_root, item.rel_path);
             // A path that does not resolve under the project root gives the loader no file to
             // open.
             if (!file) return std::nullopt;
             return std::move(*file);
           })
      .texture;
}

void release_textures(canvas_view::ThumbnailLoader& thumbnails, ov_app::ui::TextureStore& textures) {
  thumbnails.release(textures, kThumbPrefix);
}

}  // namespace ov_app::bin_view
