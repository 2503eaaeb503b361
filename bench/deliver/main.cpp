// Delivering a cut: the loudness each target lands at, as ffmpeg's EBU R128 meter reads the
// delivered file, beside its goal (within 0.5 LU of the target, true peak at most -1 dBTP), for a
// loud programme (a tone near full scale) and a quiet one with sharp peaks the gain would take
// over the ceiling; then the time of an ungraded 1080p cut delivered as "H.264 MP4" beside ffmpeg
// alone making the same file from the same source (decode, scale, libx264 CRF 18, AAC 320k),
// with their ratio beside its goal (at most 1.3x); then each preset's time for the same cut.
// With --memory MINUTES, instead: this process's memory over a delivery of a cut that long
// (10 for the goal: flat, within 50 MB of where it stands 30 s in).
// Usage: ov_bench_deliver [seconds] (default 20) | ov_bench_deliver --memory MINUTES; needs
// ffmpeg and a GPU (Mesa's software rasteriser will do).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/grade.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/test_clip.hpp"

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;
namespace delivery = ov_delivery;
namespace fs = std::filesystem;

namespace {

sys::ProcessResult tool(const std::string& program, std::vector<std::string> args) {
  sys::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto r = sys::run(spec);
  if (!r) {
    std::fprintf(stderr, "%s failed to start: %s\n", program.c_str(), r.error().c_str());
    std::exit(1);
  }
  return *r;
}

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = tool("ffmpeg", std::move(args));
  if (!r.success()) std::fprintf(stderr, "ffmpeg failed: %s\n", r.stderr_bytes.c_str());
  return r.success();
}

