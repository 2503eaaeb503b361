#include "ov/app/test_seams.hpp"

namespace ov_app {

namespace {

// The owner is held by reference and written to when the child is destroyed, so the launcher must
// outlive its children. A child born at generation 3 runs while the launcher's counter stays 3 and
// counts as exited once it differs.
class FakeChild final : public ChildHandle {
 public:
  FakeChild(RecordingLauncher& owner, int pid)
      : owner_(owner), pid_(pid), born_(owner.ended_generation) {
    ++owner_.live_children;
  }
  ~FakeChild() override { kill_and_reap(); }
  int pid() const override { return pid_; }
  void kill_and_reap() override {
    if (done_) return;
    // Set first and kept, so an ending is counted once: the destructor adds nothing after a kill
    // or a reap.
    done_ = true;
    --owner_.live_children;
    ++owner_.killed_children;
  }
  bool reap_if_exited() override {
    if (done_) return true;
    if (owner_.ended_generation == born_) return false;
    done_ = true;
    --owner_.live_children;
    ++owner_.reaped_children;
    return true;
  }

 private:
  RecordingLauncher& owner_;
  int pid_;
  int born_;
  bool done_ = false;
};

}  // namespace

std::expected<ov_core::sys::ProcessResult, std::string> RecordingLauncher::run(const ov_core::sys::ProcessSpec& spec,
                                                                             std::stop_token) {
  {
    // The lock covers the record alone, so a slow on_run does not hold up runs on other threads.
    std::lock_guard lock(runs_mutex_);
    runs.push_back(spec);
  }
  if (on_run) return on_run(spec);
  return std::unexpected("cannot start " + spec.program + ": not available in tests");
}

std::expected<std::unique_ptr<ChildHandle>, std::string> RecordingLauncher::spawn(const ov_core::sys::ProcessSpec& spec) {
  // Recorded before the failure check, so refused spawns are in the list too and use up a number:
  // the first child gets pid 10001, or 10002 after one refusal.
  spawns.push_back(spec);
  if (fail_spawn) return std::unexpected("cannot start " + spec.program + ": not available in tests");
  return std::make_unique<FakeChild>(*this, 10000 + static_cast<int>(spawns.size()));
}

std::expected<SoundOutputInfo, std::string> FakeSoundOutput::open(SoundFeed& feed) {
  std::unique_lock lock(mutex_);
  opening_ = true;
  opened_cv_.notify_all();
  // The wait lets the mutex go, so the test can call release_open() or close() meanwhile. After a
  // minute the open goes on even if still held, so a forgotten release cannot hang the test for
  // good.
  opened_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !held_; });
  opening_ = false;
  ++opens_;
  opened_cv_.notify_all();
  // Checked after the wait, so a close() made while the open was held makes it fail. The attempt
  // is already counted in opens_.
  if (fail_open_ || closed_) return std::unexpected(std::string("no sound device (a test's)"));
  feed.set_latency(latency_);
  feed_ = &feed;
  lost_ = false;
  opened_cv_.notify_all();
  return SoundOutputInfo{"fake", 1024, latency_};
}

// Kept for the next open() and passed on to a feed already attached, so the call works before or
// after opening.
void FakeSoundOutput::set_latency(std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  latency_ = samples;
  if (feed_ != nullptr) feed_->set_latency(samples);
}

bool FakeSoundOutput::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

// Does nothing without an attached feed. Otherwise the feed's run counts as not started until its
// next pull, and lost_ stays set until an open() succeeds.
void FakeSoundOutput::go_away() {
  std::lock_guard lock(mutex_);
  if (feed_ == nullptr) return;
  lost_ = true;
  feed_->lose();
  feed_ = nullptr;
}

void FakeSoundOutput::set_fail_open(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}

int FakeSoundOutput::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

void FakeSoundOutput::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void FakeSoundOutput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  feed_ = nullptr;
  opened_cv_.notify_all();
}

void FakeSoundOutput::hold_open() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeSoundOutput::release_open() {
  std::lock_guard lock(mutex_);
  held_ = false;
  opened_cv_.notify_all();
}

// An open that is not held clears opening_ before it lets the mutex go, so call hold_open() first
// to catch one. A closed output ends the wait with true as well.
bool FakeSoundOutput::wait_opening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return opened_cv_.wait_for(lock, limit, [&] { return opening_ || closed_; });
}

bool FakeSoundOutput::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return opened_cv_.wait_for(lock, limit, [&] { return closed_; });
}

