// The cut's sound in stereo, each goal beside its figure, read from the delivered files with
// ffmpeg: a stereo file's sides kept in every preset (the other tone at least 90 dB down), a
// mono tone's pan law (centre -3.0 +- 0.1 dB a side; hard left, the right at least 90 dB down;
// at +50 the law's figures within 0.1 dB), a -100 dBFS tone of a 24-bit file kept in the 24-bit
// masters (within 0.5 dB), AAC "320k" stereo (at least 300 kb/s), the program's loudness beside
// ffmpeg's ebur128 on the master (within 0.1 LU and 0.1 dB of true peak); then the memory of a
// delivery's sound over a 10-minute and a 2-hour cut of 1,000 shots with their own sound over a
// stereo music file as long as the cut (goal: the 2-hour peak within 100 MB of the 10-minute
// one), each measured in a child process of its own.
// Usage: ov_bench_stereo [--memory-only]; needs ffmpeg and a GPU (Mesa's software rasteriser
// will do).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/delivery_sound.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/memory.hpp"

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;
namespace delivery = ov_delivery;
namespace audio = ov_engine::audio;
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

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = tool("ffmpeg", std::move(args));
  if (!r.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r.stderr_bytes.c_str());
    std::exit(1);
  }
}

struct Sides {
  std::vector<float> left, right;
};
Sides sides_of(const fs::path& file) {
  auto r = tool("ffmpeg", {"-v", "error", "-i", file.string(), "-vn", "-ac", "2", "-f", "f32le", "pipe:1"});
  std::vector<float> all(r.stdout_bytes.size() / 4);
  std::memcpy(all.data(), r.stdout_bytes.data(), all.size() * 4);
  Sides s;
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    s.left.push_back(all[i]);
    s.right.push_back(all[i + 1]);
  }
  return s;
}

// The amplitude of the `hz` tone over the second from 1 s on.
double tone(const std::vector<float>& s, double hz) {
  std::complex<double> sum = 0.0;
  if (s.size() < 96000) return NAN;
  for (size_t i = 0; i < 48000; ++i) sum += double{s[48000 + i]} * std::polar(1.0, -2.0 * M_PI * hz * double(i) / 48000.0);
  return 2.0 * std::abs(sum) / 48000.0;
}
double db(double x) { return 20.0 * std::log10(x); }

std::string probe_entry(const fs::path& file, const std::string& entry) {
  auto r = tool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=" + entry, "-of",
                            "default=noprint_wrappers=1:nokey=1", file.string()});
  std::string out = r.stdout_bytes;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::pair<double, double> ebur128(const fs::path& file) {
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

struct Project {
  ov_testing::TempDir dir;
  fs::path root = dir / "proj";
  ov_providers::keychain::MemoryKeyStore keys;
  std::optional<MultiAgentHub> hub;
  Timeline timeline;

  Project() {
    if (!ProjectEngine::init(root, "Stereo benchmark", std::nullopt)) std::exit(1);
    auto opened = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
    if (!opened) std::exit(1);
    hub.emplace(std::move(*opened));
    timeline = hub->engine().lock()->store().list_timelines()->front();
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
  // A file of ffmpeg's expression source, one expression a channel, imported.
  ids::MediaId sound(const std::string& name, const std::string& exprs, const std::string& layout, double secs,
                     const std::string& codec = "pcm_f32le") {
    const fs::path file = dir / name;
    ffmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc={}:c={}:s=48000:d={}", exprs, layout, secs), "-c:a", codec,
            file.string()});
    return ids::MediaId(run(commands::cmd::ImportMedia{file.string(), MediaKind::Audio, std::nullopt}));
  }
  std::string place(const ids::MediaId& media, int64_t frames, TrackKind kind = TrackKind::Dialogue) {
    return run(commands::cmd::AddClip{track(kind), "sound", clip_source::Media{media}, 0, frames, 0, 1.0});
  }
  fs::path deliver(delivery::Preset preset, delivery::Loudness loudness = delivery::Loudness::Off) {
    auto answer = hub->export_cut({.range = delivery::Range::WholeCut, .width = 256, .height = std::nullopt,
                                   .preset = preset, .loudness = loudness});
    if (!answer) {
      std::fprintf(stderr, "delivery failed: %s\n", answer.error().c_str());
      std::exit(1);
    }
    return (*answer)["abs_path"].get<std::string>();
  }
};

const char* yes(bool met) { return met ? "yes" : "NO"; }

