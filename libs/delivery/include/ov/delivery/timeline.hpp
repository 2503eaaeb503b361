#pragma once
// One reading of a timeline and everything its renders and measurements need, taken under the
// engine lock and kept as plain records so the long work that follows runs without the lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/delivery/error.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/project/store.hpp"

namespace ov_delivery {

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
// display text (a failure), "Timeline <id> not found", "Project has no timelines" (refusals). The
// caller holds the engine lock.
std::expected<ov_core::model::Timeline, DeliveryError> choose_timeline(ov_core::storage::ProjectStore& store,
                                                                      const std::optional<std::string>& timeline_id);

// A timeline's own records, as the store keeps them.
struct StoredTimeline {
  ov_core::model::Timeline timeline;
  std::vector<ov_core::model::Track> tracks;  // by order_index
  std::vector<ov_core::model::Clip> clips;    // by start frame
  std::vector<ov_core::model::Transition> transitions;
  std::vector<ov_core::model::Marker> markers;
};

// The chosen timeline (as choose_timeline) with its tracks, clips, transitions and markers, the
// one reading of a timeline that renders, measurements and interchange all start from. The
// caller holds the engine lock.
std::expected<StoredTimeline, DeliveryError> read_stored_timeline(ov_core::storage::ProjectStore& store,
                                                                  const std::optional<std::string>& timeline_id);

// The chosen timeline (as choose_timeline) and its records, with every bin item's path and kind.
// The caller holds the engine lock.
std::expected<TimelineData, DeliveryError> read_timeline(ov_core::storage::ProjectStore& store,
                                                         const std::optional<std::string>& timeline_id);

// The records the engine's picture path reads of the project in `root`, borrowing `tl`.
ov_engine::compose::CutRecords records_of(const std::filesystem::path& root, const TimelineData& tl);

}  // namespace ov_delivery
