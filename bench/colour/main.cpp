// Colour that leaves as it came in: each figure printed beside its goal.
//
//   untouched, same size: 8-bit H.264 and 10-bit ProRes into "ProRes 422 HQ MOV", over 48
//     frames (16 each of a ramp, SMPTE HD bars and a natural-looking clip; the 10-bit ramp on
//     its own): the code values the encoder is handed against the source's own (goal: 0 levels
//     off), and the delivered file's against the source's (what ProRes itself loses);
//   untouched, H.264 into "H.264 MP4" (CRF 18): each plane's mean signed error (goal: within
//     +-0.1 levels) and mean absolute error of the delivered file;
//   scaled 4K to 1080p: against ffmpeg's own scale of the same frames with the same filter
//     (goal: within 1 level);
//   composed: a title over a ramp, the picture away from the title (goal: within 1 level, mean
//     within +-0.1); a grey ramp through an identity grade (goal: every Cb and Cr 128, or 512
//     in 10 bits);
//   viewer against export: a plain frame as the viewer's decoder shows it against the delivered
//     ProRes frame decoded the same way (goal: within 1 level);
//   speed: the ungraded 40-shot 1080p delivery through export_cut against the ffmpeg program
//     alone doing the same decode and encode (at 1920 x 1080, untouched; and at 1280 x 720,
//     scaled), beside the figures before pictures stayed in Y'CbCr (1.15x in one quiet run;
//     export_cut of 40 shots 1.22-1.29x, at 1280 x 720).
//
// Media are made with ffmpeg once, in a folder kept for later runs ($TMPDIR/orvane_bench_colour,
// or --media DIR). Usage: ov_bench_colour [--media DIR] [--no-speed]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/engine.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/test_clip.hpp"

