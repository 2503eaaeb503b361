// The cut's loudness and the viewer's meters, timed. The cut is 10 minutes of 100 clips on three
// tracks, as an edit has them: footage with AAC stereo sound in MP4 files (sought far into),
// crossfaded, dialogue from 44.1 kHz stereo WAV files, music from MP3 and AAC under it, with gain
// and fades. Its Loudness of the Cut is timed (goal: at most 5 s, and at most the time ffmpeg's own
// ebur128 filter with its true peak takes over the exported sound of the same cut, timed in the same
// run, turn about with the measure), and its figures are compared with that filter's (goal: within
// 0.1 LU integrated and 0.1 dB true peak). Then the meters' figures made for its preview mix, and
// what the window spends on the meters a frame (goal: at most 1 ms). Prints each figure beside
// its goal; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/figures.hpp"
#include "../common/memory.hpp"
#include "ov/app/viewer/meters.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/cut_loudness.hpp"
#include "ov/engine/delivery_sound.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/temp_dir.hpp"

namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double secs_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

bool make_with_ffmpeg(std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = ov_core::sys::run(spec);
  if (!r || !r->success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->stderr_bytes.c_str() : "not started");
    return false;
  }
  return true;
}

// Two sides of pink noise of their own, a tone and a slow swell over them: sound with a range.
std::string stereo_source(int seed, double seconds, int rate, double level) {
  return fmt::format(
      "anoisesrc=c=pink:r={0}:a={3}:d={1}:seed={2}[n0];anoisesrc=c=pink:r={0}:a={3}:d={1}:seed={4}[n1];"
      "sine=f={5}:r={0}:d={1},volume=0.3[t];[n0][n1]amerge=inputs=2[nn];"
      "[t]pan=stereo|c0=c0|c1=0.7*c0[ts];[nn][ts]amix=inputs=2:normalize=0,volume='0.6+0.4*sin(2*PI*t/{6})':eval=frame",
      rate, seconds, seed, level, seed + 101, 180 + 40 * seed, 17 + seed);
}

// The value after `key` in ffmpeg's ebur128 summary (the last one it prints).
double summary_figure(const std::string& said, const std::string& key) {
  const auto at = said.rfind(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(said.c_str() + at + key.size(), nullptr);
}

// The running figures the filter attaches to its last frame, at full precision: "lavfi.r128.I"
// and the true peaks of each channel, the highest over all frames.
struct TheirFigures {
  double integrated = NAN;
  double true_peak_db = NAN;
};
TheirFigures metadata_figures(const std::string& printed) {
  TheirFigures f;
  double peak = 0.0;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    if (line.rfind("lavfi.r128.I=", 0) == 0) f.integrated = std::strtod(line.c_str() + 13, nullptr);
    if (line.rfind("lavfi.r128.true_peaks_ch", 0) == 0) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) peak = std::max(peak, std::strtod(line.c_str() + eq + 1, nullptr));
    }
  }
  f.true_peak_db = peak > 0.0 ? 20.0 * std::log10(peak) : -INFINITY;
  return f;
}

}  // namespace

