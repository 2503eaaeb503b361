// The sign-in screen driven through the UI test driver against the account
// stand-in: enabling rules, the address sent, resend, failures, and a verified
// code that stores the session and shows the start screen.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_env.hpp"
#include "ov/app/account/sign_in.hpp"
#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/ui/test_driver.hpp"

namespace ov_app::test {
namespace {

namespace fs = std::filesystem;
using namespace ov_app::auth;

TEST(SignInRules, ButtonEnabling) {
  struct Case {
    bool busy;
    std::string email;
    bool terms;
    bool send;
  };
  for (const Case& c : std::vector<Case>{{false, "a@b.c", true, true},
                                         {false, "  a@b.c \t", true, true},
                                         {false, "@", true, true},
                                         {false, "ab.c", true, false},
                                         {false, "   ", true, false},
                                         {false, "a@b.c", false, false},
                                         {true, "a@b.c", true, false}}) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(send_code_enabled(c.busy, c.email, c.terms), c.send);
  }
  struct CodeCase {
    bool busy;
    std::string code;
    bool verify;
  };
  // Six is a minimum counted after trimming: " 12345 " is seven characters long but holds five, so
  // it fails, while "1234567" passes.
  for (const CodeCase& c : std::vector<CodeCase>{{false, "123456", true},
                                                 {false, "  123456  ", true},
                                                 {false, "12345", false},
                                                 {false, " 12345 ", false},
                                                 {false, "1234567", true},
                                                 {true, "123456", false}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(verify_enabled(c.busy, c.code), c.verify);
  }
  EXPECT_TRUE(resend_enabled(false));
  EXPECT_FALSE(resend_enabled(true));
}

// Member order matters: cfg is built from dir, and app is declared after env and fakes so that it
// is destroyed before the backend and seams it was given.
struct SignInScreen : ::testing::Test {
  ov_testing::TempDir dir;
  AccountEnv env;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  TestSeams fakes = TestSeams::make();
  fs::path cfg = dir / "Orvane" / "config.json";
  std::unique_ptr<OrvaneApp> app;
  std::function<void()> draw = [this] { app->ui_frame(); };

  void SetUp() override {
    // Set before create(), which receives the seams. A test that swaps the backend later also
    // assigns app->seams.account_backend.
    fakes.seams.account_backend = [this] { return env.backend(); };
    AppOptions o;
    o.config_path = cfg;
    o.gpu = false;
    app = OrvaneApp::create(fakes.seams, o);
    ui.frame(draw);
  }

