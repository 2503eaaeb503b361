// The 3D scene tools. Arguments are read like every tool's (a mistyped one takes its
// default); ranges and the meaning of each value are the hub operation's business.
#include "scene_tools.hpp"

#include "args.hpp"

namespace ov_mcp::server::scene_tools {

ToolAnswer check_facts(MultiAgentHub& hub, const Value& args) {
  return hub.scene_3d_check_facts(args::seconds(args, "time_secs", 0.0f));
}

ToolAnswer spatial_command(MultiAgentHub& hub, const Value& args) {
  // The operation reads the target ids and numbers from the whole arguments object itself.
  return hub.scene_3d_spatial_command(args::text(args, "action"), args);
}

ToolAnswer render_view(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.scene_3d_render_view(args::text(args, "mode", "pbr"), args::flag(args, "top_down"),
                                  args::size(args, "width", 640), args::size(args, "height", 360),
                                  args::seconds(args, "time_secs", 0.0f), std::move(stop));
}

ToolAnswer export_previs(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.scene_3d_export_previs_mp4(args::text(args, "mode", "pbr"), args::size(args, "fps", 24),
                                        args::size(args, "width", 1280), args::size(args, "height", 720),
                                        args::seconds(args, "duration_secs", 4.0f), std::move(stop));
}

}  // namespace ov_mcp::server::scene_tools
