// A project's canvas and bin thumbnails belong to it: leaving it, by Back to Projects or by
// opening another project, takes their textures out of the texture store.
#include <filesystem>

#include <gtest/gtest.h>

#include "ov/engine/image.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using ov_app::testing::PanelWorkspace;

namespace {

void write_png(const fs::path& path, uint32_t w, uint32_t h) {
  fs::create_directories(path.parent_path());
  auto img = ov_engine::image::RgbaImage::filled(w, h, 30, 160, 90, 255);
  ASSERT_TRUE(ov_engine::image::save_rgba8(path, w, h, img.pixels));
}

// A picture in the bin and a node on the canvas's top level showing it; the canvas drawn until
// the node's thumbnail is in the store. Returns the texture's name.
std::string show_a_thumbnail_on_the_canvas(PanelWorkspace& w) {
  const fs::path file = w.dir / "outside" / "plate.png";
  write_png(file, 64, 36);
  w.app->run_human_command(cmd::ImportMedia{file.string(), ov_core::model::MediaKind::Image, std::nullopt});
  if (w.p().bin_media.size() != 1) {
    ADD_FAILURE() << "import: " << w.status();
    return {};
  }
  const auto medium = w.p().bin_media.front();  // a copy: the next refresh replaces the list
  cmd::AddNode n;
  n.name = "Plate";
  n.kind = ov_core::model::node_kind::MediaInput{};
  n.params = ov_core::json::Value{{"media_id", medium.id.str()}};
  w.app->run_human_command(ov_app::Command{n});
  EXPECT_EQ(w.p().nodes.size(), 1u) << w.status();
  w.app->lower_view = ov_app::kLowerCanvas;
  auto d = w.drawer();
  w.ui.frames(2, d);
  if (w.app->canvas.thumbnail_loader) w.app->canvas.thumbnail_loader->wait_idle();
  w.ui.frames(2, d);
  return "canvas_thumb_" + medium.rel_path;
}

}  // namespace

TEST(LeavingAProject, ItsCanvasAndBinThumbnailTexturesAreReleased) {
  for (const bool open_another : {false, true}) {
    SCOPED_TRACE(open_another ? "another project opened" : "Back to Projects");
    PanelWorkspace w;
    const std::string name = show_a_thumbnail_on_the_canvas(w);
    ASSERT_TRUE(w.fakes.textures->find(name)) << "the canvas shows the thumbnail";
    ASSERT_EQ(w.app->thumbnails->resident_count(), 1u);
    // The bin's card of the same picture: its own size, from the same loader.
    const std::string bin_name = ov_app::bin_view::thumbnail_name(w.p().bin_media.front());
    w.app->lower_view = ov_app::kLowerBin;
    {
      auto d = w.drawer();
      w.ui.frames(1, d);
      w.app->thumbnails->wait_idle();
      w.ui.frames(1, d);
    }
    ASSERT_TRUE(w.fakes.textures->find(bin_name)) << "the bin shows the thumbnail";
    EXPECT_EQ(w.app->canvas.thumbnail_loader, w.app->thumbnails) << "one loader for both";
    EXPECT_EQ(w.app->thumbnails->resident_count(), 2u);

    const fs::path other = w.dir / "other";
    ASSERT_TRUE(ov_core::ProjectEngine::init(other, "Other", std::nullopt));
    auto d = w.drawer();
    if (open_another) {
      w.app->open_project_folder(other);
      ASSERT_TRUE(w.app->project_open());
      EXPECT_EQ(w.p().root, other);
    } else {
      w.ui.click("Back to Projects", d);
      ASSERT_FALSE(w.app->project_open());
    }
    EXPECT_FALSE(w.fakes.textures->find(name)) << "the old project's thumbnail is released";
    EXPECT_FALSE(w.fakes.textures->find(bin_name));
    EXPECT_EQ(w.app->thumbnails->resident_count(), 0u);
    EXPECT_EQ(w.app->thumbnails->memory_bytes(), 0u);
    EXPECT_EQ(w.app->canvas.thumbnail_loader, w.app->thumbnails);
    w.ui.frames(2, d);
    EXPECT_FALSE(w.fakes.textures->find(name)) << "and never comes back with the next screen";
    EXPECT_FALSE(w.fakes.textures->find(bin_name));
  }
}
