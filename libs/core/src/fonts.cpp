/*
 * Offers a fixed list of Linux font paths and picks the first path of a given list that is a
 * regular file, so the order of a list is its order of preference.
 */
#include "ov/core/fonts.hpp"

#include <array>
#include <system_error>

namespace ov_core::fonts {

namespace fs = std::filesystem;

std::span<const fs::path> fallback_font_files() {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  static const std::array<fs::path, 7> kFiles{
      fs::path("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"),       // Debian, Ubuntu
      fs::path("/usr/share/fonts/google-droid-sans-fonts/DroidSansFallbackFull.ttf"),  // Fedora
      fs::path("/usr/share/fonts/TTF/DroidSansFallbackFull.ttf"),                  // Arch
      fs::path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
      fs::path("/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc"),
      fs::path("/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc"),
      fs::path("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"),
  };
  return kFiles;
}

fs::path first_existing(std::span<const fs::path> files) {
  for (const fs::path& file : files) {
    // With an error code, a missing or unreadable path counts as false instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return {};
}

}  // namespace ov_core::fonts
