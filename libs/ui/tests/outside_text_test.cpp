// Text from outside the program (names from projects, agents, files, presets) shown whole by the
// widgets made for it, and the driver reading painted text back as a person would see it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;
namespace ui = ov_app::ui;
using ov_app::ui_test::Driver;

namespace {

// The painted runs whose text is exactly `text`.
std::vector<ov_app::ui_test::PaintedText> runs_of(const Driver& d, const std::string& text) {
  std::vector<ov_app::ui_test::PaintedText> out;
  for (auto& t : d.texts())
    if (t.text == text) out.push_back(t);
  return out;
}

bool inside(const ov_app::ui_test::PaintedText& t, const ui::ItemRect& r) {
  return t.min.x >= r.min.x - 0.5f && t.max.x <= r.max.x + 0.5f && t.min.y >= r.min.y - 0.5f &&
         t.max.y <= r.max.y + 0.5f;
}

const std::vector<std::string> kNames{"Ana##v2", "Car ### chase", "##", "###x", "100% %s %n"};

}  // namespace

TEST(PaintedText, ReadsRunsWithTheirBlanksFontsAndLines) {
  Driver d;
  d.frame([] {
    ImGui::TextUnformatted("Night  Drive: take 2");
    ImGui::PushFont(theme::font(theme::FontRole::Mono));
    ImGui::TextUnformatted("h\xC3\xA9llo \xE2\x86\x92 w\xC3\xB6rld");
    ImGui::PopFont();
    ImGui::SetWindowFontScale(0.75f);
    ImGui::TextUnformatted("a small b");
    ImGui::SetWindowFontScale(1.0f);
    ImGui::TextUnformatted("first line\nsecond line");
    ImGui::PushStyleColor(ImGuiCol_Text, theme::COLOR_ACCENT);
    ImGui::TextUnformatted("blue");
    ImGui::PopStyleColor();
  });
  for (const char* t : {"Night  Drive: take 2", "h\xC3\xA9llo \xE2\x86\x92 w\xC3\xB6rld", "a small b", "first line",
                        "second line", "blue"})
    EXPECT_EQ(runs_of(d, t).size(), 1u) << t;
  const auto first = d.find_text("first");
  const auto second = d.find_text("second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "first line");
  EXPECT_LT(first->max.y, second->max.y);
  EXPECT_EQ(runs_of(d, "blue")[0].color, theme::COLOR_ACCENT);
  EXPECT_FALSE(d.find_text("Night Drive"));  // two blanks were painted, not one
}

TEST(PaintedText, ImGuiLabelsHideWhatFollowsTheirHashes) {
  // Why outside text is never a label: ImGui shows "Ana" for "Ana##v2" and "Car " for
  // "Car ### chase".
  Driver d;
  d.frame([] {
    ImGui::Selectable("Ana##v2");
    ImGui::Button("Car ### chase");
  });
  EXPECT_EQ(runs_of(d, "Ana").size(), 1u);
  EXPECT_EQ(runs_of(d, "Car").size(), 1u);
  EXPECT_FALSE(d.find_text("v2"));
  EXPECT_FALSE(d.find_text("chase"));
}

TEST(OutsideText, SelectablesAndButtonsPaintNamesWholeAndActOnTheirOwnItem) {
  Driver d;
  int selected = -1;
  int pressed = -1;
  auto draw = [&] {
    for (size_t i = 0; i < kNames.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ui::selectable_text(kNames[i], selected == static_cast<int>(i))) selected = static_cast<int>(i);
      ui::record_item("row");
      ImGui::PopID();
    }
    for (size_t i = 0; i < kNames.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ui::button_text(kNames[i])) pressed = static_cast<int>(i);
      ui::record_item("button");
      ImGui::PopID();
    }
  };
  d.frame(draw);
  for (size_t i = 0; i < kNames.size(); ++i) {
    const auto runs = runs_of(d, kNames[i]);
    ASSERT_EQ(runs.size(), 2u) << kNames[i];
    EXPECT_TRUE(inside(runs[0], d.item("row", i))) << kNames[i];
    EXPECT_TRUE(inside(runs[1], d.item("button", i))) << kNames[i];
    // A button fits its whole text.
    EXPECT_GT(d.item("button", i).width(), runs[1].max.x - runs[1].min.x) << kNames[i];
  }
  // A row senses the whole width, as ImGui's selectables do.
  EXPECT_GT(d.item("row", 0).width(), 1000.0f);
  d.click("row", draw, 1);
  EXPECT_EQ(selected, 1);
  d.click("button", draw, 3);
  EXPECT_EQ(pressed, 3);
}

