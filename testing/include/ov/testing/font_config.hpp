#pragma once
// A fontconfig configuration of a test's own: one folder holding copies of the given font files
// under other names (so no path the programs know names them), and a cache folder beside it.
// Fontconfig scans the folder when the configuration is loaded; one font takes milliseconds.
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>

namespace ov_testing {

// Korean letters come from the Nanum fonts (Debian's fonts-nanum).
inline const std::filesystem::path kHangulFont = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";

// Writes `dir`/fonts.conf with `dir`/fonts holding each (source file, new name); returns the
// configuration's path. A source that doesn't exist is left out.
inline std::filesystem::path write_font_config(
    const std::filesystem::path& dir,
    std::span<const std::pair<std::filesystem::path, std::string>> fonts) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "fonts");
  for (const auto& [source, name] : fonts) {
    std::error_code ec;
    fs::copy_file(source, dir / "fonts" / name, fs::copy_options::overwrite_existing, ec);
  }
  const fs::path conf = dir / "fonts.conf";
  std::ofstream out(conf, std::ios::trunc);
  out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
      << "  <dir>" << (dir / "fonts").string() << "</dir>\n"
      << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
  return conf;
}

}  // namespace ov_testing
