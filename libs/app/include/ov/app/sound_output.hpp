#pragma once
// The preview's sound output: one audio device the program opens once and keeps, and the feed it
// pulls its samples from on its own thread.
//
// The feed holds what is to be heard (the cut's mix, made elsewhere, or one file's sound) as
// 48 kHz stereo 16-bit frames in memory, and where it is read. Positions, lengths and latencies
// count frames (a sample of each side), as a rate of 48 kHz does. Play, a jump and the loop's
// wrap only move that read position: nothing is written and no process starts. The device's pulls
// are its clock: each one says how many samples it has taken and when, and with what the device
// holds between a pull and the ear (its latency) the feed answers which sample is heard now.
//
// A run of the cut starts at a given second at a given instant; the device's first pull after
// that starts wherever the run is due by the time that pull is heard, so a device that starts
// late joins the sound where it belongs rather than holding up the picture.
//
// Threads: the UI (and the mix worker) call the setters; the device's thread calls fill(). One
// mutex guards the feed and is held only for a pointer swap or one buffer's copy: fill() never
// allocates, frees or waits on anything else, and whoever holds the mutex while fill() waits runs
// at the device thread's priority until it lets go.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov/engine/audio.hpp"

namespace ov_app {

// The one rate of every sound the program mixes, plays and exports.
using ov_engine::audio::kSoundRate;

// A sound held in memory: 48 kHz stereo 16-bit frames (the sides interleaved, left first) in
// blocks of 2^16 frames. A block of silence holds nothing and a block whose sides are the same
// (a mono sound in the centre) holds one of them, so a cut with a sound far out along it costs
// only the sound, and a mono cut no more than it did in mono. Made whole before it is shared,
// then only read.
class SoundBlocks {
 public:
  static constexpr unsigned kChannels = 2;
  static constexpr unsigned kBlockShift = 16;
  static constexpr std::uint64_t kBlock = std::uint64_t{1} << kBlockShift;

  // `length` frames.
  explicit SoundBlocks(std::uint64_t length);
  std::uint64_t size() const { return size_; }
  // Block `k`'s frames, interleaved (kBlock of them, fewer for the last).
  void set_block(std::uint64_t k, std::span<const std::int16_t> interleaved);
  // The frames from frame `from` on into `out`, interleaved (out.size() / 2 of them); silence past
  // the end.
  void read(std::uint64_t from, std::span<std::int16_t> out) const noexcept;
  // How many bytes of samples are held.
  std::uint64_t bytes() const;

 private:
  struct Block {
    std::unique_ptr<std::int16_t[]> samples;  // none: silence
    bool sides_alike = false;                 // one sample a frame, heard on both sides
  };
  std::uint64_t size_;
  std::vector<Block> blocks_;
};

using SoundSamples = std::shared_ptr<const SoundBlocks>;

// A mutex that lends its holder the priority of a thread waiting on it: the feeding thread runs
// at a sound thread's priority, and a reader of the clock (the window's thread, at an ordinary
// priority) that holds the feed when the machine is busy must not keep it waiting.
class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

class SoundFeed {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // What is heard at an instant: of run `run`, the timeline's second `secs`, counted on from where
  // the run started without wrapping (each lap of the loop adds the loop's length).
  struct Heard {
    std::uint64_t run = 0;
    double secs = 0.0;
  };

  // The cut's mix from its first sample (none: silence). The read position stays where it is, so a
  // new mix is heard from the sample due next on.
  void set_mix(SoundSamples mix);
  // Starts a run of the cut: its sample at `secs` is due at the ear at `at`, and it loops over its
  // first `loop_secs` seconds. Ends whatever ran before. The run's number.
  std::uint64_t play_from(double secs, time_point at, double loop_secs);
  // Plays `sound` once from its start, ending whatever ran before. The run's number.
  std::uint64_t play_once(SoundSamples sound);
  // Silence; the run ends.
  void stop();

  // What the current run has made heard by `now`: none with no run, and until the run's first
  // sample reaches the ear.
  std::optional<Heard> heard(time_point now) const;
  // Whether the run is a sound played once that the ear has not heard to its end yet.
  bool once_sounding(time_point now) const;

  // ---- The output's side ----
  // What the device holds between a pull and the ear, in samples. An output that reads it from
  // the device sets it before each pull.
  void set_latency(std::uint64_t samples);
  // The device went away: nothing is heard (the playhead goes to the wall clock) until a device
  // pulls again, and that pull starts the run wherever it is due by then.
  void lose();
  // One pull of the device: fills `out` with the next frames, interleaved, which the device took
  // at `at`. Silence where nothing plays. Called on the device's thread.
  void fill(std::span<std::int16_t> out, time_point at) noexcept;

 private:
  enum class Mode : std::uint8_t { Silent, Cut, Once };

  // The run's sample heard at `now` counted from its first pulled one, when any has been pulled.
  std::optional<double> heard_from_first(time_point now) const;
  // Whether the device has played out its last pull and then some without pulling again.
  bool stalled(time_point now) const;

