// How fast a cut exports at 1280 x 720 with libx264, against one continuous clip of the same
// length and against the ffmpeg program alone doing the same decode, scale and encode.
//
// Two edits, each of 2-second shots at 24 frames a second from 1080p H.264 files:
//   - a cut of 40 shots from 40 files, each from its file's first frame (the default run);
//   - with --long, a 10-minute edit of 300 shots from 40 files of 30 seconds, each from an
//     in-point anywhere in its file (most of them mid-way between keyframes).
// For each, timed in this order on the same machine:
//   reader:      the shot readers (the next two shots' readers opened ahead), every picture
//                written to the export's encoder (the same ffmpeg libx264 writer export_cut uses);
//   ffmpeg:      the ffmpeg program alone: the concat demuxer over the same stretches of the same
//                files, scale=1280:720, the same libx264 settings;
//   graded:      the readers with every frame graded on the picture engine before the encoder,
//                and the engine's share of the time;
//   export_cut:  the agents' export of the same cut, as it stands (skipped with --no-export-cut).
// Each is run on the cut and on one clip as long as the cut; the ratios are printed beside their
// goals: a cut at most 1.10x the clip, and at most 1.20x ffmpeg alone.
//
// Then the timeline's thumbnails of a 300-clip cut over the same files (in-points drawn at
// random), made on the preview cache's worker as the desktop makes them: the time until all
// 300 are there (goal: at most 5 s) and how many ffmpeg or ffprobe processes started (goal:
// none; stand-ins first on the search path count them).
//
// Media are made with ffmpeg once, in a folder kept for later runs ($TMPDIR/orvane_bench_export_speed,
// or --media DIR). The default run takes two or three minutes on a quiet 8-core machine.
//
// --thumbnails-only skips the exports and times the thumbnails alone (of the --long edit's files
// with --long).
//
// Usage: ov_bench_export_speed [--long] [--no-export-cut] [--thumbnails-only] [--media DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/engine/video_io/shot_reader.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/scoped_env.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "../common/test_clip.hpp"

using namespace ov_core;
using namespace ov_core::model;
namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kFps = 24;
constexpr std::int64_t kShotFrames = 2 * kFps;
constexpr int kFiles = 40;
// Shots whose readers are opened while the shot before them is read.
constexpr std::size_t kShotsAhead = 2;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One shot of an edit: a stretch of a file.
struct Shot {
  fs::path file;
  std::int64_t in = 0;  // the in-point, in frames of 24 fps
  std::int64_t frames = kShotFrames;
};

struct Edit {
  std::string name;
  std::vector<Shot> shots;
  fs::path clip;  // one file as long as the edit
  std::int64_t frames() const {
    std::int64_t n = 0;
    for (const Shot& s : shots) n += s.frames;
    return n;
  }
};

bool make_file(const fs::path& path, int seconds, int keyframe_interval) {
  if (fs::exists(path)) return true;
  const fs::path part = fs::path(path).concat(".part.mp4");
  if (auto made = ov_bench::make_test_clip(part, seconds, 1920, 1080, keyframe_interval); !made.empty()) {
    std::fprintf(stderr, "making %s failed: %s\n", path.c_str(), made.c_str());
    return false;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  return !ec;
}

// The 40-shot cut: 40 two-second files, each shot from its file's first frame.
std::optional<Edit> short_cut(const fs::path& media) {
  Edit edit{"40 shots from 40 files", {}, media / "clip_80s.mp4"};
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = media / fmt::format("shot_{:02}_2s.mp4", i);
    if (!make_file(file, 2, 0)) return std::nullopt;
    edit.shots.push_back(Shot{file, 0});
  }
  if (!make_file(edit.clip, 80, 0)) return std::nullopt;
  return edit;
}

// The 10-minute edit: 300 shots from 40 files of 30 s (a keyframe every 2 s), each file used in
// turn, from an in-point drawn at random (the same every run).
std::optional<Edit> long_edit(const fs::path& media) {
  Edit edit{"10-minute edit, 300 shots from 40 files", {}, media / "clip_600s.mp4"};
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(media / fmt::format("long_{:02}_30s.mp4", i));
    if (!make_file(files.back(), 30, 48)) return std::nullopt;
  }
  std::mt19937 random(75);
  std::uniform_int_distribution<std::int64_t> in(0, 30 * kFps - kShotFrames);
  for (int i = 0; i < 300; ++i) edit.shots.push_back(Shot{files[static_cast<std::size_t>(i * 7 % kFiles)], in(random)});
  if (!make_file(edit.clip, 600, 48)) return std::nullopt;
  return edit;
}

Edit as_clip(const Edit& edit) { return Edit{"one clip as long", {Shot{edit.clip, 0, edit.frames()}}, edit.clip}; }

