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
//
// Then a cut of many shots against one continuous clip, as an agent's export_cut makes them
// (1280 x 720): 40 two-second 1080p shots, each from frame 0 of a file of its own, and one
// 80-second 1080p clip, printing both times and their ratio beside the goal (at most 1.10x: a
// cut costs little more than the clip). The generated media are kept in a folder (default
// $TMPDIR/orvane_bench_export) for later runs.
// ov_bench_export --cuts [shots] [--media DIR] runs just that part; fewer shots (and a clip as
// long as they are) make a shorter run.
//
// Then the same cut of 40 two-second shots at 2.0x against it at 1.0x, from 40 files of four
// seconds (a 2.0x shot shows every other frame of twice the span): the decoder reads twice the
// frames, the picture engine still works once a frame, so the goal is at most 1.2x the time.
// ov_bench_export --retimed [shots] [--media DIR] runs just that part.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// ---- A cut of many shots against one clip ----

constexpr uint32_t kCutWidth = 1280;
constexpr uint32_t kCutHeight = 720;
constexpr int kShotSeconds = 2;

// The generated media: a two-second file a shot, and one clip as long as all the shots.
std::filesystem::path shot_file(const std::filesystem::path& media, int i) {
  return media / fmt::format("shot_{:02}_1080p_{}s.mp4", i, kShotSeconds);
}
std::filesystem::path clip_file(const std::filesystem::path& media, int shots) {
  return media / fmt::format("clip_1080p_{}s.mp4", shots * kShotSeconds);
}

// The four-second files of the retimed cut.
std::filesystem::path long_shot_file(const std::filesystem::path& media, int i) {
  return media / fmt::format("shot_{:02}_1080p_{}s.mp4", i, 2 * kShotSeconds);
}

// Makes a 1080p test clip of `seconds` at `path` unless it is there.
bool make_media_file(const std::filesystem::path& path, int seconds) {
  if (std::filesystem::exists(path)) return true;
  const auto part = std::filesystem::path(path).concat(".part.mp4");
  if (auto made = ov_bench::make_test_clip(part, seconds, 1920, 1080); !made.empty()) {
    std::fprintf(stderr, "test clip failed: %s\n", made.c_str());
    return false;
  }
  std::error_code renamed;
  std::filesystem::rename(part, path, renamed);
  return !renamed;
}

// Makes what is missing of the media `shots` shots need.
bool make_cut_media(const std::filesystem::path& media, int shots) {
  std::error_code ec;
  std::filesystem::create_directories(media, ec);
  for (int i = 0; i < shots; ++i) {
    if (!make_media_file(shot_file(media, i), kShotSeconds)) return false;
  }
  return make_media_file(clip_file(media, shots), shots * kShotSeconds);
}

// Exports, in this process, the cut of `shots` shots from their own files ("shots"), the one
// clip as long ("clip"), or the shots from four-second files at 1.0x or 2.0x ("retimed1",
// "retimed2"), and prints the export's wall time and peak memory.
int export_cut_one(const std::string& kind, int shots, const std::filesystem::path& media) {
  ov_testing::TempDir dir;
  const auto root = dir / "proj";
  const int64_t shot_frames = int64_t{kShotSeconds} * kFps;
  {
    auto engine = ProjectEngine::init(root, "Cut benchmark", std::nullopt);
    if (!engine) {
      std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
      return 1;
    }
    auto& store = engine->store();
    const Timeline timeline = store.list_timelines()->front();
    const auto tracks = *store.list_tracks_for_timeline(timeline.id);
    const auto video_track = std::ranges::find_if(tracks, [](const Track& t) { return t.kind == TrackKind::Video; });
    // The files enter the project as links (a copy where links cannot be made).
    auto add = [&](const std::filesystem::path& file) {
      const std::string rel = "media/imports/" + file.filename().string();
      std::error_code ec;
      std::filesystem::create_directories(root / "media/imports", ec);
      std::filesystem::create_hard_link(file, root / rel, ec);
      if (ec) std::filesystem::copy_file(file, root / rel, ec);
      MediaItem item{ids::MediaId::new_id(), rel, MediaKind::Video, std::nullopt, false,
                     CurationRating::None, Actor::human(), now_utc()};
      (void)store.insert_media(item);
      return item.id;
    };
    if (kind == "clip") {
      (void)store.insert_clip(clip_on(*video_track, clip_source::Media{add(clip_file(media, shots))}, 0,
                                      shots * shot_frames));
    } else if (kind == "retimed1" || kind == "retimed2") {
      for (int i = 0; i < shots; ++i) {
        Clip shot = clip_on(*video_track, clip_source::Media{add(long_shot_file(media, i))}, i * shot_frames,
                            shot_frames);
        shot.speed = kind == "retimed2" ? 2.0 : 1.0;
        (void)store.insert_clip(shot);
      }
    } else {
      for (int i = 0; i < shots; ++i) {
        (void)store.insert_clip(
            clip_on(*video_track, clip_source::Media{add(shot_file(media, i))}, i * shot_frames, shot_frames));
      }
    }
  }

  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto result = hub->export_cut_headless(std::nullopt, static_cast<uint64_t>(shots * shot_frames), kCutWidth,
                                         kCutHeight);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) {
    std::fprintf(stderr, "export failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%d\t%.1f\t%ld\n", shots, secs, ov_bench::resident_set().peak / 1024);
  return 0;
}

