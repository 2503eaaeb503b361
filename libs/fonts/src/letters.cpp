#include "ov/fonts/letters.hpp"

#include <fontconfig/fontconfig.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace ov_fonts {
namespace {

// Frees a fontconfig object when the scope ends.
template <typename T, void (*Destroy)(T*)>
struct FcOwned {
  T* p = nullptr;
  explicit FcOwned(T* v) : p(v) {}
  ~FcOwned() {
    if (p != nullptr) Destroy(p);
  }
  FcOwned(const FcOwned&) = delete;
  FcOwned& operator=(const FcOwned&) = delete;
};
using OwnedPattern = FcOwned<FcPattern, FcPatternDestroy>;
using OwnedCharSet = FcOwned<FcCharSet, FcCharSetDestroy>;
using OwnedFontSet = FcOwned<FcFontSet, FcFontSetDestroy>;

// Outlines both rasterisers read; fontconfig also lists bitmap, Type 1 and other formats.
bool readable_outlines(FcPattern* font) {
  FcBool scalable = FcFalse;
  if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable != FcTrue) return false;
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
  const char* f = reinterpret_cast<const char*>(format);
  return std::strcmp(f, "TrueType") == 0 || std::strcmp(f, "CFF") == 0;
}

// Each face's letters, read once from the file itself (it need not be one fontconfig lists).
class FaceLetters {
 public:
  FaceLetters() = default;
  ~FaceLetters() {
    for (auto& [face, charset] : charsets_) {
      if (charset != nullptr) FcCharSetDestroy(charset);
    }
  }
  FaceLetters(const FaceLetters&) = delete;
  FaceLetters& operator=(const FaceLetters&) = delete;

  // The caller serialises.
  bool holds(const Face& face, char32_t c) {
    auto it = charsets_.find(face);
    if (it == charsets_.end()) it = charsets_.emplace(face, read_charset(face)).first;
    return it->second != nullptr && FcCharSetHasChar(it->second, static_cast<FcChar32>(c));
  }

 private:
  static FcCharSet* read_charset(const Face& face) {
    int count = 0;
    OwnedPattern query(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(face.file.c_str()), face.index, nullptr, &count));
    if (query.p == nullptr) return nullptr;
    FcCharSet* letters = nullptr;
    if (FcPatternGetCharSet(query.p, FC_CHARSET, 0, &letters) != FcResultMatch) return nullptr;
    return FcCharSetCopy(letters);
  }

  std::map<Face, FcCharSet*> charsets_;
};

class FontconfigFinder final : public Finder {
 public:
  // The configuration is loaded on the first question: a program that never meets a letter
  // its fonts lack never pays for reading the font lists.
  explicit FontconfigFinder(std::function<FcConfig*()> load) : load_(std::move(load)) {}
  ~FontconfigFinder() override {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }
  FontconfigFinder(const FontconfigFinder&) = delete;
  FontconfigFinder& operator=(const FontconfigFinder&) = delete;

  std::optional<Face> find(char32_t c) override {
    std::lock_guard lock(mutex_);
    if (load_) {
      config_ = load_();
      load_ = nullptr;
    }
    if (config_ == nullptr) return std::nullopt;
    OwnedPattern pattern(FcPatternCreate());
    OwnedCharSet wanted(FcCharSetCreate());
    if (pattern.p == nullptr || wanted.p == nullptr) return std::nullopt;
    FcCharSetAddChar(wanted.p, static_cast<FcChar32>(c));
    FcPatternAddCharSet(pattern.p, FC_CHARSET, wanted.p);
    FcPatternAddBool(pattern.p, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config_, pattern.p, FcMatchPattern);
    FcDefaultSubstitute(pattern.p);
    FcResult result = FcResultNoMatch;
    // The sort ranks fonts holding more of the pattern's letters first, yet it still lists
    // those that hold none: each candidate's own letters decide.
    OwnedFontSet sorted(FcFontSort(config_, pattern.p, FcFalse, nullptr, &result));
    if (sorted.p == nullptr) return std::nullopt;
    for (int i = 0; i < sorted.p->nfont; ++i) {
      FcPattern* font = sorted.p->fonts[i];
      FcCharSet* letters = nullptr;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &letters) != FcResultMatch ||
          !FcCharSetHasChar(letters, static_cast<FcChar32>(c)) || !readable_outlines(font))
        continue;
      FcChar8* file = nullptr;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
      int index = 0;
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      // The high bits number a variable font's named instances; the face is the low part.
      return Face{reinterpret_cast<const char*>(file), index & 0xFFFF};
    }
    return std::nullopt;
  }

  bool holds(const Face& face, char32_t c) override {
    std::lock_guard lock(mutex_);
    return letters_.holds(face, c);
  }

 private:
  // Fontconfig's objects are not to be shared between threads unguarded.
  std::mutex mutex_;
  std::function<FcConfig*()> load_;
  FcConfig* config_ = nullptr;
  FaceLetters letters_;
};

class TableFinder final : public Finder {
 public:
  explicit TableFinder(std::map<char32_t, Face> faces) : faces_(std::move(faces)) {}

  std::optional<Face> find(char32_t c) override {
    auto it = faces_.find(c);
    if (it == faces_.end()) return std::nullopt;
    return it->second;
  }

  bool holds(const Face& face, char32_t c) override {
    std::lock_guard lock(mutex_);
    return letters_.holds(face, c);
  }

 private:
  const std::map<char32_t, Face> faces_;
  std::mutex mutex_;
  FaceLetters letters_;
};

}  // namespace

std::unique_ptr<Finder> fontconfig_finder() {
  // A configuration of our own rather than the library's global one: nothing else in the
  // process can replace or destroy it under us.
  return std::make_unique<FontconfigFinder>([] { return FcInitLoadConfigAndFonts(); });
}

std::unique_ptr<Finder> fontconfig_finder(const std::filesystem::path& config_file) {
  return std::make_unique<FontconfigFinder>([config_file]() -> FcConfig* {
    FcConfig* config = FcConfigCreate();
    if (config != nullptr &&
        (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(config_file.c_str()), FcTrue) ||
         !FcConfigBuildFonts(config))) {
      FcConfigDestroy(config);
      config = nullptr;
    }
    return config;
  });
}

std::unique_ptr<Finder> table_finder(std::map<char32_t, Face> faces) {
  return std::make_unique<TableFinder>(std::move(faces));
}

LetterFonts::LetterFonts(std::unique_ptr<Finder> finder) : finder_(std::move(finder)) {}

std::optional<Face> LetterFonts::face_for(char32_t c) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(c);
  if (it == answers_.end()) it = answers_.emplace(c, finder_->find(c)).first;
  return it->second;
}

bool LetterFonts::holds(const Face& face, char32_t c) {
  std::lock_guard lock(mutex_);
  return finder_->holds(face, c);
}

LetterFonts& system_letters() {
  // Never destroyed: titles may still be drawn on other threads while the process ends.
  static LetterFonts* const letters = new LetterFonts(fontconfig_finder());
  return *letters;
}

}  // namespace ov_fonts
