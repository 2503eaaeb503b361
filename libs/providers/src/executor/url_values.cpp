/*
 * Turns ids and values into text that can stand in a URL without changing its structure. The
 * encoders share percent_encode, which keeps the unreserved characters and those its caller
 * allows. Encoding leaves dots alone, so request ids and model ids are also tested for "." and
 * ".." before they are used. fill_model_path puts an encoded model id into a URL template.
 */
#include "ov/providers/executor/url_values.hpp"

#include <optional>

#include <fmt/format.h>

namespace ov_providers::executor {

namespace {

// Plain range tests, so the locale plays no part. Bytes from 0x80 up match none of them and are
// encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The percent sign is encoded too: text that
// is already encoded gets encoded again, "%2F" becoming "%252F", so callers must pass raw values.
template <class Keep>
std::string percent_encode(std::string_view value, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // char may be signed; without the cast a byte from 0x80 up could give a negative index into
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// A slash may stand in a query as it is. '&', '=', '+' and '#' are encoded, so the value cannot
// start another parameter or end the query.
std::string encode_query_value(std::string_view value) {
  return percent_encode(value, [](unsigned char c) { return c == '/'; });
}

// The slash is encoded as well, so the value stays one segment: "a/b" becomes "a%2Fb".
std::string encode_path_segment(std::string_view value) {
  return percent_encode(value, [](unsigned char) { return false; });
}

// Dots are unreserved and pass through the encoder, and URL handling resolves a "." or ".."
// segment, which would move the request to another path.
std::optional<std::string> encode_request_id(std::string_view request_id) {
  if (request_id == "." || request_id == "..") return std::nullopt;
  return encode_path_segment(request_id);
}

std::expected<std::string, std::string> encode_model_path(std::string_view model_id) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("Model id '{}' cannot be used in a URL", model_id));
  };
  for (char ch : model_id) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '?' || c == '#' || c == '\\' || c < 0x20 || c == 0x7F) return refuse();
  }
  // Looks at whole segments: "a/../b" is refused, "a..b" is not. This has to happen here because
  // the slashes are kept below, so each part becomes a path segment of its own.
  for (size_t start = 0;;) {
    size_t end = model_id.find('/', start);
    auto segment = model_id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The slash stays because a model id may span several path segments; ':' and '@' are allowed
  // inside one.
  return percent_encode(model_id, [](unsigned char c) { return c == '/' || c == ':' || c == '@'; });
}

std::expected<std::string, std::string> fill_model_path(std::string_view url_template, std::string_view model_id) {
  static constexpr std::string_view kPlaceholder = "{model_path}";
  std::string out;
  // Encoded at the first placeholder and then reused. A template without one is returned as it is,
  // even when the model id could not be used in a URL.
  std::optional<std::string> encoded;
  for (size_t pos = 0;;) {
    size_t hit = url_template.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) {
      out.append(url_template.substr(pos));
      return out;
    }
    if (!encoded) {
      auto e = encode_model_path(model_id);
      if (!e) return std::unexpected(e.error());
      encoded = std::move(*e);
    }
    out.append(url_template.substr(pos, hit - pos));
    out += *encoded;
    // The search moves on in the template and not in the output, so text from the model id is not
    // scanned for placeholders.
    pos = hit + kPlaceholder.size();
  }
}

}  // namespace ov_providers::executor
