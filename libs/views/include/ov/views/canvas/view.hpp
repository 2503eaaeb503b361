#pragma once
// The story canvas: one level of the project's container tree as a board of cards, wires and
// portals, with the toolbar above it. Drawn every frame into the current ImGui window's
// remaining space; it never writes the project, it returns what the user asked for.
//
//     auto actions = canvas_view::draw_canvas_view(app.canvas, textures, root, media, containers,
//                                                  nodes, edges, records_version, downstream);
//     for (auto& a : actions) ...   // Core: queue the command as the human; FocusMedia: show it
//
// What the board works out from the records (the level, its portals and wires, default places,
// container covers, downstream answers) is kept in the state until `records_version` changes
// (or the lists are replaced, or the level changes); the caller changes it whenever the
// containers, nodes, edges or media it passes change. The cards' rectangles are kept until a
// place changes. Only the cards, wires and portals that touch the board area are painted.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ov/ui/keys.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/canvas/layout.hpp"
#include "ov/views/canvas/state.hpp"
#include "ov/views/canvas/thumbnails.hpp"

namespace ov_app::canvas_view {

using ui::kWheelPointsPerNotch;

std::vector<CanvasAction> draw_canvas_view(CanvasState& state, ui::TextureStore& textures,
                                           const std::filesystem::path& project_root,
                                           std::span<const MediaItem> bin_media,
                                           std::span<const Container> containers,
                                           std::span<const GraphNode> nodes, std::span<const GraphEdge> edges,
                                           uint64_t records_version, const DownstreamLookup& downstream);

}  // namespace ov_app::canvas_view
