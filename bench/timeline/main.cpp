// Building one frame of a 1,000-clip timeline through the UI test driver (no window): the time
// from NewFrame to Render with the timeline view drawn, against the same frame without it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/figures.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "ov/views/timeline/view.hpp"

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;

// Builds a timeline in memory (8 tracks, 50 media items, 1,000 clips), then hands three frame
// workloads to run_interleaved and compares the first with the last. The workloads share one
// driver, one view state and one input. The program writes no media file, so the clips' media
// paths are only names. Returns 1 when the runner reports failure.
int main() {
  constexpr int kTracks = 8;
  constexpr int kClips = 1000;
  const model::TrackKind kinds[kTracks] = {model::TrackKind::Titles,   model::TrackKind::Video,
                                           model::TrackKind::Video,    model::TrackKind::ThreeD,
                                           model::TrackKind::Dialogue, model::TrackKind::Music,
                                           model::TrackKind::Sfx,      model::TrackKind::Audio};
  model::Timeline timeline;
  timeline.id = ids::TimelineId("tl_bench");
  timeline.fps_num = 24;
  timeline.fps_den = 1;
  std::vector<model::Track> tracks;
  for (int i = 0; i < kTracks; ++i) {
    model::Track t;
    t.id = ids::TrackId(fmt::format("trk_{:032x}", i));
    t.kind = kinds[i];
    t.order_index = i;
    t.name = fmt::format("Rail {}", i);
    tracks.push_back(t);
  }
  std::vector<model::MediaItem> media;
  for (int i = 0; i < 50; ++i) {
    model::MediaItem m;
    m.id = ids::MediaId(fmt::format("med_{:032x}", i));
    m.rel_path = fmt::format("media/missing_{}.{}", i, i % 2 ? "mp4" : "wav");
    m.kind = i % 2 ? model::MediaKind::Video : model::MediaKind::Audio;
    media.push_back(m);
  }
  std::vector<model::Clip> clips;
  for (int i = 0; i < kClips; ++i) {
    // Deals the clips round the rails, 125 to each; the rail also picks the kind of source below.
    const int rail = i % kTracks;
    model::Clip c;
    c.id = ids::ClipId(fmt::format("clip_{:032x}", i));
    c.track_id = tracks[rail].id;
    c.name = fmt::format("Shot {}", i);
    // Sfx clips have i % 8 == 6, so i % 16 is 6 or 14 and the two sounds alternate: clip 6 is a
    // boom, clip 14 a whoosh.
    if (kinds[rail] == model::TrackKind::Titles)
      c.source = model::clip_source::Title{"lower:Title " + std::to_string(i)};
    else if (kinds[rail] == model::TrackKind::Sfx)
      c.source = model::clip_source::Title{i % 16 == 6 ? "sfx:boom" : "sfx:whoosh"};
    else
      c.source = model::clip_source::Media{media[static_cast<size_t>(i) % media.size()].id};
    // Integer division gives each round of eight clips one start: clips 8 to 15 start at frame 12.
    // Ten frames in every 12 leave a gap of two, and the last round ends at frame 1498.
    c.start_frame = (i / kTracks) * 12;
    c.duration_frames = 10;
    clips.push_back(c);
  }

  ov_app::ui_test::Driver ui;
  // As the desktop's OpenGL 3 renderer declares: one window's list may pass 64K vertices.
  ui.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ov_app::ui::MemoryTextureStore textures;
  tv::TimelineUiState state;
  state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = false});
  for (const auto& t : tracks) state.expanded_rails.insert(t.id.str());
  const tv::TimelineInput input{"/nonexistent-bench-project", &timeline, tracks, clips, {}, media, nullptr};

  auto view = [&] { return tv::draw_timeline_view(state, textures, input); };
  auto empty = [&] {};
  std::vector<ov_bench::Workload> work;
  work.push_back({"frame, 1000 clips all in view (0.6 pt/frame)", [&] {
                    // Set on every run, since the workloads share the state and take turns. At 0.6
                    // the 1498 frames span about 899 points, at 3.0 about 4494.
                    state.px_per_frame = 0.6f;
                    ui.frame(view);
                    return true;
                  }});
  work.push_back({"frame, 1000 clips at 3 pt/frame (start in view)", [&] {
                    state.px_per_frame = 3.0f;
                    ui.frame(view);
                    return true;
                  }});
  work.push_back({"frame without the view (peer)", [&] {
                    ui.frame(empty);
                    return true;
                  }});
  if (!ov_bench::run_interleaved(work, 20, 300)) return 1;
  for (const auto& w : work) ov_bench::print_workload(w);
  // Picks workloads by position, so adding one before the bare frame shifts these indices.
  ov_bench::print_ratio(ov_bench::print_comparison("all in view vs the bare frame", work[0], work[2]));
  return 0;
}
