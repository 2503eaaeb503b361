// The render tools run on the caller's connection until their file is written, which can take
// from seconds to minutes for a long cut.
#include "render_tools.hpp"

#include <fmt/format.h>

#include "args.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/plan.hpp"

#include <algorithm>

namespace ov_mcp::server::render_tools {

namespace {

namespace delivery = ov_delivery;
namespace farm = ov_delivery::farm;

// The named choice of a text argument; none when absent or not a text; an error naming the
// choices for any other text.
template <class T>
std::expected<std::optional<T>, std::string> choice(const Value& args, std::string_view key,
                                                    std::optional<T> (*named)(std::string_view),
                                                    std::string (*names)()) {
  const auto given = args::optional_text(args, key);
  if (!given) return std::nullopt;
  auto chosen = named(*given);
  if (!chosen) return std::unexpected(fmt::format("Unknown {} '{}': use {}", key, *given, names()));
  return chosen;
}

}  // namespace

Answer export_cut(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  auto preset = choice<delivery::Preset>(args, "preset", delivery::preset_named, delivery::preset_names_quoted);
  if (!preset) return std::unexpected(preset.error());
  auto range = choice<delivery::Range>(args, "range", delivery::range_named, delivery::range_names_quoted);
  if (!range) return std::unexpected(range.error());
  auto loudness =
      choice<delivery::Loudness>(args, "loudness", delivery::loudness_named, delivery::loudness_names_quoted);
  if (!loudness) return std::unexpected(loudness.error());
  // Without a range the export is the first 240 frames, as it always was; a range is whole
  // unless max_frames is given.
  const uint64_t max_frames = args::count(args, "max_frames", *range ? UINT64_MAX : 240);
  // A side given alone keeps the timeline's aspect. With neither, a preset delivers at the
  // timeline's own size; the call without a preset keeps its 1280 x 720.
  const auto given_width = args::given_size(args, "width");
  auto given_height = args::given_size(args, "height");
  uint32_t width = given_width.value_or(0);
  if (given_width == 0u || given_height == 0u) {
    // A side of 0 is no size: refused as it always was.
    return std::unexpected(ov_delivery::render::size_out_of_range(given_width.value_or(1280), given_height.value_or(720)));
  }
  if (!given_width && !given_height && !*preset) {
    width = 1280;
    given_height = 720;
  }
  const MultiAgentHub::CutExportRequest request{.timeline_id = args::optional_text(args, "timeline_id"),
                                                .range = *range,
                                                .max_frames = max_frames,
                                                .width = width,
                                                .height = given_height,
                                                .preset = preset->value_or(delivery::Preset::H264Mp4),
                                                .loudness = loudness->value_or(delivery::Loudness::Off),
                                                .destination = std::nullopt,
                                                // Agents may rely on the mono file an export
                                                // without a preset has always had.
                                                .mono_sound = !preset->has_value()};
  const auto farm_name = args::optional_text(args, "farm");
  if (!farm_name) return hub.export_cut(request, std::move(stop));

  // On a farm: the answer comes as soon as the jobs are submitted, with the delivery's id.
  auto manager = farm::manager_named(*farm_name);
  if (!manager) return std::unexpected(manager.error());
  farm::FarmRequest farm_request;
  farm_request.manager = *farm_name;
  farm_request.segments = static_cast<uint32_t>(std::clamp<uint64_t>(args::count(args, "segments", 8), 1, 100000));
  if (args.is_object() && args.contains("segment_seconds") && args["segment_seconds"].is_number())
    farm_request.segment_seconds = args["segment_seconds"].get<double>();
  farm_request.partition = args::optional_text(args, "partition").value_or("");
  if (auto folder = args::optional_text(args, "job_folder")) {
    // An agent's folder stays inside the project.
    auto inside = ov_core::sys::resolve_under(hub.project_root(), *folder);
    if (!inside) return std::unexpected(inside.error());
    farm_request.job_root = *inside;
  }
  auto ticket = hub.deliver_on_farm(request, farm_request, **manager, std::move(stop));
  if (!ticket) return std::unexpected(ticket.error());
  Value answer = Value::object();
  answer["delivery_id"] = ticket->id;
  answer["farm"] = ticket->manager;
  answer["array_job"] = ticket->array_job;
  answer["join_job"] = ticket->join_job;
  answer["job_folder"] = ticket->job_folder;
  answer["abs_path"] = ticket->destination;
  answer["segments"] = ticket->segments;
  answer["frames"] = ticket->frames;
  answer["state"] = "submitted";
  return answer;
}

Answer farm_delivery_state(MultiAgentHub& hub, const Value& args, std::stop_token) {
  return hub.farm_delivery_state(args::optional_text(args, "delivery_id").value_or(""));
}

Answer render_frame_sheet(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  return hub.render_frame_sheet_headless(args::optional_text(args, "timeline_id"), args::count(args, "samples", 8),
                                         std::move(stop));
}

Answer measure_loudness(MultiAgentHub& hub, const Value& args, std::stop_token stop) {
  auto measured =
      hub.measure_cut_loudness(args::optional_text(args, "timeline_id"), args::flag(args, "in_out"), std::move(stop));
  if (!measured) return std::unexpected(std::move(measured.error().message));
  return std::move(*measured);
}

}  // namespace ov_mcp::server::render_tools