// Plays the device's part: `count` is in frames, so 480 gives 960 samples. The open may still be
// running on another thread, hence the wait for an outcome.
std::vector<std::int16_t> FakeSoundOutput::pull(std::size_t count, Clock::time_point at) {
  std::vector<std::int16_t> out(count * SoundBlocks::kChannels, 0);
  std::unique_lock lock(mutex_);
  opened_cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return feed_ != nullptr || closed_ || fail_open_ || lost_; });
  // Unattached or paused, the caller gets silence; the run does not advance and played_ does not
  // grow.
  if (feed_ == nullptr || !running_) return out;
  feed_->fill(out, at);
  played_.insert(played_.end(), out.begin(), out.end());
  return out;
}

bool FakeSoundOutput::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeSoundOutput::opened() const {
  std::lock_guard lock(mutex_);
  return feed_ != nullptr;
}

std::vector<std::int16_t> FakeSoundOutput::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

// The title is noted even when no scripted answer is left.
std::optional<std::filesystem::path> ScriptedFileDialogs::next(std::string_view title) {
  asked.emplace_back(title);
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}

// The read is counted before the wait, so one that times out counts too.
std::optional<std::string> HangingKeyStore::find(std::string_view account) {
  {
    std::unique_lock lock(mutex_);
    ++reads_;
    ++waiting_;
    cv_.wait_for(lock, hang_, [this] { return released_; });
    --waiting_;
    if (!released_) return std::nullopt;  // the prompt was dismissed
  }
  return items.find(account);
}

std::expected<void, std::string> HangingKeyStore::wait_unlocked(std::stop_token stop,
                                                                std::chrono::milliseconds time_limit) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // False for both a stop and a timeout, which the stop token then tells apart. A release wins
  // over a stop that came at the same time.
  const bool answered = cv_.wait_for(lock, stop, time_limit, [this] { return released_; });
  --waiting_;
  if (answered) return {};
  if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
  return std::unexpected(std::string("no answer within the limit (is it locked?)"));
}

ov_providers::keychain::LookupResult HangingKeyStore::lookup(std::string_view account, std::stop_token stop,
                                                             std::chrono::milliseconds time_limit) {
  {
    std::lock_guard lock(mutex_);
    // Counted here and not in wait_unlocked(), so stores and erases do not show up as reads.
    ++reads_;
  }
  auto unlocked = wait_unlocked(stop, time_limit);
  if (!unlocked) {
    if (stop.stop_requested()) return std::unexpected(std::string("the read was stopped"));
    return std::unexpected(unlocked.error());
  }
  return items.find(account);
}

std::expected<void, std::string> HangingKeyStore::store_within(std::string_view account, std::string_view secret,
                                                               std::stop_token stop,
                                                               std::chrono::milliseconds time_limit) {
  auto unlocked = wait_unlocked(stop, time_limit);
  // Returns before the items are touched, so a failed save leaves any earlier key in place.
  if (!unlocked) return std::unexpected("The key was not saved: " + unlocked.error());
  return items.store(account, secret);
}

std::expected<void, std::string> HangingKeyStore::erase_within(std::string_view account, std::stop_token stop,
                                                               std::chrono::milliseconds time_limit) {
  auto unlocked = wait_unlocked(stop, time_limit);
  if (!unlocked) return std::unexpected("The key was not removed: " + unlocked.error());
  return items.erase(account);
}

void HangingKeyStore::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set after the wake-up, so later calls pass without waiting.
    released_ = true;
  }
  cv_.notify_all();
}

int HangingKeyStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int HangingKeyStore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Each object is shared between a field of its concrete type, for the test, and the seam the app
// uses, so both see the same state.
TestSeams TestSeams::make() {
  TestSeams t;
  t.clock = std::make_shared<ManualClock>();
  t.launcher = std::make_shared<RecordingLauncher>();
  t.dialogs = std::make_shared<ScriptedFileDialogs>();
  t.sound = std::make_shared<FakeSoundOutput>();
  t.provider_keys = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  t.account_tokens = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  t.textures = std::make_shared<ov_app::ui::MemoryTextureStore>();
  t.seams.clock = t.clock;
  t.seams.launcher = t.launcher;
  t.seams.file_dialogs = t.dialogs;
  t.seams.sound = t.sound;
  t.seams.provider_keys = t.provider_keys;
  t.seams.account_tokens = t.account_tokens;
  t.seams.textures = t.textures;
  return t;
}

}  // namespace ov_app
