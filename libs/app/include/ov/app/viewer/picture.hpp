#pragma once
// The viewer's picture, without drawing: what the project shows at the playhead (the source),
// the titles and plug-in bands over it, the key that names a processed picture, and the step
// that fetches a frame, processes it when its key changed and uploads it into the one viewer
// texture. What the cut shows at a frame (which clip, which of its source frames, its grade,
// the titles and bands over it) is the media engine's reading of the cut (ov_engine::cut),
// the one the exports read too.
//
// Everything reads a borrowed copy of the open project (`ProjectView`) made by the caller for
// one frame; nothing here changes the project.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ov/app/frame_logic.hpp"  // the lower view's codes
#include "ov/app/viewer/compose_ahead.hpp"
#include "ov/app/viewer/still_loader.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/engine/compose.hpp"
#include "ov/engine/cut.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/ui/texture_store.hpp"

namespace ov_app::viewer {

namespace model = ov_core::model;

// The selected timeline's tracks and clips, in the snapshot's order, and its rate.
struct TimelineView {
  std::span<const model::Track> tracks;
  std::span<const model::Clip> clips;
  std::span<const model::Transition> transitions;
  model::FrameRate rate = model::FrameRate(24);
};

// What the viewer reads of the open project.
struct ProjectView {
  std::filesystem::path root;
  std::optional<TimelineView> timeline;  // none: no timeline selected
  std::span<const model::MediaItem> bin_media;
  // A video file's own frame rate, when known (the frame cache's probe). Source frames count at
  // the timeline's rate and the viewer shows each file's frame nearest their instant. None:
  // every file counts at the timeline's rate.
  std::function<std::optional<model::FrameRate>(const std::filesystem::path&)> file_rate;

  const model::MediaItem* media(const ov_core::ids::MediaId& id) const;
  // The item's file under the project folder; none when its path would leave the folder.
  std::optional<std::filesystem::path> file_of(const model::MediaItem& item) const;
  // The selected timeline's cut, its bin items' kinds read from `bin_media` (none without a
  // timeline), at the timeline's rate, with the files' rates. It borrows this view.
  std::optional<ov_engine::cut::Cut> cut() const;
};


// ---- Source choice ----
struct SourceInputs {
  const ProjectView* project = nullptr;  // none: no project open
  int64_t frame = 0;                     // the playhead frame
  double fps = 24.0;                     // the selected timeline's rate
  bool playing = false;
  uint8_t lower_view = kLowerTimeline;
  std::optional<ov_core::ids::MediaId> focused;  // the bin's (or canvas's) selected item
  int64_t loop_frames = 0;                        // where playback wraps to frame 0 (0: nowhere)
  // How fast and which way the cut plays while playing: 1 at the timeline's rate, 4 at four
  // times it, -1 backwards.
  double play_rate = 1.0;
};

// A picture file at a frame (a focused item shown alone: the playhead's frame). Frames count at the file's own rate.
struct MediaSource {
  std::filesystem::path path;
  std::string label;  // the item's rel_path
  int64_t frame = 0;
  int64_t first = 0;  // the shot's first file frame: no earlier frame of the file is part of the cut
  // One past the shot's last file frame: no later frame of the file is part of the shot.
  int64_t end = INT64_MAX;
  // False: a video of the cut whose rate is not known yet, so which of its frames shows is
  // not either (the frames above count at the timeline's rate meanwhile).
  bool counted = true;
  friend bool operator==(const MediaSource&, const MediaSource&) = default;
};
// A clip of a 3D track: the 3D view renders it.
struct Clip3DSource {
  const model::Clip* clip = nullptr;
  friend bool operator==(const Clip3DSource&, const Clip3DSource&) = default;
};
using Source = std::variant<std::monostate, MediaSource, Clip3DSource>;

// In order: the focused image or video while the canvas or bin is shown and playback is
// stopped; the cut's picture at the frame (its media clip's file at the source frame the
// clip's speed gives, as the file frame nearest its instant); a 3D clip at the frame; the
// focused item of any kind; nothing.
Source choose_source(const SourceInputs& in);

// ---- Looking ahead while playing ----
// How far ahead of the playhead the frames to come are loaded: a decoder takes about half a
// second to its first frame, more beside the busy desktop or after a seek.
inline constexpr double kLookAheadSecs = 2.0;

// The stretches of video files the cut shows from `in.frame` on for `horizon` frames, in the
// order shown, each clip at the file frames the picture step asks for it (wrapping to frame
// 0 at `in.loop_frames`); files whose rate is not known yet are not in it. A run of a clip whose speed leaves source frames out (above 1) lists
// the ones it shows in `only`; a hold is a run of one frame. Still pictures are not in it:
// they are no decoder's. A shuttle faster than 1x plans every n-th frame at n times the rate
// (frames that are multiples of n); backwards, it plans down from the playhead, each run cut at
// multiples of `group` source frames (the cache's window) and given last frame first (marked
// `backwards`, due when its last frame shows), so a decoder brings one group at a time, ahead
// of when it shows.
std::vector<ov_engine::video_io::PlannedRun> plan_ahead(const SourceInputs& in, int64_t horizon, int64_t group = 48);
// The shuttle's n: its rate rounded to whole frames a step (1 at 1x and for no number).
int64_t shuttle_stride(double play_rate);
// The frame a shuttle of `play_rate` shows with the playhead on `frame`: the multiple of n it
// last passed (below going forwards, above going backwards, unless that lies at the loop's end).
int64_t shuttle_frame(int64_t frame, double play_rate, int64_t loop_frames);

// The video files of the timeline's clips on its video tracks, the earliest clip's first,
// each once: what to probe before the playhead gets there.
std::vector<std::filesystem::path> cut_files(const ProjectView& project);

// ---- Titles, plug-in bands and the key ----
using TitleItem = ov_engine::cut::Title;
using PluginItem = ov_engine::cut::PluginBand;

// "no_plugins" when bypassed or empty; else the frame and each band with the values and the
// key it keeps.
std::string plugin_signature(std::span<const PluginItem> items, int64_t frame, bool bypass);
std::string title_signature(std::span<const TitleItem> items);

// The name of one processed picture: the decoded frame's serial number and size, every grade
// and key value (exactly, so that any change refreshes a paused picture), the plug-in and
// title signatures, and the zoom a still is drawn at.
std::string picture_key(uint64_t frame_serial, uint32_t width, uint32_t height,
                        const ov_engine::grade::GradeParams& grade, const ov_engine::gpu::ChromaKeyParams& key,
                        std::string_view plugin_sig, std::string_view title_sig, float still_zoom = 1.0f);

// ---- Processing ----
// The picture engine's two calls (tests count them), and the real engine at full opacity: the
// compositor's.
using PictureOps = ov_engine::compose::PictureOps;
using EnginePictureOps = ov_engine::compose::EnginePictureOps;

// The name of the one texture the viewer's 2D pictures go to.
inline constexpr std::string_view kViewerTexture = "live_gpu_viewer";

// The copy of the last processed picture (still export and annotations read it).
struct LastFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::vector<uint8_t>> rgba;
  // What the picture is, for notes that refer to it: the medium's path, "3d_view" or
  // "3d_clip:<clip id>".
  std::string source;
  // The same picture composed again at its own size (before it was fitted to the viewer),
  // own_width x own_height, through `engine` (none: unprocessed). Empty for a picture that
  // has no other size (the live 3D view's render).
  std::function<std::vector<uint8_t>(PictureOps* engine, const ov_plugins::PluginRegistry* plugins)> at_own_size;
  uint32_t own_width = 0;
  uint32_t own_height = 0;
};