  // Frames until the running request's result has been taken (bounded).
  void settle() {
    // Frames have to keep running, as the result is taken while drawing. With 5 ms between frames,
    // 2000 rounds give a request at least 10 s before the wait is given up.
    for (int i = 0; i < 2000 && app->account_busy; ++i) {
      ui.frame(draw);
      if (app->account_busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion in a helper returns from the helper only: the failure is recorded, but the
    // calling test goes on with its next line.
    ASSERT_FALSE(app->account_busy);
    ui.frame(draw);
  }

  // The click gives the field the focus, and the text is added to what it already holds rather
  // than replacing it.
  void type_into(std::string_view field, std::string_view text) {
    ui.click(field, draw);
    ui.type(text, draw);
    ui.frame(draw);
  }

  std::string message() const { return app->sign_in_message ? app->sign_in_message->text : ""; }
};

TEST_F(SignInScreen, SendVerifyAndTheStartScreen) {
  // Nothing can be sent before an address and the terms.
  ui.click("Send Sign-In Code", draw);
  EXPECT_FALSE(app->account_busy);
  type_into("email", " a@b.c ");
  ui.click("Send Sign-In Code", draw);
  EXPECT_FALSE(app->account_busy);  // terms not ticked
  ui.click("terms", draw);
  ASSERT_TRUE(app->terms_accepted);
  ui.click("Send Sign-In Code", draw);
  EXPECT_TRUE(app->account_busy);
  EXPECT_EQ(message(), "Sending verification code\u2026");
  settle();
  // The address was typed with a space on either side; the service gets it trimmed.
  EXPECT_EQ(env.service.mailed_to(), std::vector<std::string>{"a@b.c"});
  ASSERT_EQ(app->code_sent_to, "a@b.c");
  EXPECT_TRUE(app->sign_in_code.empty());
  EXPECT_FALSE(app->sign_in_message->is_error);
  EXPECT_EQ(message(),
            "Verification code sent to a@b.c. Check your inbox (or spam) and enter the 6-digit code below.");

  // Five characters: nothing is verified.
  type_into("code", "12345");
  ui.click("Verify & Sign In", draw);
  EXPECT_FALSE(app->account_busy);
  // A wrong code: the service's words, in amber, on the same step.
  type_into("code", "9");
  // The 9 joined the 12345 still in the field, which makes six characters and enables the button.
  ui.click("Verify & Sign In", draw);
  EXPECT_EQ(message(), "Verifying code\u2026");
  settle();
  EXPECT_TRUE(app->sign_in_message->is_error);
  EXPECT_EQ(message(), "Token has expired or is invalid");
  EXPECT_EQ(app->code_sent_to, "a@b.c");
  EXPECT_FALSE(app->config.session);

  // Set directly, because the rejected code is still in the field and typing would add to it.
  app->sign_in_code = " 123456 ";
  ui.frame(draw);
  ui.click("Verify & Sign In", draw);
  settle();
  // Fatal, since the next line dereferences the session.
  ASSERT_TRUE(app->config.session);
  const auto& s = *app->config.session;
  EXPECT_EQ(s.email, "a@b.c");
  EXPECT_EQ(s.user_id, env.service.user_id);
  EXPECT_TRUE(s.terms_accepted);
  EXPECT_TRUE(s.is_live_supabase);
  EXPECT_EQ(app->status, "Signed in as a@b.c");
  EXPECT_FALSE(app->code_sent_to);
  EXPECT_TRUE(app->sign_in_code.empty());
  EXPECT_FALSE(app->sign_in_message);
  // The verify request carried the trimmed code.
  auto requests = env.server.requests();
  EXPECT_EQ(requests.back().method, "PATCH");
  // Counted from the end, as the rejected attempt also left requests behind: a successful sign-in
  // finishes with the PATCH, and the verification comes just before it.
  EXPECT_EQ(requests[requests.size() - 2].body, R"({"email":"a@b.c","token":"123456","type":"email"})");

  // Stored: the session in the settings file, its tokens in the key store only.
  const std::string written = ov_core::sys::read_file(cfg).value();
  // The search includes the space after the colon, so it depends on how the settings file is laid
  // out as well as on its values.
  EXPECT_NE(written.find("\"email\": \"a@b.c\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"is_live_supabase\": true"), std::string::npos) << written;
  EXPECT_EQ(written.find(env.service.access_token), std::string::npos) << written;
  EXPECT_EQ(written.find(env.service.refresh_token), std::string::npos) << written;
  EXPECT_EQ(fakes.account_tokens->find("a@b.c/access_token").value_or(""), env.service.access_token);

  // The next frame shows the start screen.
  ui.frame(draw);
  EXPECT_FALSE(ui.find("sign-in screen"));
  EXPECT_FALSE(ui.find("Send Sign-In Code"));
}

TEST_F(SignInScreen, ResendGoesToTheAddressShownAndChangeEmailGoesBack) {
  app->sign_in_email = "a@b.c";
  app->terms_accepted = true;
  ui.frame(draw);
  ui.click("Send Sign-In Code", draw);
  settle();
  ASSERT_EQ(app->code_sent_to, "a@b.c");
  app->sign_in_email = "other@b.c";  // the field keeps whatever was typed
  ui.frame(draw);
  ui.click("Resend Code", draw);
  EXPECT_EQ(message(), "Resending code\u2026");
  settle();
  EXPECT_EQ(env.service.mailed_to(), (std::vector<std::string>{"a@b.c", "a@b.c"}));

  type_into("code", "12");
  ui.click("Change Email", draw);
  EXPECT_FALSE(app->code_sent_to);
  EXPECT_TRUE(app->sign_in_code.empty());
  EXPECT_FALSE(app->sign_in_message);
  // Going back drops the code, the message and code_sent_to, but keeps the typed address and the
  // accepted terms, so a new code can be requested straight away.
  EXPECT_EQ(app->sign_in_email, "other@b.c");
  EXPECT_TRUE(app->terms_accepted);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Send Sign-In Code"));
  EXPECT_FALSE(ui.find("Resend Code"));
}

TEST_F(SignInScreen, WhileBusyOnlyChangeEmailReacts) {
  // The script waits a second and then becomes the real curl with the same arguments, which keeps
  // the request under way while the clicks below are made.
  RecordedCurl slow("sleep 1; exec /usr/bin/curl \"$@\"");
  fakes.seams.account_backend = [this, &slow] {
    auto b = env.backend();
    b.curl.program = slow.script;
    return b;
  };
  app->seams.account_backend = fakes.seams.account_backend;
  // Puts the screen on the code step without a first mail, so the one mail counted at the end is
  // the resend.
  app->code_sent_to = "a@b.c";
  ui.frame(draw);
  ui.click("Resend Code", draw);
  ASSERT_TRUE(app->account_busy);
  ui.click("Resend Code", draw);
  app->sign_in_code = "123456";
  ui.frame(draw);
  ui.click("Verify & Sign In", draw);
  // The code is long enough to verify, so only the running request holds the button back; the
  // message is still the resend's, not "Verifying code".
  EXPECT_EQ(message(), "Resending code\u2026");
  ui.click("Change Email", draw);
  EXPECT_FALSE(app->code_sent_to);
  settle();
  // One request went out, and its late result still applies.
  EXPECT_EQ(env.service.mailed_to(), std::vector<std::string>{"a@b.c"});
  EXPECT_EQ(app->code_sent_to, "a@b.c");
}

TEST_F(SignInScreen, AnUnreachableServiceIsAnAmberMessage) {
  fakes.seams.account_backend = [this] {
    auto b = env.backend();
    // In curl's connect-to form, the empty host and port before the address match every request,
    // so all of them are sent to port 1 of this machine, where no service is expected to answer.
    b.curl.connect_to = {"::127.0.0.1:1"};
    return b;
  };
  app->seams.account_backend = fakes.seams.account_backend;
  app->sign_in_email = "a@b.c";
  app->terms_accepted = true;
  ui.frame(draw);
  ui.click("Send Sign-In Code", draw);
  settle();
  ASSERT_TRUE(app->sign_in_message);
  EXPECT_TRUE(app->sign_in_message->is_error);
  // Only the prefix is compared, since the reason after it comes from the failed connection.
  EXPECT_TRUE(message().starts_with("Could not reach Orvane sign-in server: ")) << message();
  // A failed send stays on the address step, as code_sent_to is set only by a send that worked.
  EXPECT_FALSE(app->code_sent_to);
}

}  // namespace
}  // namespace ov_app::test