// Integrated loudness and true peak of the file's sound, by ffmpeg's meter.
std::pair<double, double> measure(const fs::path& file) {
  auto r = tool("ffmpeg", {"-hide_banner", "-nostats", "-i", file.string(), "-vn", "-af", "ebur128=peak=true", "-f",
                           "null", "-"});
  const std::string& e = r.stderr_bytes;
  const size_t summary = e.rfind("Summary:");
  if (summary == std::string::npos) return {NAN, NAN};
  auto after = [&](const std::string& label) {
    const size_t at = e.find(label, summary);
    return at == std::string::npos ? NAN : std::strtod(e.c_str() + at + label.size(), nullptr);
  };
  return {after("I:"), after("Peak:")};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Project {
  ov_testing::TempDir dir;
  fs::path root = dir / "proj";
  ov_providers::keychain::MemoryKeyStore keys;
  std::optional<MultiAgentHub> hub;
  Timeline timeline;

  bool open() {
    if (auto made = ProjectEngine::init(root, "Delivery benchmark", std::nullopt); !made) return false;
    auto opened = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
    if (!opened) return false;
    hub.emplace(std::move(*opened));
    timeline = hub->engine().lock()->store().list_timelines()->front();
    return true;
  }
  std::string run(commands::Command c) {
    auto r = hub->execute_agent_command("bench", std::move(c));
    if (!r) {
      std::fprintf(stderr, "command failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    return r->data["id"].get<std::string>();
  }
  ids::TrackId track(TrackKind kind) {
    auto tracks = *hub->engine().lock()->store().list_tracks_for_timeline(timeline.id);
    for (const auto& t : tracks)
      if (t.kind == kind) return t.id;
    std::abort();
  }
  ids::MediaId import(const fs::path& file, MediaKind kind) {
    return ids::MediaId(run(commands::cmd::ImportMedia{file.string(), kind, std::nullopt}));
  }
};

int loudness(int seconds) {
  std::printf("loudness after delivery (goal: within 0.5 LU of the target, true peak <= -1.0 dBTP)\n");
  std::printf("programme\ttarget\tLUFS\tdBTP\tmet\n");
  const int64_t frames = int64_t{seconds} * 24;
  struct Programme {
    const char* name;
    const char* expression;
  };
  const Programme programmes[] = {
      {"loud tone", "0.99*sin(2*PI*997*t)"},
      {"quiet, sharp peaks", "0.03*sin(2*PI*440*t)+if(lt(mod(t\\,0.5)\\,0.002)\\,0.99*sin(2*PI*3000*t)\\,0)"},
  };
  for (const Programme& p : programmes) {
    Project project;
    if (!project.open()) return 1;
    const fs::path file = project.dir / "sound.wav";
    if (!ffmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s=48000:d={}", p.expression, seconds), file.string()}))
      return 1;
    const ids::MediaId media = project.import(file, MediaKind::Audio);
    project.run(commands::cmd::AddClip{project.track(TrackKind::Dialogue), "sound", clip_source::Media{media}, 0,
                                       frames, 0, 1.0});
    for (delivery::Loudness target : {delivery::Loudness::EbuR128, delivery::Loudness::Streaming}) {
      auto answer = project.hub->export_cut({.range = delivery::Range::WholeCut,
                                             .width = 320,
                                             .height = std::nullopt,
                                             .preset = delivery::Preset::H264Mp4,
                                             .loudness = target});
      if (!answer) {
        std::fprintf(stderr, "delivery failed: %s\n", answer.error().c_str());
        return 1;
      }
      const auto [lufs, peak] = measure((*answer)["abs_path"].get<std::string>());
      const double goal = *delivery::loudness_spec(target).target_lufs;
      const bool met = std::fabs(lufs - goal) <= 0.5 && peak <= -1.0;
      std::printf("%s\t%.0f\t%.1f\t%.1f\t%s\n", p.name, goal, lufs, peak, met ? "yes" : "NO");
    }
  }
  return 0;
}

int speed(int seconds) {
  Project project;
  if (!project.open()) return 1;
  const fs::path clip = project.dir / "source.mp4";
  if (auto made = ov_bench::make_test_clip(clip, seconds, 1920, 1080); !made.empty()) {
    std::fprintf(stderr, "test clip failed: %s\n", made.c_str());
    return 1;
  }
  const fs::path tone = project.dir / "tone.wav";
  if (!ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds),
               tone.string()}))
    return 1;
  const int64_t frames = int64_t{seconds} * 24;
  const ids::MediaId video = project.import(clip, MediaKind::Video);
  const ids::MediaId sound = project.import(tone, MediaKind::Audio);
  const std::string shot = project.run(commands::cmd::AddClip{project.track(TrackKind::Video), "shot",
                                                               clip_source::Media{video}, 0, frames, 0, 1.0});
  project.run(commands::cmd::AddClip{project.track(TrackKind::Dialogue), "tone", clip_source::Media{sound}, 0, frames,
                                     0, 1.0});

  // The mean level of the delivered picture (its luma, by ffmpeg's signalstats) when asked for.
  double* level_of_last = nullptr;
  auto deliver = [&](delivery::Preset preset) -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = project.hub->export_cut({.range = delivery::Range::WholeCut,
                                           .width = 0,
                                           .height = std::nullopt,
                                           .preset = preset,
                                           .loudness = delivery::Loudness::Off});
    const double secs = seconds_since(t0);
    if (!answer) {
      std::fprintf(stderr, "delivery failed: %s\n", answer.error().c_str());
      std::exit(1);
    }
    const std::string delivered = (*answer)["abs_path"].get<std::string>();
    if (level_of_last != nullptr) {
      auto r = tool("ffprobe", {"-v", "error", "-f", "lavfi", "-i",
                                fmt::format("movie={},signalstats", delivered), "-show_entries",
                                "frame_tags=lavfi.signalstats.YAVG", "-read_intervals", "%+#1", "-of", "csv=p=0"});
      *level_of_last = std::strtod(r.stdout_bytes.c_str(), nullptr);
    }
    fs::remove(delivered);
    return secs;
  };
  // ffmpeg alone: the same source decoded, scaled to the same size and encoded with the same
  // settings as the preset, the sound as AAC beside it.
  const auto& h264 = delivery::preset_spec(delivery::Preset::H264Mp4);
  auto alone = [&]() -> double {
    std::vector<std::string> args = {"-i", clip.string(), "-i", tone.string(), "-vf", "scale=1920:1080"};
    args.insert(args.end(), h264.video_args.begin(), h264.video_args.end());
    args.insert(args.end(), h264.audio_args.begin(), h264.audio_args.end());
    args.push_back("-shortest");
    args.push_back((project.dir / "alone.mp4").string());
    const auto t0 = std::chrono::steady_clock::now();
    if (!ffmpeg(args)) std::exit(1);
    return seconds_since(t0);
  };
  // Round robin after a warm-up, so both see the same load on a shared machine.
  (void)deliver(delivery::Preset::H264Mp4);
  std::vector<double> ours, theirs;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(deliver(delivery::Preset::H264Mp4));
    theirs.push_back(alone());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("\nH.264 MP4 delivery of an ungraded %d s 1080p cut (goal: at most 1.30x ffmpeg alone)\n", seconds);
  std::printf("delivery %.2f s\tffmpeg alone %.2f s\tratio: %.2fx\n", ours[1], theirs[1], ours[1] / theirs[1]);
  std::printf("\neach preset, the same cut\n");
  for (const auto& p : delivery::presets())
    std::printf("%s\t%.2f s\n", std::string(p.name).c_str(), deliver(p.preset));
  // The same cut graded: every frame then goes through the picture engine. Its share is what
  // the grade adds to the ungraded delivery's time.
  double plain_level = NAN, graded_level = NAN;
  level_of_last = &plain_level;
  (void)deliver(delivery::Preset::H264Mp4);
  ov_engine::GradeParams grade;
  grade.exposure = 0.3f;
  grade.contrast = 1.1f;
  grade.saturation = 1.2f;
  project.run(commands::cmd::SetClipGrade{ids::ClipId(shot), grade.serialize()});
  level_of_last = &graded_level;
  const double graded = deliver(delivery::Preset::H264Mp4);
  std::printf("\nH.264 MP4 delivery of the same cut graded: %.2f s (%.2fx the ungraded); the picture engine's share "
              "%.0f%%; the first frame's mean luma %.1f graded, %.1f not\n",
              graded, graded / ours[1], 100.0 * std::max(0.0, graded - ours[1]) / graded, graded_level, plain_level);
  return 0;
}

}  // namespace

