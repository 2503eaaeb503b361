#include <gtest/gtest.h>

#include <cmath>

#include "ov/scene3d/math.hpp"

using ov_3d::math::Mat4;
using ov_3d::math::Vec3;

namespace {

// M x (p, 1), the first three rows.
Vec3 apply(const Mat4& m, Vec3 p) {
  float v[3];
  for (size_t r = 0; r < 3; ++r) v[r] = m.cols[0][r] * p.x + m.cols[1][r] * p.y + m.cols[2][r] * p.z + m.cols[3][r];
  return {v[0], v[1], v[2]};
}

void expect_near(Vec3 a, Vec3 b, const char* what) {
  EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
  EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
  EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

}  // namespace

TEST(Mat4Test, LookAtPutsTargetOnNegativeZ) {
  Mat4 v = Mat4::look_at_rh({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  Mat4 expected;
  expected.cols = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, -5, 1}}};
  EXPECT_EQ(v, expected);

  Vec3 eye{3, 2, -1};
  Vec3 target{-1, 1, 4};
  Mat4 m = Mat4::look_at_rh(eye, target, {0, 1, 0});
  expect_near(apply(m, eye), {0, 0, 0}, "eye at the origin");
  float d = std::sqrt(16.0f + 1.0f + 25.0f);
  expect_near(apply(m, target), {0, 0, -d}, "target straight ahead");
  // A point straight above the eye stays in the view's y-z plane, above the axis.
  Vec3 above = apply(m, eye + Vec3{0, 1, 0});
  EXPECT_NEAR(above.x, 0.0f, 1e-5f);
  EXPECT_GT(above.y, 0.0f);
}

TEST(Mat4Test, DegenerateInputStaysFinite) {
  const Vec3 eyes_targets[][2] = {{{1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {0, 5, 0}}, {{0, 0, 0}, {0, -5, 0}}};
  for (const auto& et : eyes_targets) {
    Mat4 m = Mat4::look_at_rh(et[0], et[1], {0, 1, 0});
    for (const auto& col : m.cols)
      for (float x : col) EXPECT_TRUE(std::isfinite(x));
  }
  // Coincident points: f and s both fall back to (0, 1, 0), so u = s x f = 0.
  Mat4 m = Mat4::look_at_rh({1, 2, 3}, {1, 2, 3}, {0, 1, 0});
  EXPECT_EQ(m.cols[0], (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(m.cols[1], (std::array<float, 4>{1, 0, -1, 0}));
  EXPECT_EQ(m.cols[3], (std::array<float, 4>{-2, 0, 2, 1}));
}

TEST(Mat4Test, MulAppliesRightOperandFirst) {
  Mat4 a;  // translate by (1, 2, 3)
  a.cols = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}}};
  Mat4 b;  // scale x by 2, swap nothing
  b.cols = {{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  expect_near(apply(Mat4::mul(a, b), {1, 1, 1}), {3, 3, 4}, "scale then translate");
  expect_near(apply(Mat4::mul(b, a), {1, 1, 1}), {4, 3, 4}, "translate then scale");
  Mat4 c;
  for (size_t j = 0; j < 4; ++j)
    for (size_t r = 0; r < 4; ++r) c.cols[j][r] = static_cast<float>(j * 4 + r + 1);
  Mat4 p = Mat4::mul(c, c);
  // Row 0 of c is (1, 5, 9, 13); column 0 of c is (1, 2, 3, 4): 1 + 10 + 27 + 52.
  EXPECT_EQ(p.cols[0][0], 90.0f);
  // Row 3 of c is (4, 8, 12, 16); column 2 of c is (9, 10, 11, 12): 36 + 80 + 132 + 192.
  EXPECT_EQ(p.cols[2][3], 440.0f);
}
