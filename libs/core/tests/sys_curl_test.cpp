/*
 * Checks how curl is driven: reading a status code from text, dividing a request between the
 * argument list and a config text for standard input, and limiting the protocols. The last test
 * covers the repair of invalid UTF-8 in text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ov/core/sys/curl.hpp"
#include "ov/core/text.hpp"

namespace {

using namespace ov_core::sys;

TEST(SysCurl, StatusCodeText) {
  struct Case {
    std::string_view text;
    uint16_t status;
  };
  // Surrounding whitespace and one plus sign are accepted, up to 65535, the largest uint16_t. Text
  // that is no such number gives 0.
  for (const Case& c : std::initializer_list<Case>{{"200", 200},
                                                   {" 404\n", 404},
                                                   {"+204", 204},
                                                   {"65535", 65535},
                                                   {"65536", 0},
                                                   {"-1", 0},
                                                   {"++1", 0},
                                                   {"2 00", 0},
                                                   {"", 0},
                                                   {"abc", 0}})
    EXPECT_EQ(parse_http_status(c.text), c.status) << c.text;
}

TEST(SysCurl, SecretsAndBodyGoToStandardInput) {
  CurlCommand cmd(CurlProtocols::Https, CurlOptions{.connect_to = {"::127.0.0.1:9"}, .ca_file = "/tmp/ca.pem"});
  // Arguments can be seen in the process list, so the header and the body must stay out of argv;
  // `--config -` makes curl read them from standard input.
  cmd.args({"-sS", "-X", "POST"}).secret_header("apikey", "k\"e\\y").body("{\"code\":\"123456\"}\n");
  auto argv = cmd.argv("https://a.example/x");
  EXPECT_EQ(argv, (std::vector<std::string>{"-q", "-sS", "-X", "POST", "--proto", "=https", "--globoff", "--connect-to",
                                            "::127.0.0.1:9", "--cacert", "/tmp/ca.pem", "--config", "-",
                                            "https://a.example/x"}));
  // Quotes and backslashes are escaped inside the quoted value and a line break becomes \n, so
  // k"e\y is written as k\"e\\y.
  EXPECT_EQ(cmd.config_text(), "header = \"apikey: k\\\"e\\\\y\"\ndata-raw = \"{\\\"code\\\":\\\"123456\\\"}\\n\"\n");
  auto plain = CurlCommand(CurlProtocols::HttpAndHttps).argv("http://127.0.0.1/x");
  EXPECT_NE(std::find(plain.begin(), plain.end(), "=http,https"), plain.end());
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--config"), plain.end());
}

TEST(SysCurl, OtherProtocolsAreRefused) {
  // file:// is not among the allowed protocols: curl must not read the file.
  CurlCommand cmd(CurlProtocols::HttpAndHttps);
  auto result = cmd.run("file:///etc/hostname", std::chrono::seconds(5));
  // The refusal is an unsuccessful exit of curl, not an error of run() itself.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success());
  EXPECT_TRUE(result->stdout_bytes.empty());
}

TEST(SysText, Utf8Lossy) {
  EXPECT_EQ(ov_core::text::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(ov_core::text::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ov_core::text::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a cut sequence is one replacement
}

}  // namespace
