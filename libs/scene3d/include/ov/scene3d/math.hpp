#pragma once
// Small vector and matrix types of the 3D previs: metres, y up, 32-bit floats throughout.
#include <array>
#include <string_view>
#include <tuple>

#include "ov/core/json.hpp"

namespace ov_3d::math {

struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend bool operator==(const Vec3&, const Vec3&) = default;

  static constexpr std::string_view json_name = "Vec3";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("x", &Vec3::x), field("y", &Vec3::y), field("z", &Vec3::z)};
  }
};

float dot(Vec3 a, Vec3 b);
Vec3 cross(Vec3 a, Vec3 b);
// v / |v|, or (0, 1, 0) when |v| is not above 0.000001, so degenerate input stays finite.
Vec3 normalize_or_up(Vec3 v);

// Sixteen floats, four columns of four, column after column (the layout a shader reads).
// A matrix maps a point p, taken as the column (p, 1), to M x (p, 1).
struct Mat4 {
  std::array<std::array<float, 4>, 4> cols{};  // cols[column][row]

  // Right-handed view matrix: the camera sits at `eye` and looks along its -z towards `target`.
  static Mat4 look_at_rh(Vec3 eye, Vec3 target, Vec3 up);
  // The product a x b (b is applied first).
  static Mat4 mul(const Mat4& a, const Mat4& b);

  friend bool operator==(const Mat4&, const Mat4&) = default;
};

}  // namespace ov_3d::math
