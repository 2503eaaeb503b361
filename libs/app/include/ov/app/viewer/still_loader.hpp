#pragma once
// The viewer's still pictures, decoded on a thread of their own. A picture is decoded whole
// before it can be shown, which for a large one takes seconds; the viewer asks once per drawn
// frame and must never wait for that, so a first look only asks, and the frame loop is woken
// when the picture (or its failure) is there.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_app::viewer {

class StillLoader {
 public:
  // Pictures come from `cache` (which fits and keeps them), asked for on the loader's own
  // thread; `wake` (may be empty) runs on that thread each time an answer is ready. The cache
  // must outlive the loader.
  StillLoader(ov_engine::video_io::StreamingFrameCache& cache, std::function<void()> wake);
  // Waits for a decode under way to end.
  ~StillLoader();
  StillLoader(const StillLoader&) = delete;
  StillLoader& operator=(const StillLoader&) = delete;

  struct Answer {
    ov_engine::video_io::SharedFrame frame;  // the picture, once decoded
    bool pending = false;                    // asked for and not answered yet
  };
  // The picture of `path` when it is ready. Otherwise it is asked for (the latest ask wins
  // over one not yet started) and the answer is pending. A file that failed answers neither,
  // and is asked for again only when its modification time changes or another file was
  // answered in between.
  Answer get(const std::filesystem::path& path);

  // Blocks until nothing is asked for or being decoded (tests).
  void wait_idle();

 private:
  struct Ask {
    std::filesystem::path path;
    std::string key;
  };
  struct Done {
    std::string key;
    ov_engine::video_io::SharedFrame frame;  // none: the file failed
    std::filesystem::file_time_type mtime;   // of a file that failed
  };

  void run(const std::stop_token& stop);

  ov_engine::video_io::StreamingFrameCache& cache_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Ask> wanted_;      // asked for, not started
  std::optional<std::string> busy_;  // key being decoded
  std::optional<Done> done_;       // the last answer
  std::jthread worker_;            // last: stopped and joined before the rest goes
};

}  // namespace ov_app::viewer
