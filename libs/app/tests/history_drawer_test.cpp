// The History drawer's list: as high as its rows up to 320 points, then it scrolls; the drawer
// follows the list's height and keeps its width.
#include <string>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
using ov_app::testing::PanelWorkspace;

struct Drawer : PanelWorkspace {
  int markers = 0;
  void add_entries(int n) {
    for (int i = 0; i < n; ++i, ++markers)
      app->run_human_command(cmd::AddMarker{*p().selected_timeline, markers, "M" + std::to_string(markers + 1),
                                            "#f59e0b"});
  }
};

TEST(HistoryDrawer, TheListIsAsHighAsItsRowsUpTo320Points) {
  Drawer w;
  auto d = w.drawer();
  w.add_entries(3);
  const size_t n = w.p().history.size();
  ASSERT_GE(n, 3u);
  ASSERT_LT(n, 8u);
  w.app->show_history = true;
  w.ui.frames(3, d);

  // A few rows: a short list holding every row whole, and no empty band below it.
  auto rows = w.ui.item("history_rows");
  ASSERT_EQ(w.ui.recorded().count("Revert"), n);
  EXPECT_LT(rows.height(), 320.0f);
  for (size_t i = 0; i < n; ++i) {
    const auto revert = w.ui.item("Revert", i);
    EXPECT_GE(revert.min.y, rows.min.y) << i;
    EXPECT_LE(revert.max.y, rows.max.y) << i;
  }
  EXPECT_LT(rows.max.y - w.ui.item("Revert", n - 1).max.y, 16.0f);
  auto drawer = w.ui.item("history_drawer");
  EXPECT_FLOAT_EQ(drawer.width(), 420.0f);
  EXPECT_LT(drawer.max.y - rows.max.y, 24.0f);

  // Many rows: the list stops at 320 points and scrolls; the drawer grew with it, so the list
  // is whole inside it.
  w.add_entries(40);
  w.ui.frames(3, d);
  rows = w.ui.item("history_rows");
  drawer = w.ui.item("history_drawer");
  EXPECT_FLOAT_EQ(rows.height(), 320.0f);
  EXPECT_LE(rows.max.y, drawer.max.y);
  EXPECT_LT(drawer.max.y - rows.max.y, 24.0f);
  EXPECT_FLOAT_EQ(drawer.width(), 420.0f);
  // The newest entry is the top row; the oldest is scrolled out of sight, below the list, and
  // not drawn at all: the rows drawn end at the list's lower edge.
  EXPECT_LT(w.ui.item("Revert", 0).min.y, rows.min.y + 8.0f);
  const size_t drawn = w.ui.recorded().count("Revert");
  EXPECT_LT(drawn, w.p().history.size());
  EXPECT_GE(w.ui.item("Revert", drawn - 1).max.y, rows.max.y - 24.0f);
  EXPECT_LT(w.ui.item("Revert", drawn - 1).min.y, rows.max.y);
}

TEST(HistoryDrawer, OnlyRowsInViewAreDrawnAndOlderOnesComeInWhenScrolledTo) {
  Drawer w;
  auto d = w.drawer();
  w.reopen_with_history_rows(450);
  const size_t held = w.p().history.size();
  ASSERT_LT(held, 450u);
  w.app->show_history = true;
  w.ui.frames(3, d);
  const size_t in_view = w.ui.recorded().count("Revert");
  EXPECT_GT(in_view, 5u);
  EXPECT_LT(in_view, 30u);
  EXPECT_TRUE(w.ui.find_text("row 449"));

  // Scrolled to the end of what the copy holds: the next older rows are read in, and the rows
  // drawn are still only those in view, the oldest held among them.
  auto rows = w.ui.item("history_rows");
  w.ui.move_mouse(rows.center());
  w.ui.scroll(-10000.0f, d);
  w.ui.frames(2, d);
  EXPECT_GT(w.p().history.size(), held);
  EXPECT_LT(w.ui.recorded().count("Revert"), 30u);
  EXPECT_TRUE(w.ui.find_text("row " + std::to_string(450 - held)));
  EXPECT_FALSE(w.ui.find_text("row 449"));

  // Down to the first row of all.
  for (int i = 0; i < 6; ++i) {
    w.ui.scroll(-10000.0f, d);
    w.ui.frames(2, d);
  }
  const auto all = w.p().hub.list_history();
  ASSERT_TRUE(all);
  EXPECT_EQ(w.p().history.size(), all->size());
  EXPECT_FALSE(w.p().history_has_older);
  EXPECT_TRUE(w.ui.find_text(all->back().at("summary").get<std::string>()));
  EXPECT_LT(w.ui.recorded().count("Revert"), 30u);
}

}  // namespace
