// Speed of the run decoder against ffmpeg alone. A 5-second 1920x1080 H.264 clip (made here
// by ffmpeg's test source; --seconds sets another length) is decoded to fitted RGBA8 frames
// at 1920x1080 and 960x540 by:
//   ffmpeg   the very same ffmpeg command line writing into a pipe of the system's default
//            size, read and thrown away 1 MiB at a time: the cost of the program alone;
//   stream   stream_video_frames_fit_rgba8 with a sink that keeps nothing;
//   run      decode_video_frames_fit_rgba8, which holds the whole clip in memory.
// Runs are interleaved (ffmpeg, stream, run, then the next round in a rotated order) after one
// warm-up round, so load on the machine falls on all three alike. Times are medians with the
// minimum and the 90th percentile; ratios are ours over ffmpeg's median time (below 1.25x is
// 0.8x of ffmpeg's speed or better). Peak memory is the growth of the resident set during
// one run, for the stream with nothing kept, the stream keeping a 96-frame window (what the
// frame cache holds) and the whole run. The last line is the headline ratio: the worse of the
// two sizes for the streaming decoder, the form that playback and exports go through.
//
// On a virtual machine a fresh page can cost tens of microseconds to fault in, and the whole
// run's frames are all fresh pages (2 GB at 1080p). --keep-freed-memory makes malloc keep
// freed memory in the process (as bench/picture's option does), so that later runs reuse
// pages and the whole run's figure shows the decoder rather than the page faults.
//
// Five seconds (120 frames) keep the 15 interleaved rounds of both sizes to a few minutes on a
// busy machine while still holding more frames than the 96-frame window.
//
// The viewer's frames: the in-program source (libav_frame_source, one decoder per file) against
// the ffmpeg program with the very arguments the former viewer source ran ("-vf scale=W:H", raw
// RGBA to a pipe), both decoding the whole clip at 960x540 and at 1920x1080, interleaved the same
// way; then a seek into the middle of a group of pictures (keyframes every 2 s), the time to the
// frame asked for, for each. The goal: the program at least as fast as ffmpeg (its time at most
// 1.00x ffmpeg's), printed beside it.
//
//   ov_bench_decode [--runs N] [--seconds S] [--keep-freed-memory] [clip.mp4]
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/ffmpeg_source.hpp"
#include "../common/figures.hpp"
#include "../common/memory.hpp"
#include "../common/test_clip.hpp"

namespace vio = ov_engine::video_io;
namespace sys = ov_core::sys;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes ffmpeg writes for the clip, read as fast as one plain reader can.
std::uint64_t ffmpeg_alone(const std::filesystem::path& clip, std::uint32_t w, std::uint32_t h) {
  sys::ProcessSpec spec;
  spec.program = vio::find_bin("ffmpeg");
  spec.args = vio::detail::decode_run_args(clip, w, h, 24);
  spec.capture_stderr = false;
  auto child = sys::Child::spawn(spec);
  if (!child) {
    std::fprintf(stderr, "cannot start ffmpeg: %s\n", child.error().c_str());
    std::exit(1);
  }
  static std::vector<std::byte> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    auto n = child->read_stdout(buffer);
    if (!n || *n == 0) break;
    total += *n;
    if (*n < buffer.size()) break;
  }
  (void)child->wait();
  return total;
}

