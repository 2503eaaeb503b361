// The render tools run on the caller's connection until their file is written, which can take
// from seconds to minutes for a long cut.
#include "render_tools.hpp"

#include "args.hpp"

namespace ov_mcp::server::render_tools {

Answer export_cut(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.export_cut_headless(args::optional_text(args, "timeline_id"), args::count(args, "max_frames", 240),
                                 args::size(args, "width", 1280), args::size(args, "height", 720), std::move(stop));
}

Answer render_frame_sheet(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.render_frame_sheet_headless(args::optional_text(args, "timeline_id"), args::count(args, "samples", 8),
                                         std::move(stop));
}

Answer measure_loudness(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.measure_cut_loudness(args::optional_text(args, "timeline_id"), args::flag(args, "in_out"),
                                  std::move(stop));
}

}  // namespace ov_mcp::server::render_tools
