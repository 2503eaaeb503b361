// Wall time and peak resident memory of a headless cut export at 1920 x 1080, for a
// generated 10-second and a 60-second cut at 24 frames a second: a video clip across the whole
// cut, a still, a title and a music bed under it all. Each export runs in a child process of
// its own, so the peak figures are the export's alone. Memory should not grow with the cut's
// length. Usage: ov_bench_export [seconds ...] (default 10 60); needs ffmpeg and a GPU (Mesa's
// software rasteriser will do).
//
// Then the sound track alone of far longer cuts (10 minutes, and 200,000 frames: about 139
// minutes), each a title over the whole cut with a two-second boom at either end: the mix is
// written a block at a time, so its memory should not grow with the cut's length either.
// ov_bench_export --sound-only [seconds ...] runs just that part.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/memory.hpp"
#include "../common/test_clip.hpp"

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kFps = 24;

bool ffmpeg(const std::vector<std::string>& args) {
  sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = sys::run(spec);
  if (!r || !r->success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

Clip clip_on(const Track& track, ClipSource source, int64_t start, int64_t duration) {
  Clip c;
  c.id = ids::ClipId::new_id();
  c.track_id = track.id;
  c.name = "clip";
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = duration;
  c.created_by = Actor::human();
  return c;
}

// Builds the project, exports the cut and prints the export's wall time and peak memory.
int export_one(int seconds) {
  ov_testing::TempDir dir;
  const auto root = dir / "proj";
  const int64_t frames = int64_t{seconds} * kFps;
  {
    auto engine = ProjectEngine::init(root, "Export benchmark", std::nullopt);
    if (!engine) {
      std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
      return 1;
    }
    if (auto clip = ov_bench::make_test_clip(root / "media/imports/source.mp4", seconds, 1280, 720); !clip.empty()) {
      std::fprintf(stderr, "test clip failed: %s\n", clip.c_str());
      return 1;
    }
    if (!ffmpeg({"-f", "lavfi", "-i", "gradients=size=1920x1080", "-frames:v", "1",
                 (root / "media/imports/still.png").string()}))
      return 1;
    auto& store = engine->store();
    const Timeline timeline = store.list_timelines()->front();
    const auto tracks = *store.list_tracks_for_timeline(timeline.id);
    auto track = [&](TrackKind kind) {
      for (const auto& t : tracks)
        if (t.kind == kind) return t;
      std::abort();
    };
    MediaItem video{ids::MediaId::new_id(), "media/imports/source.mp4", MediaKind::Video, std::nullopt, false,
                    CurationRating::None, Actor::human(), now_utc()};
    MediaItem still{ids::MediaId::new_id(), "media/imports/still.png", MediaKind::Image, std::nullopt, false,
                    CurationRating::None, Actor::human(), now_utc()};
    (void)store.insert_media(video);
    (void)store.insert_media(still);
    // The video everywhere but one second of still in the middle.
    const int64_t middle = frames / 2;
    (void)store.insert_clip(clip_on(track(TrackKind::Video), clip_source::Media{video.id}, 0, middle));
    (void)store.insert_clip(clip_on(track(TrackKind::Video), clip_source::Media{still.id}, middle, kFps));
    auto rest = clip_on(track(TrackKind::Video), clip_source::Media{video.id}, middle + kFps, frames - middle - kFps);
    rest.source_in_frame = middle + kFps;
    (void)store.insert_clip(rest);
    (void)store.insert_clip(clip_on(track(TrackKind::Titles), clip_source::Title{"NIGHT DRIVE"}, 0, 48));
    (void)store.insert_clip(clip_on(track(TrackKind::Music), clip_source::Title{"sfx:bed"}, 0, frames));
  }

  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto result = hub->export_cut_headless(std::nullopt, static_cast<uint64_t>(frames), kWidth, kHeight);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) {
    std::fprintf(stderr, "export failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%d\t%.1f\t%ld\n", seconds, secs, ov_bench::resident_set().peak / 1024);
  return 0;
}

// Writes the sound track of a `seconds`-long cut and prints its wall time and peak memory.
int sound_track_one(int seconds) {
  ov_testing::TempDir dir;
  const int64_t frames = int64_t{seconds} * kFps;
  const ids::TimelineId timeline = ids::TimelineId::new_id();
  const std::vector<Track> tracks{Track{ids::TrackId::new_id(), timeline, "Titles", TrackKind::Titles, 0, false},
                                  Track{ids::TrackId::new_id(), timeline, "Sfx", TrackKind::Sfx, 1, false}};
  const std::vector<Clip> clips{clip_on(tracks[0], clip_source::Title{"THE END"}, 0, frames),
                                clip_on(tracks[1], clip_source::Title{"sfx:boom"}, 0, 2 * kFps),
                                clip_on(tracks[1], clip_source::Title{"sfx:boom"}, frames - 2 * kFps, 2 * kFps)};
  const ov_engine::audio::MediaPaths paths;
  const ov_engine::audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), kFps, static_cast<uint64_t>(frames)};
  const auto t0 = std::chrono::steady_clock::now();
  auto written = ov_engine::audio::write_sound_track_wav(in, dir / "mix.wav");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!written || !*written) {
    std::fprintf(stderr, "sound track failed: %s\n", written ? "no sound" : written.error().message().c_str());
    return 1;
  }
  std::printf("%d\t%.1f\t%ld\n", seconds, secs, ov_bench::resident_set().peak / 1024);
  return 0;
}

