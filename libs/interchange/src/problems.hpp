#pragma once
// What the readers share: the list of problems a refusal names, a rate as an editor writes it,
// and the letters a reel name keeps.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ov/core/model/timeline.hpp"

namespace ov_interchange::detail {

// A refusal lists every problem; past this many, it says how many more there are (a broken
// file of a million clips would otherwise make a refusal of megabytes).
inline constexpr size_t kProblemsListed = 500;

struct Problems {
  std::vector<std::string> list;
  size_t more = 0;

  void add(std::string text) {
    if (list.size() < kProblemsListed) list.push_back(std::move(text));
    else ++more;
  }
  bool empty() const { return list.empty(); }
  std::vector<std::string> take() {
    if (more > 0) list.push_back(fmt::format("and {} more problems", more));
    more = 0;
    return std::move(list);
  }
};

// The rate as the decimal number an editor types and a reader is given: 24, 25, 23.976,
// 29.97, 59.94 (n x 1000/1001 to two decimals, three for 23.976).
double nominal_fps(ov_core::model::FrameRate rate);

// A name as a reel holds it: letters and digits upper-cased and underscores, others dropped;
// "AX" when nothing is left.
std::string reel_of_name(std::string_view name);

// The frame number whose timecode is one hour: drop-frame counts skip 108 numbers an hour at
// 29.97 (216 at 59.94).
int64_t one_hour(ov_core::model::FrameRate rate);

}  // namespace ov_interchange::detail
