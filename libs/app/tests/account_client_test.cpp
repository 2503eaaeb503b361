/*
 * Runs the account client against a local TLS server that plays the sign-in service, and checks
 * both what a call returns and which requests the server recorded. The settings, URL and
 * error-text helpers come first, checked from tables without a server. A request test builds its
 * own AccountEnv, whose backend() yields the default URL and key plus the curl settings that lead
 * to the local server. Failures are brought about by altering a copy of that backend, by queueing
 * a reply with fail_next, or by putting a script in curl's place. Tests that change env.service
 * call install again before sending.
 */
#include <gtest/gtest.h>

#include <regex>

#include "account_env.hpp"
#include "ov/testing/scoped_env.hpp"

namespace ov_app::test {
namespace {

using namespace ov_app::auth;
using ov_testing::HttpReply;

using ov_testing::ScopedEnv;

// ---- Settings and URLs ----

TEST(AccountSettings, EnvironmentOrDefault) {
  struct Case {
    const char* value;
    std::string url;
  };
  // A null value leaves the variable unset. Blank text counts as unset too, and the no-break space
  // shows that blank is not limited to ASCII.
  const std::vector<Case> cases{
      {nullptr, std::string(kDefaultSupabaseUrl)},
      {"", std::string(kDefaultSupabaseUrl)},
      {" \t\u00a0", std::string(kDefaultSupabaseUrl)},
      {"\xff\xfe", std::string(kDefaultSupabaseUrl)},  // not UTF-8
      {" https://x.example ", " https://x.example "},  // used as it is
      {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Both variables get the same value, so one table covers the URL and the key.
    ScopedEnv url("OV_SUPABASE_URL", c.value);
    ScopedEnv key("OV_SUPABASE_ANON_KEY", c.value);
    EXPECT_EQ(supabase_url(), c.url);
    EXPECT_EQ(supabase_key(), c.url == kDefaultSupabaseUrl ? std::string(kDefaultSupabaseKey) : c.url);
    auto backend = AccountBackend::from_environment();
    EXPECT_EQ(backend.base_url, c.url);
  }
}

TEST(AccountSettings, DefaultsHaveTheirForm) {
  EXPECT_TRUE(kDefaultSupabaseUrl.starts_with("https://"));
  // Pinning the length catches a key literal that was cut or padded, without repeating the key
  // here.
  EXPECT_EQ(kDefaultSupabaseKey.size(), 46u);
}

TEST(AccountUrls, TrailingSlashesGo) {
  EXPECT_EQ(service_url("https://a.example", "/auth/v1/otp"), "https://a.example/auth/v1/otp");
  // Both slashes at the end of the base go and the path brings its own, so the result has one
  // slash at the joint.
  EXPECT_EQ(service_url("https://a.example//", "/auth/v1/otp"), "https://a.example/auth/v1/otp");
  // A path inside the base is kept; just its trailing slash goes.
  EXPECT_EQ(service_url("https://a.example/base/", "/auth/v1/otp"), "https://a.example/base/auth/v1/otp");
}

TEST(AccountUrls, HttpsOnlyExceptLoopback) {
  for (std::string_view ok : {"https://a.example/auth/v1/otp", "HTTPS://A.example/x", "http://127.0.0.1:54321/x",
                              "http://127.1.2.3/x", "http://localhost:54321/x", "http://[::1]:8000/x"})
    EXPECT_TRUE(check_service_url(ok).has_value()) << ok;
  for (std::string_view bad : {"http://a.example/x", "http://127.0.0.1.evil.example/x", "ftp://a.example/x",
                               "file:///etc/passwd", "https:///x", "not a url", "http://10.0.0.1/x"})
    EXPECT_FALSE(check_service_url(bad).has_value()) << bad;
}

TEST(AccountUrls, UuidCheck) {
  EXPECT_TRUE(is_uuid("3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b"));
  EXPECT_TRUE(is_uuid("3F1C2B7E-9A4D-4C1E-8B2A-5D6E7F809A1B"));
  // The id goes into a query string, so the form is checked strictly: 35 and 37 characters fail,
  // and so does "g". The entry ending in "&id=" has the right 36 characters with its dashes in
  // place, so a check of length and dashes alone would pass it.
  for (std::string_view bad : {"", "3f1c2b7e9a4d4c1e8b2a5d6e7f809a1b", "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1",
                               "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b0", "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1g",
                               "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f80&id=", "3f1c2b7e_9a4d-4c1e-8b2a-5d6e7f809a1b"})
    EXPECT_FALSE(is_uuid(bad)) << bad;
}

TEST(AccountErrors, ExtractedText) {
  struct Case {
    const char* body;
    uint16_t status;
    std::string expected;
  };
  // The order of keys matters: "msg" wins over "message", and "error_description" and "message"
  // win over "error". With "msg" set to 5 the search does not move on to "error"; the text falls
  // back to the status, as it does for an array or null.
  const std::vector<Case> cases{
      {R"({"msg":"Token has expired or is invalid","message":"other"})", 403, "Token has expired or is invalid"},
      {R"({"error_description":"bad","error":"x"})", 400, "bad"},
      {R"({"message":"m","error":{"code":1}})", 400, "m"},
      {R"({"error":"e"})", 401, "e"},
      {R"({"msg":5,"error":"e"})", 400, "Sign-in server returned HTTP 400"},
      {R"({"other":"x"})", 422, "Sign-in server returned HTTP 422"},
      {R"(["msg"])", 500, "Sign-in server returned HTTP 500"},
      {"null", 0, "Sign-in server returned HTTP 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extract_supabase_error(Value::parse(c.body), c.status), c.expected);
  }
}

// ---- Requests to the stand-in ----

TEST(AccountClient, SendsTheTrimmedAddress) {
  AccountEnv env;
  ASSERT_TRUE(send_email_otp(env.backend(), "  a@b.c \t"));
  EXPECT_EQ(env.service.mailed_to(), std::vector<std::string>{"a@b.c"});
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host(), default_host());
  EXPECT_EQ(r.path, "/auth/v1/otp");
  // The body is compared as text, which pins the trimmed address, the key order and the absence of
  // spaces.
  EXPECT_EQ(r.body, R"({"create_user":true,"email":"a@b.c"})");
  EXPECT_EQ(r.header("apikey"), std::string(kDefaultSupabaseKey));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  // Nobody is signed in yet, so the request carries the API key but no bearer token.
  EXPECT_FALSE(r.header("Authorization"));
}

TEST(AccountClient, VerifiesAndUpdatesTheProfile) {
  AccountEnv env;
  ASSERT_TRUE(send_email_otp(env.backend(), "a@b.c"));
  // The address and the code are both padded here; the body of the second request shows them
  // trimmed.
  auto session = verify_email_otp(env.backend(), " a@b.c ", " 123456 ");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, (SupabaseVerifiedSession{"a@b.c", env.service.user_id, env.service.access_token,
                                                env.service.refresh_token}));
  auto requests = env.server.requests();
  // One request comes from sending the code and two from verify_email_otp, which updates the
  // profile itself once the code is accepted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/auth/v1/verify");
  EXPECT_EQ(requests[1].body, R"({"email":"a@b.c","token":"123456","type":"email"})");
  const auto& patch = requests[2];
  EXPECT_EQ(patch.method, "PATCH");
  // The target includes the query, whose filter limits the update to the row of this user.
  EXPECT_EQ(patch.target, "/rest/v1/profiles?id=eq." + env.service.user_id);
  EXPECT_EQ(patch.header("Authorization"), "Bearer " + env.service.access_token);
  auto updates = env.service.profile_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["app_version"], "0.1.0");
  EXPECT_EQ(updates[0]["share_friction_signals"], true);
  // The two times are equal because one instant is used for both; reading the clock twice could
  // make them differ.
  EXPECT_EQ(updates[0]["terms_accepted_at"], updates[0]["last_opened_at"]);
  // The fraction is either absent or has 3, 6 or 9 digits, and UTC is written as +00:00, not Z.
  EXPECT_TRUE(std::regex_match(updates[0]["last_opened_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
}

TEST(AccountClient, ProfileBodyIsCompactInKeyOrder) {
  AccountEnv env;
  // Passing the time in makes the whole body predictable, so it can be compared as text.
  ov_core::Instant at = *ov_core::parse_rfc3339("2026-01-02T03:04:05.123Z");
  ASSERT_TRUE(sync_profile_metadata(env.backend(), env.service.user_id, env.service.access_token, false, false, at));
  at = *ov_core::parse_rfc3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(sync_profile_metadata(env.backend(), env.service.user_id, env.service.access_token, true, true, at));
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The milliseconds are kept and Z becomes +00:00. With both flags false, terms_accepted_at is
  // left out rather than sent as null.
  EXPECT_EQ(requests[0].body,
            R"({"app_version":"0.1.0","last_opened_at":"2026-01-02T03:04:05.123+00:00","share_friction_signals":false})");
  // A whole second is written without a fraction, and terms_accepted_at now appears with the same
  // time as last_opened_at.
  EXPECT_EQ(requests[1].body,
            R"({"app_version":"0.1.0","last_opened_at":"2026-01-02T03:04:05+00:00","share_friction_signals":true,)"
            R"("terms_accepted_at":"2026-01-02T03:04:05+00:00"})");
}

TEST(AccountClient, VerificationWithoutRefreshToken) {
  AccountEnv env;
  env.service.give_refresh_token = false;
  // The constructor has already installed the service with its earlier setting, so it is installed
  // again after the change.
  env.service.install(env.server);
  ASSERT_TRUE(send_email_otp(env.backend(), "a@b.c"));
  auto session = verify_email_otp(env.backend(), "a@b.c", "123456");
  ASSERT_TRUE(session) << session.error();
  // A missing refresh token does not fail the sign-in; the session just holds none.
  EXPECT_FALSE(session->refresh_token);
}

TEST(AccountClient, FailedReplies) {
  AccountEnv env;
  auto backend = env.backend();
  // A rejected code: the service's own "msg".
  auto wrong = verify_email_otp(backend, "a@b.c", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Token has expired or is invalid");
  // A body that is not JSON.
  env.server.fail_next("POST", "/auth/v1/otp", HttpReply::text(500, "<html>upstream down</html>", "text/html"));
  auto down = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(down);
  // The queued reply is for one request, so the next send reaches the service itself again.
  EXPECT_EQ(down.error(), "Sign-in server returned HTTP 500");
  // An address the service refuses.
  auto refused = send_email_otp(backend, "not-an-address");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unable to validate email address: invalid format");
  // A wrong key.
  backend.key = "sb_publishable_wrong";
  auto bad_key = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Invalid API key");
  // The access token must be a string, the user id too.
  env.server.fail_next("POST", "/auth/v1/verify", HttpReply::json(200, {{"access_token", 5}}));
  EXPECT_EQ(verify_email_otp(env.backend(), "a@b.c", "123456").error(),
            "Supabase verification response missing access_token");
  // The token is a proper string here, so the check gets as far as the user id, where the number 7
  // is refused rather than turned into text.
  env.server.fail_next("POST", "/auth/v1/verify", HttpReply::json(200, {{"access_token", "t"}, {"user", {{"id", 7}}}}));
  EXPECT_EQ(verify_email_otp(env.backend(), "a@b.c", "123456").error(),
            "Supabase verification response missing user id");
}

TEST(AccountClient, OutputWithoutNewlineIsStatusZero) {
  // The client expects curl to print the body, a newline and then the status. This script prints
  // no newline, so no status can be read and it counts as 0. Its "msg" is a number, which leads to
  // the status text.
  RecordedCurl fake("printf '{\"msg\":5}'");
  AccountEnv env;
  auto backend = env.backend();
  backend.curl.program = fake.script;
  auto r = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in server returned HTTP 0");
  // A status that is not a 16-bit number is 0 too.
  RecordedCurl overflow("printf '{}\\n+70000'");
  backend.curl.program = overflow.script;
  EXPECT_EQ(send_email_otp(backend, "a@b.c").error(), "Sign-in server returned HTTP 0");
  // A leading plus is accepted: "+204" reads as 204, a success. So "+70000" failed above for being
  // over 65535, not for its sign.
  RecordedCurl plus("printf '{}\\n+204'");
  backend.curl.program = plus.script;
  EXPECT_TRUE(send_email_otp(backend, "a@b.c"));
}

TEST(AccountClient, UnreachableAndMissingCurl) {
  AccountEnv env;
  auto backend = env.backend();
  backend.curl.connect_to = {"::127.0.0.1:1"};  // nothing listens there
  auto unreachable = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach Orvane sign-in server: ")) << unreachable.error();
  // Something must follow the prefix, so the user also sees a reason.
  EXPECT_GT(unreachable.error().size(), std::string_view("Could not reach Orvane sign-in server: ").size());

  // A fresh backend undoes the changed connect_to, so the missing program is the one cause of
  // failure. That gives a different message from a curl that ran but could not connect.
  backend = env.backend();
  backend.curl.program = "/nonexistent/curl";
  auto missing = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Network request failed: ")) << missing.error();
}

// ---- What the client refuses to do ----

TEST(AccountClient, SecretsNeverOnTheCommandLine) {
  // By default the script logs its arguments and then runs the real curl, so the sign-in completes
  // and the log covers all three requests.
  RecordedCurl recorder;
  AccountEnv env;
  auto backend = env.backend();
  backend.curl.program = recorder.script;
  ASSERT_TRUE(send_email_otp(backend, "a@b.c"));
  auto session = verify_email_otp(backend, "a@b.c", "123456");
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(env.service.profile_updates().size(), 1u);  // the bearer token went out too

  std::string argv = recorder.logged();
  // curl heeds -q just as the first argument; elsewhere the user's own curl configuration would
  // still be read.
  EXPECT_TRUE(argv.starts_with("-q\n")) << argv;
  for (const std::string& secret : {std::string(kDefaultSupabaseKey), env.service.access_token, std::string("123456"),
                                    std::string("a@b.c")})
    EXPECT_EQ(argv.find(secret), std::string::npos) << secret << " in\n" << argv;
  // An option and its value are separate arguments, so they stand on neighbouring lines of the
  // log. "--config -" makes curl read further settings from its standard input, which keeps them
  // out of the process list.
  EXPECT_NE(argv.find("--proto\n=https\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--config\n-\n"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("-L\n"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--location"), std::string::npos) << argv;
}

TEST(AccountClient, RedirectsAreNotFollowed) {
  AccountEnv env;
  // A 307 asks for the same method and body again, so following it would post the address to
  // another host. connect_to has no host of its own and applies to all of them, so a followed
  // redirect would also land on this server and show up in its requests.
  env.server.fail_next("POST", "/auth/v1/otp", HttpReply::redirect(307, "https://evil.example/auth/v1/otp"));
  auto r = send_email_otp(env.backend(), "a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in server returned HTTP 307");
  for (const auto& req : env.server.requests()) EXPECT_NE(req.host(), "evil.example");
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST(AccountClient, PlainHttpOnlyToLoopback) {
  AccountEnv env;
  auto backend = env.backend();
  backend.base_url = "http://" + default_host();
  auto r = send_email_otp(backend, "a@b.c");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("must use https"), std::string::npos) << r.error();
  // The refusal comes before anything is sent, so the API key does not travel in the clear.
  EXPECT_TRUE(env.server.requests().empty());

  // A local development service over plain http on this computer.
  backend = env.backend();
  backend.base_url = "http://127.0.0.1:" + std::to_string(env.server.port());
  // The base URL already names the local server's address and port, so curl needs no redirection.
  // The service was installed under the default host name, which these requests do not carry,
  // hence the change of host and the second install.
  backend.curl.connect_to.clear();
  env.service.host = "";
  env.service.install(env.server);
  EXPECT_TRUE(send_email_otp(backend, "a@b.c"));
  ASSERT_EQ(env.server.requests().size(), 1u);
  EXPECT_FALSE(env.server.requests()[0].tls);
}

TEST(AccountClient, UserIdMustBeAUuid) {
  AccountEnv env;
  // The service answers with an id that would widen the update to every row.
  env.service.user_id = "x&id=neq.0";
  env.service.install(env.server);
  ASSERT_TRUE(send_email_otp(env.backend(), "a@b.c"));
  auto session = verify_email_otp(env.backend(), "a@b.c", "123456");
  ASSERT_TRUE(session) << session.error();  // a failed profile update never fails a sign-in
  for (const auto& req : env.server.requests()) EXPECT_NE(req.method, "PATCH");
  // Called directly, the update reports the bad id as an error, whereas verify_email_otp above
  // still returned its session.
  auto sync = sync_profile_metadata(env.backend(), "x&id=neq.0", "token", true, true);
  ASSERT_FALSE(sync);
  // The two requests are the code and its verification; the direct call added none.
  EXPECT_TRUE(env.server.requests().size() == 2u);
}

TEST(AccountClient, ControlCharactersInSecretsAreRefused) {
  AccountEnv env;
  auto backend = env.backend();
  // A line break inside a header value would start a second header, here X-Injected.
  backend.key = "key\nX-Injected: 1";
  EXPECT_FALSE(send_email_otp(backend, "a@b.c"));
  // The key and the user id are in order here, so the token alone causes the refusal.
  EXPECT_FALSE(sync_profile_metadata(env.backend(), env.service.user_id, "tok\r\nX: y", true, true));
  EXPECT_TRUE(env.server.requests().empty());
}

}  // namespace
}  // namespace ov_app::test
