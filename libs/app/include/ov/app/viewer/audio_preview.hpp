#pragma once
// The sound of the preview: while the viewer plays, the selected timeline's heard clips are
// mixed (by the media engine's sound-track rules, each clip with its channels and pan) into one
// stereo mix held in memory, and the sound output the program holds plays it from the playhead
// on.
//
// The mix is made on a worker whenever what is heard changes (an edit, a mute, a level or a fade,
// another timeline or project), before anyone presses Play; the mix playing goes on until the
// new one is made and then continues from the same sample. The worker also keeps the decoded
// sound files (a SoundCache) and opens the output, so nothing of this holds the UI thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ov/app/sound_output.hpp"
#include "ov/app/viewer/meters.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/sound_cache.hpp"

namespace ov_app::viewer {

struct AudioPreviewInputs {
  std::filesystem::path root;  // the project folder
  std::span<const ov_core::model::Track> tracks;
  std::span<const ov_core::model::Clip> clips;
  std::span<const ov_core::model::MediaItem> bin_media;
  ov_core::model::FrameRate rate;  // the timeline's
  double playhead_secs = 0.0;
  std::span<const ov_core::model::Transition> transitions;
  // The app's decoded files, kept between mixes; none: every file is decoded again.
  ov_engine::audio::SoundCache* sounds = nullptr;
};

// The frames to play, 48 kHz stereo with the sides interleaved (left first), from the playhead
// to the end of the mix (the timeline's end, at least 24 frames); none when the timeline is
// empty, the playhead is past the end or no clip makes a sound.
std::optional<std::vector<float>> plan_preview_audio(const AudioPreviewInputs& in);

// The longest mix held, in frames: 12 hours. Past it the cut is silent.
inline constexpr std::uint64_t kMaxPreviewMixSamples = std::uint64_t{kSoundRate} * 3600 * 12;

// The whole mix as the output plays it, 16-bit from the timeline's first sample (the playhead
// plays no part), at most kMaxPreviewMixSamples long; none when no clip makes a sound, or when
// `stop` is asked for on the way.
// `meter`, when given, is handed every block of the mix as it is made (interleaved stereo).
std::optional<SoundBlocks> make_preview_mix(const AudioPreviewInputs& in, std::stop_token stop = {},
                                            MeterTrackBuilder* meter = nullptr);

// What the preview hears: a copy of the records of the selected timeline that its mix is made
// from.
struct PreviewCut {
  std::filesystem::path root;
  std::vector<ov_core::model::Track> tracks;
  std::vector<ov_core::model::Clip> clips;
  // The bin's items, their id and path only.
  std::vector<ov_core::model::MediaItem> media;
  ov_core::model::FrameRate rate;
  std::vector<ov_core::model::Transition> transitions;

  static PreviewCut of(const std::filesystem::path& root, std::span<const ov_core::model::Track> tracks,
                       std::span<const ov_core::model::Clip> clips, std::span<const ov_core::model::MediaItem> bin,
                       ov_core::model::FrameRate rate, std::span<const ov_core::model::Transition> transitions);
  // Whether these records would make the same mix (compared without copying them).
  bool same_as(const std::filesystem::path& root, std::span<const ov_core::model::Track> tracks,
               std::span<const ov_core::model::Clip> clips, std::span<const ov_core::model::MediaItem> bin,
               ov_core::model::FrameRate rate, std::span<const ov_core::model::Transition> transitions) const;
};

// The preview's sound: the output, its feed, and the worker that opens the output, decodes and
// mixes. All calls but the worker's own come from the UI thread.
class PreviewSound {
 public:
  using time_point = SoundFeed::time_point;
  // How ffmpeg is run (the app's launcher); the stop token ends a decode when the app closes.
  using Runner = std::function<std::expected<ov_core::sys::ProcessResult, std::string>(
      const ov_core::sys::ProcessSpec&, std::stop_token)>;
  struct Options {
    std::shared_ptr<SoundOutput> output;  // none: silence, and the playhead on the wall clock
    Runner run;                           // none: ov_core::sys::run
    std::uint64_t kept_sound_bytes = ov_engine::audio::SoundCache::kDefaultBudgetBytes;
  };

  // The worker opens the output, notices within a second when its device goes away and tries it
  // again every 2 s while there is none.
  explicit PreviewSound(Options options);
  // Stops the worker, which closes the output as it ends. A device still being opened (a sound
  // server that never answers holds SDL's start for half a minute) is left to finish on its own:
  // closing never waits on it for more than a moment.
  ~PreviewSound();
  PreviewSound(const PreviewSound&) = delete;
  PreviewSound& operator=(const PreviewSound&) = delete;

  // The cut to hear from now on, mixed on the worker (none: silence at once). With `start_after`
  // the mix starts no sooner than that from now, unless the cut is played meanwhile: an edit
  // made while paused is drawn by the window on the CPU rasteriser before the mix takes the
  // machine.
  void set_cut(std::shared_ptr<const PreviewCut> cut,
               std::chrono::milliseconds start_after = std::chrono::milliseconds(0));
  // The last cut set.
  const PreviewCut* cut() const { return cut_.get(); }
  // Asks the worker to read again the cut's files that changed on disk since its mix was made.
  void recheck_files();

  // Plays the cut from its second `secs`, due at the ear at `at`, looping over its first
  // `loop_secs`; the run's number (SoundFeed::play_from).
  std::uint64_t play_from(double secs, time_point at, double loop_secs);
  // Silence, and the device rests.
  void stop();
  // The meters' figures of the mix playing (none before its first mix); read without a lock.
  std::shared_ptr<const MeterTrack> meter_track() const;
  // What the current run has made heard by `now` (SoundFeed::heard).
  std::optional<SoundFeed::Heard> heard(time_point now) const;
  // Plays one file's sound once, decoded on the worker, in place of whatever plays.
  void play_file(const std::filesystem::path& file);
  // Once a file's sound has been heard to its end, the device rests (unless the cut plays).
  void poll(time_point now);
  // Lets go of the decoded files kept (the project closes).
  void forget_sounds();

  // For tests and benchmarks: waits until every mix and file asked for is made and the output
  // was tried; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // The output's description while open; none before the worker tried it, when it failed and
  // once the device went away (until it is back).
  std::optional<SoundOutputInfo> output_info() const;
  // Whether the preview is without sound: the output was tried and no device is open (none at
  // start, or it went away). The worker tries again every 2 s; the device's return is heard at
  // once when playing.
  bool no_sound() const;
  // How many times the device ran dry while playing.
  std::uint64_t underruns() const;
  // How many times a whole file's sound was decoded (kept sounds are not decoded again).
  std::uint64_t files_decoded() const;

 private:
  // What the worker shares: it may outlive this object (see ~PreviewSound).
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const PreviewCut> cut_;  // the UI's copy
  std::thread worker_;
};

}  // namespace ov_app::viewer
