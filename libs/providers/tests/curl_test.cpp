/*
 * Checks how requests to providers are built and run through the curl program. The first tests
 * call the building blocks directly: which URL gets the key header, what ends up on the command
 * line or in the config text, how values are encoded into URLs, and which redirects are accepted.
 * The CurlStandIn tests then run a real child process against a local server that records what it
 * receives, so they can assert both on the returned value and on what was sent. Downloads are also
 * checked for what they leave on disk, after success and after failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ov/core/sys/files.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/providers/executor/url_values.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_providers::executor;
using ov_core::json::Value;
using ov_core::model::MediaKind;
using ov_provider_spec::ProviderKind;
using ov_provider_spec::ProviderPack;
using ov_providers::test::ArgvLogger;
using ov_providers::test::builtin_pack;
using ov_providers::test::StandInEnv;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
namespace auth = ov_provider_spec::auth;
namespace fs = std::filesystem;

namespace {

using Header = std::optional<std::pair<std::string, std::string>>;

// Wraps the pair in the optional type, so a table row can hold either a header or std::nullopt.
Header header(std::string name, std::string value) { return std::pair{std::move(name), std::move(value)}; }

// Takes the pack by value, so the caller's pack is left unchanged and calls can be nested, as in
// with_id(with_auth(...), ...).
ProviderPack with_auth(ProviderPack p, ov_provider_spec::AuthScheme a) {
  p.auth = std::move(a);
  return p;
}

ProviderPack with_id(ProviderPack p, std::string id) {
  p.id = std::move(id);
  return p;
}

}  // namespace

// ---- Which request carries the key ----

TEST(AuthHeader, ByPackHostAndKey) {
  const auto fal = builtin_pack("fal");
  const auto sunra = builtin_pack("sunra");
  const auto eleven = builtin_pack("elevenlabs");
  ProviderPack spoof = fal;  // a custom pack taking fal's id may not widen where fal's key goes
  spoof.allowed_hosts.push_back("evil.example");
  // An empty expected value means that no key header may be produced for that URL.
  struct Case {
    const char* name;
    ProviderPack pack;
    std::optional<std::string> key;
    std::string url;
    Header expected;
  };
  // The rows separate three decisions. The key is trimmed, and dropped if blank or if it holds a
  // line break, which would otherwise begin a second header. The host must be one that may receive
  // this pack's key, which leaves out the media hosts. The form then depends on auth scheme and
  // id: "  abc \t" becomes "Key abc" for fal and sunra, while the id "FAL" matches neither and
  // gets the bare "abc".
  const std::vector<Case> cases{
      {"fal prefixes Key", fal, "abc", "https://queue.fal.run/x", header("Authorization", "Key abc")},
      {"no double prefix", fal, "Key abc", "https://queue.fal.run/x", header("Authorization", "Key abc")},
      {"key trimmed", fal, "  abc \t", "https://api.fal.ai/v1/models", header("Authorization", "Key abc")},
      {"blank key", fal, "   ", "https://queue.fal.run/x", std::nullopt},
      {"no key", fal, std::nullopt, "https://queue.fal.run/x", std::nullopt},
      {"key with a line break", fal, "abc\r\nX-Evil: 1", "https://queue.fal.run/x", std::nullopt},
      {"upper-case host", fal, "abc", "https://QUEUE.FAL.RUN/x", header("Authorization", "Key abc")},
      {"fal media domain", fal, "abc", "https://fal.media/files/a.png", std::nullopt},
      {"fal media sub-domain", fal, "abc", "https://v3.fal.media/files/a.png", std::nullopt},
      {"host not declared", fal, "abc", "https://example.com/x", std::nullopt},
      {"URL that does not parse", fal, "abc", "not a url", std::nullopt},
      {"custom pack with fal's id, extra host", spoof, "abc", "https://evil.example/x", std::nullopt},
      {"FAL in capitals gets the bare key", with_id(fal, "FAL"), "abc", "https://queue.fal.run/x",
       header("Authorization", "abc")},
      {"sunra API", sunra, "s1", "https://api.sunra.ai/v1/queue/m", header("Authorization", "Key s1")},
      {"sunra CDN", sunra, "s1", "https://cdn.sunra.ai/a.png", std::nullopt},
      {"sunra storage", sunra, "s1", "https://storage.sunra.ai/a.png", std::nullopt},
      {"ElevenLabs bare key", eleven, "e1", "https://api.elevenlabs.io/v1/models", header("xi-api-key", "e1")},
      {"bearer", with_id(with_auth(eleven, auth::BearerHeader{}), "custom-bearer"), "t",
       "https://api.elevenlabs.io/v1/models", header("Authorization", "Bearer t")},
      {"no auth", with_auth(fal, auth::None{}), "abc", "https://queue.fal.run/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth_header_for_url(c.pack, c.key, c.url), c.expected);
  }
}

TEST(AuthHeader, MediaDeliveryHosts) {
  // fal.media matches with any sub-domain, while the sunra names match exactly, so
  // "x.cdn.sunra.ai" is refused below. "xfal.media" is refused too, because a suffix counts only
  // after a dot.
  for (std::string_view h : {"fal.media", "v2.fal.media", "a.b.fal.media", "cdn.sunra.ai", "media.sunra.ai",
                             "assets.sunra.ai", "storage.sunra.ai"})
    EXPECT_TRUE(is_media_delivery_host(h)) << h;
  for (std::string_view h : {"xfal.media", "fal.media.example", "api.fal.ai", "sunra.ai", "api.sunra.ai", "x.cdn.sunra.ai"})
    EXPECT_FALSE(is_media_delivery_host(h)) << h;
}

TEST(CurlCommand, SecretsStayOffTheCommandLine) {
  CurlCommand cmd(builtin_pack("fal"));
  cmd.args({"-sS", "-H", "Accept: application/json"});
  apply_auth_headers(cmd, builtin_pack("fal"), std::string("sekrit"), "https://queue.fal.run/m");
  cmd.body(R"({"prompt":"a \"cat\"\n"})");
  auto argv = cmd.argv("https://queue.fal.run/m");
  ASSERT_GE(argv.size(), 4u);
  // curl honours -q only as the very first argument; there it stops the user's own curlrc from
  // changing the request.
  EXPECT_EQ(argv.front(), "-q");
  EXPECT_EQ(argv.back(), "https://queue.fal.run/m");
  std::vector<std::string> tail(argv.end() - 3, argv.end());
  // "--config -" makes curl read further options from standard input, which is where the key and
  // the body travel.
  EXPECT_EQ(tail, (std::vector<std::string>{"--config", "-", "https://queue.fal.run/m"}));
  // Other processes on the machine may be able to read a command line, so neither the key nor the
  // body may show up in any argument.
  for (const auto& a : argv) {
    EXPECT_EQ(a.find("sekrit"), std::string::npos) << a;
    EXPECT_EQ(a.find("prompt"), std::string::npos) << a;
  }
  // In curl's protocol lists a leading "=" permits the named protocols and no others.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "=https"), argv.end());
  // Inside a quoted config value a quote becomes \" and a backslash becomes \\. The body's own \"
  // therefore comes out as \\\" and its two-character \n as \\n, which curl undoes to the original
  // JSON. data-raw is used because plain data would treat a leading @ as a file name.
  EXPECT_EQ(cmd.config_text(),
            "header = \"Authorization: Key sekrit\"\n"
            "data-raw = \"{\\\"prompt\\\":\\\"a \\\\\\\"cat\\\\\\\"\\\\n\\\"}\"\n");
}

TEST(CurlCommand, LocalServerPacksMayUsePlainHttp) {
  auto argv = CurlCommand(builtin_pack("comfyui-local")).argv("http://127.0.0.1:8188/prompt");
  // The wider protocol list comes from the pack being a local server; fal above gets https alone.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "=http,https"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--config"), argv.end());  // nothing secret: stdin stays empty
}

// ---- Values placed in URLs ----

TEST(UrlValues, ModelPathEncodedOrRefused) {
  struct Case {
    std::string id;
    std::optional<std::string> expected;
  };
  // Letters, digits and separators such as "/", ":" and "@" stay as they are, and characters that
  // would change a query are percent-encoded, "%" itself included. A segment that is exactly "."
  // or ".." is refused because it would move the path, while "..x" is an ordinary name. "?", "#",
  // backslash and line breaks are refused, not encoded.
  const std::vector<Case> cases{
      {"fal-ai/flux/dev", "fal-ai/flux/dev"},
      {"models/gemini-2.5:exp@v1", "models/gemini-2.5:exp@v1"},
      {"a b&c=d+e%", "a%20b%26c%3Dd%2Be%25"},
      {"v1.1-ultra/..x", "v1.1-ultra/..x"},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a/.", std::nullopt},
      {"a?b", std::nullopt},
      {"a#b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = encode_model_path(c.id);
    // An accepted id must match exactly; a refused one must be quoted unencoded in the message.
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Model id '" + c.id + "' cannot be used in a URL");
    }
  }
  EXPECT_EQ(encode_query_value("flux dev&x=1#y/z"), "flux%20dev%26x%3D1%23y/z");
  // Every {model_path} is replaced, in the path and in the query, while {request_id} is left for a
  // later step.
  EXPECT_EQ(fill_model_path("https://h/{model_path}/x?m={model_path}&r={request_id}", "a b"),
            "https://h/a%20b/x?m=a%20b&r={request_id}");
}

// ---- Redirects ----

TEST(Redirects, ResolveAndValidate) {
  const auto fal = builtin_pack("fal");
  const std::string from = "https://queue.fal.run/files/a.png";
  // The nested type has three outcomes: an empty optional for a status that is no redirect, a
  // string for the next URL to fetch, and an error for a redirect that must not be followed.
  struct Case {
    const char* name;
    uint16_t status;
    std::string headers;
    std::expected<std::optional<std::string>, std::string> expected;
  };
  const std::vector<Case> cases{
      {"200 is no redirect", 200, "Location: https://v3.fal.media/a\r\n", std::nullopt},
      {"304 is no redirect", 304, "Location: https://v3.fal.media/a\r\n", std::nullopt},
      {"absolute path, lower-case name", 302, "HTTP/1.1 302 Found\r\nlocation: /other/b.png\r\n\r\n",
       std::optional<std::string>("https://queue.fal.run/other/b.png")},
      {"full URL to a media host", 307, "Content-Length: 0\nLOCATION :  https://v3.fal.media/f/a.png \n",
       std::optional<std::string>("https://v3.fal.media/f/a.png")},
      {"empty value skipped", 308, "Location:\r\nLocation: /c\r\n", std::optional<std::string>("https://queue.fal.run/c")},
      {"other names skipped", 301, "X-Location: /x\r\nContent-Location: /y\r\n",
       std::unexpected("HTTP 301 redirect from '" + from + "' missing Location header")},
      {"leaves the allow-list", 303, "Location: https://evil.example/x\r\n",
       std::unexpected("Blocked redirect from '" + from +
                       "' to 'https://evil.example/x': Host 'evil.example' is not in provider 'fal' declared allowlist")},
      {"down to http", 302, "Location: http://queue.fal.run/x\r\n",
       std::unexpected("Blocked redirect from '" + from +
                       "' to 'http://queue.fal.run/x': Invalid provider pack: Cloud provider 'fal' must use https (got "
                       "'http')")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_and_validate_redirect(fal, from, c.status, c.headers, false), c.expected);
  }
  // Kept out of the table because only the start of this message is fixed; the parser's own detail
  // follows it.
  auto bad = resolve_and_validate_redirect(fal, from, 302, "Location: http://[oops/\r\n", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid redirect target 'http://[oops/' from '" + from + "': URL parse error"))
      << bad.error();
}

// ---- Requests against the stand-in services ----

class CurlStandIn : public ::testing::Test {
 protected:
  // Each test gets its own fixture object, so routes, recorded requests and the project directory
  // are not shared between tests.
  StandInEnv env;
  ProviderPack fal = builtin_pack("fal");
  ov_testing::TempDir project;

  // Created up front, since fs::is_empty and directory_iterator throw on a missing directory and
  // several tests use them here.
  void SetUp() override { fs::create_directories(project / "media/generated"); }

  // Returns a copy, so a test can hold on to it while later requests are recorded.
  std::vector<HttpRequest> requests() const { return env.server.requests(); }
};

TEST_F(CurlStandIn, JsonRequestSendsKeyHeaderAndCompactSortedBody) {
  env.server.route("POST", "queue.fal.run", "/fal-ai/flux/dev", [](const HttpRequest&) {
    return HttpReply::json(200, {{"request_id", "r-1"}, {"status", "IN_QUEUE"}});
  });
  Value body = {{"prompt", "a cat"}, {"image_size", {{"width", 512}, {"height", 512}}}};
  // The blanks around the key are deliberate: the header checked below must carry it trimmed.
  auto reply = curl_json_request(fal, "POST", "https://queue.fal.run/fal-ai/flux/dev", std::string(" fal-key "), body,
                                 env.curl());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["request_id"], "r-1");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].tls);
  EXPECT_EQ(reqs[0].host(), "queue.fal.run");
  EXPECT_EQ(reqs[0].header("Authorization"), "Key fal-key");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Keys are sorted at both levels and no blanks are written: image_size comes before prompt, and
  // height before width.
  EXPECT_EQ(reqs[0].body, R"({"image_size":{"height":512,"width":512},"prompt":"a cat"})");
}

TEST_F(CurlStandIn, JsonRequestErrorStatusWithJsonBodyIsAValue) {
  env.server.route("GET", "queue.fal.run", "/x", [](const HttpRequest&) {
    return HttpReply::json(401, {{"detail", "Unauthorized"}});
  });
  auto reply = curl_json_request(fal, "GET", "https://queue.fal.run/x", std::nullopt, std::nullopt, env.curl());
  // The HTTP status does not decide here: a body that parses as JSON is returned even with a 401,
  // so a caller has to look into the value for an error. curl_post_to_file behaves differently.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Value({{"detail", "Unauthorized"}}));
  // Without a key no header is sent at all, not an empty one.
  EXPECT_FALSE(requests().at(0).header("Authorization"));
}

TEST_F(CurlStandIn, JsonRequestFailures) {
  env.server.route("GET", "queue.fal.run", "/empty", [](const HttpRequest&) { return HttpReply::text(200, ""); });
  env.server.route("GET", "queue.fal.run", "/html", [](const HttpRequest&) {
    return HttpReply::text(502, "<html>" + std::string(300, 'x') + "</html>", "text/html");
  });
  env.server.route("GET", "queue.fal.run", "/drop", [](const HttpRequest&) { return HttpReply::dropped(); });

  // An empty body is not valid JSON, even with status 200. The message still shows the body, here
  // as nothing between "body: " and the bracket.
  auto empty = curl_json_request(fal, "GET", "https://queue.fal.run/empty", std::nullopt, std::nullopt, env.curl());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Invalid JSON from 'https://queue.fal.run/empty': ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(" (body: )")) << empty.error();

  auto html = curl_json_request(fal, "GET", "https://queue.fal.run/html", std::nullopt, std::nullopt, env.curl());
  ASSERT_FALSE(html);
  // The quoted body is cut at 200 characters: the 6 of "<html>" plus 194 of the 300 x's.
  EXPECT_TRUE(html.error().ends_with("(body: <html>" + std::string(194, 'x') + ")")) << html.error();

  auto dropped = curl_json_request(fal, "GET", "https://queue.fal.run/drop", std::nullopt, std::nullopt, env.curl());
  ASSERT_FALSE(dropped);
  // When curl itself fails, its own message with the exit code, here 52, is passed on after the
  // method and URL.
  EXPECT_EQ(dropped.error(), "HTTP GET failed for 'https://queue.fal.run/drop': curl: (52) Empty reply from server");

  auto off_list = curl_json_request(fal, "GET", "https://evil.example/x", std::string("k"), std::nullopt, env.curl());
  ASSERT_FALSE(off_list);
  // The host check comes before curl is launched, so the message has no HTTP prefix.
  EXPECT_EQ(off_list.error(), "Host 'evil.example' is not in provider 'fal' declared allowlist");

  auto options = env.curl();
  options.program = "/nonexistent/curl";
  auto missing = curl_json_request(fal, "GET", "https://queue.fal.run/empty", std::nullopt, std::nullopt, options);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed launching curl: ")) << missing.error();
  // The three are /empty, /html and /drop; a dropped connection is still recorded as a request.
  EXPECT_EQ(requests().size(), 3u);  // nothing for the refused host or the missing program
}

TEST_F(CurlStandIn, TlsIsVerified) {
  // Without the test CA the stand-in's certificate is not trusted.
  env.server.route("GET", "queue.fal.run", "/x", [](const HttpRequest&) { return HttpReply::json(200, {}); });
  auto options = env.curl();
  options.ca_file.reset();
  auto reply = curl_json_request(fal, "GET", "https://queue.fal.run/x", std::nullopt, std::nullopt, options);
  ASSERT_FALSE(reply);
  // 60 is curl's exit code for a server certificate it cannot verify.
  EXPECT_TRUE(reply.error().starts_with("HTTP GET failed for 'https://queue.fal.run/x': curl: (60)")) << reply.error();
}

TEST_F(CurlStandIn, KeyAndBodyNeverOnCurlsCommandLine) {
  ArgvLogger logger;
  auto options = env.curl();
  // curl is started through the logger's script, which records the arguments it was given.
  options.program = logger.script;
  env.server.route("POST", "api.elevenlabs.io", "/v1/text-to-speech/voice1", [](const HttpRequest&) {
    return HttpReply::text(200, "ID3-audio", "audio/mpeg");
  });
  env.server.route("POST", "queue.fal.run", "/m", [](const HttpRequest&) { return HttpReply::json(200, {}); });
  const std::string key = "xi-sekrit-123";
  auto out = project / "media/generated/job.mp3";
  auto posted = curl_post_to_file(builtin_pack("elevenlabs"), "https://api.elevenlabs.io/v1/text-to-speech/voice1",
                                  {{"text", "hush-hush words"}}, out, key, std::string("audio/mpeg"), options);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(ov_core::sys::read_file(out).value_or(""), "ID3-audio");
  auto json = curl_json_request(fal, "POST", "https://queue.fal.run/m", std::string("fal-sekrit-456"),
                                Value{{"prompt", "hush-hush words"}}, options);
  ASSERT_TRUE(json) << json.error();

  std::string argv = logger.logged();
  // Shows that the log really holds a command line; with an empty log the absence checks below
  // would pass without proving anything.
  EXPECT_NE(argv.find("-q\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("Accept: audio/mpeg"), std::string::npos);
  EXPECT_EQ(argv.find(key), std::string::npos) << argv;
  EXPECT_EQ(argv.find("fal-sekrit-456"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("hush-hush"), std::string::npos) << argv;
  // The other half of the proof: the key and body kept off the command line did reach the server.
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("xi-api-key"), key);
  EXPECT_EQ(reqs[0].header("Accept"), "audio/mpeg");
  EXPECT_EQ(reqs[0].body, R"({"text":"hush-hush words"})");
  EXPECT_EQ(reqs[1].header("Authorization"), "Key fal-sekrit-456");
}

TEST_F(CurlStandIn, PostToFileFailsOnErrorStatus) {
  env.server.route("POST", "api.elevenlabs.io", "/v1/text-to-speech/v", [](const HttpRequest&) {
    return HttpReply::json(422, {{"detail", "bad"}});
  });
  auto r = curl_post_to_file(builtin_pack("elevenlabs"), "https://api.elevenlabs.io/v1/text-to-speech/v", Value::object(),
                             project / "out.mp3", std::string("k"), std::nullopt, env.curl());
  ASSERT_FALSE(r);
  // Unlike the JSON request, this call treats an error status as a failure: curl exits with 22, so
  // the JSON error body is not taken for audio. The status is in the message but the body's "bad"
  // is not.
  EXPECT_EQ(r.error(),
            "HTTP POST failed for 'https://api.elevenlabs.io/v1/text-to-speech/v': curl: (22) The requested URL "
            "returned error: 422");
}

TEST_F(CurlStandIn, LargeBodyGoesThroughAPrivateFileThatIsRemoved) {
  ov_testing::TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  env.server.route("POST", "queue.fal.run", "/big", [](const HttpRequest& r) {
    return HttpReply::json(200, {{"received", r.body.size()}});
  });
  // The image value alone is 5 << 20 = 5,242,880 bytes.
  Value body = {{"image", std::string(5u << 20, 'A')}, {"prompt", "p"}};
  auto reply = curl_json_request(fal, "POST", "https://queue.fal.run/big", std::string("k"), body, env.curl());
  // Restored before the first ASSERT, because a failing ASSERT leaves the function and TMPDIR
  // would stay changed for the rest of the process.
  if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(reply) << reply.error();
  // The server must receive the whole body, byte for byte as the JSON printer writes it.
  EXPECT_EQ(requests().at(0).body, ov_core::json::print(body));
  // TMPDIR pointed at this directory during the call, so a temporary file left behind would be
  // found here.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ---- Downloads ----

TEST_F(CurlStandIn, DownloadFollowsAllowedRedirectsAndKeepsTheKeyOffMediaHosts) {
  // Two hops: the first Location is a bare path and stays on queue.fal.run, the second is a full
  // URL and moves to a media host.
  env.server.route("GET", "queue.fal.run", "/fal-ai/veo3/requests/r1/result.mp4", [](const HttpRequest&) {
    return HttpReply::redirect(302, "/files/hop.mp4");
  });
  env.server.route("GET", "queue.fal.run", "/files/hop.mp4", [](const HttpRequest&) {
    return HttpReply::redirect(307, "https://v3.fal.media/files/final.bin");
  });
  env.server.route("GET", "v3.fal.media", "/files/final.bin",
                   [](const HttpRequest&) { return HttpReply::text(200, "MP4DATA", "video/mp4"); });
  auto out = download_media_output(fal, "https://queue.fal.run/fal-ai/veo3/requests/r1/result.mp4", project.path(),
                                   "job-1", std::string("fal-key"), false, env.curl());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->rel_path, "media/generated/job-1.mp4");  // named by the first URL
  EXPECT_EQ(out->abs_path, project / "media/generated/job-1.mp4");
  EXPECT_EQ(out->kind, MediaKind::Video);
  EXPECT_EQ(ov_core::sys::read_file(out->abs_path).value_or(""), "MP4DATA");
  // Nothing else stays beside it: no headers file, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(project / "media/generated"), fs::directory_iterator()), 1);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The key is decided anew for each hop: the first two requests go to the API host and carry it,
  // the third goes to v3.fal.media and does not.
  EXPECT_EQ(reqs[0].header("Authorization"), "Key fal-key");
  EXPECT_EQ(reqs[1].header("Authorization"), "Key fal-key");
  EXPECT_EQ(reqs[2].host(), "v3.fal.media");
  EXPECT_FALSE(reqs[2].header("Authorization"));
}

TEST_F(CurlStandIn, DownloadStopsWhereARedirectLeavesTheAllowList) {
  env.server.route("GET", "v3.fal.media", "/a.png",
                   [](const HttpRequest&) { return HttpReply::redirect(302, "https://evil.example/steal.png"); });
  // This host has a route of its own, yet the single request counted below shows that it is not
  // contacted.
  env.server.route("GET", "evil.example", "/steal.png", [](const HttpRequest&) { return HttpReply::text(200, "x"); });
  auto out = download_media_output(fal, "https://v3.fal.media/a.png", project.path(), "job-2", std::string("fal-key"),
                                   false, env.curl());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "Blocked redirect from 'https://v3.fal.media/a.png' to 'https://evil.example/steal.png': Host "
            "'evil.example' is not in provider 'fal' declared allowlist");
  EXPECT_EQ(requests().size(), 1u);
  // The directory existed before the call, so being empty means the partial output was removed or
  // not written.
  EXPECT_TRUE(fs::is_empty(project / "media/generated")) << "a stopped download left a file";
}

TEST_F(CurlStandIn, DownloadRedirectLimit) {
  // /r/N redirects to /r/N-1; /r/0 is the file.
  env.server.route("GET", "v3.fal.media", "/r/0", [](const HttpRequest&) { return HttpReply::text(200, "IMG"); });
  for (int i = 1; i <= 6; ++i)
    env.server.route("GET", "v3.fal.media", "/r/" + std::to_string(i), [i](const HttpRequest&) {
      return HttpReply::redirect(301, "/r/" + std::to_string(i - 1));
    });
  auto five = download_media_output(fal, "https://v3.fal.media/r/5", project.path(), "five", std::nullopt, false,
                                    env.curl());
  ASSERT_TRUE(five) << five.error();
  // The URL ends in "5" without an extension, and the file is then named .png.
  EXPECT_EQ(five->rel_path, "media/generated/five.png");
  // Five redirects, /r/5 to /r/1, plus the file at /r/0 make six requests.
  EXPECT_EQ(requests().size(), 6u);

  // Starts the count again, so the next check sees the second download alone.
  env.server.clear_requests();
  auto six = download_media_output(fal, "https://v3.fal.media/r/6", project.path(), "six", std::nullopt, false,
                                   env.curl());
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "Too many redirects (>5) downloading output from 'https://v3.fal.media/r/6'");
  // /r/6 to /r/1 are fetched; the answer from /r/1 would be the sixth redirect, so /r/0 is not
  // requested.
  EXPECT_EQ(requests().size(), 6u);
  EXPECT_FALSE(fs::exists(project / "media/generated/six.png"));
}

TEST_F(CurlStandIn, DownloadFailuresRemoveTheOutput) {
  env.server.route("GET", "v3.fal.media", "/304.png", [](const HttpRequest&) { return HttpReply::text(304, ""); });
  // A redirect status without headers, which leaves nowhere to go.
  env.server.route("GET", "v3.fal.media", "/nowhere.png", [](const HttpRequest&) {
    return HttpReply{302, {}, "moved", false};
  });
  env.server.route("GET", "v3.fal.media", "/404.png", [](const HttpRequest&) { return HttpReply::text(404, "gone"); });
  env.server.route("GET", "v3.fal.media", "/drop.png", [](const HttpRequest&) { return HttpReply::dropped(); });
  struct Case {
    std::string path, error;
  };
  // 304 is not treated as a redirect and is reported as a plain status, like 404. The dropped
  // connection has no status, so curl's own message takes its place.
  const std::vector<Case> cases{
      {"/304.png", "Failed downloading output from 'https://v3.fal.media/304.png': HTTP status 304"},
      {"/nowhere.png", "HTTP 302 redirect from 'https://v3.fal.media/nowhere.png' missing Location header"},
      {"/404.png", "Failed downloading output from 'https://v3.fal.media/404.png': HTTP status 404"},
      {"/drop.png", "Failed downloading output from 'https://v3.fal.media/drop.png': curl: (52) Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = download_media_output(fal, "https://v3.fal.media" + c.path, project.path(), "j", std::nullopt, false,
                                     env.curl());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    // Every case uses the same job id and directory, so a leftover from one would also fail the
    // next.
    EXPECT_TRUE(fs::is_empty(project / "media/generated")) << "a failed download left a file";
  }
}

TEST_F(CurlStandIn, DownloadWithoutStatusOrCurl) {
  // A curl that prints nothing and succeeds: status 0.
  auto options = env.curl();
  // The program exits with 0, so success cannot be read from the exit code alone; without a status
  // the download still has to fail.
  options.program = "/bin/true";
  auto silent = download_media_output(fal, "https://v3.fal.media/a.webp", project.path(), "s", std::nullopt, false,
                                      options);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Failed downloading output from 'https://v3.fal.media/a.webp': HTTP status 0");

  options.program = "/nonexistent/curl";
  auto missing = download_media_output(fal, "https://v3.fal.media/a.webp", project.path(), "s", std::nullopt, false,
                                       options);
  ASSERT_FALSE(missing);
  // A program that cannot be started has its own message, distinct from a curl that ran and
  // failed.
  EXPECT_TRUE(missing.error().starts_with("Failed launching curl download: ")) << missing.error();
}

TEST_F(CurlStandIn, DownloadRefusedBeforeAnyRequest) {
  auto comfy = builtin_pack("comfyui-local");
  auto unapproved =
      download_media_output(comfy, "http://127.0.0.1:8188/view?filename=a.png", project.path(), "c", std::nullopt,
                            false, env.curl());
  ASSERT_FALSE(unapproved);
  // The call passes false for approval, and the pack refuses even its own declared host without
  // it.
  EXPECT_EQ(unapproved.error(), "Local provider 'comfyui-local' requires explicit user approval before use");
  auto escaping = download_media_output(fal, "https://v3.fal.media/a.png", project.path(), "../../x", std::nullopt,
                                        false, env.curl());
  ASSERT_FALSE(escaping);
  // The job id becomes part of the file name, so "../../x" would lead out of media/generated and
  // is refused.
  EXPECT_EQ(escaping.error(), "Invalid job id '../../x'");
  // Covers both calls above: neither one reached the network.
  EXPECT_TRUE(requests().empty());
}

TEST_F(CurlStandIn, ApprovedLocalServerOverPlainHttp) {
  auto comfy = builtin_pack("comfyui-local");
  env.server.route("GET", "127.0.0.1", "/view", [](const HttpRequest& r) {
    // Echoes the query parameter into the body, so the saved file proves that the query string
    // arrived.
    return HttpReply::text(200, "PNG:" + r.query_param("filename").value_or(""), "image/png");
  });
  auto options = env.curl();
  // curl reads this as host:port:new host:new port. The URL keeps port 8188, which the pack
  // declares, while the connection goes to the port the test server really has.
  options.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(env.server.port())};
  auto out = download_media_output(comfy, "http://127.0.0.1:8188/view?filename=a.png&type=output", project.path(),
                                   "local", std::string("unused-key"), true, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(ov_core::sys::read_file(out->abs_path).value_or(""), "PNG:a.png");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].tls);
  // A key was passed in, but this pack's auth is None, so an exact count of three shows that no
  // key header was added.
  EXPECT_EQ(reqs[0].headers.size(), 3u) << "Host, User-Agent, Accept only";
}
