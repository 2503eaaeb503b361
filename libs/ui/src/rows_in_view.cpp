#include "ov/ui/rows_in_view.hpp"

#include <algorithm>

namespace ov_app::ui {

RowRange rows_overlapping(std::span<const float> tops, float view_top, float view_bottom) {
  if (tops.size() < 2) return {};
  const std::size_t rows = tops.size() - 1;
  // The last row that starts at or above the view's top, or the first row.
  std::size_t first = static_cast<std::size_t>(std::upper_bound(tops.begin(), tops.end() - 1, view_top) - tops.begin());
  first = first > 0 ? first - 1 : 0;
  // A row that ends at or above the view's top is out of it (the view lies below the list).
  if (tops[first + 1] <= view_top) return {rows, rows};
  std::size_t end = first;
  while (end < rows && tops[end] < view_bottom) ++end;
  return {first, end};
}

}  // namespace ov_app::ui
