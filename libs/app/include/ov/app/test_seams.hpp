#pragma once
// Fakes of the seams for tests (see ov/app/seams.hpp): a clock moved by hand, a launcher that
// records what would have run and answers from a script, dialogs that answer from a queue, an
// audio player that records what it would play, in-memory key and texture stores.
//
//     auto fakes = ov_app::TestSeams::make();
//     fakes.dialogs->answers.push_back("/tmp/film");         // the next dialog picks this
//     fakes.clock->advance(std::chrono::milliseconds(800));
//     OrvaneApp app = ...(fakes.seams, ...);
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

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
  std::vector<ov_core::sys::ProcessSpec> runs;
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

// With a clock (TestSeams gives it the manual one) it sounds `start_delay` after play() and then
// at the clock's pace, as a real player would; without one it never reports a position.
class RecordingAudioPlayer final : public AudioPlayer {
 public:
  std::vector<std::filesystem::path> played;
  int stops = 0;
  int polls = 0;
  bool playing = false;
  std::shared_ptr<const Clock> clock;
  std::chrono::nanoseconds start_delay{0};
  Clock::time_point started_at{};  // of the last play()

  std::expected<void, std::string> play(const std::filesystem::path& wav) override {
    played.push_back(wav);
    playing = true;
    if (clock) started_at = clock->now();
    return {};
  }
  void stop() override {
    if (playing) ++stops;
    playing = false;
  }
  void poll() override { ++polls; }
  bool active() const override { return playing; }
  std::optional<SoundPosition> position() override {
    if (!playing || !clock) return std::nullopt;
    const auto now = clock->now();
    const auto sounds_from = started_at + start_delay;
    if (now < sounds_from) return std::nullopt;
    return SoundPosition{std::chrono::duration<double>(now - sounds_from).count(), now};
  }
};

struct TestSeams {
  Seams seams;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<RecordingLauncher> launcher;
  std::shared_ptr<ScriptedFileDialogs> dialogs;
  std::shared_ptr<RecordingAudioPlayer> audio;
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