TEST(OutsideText, ASelectableAdvancesTheLineByItsText) {
  Driver d;
  d.frame([] {
    ui::selectable_text("Car ### chase");
    ImGui::SameLine(0.0f, 40.0f);
    ImGui::TextUnformatted("next");
    ui::record_item("next");
  });
  const auto name = d.find_text("Car ### chase");
  ASSERT_TRUE(name);
  EXPECT_GE(d.item("next").min.x, name->max.x + 39.0f);
}

TEST(OutsideText, AComboShowsItsPreviewWholeAndItsItems) {
  Driver d;
  int chosen = -1;
  auto draw = [&] {
    ImGui::SetNextItemWidth(220.0f);
    const bool open = ui::begin_combo_text("##picker", "Bus ### depot \xC2\xB7 24fps");
    ui::record_item("picker");
    if (open) {
      for (size_t i = 0; i < kNames.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (ui::selectable_text(kNames[i])) chosen = static_cast<int>(i);
        ui::record_item("item");
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  };
  d.frames(2, draw);
  const auto preview = runs_of(d, "Bus ### depot \xC2\xB7 24fps");
  ASSERT_EQ(preview.size(), 1u);
  const auto box = d.item("picker");
  EXPECT_TRUE(inside(preview[0], box));
  // Left of the arrow button.
  EXPECT_LT(preview[0].max.x, box.max.x - box.height() + 0.5f);  // the arrow is square

  d.click("picker", draw);
  d.frames(1, draw);  // a new popup is placed once its size is known
  for (const auto& n : kNames) EXPECT_EQ(runs_of(d, n).size(), 1u) << n;
  EXPECT_EQ(runs_of(d, "Bus ### depot \xC2\xB7 24fps").size(), 1u);  // still shown under the list
  d.click("item", draw, 1);
  EXPECT_EQ(chosen, 1);

  // A preview longer than the box is cut at the arrow.
  d.frame([&] {
    ImGui::SetNextItemWidth(80.0f);
    if (ui::begin_combo_text("##narrow", "A very long timeline name indeed")) ImGui::EndCombo();
    ui::record_item("narrow");
  });
  const auto narrow = d.item("narrow");
  const auto cut = d.texts();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].text.rfind("A very", 0), 0u) << cut[0].text;
  EXPECT_LE(cut[0].max.x, narrow.max.x - narrow.height() + 0.5f) << cut[0].text;
}

TEST(OutsideText, KeysFromOutsideKeepTheirItemsApart) {
  // Two folders of one name in two places: "###" in a key must not make their ids one.
  Driver d;
  const std::string keys[] = {"/a/Car ### chase", "/b/Car ### chase"};
  int clicked = -1;
  auto draw = [&] {
    for (int i = 0; i < 2; ++i) {
      ui::push_id(keys[i]);
      if (ui::button_text("Car ### chase")) clicked = i;
      ui::record_item("folder");
      ImGui::PopID();
    }
  };
  d.frame(draw);
  d.click("folder", draw, 1);
  EXPECT_EQ(clicked, 1);
  d.click("folder", draw, 0);
  EXPECT_EQ(clicked, 0);
}
