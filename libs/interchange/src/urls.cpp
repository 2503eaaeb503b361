/*
 * Turns a path into a file URL and a media reference back into a path. Both directions work on
 * bytes, so a UTF-8 name survives without being decoded as text. Reading accepts more than writing
 * produces: prefixes in either case, the short "file:" form and plain paths.
 */
#include "urls.hpp"

#include <cctype>

namespace ov_interchange::detail {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lower-cased, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string file_url(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> path_of_reference(std::string_view reference) {
  std::string_view rest;
  if (starts_with_ci(reference, "file://")) {
    rest = reference.substr(7);
    // An authority of "localhost" (or none) names this machine; any other host is elsewhere.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !starts_with_ci(host, "localhost")) return std::nullopt;
    rest = rest.substr(slash);
  } else if (starts_with_ci(reference, "file:")) {
    rest = reference.substr(5);
  } else {
    // A reference with another scheme ("http://...") names nothing on this machine.
    const size_t colon = reference.find(':');
    const size_t slash = reference.find('/');
    // A colon at index 1 is taken for a drive letter ("C:"), and one after a slash for part of a
    // file name ("sub/a:b"); both stay paths.
    if (colon != std::string_view::npos && colon > 1 && (slash == std::string_view::npos || colon < slash))
      return std::nullopt;
    if (reference.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(reference);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // Digits past the end count as bad, so a trailing "%4" is refused; "%20" gives 2 * 16 + 0 =
      // 32, a space.
      const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
      const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += rest[i];
    }
  }
  // Checked after decoding, since "%00" becomes a NUL only then.
  if (out.find('\0') != std::string::npos || out.empty()) return std::nullopt;
  return out;
}

}  // namespace ov_interchange::detail
