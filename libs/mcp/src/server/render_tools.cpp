// The render tools run on the caller's connection until their file is written, which can take
// from seconds to minutes for a long cut.
#include "render_tools.hpp"

#include <fmt/format.h>

#include "args.hpp"

namespace ov_mcp::server::render_tools {

namespace {

namespace delivery = ov_engine::delivery;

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
  return hub.export_cut(
      MultiAgentHub::CutExportRequest{.timeline_id = args::optional_text(args, "timeline_id"),
                                      .range = *range,
                                      .max_frames = max_frames,
                                      .width = args::size(args, "width", 1280),
                                      .height = args::size(args, "height", 720),
                                      .preset = preset->value_or(delivery::Preset::H264Mp4),
                                      .loudness = loudness->value_or(delivery::Loudness::Off),
                                      .destination = std::nullopt},
      std::move(stop));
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
