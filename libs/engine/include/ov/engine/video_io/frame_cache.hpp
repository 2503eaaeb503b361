#pragma once
// The viewer's streaming frame cache: it answers "the picture of this file at this frame"
// from memory at once, never waiting for a decoder.
//
// A miss asks for a background load that starts on the frame asked for and runs to the end of
// the window of consecutive frames that holds it (frames stored as they arrive; the decoder
// seeks to the keyframe before it and hands out nothing earlier), and meanwhile answers with
// the nearest frame it holds of the same shot, or nothing. Past the middle of a window the next
// one is loaded ahead, so steady playback does not miss. A stored frame calls the cache's
// on-frame callback, so a caller waiting for it can draw it at once. Still images are decoded
// once on the caller's thread, fitted and kept.
//
// Scrubbing: at most kMaxLoadsRunning loads run at once and the newest asked window is
// served first. Each ask of a video places that file's playhead; a load of a window of that
// file other than the playhead's own and the next one is stopped (its decode ended and
// dropped), or leaves the queue if it has not started, so a fast scrub ends with the
// decoders on the window the person stopped on.
//
// Playing: the viewer hands the cache, every drawn frame, the stretches of files the playhead
// will show within the next seconds (`look_ahead`), cuts included. Their loads start before
// the playhead gets there: a shot not yet reached first gets a short load from its first
// frame, so that its decoder starts early and costs little, and whole windows once it plays.
// While a plan is set at most kMaxLoadsPlaying loads run at once, at most kMaxAheadRunning of
// them for the plan, so that the playhead's own misses always find a decoder; while one of
// those (a jump's) waits for its first frame, the plan's loads not due within
// kDueBesideAWaitingPicture wait for it too, so that its seek has the machine.
//
// A run that shows one frame in n (a fast shuttle, a fast clip), or that is shown backwards, of
// a file whose key frames are known loads each group of pictures (key frame to key frame) on
// its own, as soon as each is due, so that several groups decode at once on different decoders
// and none waits for a decoder to come through the groups before it; backwards, the group
// shown first is the one nearest the playhead. Each such load reaches no further than the last
// frame the run shows in its group; backwards, where the plan's reach ends inside a group, it
// goes on down to the group's key frame at the run's step (those frames are decoded anyway). An ordinary load (the paused picture's window) that has not yet reached such a
// group ends where the group begins, and the plan's load takes the group over. A new plan
// stops the loads of the old one it no longer holds (a jump of the playhead). An empty plan
// (paused, scrubbing) ends the look-ahead and the scrub bound holds again.
//
// Memory: the video store keeps at most `capacity()` frames. The frames the playhead has
// not yet reached in its file (up to the end of the window after its own; while the plan
// shows it backwards, down to the start of the window before its own) are the last to go,
// after them the frames of the plan, and among equals the least recently used go
// first; so frames loaded ahead stay until the playhead has passed them. Still images are
// kept at most kStillsKept; every frame is fitted so that its longer side is at most
// `max_dim()` pixels.
//
// Files of a cut can be probed ahead (`probe_ahead`), on a thread of the cache's own, so that
// a shot's first load does not wait for its probe.
//
// Loader threads belong to the cache: destroying it stops them (a running decode ends) and
// joins them; windows still waiting are let go. A file that cannot be
// probed or decoded, and the real end of a video whose stream ends before its probed
// length, are remembered with the file's modification time, so a broken file is not tried
// again on every drawn frame; a file that changes is tried again. A probe that gets no answer
// (a named pipe, a hung network mount) is given up after a time limit and counts as such a
// failure, so it holds a loader only that long.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io {

// One picture in memory; it never changes once made. Shared between the cache and its
// callers, freed with its last holder.
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, RGBA8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Unique among the frames made in this process, never 0: tells two frames apart even when
  // one was freed and the other took its memory.
  std::uint64_t serial = 0;
};

