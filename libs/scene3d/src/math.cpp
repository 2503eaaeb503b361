/*
 * Vector helpers and column-stored 4x4 matrices, cols[column][row], for right-handed views.
 */
#include "ov/scene3d/math.hpp"

#include <cmath>

namespace ov_3d::math {

float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 normalize_or_up(Vec3 v) {
  float len = std::sqrt(dot(v, v));
  if (len > 0.000001f) return {v.x / len, v.y / len, v.z / len};
  return {0.0f, 1.0f, 0.0f};
}

Mat4 Mat4::look_at_rh(Vec3 eye, Vec3 target, Vec3 up) {
  Vec3 f = normalize_or_up(target - eye);
  Vec3 s = normalize_or_up(cross(f, up));
  Vec3 u = cross(s, f);
  Mat4 m;
  m.cols[0] = {s.x, u.x, -f.x, 0.0f};
  m.cols[1] = {s.y, u.y, -f.y, 0.0f};
  m.cols[2] = {s.z, u.z, -f.z, 0.0f};
  // Subtracts the eye along each axis, so the eye itself maps to the origin and a point ahead of
  // it gets a negative z.
  m.cols[3] = {-dot(s, eye), -dot(u, eye), dot(f, eye), 1.0f};
  return m;
}

// Applied to a column vector, the product does b first, then a.
Mat4 Mat4::mul(const Mat4& a, const Mat4& b) {
  Mat4 m;
  for (size_t j = 0; j < 4; ++j)
    for (size_t r = 0; r < 4; ++r)
      m.cols[j][r] = a.cols[0][r] * b.cols[j][0] + a.cols[1][r] * b.cols[j][1] + a.cols[2][r] * b.cols[j][2] +
                     a.cols[3][r] * b.cols[j][3];
  return m;
}

}  // namespace ov_3d::math
