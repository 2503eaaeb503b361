/*
 * Checks the arguments of the two interchange tools and passes them to the hub, which does the
 * reading and writing. Bad input comes back as an error text before the hub is called. An export's
 * destination is confined to the project folder, while an import's path goes to the hub as given.
 */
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
  // Stays empty when no path is given, and the hub receives it that way.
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
  // An EDL counts its timecode at the rate the editor gives: 24, 25, 23.976, 29.97 ...
  std::optional<ov_core::model::FrameRate> rate;
  // A missing rate leaves the optional empty. A rate that is present must be a number the frame
  // rate type can hold, so "25" as text or a null is refused rather than ignored.
  if (auto it = args.is_object() ? args.find("rate") : args.end(); args.is_object() && it != args.end()) {
    if (!it->is_number() || !(rate = ov_core::model::FrameRate::from_number(it->get<double>())))
      return std::unexpected(fmt::format("Cannot import: a rate of {} frames a second can't be held (whole rates and "
                                         "the 1000/1001 rates such as 23.976 and 29.97 can)",
                                         it->dump()));
  }
  return hub.import_timeline(path, agent_id, std::move(stop), rate);
}

}  // namespace ov_mcp::server::interchange_tools
