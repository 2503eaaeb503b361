// A picture of a small story graph: the view's draw data painted by a tiny software rasteriser
// (triangles, vertex colours, the font atlas and thumbnail textures, clip rectangles), written
// to canvas_story.png in the test's working folder, and checked at a few known places.
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include <gtest/gtest.h>

#include "canvas_fixtures.hpp"
#include "ov/engine/image.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "ov/views/canvas/view.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;
using Json = ov_core::json::Value;

namespace {

// Pixels are borrowed, not copied, so the atlas and thumbnail buffers must outlive the rasterise
// call. A null rgba leaves a triangle with its vertex colours alone.
struct Texture {
  int w = 0, h = 0;
  const uint8_t* rgba = nullptr;
};

// Four bytes a pixel, row after row: in a canvas 1100 wide the pixel (2, 1) starts at byte (1100 +
// 2) * 4 = 4408.
struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_ * 4, 0) {
    // Alpha is set here once, at bytes 3, 7, 11 and so on, because rasterise writes only the three
    // colour bytes. Without it the saved picture would be fully transparent.
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  std::array<int, 3> at(int x, int y) const {
    const uint8_t* p = &px[(size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// Paints ImGui's draw data the way its OpenGL back end would, without the GPU.
void rasterise(const ImDrawData* dd, Canvas& out, const std::unordered_map<ImTextureID, Texture>& textures) {
  // Painted in stored order with no depth test, so later triangles blend over earlier ones;
  // another order would change the picture.
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      auto tex_it = textures.find(cmd.TextureId);
      const Texture* tex = tex_it == textures.end() ? nullptr : &tex_it->second;
      // ClipRect holds left, top, right and bottom in x, y, z and w. Rounding outward turns 10.4
      // to 20.2 into columns 10 up to but not including 21, and clamping to the canvas keeps the
      // pixel writes below inside px.
      const int cx0 = std::max(0, int(std::floor(cmd.ClipRect.x))), cy0 = std::max(0, int(std::floor(cmd.ClipRect.y)));
      const int cx1 = std::min(out.w, int(std::ceil(cmd.ClipRect.z))), cy1 = std::min(out.h, int(std::ceil(cmd.ClipRect.w)));
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImDrawVert* v[3];
        // Indices are relative to the command's VtxOffset; leaving it out would pick wrong
        // vertices once a command has a nonzero offset.
        for (int k = 0; k < 3; ++k) v[k] = &list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i + k]];
        // Twice the signed area: (0,0), (4,0), (0,2) gives 8. The sign follows the winding, and
        // dividing by it below makes the weights of inside points positive for both windings.
        const float area = (v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                           (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y);
        if (std::fabs(area) < 1e-6f) continue;
        const int x0 = std::max(cx0, int(std::floor(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
        const int x1 = std::min(cx1, int(std::ceil(std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
        const int y0 = std::max(cy0, int(std::floor(std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
        const int y1 = std::min(cy1, int(std::ceil(std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            float w[3];
            for (int k = 0; k < 3; ++k) {
              const ImDrawVert* a = v[(k + 1) % 3];
              const ImDrawVert* b = v[(k + 2) % 3];
              // The weight of corner k is the signed area the pixel centre makes with the opposite
              // edge, as a share of the whole. In the triangle (0,0), (4,0), (0,2) the pixel (0,
              // 0) is sampled at (0.5, 0.5) and gets 5/8, 1/8 and 2/8, which add up to 1.
              w[k] = ((b->pos.x - a->pos.x) * (py - a->pos.y) - (b->pos.y - a->pos.y) * (px - a->pos.x)) / area;
            }
            if (w[0] < 0 || w[1] < 0 || w[2] < 0) continue;
            float c[4] = {0, 0, 0, 0};
            float u = 0, t = 0;
            for (int k = 0; k < 3; ++k) {
              const ImU32 col = v[k]->col;
              for (int ch = 0; ch < 4; ++ch) c[ch] += w[k] * float((col >> (8 * ch)) & 0xff) / 255.0f;
              u += w[k] * v[k]->uv.x;
              t += w[k] * v[k]->uv.y;
            }
            if (tex && tex->rgba) {
              // Takes the nearest texel without filtering. The clamp matters at the far edge: u =
              // 1 in a texture 320 wide gives 320, which is pulled back to 319.
              const int tx = std::clamp(int(u * tex->w), 0, tex->w - 1), ty = std::clamp(int(t * tex->h), 0, tex->h - 1);
              const uint8_t* s = &tex->rgba[(size_t(ty) * tex->w + tx) * 4];
              for (int ch = 0; ch < 4; ++ch) c[ch] *= float(s[ch]) / 255.0f;
            }
            uint8_t* d = &out.px[(size_t(y) * out.w + x) * 4];
            // Source-over blending with straight alpha: white at half alpha over 13 gives 127.5 +
            // 6.5 = 134.
            for (int ch = 0; ch < 3; ++ch) d[ch] = uint8_t(std::lround(c[ch] * 255.0f * c[3] + d[ch] * (1.0f - c[3])));
          }
        }
      }
    }
  }
}

}  // namespace

TEST(CanvasScreenshot, SmallStoryGraph) {
  ov_app::ui_test::Options options;
  options.display_size = {1100, 560};
  ov_app::ui_test::Driver ui(options);
  ui.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ov_app::ui::MemoryTextureStore textures;
  CanvasState state;

  // A night-drive scene: a still with its picture, a line of dialogue, a key effect, a shot
  // below it, a headshot coming in from the cast and a shot elsewhere that uses the still.
  const std::vector<MediaItem> media{canvas_fixtures::media("med_still", "media/still.png", MediaKind::Image),
                                     canvas_fixtures::media("med_head", "media/head.png", MediaKind::Image)};
  const std::vector<Container> containers{container("ctr_mara", "Mara", ContainerKind::Character),
                                          container("ctr_scene", "Night Drive", ContainerKind::Scene),
                                          container("ctr_1a", "Shot 1A", ContainerKind::Shot, "ctr_scene"),
                                          container("ctr_2", "Shot 2", ContainerKind::Shot)};
  std::vector<GraphNode> nodes{
      node("node_head", "Mara headshot", "ctr_mara", Json::object(), "med_head"),
      node("node_still", "Car interior still", "ctr_scene", Json{{"is_anchor", true}}, "med_still"),
      node("node_line", "Dialogue line 4", "ctr_scene", Json{{"summary", "Mara: \"We're not stopping.\""}}),
      node("node_key", "GPU Key 1", "ctr_scene", Json{{"op", "chroma_key"}}),
      node("node_s2", "Shot 2 still", "ctr_2")};
  // Index 3 is node_key, so a node inserted before it in the list would shift this onto the wrong
  // one.
  nodes[3].kind = ov_core::model::node_kind::GpuVfx{"chroma_key"};
  const std::vector<GraphEdge> edges{edge("node_head", "node_still"), edge("node_still", "node_key"),
                                     edge("node_still", "node_s2")};

  // The still's thumbnail, made here instead of decoded: a warm gradient.
  std::vector<uint8_t> pic(320 * 180 * 4);
  // Red runs from 120 to 219 across and green from 50 to 109 down, while blue stays 40. Red thus
  // leads blue by at least 80, which the last checks rely on.
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) {
      uint8_t* p = &pic[(size_t(y) * 320 + x) * 4];
      p[0] = uint8_t(120 + x * 100 / 320), p[1] = uint8_t(50 + y * 60 / 180), p[2] = 40, p[3] = 255;
    }
  // Ignores the path and returns the same gradient for whichever name is asked, so no file is
  // read. pic is captured by reference and must stay alive while loads run.
  state.thumbnail_loader = std::make_shared<ThumbnailLoader>(
      [&pic](const std::filesystem::path&, const std::string& name, MediaKind kind, const ThumbFit&) {
        return DecodedThumb{name, kind, 320, 180, pic};
      });
  state.failed_thumbnails.insert("media/head.png");
  state.current_container = ContainerId("ctr_scene");
  state.selection = NodeId("node_line");

  auto draw = [&] {
    return draw_canvas_view(state, textures, "/nonexistent", media, containers, nodes, edges, 0,
                            [](const NodeId&) { return std::vector<NodeId>{}; });
  };
  // The order counts: a frame must run before the wait so that drawing can ask for the thumbnail,
  // and frames must follow so that the decoded picture can reach the draw data.
  ui.frames(1, draw);
  state.thumbnail_loader->wait_idle();
  ui.frames(2, draw);
  const auto tex = textures.find("canvas_thumb_media/still.png");
  ASSERT_TRUE(tex);

  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  ui.io().Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  std::unordered_map<ImTextureID, Texture> texs{{ui.io().Fonts->TexID, {aw, ah, atlas}},
                                               {tex->id, {320, 180, textures.pixels("canvas_thumb_media/still.png")->data()}}};
  // Same size as display_size, so item rectangles can be used directly as pixel positions.
  Canvas shot(1100, 560);
  rasterise(ui.draw_data(), shot, texs);
  const auto path = std::filesystem::current_path() / "canvas_story.png";
  // Saved before the colour checks, so a failing one still leaves the picture to look at.
  ASSERT_TRUE(ov_engine::image::save_rgba8(path, shot.w, shot.h, shot.px));
  std::printf("canvas screenshot: %s\n", path.c_str());

  // The board's fill away from every card, a card's fill, the still's picture, the selection ring.
  const auto board = ui.item("board");
  const Grid grid = grid_for(state.pan, state.zoom);  // between two grid dots
  EXPECT_EQ(shot.at(int(board.min.x + grid.first_x + grid.step * 0.5f), int(board.max.y - 8)),
            (std::array<int, 3>{0x0d, 0x0d, 0x0d}));
  const auto line = ui.item("card:node_line");
  EXPECT_EQ(shot.at(int(line.max.x) - 12, int(line.max.y) - 6), (std::array<int, 3>{0x19, 0x19, 0x19}));
  const auto ring = shot.at(int(line.center().x), int(std::lround(line.min.y)));
  EXPECT_EQ(ring, (std::array<int, 3>{0x4c, 0x7e, 0xb8}));
  const auto still = ui.item("card:node_still");
  const auto inside = shot.at(int(still.center().x), int(still.min.y + (still.height() * 0.4f)));
  EXPECT_GT(inside[0], 120);  // the warm picture, not the placeholder
  EXPECT_GT(inside[0], inside[2] + 40);
}
