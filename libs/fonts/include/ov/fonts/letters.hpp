#pragma once
// Which installed font holds a letter the program's own fonts lack. The system's font
// configuration (fontconfig) answers; each letter is asked about once per process and the
// answer, found or not, is kept, so a text drawn every frame costs nothing after its first.
#include <compare>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ov_fonts {

// One face of a font file; a collection (.ttc) holds several, numbered from 0.
struct Face {
  std::filesystem::path file;
  int index = 0;
  auto operator<=>(const Face&) const = default;
  bool operator==(const Face&) const = default;
};

// One question to the system at a time, nothing remembered.
class Finder {
 public:
  virtual ~Finder() = default;
  // An installed scalable font holding `c`, in the system's order of preference.
  virtual std::optional<Face> find(char32_t c) = 0;
  // Whether the face holds `c` (false when the file can't be read as a font). A face is read
  // once and its letters kept.
  virtual bool holds(const Face& face, char32_t c) = 0;
};

// Fontconfig with the configuration it reads by default (FONTCONFIG_FILE when set), or with the
// given configuration file. Only fonts FreeType and the toolkit's rasteriser both read
// (TrueType and CFF outlines) are answered.
std::unique_ptr<Finder> fontconfig_finder();
std::unique_ptr<Finder> fontconfig_finder(const std::filesystem::path& config_file);
// Answers from a fixed table of letters and faces, whatever the system has installed: a
// render farm's node draws a title with the fonts the delivering machine chose for it.
std::unique_ptr<Finder> table_finder(std::map<char32_t, Face> faces);

// A finder's answers kept per letter. Any thread may ask.
class LetterFonts {
 public:
  explicit LetterFonts(std::unique_ptr<Finder> finder);

  // The face that holds `c`; nothing when no installed font does.
  std::optional<Face> face_for(char32_t c);
  // Whether `face` holds `c`.
  bool holds(const Face& face, char32_t c);

 private:
  std::mutex mutex_;
  std::unique_ptr<Finder> finder_;
  std::unordered_map<char32_t, std::optional<Face>> answers_;
};

// The process's lookup over the system's configuration, made on first use and kept until exit.
LetterFonts& system_letters();

}  // namespace ov_fonts
