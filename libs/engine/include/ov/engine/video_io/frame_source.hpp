#pragma once
// Where the viewer's frame cache gets its pictures: one window of consecutive frames of a
// video at a time, a file's probe, and still images.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io {

// One window load as the cache asks for it.
struct WindowRequest {
  std::filesystem::path path;
  std::int64_t first = 0;   // index of the first frame, at least 0
  double start_secs = 0.0;  // first / the file's rate (at least 1)
  bool seek = false;        // seek to start_secs before decoding (the window does not start the file)
  std::uint32_t width = 0;  // every frame scaled to exactly width x height
  std::uint32_t height = 0;
  std::uint64_t count = 0;  // frames wanted
  // When not empty: the ascending indexes of [first, first + count) to hand over; the others
  // are decoded (a decoder cannot skip them) but neither scaled nor handed over.
  std::vector<std::int64_t> only;
  // When not empty, a planar layout (colour.hpp): frames are handed over in its Y'CbCr code
  // values, packed, instead of as RGBA8. Only the in-program source gives them.
  std::string planar_format;
};

// How a video file keeps its pictures: its stream's pixel format, the colour it declares (or
// its size implies), and whether its pictures are turned upright before they are scaled.
struct PictureInfo {
  std::string pixel_format;
  ColourTags colour;
  bool rotated = false;
  friend bool operator==(const PictureInfo&, const PictureInfo&) = default;
};

// The file's, read from its headers in the program; fails as a probe does.
EngineResult<PictureInfo> read_picture_info(const std::filesystem::path& path);

// Where the cache's pictures come from. The real source decodes in the program and reads
// stills with the image codecs; tests put a counting stand-in in its place. The cache calls
// probe and decode_window from its loader threads (several at once), decode_still from the
// caller of get_frame_nonblocking.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Returns soon after `stop` is requested.
  virtual EngineResult<MediaProbe> probe(const std::filesystem::path& path, std::stop_token stop) = 0;
  // Hands the frames of [request.first, request.first + request.count) (those of
  // `request.only` when it is not empty) to `sink` in order, as they arrive, and returns how
  // many indexes of the window the stream held, handed over or not (fewer than count: the
  // stream ended); returns soon after `stop` is requested. An error means the decoder could
  // not be started; a stream that ends early is not one.
  virtual EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                                    std::stop_token stop) = 0;
  virtual EngineResult<image::RgbaImage> decode_still(const std::filesystem::path& path) = 0;
  // The frames of the file a decoder starts on without decoding any before them (its key
  // frames), ascending, as the file's index lists them; empty when not known (no index, or every
  // frame is one). Asked once a probe of the file succeeded; it opens nothing.
  virtual std::vector<std::int64_t> key_frames(const std::filesystem::path& /*path*/) { return {}; }
  // How the file keeps its pictures, once a probe of it succeeded; none when the source can't
  // tell (it then gives RGBA8 only).
  virtual std::optional<PictureInfo> picture_info(const std::filesystem::path& /*path*/) { return std::nullopt; }
  // How many decoders the source may keep open, in use or waiting for a window that goes on
  // where one stands (the cache lowers it while nothing plays). 0 keeps none between windows: a
  // window still opens its own. Sources without open decoders ignore it.
  virtual void set_open_limit(std::size_t /*limit*/) {}
};

// The viewer's source: every file decoded in the program (libavformat, libavcodec, and
// libavfilter's scale, so frames match the ffmpeg program's "-vf scale=W:H" to the byte), with
// the decoders of recently used files kept open (at most the open limit, least recently used
// closed first), so a window that goes on where a decoder stands needs no seek and a seek
// starts no process. Probes open the file in the program too, given up after `probe_limit`.
// Each decoder runs `decoder_threads` threads (0: as many as suit this machine).
std::shared_ptr<FrameSource> libav_frame_source(std::chrono::milliseconds probe_limit = kProbeTimeLimit,
                                                int decoder_threads = 0);
// Video decoders open in this process now, in every such source (benchmarks count them).
std::size_t open_video_decoders();
// Video files closed on the calling thread so far (a decoder's close joins its threads: tests
// check that the viewer's thread leaves it to others).
std::size_t video_decoders_closed_on_this_thread();

// The pictures every in-program decoder decodes into, from one pool: a file's decoder takes
// those the last closed one left while another decoder is still open; all unused ones are
// freed once none is, and any left unused for a few seconds.
struct DecoderPictureCounts {
  std::size_t made = 0;        // buffers allocated so far (a picture takes one a plane)
  std::size_t idle = 0;        // buffers in the pool, unused now
  std::size_t idle_bytes = 0;  // their size
};
DecoderPictureCounts decoder_picture_counts();
// Times a decoder's close handed the program's free heap pages back (at the last decoder's
// close, and otherwise at most every 5 s, never for what a lowered open limit lets go).
std::size_t decoder_heap_trims();

}  // namespace ov_engine::video_io
