#pragma once
// A clip's colour grade: the fifteen numbers the picture shader applies after the chroma key,
// with its JSON form (a clip keeps it as free JSON) and the ready-made looks of the grade panel.
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"

namespace ov_engine::grade {

using Rgb = std::array<float, 3>;   // red, green, blue

struct GradeParams {
  float exposure = 0.0f;     // stops: linear colour times 2^exposure
  float contrast = 1.0f;     // slope around linear middle grey 0.18
  float saturation = 1.0f;   // 0 grey, 1 unchanged, above 1 stronger
  float temperature = 0.0f;  // positive warms (red up, blue down)
  float tint = 0.0f;         // positive takes green away
  Rgb lift{0.0f, 0.0f, 0.0f};
  Rgb gamma{1.0f, 1.0f, 1.0f};
  Rgb gain{1.0f, 1.0f, 1.0f};
  float vignette = 0.0f;     // corner darkening; up to 0.001 it is off

  // The grade as a free JSON value: keys sorted, floats widened to 64 bits, a value that is
  // not finite as null.
  ov_core::json::Value serialize() const;
  // Reads a grade from a JSON value: an object (a key left out takes its neutral value, others
  // are ignored) or an array of nine elements in field order.
  static ov_core::json::Result<GradeParams> deserialize(const ov_core::json::Value& value);

  friend bool operator==(const GradeParams&, const GradeParams&) = default;

  static constexpr std::string_view json_name = "GradeParams";
  static auto json_fields() {
    using ov_core::json::field_default;
    return std::tuple{field_default("exposure", &GradeParams::exposure, [] { return 0.0f; }),
                      field_default("contrast", &GradeParams::contrast, [] { return 1.0f; }),
                      field_default("saturation", &GradeParams::saturation, [] { return 1.0f; }),
                      field_default("temperature", &GradeParams::temperature, [] { return 0.0f; }),
                      field_default("tint", &GradeParams::tint, [] { return 0.0f; }),
                      field_default("lift", &GradeParams::lift, [] { return Rgb{0.0f, 0.0f, 0.0f}; }),
                      field_default("gamma", &GradeParams::gamma, [] { return Rgb{1.0f, 1.0f, 1.0f}; }),
                      field_default("gain", &GradeParams::gain, [] { return Rgb{1.0f, 1.0f, 1.0f}; }),
                      field_default("vignette", &GradeParams::vignette, [] { return 0.0f; })};
  }
};

// The fifteen named looks, "Neutral" first (equal to a default GradeParams).
std::vector<std::pair<std::string, GradeParams>> builtin_looks();

}  // namespace ov_engine::grade

namespace ov_engine {
using grade::GradeParams;
}  // namespace ov_engine