// Runs this program again with `mode` and `seconds`, and reads back the figures it prints.
struct ChildFigures {
  double wall = 0.0;
  long own_kib = 0;
  long with_children_kib = 0;
};

std::optional<ChildFigures> run_child(const char* self, const char* mode, int seconds) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const std::string arg = std::to_string(seconds);
    ::execl("/proc/self/exe", self, mode, arg.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  int got_seconds = 0;
  ChildFigures figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%d\t%lf\t%ld", &got_seconds, &figures.wall, &figures.own_kib) != 3)
    return std::nullopt;
  // ru_maxrss is in KiB on Linux.
  figures.with_children_kib = usage.ru_maxrss;
  return figures;
}

// The sound tracks of long cuts, each in a child process of its own.
int sound_tracks(const char* self, std::vector<int> lengths) {
  if (lengths.empty()) lengths = {600, 200'000 / kFps};
  std::printf("sound_track_seconds\tframes\twall_s\tpeak_rss_mib\n");
  std::fflush(stdout);
  std::vector<long> peaks_kib;
  for (int seconds : lengths) {
    if (seconds <= 4) continue;
    auto figures = run_child(self, "--sound-one", seconds);
    if (!figures) {
      std::fprintf(stderr, "the %d-second sound track failed\n", seconds);
      return 1;
    }
    std::printf("%d\t%d\t%.1f\t%.0f\n", seconds, seconds * kFps, figures->wall,
                static_cast<double>(figures->own_kib) / 1024.0);
    std::fflush(stdout);
    peaks_kib.push_back(figures->own_kib);
  }
  if (peaks_kib.size() >= 2 && peaks_kib.front() > 0)
    std::printf("ratio: %.2fx\n", static_cast<double>(peaks_kib.back()) / static_cast<double>(peaks_kib.front()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return export_one(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--sound-one") return sound_track_one(std::atoi(argv[2]));

  if (argc >= 2 && std::string(argv[1]) == "--sound-only") {
    std::vector<int> lengths;
    for (int i = 2; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
    return sound_tracks(argv[0], lengths);
  }

  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
  if (lengths.empty()) lengths = {10, 60};
  // peak_rss_mib: the export's process alone; with_children_mib: the largest of it and the
  // ffmpeg processes it ran.
  std::printf("cut_seconds\tframes\twall_s\tpeak_rss_mib\twith_children_mib\n");
  std::fflush(stdout);
  std::vector<long> peaks_kib;
  for (int seconds : lengths) {
    if (seconds <= 0) continue;
    auto figures = run_child(argv[0], "--one", seconds);
    if (!figures) {
      std::fprintf(stderr, "the %d-second export failed\n", seconds);
      return 1;
    }
    std::printf("%d\t%d\t%.1f\t%.0f\t%.0f\n", seconds, seconds * kFps, figures->wall,
                static_cast<double>(figures->own_kib) / 1024.0, static_cast<double>(figures->with_children_kib) / 1024.0);
    std::fflush(stdout);
    peaks_kib.push_back(figures->own_kib);
  }
  // The last cut's peak over the first's (60 s over 10 s by default): flat memory keeps it near 1.
  if (peaks_kib.size() >= 2 && peaks_kib.front() > 0)
    std::printf("ratio: %.2fx\n", static_cast<double>(peaks_kib.back()) / static_cast<double>(peaks_kib.front()));
  std::printf("\n");
  return sound_tracks(argv[0], {});
}