  mutable InheritingMutex mutex_;
  SoundSamples cut_;
  SoundSamples once_;
  Mode mode_ = Mode::Silent;
  std::uint64_t run_ = 0;
  std::uint64_t latency_ = 0;
  // The run as asked: its second at an instant, and its loop in samples.
  double anchor_secs_ = 0.0;
  time_point anchor_at_{};
  std::uint64_t loop_ = 0;
  // Set by the run's first pull: the timeline sample (unwrapped) it began with.
  bool started_ = false;
  std::uint64_t first_ = 0;
  std::uint64_t pos_ = 0;       // the next sample to read, within the loop
  std::uint64_t consumed_ = 0;  // samples pulled in this run
  // The last pull: when, and the run's samples before it and in it.
  time_point last_at_{};
  std::uint64_t last_before_ = 0;
  std::uint64_t last_count_ = 0;
};

// What an output tells once its device is open.
struct SoundOutputInfo {
  std::string driver;                // "pulse" (the sound server), or SDL's driver: "disk", "alsa", ...
  std::uint64_t buffer_samples = 0;  // one pull, in frames
  std::uint64_t latency_samples = 0; // between a pull and the ear (when opened)
  std::string priority = "normal";   // of the thread that feeds it: "real-time", "raised", "normal"
};

// The device seam: PulseSoundOutput for the program (SdlSoundOutput when SDL_AUDIODRIVER names a
// driver), a fake for tests.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Opens the device, which then pulls from `feed` on its own thread while running. An error when
  // no device opens: the playhead then runs on the wall clock. May be called again after an error
  // or once lost(), with the same feed: it lets go of what is left of the old device first.
  virtual std::expected<SoundOutputInfo, std::string> open(SoundFeed& feed) = 0;
  // Whether the device opened went away since (a sound server that ended, a card unplugged). An
  // output that is told so tells the feed itself (SoundFeed::lose); others are asked in turn.
  virtual bool lost() const { return false; }
  // How many times the device ran dry while running, since the output was made.
  virtual std::uint64_t underruns() const { return 0; }
  // Pulls (true) or lets the device rest (false). May come before open(): it applies once open.
  virtual void set_running(bool running) = 0;
  // Stops pulling for good and lets the device go; the feed may go after it. Never waits for an
  // open() under way (that one lets its device go as it ends).
  virtual void close() = 0;
};

// SDL2's audio: 48 kHz stereo 16-bit, 1024 frames a pull (SDL converts to what the device takes).
// SDL_AUDIODRIVER chooses the driver as SDL reads it; tests that read the samples themselves use
// its disk driver (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=<file>): it writes each pull to the
// file as it takes it, at about the rate of a sound card, and holds nothing further. SDL reports
// no latency: other drivers are taken to hold two pulls before the ear.
class SdlSoundOutput final : public SoundOutput {
 public:
  SdlSoundOutput();
  ~SdlSoundOutput() override;
  SdlSoundOutput(const SdlSoundOutput&) = delete;
  SdlSoundOutput& operator=(const SdlSoundOutput&) = delete;

  std::expected<SoundOutputInfo, std::string> open(SoundFeed& feed) override;
  bool lost() const override;
  void set_running(bool running) override;
  void close() override;

  static constexpr std::uint16_t kBufferSamples = 1024;

 private:
  struct Device;
  mutable std::mutex mutex_;
  std::unique_ptr<Device> device_;
  bool running_ = false;
  bool opening_ = false;
  bool closed_ = false;
};

// A sound server's client (PulseAudio's library; PipeWire's pulse server answers it too): one
// playback stream of 48 kHz stereo 16-bit on the library's own thread, which keeps the feed written
// ahead of the ear by about `buffer_ms` (the server splits it between the stream and its sink) and
// is raised to a player's sound-thread priority where the system lets it. Before each write it
// asks the server how long until what it writes is heard (the stream's latency, from the server's
// timing reports), so the feed's clock is the server's own.
// A server that goes away is noticed at once (the feed is told); open() again connects anew.
class PulseSoundOutput final : public SoundOutput {
 public:
  struct Options {
    std::string server;        // empty: the library's default (PULSE_SERVER, the user's server)
    std::uint32_t buffer_ms = 120;  // asked of the server: what is held ahead of the ear
  };
  PulseSoundOutput();
  explicit PulseSoundOutput(Options options);
  ~PulseSoundOutput() override;
  PulseSoundOutput(const PulseSoundOutput&) = delete;
  PulseSoundOutput& operator=(const PulseSoundOutput&) = delete;

  std::expected<SoundOutputInfo, std::string> open(SoundFeed& feed) override;
  bool lost() const override;
  std::uint64_t underruns() const override;
  void set_running(bool running) override;
  void close() override;

  struct Connection;

 private:
  // Ends a connection's thread and frees it; never called with mutex_ held.
  static void let_go(std::unique_ptr<Connection> c);

  const Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  bool running_ = false;
  bool opening_ = false;
  bool closed_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> underruns_;
};

// The output the program uses: SDL's when SDL_AUDIODRIVER is set (tests and benchmarks choose its
// disk driver that way), else the sound server's.
std::shared_ptr<SoundOutput> system_sound_output();

}  // namespace ov_app
