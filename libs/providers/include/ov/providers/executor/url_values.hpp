#pragma once
// Putting outside values (model ids, search words, file names) into URLs.
// A value is percent-encoded so it can never add a query, a fragment or another
// parameter to the URL it lands in; a model id or request id that would change the
// path itself (a dot segment; for a model id also "?" or "#") is refused rather than
// repaired.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ov_providers::executor {

// `value` for a query parameter: every byte except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and '/' as %XX.
std::string encode_query_value(std::string_view value);

// `value` as one path segment: every byte except the unreserved characters as
// %XX, '/' included, so it stays one segment.
std::string encode_path_segment(std::string_view value);

// A provider's id of a request (a queue request id, a ComfyUI prompt id) as one path
// segment: encoded as encode_path_segment does, so '/', '?' and '#' stay inside the
// segment. Nothing for "." and "..", which would name another path of the host.
std::optional<std::string> encode_request_id(std::string_view request_id);

// A model id for a URL path or query: '/' separates path segments and stays,
// as do ':' and '@'; every other byte outside the unreserved characters is
// %XX. Refused: '?', '#', a backslash, a control character, or a segment that
// is "." or "..".
std::expected<std::string, std::string> encode_model_path(std::string_view model_id);

// `url_template` with every "{model_path}" replaced by the encoded model id;
// other placeholders stay as they are.
std::expected<std::string, std::string> fill_model_path(std::string_view url_template, std::string_view model_id);

}  // namespace ov_providers::executor
