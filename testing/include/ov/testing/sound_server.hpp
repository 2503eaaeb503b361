#pragma once
// A private sound server for tests and benchmarks: PulseAudio (Debian's `pulseaudio`) with one
// null sink at 48 kHz stereo on a socket of its own folder, and a recording of that sink's monitor
// (`parec`, from `pulseaudio-utils`), in mono (the sides summed by the server) or stereo, in
// which each frame carries the instant it was played.
// Header-only: users link ov_core (the child processes).
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ov/core/sys/process.hpp"

namespace ov_testing {

class SoundServer {
 public:
  // Starts the server with its runtime, state and home in `dir`; none (with the reason in `why`)
  // when it does not come up within 10 s.
  static std::optional<SoundServer> start(const std::filesystem::path& dir, std::string* why = nullptr) {
    SoundServer s(dir);
    if (!s.restart(why)) return std::nullopt;
    return s;
  }

  SoundServer(SoundServer&& o) noexcept : dir_(std::move(o.dir_)), child_(std::move(o.child_)) { o.child_.reset(); }
  SoundServer& operator=(SoundServer&& o) noexcept {
    if (this != &o) {
      kill();
      dir_ = std::move(o.dir_);
      child_ = std::move(o.child_);
      o.child_.reset();
    }
    return *this;
  }
  ~SoundServer() { kill(); }

  // What a client connects to (PulseSoundOutput's server, PULSE_SERVER).
  std::string address() const { return "unix:" + socket().string(); }
  std::filesystem::path socket() const { return dir_ / "native"; }
  const std::filesystem::path& dir() const { return dir_; }
  bool running() const { return child_.has_value(); }

  // Ends the server at once (SIGKILL), as a crash would.
  void kill() {
    if (!child_) return;
    child_->kill(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

  // Starts it (again) on the same socket; false when it does not answer within 10 s.
  bool restart(std::string* why = nullptr) {
    kill();
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
    std::filesystem::create_directories(dir_ / "home", ec);
    ov_core::sys::ProcessSpec spec;
    spec.program = "pulseaudio";
    spec.args = {"-n",
                 "--daemonize=no",
                 "--exit-idle-time=-1",
                 "--use-pid-file=no",
                 "--disable-shm=yes",
                 "--log-target=stderr",
                 "-L",
                 "module-null-sink sink_name=out rate=48000 channels=2 channel_map=front-left,front-right",
                 "-L",
                 "module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()};
    spec.env = {{"HOME", (dir_ / "home").string()},
                {"XDG_RUNTIME_DIR", dir_.string()},
                {"PULSE_RUNTIME_PATH", dir_.string()},
                {"PULSE_STATE_PATH", (dir_ / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    auto child = ov_core::sys::Child::spawn(spec);
    if (!child) {
      if (why != nullptr) *why = child.error();
      return false;
    }
    child_ = std::move(*child);
    // Up once a client is answered on its socket.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(socket())) {
        ov_core::sys::ProcessSpec info;
        info.program = "pactl";
        info.args = {"--server=" + address(), "info"};
        info.env = client_env();
        info.timeout = std::chrono::milliseconds(5000);
        if (auto r = ov_core::sys::run(info); r && r->status.exit_code == 0) return true;
      }
      if (child_->try_wait()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (why != nullptr) *why = "the sound server did not come up";
    kill();
    return false;
  }

  // A client's environment: its own home, so it reads no user's settings.
  std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"HOME", (dir_ / "home").string()}, {"PULSE_SERVER", address()}};
  }

 private:
  explicit SoundServer(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::optional<ov_core::sys::Child> child_;
};

// The sink's monitor recorded from start() to stop(): each frame with the instant it was played
// (the instant its chunk arrived, less what followed it in the chunk), to within a few ms. In
// mono each frame is one sample; in stereo two, left first.
class MonitorRecording {
 public:
  using Clock = std::chrono::steady_clock;

  ~MonitorRecording() { stop(); }

  bool start(const SoundServer& server, unsigned channels = 1) {
    channels_ = channels == 2 ? 2 : 1;
    ov_core::sys::ProcessSpec spec;
    spec.program = "parec";
    spec.args = {"--server=" + server.address(), "-d", "out.monitor", "--raw", "--format=s16le",
                 "--rate=48000", "--channels=" + std::to_string(channels_), "--latency-msec=5"};
    spec.env = server.client_env();
    spec.capture_stderr = false;
    auto child = ov_core::sys::Child::spawn(spec);
    if (!child) return false;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      // 2 ms a read: each read ends when its last frame came.
      std::int16_t chunk[192];
      while (true) {
        auto got = child_->read_stdout(std::as_writable_bytes(std::span(chunk, 96 * channels_)));
        const auto at = Clock::now();
        if (!got || *got == 0) return;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), chunk, chunk + *got / sizeof(std::int16_t));
        stamps_.emplace_back(samples_.size() / channels_, at);
      }
    });
    return true;
  }

  void stop() {
    if (!child_) return;
    child_->kill(SIGTERM);
    if (reader_.joinable()) reader_.join();
    (void)child_->wait();
    child_.reset();
  }

  // A copy of what was recorded so far (stereo: interleaved).
  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // Each read: how many frames were recorded by then, and when it came.
  std::vector<std::pair<std::uint64_t, Clock::time_point>> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  // When frame `i` was played; none when it is not recorded (yet).
  std::optional<Clock::time_point> played_at(std::uint64_t i) const {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(stamps_.begin(), stamps_.end(), i,
                               [](std::uint64_t v, const auto& s) { return v < s.first; });
    if (it == stamps_.end()) return std::nullopt;
    const double before = static_cast<double>(it->first - 1 - i) / 48000.0;
    return it->second - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(before));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ov_core::sys::Child> child_;
  std::thread reader_;
  std::vector<std::int16_t> samples_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> stamps_;  // frames so far, and when
  unsigned channels_ = 1;
};

}  // namespace ov_testing
