// The cut's loudness and the viewer's meters, timed: a 10-minute cut of 60 ten-second clips of
// two sound files, with gain, fades and crossfades, measured whole (goal: at most 5 s; about
// 17 s when each clip's span was decoded by an ffmpeg child of its own, most of it spent
// starting those programs; about 2-3 s with the spans decoded in the program on helpers ahead
// of the mix, where the loudness meter itself is most of what is left) and beside ffmpeg's
// ebur128 filter on the cut exported (goal: within 0.1 LU), the meters' figures made for its
// preview mix, and what the window spends on the meters a frame
// (goal: at most 1 ms). Prints each figure beside its goal; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "ov/app/viewer/meters.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/cut_loudness.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/temp_dir.hpp"

namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using clock_type = std::chrono::steady_clock;

double secs_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

int main() {
  ov_testing::TempDir dir;
  audio::MediaPaths paths;
  // Two minutes of a tone and of noise, the clips' sources.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> a(48000 * 120), b(48000 * 120);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
    b[i] = noise(rng);
  }
  if (!audio::write_mono_wav_16bit(dir.path() / "media/a.wav", a, 48000) ||
      !audio::write_mono_wav_16bit(dir.path() / "media/b.wav", b, 48000)) {
    std::fprintf(stderr, "could not write the sources\n");
    return 1;
  }
  paths["med_a"] = "media/a.wav";
  paths["med_b"] = "media/b.wav";

  model::Track dia;
  dia.id = ids::TrackId("trk_dia");
  dia.kind = model::TrackKind::Dialogue;
  dia.gain_db = -2.0;
  const std::vector<model::Track> tracks{dia};
  std::vector<model::Clip> clips;
  std::vector<model::Transition> transitions;
  for (int k = 0; k < 60; ++k) {
    model::Clip c;
    c.id = ids::ClipId(fmt::format("clip_{}", k));
    c.track_id = dia.id;
    c.source = model::clip_source::Media{ids::MediaId(k % 2 ? "med_b" : "med_a")};
    c.start_frame = k * 240;
    c.duration_frames = 240;
    c.source_in_frame = 240 + (k % 5) * 24;
    c.gain_db = -(k % 7);
    c.fade_in_frames = k % 3 == 0 ? 24 : 0;
    clips.push_back(c);
    if (k > 0 && k % 2 == 0) {
      model::Transition t;
      t.id = ids::TransitionId(fmt::format("tr_{}", k));
      t.track_id = dia.id;
      t.from_clip_id = clips[k - 1].id;
      t.to_clip_id = c.id;
      t.kind = model::TransitionKind::EqualPower;
      t.duration_frames = 24;
      transitions.push_back(t);
    }
  }
  const model::FrameRate fps(24, 1);
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), fps, 60 * 240};
  in.transitions = transitions;

  auto t0 = clock_type::now();
  auto figures = audio::measure_sound_track(in, 0, 60 * 240);
  const double measure = secs_since(t0);
  if (!figures) {
    std::fprintf(stderr, "measuring failed: %s\n", figures.error().c_str());
    return 1;
  }
  std::printf("loudness of a 10-minute cut: %.2f s (goal: at most 5 s); %.2f LUFS, range %.2f LU, true peak %.2f dBTP\n",
              measure, figures->integrated_lufs, figures->range_lu, figures->true_peak_dbtp);

  // The same cut exported and read by ffmpeg's own loudness filter (goal: within 0.1 LU).
  const auto exported = dir.path() / "cut.wav";
  if (audio::write_sound_track_wav(in, exported).value_or(false)) {
    ov_core::sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-nostats", "-v", "info", "-i", exported.string(), "-af", "ebur128", "-f", "null", "-"};
    auto ran = ov_core::sys::run(spec);
    const std::string said = ran ? ran->stderr_bytes : std::string();
    // The summary's "I:" is the last one the filter prints.
    const auto at = said.rfind("I:");
    if (at != std::string::npos) {
      const double theirs = std::strtod(said.c_str() + at + 2, nullptr);
      std::printf("ffmpeg's ebur128 on the exported cut: %.2f LUFS, %.2f LU from the measure (goal: within 0.1 LU)\n",
                  theirs, std::abs(theirs - figures->integrated_lufs));
    } else {
      std::printf("ffmpeg's ebur128 on the exported cut: no figure\n");
    }
  }

  // The meters' figures of the same mix, as the preview makes them with it.
  auto mix = audio::mix_sound_track(in);
  t0 = clock_type::now();
  ov_app::viewer::MeterTrackBuilder builder(1, 48000);
  for (size_t at = 0; at < mix->size(); at += 65536)
    builder.add(std::span<const float>(*mix).subspan(at, std::min<size_t>(65536, mix->size() - at)));
  const auto track = builder.finish();
  std::printf("meter figures for the 10-minute preview mix: %.2f s off the UI thread (%zu steps of 10 ms)\n",
              secs_since(t0), track->points.size());

  // The window's part: one update a frame at 60 frames a second over the whole cut.
  ov_app::viewer::MeterDisplay display;
  const auto start = ov_app::viewer::MeterDisplay::clock::now();
  t0 = clock_type::now();
  size_t frames = 0;
  double worst = 0.0;
  for (double s = 0.0; s < 600.0; s += 1.0 / 60.0, ++frames) {
    const auto f0 = clock_type::now();
    display.update(track.get(), s, start + std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
    worst = std::max(worst, secs_since(f0));
  }
  std::printf("meters on the UI thread: %.3f us a frame on average, %.3f ms at worst (goal: at most 1 ms); updated "
              "every frame (goal: at least 20 a second)\n",
              secs_since(t0) / static_cast<double>(frames) * 1e6, worst * 1e3);
  return 0;
}
