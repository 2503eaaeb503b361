#pragma once
// One reading of a timeline and everything its renders and measurements need, taken under the
// engine lock and kept as plain records so the long work that follows runs without the lock.
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/interchange/cut.hpp"
#include "ov/mcp/hub.hpp"
#include "render_plan.hpp"

namespace ov_mcp::hub {

struct TimelineData {
  ov_core::model::Timeline timeline;
  std::vector<render::Track> tracks;
  std::vector<render::Clip> clips;
  std::vector<ov_core::model::Transition> transitions;
  render::MediaPaths media_paths;
  // Every bin item's kind by its id (sound files have no picture).
  std::unordered_map<std::string, ov_core::model::MediaKind> media_kinds;
  render::FrameRate fps;
};

// The timeline named by `timeline_id`, or the project's first without one. Errors: the store's
// display text, "Timeline <id> not found", "Project has no timelines". The caller holds the
// engine lock.
std::expected<ov_core::model::Timeline, std::string> choose_timeline(ov_core::storage::ProjectStore& store,
                                                                    const std::optional<std::string>& timeline_id);

// The chosen timeline (as choose_timeline) with its tracks, clips, transitions and markers, the
// one reading of a timeline that renders, measurements and interchange all start from. The
// caller holds the engine lock; `media` is left for the caller to fill.
std::expected<ov_interchange::TimelineRecords, std::string> timeline_records(ov_core::storage::ProjectStore& store,
                                                                            const std::optional<std::string>& timeline_id);

// The chosen timeline (as choose_timeline) and its records, under the engine lock.
std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id);

}  // namespace ov_mcp::hub
