// The preview's sound on a real sound server's clock: a private PulseAudio with a null sink whose
// monitor is recorded with the instant each sample was played (parec, ~3 ms). The preview plays a
// cut of a music bed with a 40 ms 1 kHz burst on every whole second, through the program's own
// output and worker (PreviewSound on PulseSoundOutput); a thread reads the preview's clock (what
// the playhead follows: the second heard now) every 5 ms. Each burst the monitor heard is set
// against the instant the clock said its second was heard:
//   sound minus clock (+: the sound comes after the clock), median and p10..p90, over the pass,
//   in the 2 s after the loop's wrap and after a jump of +1 s while playing, and the drift from
//   the pass's first third to its last;
//   dropouts: silence the server inserted (runs of exact zeros of 1 ms and more in a bed that is
//   never silent) and the underruns the output counted, quiet and with a load beside it (an
//   ffmpeg encode of 1080p H.264 on every core, as an export does);
//   the server killed while playing and started again 1 s later: how soon the loss is noticed,
//   how soon after the server's return the sound is heard again, and in step.
// The picture's own delay (the window's swap) is counted by the frame loop, which asks the clock
// for the instant its frame reaches the screen; that part is measured by the playback benchmark.
// Then SDL's disk driver (the test driver): how many samples a second it takes.
//
//   ov_bench_sound_output [--secs N] [--buffer-ms M]   each pass N s long (default 60); the output
//                                                    asked to hold M ms ahead (default: its own)
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ov/app/sound_output.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/sound_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace viewer = ov_app::viewer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLoopSecs = 25.0;  // the timeline view's loop: 600 frames at 24 fps
constexpr int kRate = 48000;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::clamp(q * static_cast<double>(v.size() - 1), 0.0,
                                                static_cast<double>(v.size() - 1)));
  return v[k];
}

const char* mark(bool ok) { return ok ? "ok" : "MISSED"; }

// The bed: a 220 Hz tone at a tenth of full scale, never silent, with a 40 ms 1 kHz burst at 0.8
// on every whole second.
std::vector<float> bed(double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double in_second = t - std::floor(t);
    s[i] = static_cast<float>(in_second < 0.04 ? 0.8 * std::sin(2 * M_PI * 1000 * t)
                                               : 0.1 * std::sin(2 * M_PI * 220 * t));
  }
  return s;
}

model::Track music_track() {
  model::Track t;
  t.id = ids::TrackId("trk_mus");
  t.name = "Music";
  t.kind = model::TrackKind::Music;
  return t;
}

struct Reading {
  Clock::time_point t;
  uint64_t run = 0;
  double secs = 0;
};

// The preview's clock, read every 5 ms on a thread of its own.
struct ClockReader {
  viewer::PreviewSound& sound;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Reading> readings;
  std::thread thread;

