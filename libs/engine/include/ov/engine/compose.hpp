#pragma once
// A frame of the cut made into pixels, one way for every reader: the desktop's viewer, the cut
// export, the frame sheet and the still export. The cut says what the frame is (ov_engine::cut);
// the caller brings the decoded pictures it names (a video frame, a still, a 3D render) at
// whatever size they were decoded; the compositor does the rest, in one order:
//
//   1. each picture fitted into the output size (a still of the cut drifts as its clip goes on),
//      nothing at all being black;
//   2. each picture's grade, with the key of the bands over the frame;
//   3. two pictures mixed, when the frame is part of a fade or a transition;
//   4. the plug-in bands, in clip order, with their stored values;
//   5. what the key left see-through laid over black;
//   6. the titles.
//
// A frame with no grade, no key and no band never reaches the picture engine: its picture is
// only scaled (libswscale) and titled.
//
// The one thing a reader may show that the cut does not say is the grade being previewed on one
// clip (the inspector's sliders while they move).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ov/core/ids.hpp"
#include "ov/engine/cut.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/plugins/registry.hpp"

namespace ov_engine::titles {
class Font;
}

namespace ov_engine::compose {

namespace model = ov_core::model;

// RGBA8 pixels, tightly packed, borrowed.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
  // Holds width x height x 4 bytes at least, and is not empty.
  bool usable() const;
};

// One decoded picture the frame names.
struct Source {
  Image image;
  // A still of the cut, drawn at this zoom (it drifts over its clip); none: fitted as it is.
  std::optional<float> drift;
};

// The pictures of a frame, as the caller decoded them. None: missing (not decoded, failed or
// not in the bin), shown as black.
struct Sources {
  std::optional<Source> picture;  // the frame's picture
  std::optional<Source> other;    // the frame's mix's other picture
  std::optional<Image> scene;     // the render of the frame's 3D clip
};

// The grade previewed on one clip in place of its saved one. With no clip: the picture of a
// frame that is no clip's (a bin item shown on its own) shows it.
struct LiveGrade {
  std::optional<ov_core::ids::ClipId> clip;
  grade::GradeParams grade;
};

struct Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<LiveGrade> live;
  bool bypass_plugins = false;
};

// The picture engine's two calls, behind an interface so tests can count them.
class PictureOps {
 public:
  virtual ~PictureOps() = default;
  virtual EngineResult<std::vector<std::uint8_t>> process(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba,
                                                          const grade::GradeParams& grade,
                                                          const gpu::ChromaKeyParams& key) = 0;
  virtual EngineResult<std::vector<std::uint8_t>> plugins(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba,
                                                          std::span<const gpu::PluginPass> passes, bool bypass,
                                                          float frame_index) = 0;
};

// The real picture engine, at full opacity.
class EnginePictureOps final : public PictureOps {
 public:
  explicit EnginePictureOps(const gpu::PictureEngine& engine) : engine_(engine) {}
  EngineResult<std::vector<std::uint8_t>> process(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba, const grade::GradeParams& grade,
                                                  const gpu::ChromaKeyParams& key) override;
  EngineResult<std::vector<std::uint8_t>> plugins(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba,
                                                  std::span<const gpu::PluginPass> passes, bool bypass,
                                                  float frame_index) override;

 private:
  const gpu::PictureEngine& engine_;
};

// A headless picture engine of its own, made when a frame first asks for its passes: work that
// never needs them (ungraded frames, no bands, no key) never starts the GPU. Without a GPU the
// picture passes through unprocessed, as with no engine at all.
class OnDemandPictureOps final : public PictureOps {
 public:
  OnDemandPictureOps();
  ~OnDemandPictureOps() override;
  EngineResult<std::vector<std::uint8_t>> process(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba, const grade::GradeParams& grade,
                                                  const gpu::ChromaKeyParams& key) override;
  EngineResult<std::vector<std::uint8_t>> plugins(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba,
                                                  std::span<const gpu::PluginPass> passes, bool bypass,
                                                  float frame_index) override;
  // Whether a frame has asked for the engine (it is made, or could not be).
  bool started() const { return tried_; }

 private:
  const gpu::PictureEngine* engine();
  std::unique_ptr<gpu::PictureEngine> engine_;
  bool tried_ = false;
};

// The key a band keeps, as the picture engine takes it (off when the band has none).
gpu::ChromaKeyParams key_params(const std::optional<cut::Key>& key);

// The grade the frame's picture shows: the live grade when it names the picture's clip (or
// names none and the picture is no clip's), else the frame's own.
grade::GradeParams picture_grade(const cut::Frame& frame, const std::optional<LiveGrade>& live);
// The same for the mix's other picture.
grade::GradeParams other_grade(const cut::Frame& frame, const std::optional<LiveGrade>& live);

// The bands of the frame that run: each one's installed plug-in with its stored values (the
// plug-in's defaults for values it does not store). None when bypassed.
std::vector<gpu::PluginPass> band_passes(const cut::Frame& frame, const ov_plugins::PluginRegistry* registry,
                                         bool bypass);

// The key over the frame: that of the last band at the frame that keeps one, unless bypassed.
std::optional<cut::Key> frame_key(const cut::Frame& frame, bool bypass);

// Whether the frame asks nothing of the picture engine: every grade neutral, no key, no band
// that runs.
bool untouched(const cut::Frame& frame, const Settings& settings, const ov_plugins::PluginRegistry* registry);

// Scales `source` to exactly width x height (bilinear, libswscale).
std::vector<std::uint8_t> scale_exact(const Image& source, std::uint32_t width, std::uint32_t height);
// Fits `source` inside width x height keeping its shape, centred on the letterbox colour.
std::vector<std::uint8_t> fit(const Image& source, std::uint32_t width, std::uint32_t height);

// The colour of the bars around a picture of another shape.
inline constexpr std::uint8_t kLetterbox = 5;

class Compositor {
 public:
  // Without `ops` nothing is graded, keyed or run through a band: pictures are fitted, mixed
  // and titled (what a frame with no picture engine shows). Without `registry` no band runs.
  // Titles are drawn with `title_font` when given (null: not drawn), else with the system font.
  Compositor(PictureOps* ops, const ov_plugins::PluginRegistry* registry,
             std::optional<const titles::Font*> title_font = std::nullopt)
      : ops_(ops), registry_(registry), title_font_(title_font) {}

  // Frame `frame` at settings.width x settings.height, opaque RGBA8. Fails only when the picture
  // engine fails to grade (a failing band is left out).
  EngineResult<std::vector<std::uint8_t>> compose(const cut::Frame& frame, const Sources& sources,
                                                  const Settings& settings) const;

 private:
  PictureOps* ops_;
  const ov_plugins::PluginRegistry* registry_;
  std::optional<const titles::Font*> title_font_;
};

}  // namespace ov_engine::compose
