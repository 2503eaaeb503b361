#pragma once
// URLs as the allow-list sees them. Parsing follows the WHATWG URL Standard for
// everything the allow-list depends on: the scheme comes out lower-cased, the
// host without user information and port, a domain lower-cased and
// percent-decoded, an IPv4 address in any of its numeric spellings as dotted
// decimal, an IPv6 address in brackets in its shortest form. So the host that is
// checked is the host that a request would reach.
//
// Syntax is parsed with uriparser (RFC 3986), which is stricter than the
// standard in a few places: text it refuses (backslashes, spaces, tabs or line
// breaks inside the URL, non-ASCII characters) fails to parse instead of being
// repaired, and a special scheme without "//" ("https:host") has no host.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ov/provider_spec/error.hpp"

namespace ov_provider_spec {

struct ParsedUrl {
  std::string scheme;               // lower-cased, without ':'
  std::optional<std::string> host;  // none when the URL has no (or an empty) host
  std::optional<uint16_t> port;     // only a port other than the scheme's default
  std::string href;                 // the serialised URL; what a request should use
};

// Parses an absolute URL. The error is the parser's description of the failure.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// The host of a URL, ASCII lower-cased.
SpecResult<std::string> parse_url_host(std::string_view url);

// Where a redirect leads: `location` (trimmed) resolved against `current`, as
// an absolute URL. The result is not checked against any pack.
SpecResult<std::string> resolve_redirect_url(std::string_view current, std::string_view location);

}  // namespace ov_provider_spec