using SharedFrame = std::shared_ptr<const DecodedFrame>;

// A frame with the next serial number.
SharedFrame make_decoded_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// A file's text for cache keys: paths are compared component by component, so repeated
// separators, "." components and a trailing separator do not make two paths differ.
std::string frame_path_key(const std::filesystem::path& path);

struct FrameKey {
  std::string path;  // frame_path_key of the file
  std::int64_t index = 0;
  friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

struct FrameKeyHash {
  std::size_t operator()(const FrameKey& key) const noexcept;
};

// Frames [first, end) of one file that are still to be shown; `rank` says how much: the
// higher, the later they are evicted.
struct KeptFrames {
  std::string path;  // frame_path_key of the file
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::uint8_t rank = 1;
  friend bool operator==(const KeptFrames&, const KeptFrames&) = default;
};

// The least-recently-used store of video frames. Every insert and every hit takes a new
// tick, so no two entries share one and the smallest marks the least recently used.
class LruFrameStore {
 public:
  explicit LruFrameStore(std::uint64_t capacity);  // at least 1

  // Stores the frame (replacing one under the same key), then, while more than `capacity`
  // are held, evicts the entry of the lowest rank (0 outside every kept stretch), the least
  // recently used among equals. The frame just stored goes itself when every other entry
  // ranks above it.
  void insert(const FrameKey& key, SharedFrame frame);
  // The stretches whose frames are evicted last (replacing the previous ones).
  void set_kept(std::vector<KeptFrames> kept) { kept_ = std::move(kept); }
  std::uint8_t rank_of(const FrameKey& key) const;
  // The frame under the key, which becomes the most recently used; nothing when absent.
  SharedFrame touch(const FrameKey& key);
  // The frame under the key, leaving its place in the order alone; nothing when absent.
  SharedFrame peek(const FrameKey& key) const;
  bool contains(const FrameKey& key) const { return entries_.contains(key); }

  std::size_t size() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t tick() const { return tick_; }
  std::optional<std::uint64_t> tick_of(const FrameKey& key) const;

 private:
  struct Entry {
    std::uint64_t tick = 0;
    SharedFrame frame;
  };
  std::unordered_map<FrameKey, Entry, FrameKeyHash> entries_;
  std::vector<KeptFrames> kept_;
  std::uint64_t capacity_;
  std::uint64_t tick_ = 0;
};

// Algorithm of every kept frame's size: both sides even and at least 2, the longer at most
// max_dim (scaled with the aspect ratio, rounded half away from zero).
image::Size fit_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dim);

// One stretch of a file the playhead will show soon, as the viewer plans it while playing.
struct PlannedRun {
  std::filesystem::path path;
  std::int64_t first = 0;     // the first source frame needed
  std::int64_t count = 0;     // frames needed from `first` within the look-ahead
  std::int64_t shot_end = 0;  // one past the shot's last source frame: no load reaches past it
  // The playhead is not yet in this shot and `first` is the shot's own first frame: its
  // first load is short.
  bool shot_ahead = false;
  // When it is needed: the timeline frame showing `first`, counted on past a loop's end.
  std::int64_t due = 0;
  // A retimed shot: when not empty, the ascending source frames of [first, first + count)
  // that the run shows (every other one at 2.0x; a hold is a run of count 1). Only these are
  // kept; the frames between them are decoded (a decoder cannot skip them) but not stored,
  // so a fast shot takes no more frame memory than one at normal speed. Empty: every frame
  // of the stretch is shown.
  std::vector<std::int64_t> only;
  // Shown last frame first (a shuttle backwards): `due` is when its last frame shows.
  bool backwards = false;
};

// The in-flight set: window keys (file, window start) whose load has begun and not ended.
struct InFlightWindows;