Clip clip_of(const Shot& shot, std::int64_t start) {
  Clip c;
  c.start_frame = start;
  c.duration_frames = shot.frames;
  c.source_in_frame = shot.in;
  return c;
}

struct Timing {
  double wall = 0.0;
  double engine = 0.0;  // in the picture engine
};

// The readers' export: each shot's frames in turn, the next shots' readers opened ahead, every
// frame (graded when asked) written to the export's encoder.
std::optional<Timing> reader_export(const Edit& edit, const fs::path& out, bool graded) {
  std::optional<ov_engine::gpu::PictureEngine> engine;
  ov_engine::GradeParams grade;
  grade.exposure = 0.3f;
  grade.contrast = 1.1f;
  grade.saturation = 1.2f;
  grade.temperature = 0.1f;
  ov_engine::gpu::ChromaKeyParams key;
  key.enabled = false;
  if (graded) {
    auto made = ov_engine::gpu::PictureEngine::new_headless();
    if (!made) {
      std::fprintf(stderr, "no picture engine: %s\n", made.error().display().c_str());
      return std::nullopt;
    }
    engine.emplace(std::move(*made));
  }
  Timing timing;
  const auto t0 = Clock::now();
  auto writer = vio::FrameWriter::start(vio::EncodeSettings{kWidth, kHeight, kFps, vio::VideoCodec::H264},
                                        std::nullopt, out);
  if (!writer) {
    std::fprintf(stderr, "encoder: %s\n", writer.error().display().c_str());
    return std::nullopt;
  }
  auto source = vio::shot_frame_source();
  std::deque<std::unique_ptr<vio::ShotReader>> readers;  // the shot being read first
  std::vector<std::int64_t> starts;
  std::int64_t start = 0;
  for (const Shot& s : edit.shots) {
    starts.push_back(start);
    start += s.frames;
  }
  std::size_t opened = 0;
  for (std::size_t i = 0; i < edit.shots.size(); ++i) {
    while (opened < edit.shots.size() && opened <= i + kShotsAhead) {
      const Clip c = clip_of(edit.shots[opened], starts[opened]);
      readers.push_back(std::make_unique<vio::ShotReader>(
          vio::ShotSpec{edit.shots[opened].file, c, c.start_frame, c.start_frame + c.duration_frames,
                        FrameRate(kFps), kWidth, kHeight},
          source));
      ++opened;
    }
    vio::ShotReader& reader = *readers.front();
    for (std::int64_t f = starts[i]; f < starts[i] + edit.shots[i].frames; ++f) {
      const vio::Rgba8Frame* frame = reader.frame(f);
      if (frame == nullptr) {
        std::fprintf(stderr, "%s gave no picture\n", edit.shots[i].file.c_str());
        return std::nullopt;
      }
      if (engine) {
        const auto e0 = Clock::now();
        auto done = engine->process_frame_rgba8(kWidth, kHeight, *frame, grade, key, 1.0f);
        timing.engine += since(e0);
        if (!done) return std::nullopt;
        if (!writer->write(*done)) return std::nullopt;
      } else if (!writer->write(*frame)) {
        return std::nullopt;
      }
    }
    readers.pop_front();
  }
  if (auto finished = writer->finish(); !finished) {
    std::fprintf(stderr, "encoder: %s\n", finished.error().display().c_str());
    return std::nullopt;
  }
  timing.wall = since(t0);
  return timing;
}

// ffmpeg alone: the concat demuxer over the same stretches, scaled and encoded as the export
// encodes (libx264, yuv420p, 24 fps).
std::optional<Timing> ffmpeg_alone(const Edit& edit, const fs::path& dir, const fs::path& out) {
  const fs::path list = dir / "concat.txt";
  {
    std::ofstream text(list);
    for (const Shot& s : edit.shots) {
      text << "file '" << s.file.string() << "'\n";
      if (s.in > 0) text << fmt::format("inpoint {:.6f}\n", static_cast<double>(s.in) / kFps);
      text << fmt::format("outpoint {:.6f}\n", static_cast<double>(s.in + s.frames) / kFps);
    }
  }
  sys::ProcessSpec spec;
  spec.program = vio::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", list.string(), "-vf",
               fmt::format("scale={}:{}", kWidth, kHeight), "-r", std::to_string(kFps)};
  for (auto& a : vio::detail::codec_args(vio::VideoCodec::H264)) spec.args.push_back(a);
  spec.args.push_back(out.string());
  const auto t0 = Clock::now();
  auto ran = sys::run(spec);
  if (!ran || !ran->success()) {
    std::fprintf(stderr, "ffmpeg alone failed: %s\n", ran ? ran->stderr_bytes.c_str() : ran.error().c_str());
    return std::nullopt;
  }
  return Timing{since(t0), 0.0};
}

