#pragma once
// Names for the cases of parameterised tests, so that result lines read "Suite/Test/no_params"
// instead of the raw bytes GoogleTest prints for a case it can't print.
#include <string>
#include <string_view>

namespace ov_testing {

// `text` with each run of characters other than ASCII letters and digits turned into one '_'
// (a test name may hold nothing else), none at either end; "empty" when nothing is left.
inline std::string param_name(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
  }
  return out.empty() ? "empty" : out;
}

}  // namespace ov_testing
