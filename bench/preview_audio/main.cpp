// The preview sound's mix on a long cut: a music clip of N minutes (ffmpeg's sine source, AAC in
// an .m4a, made at the start of the run) on the music track with a dialogue line over it, mixed
// into memory the way the preview's worker does whenever what is heard changes. Prints the time
// of the first mix (which decodes the file), of the next, of one after a mute, of two that decode
// afresh, the memory the mix holds, and what Play and a jump to the middle cost once it is made
// (they only move where the output reads).
// --busy adds a half-second whoosh on the dialogue track every 1.25 s, so the ducking is on
// the move through most of the cut and never rests for long. Then a cut of 20 retimed sound
// clips from the same file: its first start, which retimes them, and the next, beside the goal.
//
//   ov_bench_preview_audio [--minutes N] [--busy]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov/app/sound_output.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/temp_dir.hpp"

namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace viewer = ov_app::viewer;
using Clock = std::chrono::steady_clock;

namespace {

std::string make_music(const std::filesystem::path& path, int seconds) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y",   "-v", "error", "-f",   "lavfi", "-i", fmt::format("sine=frequency=220:sample_rate={}:duration={}", ov_app::kSoundRate, seconds),
               "-ac",  "2",  "-c:a",  "aac",  "-b:a",  "128k", path.string()};
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

model::Track track(const char* id, model::TrackKind kind, int order) {
  model::Track t;
  t.id = ids::TrackId(std::string("trk_") + id);
  t.name = id;
  t.kind = kind;
  t.order_index = order;
  return t;
}

model::Clip clip(const char* id, const model::Track& on, model::ClipSource source, int64_t start, int64_t frames) {
  model::Clip c;
  c.id = ids::ClipId(std::string("clip_") + id);
  c.track_id = on.id;
  c.name = id;
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = frames;
  return c;
}

