#pragma once
// File URLs as OpenTimelineIO and FCP 7 XML name media: "file://" + the absolute path with
// every byte outside the unreserved set and "/" percent-encoded.
#include <optional>
#include <string>
#include <string_view>

namespace ov_interchange::detail {

std::string file_url(std::string_view absolute_path);
// The path a reference names: a file: URL decoded ("file:///a%20b" and "file://localhost/a"
// give "/a b" and "/a"), any other text as it is. None for a URL of another scheme or
// host, or one that decodes to a NUL byte or bad escapes.
std::optional<std::string> path_of_reference(std::string_view reference);

}  // namespace ov_interchange::detail