[[noreturn]] void fail(const ov_engine::EngineError& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  sys::ignore_sigpipe();
  int runs = 15;
  int clip_seconds = 5;
  std::filesystem::path clip;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep-freed-memory") {
      mallopt(M_MMAP_THRESHOLD, 256 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      continue;
    }
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      clip_seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      clip = arg;
    }
  }
  ov_testing::TempDir dir;
  if (clip.empty()) {
    clip = dir / "clip_1080p.mp4";
    if (std::string err = ov_bench::make_test_clip(clip, clip_seconds); !err.empty()) {
      std::fprintf(stderr, "cannot make the clip: %s\n", err.c_str());
      return 1;
    }
  }

  auto probe = vio::probe_media(clip);
  if (!probe) fail(probe.error());
  const auto max_frames = static_cast<std::uint64_t>(probe->frame_count);
  const double fps = probe->rate ? probe->rate->fps() : 0.0;
  fmt::print("clip: {}x{}, {} fps, {:.2f} s, {} frames; {} interleaved runs after one warm-up round\n",
             probe->width, probe->height, fps, probe->duration_secs, probe->frame_count, runs);

  struct Target {
    std::uint32_t width, height;
  };
  double headline = 0;
  for (Target t : {Target{1920, 1080}, Target{960, 540}}) {
    const std::size_t frame_len = std::size_t{t.width} * t.height * 4;
    std::uint64_t frames_seen = 0;
    auto run_ffmpeg = [&] { frames_seen = ffmpeg_alone(clip, t.width, t.height) / frame_len; };
    auto run_stream = [&] {
      auto n = vio::stream_video_frames_fit_rgba8(clip, t.width, t.height, 24, max_frames,
                                                  [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; });
      if (!n) fail(n.error());
      frames_seen = *n;
    };
    auto run_whole = [&] {
      auto frames = vio::decode_video_frames_fit_rgba8(clip, t.width, t.height, 24, max_frames);
      if (!frames) fail(frames.error());
      frames_seen = frames->size();
    };
    const std::vector<std::pair<const char*, std::function<void()>>> forms = {
        {"ffmpeg", run_ffmpeg}, {"stream", run_stream}, {"run", run_whole}};
    std::vector<std::vector<double>> times(forms.size());
    std::vector<std::uint64_t> counts(forms.size());
    for (int round = -1; round < runs; ++round) {
      for (std::size_t k = 0; k < forms.size(); ++k) {
        std::size_t which = (k + static_cast<std::size_t>(std::max(round, 0))) % forms.size();
        auto start = Clock::now();
        forms[which].second();
        double secs = seconds_since(start);
        counts[which] = frames_seen;
        if (round >= 0) times[which].push_back(secs);
      }
    }
    fmt::print("\n{}x{} RGBA8 ({:.1f} MB a frame):\n", t.width, t.height, static_cast<double>(frame_len) / 1e6);
    const ov_bench::Summary peer = ov_bench::summarize(times[0]);
    for (std::size_t k = 0; k < forms.size(); ++k) {
      ov_bench::Summary s = ov_bench::summarize(times[k]);
      std::string ratio = k == 0 ? std::string("") : fmt::format(", {:.2f}x ffmpeg's time", s.median / peer.median);
      fmt::print("  {:<7} {} frames: median {:.3f} s ({:.1f} frames/s), min {:.3f} s, p90 {:.3f} s{}\n",
                 forms[k].first, counts[k], s.median, static_cast<double>(counts[k]) / s.median, s.min, s.p90,
                 ratio);
    }
    headline = std::max(headline, ov_bench::summarize(times[1]).median / peer.median);

    // Peak memory of one run of each form, as growth of the resident set.
    auto peak_growth = [](const std::function<void()>& body) {
      ov_bench::reset_peak_resident_set();
      long before = ov_bench::resident_set().now;
      body();
      return static_cast<double>(ov_bench::resident_set().peak - before) / 1e6;
    };
    double stream_peak = peak_growth(run_stream);
    double window_peak = peak_growth([&] {
      std::deque<vio::Rgba8Frame> window;
      auto n = vio::stream_video_frames_fit_rgba8(clip, t.width, t.height, 24, max_frames, [&](vio::Rgba8Frame& f) {
        window.push_back(std::move(f));
        if (window.size() > 96) window.pop_front();
        return vio::FrameFlow::Continue;
      });
      if (!n) fail(n.error());
    });
    double whole_peak = peak_growth(run_whole);
    fmt::print("  peak memory growth: stream {:.0f} MB, stream keeping 96 frames {:.0f} MB (96 frames are {:.0f} MB), "
               "run {:.0f} MB\n",
               stream_peak, window_peak, 96.0 * static_cast<double>(frame_len) / 1e6, whole_peak);
  }
  fmt::print("\nratio: {:.2f}x\n", headline);

  // ---- The viewer's source: in the program against the ffmpeg program ----
  ov_testing::TempDir seek_dir;
  const std::filesystem::path gop_clip = seek_dir / "clip_2s_keyframes.mp4";
  if (std::string err = ov_bench::make_test_clip(gop_clip, clip_seconds, 1920, 1080, 48); !err.empty()) {
    std::fprintf(stderr, "cannot make the clip: %s\n", err.c_str());
    return 1;
  }
  fmt::print("\nViewer frames (the cache's source), {} frames of 1920x1080 H.264, keyframes every 2 s:\n",
             probe->frame_count);
  double worst = 0;
  for (Target t : {Target{960, 540}, Target{1920, 1080}}) {
    auto program = vio::libav_frame_source();
    auto child = ov_bench::ffmpeg_frame_source();
    auto whole = [&](vio::FrameSource& source, std::int64_t first, std::uint64_t count) {
      vio::WindowRequest request{gop_clip, first, static_cast<double>(first) / 24.0, first > 0, t.width, t.height,
                                 count, {}};
      std::uint64_t n = 0;
      auto given = source.decode_window(request, [&](vio::Rgba8Frame&) {
        ++n;
        return vio::FrameFlow::Continue;
      }, {});
      if (!given) fail(given.error());
      return n;
    };
    std::vector<double> ours_t, theirs_t;
    std::uint64_t ours_n = 0, theirs_n = 0;
    for (int round = -1; round < runs; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool ours_first = (k + std::max(round, 0)) % 2 == 0;
        auto start = Clock::now();
        if (ours_first) {
          ours_n = whole(*program, 0, max_frames);
          if (round >= 0) ours_t.push_back(seconds_since(start));
        } else {
          theirs_n = whole(*child, 0, max_frames);
          if (round >= 0) theirs_t.push_back(seconds_since(start));
        }
      }
    }
    const ov_bench::Summary o = ov_bench::summarize(ours_t);
    const ov_bench::Summary c = ov_bench::summarize(theirs_t);
    const double ratio = o.median / c.median;
    worst = std::max(worst, ratio);
    fmt::print("  {}x{}: program {} frames median {:.3f} s ({:.1f} frames/s); ffmpeg {} frames median {:.3f} s "
               "({:.1f} frames/s); program {:.2f}x ffmpeg's time (goal: at most 1.00x)\n",
               t.width, t.height, ours_n, o.median, static_cast<double>(ours_n) / o.median, theirs_n, c.median,
               static_cast<double>(theirs_n) / c.median, ratio);

    // A seek: the time to the frame asked for, 70 frames into a 2-s group (each from a fresh
    // source for ffmpeg, as every seek started a process; from a decoder standing elsewhere in
    // the file for the program).
    std::vector<double> ours_seek, theirs_seek;
    const std::int64_t target = std::min<std::int64_t>(max_frames - 1, 48 + 22);
    for (int round = 0; round < std::max(runs / 3, 3); ++round) {
      (void)whole(*program, 0, 2);  // the decoder stands at the file's start
      auto start = Clock::now();
      (void)whole(*program, target, 1);
      ours_seek.push_back(seconds_since(start) * 1000.0);
      start = Clock::now();
      (void)whole(*child, target, 1);
      theirs_seek.push_back(seconds_since(start) * 1000.0);
    }
    fmt::print("  {}x{} seek to frame {}: program median {:.0f} ms (max {:.0f}); ffmpeg median {:.0f} ms (max {:.0f})\n",
               t.width, t.height, target, ov_bench::summarize(ours_seek).median,
               *std::ranges::max_element(ours_seek), ov_bench::summarize(theirs_seek).median,
               *std::ranges::max_element(theirs_seek));
  }
  fmt::print("\nviewer source ratio: {:.2f}x ffmpeg's time (goal: at most 1.00x)\n", worst);
  return 0;
}
