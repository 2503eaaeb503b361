// The second monitor's letterbox and contents (the window itself runs under Xvfb in the
// desktop program's end-to-end test).
#include <gtest/gtest.h>

#include "ov/app/viewer/second_monitor.hpp"
#include "ov/ui/test_driver.hpp"

namespace ov_app::viewer {
namespace {

TEST(SecondMonitorLetterbox, FitsKeepingTheShape) {
  struct Case {
    const char* what;
    uint32_t w, h;
    ImVec2 avail, want;
  };
  // The smaller of the two side ratios sets the scale. For 1280x720 in 1000x400, 400/720 is less
  // than 1000/1280, so the height fills and the width is 400 * 16 / 9, about 711. In 800x600 the
  // width fills and the height is 800 * 9 / 16 = 450.
  const Case cases[] = {
      {"16:9 in a wider window: full height, bars left and right", 1280, 720, {1000, 400}, {400.0f * 16 / 9, 400}},
      {"16:9 in a narrower window: full width", 1280, 720, {800, 600}, {800, 450}},
      {"portrait: full height", 1080, 1920, {944, 524}, {524.0f * 1080 / 1920, 524}},
      {"a zero side counts as 1", 0, 0, {300, 200}, {200, 200}},
      {"an empty area counts as 1 x 1", 16, 9, {0, -5}, {1, 9.0f / 16}},
  };
  for (const Case& c : cases) {
    ImVec2 got = letterbox_size(c.w, c.h, c.avail);
    EXPECT_NEAR(got.x, c.want.x, 1e-3) << c.what;
    EXPECT_NEAR(got.y, c.want.y, 1e-3) << c.what;
  }
}

TEST(SecondMonitorContents, PlaceholderOrCentredPicture) {
  ov_app::ui_test::Options o;
  o.display_size = ImVec2(960, 540);
  o.host_window = false;
  ov_app::ui_test::Driver ui(o);
  ui.frame([] { draw_second_monitor_contents(std::nullopt, 16, 9, "WebGPU · OpenGL ES"); });
  EXPECT_TRUE(ui.find("second_monitor_placeholder"));
  EXPECT_FALSE(ui.find("second_monitor_image"));

  // The id is an arbitrary non-null value: the checks read only where the item lies, no pixels.
  ov_app::ui::TextureInfo tex{reinterpret_cast<ImTextureID>(7), 1280, 720};
  ImVec2 padding;
  ui.frame([&] {
    // Read inside the frame, where the style in force for the drawing is at hand; the last check
    // needs it.
    padding = ImGui::GetStyle().WindowPadding;
    draw_second_monitor_contents(tex, 1280, 720, "x");
  });
  auto r = ui.item("second_monitor_image");
  EXPECT_NEAR(r.width() / r.height(), 16.0f / 9.0f, 0.01f);
  const float left = r.min.x;
  // The far bars are measured from the 960x540 display size set above, so equal bars mean a
  // centred picture.
  const float right = 960.0f - r.max.x;
  const float top = r.min.y;
  const float bottom = 540.0f - r.max.y;
  EXPECT_NEAR(left, right, 0.5f);
  EXPECT_NEAR(top, bottom, 0.5f);
  // At least 8 pixels stay free on each side. With no padding that leaves 944x524, slightly wider
  // than 16:9, so the height would fill and the side bars be about 14.
  EXPECT_TRUE(left >= 8.0f && top >= 8.0f);
  // Bars only on one axis: the picture touches the inset area on the other.
  EXPECT_TRUE(std::abs(left - 8.0f - padding.x) < 0.5f || std::abs(top - 8.0f - padding.y) < 0.5f);
}

}  // namespace
}  // namespace ov_app::viewer