void channels_and_bits() {
  Project p;
  // 1 kHz left, 3 kHz right, and a -100 dBFS 500 Hz tone under the left, in a 24-bit file.
  const auto lr = p.sound("lr.wav", "0.5*sin(2*PI*1000*t)+1e-5*sin(2*PI*500*t)|0.5*sin(2*PI*3000*t)", "stereo", 3,
                          "pcm_s24le");
  p.place(lr, 72);
  const double full = 0.5 * 0.9;
  std::printf("channels (goal: each side's other tone at least 90 dB down) and 24 bits (goal: -100 dBFS within 0.5 dB)\n");
  std::printf("preset\tleft 1k dB\tright 3k dB\t3k on left dB\t1k on right dB\tmet\t-100 dBFS tone dB\tmet\n");
  for (const auto& preset : delivery::presets()) {
    const Sides s = sides_of(p.deliver(preset.preset));
    const double l = db(tone(s.left, 1000) / full), r = db(tone(s.right, 3000) / full);
    const double lx = db(tone(s.left, 3000) / full), rx = db(tone(s.right, 1000) / full);
    const bool pcm = preset.audio_args[1] == "pcm_s24le";
    const double quiet = db(tone(s.left, 500));
    std::printf("%s\t%.2f\t%.2f\t%.1f\t%.1f\t%s\t", std::string(preset.name).c_str(), l, r, lx, rx,
                yes(lx <= -90 && rx <= -90));
    if (pcm) std::printf("%.2f\t%s\n", quiet, yes(std::fabs(quiet - db(1e-5 * 0.9)) <= 0.5));
    else std::printf("-\t-\n");
  }
}

void pan_law() {
  Project p;
  const auto mono = p.sound("mono.wav", "0.5*sin(2*PI*1000*t)", "mono", 3);
  const std::string clip = p.place(mono, 72);
  std::printf("\npan (goals: centre -3.0 +- 0.1 dB each side; hard left the right >= 90 dB down; +50 on the law within 0.1 dB)\n");
  std::printf("pan\tleft dB\tright dB\tlaw left\tlaw right\tmet\n");
  const double full = 0.5 * 0.9;
  for (double pan : {0.0, -100.0, 50.0}) {
    p.run(commands::cmd::SetClipPan{ids::ClipId(clip), pan});
    const Sides s = sides_of(p.deliver(delivery::Preset::ProResHqMov));
    const double l = db(tone(s.left, 1000) / full), r = db(tone(s.right, 1000) / full);
    const double t = (pan + 100.0) / 200.0 * M_PI / 2.0;
    const double wl = db(std::cos(t)), wr = db(std::sin(t));
    const bool met = pan == -100.0 ? r <= -90.0 && std::fabs(l) <= 0.1
                                   : std::fabs(l - wl) <= 0.1 && std::fabs(r - wr) <= 0.1;
    std::printf("%+.0f\t%.2f\t%.2f\t%.2f\t%.2f\t%s\n", pan, l, r, wl, wr, yes(met));
  }
}

void aac_and_loudness() {
  Project p;
  // Twenty seconds of two different noises, a programme that needs its bits.
  const fs::path file = p.dir / "noise.wav";
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.3:d=20:seed=1", "-f", "lavfi", "-i",
          "anoisesrc=c=white:r=48000:a=0.1:d=20:seed=2", "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "pcm_f32le",
          file.string()});
  const auto noise = ids::MediaId(p.run(commands::cmd::ImportMedia{file.string(), MediaKind::Audio, std::nullopt}));
  p.place(noise, 24 * 20, TrackKind::Music);
  const fs::path mp4 = p.deliver(delivery::Preset::H264Mp4);
  const double kbps = std::strtod(probe_entry(mp4, "bit_rate").c_str(), nullptr) / 1000.0;
  std::printf("\nAAC \"320k\" stereo (goal: at least 300 kb/s): %.0f kb/s, %s channels\t%s\n", kbps,
              probe_entry(mp4, "channels").c_str(), yes(kbps >= 300.0));

  auto measured = p.hub->measure_cut_loudness(std::nullopt, false);
  const fs::path master = p.deliver(delivery::Preset::ProResHqMov);
  const auto [lufs, peak] = ebur128(master);
  if (!measured) {
    std::printf("loudness: the program's measure failed: %s\n", measured.error().message.c_str());
    return;
  }
  const double ours = (*measured)["integrated_lufs"].get<double>();
  const double ours_peak = (*measured)["true_peak_dbtp"].get<double>();
  std::printf("loudness (goal: within 0.1 LU and 0.1 dB of ffmpeg's ebur128 on the master)\n");
  std::printf("program %.2f LUFS %.2f dBTP\tffmpeg %.2f LUFS %.2f dBTP\t%s\n", ours, ours_peak, lufs, peak,
              yes(std::fabs(ours - lufs) <= 0.1 && std::fabs(ours_peak - peak) <= 0.1));
}

