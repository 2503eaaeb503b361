#pragma once
// The hub's side of the one reading of a timeline (ov/delivery/timeline.hpp): taken under the
// engine lock, which is released before the long work that follows.
#include <expected>
#include <optional>
#include <string>

#include "ov/delivery/timeline.hpp"
#include "ov/interchange/cut.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

using ov_delivery::TimelineData;

// The chosen timeline (as ov_delivery::choose_timeline) with its tracks, clips, transitions and
// markers, as interchange reads them. The caller holds the engine lock; `media` is left for the
// caller to fill.
std::expected<ov_interchange::TimelineRecords, std::string> timeline_records(ov_core::storage::ProjectStore& store,
                                                                            const std::optional<std::string>& timeline_id);

// The chosen timeline (as ov_delivery::choose_timeline) and its records, under the engine lock.
std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id);

}  // namespace ov_mcp::hub
