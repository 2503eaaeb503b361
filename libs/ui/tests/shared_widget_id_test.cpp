// The shared widgets keep a press or a drag when the layout moves under the pointer (a status
// line appearing above them, a panel growing) between the press and the release.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/ui/icons.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;
namespace icons = ov_app::icons;
using ov_app::ui_test::Driver;

namespace {

// Draws a band of `shift` points, then `widget`; the band grows from the `grow_at`-th frame on.
struct Shifting {
  int frame = 0;
  int grow_at = 1 << 30;
  float shift = 0.0f;
  void band() {
    ImGui::Dummy(ImVec2(10.0f, frame++ >= grow_at ? 6.0f + shift : 6.0f));
  }
};

}  // namespace

TEST(SharedWidgetIds, ADragOnASliderSurvivesALayoutShift) {
  Driver d;
  Shifting s;
  float v = 0.0f;
  auto draw = [&] {
    s.band();
    theme::pro_slider("Intensity", v, 0.0f, 1.0f);
  };
  d.frames(2, draw);
  const auto strip = d.item("Intensity");
  const float y = strip.center().y;
  // Press at 20 %, then while the pointer moves on to 80 % the slider moves down by 5 points.
  s.frame = 0;
  s.grow_at = 3;  // frames: 0 hover, 1 press, 2.. moves, 6 release
  s.shift = 5.0f;
  d.drag_between(ImVec2(strip.min.x + 0.2f * strip.width(), y), ImVec2(strip.min.x + 0.8f * strip.width(), y),
                 draw, 4);
  EXPECT_NEAR(v, 0.8f, 0.01f);
  EXPECT_FLOAT_EQ(d.item("Intensity").min.y, strip.min.y + 5.0f);  // it did move
}

// Press, the layout moves by a few points (the pointer still over the widget), release: a click.
TEST(SharedWidgetIds, AClickSurvivesALayoutShift) {
  struct Case {
    const char* name;
    std::function<bool()> widget;  // true on a click
  };
  bool on = false;
  const Case cases[] = {
      {"Bypass plug-ins", [&] { return theme::pro_toggle("Bypass plug-ins", on); }},
      {"Canvas", [] { return theme::header_tab("Canvas", false); }},
      {"Play", [] { return icons::icon_button(icons::Icon::Play, false, "Play").clicked; }},
      {"Timeline",
       [] {
         bool clicked = false;
         theme::panel_header_bar([&] { clicked = theme::header_tab("Timeline", false); });
         return clicked;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    Shifting s;
    auto draw = [&] {
      s.band();
      return c.widget();
    };
    d.frames(2, draw);
    const auto before = d.item(c.name);
    s.frame = 0;
    s.grow_at = 2;  // frames: 0 hover, 1 press, 2 release
    s.shift = 3.0f;
    const auto results = d.click(c.name, draw);
    EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
    EXPECT_FLOAT_EQ(d.item(c.name).min.y, before.min.y + 3.0f);
  }
}

// Without the place in the id, equal buttons side by side in one id scope still stay apart.
TEST(SharedWidgetIds, EqualIconButtonsInOneRowStayApart) {
  Driver d;
  int first = 0, second = 0;
  auto draw = [&] {
    if (icons::icon_button(icons::Icon::Eye, false, "Show").clicked) ++first;
    ImGui::SameLine();
    if (icons::icon_button(icons::Icon::Eye, false, "Show").clicked) ++second;
  };
  d.frames(2, draw);
  ASSERT_EQ(d.recorded().count("Show"), 2u);
  d.click("Show", draw, 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  d.click("Show", draw, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}
