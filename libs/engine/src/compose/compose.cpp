/*
 * Turns one described frame of a cut into RGBA8 pixels at the output size. The main picture and a
 * transition's other picture are each fitted to that size, then graded and keyed apart. They are
 * mixed, dimmed, run through the plug-in bands, flattened over black where needed, and titled
 * last. The helpers that choose grades, the key and passes also serve the test for whether a frame
 * is left alone, so both give the same answer. Between frames only a scaler for each thread and an
 * engine made on first demand are kept.
 */
#include "ov/engine/compose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "ov/engine/image.hpp"
#include "ov/engine/titles.hpp"
#include "ov/engine/video_io/stills.hpp"

namespace ov_engine::compose {

namespace {

using Pixels = std::vector<std::uint8_t>;

Pixels black(std::uint32_t width, std::uint32_t height) {
  Pixels out(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

// The pointer is borrowed from the picture, so it lasts no longer than the clip there. A clip
// without a picture is still found, which lets a live grade match it by id; a media picture may
// carry a null clip.
const model::Clip* clip_of(const cut::Picture& picture) {
  if (const auto* media = std::get_if<cut::MediaPicture>(&picture)) return media->clip;
  if (const auto* none = std::get_if<cut::NoPicture>(&picture)) return none->clip;
  return nullptr;
}

// A grade previewed live in place of `saved` on the picture of `picture`.
grade::GradeParams grade_of(const cut::Picture& picture, const grade::GradeParams& saved,
                            const std::optional<LiveGrade>& live) {
  if (!live) return saved;
  const model::Clip* clip = clip_of(picture);
  // With a clip named, only that clip takes the live grade. In a transition the main and the other
  // picture are tested separately, so one may show the live grade while the other keeps its saved
  // one.
  if (live->clip) return clip != nullptr && clip->id == *live->clip ? live->grade : saved;
  // A picture that is no clip's: a bin item shown on its own.
  return clip == nullptr && std::holds_alternative<cut::MediaPicture>(picture) ? live->grade : saved;
}

// One picture of the frame at the output size, before its grade: a media picture from its
// source, a 3D clip's render where no picture track gives one, black for the rest.
Pixels picture_pixels(const cut::Picture& picture, const std::optional<Source>& source, const std::optional<Image>& scene,
                      std::uint32_t width, std::uint32_t height) {
  // A media picture without a usable source ends in black here and does not fall through to the 3D
  // render below.
  if (std::holds_alternative<cut::MediaPicture>(picture)) {
    if (!source || !source->image.usable()) return black(width, height);
    if (source->drift) {
      const Image& im = source->image;
      // The still owns its pixels, so they are copied out of the borrowed span. The length comes
      // from the size, because a usable image may carry more bytes than its size needs.
      const image::RgbaImage still{im.width, im.height,
                                   Pixels(im.rgba.begin(), im.rgba.begin() + static_cast<std::ptrdiff_t>(
                                                                                 std::size_t{im.width} * im.height * 4))};
      return video_io::render_still_ken_burns_rgba8(still, width, height, *source->drift, 0.0f);
    }
    return fit(source->image, width, height);
  }
  // Only the empty alternative lets the render through; a clip that gives no picture stays black
  // even when a render is at hand.
  if (std::holds_alternative<std::monostate>(picture) && scene && scene->usable()) return fit(*scene, width, height);
  return black(width, height);
}

// Compares with a default-built grade: equality is what lets a frame skip the picture ops.
bool neutral(const grade::GradeParams& g) { return g == grade::GradeParams{}; }

// a x (1 - t) + b x t, rounded, in place in `a`.
void mix_into(Pixels& a, const Pixels& b, float t) {
  const float s = std::clamp(t, 0.0f, 1.0f);
  // Weights in 1/65536 that add up to exactly 65536, so equal pixels stay as they are. At t =
  // 0.25, wb is 16384 and wa 49152: 100 mixed with 200 gives 125. The largest sum, 255 x 65536 +
  // 32768, fits in 32 bits. Alpha is mixed like the colours.
  const auto wb = static_cast<std::uint32_t>(std::lround(s * 65536.0f));
  const std::uint32_t wa = 65536 - wb;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    a[i] = static_cast<std::uint8_t>((a[i] * wa + b[i] * wb + 32768) >> 16);
}

// The picture at `level` against black (alpha kept).
void toward_black(Pixels& p, float level) {
  // The same fixed-point scale as the mix: level 0.5 gives 32768, and a value of 201 becomes 101,
  // the half rounded up.
  const auto w = static_cast<std::uint32_t>(std::lround(std::clamp(level, 0.0f, 1.0f) * 65536.0f));
  for (std::size_t i = 0; i + 3 < p.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((p[i + c] * w + 32768) >> 16);
}

// What a key left see-through shows: black behind it.
void over_black(Pixels& p) {
  for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
    const std::uint32_t alpha = p[i + 3];
    if (alpha == 255) continue;
    // Colour is taken as not yet multiplied by alpha. Adding 127 rounds to the nearest: 200 at
    // alpha 128 gives 25727 / 255 = 100.
    for (std::size_t c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((p[i + c] * alpha + 127) / 255);
    p[i + 3] = 255;
  }
}

}  // namespace

bool Image::usable() const {
  if (width == 0 || height == 0) return false;
  auto len = image::rgba8_len(width, height);
  // A longer buffer is accepted too, so code that reads the image must take its length from width
  // and height, not from the span.
  return len && rgba.size() >= *len;
}

EngineResult<std::vector<std::uint8_t>> EnginePictureOps::process(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba,
                                                                  const grade::GradeParams& grade,
                                                                  const gpu::ChromaKeyParams& key) {
  return engine_.process_frame_rgba8(width, height, rgba, grade, key, 1.0f);
}

EngineResult<std::vector<std::uint8_t>> EnginePictureOps::plugins(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba,
                                                                  std::span<const gpu::PluginPass> passes, bool bypass,
                                                                  float frame_index) {
  return engine_.apply_plugin_stack_rgba8(width, height, rgba, passes, bypass, frame_index);
}

OnDemandPictureOps::OnDemandPictureOps() = default;
OnDemandPictureOps::~OnDemandPictureOps() = default;

// One attempt is made, on the first call. The flag is set before the attempt, so a failure is
// remembered and later frames get null at once instead of trying again. Nothing here locks.
const gpu::PictureEngine* OnDemandPictureOps::engine() {
  if (!tried_) {
    tried_ = true;
    if (auto made = gpu::PictureEngine::new_headless()) engine_ = std::make_unique<gpu::PictureEngine>(std::move(*made));
  }
  return engine_.get();
}

EngineResult<std::vector<std::uint8_t>> OnDemandPictureOps::process(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    const grade::GradeParams& grade,
                                                                    const gpu::ChromaKeyParams& key) {
  const gpu::PictureEngine* e = engine();
  // Without an engine the input comes back as a success: the caller sees an ungraded, unkeyed
  // picture and no error.
  if (e == nullptr) return std::vector<std::uint8_t>(rgba.begin(), rgba.end());
  return e->process_frame_rgba8(width, height, rgba, grade, key, 1.0f);
}

EngineResult<std::vector<std::uint8_t>> OnDemandPictureOps::plugins(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    std::span<const gpu::PluginPass> passes,
                                                                    bool bypass, float frame_index) {
  const gpu::PictureEngine* e = engine();
  if (e == nullptr) return std::vector<std::uint8_t>(rgba.begin(), rgba.end());
  return e->apply_plugin_stack_rgba8(width, height, rgba, passes, bypass, frame_index);
}

gpu::ChromaKeyParams key_params(const std::optional<cut::Key>& key) {
  gpu::ChromaKeyParams out;
  // A missing key still fills in default values, with enabled off, so a grade can run through the
  // same call without keying.
  const cut::Key k = key.value_or(cut::Key{});
  out.color = k.color;
  out.tolerance = k.tolerance;
  out.softness = k.softness;
  out.spill = k.spill;
  out.enabled = key.has_value();
  return out;
}

grade::GradeParams picture_grade(const cut::Frame& frame, const std::optional<LiveGrade>& live) {
  return grade_of(frame.picture, frame.grade, live);
}

grade::GradeParams other_grade(const cut::Frame& frame, const std::optional<LiveGrade>& live) {
  // Without a transition the default grade is returned, which counts as neutral.
  if (!frame.mix) return {};
  return grade_of(frame.mix->other, frame.mix->other_grade, live);
}

// Passes keep the order of the frame's bands. Bands whose plug-in is not in the registry are
// dropped, so they neither run nor count as touching the frame.
std::vector<gpu::PluginPass> band_passes(const cut::Frame& frame, const ov_plugins::PluginRegistry* registry,
                                         bool bypass) {
  std::vector<gpu::PluginPass> passes;
  if (bypass || registry == nullptr) return passes;
  for (const cut::PluginBand& band : frame.bands) {
    // An empty id (the bare "plugin:") is never an installed plug-in, whatever a pack holds.
    if (band.plugin_id.empty()) continue;
    const ov_plugins::PluginManifest* manifest = registry->get(band.plugin_id);
    if (manifest == nullptr) continue;
    ov_plugins::ParamValues values = manifest->default_params();
    // The manifest decides which parameters exist: a band's value replaces the default of the same
    // name, and a name the manifest lacks is ignored.
    for (auto& [key, value] : values) {
      if (auto it = band.values.find(key); it != band.values.end()) value = it->second;
    }
    passes.push_back({*manifest, std::move(values)});
  }
  return passes;
}

std::optional<cut::Key> frame_key(const cut::Frame& frame, bool bypass) {
  if (bypass) return std::nullopt;
  std::optional<cut::Key> key;
  // Of several bands with a key the last one wins; keys are not combined.
  for (const cut::PluginBand& band : frame.bands) {
    if (band.key) key = band.key;
  }
  return key;
}

// Looks at grades, key and plug-in bands only. Titles, the mix amount and the fade level are for
// the caller to check, and a transition's other grade counts even when its amount is 0.
bool untouched(const cut::Frame& frame, const Settings& settings, const ov_plugins::PluginRegistry* registry) {
  return neutral(picture_grade(frame, settings.live)) && (!frame.mix || neutral(other_grade(frame, settings.live))) &&
         !frame_key(frame, settings.bypass_plugins) && band_passes(frame, registry, settings.bypass_plugins).empty();
}

std::vector<std::uint8_t> scale_exact(const Image& source, std::uint32_t width, std::uint32_t height) {
  // A side of 0 is raised to 1, so a request for 0 x 90 returns 1 x 90 black pixels, 360 bytes.
  if (!source.usable() || width == 0 || height == 0) return black(std::max(width, 1u), std::max(height, 1u));
  const std::size_t out_len = std::size_t{width} * height * 4;
  if (source.width == width && source.height == height)
    return Pixels(source.rgba.begin(), source.rgba.begin() + static_cast<std::ptrdiff_t>(out_len));
  // One scaler a thread, kept while the sizes stay the same (a cut's frames mostly share theirs).
  struct Scaler {
    SwsContext* context = nullptr;
    ~Scaler() { sws_freeContext(context); }
  };
  // A scaling context must not be used by two threads at once, hence one for each thread, freed
  // when the thread ends.
  thread_local Scaler scaler;
  SwsContext*& context = scaler.context;
  // When the sizes differ from the last call, the old context is freed and another returned, so
  // the result must be stored back: the reference does this, and the former pointer is dead.
  context = sws_getCachedContext(context, static_cast<int>(source.width), static_cast<int>(source.height),
                                 AV_PIX_FMT_RGBA, static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_RGBA,
                                 SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  Pixels out(out_len);
  // The stored null is harmless: the next call starts from it and builds a new context.
  if (context == nullptr) return black(width, height);
  // Packed RGBA uses a single plane, so only the first pointer and stride are set.
  const std::uint8_t* src[4] = {source.rgba.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(source.width * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(width * 4), 0, 0, 0};
  sws_scale(context, src, src_stride, 0, static_cast<int>(source.height), dst, dst_stride);
  return out;
}

std::vector<std::uint8_t> fit(const Image& source, std::uint32_t width, std::uint32_t height) {
  if (!source.usable()) return black(width, height);
  // The largest size of the source's shape inside the box, rounded to whole pixels.
  const double sx = static_cast<double>(width) / source.width;
  const double sy = static_cast<double>(height) / source.height;
  std::uint32_t w = width;
  std::uint32_t h = height;
  // The tighter axis sets the scale. For 1920 x 800 in 1280 x 720, sx is 0.667 and sy 0.9, so the
  // width stays 1280 and the height is 533. The lower bound of 1 keeps a very thin source from
  // rounding away to nothing.
  if (sx < sy) h = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(source.height * sx)), 1, height);
  else if (sy < sx) w = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(source.width * sy)), 1, width);
  if (w == width && h == height) return scale_exact(source, width, height);
  const Pixels inner = scale_exact(source, w, h);
  Pixels out(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = out[i + 1] = out[i + 2] = kLetterbox;
    out[i + 3] = 255;
  }
  // Halving rounds down, so an odd spare pixel goes to the right or the bottom: 720 - 533 leaves
  // 187 rows, 93 above and 94 below.
  const std::uint32_t x0 = (width - w) / 2;
  const std::uint32_t y0 = (height - h) / 2;
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + (std::size_t{y0 + y} * width + x0) * 4, inner.data() + std::size_t{y} * w * 4,
                std::size_t{w} * 4);
  return out;
}

EngineResult<std::vector<std::uint8_t>> Compositor::compose(const cut::Frame& frame, const Sources& sources,
                                                            const Settings& settings) const {
  const std::uint32_t w = std::max(settings.width, 1u);
  const std::uint32_t h = std::max(settings.height, 1u);
  // One key serves the whole frame: both pictures of a transition are keyed with it before they
  // are mixed.
  const std::optional<cut::Key> key = frame_key(frame, settings.bypass_plugins);
  const gpu::ChromaKeyParams key_in = key_params(key);

  // Each picture at the output size, graded (and keyed) on its own.
  auto graded = [&](const cut::Picture& picture, const std::optional<Source>& source,
                    const grade::GradeParams& grade) -> EngineResult<Pixels> {
    Pixels pixels = picture_pixels(picture, source, sources.scene, w, h);
    // A key forces the pass even under a neutral grade. With no ops, neither grade nor key is
    // applied.
    if (ops_ == nullptr || (neutral(grade) && !key)) return pixels;
    return ops_->process(w, h, pixels, grade, key_in);
  };
  auto out = graded(frame.picture, sources.picture, picture_grade(frame, settings.live));
  if (!out) return out;
  Pixels pixels = std::move(*out);
  // The other picture is fetched and graded only when it shows, so a transition that merely dims
  // costs no second pass.
  if (frame.mix && frame.mix->amount > 0.0f) {
    auto other = graded(frame.mix->other, sources.other, other_grade(frame, settings.live));
    if (!other) return other;
    mix_into(pixels, *other, frame.mix->amount);
  }
  // Dimming follows the mix, so it acts on the blend, and comes before the bands, which therefore
  // see the dimmed picture.
  if (frame.mix && frame.mix->level < 1.0f) toward_black(pixels, frame.mix->level);

  bool see_through = ops_ != nullptr && key.has_value();
  if (ops_ != nullptr) {
    const std::vector<gpu::PluginPass> passes = band_passes(frame, registry_, settings.bypass_plugins);
    // Bypass has already emptied this list, which is why the call below passes false for it.
    if (!passes.empty()) {
      // A band that fails is left out: the picture goes on without it.
      if (auto banded = ops_->plugins(w, h, pixels, passes, false, static_cast<float>(frame.frame))) {
        pixels = std::move(*banded);
        see_through = true;
      }
    }
  }
  // Flattening comes before the titles so that text is drawn on opaque pixels and is not itself
  // scaled by the alpha of a keyed area.
  if (see_through) over_black(pixels);
  // Titles are drawn in list order, a later one over an earlier, and are not changed by grade,
  // fade or plug-ins.
  for (const cut::Title& title : frame.titles) {
    if (title_font_) titles::draw_title_overlay_with(*title_font_, pixels, w, h, title.text, title.opacity);
    else titles::draw_title_overlay(pixels, w, h, title.text, title.opacity);
  }
  return pixels;
}

}  // namespace ov_engine::compose