// This process's resident memory, in MB.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return NAN;
}

// A 10-minute cut (twenty 30 s shots of one 1080p file, a tone under it) delivered as "H.264 MP4"
// 1280 wide, this process's memory read every quarter second: where it stands 30 s in, and the
// most it reaches after that.
int memory(int minutes) {
  Project project;
  if (!project.open()) return 1;
  const fs::path clip = project.dir / "source.mp4";
  if (auto made = ov_bench::make_test_clip(clip, 30, 1920, 1080); !made.empty()) {
    std::fprintf(stderr, "test clip failed: %s\n", made.c_str());
    return 1;
  }
  const fs::path tone = project.dir / "tone.wav";
  const int seconds = minutes * 60;
  if (!ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds),
               tone.string()}))
    return 1;
  const ids::MediaId video = project.import(clip, MediaKind::Video);
  const ids::MediaId sound = project.import(tone, MediaKind::Audio);
  for (int64_t start = 0; start < int64_t{seconds} * 24; start += 30 * 24) {
    project.run(commands::cmd::AddClip{project.track(TrackKind::Video), "shot", clip_source::Media{video}, start,
                                       30 * 24, 0, 1.0});
  }
  project.run(commands::cmd::AddClip{project.track(TrackKind::Dialogue), "tone", clip_source::Media{sound}, 0,
                                     int64_t{seconds} * 24, 0, 1.0});
  std::atomic<bool> done{false};
  std::vector<std::pair<double, double>> samples;  // seconds in, MB
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sampler([&] {
    while (!done) {
      samples.emplace_back(seconds_since(t0), resident_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  auto answer = project.hub->export_cut({.range = delivery::Range::WholeCut,
                                         .width = 1280,
                                         .height = std::nullopt,
                                         .preset = delivery::Preset::H264Mp4,
                                         .loudness = delivery::Loudness::Off});
  const double took = seconds_since(t0);
  done = true;
  sampler.join();
  if (!answer) {
    std::fprintf(stderr, "delivery failed: %s\n", answer.error().c_str());
    return 1;
  }
  fs::remove((*answer)["abs_path"].get<std::string>());
  double at_30 = NAN, peak_after = 0, first = samples.empty() ? NAN : samples.front().second;
  for (const auto& [t, mb] : samples) {
    if (t >= 30.0 && std::isnan(at_30)) at_30 = mb;
    if (t >= 30.0) peak_after = std::max(peak_after, mb);
  }
  std::printf("\nmemory of a %d-minute delivery (H.264 MP4, 1280 wide), delivered in %.1f s\n", minutes, took);
  std::printf("resident at the start %.0f MB, 30 s in %.0f MB, most after that %.0f MB: %+.0f MB "
              "(goal: flat, within 50 MB of where it stands 30 s in)\n",
              first, at_30, peak_after, peak_after - at_30);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--memory") == 0) return memory(std::max(1, std::atoi(argv[2])));
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (int r = loudness(seconds); r != 0) return r;
  return speed(seconds);
}