template <class F>
double ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 20;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--busy") == 0) busy = true;
  }
  ov_testing::TempDir dir;
  const int seconds = minutes * 60;
  std::fprintf(stderr, "making a %d-minute music clip...\n", minutes);
  std::filesystem::create_directories(dir.path() / "media");
  if (auto err = make_music(dir.path() / "media" / "music.m4a", seconds); !err.empty()) {
    std::fprintf(stderr, "could not make the clip: %s\n", err.c_str());
    return 1;
  }

  model::MediaItem music;
  music.id = ids::MediaId("med_music");
  music.rel_path = "media/music.m4a";
  music.kind = model::MediaKind::Audio;
  std::vector<model::Track> tracks = {track("dia", model::TrackKind::Dialogue, 0),
                                      track("mus", model::TrackKind::Music, 1)};
  const int64_t frames = static_cast<int64_t>(seconds) * 24;
  std::vector<model::Clip> clips = {clip("bed", tracks[1], model::clip_source::Media{music.id}, 0, frames),
                                    clip("hit", tracks[0], model::clip_source::Title{"sfx:boom"}, 240, 48)};
  std::vector<model::MediaItem> bin = {music};
  std::vector<std::string> cue_names;
  if (busy) {
    for (int64_t f = 480; f + 12 <= frames; f += 30) cue_names.push_back(fmt::format("cue{}", f));
    int64_t at = 480;
    for (const std::string& name : cue_names) {
      clips.push_back(clip(name.c_str(), tracks[0], model::clip_source::Title{"sfx:whoosh"}, at, 12));
      at += 30;
    }
  }

  ov_engine::audio::SoundCache sounds;
  viewer::AudioPreviewInputs in{dir.path(), tracks, clips, bin, model::FrameRate(24, 1), 0.0, {}, &sounds};
  std::optional<ov_app::SoundBlocks> held;
  auto make = [&] { held = viewer::make_preview_mix(in); };

  fmt::print("preview sound mix, {}-minute cut (music {} min, 48 kHz stereo, {} MiB decoded){}\n", minutes, minutes,
             static_cast<uint64_t>(seconds) * ov_app::kSoundRate * 8 >> 20,
             busy ? fmt::format(", {} whooshes on the dialogue track", cue_names.size()) : "");
  fmt::print("  made on the preview's worker, never on the UI thread:\n");
  fmt::print("  first mix (decodes):          {:8.1f} ms\n", ms(make));
  fmt::print("  next mix (kept sound):        {:8.1f} ms\n", ms(make));
  tracks[0].muted = true;
  fmt::print("  mix after muting dialogue:    {:8.1f} ms\n", ms(make));
  tracks[0].muted = false;
  in.sounds = nullptr;
  fmt::print("  fresh decode, first mix:      {:8.1f} ms\n", ms(make));
  fmt::print("  fresh decode, next mix:       {:8.1f} ms\n", ms(make));
  if (!held) {
    std::fprintf(stderr, "no mix was made\n");
    return 1;
  }
  fmt::print("  the mix held:                 {:8.1f} MiB\n", static_cast<double>(held->bytes()) / 1048576.0);
  // Play and a jump: the output's feed reads from elsewhere; its first pull there.
  ov_app::SoundFeed feed;
  feed.set_mix(std::make_shared<const ov_app::SoundBlocks>(std::move(*held)));
  std::vector<int16_t> pull(2 * 1024);
  const auto t0 = Clock::now();
  auto play_at = [&](double secs) {
    feed.play_from(secs, t0, seconds);
    feed.fill(pull, t0);
  };
  fmt::print("  Play, and its first pull:     {:8.3f} ms\n", ms([&] { play_at(0.0); }));
  fmt::print("  jump to the middle, and pull: {:8.3f} ms\n", ms([&] { play_at(seconds / 2.0); }));

  // A cut of 20 sound clips at other speeds (2x, 0.5x, 1.5x, 0.75x, 0.25x, 4x, 1.25x, 0.8x in
  // turn), 4 s each, cut from the music file at scattered places and overlapping on the dialogue
  // and music tracks. The goal counts from a start whose files are decoded already: the first
  // start retimes every clip, the next finds them kept.
  const double speeds[] = {2.0, 0.5, 1.5, 0.75, 0.25, 4.0, 1.25, 0.8};
  std::vector<std::string> retimed_names;
  for (int i = 0; i < 20; ++i) retimed_names.push_back(fmt::format("retimed{}", i));
  std::vector<model::Clip> retimed;
  double source_secs = 0.0;
  for (int i = 0; i < 20; ++i) {
    model::Clip c = clip(retimed_names[static_cast<size_t>(i)].c_str(), tracks[static_cast<size_t>(i % 2)],
                         model::clip_source::Media{music.id}, i * 72, 96);
    c.speed = speeds[i % 8];
    c.source_in_frame = (static_cast<int64_t>(i) * 24 * 37) % std::max<int64_t>(frames - 24 * 20, 1);
    source_secs += 4.0 * c.speed;
    retimed.push_back(std::move(c));
  }
  ov_engine::audio::SoundCache decoded;
  if (!decoded.sound(dir.path() / "media" / "music.m4a")) {
    std::fprintf(stderr, "could not decode the music file\n");
    return 1;
  }
  viewer::AudioPreviewInputs retimed_in{dir.path(), tracks, retimed, bin, model::FrameRate(24, 1), 0.0, {}, &decoded};
  auto retimed_start = [&] { held = viewer::make_preview_mix(retimed_in); };
  fmt::print("preview sound mix, 20 retimed clips of 4 s ({:.0f} s of source), their file decoded\n", source_secs);
  const double first_retimed = ms(retimed_start);
  fmt::print("  first mix (retimes them):     {:8.1f} ms   goal: within 300 ms  {}\n", first_retimed,
             first_retimed <= 300.0 ? "met" : "MISSED");
  const double next_retimed = ms(retimed_start);
  fmt::print("  next mix (kept):              {:8.1f} ms   goal: within 300 ms  {}\n", next_retimed,
             next_retimed <= 300.0 ? "met" : "MISSED");
  return 0;
}
