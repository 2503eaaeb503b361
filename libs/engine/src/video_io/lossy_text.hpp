#pragma once
#include <string>
#include <string_view>

namespace ov_engine::video_io {

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ov_engine::video_io