// ov_bench_loudness [FOLDER]: the project folder, kept for the next run (its sources are made once);
// without it, a temporary one.
int main(int argc, char** argv) {
  ov_testing::TempDir temp;
  const fs::path root = argc > 1 ? fs::path(argv[1]) : temp.path();
  const fs::path media = root / "media";
  fs::create_directories(media);
  std::printf("making the sources...\n");
  std::fflush(stdout);
  audio::MediaPaths paths;
  auto ffmpeg = [](std::vector<std::string> args) {
    // Made once into a kept folder.
    const fs::path made = args.back();
    if (fs::exists(made)) return true;
    const fs::path making = fs::path(made).replace_extension(".making" + made.extension().string());
    args.back() = making.string();
    if (!make_with_ffmpeg(std::move(args))) return false;
    fs::rename(making, made);
    return true;
  };
  // Footage: 640x360 H.264 at 24 fps with AAC stereo at 48 kHz, two and a half minutes each.
  for (int k = 0; k < 4; ++k) {
    const std::string name = fmt::format("shot_{}.mp4", k);
    if (!ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size=640x360:rate=24:duration=150"), "-filter_complex",
                 stereo_source(k, 150, 48000, 0.24), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                 "-b:a", "192k", "-shortest", (media / name).string()}))
      return 1;
    paths[fmt::format("med_shot_{}", k)] = "media/" + name;
  }
  // Dialogue: 44.1 kHz stereo WAV, resampled as it is read.
  for (int k = 0; k < 2; ++k) {
    const std::string name = fmt::format("dia_{}.wav", k);
    if (!ffmpeg({"-filter_complex", stereo_source(10 + k, 120, 44100, 0.4), "-c:a", "pcm_s16le",
                 (media / name).string()}))
      return 1;
    paths[fmt::format("med_dia_{}", k)] = "media/" + name;
  }
  // Music: an MP3 at 44.1 kHz and an AAC file at 48 kHz, three minutes each.
  if (!ffmpeg({"-filter_complex", stereo_source(20, 180, 44100, 0.3), "-c:a", "libmp3lame", "-b:a", "192k",
               (media / "music_0.mp3").string()}) ||
      !ffmpeg({"-filter_complex", stereo_source(21, 180, 48000, 0.3), "-c:a", "aac", "-b:a", "192k",
               (media / "music_1.m4a").string()}))
    return 1;
  paths["med_music_0"] = "media/music_0.mp3";
  paths["med_music_1"] = "media/music_1.m4a";

  auto track = [](const char* id, model::TrackKind kind, double gain_db) {
    model::Track t;
    t.id = ids::TrackId(std::string("trk_") + id);
    t.kind = kind;
    t.gain_db = gain_db;
    return t;
  };
  const std::vector<model::Track> tracks{track("vid", model::TrackKind::Video, 0.0),
                                         track("dia", model::TrackKind::Dialogue, -2.0),
                                         track("mus", model::TrackKind::Music, -4.0)};
  std::vector<model::Clip> clips;
  std::vector<model::Transition> transitions;
  auto add = [&](const model::Track& on, const std::string& media_id, int64_t start, int64_t frames, int64_t in) {
    model::Clip c;
    c.id = ids::ClipId(fmt::format("clip_{}", clips.size()));
    c.track_id = on.id;
    c.source = model::clip_source::Media{ids::MediaId(media_id)};
    c.start_frame = start;
    c.duration_frames = frames;
    c.source_in_frame = in;
    c.gain_db = -static_cast<double>(clips.size() % 5);
    c.fade_in_frames = clips.size() % 4 == 0 ? 24 : 0;
    clips.push_back(c);
    return c.id;
  };
  // 60 shots of 10 s, in-points up to two minutes into their files, every third cut crossfaded.
  for (int k = 0; k < 60; ++k) {
    const auto id = add(tracks[0], fmt::format("med_shot_{}", k % 4), k * 240, 240, ((k * 37) % 130) * 24);
    if (k > 0 && k % 3 == 0) {
      model::Transition t;
      t.id = ids::TransitionId(fmt::format("tr_{}", k));
      t.track_id = tracks[0].id;
      t.from_clip_id = clips[clips.size() - 2].id;
      t.to_clip_id = id;
      t.kind = model::TransitionKind::EqualPower;
      t.duration_frames = 12;
      transitions.push_back(t);
    }
  }
  // 30 lines of dialogue of 8 s, one every 20 s.
  for (int k = 0; k < 30; ++k) add(tracks[1], fmt::format("med_dia_{}", k % 2), k * 480 + 96, 192, ((k * 11) % 100) * 24);
  // 10 minute-long music cues under it all.
  for (int k = 0; k < 10; ++k) add(tracks[2], fmt::format("med_music_{}", k % 2), k * 1440, 1440, (k % 3) * 40 * 24);
  const int64_t frames = 14400;
  const model::FrameRate fps(24, 1);
  audio::SoundTrackInputs in{tracks, clips, paths, root, fps, static_cast<uint64_t>(frames)};
  in.transitions = transitions;

  // The exported sound of the cut: the stereo float WAV a delivery encodes from, at its levels.
  const fs::path exported_path = root / "cut.wav";
  auto exported = audio::write_delivery_sound(in, 0, std::nullopt, -1.0, exported_path);
  if (!exported || !exported->wav) {
    std::fprintf(stderr, "exporting the sound failed: %s\n", exported ? "no sound" : exported.error().text().c_str());
    return 1;
  }
  const std::string wav = exported->wav->path().string();

  // Turn about: the measure, then ffmpeg's pass, three times each, on the same machine load.
  std::optional<audio::LoudnessFigures> ours;
  std::string said;
  long peak_rss = 0;
  std::vector<ov_bench::Workload> work;
  work.push_back({"Loudness of the Cut (10 min, 100 clips)", [&] {
                    ov_bench::reset_peak_resident_set();
                    const long before = ov_bench::resident_set().now;
                    auto f = audio::measure_sound_track(in, 0, frames);
                    if (!f) {
                      std::fprintf(stderr, "measuring failed: %s\n", f.error().text().c_str());
                      return false;
                    }
                    peak_rss = std::max(peak_rss, ov_bench::resident_set().peak - before);
                    ours = *f;
                    return true;
                  }});
  work.push_back({"ffmpeg -af ebur128=peak=true over the exported sound", [&] {
                    ov_core::sys::ProcessSpec spec;
                    spec.program = "ffmpeg";
                    spec.args = {"-nostats", "-hide_banner", "-i", wav, "-af", "ebur128=peak=true", "-f", "null", "-"};
                    auto r = ov_core::sys::run(spec);
                    if (!r || !r->success()) return false;
                    said = r->stderr_bytes;
                    return true;
                  }});
  // What the measure cannot beat: the clips decoded and mixed, nothing measured.
  work.push_back({"the same mix alone, decoded and mixed, not measured", [&] {
                    audio::SoundTrackStream mix(in);
                    std::vector<float> left(audio::kWavBlockSamples), right(audio::kWavBlockSamples);
                    while (mix.read(left, right) > 0) {
                    }
                    return true;
                  }});
  if (!ov_bench::run_interleaved(work, 0, 3)) {
    std::fprintf(stderr, "a timed run failed\n");
    return 1;
  }
  // The filter's figures at full precision, off the clock.
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-nostats", "-hide_banner", "-loglevel", "error", "-i", wav, "-af",
               "ebur128=peak=true:metadata=1,ametadata=mode=print:file=-", "-f", "null", "-"};
  auto printed = ov_core::sys::run(spec);
  const TheirFigures theirs = printed ? metadata_figures(printed->stdout_bytes) : TheirFigures{};

  const double measure_s = work[0].summary().median / 1000.0;
  const double ffmpeg_s = work[1].summary().median / 1000.0;
  for (const auto& w : work) ov_bench::print_workload(w);
  std::printf("loudness of the cut: %.2f s median (worst %.2f s) (goal: at most 5 s, and at most ffmpeg's %.2f s): %s\n",
              measure_s, work[0].summary().max / 1000.0, ffmpeg_s,
              measure_s <= 5.0 && measure_s <= ffmpeg_s ? "met" : "MISSED");
  std::printf("  ours:   %.2f LUFS, range %.2f LU, true peak %.2f dBTP (peak resident growth while measuring: %.0f MB)\n",
              ours->integrated_lufs, ours->range_lu, ours->true_peak_dbtp, static_cast<double>(peak_rss) / 1e6);
  std::printf("  ffmpeg: %.2f LUFS, range %.1f LU, true peak %.2f dBTP (summary: I %.1f, peak %.1f)\n",
              theirs.integrated, summary_figure(said, "LRA:"), theirs.true_peak_db, summary_figure(said, "I:"),
              summary_figure(said, "Peak:"));
  const double d_i = std::abs(theirs.integrated - ours->integrated_lufs);
  const double d_tp = std::abs(theirs.true_peak_db - ours->true_peak_dbtp);
  std::printf("integrated loudness: %.3f LU from ffmpeg's (goal: within 0.1 LU): %s\n", d_i, d_i <= 0.1 ? "met" : "MISSED");
  std::printf("true peak: %.3f dB from ffmpeg's (goal: within 0.1 dB): %s\n", d_tp, d_tp <= 0.1 ? "met" : "MISSED");

  // The meters' figures of the same mix in stereo, as the preview makes them with it.
  std::vector<float> left(65536), right(65536), sides(2 * 65536);
  audio::SoundTrackStream stereo(in);
  auto t0 = clock_type::now();
  ov_app::viewer::MeterTrackBuilder builder(2, 48000);
  while (const size_t n = stereo.read(left, right)) {
    for (size_t i = 0; i < n; ++i) {
      sides[2 * i] = left[i];
      sides[2 * i + 1] = right[i];
    }
    builder.add(std::span<const float>(sides).first(2 * n));
  }
  const auto meter_track = builder.finish();
  std::printf("meter figures for the 10-minute stereo preview mix (mixed and measured): %.2f s off the UI thread (%zu steps of 10 ms)\n",
              secs_since(t0), meter_track->points.size());

  // The window's part: one update a frame at 60 frames a second over the whole cut.
  ov_app::viewer::MeterDisplay display;
  const auto start = ov_app::viewer::MeterDisplay::clock::now();
  t0 = clock_type::now();
  size_t drawn = 0;
  double worst = 0.0;
  for (double s = 0.0; s < 600.0; s += 1.0 / 60.0, ++drawn) {
    const auto f0 = clock_type::now();
    display.update(meter_track.get(), s, start + std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
    worst = std::max(worst, secs_since(f0));
  }
  std::printf("meters on the UI thread: %.3f us a frame on average, %.3f ms at worst (goal: at most 1 ms); updated "
              "every frame (goal: at least 20 a second)\n",
              secs_since(t0) / static_cast<double>(drawn) * 1e6, worst * 1e3);
  ov_bench::print_ratio(measure_s / ffmpeg_s);
  return 0;
}
