#pragma once
// The pictures of a cut export and of a frame sheet, frame after frame, from a timeline's
// records: each frame as the cut describes it, its pictures decoded (videos read forwards by a
// reader per shot, started a few shots ahead; stills decoded once), composed by the compositor
// and handed to the caller, which encodes them. Runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/engine/compose.hpp"
#include "ov/engine/cut.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/plugins/registry.hpp"

namespace ov_engine::compose {

// What an export reads of a timeline.
struct CutRecords {
  std::filesystem::path root;  // the project folder
  std::span<const model::Track> tracks;
  std::span<const model::Clip> clips;  // in clip order
  std::span<const model::Transition> transitions;
  // Every bin item by its id's text: its path relative to the project, and its kind.
  std::unordered_map<std::string, std::string> media_paths;
  std::unordered_map<std::string, model::MediaKind> media_kinds;
  model::FrameRate fps;

  // The cut of these records; it borrows them.
  cut::Cut cut() const;
  // A bin item's file under the project folder; none when the item is unknown or its path
  // would leave the folder.
  std::optional<std::filesystem::path> file_of(const ov_core::ids::MediaId& id) const;
};

// The clip whose picture fills frame f (a media clip, or one of a picture track with no
// picture of its own); none when no picture track has one.
const model::Clip* picture_clip(const cut::Cut& cut, std::int64_t f);

// A run of frames one clip's picture fills, from its first frame on.
struct Shot {
  const model::Clip* clip = nullptr;
  std::int64_t first_frame = 0;
};

// The shots of frames 0 to frame_count - 1, in order. Frames no clip fills belong to no shot; a
// clip hidden for a while and shown again starts a shot again.
std::vector<Shot> picture_shots(const cut::Cut& cut, std::uint64_t frame_count);

// Renders a 3D clip's scene `secs` into it, at width x height RGBA8; none when it failed.
using Render3D = std::function<std::optional<std::vector<std::uint8_t>>(float secs, std::uint32_t width,
                                                                        std::uint32_t height)>;

struct PictureJob {
  std::uint64_t first_frame = 0;  // the cut's frame the run starts at (a delivery of In to Out)
  std::uint64_t frame_count = 0;  // frames first_frame .. first_frame + frame_count - 1
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const ov_plugins::PluginRegistry* plugins = nullptr;  // none: no band runs
  Render3D render_3d;                                   // none: 3D clips show black
  // The font titles are drawn with (null: titles are not drawn); none: the system font.
  std::optional<const titles::Font*> title_font;
  // Told of each video decoder started, with the frames handed over before it.
  std::function<void(const std::filesystem::path& file, std::uint64_t frames_composed)> decoder_started;
  // When set, every frame goes to the sink in this planar layout, packed, with `colour`: a frame
  // nothing composes (no grade, key, band, title, fade or transition), whose file declares that
  // colour and fills the picture, leaves with the file's own code values (scaled in them when its
  // size is not the picture's); every other frame is composed in RGBA8 and converted by the
  // colour's matrix and range. Unset: RGBA8 frames.
  std::optional<video_io::PlanarLayout> planar;
  video_io::ColourTags colour;
};

// Each frame, in order, with its index: RGBA8, or the job's planar layout. An error ends the
// run with it.
using PictureSink = std::function<EngineResult<void>(std::uint64_t index, std::span<const std::uint8_t> frame)>;

// The colour a delivery of these records declares: that of the first video file the cut shows
// (what its size implies where it declares nothing); BT.709 limited range when it shows none.
video_io::ColourTags delivery_colour(const CutRecords& records);

// Whether frame `frame` asks for nothing but its picture: no grade, key, band, title, fade or
// transition, and a video's frame rather than a still's.
bool plain_picture(const cut::Frame& frame, const ov_plugins::PluginRegistry* registry);

// Composes every frame of the job, on a headless picture engine of its own (made first: without
// a GPU nothing is composed), and hands it to `sink`. Stopping ends it early with an error.
EngineResult<void> compose_cut(const CutRecords& records, const PictureJob& job, const PictureSink& sink,
                               std::stop_token stop);

// Frame f of the cut at width x height, its pictures each decoded alone. `ops` may be none
// (nothing graded or run through a band).
EngineResult<std::vector<std::uint8_t>> compose_one(const CutRecords& records, std::int64_t f, std::uint32_t width,
                                                    std::uint32_t height, PictureOps* ops,
                                                    const ov_plugins::PluginRegistry* plugins,
                                                    const Render3D& render_3d, std::stop_token stop);

// A frame sheet's tile of frame f: the frame composed, when the cut shows a picture file
// there; else the sheet's grey for no picture (18) or for a file that gives none (24).
std::vector<std::uint8_t> sheet_tile(const CutRecords& records, std::int64_t f, std::uint32_t width,
                                     std::uint32_t height, PictureOps* ops, const ov_plugins::PluginRegistry* plugins,
                                     std::stop_token stop);

}  // namespace ov_engine::compose
