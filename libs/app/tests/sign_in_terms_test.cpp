// The Terms of Use text beside its box is the box's label: a click anywhere on it, on either of
// its wrapped lines, ticks or unticks the box.
#include <filesystem>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

TEST(SignInTerms, ClickingTheTermsTextTicksItsBox) {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  ov_app::AppOptions o;
  o.config_path = dir / "Orvane" / "config.json";
  o.gpu = false;
  auto app = ov_app::OrvaneApp::create(fakes.seams, o);
  auto draw = [&] { app->ui_frame(); };
  ui.frames(2, draw);
  ASSERT_FALSE(app->config.session);
  ASSERT_FALSE(app->terms_accepted);
  const auto box = ui.item("terms");

  // On the first line, a little to the right of the box.
  ui.click_at(ImVec2(box.max.x + 60.0f, (box.min.y + box.max.y) * 0.5f), draw);
  EXPECT_TRUE(app->terms_accepted);
  // On the last wrapped line, near its start.
  ui.frames(1, draw);
  const auto text = ui.item("terms text");
  ASSERT_GT(text.height(), box.height()) << "the text wraps";
  ui.click_at(ImVec2(text.min.x + 10.0f, text.max.y - 4.0f), draw);
  EXPECT_FALSE(app->terms_accepted);
  // The box itself still works, and the e-mail field beside nothing changes.
  ui.click("terms", draw);
  EXPECT_TRUE(app->terms_accepted);
  EXPECT_TRUE(app->sign_in_email.empty());
}
