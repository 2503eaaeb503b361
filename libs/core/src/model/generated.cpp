/*
 * Takes apart the names of generated files: one function extracts the part before the extension,
 * the other recognizes previs videos by their exact pattern.
 */
#include "ov/core/model/generated.hpp"

#include <algorithm>

#include "ov/core/sys/owned_temp.hpp"

namespace ov_core::model {

std::optional<std::string_view> job_of_generated_file(std::string_view name) {
  // Drops the leading dot and the temporary suffix: ".abc.mp4.tmp-1" would become "abc.mp4".
  if (sys::is_owned_temp_name(name)) name = name.substr(1, name.find(".tmp-", 1) - 1);
  const size_t dot = name.rfind('.');
  // Both the stem and the extension must be non-empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(0, dot);
}

bool is_previs_video_name(std::string_view name) {
  constexpr std::string_view kFront = "previs_";
  constexpr std::string_view kBack = ".mp4";
  constexpr size_t kHexDigits = 32;
  // The front, a mode of at least one byte, "_", the digits and the back.
  if (name.size() < kFront.size() + 2 + kHexDigits + kBack.size()) return false;
  if (!name.starts_with(kFront) || !name.ends_with(kBack)) return false;
  const std::string_view tail = name.substr(0, name.size() - kBack.size());
  const std::string_view digits = tail.substr(tail.size() - kHexDigits);
  // The length check above keeps this index past the front's own underscore. Uppercase digits are
  // refused.
  return tail[tail.size() - kHexDigits - 1] == '_' &&
         std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace ov_core::model
