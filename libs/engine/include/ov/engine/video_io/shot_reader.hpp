#pragma once
// The reader of one shot of a cut for an export: the pictures one clip shows over a stretch of
// timeline frames, decoded in the program through the viewer's frame source (one decoder, one
// numbering of frames), so an export shows at each frame what the viewer shows there.
//
// A clip's source frames count at the timeline's rate: source frame n is the file's picture
// nearest n / rate seconds from its start, whatever the file's own rate. The reader works out
// which frames of the file the stretch shows (the cut's rule: in-point, speed, hold), seeks to
// the first of them (to the keyframe before it, then decodes forwards, handing out nothing
// earlier) and decodes on to the last, scaling only the frames shown. Frames a fast clip leaves
// out are decoded (a decoder cannot skip them) but never scaled; a frame shown at several
// timeline frames (a hold, a slow clip, footage slower than the timeline) is decoded once.
//
// Its thread starts at once: a reader made ahead of its shot opens the file, seeks and has its
// first frames ready before the shot is reached, so an export makes the readers of the next
// shots while it reads the current one. It decodes at most a few frames ahead of the reader's
// caller, so what it holds does not grow with the shot's length.
//
//     auto source = shot_frame_source();  // one for the whole export
//     ShotReader reader(ShotSpec{file, clip, from, to, rate, 1280, 720}, source);
//     for (std::int64_t f = from; f < to; ++f) {
//       const Rgba8Frame* pixels = reader.frame(f);  // 1280 x 720 RGBA8; null: the file gave none
//       ...
//     }
//
// Each picture is the file's frame scaled by libswscale (through libavfilter's scale filter,
// as the viewer's frames) to fit inside the output size with its aspect kept and centred on
// bars; a file whose aspect matches the output fills it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io {

struct ShotSpec {
  std::filesystem::path path;  // the video file
  // The clip whose pictures are read: its in-point (source_in_frame, at the timeline's rate),
  // speed (a hold when not above 0), start and length. Nothing else of it is read.
  ov_core::model::Clip clip;
  // The timeline frames read, [from, to), within the clip; from >= the clip's start.
  std::int64_t from = 0;
  std::int64_t to = 0;
  ov_core::model::FrameRate rate{24};  // the timeline's
  std::uint32_t width = 0;             // the output size, at least 1 x 1
  std::uint32_t height = 0;
  std::array<std::uint8_t, 4> bars{5, 5, 5, 255};  // RGBA of what the picture leaves uncovered
  // Read the frames past the clip's edges as a transition shows them (cut::source_frame_beyond):
  // [from, to) may then lie before its start or after its end.
  bool beyond = false;
  // When not empty, a planar layout (colour.hpp): each picture is the file's frame scaled in its
  // own Y'CbCr code values (untouched at its own size) into that layout, packed, instead of
  // RGBA8. The file's pictures must fill the output size (no bars) and be Y'CbCr.
  std::string planar_format;
};

// The size of a width x height picture scaled to fit inside out_width x out_height with its
// aspect kept (each side rounded to the nearest pixel, at least 1).
image::Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height);

// A frame source for shot readers: the viewer's in-program source, each file probed once, keeping
// up to `open_decoders` decoders open (at least 1; an export's readers and those made ahead
// of them, and one more) so that a shot going on in a file where an earlier one stopped needs no
// new decoder. Each decoder runs `decoder_threads` threads (0: as many as suit this machine).
std::shared_ptr<FrameSource> shot_frame_source(std::size_t open_decoders = 4, int decoder_threads = 0);

// One picture of a video: the file's frame nearest `secs` from its start (its last frame when
// `secs` lies past its end), fitted inside width x height with its aspect kept and centred on
// bars, decoded in the program through `source` on the caller's thread. A stop request ends it
// soon, as a failure.
EngineResult<Rgba8Frame> read_frame_at(FrameSource& source, const std::filesystem::path& path, double secs,
                                       std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bars,
                                       std::stop_token stop = {});

class ShotReader {
 public:
  // Starts reading at once on a thread of the reader's own. Without a source, the reader makes
  // one of its own (shot_frame_source).
  explicit ShotReader(ShotSpec spec, std::shared_ptr<FrameSource> source = {});
  // Stops the decode and waits for the thread (a running decode ends within a frame).
  ~ShotReader();
  ShotReader(ShotReader&&) noexcept;
  ShotReader& operator=(ShotReader&&) noexcept;

  // The picture at timeline frame f, once decoded: width * height * 4 bytes (or the planar
  // layout's), valid until the
  // next call or the reader goes. Frames are asked in ascending order (the same one again is
  // fine; an earlier one gives the picture held). A frame past the file's end gives the file's
  // last picture. Null when the file gave no picture at all: error() then says why.
  const Rgba8Frame* frame(std::int64_t f);

  // Why the file gave no picture: it could not be opened, holds no video, or its decoder
  // failed. Waits for the reader's first picture or its end.
  std::optional<EngineError> error();

  // The file's frame that timeline frame f shows (at the file's rate); none before the file's
  // rate is known (waits for the reader to have probed the file).
  std::optional<std::int64_t> file_frame(std::int64_t f);

  // Asks the thread to stop without waiting for it (then drop the reader once finished()).
  void stop();
  // The thread has nothing left to do: dropping the reader will not wait.
  bool finished() const;

  const ShotSpec& spec() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Rgba8Frame current_;
  std::int64_t current_file_frame_ = -1;
  bool has_current_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace ov_engine::video_io
