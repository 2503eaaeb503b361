#pragma once
// One video file opened in the program with libavformat and libavcodec, its frames scaled by
// libavfilter's scale filter (libswscale) in their own Y'CbCr code values, bicubic with accurate
// rounding ("-vf scale=W:H:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp"), then
// turned into RGBA8 by the file's own matrix and range, or handed on as Y'CbCr planes. RGB and
// see-through pictures are scaled straight to RGBA8.
//
// Frames are numbered at the file's own rate from the file's start: frame i is the picture
// shown at start + i / rate. A frame whose time falls between two numbers takes the nearest;
// a number no frame of the stream falls on repeats the picture before it (as a constant-rate
// output of the ffmpeg program does), and numbers before the first picture show the first.
//
// The decoder keeps its place: a run that begins where the last one ended goes on without a
// seek, and so does one a little ahead in the same group of pictures; anything else seeks to
// the keyframe before the wanted frame and decodes from there, handing out nothing before it.
// One thread at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io::detail {

class LibavDecoder {
 public:
  // Opens the file and reads its streams (no decoder yet). Only regular files are opened: a
  // named pipe would hold the opening thread until a writer came. `deadline` bounds every
  // read of the opening; `stop` ends it at once. `threads` decode each picture (0: as many as
  // decoder_threads gives for this machine).
  static EngineResult<std::unique_ptr<LibavDecoder>> open(const std::filesystem::path& path, std::stop_token stop,
                                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                                          int threads = 0);
  ~LibavDecoder();
  LibavDecoder(const LibavDecoder&) = delete;
  LibavDecoder& operator=(const LibavDecoder&) = delete;

  // Size, rate, length and sound, as ffprobe reports them for the cache.
  const MediaProbe& probe() const { return probe_; }

  // The colour the file declares (what its size implies where it declares nothing), its
  // stream's pixel format name, and whether its pictures are turned upright before the scale.
  const ColourTags& colour() const;
  const std::string& pixel_format() const;
  bool rotated() const;

  // Hands frames [first, first + count) scaled to width x height, in order, to `sink`
  // (only those listed in `only` when it is not empty; ascending), and returns how many
  // numbers of the run the stream held, handed over or not. Fewer than `count`: the stream
  // ended. Returns early (with what was done) once `stop` is requested or the sink says
  // Stop. An error means the decoder could not be opened. With a `planar_format` (a layout of
  // colour.hpp), frames are that layout packed instead of RGBA8; a picture that is not Y'CbCr
  // then fails.
  EngineResult<std::uint64_t> decode(std::int64_t first, std::uint64_t count, std::uint32_t width,
                                     std::uint32_t height, const std::vector<std::int64_t>& only,
                                     const FrameSink& sink, std::stop_token stop,
                                     std::string_view planar_format = {});

  // The numbers of the stream's key frames as its index lists them (read at the opening, so it
  // decodes nothing); empty without an index, or when every frame is a key frame.
  std::vector<std::int64_t> key_frames() const;

  // The number of the frame a run beginning now would get without seeking; none when unknown.
  std::optional<std::int64_t> position() const;

  struct Impl;

 private:
  explicit LibavDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  MediaProbe probe_;
};

// Decoders open in the program now (the frame cache's, whatever holds them).
std::size_t open_decoders();
// Files (opened decoders, or files opened by a probe) closed on the calling thread so far.
std::size_t decoders_closed_on_this_thread();
// Decoders closed on the calling thread from now on leave the heaps untrimmed unless they are
// the last one open (for a thread that closes what a lowered open limit lets go: a pause).
void keep_heaps_on_closes_here();
// The program's heaps trimmed by closes so far.
std::size_t heap_trims();

// Decoding threads for one decoder on a machine of `cores` cores: the desktop's software
// rasteriser takes about three, and up to three decoders run at once while playing.
int decoder_threads(unsigned cores);

}  // namespace ov_engine::video_io::detail
