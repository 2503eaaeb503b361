// Which rows of a long list are in view, from the rows' tops.
#include <vector>

#include <gtest/gtest.h>

#include "ov/ui/rows_in_view.hpp"

namespace {

using ov_app::ui::RowRange;
using ov_app::ui::rows_overlapping;

// The expected ranges are half-open: the first row in view and one past the last. Both edges are
// strict, so a row that only touches the view is out.
TEST(RowsInView, RowsOverlappingTheView) {
  // Rows of heights 10, 30, 5, 20: tops 0, 10, 40, 45, and the end at 65.
  const std::vector<float> tops = {0.0f, 10.0f, 40.0f, 45.0f, 65.0f};
  struct Case {
    const char* what;
    float top;
    float bottom;
    // For the view 15 to 41, row 1 (10 to 40) and row 2 (from 40) overlap, giving {1, 3}.
    RowRange want;
  } cases[] = {
      {"the whole list", 0.0f, 100.0f, {0, 4}},
      {"the view starts inside a row", 15.0f, 41.0f, {1, 3}},
      {"a row ending at the view's top is out", 10.0f, 20.0f, {1, 2}},
      {"a row starting at the view's bottom is out", 0.0f, 40.0f, {0, 2}},
      {"the last row only", 50.0f, 60.0f, {3, 4}},
      {"above the list", -50.0f, -10.0f, {0, 0}},
      {"a view reaching into the list from above", -50.0f, 5.0f, {0, 1}},
      {"below the list", 65.0f, 90.0f, {4, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_overlapping(tops, c.top, c.bottom), c.want) << c.what;

  // The last entry is the list's end, not a row, so one entry means no rows.
  EXPECT_EQ(rows_overlapping(std::vector<float>{0.0f}, 0.0f, 100.0f), RowRange{}) << "no rows";
  EXPECT_EQ(rows_overlapping(std::vector<float>{}, 0.0f, 100.0f), RowRange{}) << "nothing at all";
}

}  // namespace