// The agents' export_cut of the edit, in a project made for it (the files linked in), graded
// when asked.
std::optional<Timing> export_cut(const Edit& edit, const fs::path& dir, bool graded) {
  const fs::path root = dir / fmt::format("proj_{}", graded ? "graded" : "plain");
  std::error_code ec;
  fs::remove_all(root, ec);
  {
    auto engine = ProjectEngine::init(root, "Export speed", std::nullopt);
    if (!engine) {
      std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
      return std::nullopt;
    }
    auto& store = engine->store();
    const Timeline timeline = store.list_timelines()->front();
    const auto tracks = *store.list_tracks_for_timeline(timeline.id);
    const auto video = std::ranges::find_if(tracks, [](const Track& t) { return t.kind == TrackKind::Video; });
    std::map<std::string, ids::MediaId> added;
    auto add = [&](const fs::path& file) {
      if (auto it = added.find(file.string()); it != added.end()) return it->second;
      const std::string rel = "media/imports/" + file.filename().string();
      fs::create_directories(root / "media/imports", ec);
      fs::create_hard_link(file, root / rel, ec);
      if (ec) fs::copy_file(file, root / rel, ec);
      MediaItem item{ids::MediaId::new_id(), rel, MediaKind::Video, std::nullopt, false, CurationRating::None,
                     Actor::human(), now_utc()};
      (void)store.insert_media(item);
      added.emplace(file.string(), item.id);
      return item.id;
    };
    std::int64_t start = 0;
    for (const Shot& s : edit.shots) {
      Clip c = clip_of(s, start);
      c.id = ids::ClipId::new_id();
      c.track_id = video->id;
      c.name = "shot";
      c.source = clip_source::Media{add(s.file)};
      c.created_by = Actor::human();
      if (graded) c.grade_json = *json::parse_value(R"({"exposure":0.3,"contrast":1.1,"saturation":1.2,)"
                                                    R"("temperature":0.1,"tint":0,"lift":[0,0,0],"gamma":[1,1,1],)"
                                                    R"("gain":[1,1,1],"vignette":0})");
      (void)store.insert_clip(c);
      start += s.frames;
    }
  }
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = ov_mcp::hub::MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  auto result = hub->export_cut_headless(std::nullopt, static_cast<std::uint64_t>(edit.frames()), kWidth, kHeight);
  if (!result) {
    std::fprintf(stderr, "export_cut failed: %s\n", result.error().c_str());
    return std::nullopt;
  }
  return Timing{since(t0), 0.0};
}

void goal(const char* what, double ours, double theirs, double limit) {
  const double r = theirs > 0 ? ours / theirs : 0.0;
  std::printf("  %-44s %6.2fx  (goal: at most %.2fx) %s\n", what, r, limit, r <= limit ? "met" : "MISSED");
}

bool bench(const Edit& edit, const fs::path& work, bool with_export_cut) {
  const Edit clip = as_clip(edit);
  std::printf("\n%s: %lld frames at %ux%u, libx264\n", edit.name.c_str(), static_cast<long long>(edit.frames()),
              kWidth, kHeight);
  std::printf("  %-44s %8s\n", "", "wall_s");
  std::fflush(stdout);
  auto row = [](const std::string& what, const std::optional<Timing>& t) {
    if (t) std::printf("  %-44s %8.1f\n", what.c_str(), t->wall);
    else std::printf("  %-44s   failed\n", what.c_str());
    std::fflush(stdout);
    return t.has_value();
  };
  const auto out = work / "out.mp4";
  auto cut = reader_export(edit, out, false);
  auto one = reader_export(clip, out, false);
  auto alone_cut = ffmpeg_alone(edit, work, out);
  auto alone_clip = ffmpeg_alone(clip, work, out);
  bool ok = row("reader -> encoder: the cut", cut) & row("reader -> encoder: one clip as long", one) &
            row("ffmpeg alone: the cut (concat demuxer)", alone_cut) & row("ffmpeg alone: one clip as long", alone_clip);
  if (cut && one && alone_cut && alone_clip) {
    goal("reader: cut over clip", cut->wall, one->wall, 1.10);
    goal("reader: cut over ffmpeg alone", cut->wall, alone_cut->wall, 1.20);
    goal("reader: clip over ffmpeg alone", one->wall, alone_clip->wall, 1.20);
  }
  auto graded = reader_export(edit, out, true);
  ok &= row("reader -> picture engine (graded) -> encoder", graded);
  if (graded) {
    std::printf("  %-44s %8.1f  (%.0f%% of the graded export)\n", "  of which in the picture engine", graded->engine,
                graded->wall > 0 ? 100.0 * graded->engine / graded->wall : 0.0);
    if (cut) std::printf("  %-44s %6.2fx\n", "graded over ungraded", graded->wall / cut->wall);
  }
  if (with_export_cut) {
    auto ec_cut = export_cut(edit, work, false);
    auto ec_one = export_cut(clip, work, false);
    auto ec_graded = export_cut(edit, work, true);
    ok &= row("export_cut as it stands: the cut", ec_cut) & row("export_cut as it stands: one clip", ec_one) &
          row("export_cut as it stands: the cut graded", ec_graded);
    if (ec_cut && ec_one && alone_cut) {
      goal("export_cut: cut over clip", ec_cut->wall, ec_one->wall, 1.10);
      goal("export_cut: cut over ffmpeg alone", ec_cut->wall, alone_cut->wall, 1.20);
    }
  }
  std::error_code ec;
  fs::remove(out, ec);
  return ok;
}

