#pragma once
// The project the state benchmarks read at the size of a cut: a new project with `count` title
// clips of a second each, end to end on its third track, written in one transaction. The
// timeline's id goes to `timeline_id` when asked for.
#include <filesystem>
#include <optional>
#include <string>

#include "ov/project/store.hpp"

namespace ov_bench {

inline bool make_title_clips_project(const std::filesystem::path& root, int count,
                                     std::string* timeline_id = nullptr) {
  namespace model = ov_core::model;
  auto store = ov_core::storage::ProjectStore::init(root, "Benchmark", std::nullopt);
  if (!store) return false;
  auto timelines = store->list_timelines();
  if (!timelines || timelines->empty()) return false;
  if (timeline_id) *timeline_id = timelines->front().id.str();
  auto tracks = store->list_tracks_for_timeline(timelines->front().id);
  if (!tracks || tracks->size() < 3) return false;
  auto tx = store->conn().begin_immediate();
  if (!tx) return false;
  for (int i = 0; i < count; ++i) {
    model::Clip c;
    c.id = ov_core::ids::ClipId::new_id();
    c.track_id = (*tracks)[2].id;
    c.name = "Clip " + std::to_string(i);
    c.source = model::clip_source::Title{"Shot " + std::to_string(i)};
    c.start_frame = i * 24;
    c.duration_frames = 24;
    c.speed = 1.0;
    c.created_by = model::Actor::agent("bench");
    if (!store->insert_clip(c)) return false;
  }
  return tx->commit().has_value();
}

}  // namespace ov_bench
