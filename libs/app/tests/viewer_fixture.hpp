#pragma once
// A small project copy for the viewer's tests: a timeline with tracks of every kind the viewer
// reads, clips placed on them, bin items, and a scratch project folder.
#include <filesystem>
#include <string>
#include <vector>

#include "ov/app/viewer/picture.hpp"
#include "ov/core/ids.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_app::viewer::testing {

namespace model = ov_core::model;
namespace ids = ov_core::ids;

inline model::Track track(std::string id, model::TrackKind kind, int32_t order, bool muted = false) {
  model::Track t;
  t.id = ids::TrackId("trk_" + id);
  t.name = id;
  t.kind = kind;
  t.order_index = order;
  t.muted = muted;
  return t;
}

inline model::Clip clip(std::string id, const model::Track& on, model::ClipSource source, int64_t start,
                        int64_t duration, int64_t source_in = 0) {
  model::Clip c;
  c.id = ids::ClipId("clip_" + id);
  c.track_id = on.id;
  c.name = id;
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = source_in;
  return c;
}

inline model::ClipSource media(const model::MediaItem& item) { return model::clip_source::Media{item.id}; }
inline model::ClipSource title(std::string text) { return model::clip_source::Title{std::move(text)}; }
inline model::ClipSource scene3d() { return model::clip_source::ThreeDScene{"demo", "cam"}; }

inline model::MediaItem item(std::string id, std::string rel_path, model::MediaKind kind) {
  model::MediaItem m;
  m.id = ids::MediaId("med_" + id);
  m.rel_path = std::move(rel_path);
  m.kind = kind;
  return m;
}

// The project folder and the copy of the project the viewer reads.
struct Project {
  ov_testing::TempDir dir;
  std::vector<model::Track> tracks;
  std::vector<model::Clip> clips;
  std::vector<model::MediaItem> bin;
  std::vector<model::Transition> transitions;
  bool timeline_selected = true;

  ProjectView view() const {
    ProjectView v;
    v.root = dir.path();
    if (timeline_selected) v.timeline = TimelineView{tracks, clips, transitions};
    v.bin_media = bin;
    return v;
  }
};

}  // namespace ov_app::viewer::testing