// The peak memory of this process over a delivery's sound for a cut `minutes` long: 1,000
// shots of a 10 s stereo file on the dialogue track, and a stereo music file as long as the cut.
int memory_child(int minutes) {
  ov_testing::TempDir dir;
  const int secs = minutes * 60;
  ffmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc=0.2*sin(2*PI*110*t)|0.2*sin(2*PI*165*t):c=stereo:s=48000:d={}", secs),
          "-c:a", "flac", (dir.path() / "music.flac").string()});
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):c=stereo:s=48000:d=10", "-c:a",
          "pcm_s16le", (dir.path() / "line.wav").string()});
  audio::MediaPaths paths{{"med_music", "music.flac"}, {"med_line", "line.wav"}};
  Track dia, music;
  dia.id = ids::TrackId("trk_dia");
  dia.kind = TrackKind::Dialogue;
  music.id = ids::TrackId("trk_music");
  music.kind = TrackKind::Music;
  const std::vector<Track> tracks{dia, music};
  std::vector<Clip> clips;
  const int64_t frames = int64_t{secs} * 24;
  Clip bed;
  bed.id = ids::ClipId("clip_bed");
  bed.track_id = music.id;
  bed.source = clip_source::Media{ids::MediaId("med_music")};
  bed.duration_frames = frames;
  clips.push_back(bed);
  const int64_t shot = frames / 1000;
  for (int i = 0; i < 1000; ++i) {
    Clip c;
    c.id = ids::ClipId(fmt::format("clip_{}", i));
    c.track_id = dia.id;
    c.source = clip_source::Media{ids::MediaId("med_line")};
    c.start_frame = i * shot;
    c.duration_frames = std::min<int64_t>(shot, 240);
    clips.push_back(c);
  }
  std::sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.start_frame < b.start_frame; });
  ov_bench::reset_peak_resident_set();
  const long before = ov_bench::resident_set().peak;
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), FrameRate(24, 1), static_cast<uint64_t>(frames)};
  auto sound = audio::write_delivery_sound(in, 0, -23.0, -1.0, dir.path() / "mix.wav");
  if (!sound) {
    std::fprintf(stderr, "sound failed: %s\n", sound.error().text().c_str());
    return 1;
  }
  std::printf("%ld %ld %llu\n", before, ov_bench::resident_set().peak,
              static_cast<unsigned long long>(sound->most_held));
  return 0;
}

void memory(const char* self) {
  std::printf("\nmemory of a delivery's sound (goal: the 2-hour cut's peak within 100 MB of the 10-minute one's)\n");
  std::printf("cut\tpeak MB\tclip samples held at most (MB)\n");
  double peaks[2] = {0, 0};
  int k = 0;
  for (int minutes : {10, 120}) {
    auto r = tool(self, {"--memory-child", std::to_string(minutes)});
    long before = 0, peak = 0;
    unsigned long long held = 0;
    if (!r.success() || std::sscanf(r.stdout_bytes.c_str(), "%ld %ld %llu", &before, &peak, &held) != 3) {
      std::printf("%d min\tfailed: %s\n", minutes, r.stderr_bytes.c_str());
      continue;
    }
    peaks[k++] = peak / 1e6;
    std::printf("%d min\t%.0f\t%.0f\n", minutes, peak / 1e6, held * 4 / 1e6);
  }
  if (k == 2) std::printf("difference %.0f MB\t%s\n", peaks[1] - peaks[0], yes(peaks[1] - peaks[0] <= 100.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--memory-child") return memory_child(std::atoi(argv[2]));
  const bool memory_only = argc == 2 && std::string(argv[1]) == "--memory-only";
  if (!memory_only) {
    channels_and_bits();
    pan_law();
    aac_and_loudness();
    // The preview needs a sound server of its own; the test that starts one prints its figures.
    std::printf("\npreview (goal: each side of the null sink's recording carries the cut's own channel): measured on "
                "a private PulseAudio server by ov_app_tests "
                "--gtest_filter=PulseSoundOutput.ThePreviewIsOneStereoStream*, which prints each side's other tone; "
                "its sound against the clock by bench/sound_output\n");
  }
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) memory(self);
  return 0;
}
