/*
 * Checks the plain data behind the icons: the shapes icon_shapes returns for a given rectangle and
 * the colour icon_button_color picks, with no ImGui frame or drawing. Shapes arrive as a vector of
 * variants, so the tests fetch one by index and expected kind through at, then compare its points
 * through near. The index is part of what is checked: reordering an icon's shapes fails here even
 * if the picture stays the same. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ov/ui/icons.hpp"
#include "ov/ui/theme.hpp"

using namespace ov_app::icons;

namespace {

// Compares each axis on its own with an absolute tolerance, since sums such as 10 + 0.22f * 14 may
// round differently on the two sides.
bool near(ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 1e-4f && std::abs(a.y - b.y) < 1e-4f; }

// The 14 x 14 rectangle icon_button paints into, placed at (10, 20): x0 10, x1 24, y0 20, y1 34,
// centre (17, 27).
const ImVec2 kMin(10, 20), kMax(24, 34);

// The returned reference points into the caller's vector, which is why each block keeps the result
// in a named s.
template <class T>
const T& at(const std::vector<Shape>& shapes, size_t i) {
  EXPECT_LT(i, shapes.size());
  // Records the index before std::get throws std::bad_variant_access on a wrong kind.
  EXPECT_TRUE(std::holds_alternative<T>(shapes[i])) << "shape " << i << " has the wrong kind";
  return std::get<T>(shapes[i]);
}

}  // namespace

TEST(Icons, EveryIconHasShapes) {
  // The cast relies on the icons being numbered from 0 to kIconCount - 1 without gaps.
  for (int i = 0; i < kIconCount; ++i) EXPECT_FALSE(icon_shapes(static_cast<Icon>(i), kMin, kMax).empty()) << i;
  static_assert(sizeof(Icon) == 1);
}

TEST(Icons, ShapesFollowTheTable) {
  {
    auto s = icon_shapes(Icon::Select, kMin, kMax);
    ASSERT_EQ(s.size(), 1u);
    const auto& p = at<PolygonOutline>(s, 0).points;
    ASSERT_EQ(p.size(), 4u);
    // Fractions scale with the 14-unit side: 0.22 * 14 = 3.08 and 0.14 * 14 = 1.96, so this corner
    // is (13.08, 21.96).
    EXPECT_TRUE(near(p[0], ImVec2(10 + 0.22f * 14, 20 + 0.14f * 14)));
    EXPECT_TRUE(near(p[1], ImVec2(10 + 0.22f * 14, 34 - 0.16f * 14)));
    EXPECT_TRUE(near(p[2], ImVec2(10 + 0.48f * 14, 34 - 0.36f * 14)));
    EXPECT_TRUE(near(p[3], ImVec2(24 - 0.16f * 14, 34 - 0.36f * 14)));
  }
  {
    auto s = icon_shapes(Icon::DrawMask, kMin, kMax);
    ASSERT_EQ(s.size(), 2u);
    // Whole-number offsets: 2 in from the top right corner, ending at the centre.
    EXPECT_TRUE(near(at<Line>(s, 0).a, ImVec2(22, 22)));
    EXPECT_TRUE(near(at<Line>(s, 0).b, ImVec2(17, 27)));
    EXPECT_TRUE(near(at<CircleOutline>(s, 1).center, ImVec2(10 + 0.32f * 14, 34 - 0.3f * 14)));
    EXPECT_FLOAT_EQ(at<CircleOutline>(s, 1).radius, 0.2f * 14);
  }
  {
    auto s = icon_shapes(Icon::Crop, kMin, kMax);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_TRUE(near(at<Line>(s, 0).a, ImVec2(13, 20)));
    EXPECT_TRUE(near(at<Line>(s, 3).b, ImVec2(21, 34)));
  }
  {
    auto s = icon_shapes(Icon::ExportStill, kMin, kMax);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(near(at<RectOutline>(s, 0).min, ImVec2(11, 23)));
    EXPECT_TRUE(near(at<RectOutline>(s, 0).max, ImVec2(23, 33)));
    EXPECT_FLOAT_EQ(at<RectOutline>(s, 0).rounding, 2.0f);
    // The circle sits midway between the frame's top 23 and bottom 33, one below the rectangle's
    // own centre.
    EXPECT_TRUE(near(at<CircleOutline>(s, 1).center, ImVec2(17, 28)));
    EXPECT_FLOAT_EQ(at<CircleOutline>(s, 1).radius, 0.2f * 14);
  }
  {
    auto s = icon_shapes(Icon::Play, kMin, kMax);
    ASSERT_EQ(s.size(), 1u);
    const auto& t = at<TriangleFilled>(s, 0);
    EXPECT_TRUE(near(t.a, ImVec2(10 + 0.25f * 14, 20 + 0.14f * 14)));
    EXPECT_TRUE(near(t.b, ImVec2(24 - 0.14f * 14, 27)));
    EXPECT_TRUE(near(t.c, ImVec2(10 + 0.25f * 14, 34 - 0.14f * 14)));
  }
  {
    auto s = icon_shapes(Icon::Pause, kMin, kMax);
    ASSERT_EQ(s.size(), 2u);
    const float b = 0.22f * 14;  // 3.08 > 2.5
    // The left bar runs from x 12.8 to 15.88 and the right one starts at 18.12, leaving a gap of
    // 2.24.
    EXPECT_TRUE(near(at<RectFilled>(s, 0).max, ImVec2(10 + 0.2f * 14 + b, 34 - 0.16f * 14)));
    EXPECT_TRUE(near(at<RectFilled>(s, 1).min, ImVec2(24 - 0.2f * 14 - b, 20 + 0.16f * 14)));
    EXPECT_FLOAT_EQ(at<RectFilled>(s, 1).rounding, 1.0f);
  }
  {
    auto s = icon_shapes(Icon::FillPanel, kMin, kMax);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_TRUE(near(at<Line>(s, 2).a, ImVec2(18, 26)));
    EXPECT_TRUE(near(at<Line>(s, 5).a, ImVec2(16, 28)));
    EXPECT_TRUE(near(at<Line>(s, 5).b, ImVec2(11.5f, 32.5f)));
  }
  {
    auto s = icon_shapes(Icon::Eye, kMin, kMax);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_FLOAT_EQ(at<CircleOutline>(s, 0).radius, 0.22f * 14);
    EXPECT_TRUE(near(at<Line>(s, 4).a, ImVec2(17, 31.5f)));
  }
  {
    auto s = icon_shapes(Icon::Cube, kMin, kMax);
    ASSERT_EQ(s.size(), 4u);
    const float m = 0.36f * 14;
    EXPECT_TRUE(near(at<RectOutline>(s, 0).min, ImVec2(17 - m, 27 - m)));
    EXPECT_FLOAT_EQ(at<RectOutline>(s, 0).rounding, 1.5f);
    EXPECT_TRUE(near(at<Line>(s, 3).b, ImVec2(17, 27 + m)));
  }
  {
    auto s = icon_shapes(Icon::Speaker, kMin, kMax);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_TRUE(near(at<RectFilled>(s, 0).min, ImVec2(12, 24.5f)));
    EXPECT_FLOAT_EQ(at<RectFilled>(s, 0).rounding, 0.0f);
    EXPECT_TRUE(near(at<Line>(s, 3).b, ImVec2(20, 32)));
  }
  {
    auto s = icon_shapes(Icon::MusicNote, kMin, kMax);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(near(at<CircleFilled>(s, 2).center, ImVec2(15, 31)));
    EXPECT_FLOAT_EQ(at<CircleFilled>(s, 2).radius, 2.3f);
  }
  {
    auto s = icon_shapes(Icon::Back, kMin, kMax);
    ASSERT_EQ(s.size(), 2u);
    // Both outer ends lie 4.5 from the centre line y = 27, so the two strokes mirror each other.
    EXPECT_TRUE(near(at<Line>(s, 0).a, ImVec2(19.5f, 22.5f)));
    EXPECT_TRUE(near(at<Line>(s, 1).b, ImVec2(19.5f, 31.5f)));
  }
  {
    auto s = icon_shapes(Icon::JumpToStart, kMin, kMax);
    // The tips mirror around the centre x = 17: 14 points left, 20 points right.
    EXPECT_TRUE(near(at<TriangleFilled>(s, 1).b, ImVec2(14, 27)));
    auto f = icon_shapes(Icon::StepForward, kMin, kMax);
    EXPECT_TRUE(near(at<TriangleFilled>(f, 1).b, ImVec2(20, 27)));
  }
}

TEST(Icons, PauseBarsNeverNarrowerThanTwoAndAHalf) {
  // The sizes straddle the point where 0.22 * size passes 2.5, about 11.36: 11 gives 2.42 and
  // needs the minimum, 11.4 gives 2.508 and does not.
  for (float size : {2.0f, 6.0f, 11.0f, 11.4f, 40.0f}) {
    auto s = icon_shapes(Icon::Pause, ImVec2(0, 0), ImVec2(size, size));
    for (size_t i = 0; i < 2; ++i) {
      const auto& r = std::get<RectFilled>(s[i]);
      // The small slack absorbs rounding from subtracting two float edges.
      EXPECT_GE(r.max.x - r.min.x, 2.5f - 1e-5f) << size;
    }
  }
}

TEST(Icons, ButtonColours) {
  namespace theme = ov_app::theme;
  EXPECT_EQ(icon_button_color(true, false), theme::COLOR_ACCENT);
  // With both flags set the first one wins; the second matters only when the first is false.
  EXPECT_EQ(icon_button_color(true, true), theme::COLOR_ACCENT);
  EXPECT_EQ(icon_button_color(false, true), theme::COLOR_TEXT);
  EXPECT_EQ(icon_button_color(false, false), theme::COLOR_TEXT_DIM);
}