// Runs this program again with `args`, and reads back the figures it prints.
struct ChildFigures {
  double wall = 0.0;
  long own_kib = 0;
  long with_children_kib = 0;
};

std::optional<ChildFigures> run_child(const char* self, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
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
  int got_count = 0;
  ChildFigures figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%d\t%lf\t%ld", &got_count, &figures.wall, &figures.own_kib) != 3)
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
    auto figures = run_child(self, {"--sound-one", std::to_string(seconds)});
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

// The cut of `shots` shots against the one clip as long, each exported in a child process.
int cut_against_clip(const char* self, int shots, const std::filesystem::path& media) {
  if (shots < 1) shots = 40;
  std::printf("media: %s\n", media.c_str());
  std::fflush(stdout);
  if (!make_cut_media(media, shots)) return 1;
  const int frames = shots * kShotSeconds * kFps;
  std::printf("export_cut of %d frames at %ux%u\twall_s\tpeak_rss_mib\n", frames, kCutWidth, kCutHeight);
  std::fflush(stdout);
  double walls[2] = {0, 0};
  const char* kinds[2] = {"clip", "shots"};
  for (int i = 0; i < 2; ++i) {
    auto figures = run_child(self, {"--cut-one", kinds[i], std::to_string(shots), media.string()});
    if (!figures) {
      std::fprintf(stderr, "the export of the %s failed\n", kinds[i]);
      return 1;
    }
    walls[i] = figures->wall;
    const std::string what = i == 0 ? fmt::format("one clip of {} s", shots * kShotSeconds)
                                    : fmt::format("{} shots of {} s from {} files", shots, kShotSeconds, shots);
    std::printf("%s\t%.1f\t%.0f\n", what.c_str(), figures->wall, static_cast<double>(figures->own_kib) / 1024.0);
    std::fflush(stdout);
  }
  const double ratio = walls[0] > 0 ? walls[1] / walls[0] : 0.0;
  std::printf("shots over clip: %.2fx (goal: at most 1.10x) %s\n", ratio, ratio <= 1.10 ? "met" : "MISSED");
  return 0;
}

// The cut of `shots` two-second shots at 2.0x against it at 1.0x, each exported in a child
// process.
int retimed_against_plain(const char* self, int shots, const std::filesystem::path& media) {
  if (shots < 1) shots = 40;
  std::printf("media: %s\n", media.c_str());
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::create_directories(media, ec);
  for (int i = 0; i < shots; ++i)
    if (!make_media_file(long_shot_file(media, i), 2 * kShotSeconds)) return 1;
  const int frames = shots * kShotSeconds * kFps;
  std::printf("export_cut of %d frames at %ux%u\twall_s\tpeak_rss_mib\n", frames, kCutWidth, kCutHeight);
  std::fflush(stdout);
  double walls[2] = {0, 0};
  const char* kinds[2] = {"retimed1", "retimed2"};
  for (int i = 0; i < 2; ++i) {
    auto figures = run_child(self, {"--cut-one", kinds[i], std::to_string(shots), media.string()});
    if (!figures) {
      std::fprintf(stderr, "the export of the %s cut failed\n", kinds[i]);
      return 1;
    }
    walls[i] = figures->wall;
    std::printf("%d shots of %d s from %d files at %s\t%.1f\t%.0f\n", shots, kShotSeconds, shots,
                i == 0 ? "1.0x" : "2.0x", figures->wall, static_cast<double>(figures->own_kib) / 1024.0);
    std::fflush(stdout);
  }
  const double ratio = walls[0] > 0 ? walls[1] / walls[0] : 0.0;
  std::printf("2.0x over 1.0x: %.2fx (goal: at most 1.20x) %s\n", ratio, ratio <= 1.20 ? "met" : "MISSED");
  return 0;
}

std::filesystem::path default_media_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "orvane_bench_export";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return export_one(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--sound-one") return sound_track_one(std::atoi(argv[2]));

  if (argc == 5 && std::string(argv[1]) == "--cut-one") return export_cut_one(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc >= 2 && std::string(argv[1]) == "--cuts") {
    int shots = 40;
    std::filesystem::path media = default_media_folder();
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--media" && i + 1 < argc) {
        media = argv[++i];
      } else {
        shots = std::atoi(argv[i]);
      }
    }
    return cut_against_clip(argv[0], shots, media);
  }

  if (argc >= 2 && std::string(argv[1]) == "--retimed") {
    int shots = 40;
    std::filesystem::path media = default_media_folder();
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--media" && i + 1 < argc) {
        media = argv[++i];
      } else {
        shots = std::atoi(argv[i]);
      }
    }
    return retimed_against_plain(argv[0], shots, media);
  }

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
    auto figures = run_child(argv[0], {"--one", std::to_string(seconds)});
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
  if (int failed = sound_tracks(argv[0], {}); failed != 0) return failed;
  std::printf("\n");
  if (int failed = cut_against_clip(argv[0], 40, default_media_folder()); failed != 0) return failed;
  std::printf("\n");
  return retimed_against_plain(argv[0], 40, default_media_folder());
}