// Removes its window key from the in-flight set when dropped, however the load ends.
class WindowLoadGuard {
 public:
  WindowLoadGuard(FrameKey window, std::shared_ptr<InFlightWindows> in_flight);
  ~WindowLoadGuard();
  WindowLoadGuard(const WindowLoadGuard&) = delete;
  WindowLoadGuard& operator=(const WindowLoadGuard&) = delete;

 private:
  FrameKey window_;
  std::shared_ptr<InFlightWindows> in_flight_;
};

class StreamingFrameCache {
 public:
  // How many still images are kept (least recently used go first).
  static constexpr std::size_t kStillsKept = 32;
  // How many window loads (decoder runs) may run at once; more asks wait, newest first.
  static constexpr std::size_t kMaxLoadsRunning = 2;
  // The same while a look-ahead plan is set, and how many of those may be the plan's.
  static constexpr std::size_t kMaxLoadsPlaying = 3;
  static constexpr std::size_t kMaxAheadRunning = 2;
  // While a load of a frame needed now has not yet stored its first frame (a jump), the plan's
  // loads due further off than this wait for it.
  static constexpr std::chrono::milliseconds kDueBesideAWaitingPicture{1000};

  // The cache the desktop makes: frames at most `max_dim` pixels on their longer side (at
  // least 320), 240 frames kept, windows of 96 frames.
  explicit StreamingFrameCache(std::uint32_t max_dim);
  // max_dim raised to 320, capacity to 1; windows of capacity / 2 frames, kept within 16..96.
  static StreamingFrameCache with_capacity(std::uint32_t max_dim, std::uint64_t capacity);
  // The same, with another source of pictures (tests).
  static StreamingFrameCache with_source(std::uint32_t max_dim, std::uint64_t capacity,
                                         std::shared_ptr<FrameSource> source);

  StreamingFrameCache(StreamingFrameCache&&) noexcept;
  StreamingFrameCache& operator=(StreamingFrameCache&&) noexcept;
  StreamingFrameCache(const StreamingFrameCache&) = delete;
  StreamingFrameCache& operator=(const StreamingFrameCache&) = delete;
  // Stops every window load and waits for its thread.
  ~StreamingFrameCache();

  // The picture of `path` at `frame_index`, at once. Videos: the stored frame, else the
  // nearest stored frame within 12 (the earlier at equal distance), else frame 0 when the index
  // is below 24 and it is stored, else nothing; no frame before `floor` nor at or after `end` is
  // ever given (the shot's first and one past its last source frame: what lies outside is not
  // part of the shot). A miss starts a load from the index to the end of its window (or to the
  // first frame after it already stored or being loaded) unless a load under way holds it, and
  // a hit past the middle of its window starts loading the next one. While nothing is planned
  // (paused), a hit whose frame before it is not stored also starts loading the window's worth
  // of frames before it (not below `floor`), for a step or a shuttle backwards. Still images (png, jpg, jpeg, webp; the index is not used) are
  // decoded on this thread at first use. Failures are never reported: the picture is simply
  // missing.
  SharedFrame get_frame_nonblocking(const std::filesystem::path& path, std::int64_t frame_index,
                                    std::int64_t floor = 0,
                                    std::int64_t end = std::numeric_limits<std::int64_t>::max());

  // Whether the frame itself (not a stand-in) is stored now. It counts as no ask: it neither
  // loads nor moves the frame up the least-recently-used order.
  bool holds_frame(const std::filesystem::path& path, std::int64_t frame_index) const;
  // The frame itself when it is stored now, on the same terms as holds_frame (no load, no move
  // up the order): what the viewer composes ahead of the playhead from.
  SharedFrame peek_frame(const std::filesystem::path& path, std::int64_t frame_index) const;
  // A still image's picture when it is kept already (never decoded here).
  SharedFrame peek_still(const std::filesystem::path& path) const;

