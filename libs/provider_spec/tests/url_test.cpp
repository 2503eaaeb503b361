#include <gtest/gtest.h>

#include "ov/provider_spec/url.hpp"

using namespace ov_provider_spec;

namespace {

// "<ok> value" or "<kind> display text".
std::string outcome(const SpecResult<std::string>& r) {
  if (r) return *r;
  return "ERR " + r.error().display();
}

}  // namespace

TEST(UrlHost, HostAsTheStandardGivesIt) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://Queue.Fal.RUN/a/b?x=1#f", "queue.fal.run"},
      {"HTTPS://api.example.com", "api.example.com"},
      {"https://user:pw@api.example.com:8443/x", "api.example.com"},
      {"https://fal.run:443@evil.test/", "evil.test"},  // user information is not the host
      {"http://LOCALHOST:8188/prompt", "localhost"},
      {"http://[::1]:8188/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      // Every numeric spelling of an IPv4 address comes out dotted, as a request would see it.
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.01/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"https://example.com./", "example.com."},
      {"https://ex%41mple.com/", "example.com"},
      {"  https://api.example.com/  ", "api.example.com"},
      // Failures.
      {"https:///path", "ERR URL parse error: empty host"},
      {"https://ex%2Fample.com/", "ERR URL parse error: invalid domain character"},
      {"https://ex%C3%A4mple.com/", "ERR URL parse error: invalid international domain name"},
      {"http://1.2.3.256/", "ERR URL parse error: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "ERR URL parse error: invalid IPv4 address"},
      {"http://0x100000000/", "ERR URL parse error: invalid IPv4 address"},
      {"http://h:65536/", "ERR URL parse error: invalid port number"},
      {"http://[v1.x]/", "ERR URL parse error: invalid IPv6 address"},
      {"/relative/path", "ERR URL parse error: relative URL without a base"},
      {"not a url", "ERR URL parse error: relative URL without a base"},
      {"https://evil.test\\@fal.run/", "ERR URL parse error: invalid URL syntax at byte 17"},
      {"https://fal.run/a\nb", "ERR URL parse error: invalid URL syntax at byte 17"},
      {"mailto:someone@example.com", "ERR Invalid provider pack: URL missing host"},
      {"https:fal.run", "ERR Invalid provider pack: URL missing host"},
      {"file:///etc/passwd", "ERR Invalid provider pack: URL missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(parse_url_host(c.url)), c.expected);
  }
}

TEST(UrlHost, SerialisedForm) {
  struct Case {
    std::string url;
    std::string href;
  };
  const Case cases[] = {
      {"HTTPS://Api.Example.com:443", "https://api.example.com/"},
      {"http://localhost:80/x", "http://localhost/x"},
      {"http://localhost:8188/x?q=1#f", "http://localhost:8188/x?q=1#f"},
      {"https://h/a/./b/../c/", "https://h/a/c/"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/..", "https://h/"},
      {"https://u:p@h?x", "https://u:p@h/?x"},
      {"http://2130706433:8188/prompt", "http://127.0.0.1:8188/prompt"},
      {"https://h:/x", "https://h/x"},
      {"http://[::1]:8188/x", "http://[::1]:8188/x"},
      {"https://@h/", "https://h/"},
      // What the standard takes beyond RFC 3986 is percent-encoded outside the host.
      {"https://h/a b/{x}?q=\xC3\xBC|1#f#g", "https://h/a%20b/%7Bx%7D?q=%C3%BC%7C1#f%23g"},
      {"https://h/100%?p=5%25", "https://h/100%25?p=5%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->href, c.href);
  }
}

TEST(RedirectUrl, ResolvesLikeABrowser) {
  const std::string current = "https://queue.fal.run:8443/fal-ai/flux/requests/abc/status?logs=1#top";
  struct Case {
    std::string current;
    std::string location;
    std::string expected;
  };
  const Case cases[] = {
      {current, "/files/out.png", "https://queue.fal.run:8443/files/out.png"},
      {current, "  /files/out.png \r\n", "https://queue.fal.run:8443/files/out.png"},
      {current, "result", "https://queue.fal.run:8443/fal-ai/flux/requests/abc/result"},
      {current, "../x", "https://queue.fal.run:8443/fal-ai/flux/requests/x"},
      {current, "?page=2", "https://queue.fal.run:8443/fal-ai/flux/requests/abc/status?page=2"},
      {current, "//v3.fal.media/files/a.mp4", "https://v3.fal.media/files/a.mp4"},
      {current, "https://Evil.test/x", "https://evil.test/x"},
      {current, "http://other.test:80/", "http://other.test/"},
      {current, "https:/same-host/path", "https://queue.fal.run:8443/same-host/path"},
      {current, "https://2130706433/", "https://127.0.0.1/"},
      {"http://127.0.0.1:8188/view?x=1", "/history/1", "http://127.0.0.1:8188/history/1"},
      {current, "https://bad host/", "ERR URL parse error: invalid URL syntax at byte 11"},
      {current, "https://h:99999/", "ERR URL parse error: invalid port number"},
      {"relative/only", "/x", "ERR URL parse error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(outcome(resolve_redirect_url(c.current, c.location)), c.expected);
  }
}