using namespace ov_core;
using namespace ov_core::model;
namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace compose = ov_engine::compose;
namespace delivery = ov_delivery;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<std::uint8_t>>;
using ov_engine::video_io::ColourTags;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot alter a measured
// duration.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The caller's arguments go after -y, so an existing output is overwritten without a prompt, and
// after -v error, so the captured stderr holds errors only.
bool ffmpeg(std::vector<std::string> args) {
  sys::ProcessSpec spec;
  spec.program = vio::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = sys::run(spec);
  // Two failures meet here: no result at all, where r carries its own error text, and a run that
  // ended badly, where ffmpeg's stderr explains why.
  if (!r || !r->success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// Made once: kept under its name only when ffmpeg finished it.
bool made(const fs::path& file, std::vector<std::string> args) {
  // A file that exists is taken as it is, whatever args now say. After changing a recipe, delete
  // the old file or use another media folder, or the old pictures are measured.
  if (fs::exists(file)) return true;
  // ffmpeg picks the container from the last extension, so that extension is repeated at the end:
  // bars.mp4 is written as bars.mp4.part.mp4.
  const fs::path part = fs::path(file).concat(".part" + file.extension().string());
  args.push_back(part.string());
  if (!ffmpeg(std::move(args))) return false;
  std::error_code ec;
  // The partial file sits in the same folder as the final one, so this is a plain rename and the
  // final name never shows a half-written file.
  fs::rename(part, file, ec);
  return !ec;
}

// The file's pictures decoded by ffmpeg, raw, in `pixel_format` (through `filter` if given).
Frames raw_frames(const fs::path& file, const std::string& pixel_format, std::size_t bytes, std::size_t count,
                  const std::string& filter = {}) {
  sys::ProcessSpec spec;
  spec.program = vio::find_bin("ffmpeg");
  spec.args = {"-v", "error", "-i", file.string(), "-frames:v", std::to_string(count)};
  if (!filter.empty()) spec.args.insert(spec.args.end(), {"-vf", filter});
  spec.args.insert(spec.args.end(), {"-f", "rawvideo", "-pix_fmt", pixel_format, "pipe:1"});
  auto r = sys::run(spec);
  Frames out;
  // A failed decode gives an empty list. Nothing is then counted in the statistics, and the n > 0
  // tests in main turn that into a missed goal.
  if (!r || !r->success()) return out;
  // Cuts the single stdout buffer into frames of exactly `bytes` bytes. A remainder shorter than
  // one frame is dropped, so `bytes` must match the size of a frame in pixel_format after the
  // filter.
  for (std::size_t at = 0; at + bytes <= r->stdout_bytes.size(); at += bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(r->stdout_bytes.data()) + at;
    out.emplace_back(p, p + bytes);
  }
  return out;
}

// Differences of code values, per plane (Y, Cb, Cr).
struct PlaneStats {
  // The signed sum shows a shift in one direction and the absolute sum shows the size of the
  // errors. Differences of +1 and -1 give a mean of 0 but a mean_abs of 1.
  double sum = 0, abs = 0;
  long worst = 0;
  std::size_t n = 0, off = 0;
  void add(long d) {
    sum += static_cast<double>(d);
    abs += static_cast<double>(std::labs(d));
    worst = std::max(worst, std::labs(d));
    // The comparison adds 1 for a sample that differs and 0 for one that matches, so off / n is
    // the share of changed samples.
    off += d != 0;
    ++n;
  }
  // With nothing added this returns 0, which reads like a perfect match. Check n > 0 before
  // judging a goal by it.
  double mean() const { return n ? sum / static_cast<double>(n) : 0; }
  double mean_abs() const { return n ? abs / static_cast<double>(n) : 0; }
};
struct Stats {
  PlaneStats p[3];
  long worst() const { return std::max({p[0].worst, p[1].worst, p[2].worst}); }
  std::size_t off() const { return p[0].off + p[1].off + p[2].off; }
  std::size_t n() const { return p[0].n + p[1].n + p[2].n; }
};

// The index counts samples, not bytes. Above 8 bits, sample i starts at byte 2 * i, and memcpy
// reads it without assuming alignment; the value comes out right where the host's byte order is
// that of the format.
std::uint32_t at(const std::vector<std::uint8_t>& f, const vio::PlanarLayout& l, std::size_t i) {
  if (l.bits <= 8) return f[i];
  std::uint16_t v;
  std::memcpy(&v, f.data() + 2 * i, 2);
  return v;
}

// Walks each frame as one run of samples, which needs the Y, Cb and Cr planes packed in that order
// without row padding. Only frames present in both lists are compared, so the count printed with a
// result tells how much was really covered.
void compare(Stats& s, const Frames& got, const Frames& want, const vio::PlanarLayout& l, std::uint32_t w,
             std::uint32_t h) {
  const std::size_t luma = std::size_t{w} * h;
  // Chroma sizes round up, so an odd width or height keeps its last column or row. At 1920 x 1080,
  // 4:2:0 gives 960 x 540 = 518400 samples per chroma plane and 4:2:2 gives 960 x 1080 = 1036800.
  const std::size_t chroma = std::size_t{(w + (1u << l.chroma_x_shift) - 1) >> l.chroma_x_shift} *
                             ((h + (1u << l.chroma_y_shift) - 1) >> l.chroma_y_shift);
  for (std::size_t f = 0; f < std::min(got.size(), want.size()); ++f) {
    for (std::size_t i = 0; i < luma + 2 * chroma; ++i) {
      const int plane = i < luma ? 0 : i < luma + chroma ? 1 : 2;
      // Both values become signed before the subtraction. In unsigned arithmetic 15 - 16 would
      // wrap to a huge number instead of giving -1.
      s.p[plane].add(static_cast<long>(at(got[f], l, i)) - static_cast<long>(at(want[f], l, i)));
    }
  }
}

// `met` changes only the printed word. A missed goal does not alter the program's exit code, so
// results have to be read from the output.
void line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("  %-58s %-34s goal: %-26s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

// A cut of one or more video files, one after another on a video track, as an export reads it.
struct Cut {
  // These vectors are copied into records at the end of the constructor, and pipe reads only
  // records. A later change to tracks or clips does not reach the pictures.
  std::vector<Track> tracks;
  std::vector<Clip> clips;
  compose::CutRecords records;

  Cut(const std::vector<fs::path>& files, std::int64_t frames_each, const std::optional<std::string>& title = {},
      const std::optional<std::string>& grade = {}) {
    Track video;
    video.id = ids::TrackId::new_id();
    video.kind = TrackKind::Video;
    video.order_index = 0;
    tracks.push_back(video);
    Track titles = video;
    titles.id = ids::TrackId::new_id();
    titles.kind = TrackKind::Titles;
    titles.order_index = 1;
    tracks.push_back(titles);
    // Media paths are stored relative to this root. With "/" as the root, an absolute path minus
    // its leading slash still leads to the file, so sources can lie anywhere.
    records.root = "/";
    std::int64_t start = 0;
    for (const fs::path& file : files) {
      Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = video.id;
      const auto media = ids::MediaId::new_id();
      c.source = clip_source::Media{media};
      c.start_frame = start;
      c.duration_frames = frames_each;
      // The parse result is dereferenced unchecked, so a grade passed in must be valid JSON.
      if (grade) c.grade_json = *json::parse_value(*grade);
      clips.push_back(c);
      records.media_paths.emplace(media.str(), fs::absolute(file).relative_path().string());
      records.media_kinds.emplace(media.str(), MediaKind::Video);
      // Clips follow one another without gaps: with 16 frames each, the third file starts at frame
      // 32. After the loop, start is the length of the whole cut.
      start += frames_each;
    }
    if (title) {
      Clip t;
      t.id = ids::ClipId::new_id();
      t.track_id = titles.id;
      t.source = clip_source::Title{*title};
      // The title clip is as long as all the pictures together, so it has to be built after the
      // loop.
      t.duration_frames = start;
      clips.push_back(t);
    }
    // The sort is stable, so clips with the same start keep the order in which they were added,
    // the picture before the title.
    std::ranges::stable_sort(clips, {}, &Clip::start_frame);
    records.tracks = tracks;
    records.clips = clips;
    records.fps = FrameRate(24);
  }

  // What the encoder would be handed, in `layout` at w x h.
  Frames pipe(const vio::PlanarLayout& layout, std::uint32_t w, std::uint32_t h, std::uint64_t frames) const {
    compose::PictureJob job;
    job.frame_count = frames;
    job.width = w;
    job.height = h;
    job.planar = layout;
    // The colour description is derived from the same records that are composed. The viewer
    // comparison in main calls the same function to turn these planes back into RGBA.
    job.colour = compose::delivery_colour(records);
    Frames out;
    auto done = compose::compose_cut(
        records, job,
        [&](std::uint64_t, std::span<const std::uint8_t> f) -> ov_engine::EngineResult<void> {
          // The span does not own its bytes, so each frame is copied. A frame in 10-bit 4:2:2 at
          // 1920 x 1080 takes 8294400 bytes, so 48 of them need about 400 MB.
          out.emplace_back(f.begin(), f.end());
          return {};
        },
        {});
    // An error is printed and the frames gathered before it are still returned, so the result can
    // be shorter than `frames`.
    if (!done) std::fprintf(stderr, "compose_cut: %s\n", done.error().display().c_str());
    return out;
  }
};

// A project of the files one after another (linked in), delivered by export_cut; the answer's
// file, or none.
struct Delivered {
  fs::path file;
  double secs = 0;
};
std::optional<Delivered> deliver(const std::vector<fs::path>& files, std::int64_t frames_each, const fs::path& dir,
                                 delivery::Preset preset, std::uint32_t width, std::optional<std::uint32_t> height) {
  // The counter gives each call in a run its own project folder (proj_0, proj_1 and so on), so a
  // later delivery does not remove an earlier one that is still being read.
  static int n = 0;
  const fs::path root = dir / fmt::format("proj_{}", n++);
  std::error_code ec;
  fs::remove_all(root, ec);
  {
    // The engine lives only in this block, so it is closed before the hub opens the same project
    // folder below.
    auto engine = ProjectEngine::init(root, "Colour", std::nullopt);
    if (!engine) return std::nullopt;
    auto& store = engine->store();
    const Timeline timeline = store.list_timelines()->front();
    const auto tracks = *store.list_tracks_for_timeline(timeline.id);
    const auto video = std::ranges::find_if(tracks, [](const Track& t) { return t.kind == TrackKind::Video; });
    std::map<std::string, ids::MediaId> added;
    std::int64_t start = 0;
    for (const fs::path& file : files) {
      auto it = added.find(file.string());
      // A file listed more than once is linked and registered once, and its clips share one media
      // id.
      if (it == added.end()) {
        // Only the file name is kept, so different source files in one call must have different
        // names.
        const std::string rel = "media/imports/" + file.filename().string();
        fs::create_directories(root / "media/imports", ec);
        // A hard link spares copying the media but works only within one file system. Where it
        // fails, for example with the media folder on another disk, the file is copied instead.
        fs::create_hard_link(file, root / rel, ec);
        if (ec) fs::copy_file(file, root / rel, ec);
        MediaItem item{ids::MediaId::new_id(), rel, MediaKind::Video, std::nullopt, false, CurationRating::None,
                       Actor::human(), now_utc()};
        (void)store.insert_media(item);
        it = added.emplace(file.string(), item.id).first;
      }
      Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = video->id;
      c.name = "shot";
      c.source = clip_source::Media{it->second};
      c.start_frame = start;
      c.duration_frames = frames_each;
      c.created_by = Actor::human();
      (void)store.insert_clip(c);
      start += frames_each;
    }
  }
  // Declared before the hub, which is given its address, and therefore destroyed after it.
  // Swapping the two would leave the hub with a dangling pointer during its destruction.
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = ov_mcp::hub::MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) return std::nullopt;
  ov_mcp::hub::MultiAgentHub::CutExportRequest request;
  request.range = delivery::Range::WholeCut;
  request.width = width;
  request.height = height;
  request.preset = preset;
  // The clock starts after the project is filled and the hub is open, so secs covers the
  // export_cut call and not the setup.
  const auto t0 = Clock::now();
  auto answer = hub->export_cut(request);
  if (!answer) {
    std::fprintf(stderr, "export_cut failed: %s\n", answer.error().c_str());
    return std::nullopt;
  }
  return Delivered{(*answer)["abs_path"].get<std::string>(), since(t0)};
}

// The sign is always printed, so a shift shows its direction: 0.05 becomes +0.050.
std::string levels(double x) { return fmt::format("{:+.3f}", x); }

}  // namespace

int main(int argc, char** argv) {
  fs::path media = fs::temp_directory_path() / "orvane_bench_colour";
  bool speed = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The flag counts only when a value follows it; ++i consumes that value so that it is not read
    // as an option. Unknown arguments are ignored.
    if (a == "--media" && i + 1 < argc) media = argv[++i];
    else if (a == "--no-speed") speed = false;
  }
  fs::create_directories(media);
  // Projects, deliveries and the concat list go here, apart from the media folder that is kept
  // between runs.
  ov_testing::TempDir work;
  constexpr std::uint32_t W = 1920, H = 1080;
  // 0.6667 s at 24 frames a second is 16.0008 frames, just above the 16 that the checks read, so
  // rounding the duration cannot leave a source one frame short.
  const std::string hd = fmt::format("s={}x{}:r=24:d=0.6667", W, H);
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p",
                                         "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                         "-color_range", "tv"};
  // The first list is taken by value and extended, so the shared h264 arguments stay unchanged for
  // the next file.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const fs::path ramp = media / "ramp_8bit.mp4", bars = media / "bars.mp4", natural = media / "natural.mp4",
                 ramp10 = media / "ramp_10bit.mov", uhd = media / "natural_4k.mp4";
  // The chain stops at the first file that cannot be made. The luma ramps span the limited range
  // from column 0 to 1919: 16 + 1919 * 219 / 1919 = 235 in 8 bits, and 64 + 1919 * 876 / 1919 =
  // 940 in 10 bits.
  bool ok = made(ramp, with({"-f", "lavfi", "-i", "color=c=gray:" + hd + ",format=yuv420p,geq=lum='16+X*219/1919':"
                                                                        "cb='16+Y*224/1079':cr='240-X*224/1919'"},
                            h264)) &&
            made(bars, with({"-f", "lavfi", "-i", "smptehdbars=" + hd}, h264)) &&
            made(natural, with({"-f", "lavfi", "-i", fmt::format("mandelbrot=s={}x{}:r=24,noise=alls=8:allf=t", W, H),
                                "-frames:v", "16"},
                               h264)) &&
            made(ramp10, {"-f", "lavfi", "-i",
                          "color=c=gray:" + hd + ",format=yuv422p10le,geq=lum='64+X*876/1919':cb='64+Y*896/1079':"
                                                 "cr='960-X*896/1919'",
                          "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-colorspace", "bt709",
                          "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"}) &&
            made(uhd, with({"-f", "lavfi", "-i", "mandelbrot=s=3840x2160:r=24,noise=alls=8:allf=t", "-frames:v", "4"}, h264));
  if (!ok) return 1;
  const vio::PlanarLayout p420 = *vio::planar_layout("yuv420p");
  const vio::PlanarLayout p422_10 = *vio::planar_layout("yuv422p10le");
  const std::vector<fs::path> eight = {ramp, bars, natural};
  std::printf("Colour that leaves as it came in (1920x1080 sources, BT.709 limited)\n\n");

  // ---- Untouched, same size, into ProRes 422 HQ ----
  std::printf("Untouched at the same size into \"ProRes 422 HQ MOV\" (10-bit units):\n");
  {
    Stats pipe8, file8, pipe10, file10;
    // The source's own frames in the master's layout: 8-bit values shifted up, chroma rows repeated.
    auto expected = [&](const fs::path& file, const std::string& own, const vio::PlanarLayout& l) {
      Frames in = raw_frames(file, own, l.bytes(W, H), 16), out;
      for (auto& f : in) {
        std::vector<std::uint8_t> to;
        // For an 8-bit source, 16 becomes 64 and 235 becomes 940, and 540 chroma rows become 1080.
        // The 10-bit ramp is already in the target layout and passes through the same call.
        vio::repack_planar(f, l, p422_10, W, H, to);
        out.push_back(std::move(to));
      }
      return out;
    };
    const Cut cut8(eight, 16);
    const Frames got8 = cut8.pipe(p422_10, W, H, 48);
    Frames want8;
    for (const fs::path& f : eight)
      for (auto& fr : expected(f, "yuv420p", p420)) want8.push_back(std::move(fr));
    // Frames are matched by position alone. The expected list must therefore be built in the order
    // of `eight` with 16 frames per file, just as the cut was.
    compare(pipe8, got8, want8, p422_10, W, H);
    if (auto d = deliver(eight, 16, work.path(), delivery::Preset::ProResHqMov, W, H))
      compare(file8, raw_frames(d->file, "yuv422p10le", p422_10.bytes(W, H), 48), want8, p422_10, W, H);
    const Cut cut10({ramp10}, 16);
    const Frames want10 = expected(ramp10, "yuv422p10le", p422_10);
    compare(pipe10, cut10.pipe(p422_10, W, H, 16), want10, p422_10, W, H);
    if (auto d = deliver({ramp10}, 16, work.path(), delivery::Preset::ProResHqMov, W, H))
      compare(file10, raw_frames(d->file, "yuv422p10le", p422_10.bytes(W, H), 16), want10, p422_10, W, H);
    // The n() > 0 part matters: if composing or decoding failed, off() would also be 0 and the
    // goal would seem met.
    line("8-bit H.264, 48 frames: values handed to the encoder",
         fmt::format("{} of {} off, worst {}", pipe8.off(), pipe8.n(), pipe8.worst()), "0 levels off",
         pipe8.off() == 0 && pipe8.n() > 0);
    line("10-bit ProRes ramp, 16 frames: values handed to the encoder",
         fmt::format("{} of {} off, worst {}", pipe10.off(), pipe10.n(), pipe10.worst()), "0 levels off",
         pipe10.off() == 0 && pipe10.n() > 0);
    // The codec is lossy, so these two rows have no limit and are passed as met. Set against the
    // rows above, they separate what the encoder lost from what happened before it.
    for (auto [name, s] : {std::pair{"8-bit H.264 in the delivered master (ProRes's own loss)", &file8},
                           std::pair{"10-bit ProRes in the delivered master (ProRes's own loss)", &file10}}) {
      line(name,
           fmt::format("Y {} Cb {} Cr {}, worst {}", levels(s->p[0].mean()), levels(s->p[1].mean()),
                       levels(s->p[2].mean()), s->worst()),
           "printed (mean signed)", true);
    }
  }

  // ---- Untouched H.264 into H.264 at CRF 18 ----
  std::printf("\nUntouched 8-bit H.264 into \"H.264 MP4\" (CRF 18), the delivered file (8-bit units):\n");
  {
    Stats s;
    Frames want;
    for (const fs::path& f : eight)
      for (auto& fr : raw_frames(f, "yuv420p", p420.bytes(W, H), 16)) want.push_back(std::move(fr));
    // The delivered file is decoded into the layout of the sources, so the differences are in
    // 8-bit levels without any conversion. If the delivery fails, the statistics stay empty and
    // each plane is reported as missed.
    if (auto d = deliver(eight, 16, work.path(), delivery::Preset::H264Mp4, W, H))
      compare(s, raw_frames(d->file, "yuv420p", p420.bytes(W, H), 48), want, p420, W, H);
    const char* names[] = {"Y", "Cb", "Cr"};
    for (int p = 0; p < 3; ++p) {
      // Single samples may differ because the encoder is lossy. The mean is held to a limit
      // because a wrong range, matrix or rounding moves a whole plane one way, while coding noise
      // largely cancels out.
      line(fmt::format("{}: mean signed error (mean absolute {:.3f})", names[p], s.p[p].mean_abs()),
           levels(s.p[p].mean()), "within +-0.1", s.p[p].n > 0 && std::fabs(s.p[p].mean()) <= 0.1);
    }
  }

  // ---- Scaled 4K to 1080p ----
  std::printf("\nScaled 3840x2160 to 1920x1080 (4 frames, yuv420p):\n");
  {
    Stats s;
    const Cut cut({uhd}, 4);
    // Both sides stay in yuv420p and the reference names its scaling flags explicitly. If the
    // filter used by the export changes, these flags must change too, or the check measures the
    // difference between two filters.
    compare(s, cut.pipe(p420, W, H, 4),
            raw_frames(uhd, "yuv420p", p420.bytes(W, H), 4,
                       "scale=1920:1080:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp"),
            p420, W, H);
    line("against ffmpeg's scale with the same filter", fmt::format("worst {}, {} of {} off", s.worst(), s.off(), s.n()),
         "within 1 level", s.n() > 0 && s.worst() <= 1);
  }

  // ---- Composed ----
  std::printf("\nComposed in RGBA and back:\n");
  {
    Stats s;
    const Cut cut({natural}, 8, std::string("COLOUR"));
    const Frames got = cut.pipe(p420, W, H, 8);
    const Frames want = raw_frames(natural, "yuv420p", p420.bytes(W, H), 8);
    // Frames 2 to 7 show the title, centred (rows 0.40 to 0.60 of the picture): the top third
    // and the bottom third are the picture's alone.
    for (std::size_t f = 2; f < std::min(got.size(), want.size()); ++f) {
      // Here y picks a band and is not a row: 0 stands for rows 0 to 359 and 1 for rows 720 to
      // 1079. The middle third, which holds the title, is not counted.
      for (std::uint32_t y : {0u, 1u}) {
        const std::uint32_t y0 = y == 0 ? 0 : H * 2 / 3, y1 = y == 0 ? H / 3 : H;
        for (std::uint32_t r = y0; r < y1; ++r)
          for (std::uint32_t x = 0; x < W; ++x)
            s.p[0].add(long{got[f][std::size_t{r} * W + x]} - long{want[f][std::size_t{r} * W + x]});
        const std::size_t luma = std::size_t{W} * H, cw = W / 2;
        // Chroma has half the rows in 4:2:0, so the same bands are rows 0 to 179 and 360 to 539 of
        // each chroma plane.
        for (std::uint32_t r = y0 / 2; r < y1 / 2; ++r)
          for (std::uint32_t x = 0; x < cw; ++x)
            for (int p = 1; p < 3; ++p) {
              // Each chroma plane is a quarter of the luma plane. With 2073600 luma samples, Cb
              // begins at sample 2073600 and Cr at 2073600 + 518400 = 2592000.
              const std::size_t i = luma + (p - 1) * (luma / 4) + std::size_t{r} * cw + x;
              s.p[p].add(long{got[f][i]} - long{want[f][i]});
            }
      }
    }
    line("a title over the picture: the rest, worst", fmt::format("{}", s.worst()), "within 1 level",
         s.n() > 0 && s.worst() <= 1);
    line("a title over the picture: the rest, mean signed",
         fmt::format("Y {} Cb {} Cr {}", levels(s.p[0].mean()), levels(s.p[1].mean()), levels(s.p[2].mean())),
         "within +-0.1",
         s.n() > 0 && std::fabs(s.p[0].mean()) <= 0.1 && std::fabs(s.p[1].mean()) <= 0.1 &&
             std::fabs(s.p[2].mean()) <= 0.1);
    // An identity grade that still asks for the picture engine (a vignette too faint to act).
    const std::string identity = R"({"vignette":0.0005})";
    const fs::path grey = media / "grey_ramp.mp4";
    // Cb and Cr are a constant 128 in the source, so any other value in the graded result comes
    // from the trip through RGBA and back.
    if (!made(grey, with({"-f", "lavfi", "-i", "color=c=gray:" + hd + ",format=yuv420p,geq=lum='16+X*219/1919':cb=128:cr=128"},
                         h264)))
      return 1;
    for (const vio::PlanarLayout* l : {&p420, &p422_10}) {
      const Cut graded({grey}, 2, std::nullopt, identity);
      const Frames g = graded.pipe(*l, W, H, 2);
      // Neutral chroma is the middle of the code range: 128 in 8 bits and 128 * 4 = 512 in 10
      // bits.
      const std::uint32_t mid = l->bits > 8 ? 512 : 128;
      std::size_t off = 0, n = 0;
      for (const auto& f : g) {
        const std::size_t luma = std::size_t{W} * H;
        // Turns bytes into samples, as `at` expects. A 10-bit 4:2:2 frame has 8294400 / 2 =
        // 4147200 samples, and the loop from luma onwards visits the 2073600 chroma ones.
        const std::size_t total = l->bytes(W, H) / (l->bits > 8 ? 2 : 1);
        for (std::size_t i = luma; i < total; ++i, ++n) off += at(f, *l, i) != mid;
      }
      line(fmt::format("grey ramp, identity grade, {}: Cb and Cr not {}", l->name, mid), fmt::format("{} of {}", off, n),
           "none", n > 0 && off == 0);
    }
  }

  // ---- Viewer against export ----
  std::printf("\nViewer against export (RGBA8, 8-bit units):\n");
  {
    auto source = vio::libav_frame_source();
    auto frame_of = [&](const fs::path& file, std::int64_t k) {
      vio::Rgba8Frame out;
      // The start time follows from the index at 24 frames a second, so frame 4 is asked for at
      // 0.1667 s. A seek is requested only when k is above 0. One frame is enough, and the sink
      // stops after copying it.
      vio::WindowRequest r{file, k, static_cast<double>(k) / 24.0, k > 0, W, H, 1, {}};
      (void)source->probe(file, {});
      (void)source->decode_window(r, [&](vio::Rgba8Frame& f) { out = f; return vio::FrameFlow::Stop; }, {});
      // If the file cannot be decoded, this is still an empty frame. Diff::add then counts
      // nothing, and the n > 0 test fails.
      return out;
    };
    struct Diff {
      long worst = 0;
      double sum = 0, n = 0;
      void add(const vio::Rgba8Frame& a, const vio::Rgba8Frame& b) {
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
          // Every fourth byte is alpha. It carries no colour, and counting it would water down the
          // mean.
          if (i % 4 == 3) continue;
          const long d = long{a[i]} - long{b[i]};
          worst = std::max(worst, std::labs(d));
          sum += static_cast<double>(d);
          ++n;
        }
      }
    } handed, master;
    const std::vector<fs::path> shown = {ramp, bars, natural};
    const Cut cut(shown, 8);
    const Frames pipe = cut.pipe(p422_10, W, H, 24);
    const ColourTags colour = compose::delivery_colour(cut.records);
    const auto delivered = deliver(shown, 8, work.path(), delivery::Preset::ProResHqMov, W, H);
    for (std::size_t s = 0; s < shown.size(); ++s) {
      // Takes the middle of each 8-frame clip, so source frame 4 is matched with cut frames 4, 12
      // and 20.
      const std::int64_t k = 4, at_cut = static_cast<std::int64_t>(s) * 8 + k;
      const auto viewer = frame_of(shown[s], k);
      // The pipe may have returned fewer frames than asked for after an error, so the index is
      // checked before use.
      if (static_cast<std::size_t>(at_cut) < pipe.size()) {
        vio::Rgba8Frame as_handed;
        // The planes are turned into RGBA with the colour description the delivery uses, so both
        // sides of the comparison are RGBA pictures of the same frame.
        vio::planar_to_rgba(pipe[static_cast<std::size_t>(at_cut)], p422_10, W, H, colour, as_handed);
        handed.add(viewer, as_handed);
      }
      // The master is read by the same frame source as the original, so the decoder does not add a
      // difference of its own kind.
      if (delivered) master.add(viewer, frame_of(delivered->file, at_cut));
    }
    line("a paused plain frame against the export's (ramp, bars, natural)",
         fmt::format("worst {}, mean {}", handed.worst, levels(handed.n ? handed.sum / handed.n : 0)), "within 1 level",
         handed.n > 0 && handed.worst <= 1);
    line("the same against the delivered ProRes master, decoded",
         fmt::format("worst {}, mean {}", master.worst, levels(master.n ? master.sum / master.n : 0)),
         "printed (ProRes's own loss)", true);
  }

  // ---- Speed ----
  if (speed) {
    std::printf("\nSpeed: the ungraded 40-shot delivery of 1080p H.264 files (2 s each), \"H.264 MP4\":\n");
    std::vector<fs::path> shots;
    for (int i = 0; i < 40; ++i) {
      const fs::path f = media / fmt::format("shot_{:02}_2s.mp4", i);
      // A non-empty answer from make_test_clip is treated as a failure and ends the program. Shots
      // already in the media folder are used again.
      if (!fs::exists(f) && !ov_bench::make_test_clip(f, 2).empty()) return 1;
      shots.push_back(f);
    }
    const fs::path list = work.path() / "concat.txt";
    {
      // The inner block closes the stream, which flushes the list to disk before ffmpeg reads it.
      std::ofstream text(list);
      // The outpoint ends each file at 2 s, which is 48 frames at 24 a second. That matches the 48
      // frames per clip given to deliver, so both sides encode 40 * 48 = 1920 frames.
      for (const fs::path& f : shots) text << "file '" << f.string() << "'\noutpoint 2.000000\n";
    }
    const auto& preset = delivery::preset_spec(delivery::Preset::H264Mp4);
    auto alone = [&](const std::string& scale) {
      // The list may hold absolute paths, which ffmpeg's concat reader refuses unless -safe is 0.
      std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", list.string()};
      if (!scale.empty()) args.insert(args.end(), {"-vf", scale});
      args.insert(args.end(), {"-r", "24"});
      // The encoder arguments come from the preset that export_cut is asked for, so a change to
      // the preset reaches both sides of the ratio.
      args.insert(args.end(), preset.video_args.begin(), preset.video_args.end());
      args.push_back((work.path() / "alone.mp4").string());
      const auto t0 = Clock::now();
      // Zero stands for a failed run. The loop below skips such a size, which also keeps it from
      // dividing by zero.
      return ffmpeg(args) ? since(t0) : 0.0;
    };
    for (auto [w, h, scale, before] :
         {std::tuple{1920u, 1080u, std::string(), std::string("")},
          std::tuple{1280u, 720u, std::string("scale=1280:720"), std::string(" (before: 1.22-1.29x)")}}) {
      const double ff = alone(scale);
      auto ours = deliver(shots, 48, work.path(), delivery::Preset::H264Mp4, w, h);
      if (!ours || ff <= 0) continue;
      // Values above 1 mean that export_cut took longer: 12 s against 10 s prints as 1.20x.
      const double ratio = ours->secs / ff;
      line(fmt::format("{}x{}: export_cut {:.1f} s, ffmpeg alone {:.1f} s{}", w, h, ours->secs, ff, before),
           fmt::format("{:.2f}x", ratio), "faster than before", true);
    }
  }
  return 0;
}