// The picture shown at its own size, for a still or a note that keeps every pixel of it: composed
// again from what it was made of, or the picture as shown when it has no other size.
LastFrame own_size_picture(const LastFrame& shown, PictureOps* engine, const ov_plugins::PluginRegistry* plugins);

// The viewer's state kept between frames.
struct ViewerState {
  std::optional<ov_app::ui::TextureInfo> texture;  // the picture shown (the second monitor too)
  uint32_t frame_width = 16;                       // size of the picture in `texture`
  uint32_t frame_height = 9;
  // The size of the picture before it was composed at the size shown (what the HUD names).
  uint32_t source_width = 16;
  uint32_t source_height = 9;
  // The room the picture had when last drawn; the next picture is composed to fit it (none:
  // at its own size).
  std::optional<std::pair<uint32_t, uint32_t>> room;
  std::string texture_key;  // emptied to make the next frame redo its work
  LastFrame last_frame;
  std::optional<std::string> media_path;  // label of the last 2D source
  // The copy whose cut was last handed to the frame cache to probe: the project's serial, its
  // clips' and media's versions and the timeline shown.
  std::optional<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> probed_for;
  // The shot whose picture the texture holds (file, first and end source frames); none for a
  // 3D picture. A frame not yet decoded keeps the picture only within the same shot.
  std::optional<std::tuple<std::filesystem::path, int64_t, int64_t>> shown_shot;
  // The playhead frame the picture was last made for, in which of the window's frames
  // (ImGui's count), and whether its own frame was still on its way then.
  struct Drawn {
    int64_t frame = 0;
    int ui_frame = 0;
    bool awaited = false;
  };
  std::optional<Drawn> drawn;
  // Paused, an edit brought a frame under the playhead that is still being decoded: the picture
  // shown stays (no nearer frame of its shot stands in) and the frames after it stay settled, so
  // that the new picture, once decoded, is composed by the composer's workers.
  bool edit_awaits = false;
  // Paused: the frames made ready for a jump (the edit points around the playhead), ascending.
  std::vector<int64_t> ready_points;
  // Pictures composed in the frame that showed them, not ahead of it (tests, benchmarks).
  uint64_t composed_here = 0;
};

