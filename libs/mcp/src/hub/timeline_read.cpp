/*
 * Reads one timeline out of the project store through the delivery library's readers, either as
 * interchange records or as timeline data, and cuts a failure down to its message text.
 */
#include "timeline_read.hpp"

#include <utility>

namespace ov_mcp::hub {

// Takes no lock itself, so a caller that got the store from the engine must hold the engine lock
// across the call.
std::expected<ov_interchange::TimelineRecords, std::string> timeline_records(ov_core::storage::ProjectStore& store,
                                                                            const std::optional<std::string>& timeline_id) {
  auto stored = ov_delivery::read_stored_timeline(store, timeline_id);
  if (!stored) return std::unexpected(std::move(stored.error().message));
  ov_interchange::TimelineRecords records;
  records.timeline = std::move(stored->timeline);
  records.tracks = std::move(stored->tracks);
  records.clips = std::move(stored->clips);
  records.transitions = std::move(stored->transitions);
  records.markers = std::move(stored->markers);
  return records;
}

std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id) {
  // Held until return, so the whole read happens under one lock; a caller must not already hold
  // it.
  auto engine = engine_lock.lock();
  auto read = ov_delivery::read_timeline(engine->store(), timeline_id);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace ov_mcp::hub
