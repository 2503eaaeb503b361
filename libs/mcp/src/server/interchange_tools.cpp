#include "interchange_tools.hpp"

#include <fmt/format.h>

#include "args.hpp"
#include "ov/core/sys/paths.hpp"

namespace ov_mcp::server::interchange_tools {

Answer export_timeline(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  const std::string format_text = args::text(args, "format");
  const auto format = ov_interchange::format_from_name(format_text);
  if (!format)
    return std::unexpected(fmt::format("Unknown format '{}': use otio, otioz, edl or fcp7_xml", format_text));
  std::filesystem::path destination;
  if (auto path = args::optional_text(args, "path")) {
    // An agent writes only inside the project folder.
    auto resolved = ov_core::sys::resolve_under(hub.project_root(), *path);
    if (!resolved) return std::unexpected(fmt::format("Invalid path '{}': {}", *path, resolved.error()));
    destination = *resolved;
  }
  return hub.export_timeline(args::optional_text(args, "timeline_id"), *format, destination, std::move(stop));
}

Answer import_timeline(MultiAgentHub& hub, std::string_view agent_id, const Value& args, std::stop_token stop) {
  const std::string path = args::text(args, "path");
  if (path.empty()) return std::unexpected(std::string("Cannot import: no path given"));
  return hub.import_timeline(path, agent_id, std::move(stop));
}

}  // namespace ov_mcp::server::interchange_tools
