#include "ov/app/viewer/still_loader.hpp"

#include <system_error>

namespace ov_app::viewer {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;

namespace {

fs::file_time_type mtime_of(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::min() : t;
}

}  // namespace

StillLoader::StillLoader(vio::StreamingFrameCache& cache, std::function<void()> wake)
    : cache_(cache), wake_(std::move(wake)) {}

StillLoader::~StillLoader() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

StillLoader::Answer StillLoader::get(const fs::path& path) {
  std::string key = vio::frame_path_key(path);
  std::lock_guard lock(mutex_);
  if (done_ && done_->key == key) {
    if (done_->frame) return {done_->frame, false};
    if (mtime_of(path) == done_->mtime) return {nullptr, false};
  }
  if (busy_ == key) return {nullptr, true};
  // Started at the first still shown, not with the program; a thread the system refuses
  // fails this picture like an undecodable one rather than ending the program.
  if (!worker_.joinable()) {
    try {
      worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      done_ = Done{std::move(key), nullptr, mtime_of(path)};
      return {nullptr, false};
    }
  }
  if (!wanted_ || wanted_->key != key) {
    wanted_ = Ask{path, std::move(key)};
    changed_.notify_all();
  }
  return {nullptr, true};
}

void StillLoader::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !wanted_ && !busy_; });
}

void StillLoader::run(const std::stop_token& stop) {
  while (true) {
    Ask ask;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return wanted_.has_value(); })) return;
      ask = std::move(*wanted_);
      wanted_.reset();
      busy_ = ask.key;
    }
    // The time is taken before the decode, so a file rewritten meanwhile is tried again.
    const fs::file_time_type mtime = mtime_of(ask.path);
    // The cache decodes (through the engine's size check), fits and keeps the picture here,
    // on this thread; a failure comes back as no frame.
    vio::SharedFrame frame = cache_.get_frame_nonblocking(ask.path, 0);
    {
      std::lock_guard lock(mutex_);
      done_ = Done{std::move(ask.key), std::move(frame), mtime};
      busy_.reset();
    }
    changed_.notify_all();
    if (wake_) wake_();
  }
}

}  // namespace ov_app::viewer
