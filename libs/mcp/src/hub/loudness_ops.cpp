// How loud the cut is: its mix, as an export hears it, measured for the figures a loudness check
// reads.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ov/delivery/timeline.hpp"
#include "ov/engine/cut_loudness.hpp"
#include "ov/mcp/hub.hpp"
#include "stopped.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace audio = ov_engine::audio;
namespace model = ov_core::model;

namespace {

// A figure as JSON: null for silence (-infinity) or anything else not finite.
json::Value figure(double v) { return std::isfinite(v) ? json::Value(std::round(v * 100.0) / 100.0) : json::Value(nullptr); }

}  // namespace

// Works on one read of the timeline, over a half-open range of frames: first is measured, end is
// not. A bad range comes back as refused, a failed measurement as failed.
HubResult<json::Value> MultiAgentHub::measure_cut_loudness(const std::optional<std::string>& timeline_id, bool marked,
                                                          std::stop_token stop,
                                                          const LoudnessProgress& progress) const {
  if (stop.stop_requested()) return program_closed();
  auto read = delivery_access().read_timeline(timeline_id);
  if (!read) return std::unexpected(HubError::of(read.error()));
  const ov_delivery::TimelineData& cut = *read;
  // Becomes the latest clip end. A negative duration counts as 0 and a sum past 64 bits as the
  // largest value; without clips it stays 0, which the empty check below refuses.
  int64_t cut_end = 0;
  for (const auto& c : cut.clips) {
    int64_t e = 0;
    if (__builtin_add_overflow(c.start_frame, std::max<int64_t>(c.duration_frames, 0), &e))
      e = std::numeric_limits<int64_t>::max();
    cut_end = std::max(cut_end, e);
  }
  int64_t first = 0;
  int64_t end = cut_end;
  if (marked) {
    // One mark is enough, as the other side falls back to frame 0 or the cut's end: In at 48
    // alone, in a cut ending at 240, gives 48 to 240.
    if (!cut.timeline.mark_in && !cut.timeline.mark_out)
      return std::unexpected(HubError::refused(fmt::format("Timeline '{}' has no In or Out mark", cut.timeline.name)));
    first = std::max<int64_t>(cut.timeline.mark_in.value_or(0), 0);
    // Out is not limited to the last clip's end, so the range may run past it.
    end = cut.timeline.mark_out.value_or(cut_end);
  }
  // Also catches an Out at or before In, and an In at or past the cut's end.
  if (end <= first)
    return std::unexpected(HubError::refused(
        fmt::format("Nothing to measure: the stretch from frame {} to frame {} is empty", first, end)));

  const model::FrameRate fps = cut.fps;
  audio::SoundTrackInputs in{cut.tracks, cut.clips, cut.media_paths, project_root_, fps, 0};
  in.transitions = cut.transitions;
  auto figures = audio::measure_sound_track(in, first, end, progress, stop);
  if (!figures) {
    // Asked first, so that an error arriving after a stop is reported as the program closing, not
    // as a failed measurement.
    if (stop.stop_requested()) return program_closed();
    return std::unexpected(HubError::failed(figures.error().text()));
  }
  json::Value out = json::Value::object();
  out["timeline_id"] = cut.timeline.id.str();
  out["first_frame"] = first;
  out["end_frame"] = end;
  // With end excluded, the difference is the frame count: 48 to 240 at 24 fps is 192 frames, 8
  // seconds.
  out["seconds"] = figure(fps.seconds(static_cast<double>(end - first)));
  out["integrated_lufs"] = figure(figures->integrated_lufs);
  out["loudness_range_lu"] = figure(figures->range_lu);
  out["true_peak_dbtp"] = figure(figures->true_peak_dbtp);
  out["sample_peak_dbfs"] = figure(figures->sample_peak_dbfs);
  return out;
}

}  // namespace ov_mcp::hub
