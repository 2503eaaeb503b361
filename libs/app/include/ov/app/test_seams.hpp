#pragma once
// Fakes of the seams for tests (see ov/app/seams.hpp): a clock moved by hand, a launcher that
// records what would have run and answers from a script, dialogs that answer from a queue, a
// sound output whose pulls the test makes, in-memory key and texture stores.
//
//     auto fakes = ov_app::TestSeams::make();
//     fakes.dialogs->answers.push_back("/tmp/film");         // the next dialog picks this
//     fakes.clock->advance(std::chrono::milliseconds(800));
//     OrvaneApp app = ...(fakes.seams, ...);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "ov/app/seams.hpp"

namespace ov_app {

class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  ov_core::Instant now_utc() const override { return utc_; }
  void advance(std::chrono::nanoseconds d) {
    now_ += d;
    utc_ += d;
  }
  void set_utc(ov_core::Instant t) { utc_ = t; }

 private:
  time_point now_{std::chrono::seconds(1000)};
  ov_core::Instant utc_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

class RecordingLauncher final : public ProcessLauncher {
 public:
  // What run() answers; the default: the program could not be started.
  std::function<std::expected<ov_core::sys::ProcessResult, std::string>(const ov_core::sys::ProcessSpec&)> on_run;
  std::vector<ov_core::sys::ProcessSpec> runs;  // run() may come from workers: read once they are done
  std::vector<ov_core::sys::ProcessSpec> spawns;
  int live_children = 0;   // spawned and not yet killed or reaped
  int killed_children = 0;
  int reaped_children = 0;  // ended by themselves and reaped (reap_if_exited)
  // Ends every live child as if it had exited by itself; they stay zombies until reaped.
  void end_children() { ++ended_generation; }
  int ended_generation = 0;
  bool fail_spawn = false;

  std::expected<ov_core::sys::ProcessResult, std::string> run(const ov_core::sys::ProcessSpec& spec,
                                                              std::stop_token stop = {}) override;
  std::expected<std::unique_ptr<ChildHandle>, std::string> spawn(const ov_core::sys::ProcessSpec& spec) override;

 private:
  std::mutex runs_mutex_;
};

class ScriptedFileDialogs final : public FileDialogs {
 public:
  std::deque<std::optional<std::filesystem::path>> answers;  // empty queue: cancelled
  std::vector<std::string> asked;                             // titles, in order

  std::optional<std::filesystem::path> pick_folder(std::string_view title, std::stop_token = {}) override {
    return next(title);
  }
  std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>&,
                                                 std::stop_token = {}) override {
    return next(title);
  }
  std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view,
                                                 std::stop_token = {}) override {
    return next(title);
  }

 private:
  std::optional<std::filesystem::path> next(std::string_view title);
};

// A sound device that pulls only when the test says so (pull()), at the instant the test gives:
// its start can be put off as long as a test likes, and its clock is the test's. What it pulled
// is kept in `played`. With `fail_open` no device opens. hold_open() makes open() wait (up to a
// minute) until release_open(), as a sound server that does not answer holds SDL's start.
// go_away() takes the device away as a sound server that ends does; set_fail_open() says whether
// the next open() finds one.
class FakeSoundOutput final : public SoundOutput {
 public:
  explicit FakeSoundOutput(std::uint64_t latency_samples = 0, bool fail_open = false)
      : latency_(latency_samples), fail_open_(fail_open) {}

  std::expected<SoundOutputInfo, std::string> open(SoundFeed& feed) override;
  bool lost() const override;
  void set_running(bool running) override;
  void close() override;

  // One pull of `count` frames handed over at `at`, as the device's thread would make it, the
  // sides interleaved; silence (and nothing asked of the feed) while resting. Waits up to 10 s for
  // the output to be opened.
  std::vector<std::int16_t> pull(std::size_t count, Clock::time_point at);
  bool running() const;
  bool opened() const;
  void go_away();
  void set_fail_open(bool fail);
  // The device now says it holds `samples` before the ear (as a server's timing report does).
  void set_latency(std::uint64_t samples);
  // How many times open() was asked.
  int opens() const;
  void hold_open();
  void release_open();
  // Waits up to `limit` for open() to be under way (held) or for close(); false when it passed.
  bool wait_opening(std::chrono::milliseconds limit) const;
  bool wait_closed(std::chrono::milliseconds limit) const;
  // Every frame pulled while running, in order, the sides interleaved.
  std::vector<std::int16_t> played() const;

 private:
  std::uint64_t latency_;
  bool fail_open_;
  bool lost_ = false;
  int opens_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  SoundFeed* feed_ = nullptr;
  bool running_ = false;
  bool closed_ = false;
  bool held_ = false;
  bool opening_ = false;
  std::vector<std::int16_t> played_;
};

struct TestSeams {
  Seams seams;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<RecordingLauncher> launcher;
  std::shared_ptr<ScriptedFileDialogs> dialogs;
  std::shared_ptr<FakeSoundOutput> sound;
  std::shared_ptr<ov_providers::keychain::MemoryKeyStore> provider_keys;
  std::shared_ptr<ov_providers::keychain::MemoryKeyStore> account_tokens;
  std::shared_ptr<ov_app::ui::MemoryTextureStore> textures;

  static TestSeams make();
};

// A key store that refuses every write: a machine without a Secret Service.
class RefusingKeyStore final : public ov_providers::keychain::KeyStore {
 public:
  std::optional<std::string> find(std::string_view) override { return std::nullopt; }
  std::expected<void, std::string> store(std::string_view, std::string_view) override {
    return std::unexpected(std::string("no Secret Service"));
  }
  std::expected<void, std::string> erase(std::string_view) override {
    return std::unexpected(std::string("no Secret Service"));
  }
};

// A key store whose reads hang like a locked keyring waiting for its owner to answer the unlock
// prompt: find() blocks until release() or for `hang` at most; lookup() until release(), its
// stop request or its time limit. Released, it answers from `items`. Writes go to `items`:
// store() and erase() at once, store_within() and erase_within() once released (they wait as
// lookup() does).
class HangingKeyStore final : public ov_providers::keychain::KeyStore {
 public:
  explicit HangingKeyStore(std::chrono::milliseconds hang = std::chrono::seconds(5)) : hang_(hang) {}
  std::optional<std::string> find(std::string_view account) override;
  ov_providers::keychain::LookupResult lookup(std::string_view account, std::stop_token stop,
                                              std::chrono::milliseconds time_limit) override;
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    return items.store(account, secret);
  }
  std::expected<void, std::string> erase(std::string_view account) override { return items.erase(account); }
  std::expected<void, std::string> store_within(std::string_view account, std::string_view secret,
                                                std::stop_token stop, std::chrono::milliseconds time_limit) override;
  std::expected<void, std::string> erase_within(std::string_view account, std::stop_token stop,
                                                std::chrono::milliseconds time_limit) override;

  // The owner unlocked the keyring: every waiting and later read and write answers.
  void release();
  // Reads begun so far, and reads and writes waiting now.
  int reads() const;
  int waiting() const;

  ov_providers::keychain::MemoryKeyStore items;

 private:
  // Waits for release(); the error when `stop` or `time_limit` came first.
  std::expected<void, std::string> wait_unlocked(std::stop_token stop, std::chrono::milliseconds time_limit);

  std::chrono::milliseconds hang_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool released_ = false;
  int reads_ = 0;
  int waiting_ = 0;
};

}  // namespace ov_app
