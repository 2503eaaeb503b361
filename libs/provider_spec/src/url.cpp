/*
 * Parses URLs into one canonical spelling, resolves redirects and recognises local hosts.
 * `parse_url` is the centre: it escapes what uriparser would refuse, lets uriparser split the
 * text, then rewrites host, port and path and builds `href` from the results, so that the host
 * reported is also the host in `href`. `resolve_redirect_url` runs the current URL and the
 * resolved target through it, and `parse_url_host` returns just its host. `is_local_host` stands
 * apart and works on a bare host string. Parsed URIs point into the text they came from, so that
 * text must outlive them.
 */
#include "ov/provider_spec/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include "ov/core/text.hpp"
#include "ov/provider_spec/pack.hpp"

namespace ov_provider_spec {

using ov_core::text::ascii_lower;

namespace {

// Owns a parsed uriparser URI.
class Uri {
 public:
  // The zeroed structure lets the destructor run even when nothing was ever parsed into it.
  Uri() { std::memset(&uri_, 0, sizeof uri_); }
  ~Uri() { uriFreeUriMembersA(&uri_); }
  // Copying is off because two copies would free the same members.
  Uri(const Uri&) = delete;
  Uri& operator=(const Uri&) = delete;
  UriUriA* get() { return &uri_; }
  const UriUriA& operator*() const { return uri_; }
  const UriUriA* operator->() const { return &uri_; }

 private:
  UriUriA uri_;
};

// An absent part and an empty one both come out as an empty view, so callers can't tell them
// apart.
std::string_view range(const UriTextRangeA& r) {
  if (!r.first || !r.afterLast) return {};
  return {r.first, static_cast<size_t>(r.afterLast - r.first)};
}

int hex_value(char c);

// Text that RFC 3986 refuses but the URL Standard takes in a path, query or
// fragment (spaces, braces, '|', non-ASCII bytes, a stray '%', ...) is
// percent-encoded there, which leaves every host as it was. Control
// characters and backslashes are refused anywhere: the standard would drop or
// reinterpret them, and a URL that means something else to another parser must
// not pass the allow-list.
std::expected<std::string, std::string> prepare_reference(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\')
      return std::unexpected(fmt::format("invalid URL syntax at byte {}", i));
  }
  size_t tail = 0;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      text.find_first_of("/?#") > colon &&
      std::isalpha(static_cast<unsigned char>(text[0])) &&
      text.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos)
    tail = colon + 1;
  // The authority is copied untouched, so brackets around an IPv6 address survive and odd
  // characters in a host are left for uriparser to refuse.
  if (text.substr(tail).starts_with("//")) tail = std::min(text.find_first_of("/?#", tail + 2), text.size());

