// Bin thumbnails: pictures only, made on the UI thread the first time a card needs one.
#include <system_error>

#include "ov/app/bin_view.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/engine/image.hpp"

namespace ov_app::bin_view {

namespace image = ov_engine::image;
using ov_core::model::MediaKind;

std::optional<ov_app::ui::TextureInfo> load_thumb(ov_app::ui::TextureStore& textures, const std::filesystem::path& file,
                                                  std::string_view name, uint64_t max_pixels) {
  // The header first: a huge picture (or a forged header) must not make us decode gigabytes.
  auto size = image::read_dimensions(file);
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  if (uint64_t{size->width} * uint64_t{size->height} > max_pixels) return std::nullopt;
  auto decoded = image::decode_file(file);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  // The decoder reads the content: a file whose pixels disagree with its header is refused too.
  if (uint64_t{decoded->width} * uint64_t{decoded->height} > max_pixels) return std::nullopt;
  // Only ever scaled down: a small picture is shown as it is.
  if (decoded->width > kThumbMaxWidth || decoded->height > kThumbMaxHeight)
    *decoded = image::resize_to_fit(decoded->view(), kThumbMaxWidth, kThumbMaxHeight);
  auto tex = textures.upload(name, decoded->width, decoded->height, decoded->pixels);
  if (!tex) return std::nullopt;
  return *tex;
}

namespace {

std::optional<std::filesystem::file_time_type> modified_at(const std::filesystem::path& file) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::optional<ov_app::ui::TextureInfo> thumbnail_for(BinState& state, ov_app::ui::TextureStore& textures,
                                                     const std::filesystem::path& project_root,
                                                     const ov_core::model::MediaItem& item) {
  if (auto it = state.thumbnails.find(item.rel_path); it != state.thumbnails.end()) return it->second;
  if (item.kind != MediaKind::Image) return std::nullopt;
  // A path from the project stays inside the project folder.
  auto file = ov_core::sys::resolve_under(project_root, item.rel_path);
  if (!file) {
    state.failed_thumbnails[item.rel_path] = std::nullopt;
    return std::nullopt;
  }
  const auto mtime = modified_at(*file);
  if (auto f = state.failed_thumbnails.find(item.rel_path); f != state.failed_thumbnails.end() && f->second == mtime)
    return std::nullopt;
  auto tex = load_thumb(textures, *file, "bin_thumb_" + item.rel_path);
  if (!tex) {
    state.failed_thumbnails[item.rel_path] = mtime;
    return std::nullopt;
  }
  state.failed_thumbnails.erase(item.rel_path);
  state.thumbnails[item.rel_path] = *tex;
  return tex;
}

void release_textures(BinState& state, ov_app::ui::TextureStore& textures) {
  for (const auto& [rel_path, tex] : state.thumbnails) textures.remove("bin_thumb_" + rel_path);
  state.thumbnails.clear();
}

}  // namespace ov_app::bin_view