  explicit ClockReader(viewer::PreviewSound& s) : sound(s) {
    thread = std::thread([this] {
      while (!stop) {
        const auto now = Clock::now();
        if (auto h = sound.heard(now)) {
          std::lock_guard lock(mutex);
          readings.push_back({now, h->run, h->secs});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::vector<Reading> finish() {
    stop = true;
    thread.join();
    return readings;
  }
};

struct Burst {
  Clock::time_point played;  // by the monitor
  double offset_ms = NAN;    // sound minus clock
  double run_secs = 0;       // its place in its run, unwrapped
};

// Each burst the monitor heard, against the clock.
std::vector<Burst> bursts(const ov_testing::MonitorRecording& rec, const std::vector<Reading>& clock) {
  const auto s = rec.samples();
  std::vector<Burst> out;
  uint64_t quiet = 0;
  for (uint64_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) < 8000) {
      ++quiet;
      continue;
    }
    const bool onset = quiet >= 4800;  // the bed alone for 100 ms before
    quiet = 0;
    if (!onset) continue;
    // (The 1 kHz wave passes the threshold within 0.1 ms of the burst's start.)
    const auto played = rec.played_at(i);
    if (!played) continue;
    const auto at = *played;
    auto it = std::lower_bound(clock.begin(), clock.end(), at, [](const Reading& r, Clock::time_point t) { return r.t < t; });
    if (it == clock.begin() || it == clock.end()) continue;
    const Reading& near = *it;
    const double second = std::round(near.secs);
    // When the clock of that run reached the second.
    auto reach = std::find_if(clock.begin(), clock.end(), [&](const Reading& r) { return r.run == near.run && r.secs >= second; });
    if (reach == clock.begin() || reach == clock.end() || (reach - 1)->run != near.run) continue;
    const Reading& a = *(reach - 1);
    const Reading& b = *reach;
    if (b.secs <= a.secs) continue;
    const auto when = a.t + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((second - a.secs) / (b.secs - a.secs) * secs(a.t, b.t)));
    out.push_back({at, secs(when, at) * 1000.0, second});
  }
  return out;
}

// Silence the server inserted: runs of exact zeros of 1 ms and more, between the first sound and
// the last.
struct Dropouts {
  double silent_ms = 0;
  int runs = 0;
  int seconds = 0;  // seconds of the recording with any
  std::vector<double> at;  // where each run begins, in seconds from the first sound
};
Dropouts dropouts(const std::vector<int16_t>& s) {
  Dropouts d;
  auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
  auto last = std::find_if(s.rbegin(), s.rend(), [](int16_t v) { return v != 0; }).base();
  int last_second = -1;
  for (auto it = first; it < last;) {
    if (*it != 0) {
      ++it;
      continue;
    }
    auto end = std::find_if(it, last, [](int16_t v) { return v != 0; });
    const auto n = end - it;
    if (n >= 48) {
      d.silent_ms += static_cast<double>(n) * 1000.0 / kRate;
      ++d.runs;
      d.at.push_back(static_cast<double>(it - first) / kRate);
      const int second = static_cast<int>((it - s.begin()) / kRate);
      if (second != last_second) ++d.seconds;
      last_second = second;
    }
    it = end;
  }
  return d;
}

struct Pass {
  std::vector<Burst> all, after_wrap, after_jump;
  Dropouts drops;
  uint64_t underruns = 0;
};

void print_offsets(const char* what, const std::vector<Burst>& b) {
  std::vector<double> v;
  for (const Burst& x : b) v.push_back(x.offset_ms);
  const double m = percentile(v, 0.5), p10 = percentile(v, 0.1), p90 = percentile(v, 0.9);
  const bool ok = m >= -15 && m <= 30 && p10 >= -30 && p90 <= 45;
  fmt::print("  {:<34} median {:+6.1f} ms  p10 {:+6.1f}  p90 {:+6.1f}  ({} bursts)  goal median -15..+30, "
             "p10..p90 within -30..+45: {}\n",
             what, m, p10, p90, v.size(), v.empty() ? "no data" : mark(ok));
}

// One pass of `length` seconds from the cut's start, with a jump of +1 s at 30 % of it.
Pass play_pass(viewer::PreviewSound& sound, const ov_testing::SoundServer& server, double length) {
  ov_testing::MonitorRecording rec;
  rec.start(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t under0 = sound.underruns();
  ClockReader reader(sound);
  const auto t0 = Clock::now();
  sound.play_from(0.0, t0, kLoopSecs);
  bool jumped = false;
  Clock::time_point jump_at{};
  while (secs(t0, Clock::now()) < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!jumped && secs(t0, Clock::now()) > length * 0.3) {
      jumped = true;
      auto h = sound.heard(Clock::now());
      const double from = h ? std::fmod(h->secs, kLoopSecs) : 0.0;
      jump_at = Clock::now();
      sound.play_from(std::fmod(from + 1.0, kLoopSecs), jump_at, kLoopSecs);
    }
  }
  const auto clock = reader.finish();
  sound.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rec.stop();
  Pass p;
  p.underruns = sound.underruns() - under0;
  p.all = bursts(rec, clock);
  p.drops = dropouts(rec.samples());
  for (const Burst& b : p.all) {
    if (b.run_secs >= kLoopSecs && std::fmod(b.run_secs, kLoopSecs) < 2.0) p.after_wrap.push_back(b);
    if (jumped && b.played > jump_at && secs(jump_at, b.played) < 2.0) p.after_jump.push_back(b);
  }
  return p;
}

void print_pass(const char* name, const Pass& p, double length) {
  fmt::print("{}\n", name);
  print_offsets("sound minus clock, whole pass", p.all);
  print_offsets("after the loop's wrap", p.after_wrap);
  print_offsets("after +1 s while playing", p.after_jump);
  if (p.all.size() >= 6) {
    std::vector<double> first, last;
    const double third = length / 3.0;
    const auto t0 = p.all.front().played;
    for (const Burst& b : p.all) {
      const double t = secs(t0, b.played);
      if (t < third) first.push_back(b.offset_ms);
      if (t >= 2 * third) last.push_back(b.offset_ms);
    }
    const double drift = percentile(last, 0.5) - percentile(first, 0.5);
    fmt::print("  {:<34} {:+6.1f} ms  goal at most 10 ms: {}\n", "drift, first third to last", drift,
               mark(std::abs(drift) <= 10));
  }
  fmt::print("  {:<34} {:6.1f} ms in {} runs over {} s of the pass; underruns counted {}  goal none: {}\n",
             "dropouts (silence inserted)", p.drops.silent_ms, p.drops.runs, p.drops.seconds, p.underruns,
             mark(p.drops.runs == 0 && p.underruns == 0));
  if (!p.drops.at.empty()) {
    std::string where;
    for (size_t i = 0; i < p.drops.at.size() && i < 8; ++i) where += fmt::format(" {:.2f}", p.drops.at[i]);
    fmt::print("  {:<34} at{} s of the pass\n", "", where);
  }
}

// SDL's disk driver, the tests' driver: samples it takes a second over `seconds`.
double disk_rate(const fs::path& dir, double seconds) {
  const fs::path file = dir / "disk.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  ov_app::SoundFeed feed;
  ov_app::SdlSoundOutput out;
  if (!out.open(feed)) return NAN;
  out.set_running(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::error_code ec;
  const auto b0 = fs::file_size(file, ec);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto b1 = fs::file_size(file, ec);
  const double took = secs(t0, Clock::now());
  out.close();
  ::unsetenv("SDL_AUDIODRIVER");
  ::unsetenv("SDL_DISKAUDIOFILE");
  return static_cast<double>(b1 - b0) / 4.0 / took;  // stereo frames
}

}  // namespace

int main(int argc, char** argv) {
  double length = 60.0;
  ov_app::PulseSoundOutput::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--secs") == 0 && i + 1 < argc) length = std::max(6.0, std::atof(argv[++i]));
    if (std::strcmp(argv[i], "--buffer-ms") == 0 && i + 1 < argc)
      options.buffer_ms = static_cast<uint32_t>(std::max(10, std::atoi(argv[++i])));
  }
  ov_testing::TempDir dir;

  // Before any thread: SDL reads its driver from the environment.
  const double disk = disk_rate(dir.path(), 5.0);

  std::string why;
  auto server = ov_testing::SoundServer::start(dir.path() / "pulse", &why);
  if (!server) {
    std::fprintf(stderr, "no private sound server: %s\n", why.c_str());
    return 1;
  }
  const auto wav = dir.path() / "media" / "bed.wav";
  if (!ov_engine::audio::write_mono_wav_16bit(wav, bed(kLoopSecs), kRate)) {
    std::fprintf(stderr, "could not write the bed\n");
    return 1;
  }
  model::MediaItem item;
  item.id = ids::MediaId("med_bed");
  item.rel_path = "media/bed.wav";
  item.kind = model::MediaKind::Audio;
  const auto track = music_track();
  model::Clip clip;
  clip.id = ids::ClipId("clip_bed");
  clip.track_id = track.id;
  clip.name = "bed";
  clip.source = model::clip_source::Media{item.id};
  clip.duration_frames = static_cast<int64_t>(kLoopSecs * 24);
  std::vector<model::Track> tracks{track};
  std::vector<model::Clip> clips{clip};
  std::vector<model::MediaItem> bin{item};

  options.server = server->address();
  auto output = std::make_shared<ov_app::PulseSoundOutput>(options);
  viewer::PreviewSound sound({output, {}});
  sound.set_cut(std::make_shared<const viewer::PreviewCut>(
      viewer::PreviewCut::of(dir.path(), tracks, clips, bin, model::FrameRate(24, 1), {})));
  if (!sound.wait_idle(std::chrono::seconds(60)) || !sound.output_info()) {
    std::fprintf(stderr, "the preview's output did not open on the server\n");
    return 1;
  }
  const auto info = *sound.output_info();
  fmt::print("preview sound on a private PulseAudio server (null sink, monitor recorded with parec)\n");
  fmt::print("  output {}: {} ms in the stream's buffer, {:.1f} ms to the ear at open, feeding thread priority {}\n", info.driver,
             info.buffer_samples * 1000 / kRate, static_cast<double>(info.latency_samples) * 1000.0 / kRate,
             info.priority);

  print_pass(fmt::format("quiet pass, {:.0f} s (loop {:.0f} s)", length, kLoopSecs).c_str(),
             play_pass(sound, *server, length), length);

  // The load: 1080p H.264 encodes on every core, for as long as the pass.
  std::vector<ov_core::sys::Child> load;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < std::max(1u, cores / 4); ++i) {
    ov_core::sys::ProcessSpec spec;
    spec.program = ov_engine::video_io::find_bin("ffmpeg");
    spec.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-t",
                 fmt::format("{:.0f}", length + 30), "-c:v", "libx264", "-preset", "medium", "-threads", "4", "-f",
                 "null", "-"};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    if (auto c = ov_core::sys::Child::spawn(spec)) load.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double loadavg[1] = {0};
  if (getloadavg(loadavg, 1) < 1) loadavg[0] = NAN;
  print_pass(fmt::format("pass beside {} ffmpeg 1080p H.264 encodes ({} cores, load average {:.1f})", load.size(),
                         cores, loadavg[0])
                 .c_str(),
             play_pass(sound, *server, length), length);
  for (auto& c : load) {
    c.kill(SIGKILL);
    (void)c.wait();
  }