  // Replaces the look-ahead plan (runs in the order they will be shown; empty: not playing).
  // Starts the loads of what the plan lacks, unless loading already; stops the plan's loads
  // that no run wants any more. This form starts every load the plan lacks at once.
  void look_ahead(std::span<const PlannedRun> runs);
  // The same, with the playhead at timeline frame `now` of a timeline of `fps` frames a
  // second: each load starts when its first missing frame is due within the time its file
  // takes to bring it (the file's measured time to a first frame, and its decode rate when
  // that is slower than the run plays) plus two seconds' margin, so a slow file (4K) starts
  // earlier than a fast one and the store does not fill with frames long before their turn.
  void look_ahead(std::span<const PlannedRun> runs, std::int64_t now, double fps);
  // While paused: the runs are the frames the playhead may jump to next (the edit points around
  // it). They load as a plan's do, behind every ask of the paused picture and at most
  // kMaxAheadRunning at once, and are kept like a plan's frames; the paused picture's own loads
  // (the frames before it, the next window) go on as without a plan. An empty list ends it.
  void look_ahead_paused(std::span<const PlannedRun> runs);
  // While set above zero, every load asked (a miss, a plan's run) starts no sooner than `delay`
  // after its ask; one asked again once it is back at zero starts at once. A paused window that
  // answers an edit sets it around its own asks, so the frame it draws on the CPU rasteriser
  // does not share the machine with the decoders the edit sets going.
  void set_start_delay(std::chrono::milliseconds delay);
  // How far ahead (seconds) the plan should reach so that the slowest file of those probed
  // can start in time: at least 2, at most 8.
  double look_ahead_secs(double fps) const;

  // Called on a loader thread when a frame is stored, at most once between two asks of a frame
  // (get_frame_nonblocking): a window that idles can draw the frame it waited for. Set once,
  // before any frame is asked for; it must be cheap and must not call into the cache.
  void set_on_frame(std::function<void()> on_frame);

  // Probes, on the cache's prober thread, the files not yet probed, in the order given. A probe
  // that lands calls the on-frame callback too, as a stored frame does: a picture waiting for
  // its file's rate can then be drawn.
  void probe_ahead(std::span<const std::filesystem::path> files);

  // The file's own frame rate as its probe gave it; none while it is not probed, when the probe
  // failed, or when the file states none. It asks for nothing: probe_ahead does.
  std::optional<ov_core::model::FrameRate> file_rate(const std::filesystem::path& path) const;
  // Whether the file is known to fail (its probe or its decoder) and has not changed since.
  bool known_to_fail(const std::filesystem::path& path) const;

  // Asks for the window of `path` that begins at `window_start` to be loaded, unless it lies
  // past the file's known end or the file is known to fail. A window asked already and still
  // waiting becomes the newest ask; one already loading goes on.
  void ensure_window_streaming(const std::filesystem::path& path, std::int64_t window_start);

  std::uint64_t capacity() const { return capacity_; }
  std::int64_t window() const { return window_; }
  std::uint32_t max_dim() const { return max_dim_; }
  // Window loads asked and not over, waiting or running (for tests and benchmarks that wait
  // for the cache to settle).
  std::size_t loads_in_flight() const;

  struct State;
  struct Loaders;
  struct Prober;

 private:
  StreamingFrameCache(std::uint32_t max_dim, std::uint64_t capacity, std::shared_ptr<FrameSource> source);
  SharedFrame still_frame(const std::filesystem::path& path);
  void plan(std::span<const PlannedRun> runs, std::optional<std::int64_t> now, double fps, bool paused);
  void ensure_window(const std::filesystem::path& path, std::int64_t window_start, std::int64_t first_needed,
                     std::int64_t count);

  std::shared_ptr<State> state_;
  std::unique_ptr<Loaders> loaders_;
  std::unique_ptr<Prober> prober_;
  std::uint64_t capacity_;
  std::int64_t window_;
  std::uint32_t max_dim_;
  bool playing_ = false;  // the last plan was not empty
};

}  // namespace ov_engine::video_io
