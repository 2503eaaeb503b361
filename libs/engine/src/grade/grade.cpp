/*
 * Converts grade parameters to and from JSON and supplies the built-in looks, a table of named
 * parameter sets built through one helper that fixes gamma at 1.
 */
#include "ov/engine/grade.hpp"

namespace ov_engine::grade {

ov_core::json::Value GradeParams::serialize() const { return ov_core::json::to_value(*this); }

// Whatever from_value reports, value or error, goes back to the caller unchanged.
ov_core::json::Result<GradeParams> GradeParams::deserialize(const ov_core::json::Value& value) {
  return ov_core::json::from_value<GradeParams>(value);
}

namespace {

// Gamma stays 1 in each channel, which lets the picture shader take its branch without pow. The
// initializer is positional, with gamma between lift and gain, so its order must follow
// GradeParams.
GradeParams look(float exposure, float contrast, float saturation, float temperature, float tint,
                 Rgb lift, Rgb gain, float vignette) {
  return GradeParams{exposure, contrast, saturation, temperature, tint,
                     lift,     {1.0f, 1.0f, 1.0f}, gain, vignette};
}

}  // namespace

// Builds a fresh vector on each call, in the order listed. In the shader, Golden Hour scales
// linear red by 2^0.12 * (1 + 0.22 * 0.35) * 1.12, about 1.31, and blue by about 0.86; Noir B&W
// has saturation 0, so only luma remains.
std::vector<std::pair<std::string, GradeParams>> builtin_looks() {
  return {
      {"Neutral", look(0.0f, 1.0f, 1.0f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.0f)},
      {"Warm Night", look(-0.1f, 1.15f, 1.05f, 0.14f, 0.0f, {0.0f, 0.01f, 0.03f}, {1.08f, 1.0f, 0.92f}, 0.22f)},
      {"Teal & Orange", look(0.0f, 1.18f, 1.12f, 0.0f, 0.0f, {-0.03f, 0.01f, 0.04f}, {1.1f, 1.02f, 0.9f}, 0.15f)},
      {"Noir B&W", look(0.0f, 1.32f, 0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.3f)},
      {"Bleach Bypass", look(0.0f, 1.28f, 0.52f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.04f, 1.04f, 1.06f}, 0.18f)},
      {"Kodak 2383", look(0.0f, 1.12f, 1.08f, 0.06f, 0.0f, {0.01f, 0.0f, 0.02f}, {1.05f, 1.01f, 0.95f}, 0.0f)},
      {"Fuji Eterna", look(0.0f, 1.04f, 0.92f, 0.0f, -0.05f, {0.0f, 0.02f, 0.02f}, {0.98f, 1.02f, 1.0f}, 0.0f)},
      {"Golden Hour", look(0.12f, 1.08f, 1.14f, 0.22f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.12f, 1.03f, 0.86f}, 0.0f)},
      {"Cold Steel", look(0.0f, 1.16f, 0.78f, -0.18f, 0.0f, {-0.01f, 0.0f, 0.03f}, {0.92f, 0.98f, 1.08f}, 0.0f)},
      {"Neon Dusk", look(0.0f, 1.2f, 1.25f, 0.0f, 0.14f, {0.02f, -0.01f, 0.05f}, {1.05f, 0.96f, 1.1f}, 0.25f)},
      {"Desert Heat", look(0.15f, 1.1f, 1.05f, 0.25f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.14f, 1.05f, 0.85f}, 0.0f)},
      {"Forest Mist", look(0.0f, 0.96f, 0.88f, 0.0f, -0.08f, {0.01f, 0.03f, 0.02f}, {1.0f, 1.0f, 1.0f}, 0.0f)},
      {"Pastel Dream", look(0.18f, 0.88f, 0.85f, 0.0f, 0.0f, {0.04f, 0.03f, 0.05f}, {1.0f, 1.0f, 1.0f}, 0.0f)},
      {"High Key Commercial", look(0.22f, 1.06f, 1.1f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.0f)},
      {"Gritty Documentary", look(0.0f, 1.22f, 0.82f, -0.04f, 0.0f, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.2f)},
  };
}

}  // namespace ov_engine::grade