  // The server killed while playing, started again a second later.
  {
    ClockReader reader(sound);
    const auto t0 = Clock::now();
    sound.play_from(0.0, t0, kLoopSecs);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto killed = Clock::now();
    server->kill();
    while (!sound.no_sound() && secs(killed, Clock::now()) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double noticed = secs(killed, Clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ov_testing::MonitorRecording rec;
    const bool restarted = server->restart(&why);
    const auto back = Clock::now();  // the server answers
    if (restarted) rec.start(*server);
    while (restarted && secs(back, Clock::now()) < 12) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto clock = reader.finish();
    sound.stop();
    rec.stop();
    const auto s = rec.samples();
    double returned = NAN;
    for (uint64_t i = 0; i < s.size(); ++i)
      if (s[i] != 0) {
        if (auto at = rec.played_at(i)) returned = secs(back, *at);
        break;
      }
    auto b = bursts(rec, clock);
    fmt::print("server killed while playing, started again 1 s later\n");
    fmt::print("  {:<34} {:6.0f} ms  goal within 1 s: {}\n", "loss noticed after", noticed * 1000,
               mark(noticed <= 1.0));
    fmt::print("  {:<34} {:6.2f} s   goal within 3 s: {}\n", "sound again after the server's start", returned,
               mark(returned <= 3.0));
    print_offsets("sound minus clock after the return", b);
    if (!restarted) fmt::print("  the server did not start again: {}\n", why);
  }

  fmt::print("SDL's disk driver (the tests' sample-reading driver)\n");
  fmt::print("  {:<34} {:8.0f} samples a second ({:+.2f} % against 48000)\n", "clock", disk,
             (disk / 48000.0 - 1.0) * 100.0);
  return 0;
}
