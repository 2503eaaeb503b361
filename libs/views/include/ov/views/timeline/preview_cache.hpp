#pragma once
// Thumbnails and waveforms of the timeline's clips, and whether their video files carry sound,
// made off the UI thread and kept within bounds.
//
// A media file is known by its path resolved under the project folder and its modification
// time, so two projects with the same relative path never share an entry and a file replaced
// on disk is decoded again. A file that cannot be decoded is remembered as failed under the
// same key and not tried again until it changes. A path that leaves the project folder is
// never opened.
//
// Decoding and probing (image codecs, video frames and probes decoded in the program, sound
// files through ffmpeg, sound synthesis) run on worker threads the cache owns: one, or a few
// (`Options::workers`) once video frames are asked for. Each worker keeps to one video file,
// making its thumbnails in time order so that its decoder goes on forwards, and no two start on
// the same file while another has thumbnails waiting. The UI thread asks each frame, gets
// nothing until the result is there, and takes finished results (uploading pictures as
// textures) in `begin_frame`. What a frame asks for is handed to the workers at the next
// `begin_frame` (or `wait_idle`), once that frame is drawn, so that decoding never competes with
// the drawing of the frame that asked; `Options::wake` is called once when such asks wait.
// `Options::background = false` decodes in place instead, for tests and benchmarks. The
// decoders go with the workers: video decoders they keep open are closed on the last worker's
// thread, not on the thread that drops the cache.
//
//     cache.begin_frame(textures);                     // once per draw, UI thread
//     if (auto tex = cache.thumbnail(root, item.rel_path, secs)) ImGui::GetWindowDrawList()->AddImage(tex->id, ...);
//     if (const auto* peaks = cache.media_waveform(root, item.rel_path)) ...
//     if (cache.has_sound(root, item.rel_path) == true) ...   // a video file with a sound stream
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/engine/image.hpp"
#include "ov/ui/texture_store.hpp"

namespace ov_app::timeline_view {

inline constexpr uint32_t kThumbWidth = 160;
inline constexpr uint32_t kThumbHeight = 90;

enum class MediaClass : uint8_t { None, Image, Video, Audio };
// By the path's extension (ASCII case ignored): png jpg jpeg webp, mp4 mov webm, mp3 wav m4a
// aac ogg flac; anything else (or no extension) None.
MediaClass classify_media_path(std::string_view rel_path);

class PreviewCache {
 public:
  struct Decoders {
    // A picture fitted within 160 x 90 (aspect kept).
    std::function<std::expected<ov_engine::image::RgbaImage, std::string>(const std::filesystem::path&)> image;
    // The frame at the given second as exactly 160 x 90 (given up on a stop request).
    std::function<std::expected<ov_engine::image::RgbaImage, std::string>(const std::filesystem::path&, double,
                                                                           std::stop_token)>
        video;
    // Mono samples at the given rate.
    std::function<std::expected<std::vector<float>, std::string>(const std::filesystem::path&, uint32_t)> audio;
    // A synthesised cue (-1 the bed, 0..3 the trailer kinds) at a rate and length.
    std::function<std::vector<float>(int, uint32_t, float)> synth;
    // Whether a video file has a sound stream (the probe gives up on a stop request).
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, std::stop_token)> sound;
    // How many video decoders may stay open between frames (optional; called from any thread).
    std::function<void(size_t)> keep_open;
    // The media engine's decoders and generators.
    static Decoders engine();
  };

  struct Options {
    Decoders decoders = Decoders::engine();
    bool background = true;
    size_t max_thumbnails = 256;
    size_t max_waveforms = 2048;
    size_t max_sound_facts = 4096;
    size_t max_failures = 4096;
    // Called on a worker thread when a result is ready, by several at once, and on the calling
    // thread when a frame's asks wait for the next frame (the desktop wakes its frame loop).
    std::function<void()> wake;
    // How long a file's resolution and modification time are trusted, and how many files are
    // looked at again per frame at most (a thousand stat calls a frame would cost a frame).
    std::chrono::milliseconds recheck_after{2000};
    size_t rechecks_per_frame = 32;
    // Workers once video frames are asked for; 0: one fewer than the hardware threads, at most 4
    // (each video decoder runs threads of its own), at least 1.
    size_t workers = 0;
  };

  struct Stats {
    size_t decodes = 0;   // decode jobs run (successful or not)
    size_t failures = 0;  // keys remembered as failed
    size_t thumbnails = 0;
    size_t waveforms = 0;
    size_t sound_facts = 0;  // video files whose sound is known
    size_t pending = 0;   // queued or running
  };

  PreviewCache();
  explicit PreviewCache(Options options);
  ~PreviewCache();
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  // UI thread, once per draw before any lookup: takes finished results (pictures are uploaded
  // into `textures`, which must stay valid until the next begin_frame), evicts beyond bounds.
  void begin_frame(ui::TextureStore& textures);

  // The thumbnail of an image, or of a video's frame at `video_secs` (a clip's first frame), or
  // nothing yet (a decode is started), or never (failed, missing, outside the folder, not a
  // picture).
  std::optional<ui::TextureInfo> thumbnail(const std::filesystem::path& project_root, std::string_view rel_path,
                                           double video_secs);
  // The 128 peaks of a sound file (the flat placeholder when it cannot be decoded).
  const std::vector<float>* media_waveform(const std::filesystem::path& project_root, std::string_view rel_path);
  // Whether a video file has a sound stream: nothing until its probe has answered (one is
  // started, once per file), false for a file that is not video, can't be probed or lies
  // outside the folder.
  std::optional<bool> has_sound(const std::filesystem::path& project_root, std::string_view rel_path);
  // The 128 peaks of an "sfx:" title cue of that length at that rate.
  const std::vector<float>* sfx_waveform(std::string_view text, int64_t duration_frames, double fps);

  // While held, no video frame is decoded for a thumbnail: those under way are stopped, and the
  // thumbnails asked for wait until the hold ends (while the cut plays, the viewer's decoders
  // have the machine, and one video decoder at most stays open). Pictures, sounds and probes go
  // on.
  void hold_video_frames(bool held);

  // Hands over what was asked for, then blocks until nothing is queued or running, but for what a
  // hold keeps waiting (tests, benchmarks).
  void wait_idle();
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov_app::timeline_view