// What the picture step works with; the pointers may be null (no engine: pictures unprocessed;
// no registry: no plug-ins; no still loader: still pictures are not shown).
struct PictureContext {
  ov_engine::video_io::StreamingFrameCache* cache = nullptr;
  PictureOps* engine = nullptr;
  const ov_plugins::PluginRegistry* plugins = nullptr;
  ov_app::ui::TextureStore* textures = nullptr;
  // Renders the app's 3D scene at `secs` into 1280 x 720 RGBA8 (none: no renderer, or it
  // failed); 3D clips of the cut go through it.
  std::function<std::optional<std::vector<uint8_t>>(float secs)> render_3d;
  // What that render depends on beyond the clip's time: the pass, the focal override and the
  // lights (view3d::rail_signature); part of a 3D clip's key.
  std::string render_3d_signature;
  // Still pictures (png, jpg, jpeg, webp) come through it, decoded off this thread; video
  // frames come from `cache`.
  StillLoader* stills = nullptr;
  // Composes the pictures the playhead will show next on threads of their own (none: each is
  // composed when it is drawn), through `ahead_engine`, which must outlive the composer's work
  // (the app's own, not one made for a frame).
  ComposeAhead* ahead = nullptr;
  PictureOps* ahead_engine = nullptr;
  // Makes a render of the 3D rail that a composer's worker may call: it holds its own copy of
  // what it draws (none: 3D clips are rendered in the frame that shows them). Asked once for a
  // frame's new pictures.
  std::function<std::function<std::optional<std::vector<uint8_t>>(float secs)>()> render_3d_ahead;
};
// How many frames ahead of the playhead the pictures are composed while the cut plays.
inline constexpr int64_t kComposeAheadFrames = 12;
// Paused, the edit points made ready each way of the playhead, and how many frames of each
// are decoded from it on.
inline constexpr int kEditPointsEachWay = 2;
inline constexpr int64_t kEditPointFrames = 8;
// Paused, how long what an edit sets going (decodes, pictures, the sound mix) waits, so that the
// window's frame answering it is drawn first: about one frame on the CPU rasteriser.
inline constexpr std::chrono::milliseconds kPausedStartAfter{20};

inline constexpr uint32_t k3dWidth = 1280;
inline constexpr uint32_t k3dHeight = 720;
// The size of a picture of nothing but titles, before it is fitted to the viewer.
inline constexpr uint32_t kNothingWidth = 1920;
inline constexpr uint32_t kNothingHeight = 1080;

// The inspector's grade while its sliders move: a preview of one target, never saved by
// itself. With a clip, that clip shows it in place of its saved grade; without one, only the
// focused bin item's own picture (not the cut) shows it.
using LiveGrade = ov_engine::compose::LiveGrade;

// What the viewer shows beyond the cut: the grade being previewed, and the switch that leaves
// every band out.
struct PictureSettings {
  // None: every clip shows its own saved grade, and a bin item's picture none.
  std::optional<LiveGrade> live_grade;
  bool bypass_plugins = false;
};

struct PictureStep {
  Source source;
  bool titles_only = false;  // nothing shows but titles, on black
  bool processed = false;  // the key changed: processed and uploaded in this call
  // The frame is not there yet and a decoder is still working on it: draw again soon. A file
  // that fails stays missing without asking for frames.
  bool waiting = false;
  // What shows is not the playhead's own frame (a stand-in of its shot, or the dark picture)
  // and a decoder is bringing that frame.
  bool awaited = false;
  // Paused: pictures the playhead may jump to are still being decoded; they wake nothing when
  // they arrive, so draw again shortly to compose them.
  bool ahead_pending = false;
  // Paused, the new picture an edit brought is being made by the composer's workers, which wake
  // nothing when it is done: draw again shortly to show it.
  bool composing = false;
};

// Whether the picture of the cut at the playhead is a video frame the cache does not hold yet.
// Nothing is asked of the cache: no load starts.
bool exact_frame_missing(const SourceInputs& in, const ov_engine::video_io::StreamingFrameCache& cache);

// Chooses the source and, for a picture file, fetches its frame (a still from the still
// loader, a video frame from the cache; neither ever decodes on the calling thread), builds the key
// and, only when it differs from `state.texture_key`, processes the picture (a still of the cut
// drifts as its clip goes on; grade and key, plug-ins, titles) and uploads it under
// kViewerTexture, replacing the previous texture. A clip of the cut is graded with its own
// saved grade, or with the live grade when that names it; a focused bin item with the live
// grade that names no clip, else none. A frame not yet decoded keeps the previous picture while
// that picture is of the same shot (a nearer frame of the shot may stand in); a shot with
// nothing decoded yet shows a dark empty picture, never one of another shot. A 3D clip is
// rendered (key "3drail|...") into the same texture. While playing, the cache is then handed
// the plan of what the cut shows next (plan_ahead, as far ahead as the cache's slowest file
// needs); otherwise its look-ahead ends.
PictureStep update_picture(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                           const SourceInputs& in);

}  // namespace ov_app::viewer