  std::string out(text.substr(0, tail));
  bool in_fragment = false;
  for (size_t i = tail; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool encode = c >= 0x80 || std::string_view(" \"<>`{}|^[]").find(static_cast<char>(c)) != std::string_view::npos;
    // A '%' with two hex digits behind it is kept as an existing escape; any other becomes "%25",
    // so "/100%" turns into "/100%25".
    if (c == '%') encode = !(i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0);
    // The first '#' opens the fragment and must stay; later ones are data and become "%23".
    if (c == '#') {
      encode = in_fragment;
      in_fragment = true;
    }
    if (encode) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// `out` keeps pointers into `text`, so the caller must keep the text alive as long as the Uri. The
// reported offset counts bytes of the text passed in, which may be longer than what the user typed
// once characters have been escaped.
std::expected<void, std::string> parse_reference(std::string_view text, Uri& out) {
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(out.get(), text.data(), text.data() + text.size(), &error_pos);
  if (rc == URI_SUCCESS) return {};
  if (rc == URI_ERROR_SYNTAX && error_pos)
    return std::unexpected(fmt::format("invalid URL syntax at byte {}", error_pos - text.data()));
  return std::unexpected(std::string("invalid URL syntax"));
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A scheme with no default here, "file" included, keeps whatever port is written.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Returns -1 for anything that is no hex digit; callers rely on that to tell a real escape from a
// stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete escape is copied as it stands. Decoding is done once only, so "%2541" gives
    // "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Meant for the decoded domain: an escaped slash or '@' must not turn into a delimiter within the
// host. A '%' that remains after decoding is refused too.
bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address in the standard's spellings: decimal, 0x hex, 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x7f" gives 127 and "010" gives 8. A lone "0" is too short for either prefix and stays
  // decimal, and "0x" with no digits gives 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    // The saturated value is above every limit in `parse_ipv4`, and further digits can't bring it
    // back down or overflow 64 bits.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: already too large
  }
  return value;
}

// There is at least one part even for empty text, so callers may use `back()` freely. A trailing
// dot yields an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address to the standard.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even when they form no valid number: "example.09" is sent to
  // `parse_ipv4`, which refuses it because 9 is no octal digit, and so it never passes as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  // The last number fills all the bytes that the earlier ones leave over, so its limit grows as
  // parts are missing: 2^32 for one part, 2^24 for two, 256 for four.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(std::string("invalid IPv4 address"));
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// "[...]" with the longest run of two or more zero pieces compressed.
std::string serialize_ipv6(const unsigned char (&bytes)[16]) {
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // A start of 8 means no run was found. Since the length starts at 1 and must be exceeded, a
  // single zero piece is written out and the first of equally long runs wins.
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A run in the middle adds one colon because the piece before it already wrote its own.
      // 2001:db8:0:0:0:0:0:1 becomes "2001:db8:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The percent-encoded spellings count as dots as well, so "%2e%2e" steps up a level just like
// "..".
bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path without "." and ".." segments, as a hierarchical URL's path is serialised.
std::string normalize_path(std::string_view path) {
  // Any other path must start with '/', because the loop below skips the first character unseen.
  if (path.empty()) return "/";
  std::vector<std::string_view> segments, out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) out.push_back({});
    } else if (is_single_dot(segments[i])) {
      if (last) out.push_back({});
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

// An empty optional means the URL has no host, while an error means the URL itself is refused.
// Only a special scheme gets its host decoded and canonicalised.
std::expected<std::optional<std::string>, std::string> parse_host(const UriUriA& uri, std::string_view scheme) {
  if (uri.hostData.ip6) return serialize_ipv6(uri.hostData.ip6->data);
  if (uri.hostData.ipFuture.first) return std::unexpected(std::string("invalid IPv6 address"));
  std::string_view raw = range(uri.hostText);
  if (raw.empty()) {
    if (is_special(scheme) && scheme != "file") return std::unexpected(std::string("empty host"));
    return std::optional<std::string>{};
  }
  if (!is_special(scheme)) {
    // An opaque host: kept as written.
    return std::optional<std::string>(std::string(raw));
  }
  // Decoding comes first so that the checks below see the real characters, and lower-casing comes
  // after it because an escape such as "%41" may yield a capital letter.
  std::string domain = percent_decode(raw);
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::unexpected(std::string("invalid international domain name"));
    if (forbidden_domain_code_point(c)) return std::unexpected(std::string("invalid domain character"));
  }
  domain = ascii_lower(domain);
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    return std::optional<std::string>(std::move(*v4));
  }
  return std::optional<std::string>(std::move(domain));
}

// Leading and trailing C0 controls and spaces are not part of a URL.
std::string_view strip_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Returns an empty string on failure. `parse_url` refuses that for lack of a scheme, so a failed
// conversion can't pass for a URL.
std::string to_text(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) return {};
  // The extra character is room for the terminating zero that uriparser writes; it is cut off
  // again below.
  std::string out(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) return {};
  out.resize(static_cast<size_t>(chars));
  return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view input) {
  auto prepared = prepare_reference(strip_c0_and_space(input));
  if (!prepared) return std::unexpected(prepared.error());
  std::string_view text = *prepared;
  Uri uri;
  if (auto r = parse_reference(text, uri); !r) return std::unexpected(r.error());
  if (!uri->scheme.first) return std::unexpected(std::string("relative URL without a base"));

  ParsedUrl out;
  out.scheme = ascii_lower(range(uri->scheme));
  // Lower-casing keeps the length, so the scheme's size plus one for the colon still fits the
  // original text.
  std::string_view after_scheme = text.substr(out.scheme.size() + 1);
  // The host stays unset here, which is how a URL like "https:host" fails the allow-list with a
  // missing host.
  if (!after_scheme.starts_with("//")) {
    // No authority: nothing to canonicalise for the allow-list.
    out.href = out.scheme + ":" + std::string(after_scheme);
    return out;
  }

  auto host = parse_host(*uri, out.scheme);
  if (!host) return std::unexpected(host.error());
  out.host = std::move(*host);

  std::string_view port_text = range(uri->portText);
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps the number small enough that a long run of digits can't
      // overflow it.
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (port != default_port(out.scheme)) out.port = static_cast<uint16_t>(port);
  }

  std::string_view authority = after_scheme.substr(2);
  std::string_view rest = authority.substr(std::min(authority.find_first_of("/?#"), authority.size()));
  size_t path_end = std::min(rest.find_first_of("?#"), rest.size());

  out.href = out.scheme + "://";
  if (std::string_view user = range(uri->userInfo); !user.empty()) out.href += std::string(user) + "@";
  if (out.host) out.href += *out.host;
  if (out.port) out.href += fmt::format(":{}", *out.port);
  std::string_view path = rest.substr(0, path_end);
  // A special scheme gets "/" for a missing path; other schemes keep it empty.
  if (!path.empty() || is_special(out.scheme)) out.href += normalize_path(path);
  out.href += rest.substr(path_end);
  return out;
}