// The thumbnails of 300 clips over the edit's files, each at its own in-point, made by the
// timeline's preview cache on its worker; ffmpeg and ffprobe runs are counted by stand-ins.
bool thumbnails(const Edit& edit, const fs::path& work) {
  namespace tv = ov_app::timeline_view;
  std::vector<fs::path> files;
  for (const Shot& s : edit.shots)
    if (std::ranges::find(files, s.file) == files.end()) files.push_back(s.file);
  // The files as a project's media.
  const fs::path root = work / "thumbs";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "media", ec);
  for (const fs::path& f : files) {
    fs::create_hard_link(f, root / "media" / f.filename(), ec);
    if (ec) fs::copy_file(f, root / "media" / f.filename(), ec);
  }
  const fs::path bin = work / "bin";
  const fs::path runs = work / "runs";
  fs::create_directories(bin, ec);
  fs::remove(runs, ec);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    auto real = sys::find_program(name);
    if (!real) return false;
    std::ofstream(bin / name) << "#!/bin/sh\necho " << name << " >> '" << runs.string() << "'\nexec '"
                              << real->string() << "' \"$@\"\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const char* old_path = std::getenv("PATH");
  const std::string search = bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin");
  ov_testing::ScopedEnv path("PATH", search.c_str());

  struct Ask {
    std::string rel;
    double secs;
  };
  std::vector<Ask> asks;
  std::mt19937 random(300);
  std::uniform_int_distribution<std::size_t> pick(0, files.size() - 1);
  for (int i = 0; i < 300; ++i) {
    const Shot& shot = edit.shots[static_cast<std::size_t>(i) % edit.shots.size()];
    const fs::path& file = files[pick(random)];
    asks.push_back(Ask{"media/" + file.filename().string(),
                       static_cast<double>(shot.in + i % kShotFrames) / kFps});
  }
  tv::PreviewCache cache(tv::PreviewCache::Options{.background = true, .max_thumbnails = 1024});
  ov_app::ui::MemoryTextureStore textures;
  const auto t0 = Clock::now();
  std::size_t made = 0;
  while (made < asks.size() && since(t0) < 120.0) {
    cache.begin_frame(textures);
    made = 0;
    for (const Ask& a : asks) made += cache.thumbnail(root, a.rel, a.secs) ? 1 : 0;
    if (made < asks.size()) std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const double took = since(t0);
  std::size_t started = 0;
  {
    std::ifstream noted(runs);
    for (std::string line; std::getline(noted, line);) ++started;
  }
  std::printf("\n%zu thumbnails of a %zu-clip timeline from %zu files\n", made, asks.size(), files.size());
  std::printf("  %-44s %8.1f s  (goal: at most 5.0 s) %s\n", "all made in", took, took <= 5.0 ? "met" : "MISSED");
  std::printf("  %-44s %8zu    (goal: none) %s\n", "ffmpeg or ffprobe processes started", started,
              started == 0 ? "met" : "MISSED");
  return made == asks.size();
}

}  // namespace

int main(int argc, char** argv) {
  bool long_case = false;
  bool with_export_cut = true;
  bool exports = true;
  const char* tmp = std::getenv("TMPDIR");
  fs::path media = fs::path(tmp && *tmp ? tmp : "/tmp") / "orvane_bench_export_speed";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--long") long_case = true;
    else if (a == "--no-export-cut") with_export_cut = false;
    else if (a == "--thumbnails-only") exports = false;
    else if (a == "--media" && i + 1 < argc) media = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--long] [--no-export-cut] [--thumbnails-only] [--media DIR]\n", argv[0]);
      return 2;
    }
  }
  std::error_code ec;
  fs::create_directories(media, ec);
  std::printf("media: %s (made once, kept)\n", media.c_str());
  std::fflush(stdout);
  ov_testing::TempDir work;
  auto cut = short_cut(media);
  if (!cut || (exports && !bench(*cut, work.path(), with_export_cut))) return 1;
  std::optional<Edit> edit;
  if (long_case) {
    edit = long_edit(media);
    if (!edit || (exports && !bench(*edit, work.path(), with_export_cut))) return 1;
  }
  if (!thumbnails(edit ? *edit : *cut, work.path())) return 1;
  return 0;
}