SpecResult<std::string> parse_url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(ProviderSpecError::url_parse(parsed.error()));
  if (!parsed->host) return std::unexpected(ProviderSpecError::invalid("URL missing host"));
  return ascii_lower(*parsed->host);
}

// Both inputs are parsed, combined by uriparser, and the outcome goes through `parse_url` again,
// so the returned URL has the same canonical form as one given directly.
SpecResult<std::string> resolve_redirect_url(std::string_view current, std::string_view location) {
  auto base_url = parse_url(current);
  if (!base_url) return std::unexpected(ProviderSpecError::url_parse(base_url.error()));

  Uri base;
  // Parses the canonical `href`, not `current`, so that the base has its final spelling before
  // anything is resolved against it.
  if (auto r = parse_reference(base_url->href, base); !r) return std::unexpected(ProviderSpecError::url_parse(r.error()));
  auto prepared = prepare_reference(ov_core::text::trim(location));
  if (!prepared) return std::unexpected(ProviderSpecError::url_parse(prepared.error()));
  Uri reference;
  if (auto r = parse_reference(*prepared, reference); !r) return std::unexpected(ProviderSpecError::url_parse(r.error()));

  // For the standard's special schemes, "https:path" with the base's own scheme
  // is a relative reference.
  bool same_special_scheme = reference->scheme.first && is_special(base_url->scheme) &&
                             ascii_lower(range(reference->scheme)) == base_url->scheme;
  Uri resolved;
  int rc = uriAddBaseUriExA(resolved.get(), reference.get(), base.get(),
                            same_special_scheme ? URI_RESOLVE_IDENTICAL_SCHEME_COMPAT : URI_RESOLVE_STRICTLY);
  if (rc != URI_SUCCESS) return std::unexpected(ProviderSpecError::url_parse("relative URL without a base"));
  auto result = parse_url(to_text(*resolved));
  if (!result) return std::unexpected(ProviderSpecError::url_parse(result.error()));
  return result->href;
}

bool is_local_host(std::string_view host) {
  // One trailing dot only marks a name as fully qualified, so "localhost." is treated like
  // "localhost".
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1" || host == "[::1]") return true;
  for (std::string_view prefix : {"127.", "10.", "192.168.", "169.254."})
    if (host.starts_with(prefix)) return true;
  if (host.starts_with("172.")) {
    std::string_view second = host.substr(4);
    second = second.substr(0, second.find('.'));
    if (!second.empty() && second.size() <= 3 && second.find_first_not_of("0123456789") == std::string_view::npos) {
      int n = 0;
      for (char c : second) n = n * 10 + (c - '0');
      if (n >= 16 && n <= 31) return true;
    }
  }
  // Resolvers (curl's among them) send every *.localhost name to the loopback.
  if (host.ends_with(".local") || host.ends_with(".localhost")) return true;

  std::string_view v6 = host;
  if (v6.size() >= 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
  // An IPv6 address has a colon, so a host without one needs no further test.
  if (v6.find(':') == std::string_view::npos) return false;
  unsigned char b[16];
  // `inet_pton` needs a zero-terminated string, which a view doesn't promise, hence the copy. Text
  // that is no valid address is reported as not local.
  if (inet_pton(AF_INET6, std::string(v6).c_str(), b) != 1) return false;
  bool first_ten_zero = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  if (first_ten_zero && b[10] == 0 && b[11] == 0 && std::all_of(b + 12, b + 15, [](unsigned char c) { return c == 0; }) &&
      b[15] <= 1)
    return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff)     // IPv4-mapped
    return is_local_host(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
  return false;
}

}  // namespace ov_provider_spec
