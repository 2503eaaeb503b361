// Deliveries on a render farm, through a Slurm cluster of the bench's own on this host, each
// figure beside its goal:
//   --exact     a 2-minute mixed cut (1080p25 H.264, 4K 29.97 HEVC and 1080p25 ProRes shots, a
//               grade, a title, a dissolve, a music bed) in 7 segments against the one-machine
//               delivery: ProRes and DNxHR frame for frame, H.264 frame count, each segment's
//               first and last frame, a clean decode; the sound identical in all three
//   --overhead  the 10-minute edit of 300 shots (bench/export_speed --long's media) in 8 segments
//               on one 8-core node against the one-machine delivery in the same run (goal at most
//               1.15x); each segment's time; then, on paper, the time on 4, 16 and 64 such nodes,
//               and for a 2-hour cut of the same shots
//   --faults    a segment's process killed, a node lost and back (slurmd and its steps killed,
//               slurmd started again), a segment that always fails (goal: the delivery fails
//               within 10 s of its second failure)
//   --window    the desktop program in a real window (a private Xvfb when no display is set)
//               while a farm delivery runs on this host, with the real Slurm and with a stand-in
//               scheduler that takes a second for each look at the farm: ` (fill a panel) and
//               Space (play, stop) sent in turn through XTest every 300 ms, from the key to the
//               end of the frame that answers it (goal: within 100 ms), and the longest frame;
//               the load beside them, the farm's nodes sharing this host's cores
// With none, all four. --minutes M shortens the overhead's edit. Needs root, slurm-wlm, munge,
// ffmpeg and a GPU (Mesa's software rasteriser will do). Print the machine's load beside it:
// the overhead is only meaningful on a quiet machine.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/test_clip.hpp"
#include "../common/xvfb.hpp"
#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/slurm_cluster.hpp"
#include "ov/testing/temp_dir.hpp"
// X's headers define words (None, Status, True) that other headers use: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;
namespace cmd = ov_core::commands::cmd;
namespace delivery = ov_delivery;
namespace farm = ov_delivery::farm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Steady clock, so a change of the host's time while a delivery runs cannot bend a measurement.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages. If the file can't
// be read the strings stay empty and the text is just the word and blanks.
std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// A program that cannot be started ends the whole bench here. One that starts and then fails comes
// back as a normal result, so callers that care must look at success() or at its stderr.
sys::ProcessResult tool(const std::string& program, std::vector<std::string> args) {
  sys::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto r = sys::run(spec);
  if (!r) {
    std::fprintf(stderr, "%s failed to start: %s\n", program.c_str(), r.error().c_str());
    std::exit(1);
  }
  return *r;
}

// Makes a media file once and reuses it on later runs. The arguments are the input and encoder
// options; the quiet flags go in front and the output path goes last, which is the order ffmpeg
// needs.
bool ffmpeg_make(const fs::path& path, std::vector<std::string> args) {
  if (fs::exists(path)) return true;
  // Written under a second name and renamed at the end, so an interrupted encode is not taken for
  // finished media by the exists() test above. The extension is repeated (x.mp4 becomes
  // x.mp4.part.mp4) because ffmpeg chooses the container by it.
  const fs::path part = fs::path(path).concat(".part" + path.extension().string());
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  args.push_back(part.string());
  auto r = tool("ffmpeg", std::move(args));
  if (!r.success()) {
    std::fprintf(stderr, "making %s failed: %s\n", path.c_str(), r.stderr_bytes.c_str());
    return false;
  }
  fs::rename(part, path);
  return true;
}

// One hash for each decoded video frame, in order. ffmpeg's framemd5 lines are comma separated
// with the hash last, and its header lines start with #. Keeping just the last field leaves
// timestamps and sizes out, so two files compare by picture alone.
std::vector<std::string> frame_md5s(const fs::path& file) {
  auto r = tool("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream lines(r.stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

// Hashes the decoded sound as one stream, so differences in how the container packs it do not
// count. The text is ffmpeg's whole output line, meant for comparing with another such line.
std::string sound_md5(const fs::path& file) {
  return tool("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "md5", "-"}).stdout_bytes;
}

// Decodes to 8-bit grey, one byte a pixel, and cuts the bytes into frames. The size must be width
// times height of the delivered picture: 1280 x 720 gives 921,600. A wrong size would cut frames
// at the wrong places, and a short remainder at the end is dropped. The whole decoded video is
// held in memory.
std::vector<std::string> grey_frames(const fs::path& file, std::size_t size) {
  auto r = tool("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"});
  std::vector<std::string> out;
  for (std::size_t at = 0; at + size <= r.stdout_bytes.size(); at += size) out.push_back(r.stdout_bytes.substr(at, size));
  return out;
}

// Average distance between two grey frames, from 0 to 255: bytes {10, 20} against {12, 20} give (2
// + 0) / 2 = 1.0. Frames that are empty or of different sizes get 255, the largest distance, so
// they fail whatever limit the caller sets.
double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0.0;
  // Through uint8_t first, because char may be signed: without it 0xFF would be read as -1 and lie
  // 1 away from 0 instead of 255.
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

// Runs one editing command as the agent "bench" and gives the id of what it made, or an empty
// string when the reply has no id. A refused command ends the bench, since measuring a half-built
// cut would mean nothing.
std::string run(MultiAgentHub& hub, ov_core::commands::Command c) {
  auto r = hub.execute_agent_command("bench", std::move(c));
  if (!r) {
    std::fprintf(stderr, "command failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return r->data.contains("id") ? r->data["id"].get<std::string>() : std::string();
}

// The first track of the kind. The reference points into the caller's vector, which must outlive
// it; the callers keep the list in a local for as long as they add clips.
const Track& track(const std::vector<Track>& tracks, TrackKind kind) {
  for (const Track& t : tracks)
    if (t.kind == kind) return t;
  std::fprintf(stderr, "no track of that kind\n");
  std::exit(1);
}

// A fresh project in a temporary folder, which also takes the deliveries made from it. It holds no
// open hub: each step calls open() for its own and lets it go at the end of a scope, so the
// project is reopened from disk for the export and again for the farm delivery.
struct Project {
  ov_testing::TempDir dir;
  fs::path root;
  Project() {
    root = dir.path() / "proj";
    if (auto made = ProjectEngine::init(root, "Farm Bench", std::nullopt); !made) {
      std::fprintf(stderr, "%s\n", made.error().display().c_str());
      std::exit(1);
    }
  }
  MultiAgentHub open() const {
    auto hub = MultiAgentHub::open(root, dir.path() / "official_recipes");
    if (!hub) {
      std::fprintf(stderr, "%s\n", hub.error().display().c_str());
      std::exit(1);
    }
    return std::move(*hub);
  }
};

// The same request serves the one-machine export and the farm, so the two differ in nothing but
// where they are rendered. The frame limit is the largest uint64, which leaves the cut whole, and
// loudness is off.
MultiAgentHub::CutExportRequest request(delivery::Preset preset, uint32_t width, fs::path out) {
  return {.timeline_id = std::nullopt,
          .range = delivery::Range::WholeCut,
          .max_frames = UINT64_MAX,
          .width = width,
          .height = std::nullopt,
          .preset = preset,
          .loudness = delivery::Loudness::Off,
          .destination = std::move(out)};
}

// What one farm delivery came to: its last state, its ticket and its times. total_secs starts at
// the same moment as submit_secs and includes it, so the two must not be added.
struct FarmOutcome {
  farm::DeliveryState last;
  farm::Ticket ticket;
  double submit_secs = 0.0;  // freezing the job and mixing the sound
  double total_secs = 0.0;
  std::optional<double> failed_at;  // seconds from the start to the delivery's failure being known
};

// Submits the project's whole cut to Slurm and blocks until the watch ends, in success or in
// failure; the caller must read last.phase. A submission that is refused ends the bench. The
// on_state callback gets the delivery's states during the watch, which is where faults() does its
// damage.
FarmOutcome deliver_on_farm(const Project& p, delivery::Preset preset, uint32_t width, const fs::path& out,
                            uint32_t segments, uint32_t cpus,
                            const std::function<void(const farm::DeliveryState&)>& on_state = {}) {
  FarmOutcome o;
  auto manager = farm::slurm_manager();
  const auto t0 = Clock::now();
  farm::FarmRequest fr;
  fr.segments = segments;
  fr.cpus_per_segment = cpus;
  {
    // The hub lives for the submission alone and is gone before the watch begins; the ticket is
    // all the watch needs from it. Opening it falls inside the measured time, as it does for the
    // one-machine exports.
    auto hub = p.open();
    auto ticket = hub.deliver_on_farm(request(preset, width, out), fr, *manager);
    if (!ticket) {
      std::fprintf(stderr, "farm delivery: %s\n", ticket.error().c_str());
      std::exit(1);
    }
    o.ticket = *ticket;
  }
  o.submit_secs = since(t0);
  o.last = farm::watch_delivery(o.ticket, *manager, on_state, {}, std::chrono::milliseconds(250));
  o.total_secs = since(t0);
  return o;
}

// Each job's run on the cluster, from its job completion log: name -> (job id, seconds).
std::vector<std::pair<std::string, double>> job_times(const ov_testing::SlurmCluster& cluster, std::string_view name) {
  // Each log line is a row of Key=Value words. A line counts when its job name contains the wanted
  // text and its state is COMPLETED, so runs that were killed or failed are left out. No log file
  // gives an empty list.
  std::vector<std::pair<std::string, double>> out;
  std::ifstream f(cluster.folder() / "log" / "jobcomp.txt");
  for (std::string line; std::getline(f, line);) {
    std::map<std::string, std::string> kv;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (auto eq = w.find('='); eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    if (kv["Name"].find(name) == std::string::npos || kv["JobState"] != "COMPLETED") continue;
    // Reads both stamps as UTC, whatever zone they were written in: just their difference is used.
    // A start at 10:00:05 and an end at 10:00:47 give 42 seconds.
    auto t = [](const std::string& s) {
      std::tm tm{};
      std::istringstream in(s);
      in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
      return static_cast<double>(timegm(&tm));
    };
    out.emplace_back(kv["JobId"], t(kv["EndTime"]) - t(kv["StartTime"]));
  }
  return out;
}

// Prints and nothing more: a "NO" here does not fail the bench. What should count towards the exit
// code has to go into the caller's own flag as well.
void verdict(const char* what, bool ok, const std::string& goal) {
  std::printf("  %-58s %-6s (goal: %s)\n", what, ok ? "yes" : "NO", goal.c_str());
}

// ---- Exact ----

bool exact(const fs::path& media) {
  // The three sources differ in codec, size and frame rate, so the segments have to decode, scale
  // and conform as well as cut. All of them must exist before the project is built, as importing
  // takes their paths.
  std::printf("\n== Exact: a 2-minute mixed cut in 7 segments against one machine ==\n");
  const fs::path h264 = media / "mixed_h264_1080p25.mp4";
  const fs::path hevc = media / "mixed_hevc_2160p2997.mp4";
  const fs::path prores = media / "mixed_prores_1080p25.mov";
  if (!ffmpeg_make(h264, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=30", "-c:v", "libx264",
                          "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"}) ||
      !ffmpeg_make(hevc, {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30000/1001:duration=12", "-c:v", "libx265",
                          "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"}) ||
      !ffmpeg_make(prores, {"-f", "lavfi", "-i", "smptehdbars=size=1920x1080:rate=25:duration=12", "-c:v", "prores_ks",
                            "-profile:v", "0"}))
    return false;
  Project p;
  {
    auto hub = p.open();
    const Timeline tl = hub.engine().lock()->store().list_timelines()->front();
    // Kept by value, because track() hands out references into this list for the rest of the
    // block.
    const auto tracks = *hub.engine().lock()->store().list_tracks_for_timeline(tl.id);
    const std::string files[] = {
        run(hub, cmd::ImportMedia{h264.string(), MediaKind::Video, std::nullopt}),
        run(hub, cmd::ImportMedia{hevc.string(), MediaKind::Video, std::nullopt}),
        run(hub, cmd::ImportMedia{prores.string(), MediaKind::Video, std::nullopt}),
    };
    // Whole frames a second, with the division guarded against a zero denominator. A fractional
    // rate is cut down: 30000/1001 would give 29. Shot lengths and positions below are multiples
    // of it.
    const int64_t fps = tl.fps_num / std::max<uint32_t>(tl.fps_den, 1);
    const int64_t shot = 4 * fps;
    const int64_t frames = 120 * fps;
    std::vector<std::string> clips;
    // Thirty shots of 4 seconds laid end to end, taking the three files in turn. The in-point
    // moves 13 frames a shot and wraps at 6 seconds, so a shot ends less than 10 seconds into its
    // source and stays inside the 12-second files, with room left for the dissolve.
    for (int64_t start = 0, i = 0; start < frames; start += shot, ++i) {
      clips.push_back(run(hub, cmd::AddClip{track(tracks, TrackKind::Video).id, "shot",
                                            clip_source::Media{ids::MediaId(files[i % 3])}, start, shot,
                                            (i * 13) % (6 * fps), 1.0}));
      // Every third shot, the HEVC one, is graded.
      if (i % 3 == 1)
        run(hub, cmd::SetClipGrade{ids::ClipId(clips.back()), json::Value{{"exposure", 0.3}, {"saturation", 1.2}}});
    }
    // Clips 2 and 3 are neighbours, a ProRes shot and an H.264 one, meeting 12 seconds in. The
    // 24-frame dissolve is centred on that cut, so it needs material from both sources at once.
    run(hub, cmd::AddTransition{ids::ClipId(clips[2]), ids::ClipId(clips[3]), std::nullopt, 24,
                                TransitionAlignment::Center});
    // The title lasts 5 seconds and the shots 4, so it crosses the first cut and lies over two
    // different sources.
    run(hub, cmd::AddClip{track(tracks, TrackKind::Titles).id, "title", clip_source::Title{"THE FARM"}, 0, 5 * fps, 0, 1.0});
    run(hub, cmd::AddClip{track(tracks, TrackKind::Music).id, "bed", clip_source::Title{"sfx:bed"}, 0, frames, 0, 1.0});
  }
  // The H.264 check further down cuts its grey frames at 1280 x 720; a change of width here has to
  // be made there too.
  const uint32_t width = 1280;
  bool all = true;
  // ProRes and DNxHR code each frame by itself, so splitting the cut must leave every decoded
  // frame the same. H.264 predicts frames from one another, so encoding in pieces changes the
  // decoded pixels a little and it needs a looser test.
  for (delivery::Preset preset : {delivery::Preset::ProResHqMov, delivery::Preset::DnxhrHqMov, delivery::Preset::H264Mp4}) {
    const auto& spec = delivery::preset_spec(preset);
    const fs::path here = p.dir.path() / fmt::format("here.{}", spec.extension);
    const fs::path there = p.dir.path() / fmt::format("farm.{}", spec.extension);
    // Started before the project is opened, to match how deliver_on_farm() counts its own time.
    auto t0 = Clock::now();
    {
      auto hub = p.open();
      if (auto r = hub.export_cut(request(preset, width, here)); !r) {
        std::fprintf(stderr, "export: %s\n", r.error().c_str());
        return false;
      }
    }
    const double here_secs = since(t0);
    const FarmOutcome o = deliver_on_farm(p, preset, width, there, 7, 2);
    std::printf("%s: one machine %.1f s, farm %.1f s (%s)\n", std::string(spec.name).c_str(), here_secs, o.total_secs,
                load_text().c_str());
    // One failed preset fails the bench but does not stop it: the remaining presets are still
    // tried, and the comparisons, which need the finished file, are skipped for this one.
    if (o.last.phase != farm::Phase::Done) {
      std::printf("  the farm delivery ended %s: %s\n", std::string(farm::phase_name(o.last.phase)).c_str(),
                  o.last.message.c_str());
      all = false;
      continue;
    }
    // Comparing the two lists as a whole checks the number and order of the frames along with
    // their content.
    const auto a = frame_md5s(there);
    const auto b = frame_md5s(here);
    const bool sound = sound_md5(there) == sound_md5(here);
    if (preset != delivery::Preset::H264Mp4) {
      verdict("every decoded frame identical", a == b && !a.empty(), "identical");
      all = all && a == b;
    } else {
      const auto ga = grey_frames(there, std::size_t{1280} * 720);
      const auto gb = grey_frames(here, std::size_t{1280} * 720);
      verdict(fmt::format("frame count {} (the cut's {})", ga.size(), o.ticket.frames).c_str(),
              ga.size() == o.ticket.frames, "exactly the cut's");
      double worst = 0.0;
      // Segment joints are where a lost, doubled or shifted frame would show. The 7 must match the
      // segment count given to deliver_on_farm() above, or the frames looked at would not be the
      // joints. A segment starting at 412 with 411 frames is checked at 412 and 822.
      for (const auto& [first, count] : farm::split_frames(o.ticket.frames, 7)) {
        // A frame missing from either file is passed over here; the exact frame count, tested
        // separately, is what catches a short delivery.
        for (uint64_t f : {first, first + count - 1})
          if (f < ga.size() && f < gb.size()) worst = std::max(worst, mean_difference(ga[f], gb[f]));
      }
      verdict(fmt::format("segments' first and last frames: worst mean difference {:.2f}", worst).c_str(), worst < 3.0,
              "the cut's frame (< 3 of 255, the encoder's own loss)");
      // Decodes the joined file from end to end and throws the pictures away. At this log level
      // ffmpeg writes nothing but errors, so an empty stderr means that the stream decoded without
      // complaint.
      const auto errors = tool("ffmpeg", {"-hide_banner", "-v", "error", "-i", there.string(), "-f", "null", "-"});
      verdict("plays through with no error", errors.success() && errors.stderr_bytes.empty(), "no error");
      all = all && ga.size() == o.ticket.frames && worst < 3.0;
    }
    verdict("the sound identical", sound, "identical");
    all = all && sound;
  }
  return all;
}

// ---- Overhead and the paper scale-up ----

bool overhead(const fs::path& media, int minutes, ov_testing::SlurmCluster& cluster) {
  std::printf("\n== Overhead: a %d-minute edit of %d shots, 8 segments on one 8-core node ==\n", minutes, minutes * 30);
  // The shots are spread over 40 separate files, so the edit opens many sources rather than
  // reading one again and again.
  constexpr int kFiles = 40;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(media / fmt::format("long_{:02}_30s.mp4", i));
    if (!fs::exists(files.back())) {
      // As in ffmpeg_make(), the clip gets its final name by a rename once it is complete, so a
      // broken run does not leave a short file to be reused.
      const fs::path part = fs::path(files.back()).concat(".part.mp4");
      if (auto made = ov_bench::make_test_clip(part, 30, 1920, 1080, 48); !made.empty()) {
        std::fprintf(stderr, "%s\n", made.c_str());
        return false;
      }
      fs::rename(part, files.back());
    }
  }
  Project p;
  {
    auto hub = p.open();
    const Timeline tl = hub.engine().lock()->store().list_timelines()->front();
    const auto tracks = *hub.engine().lock()->store().list_tracks_for_timeline(tl.id);
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(run(hub, cmd::ImportMedia{f.string(), MediaKind::Video, std::nullopt}));
    // A fixed seed, so runs built with the same standard library cut the same edit and their times
    // can be compared.
    std::mt19937 random(75);
    // Both ends are included. The latest in-point is 720 - 48 = 672, so a 48-frame shot still ends
    // exactly at the 720th frame of a 30-second, 24 fps source.
    std::uniform_int_distribution<int64_t> in(0, 30 * 24 - 48);
    // Thirty shots of 48 frames make a minute at 24 fps: 10 minutes are 300 shots, 14,400 frames.
    // Stepping by 7 through 40 files, which share no factor, visits all 40 (0, 7, 14, 21, 28, 35,
    // 2, ...) before one returns, so neighbouring shots come from different files.
    for (int i = 0; i < minutes * 30; ++i)
      run(hub, cmd::AddClip{track(tracks, TrackKind::Video).id, "shot",
                            clip_source::Media{ids::MediaId(ids[static_cast<std::size_t>(i * 7 % kFiles)])}, i * 48, 48,
                            in(random), 1.0});
  }
  const fs::path here = p.dir.path() / "here.mp4";
  std::printf("before: %s\n", load_text().c_str());
  auto t0 = Clock::now();
  {
    auto hub = p.open();
    if (auto r = hub.export_cut(request(delivery::Preset::H264Mp4, 1280, here)); !r) {
      std::fprintf(stderr, "export: %s\n", r.error().c_str());
      return false;
    }
  }
  // Covers opening the project and the whole export, the same span that total_secs covers for the
  // farm, so their ratio compares like with like.
  const double one = since(t0);
  // Eight segments of one CPU each, to fill the single 8-CPU node that main() starts for this
  // measurement.
  const FarmOutcome o = deliver_on_farm(p, delivery::Preset::H264Mp4, 1280, p.dir.path() / "farm.mp4", 8, 1);
  if (o.last.phase != farm::Phase::Done) {
    std::printf("the farm delivery ended %s: %s\n", std::string(farm::phase_name(o.last.phase)).c_str(),
                o.last.message.c_str());
    return false;
  }
  std::printf("after: %s\n", load_text().c_str());
  const double ratio = o.total_secs / one;
  std::printf("one machine: %.1f s; farm: %.1f s (freezing the job and the sound %.1f s)\n", one, o.total_secs,
              o.submit_secs);
  verdict(fmt::format("farm / one machine: {:.2f}x", ratio).c_str(), ratio <= 1.15, "at most 1.15x");
  // The times are found by job name in the cluster's whole log, so they are right as long as this
  // cluster has run no other delivery. main() gives this function a cluster of its own.
  const auto segments = job_times(cluster, "orvane-segments");
  const auto joins = job_times(cluster, "orvane-join");
  double longest = 0.0, work = 0.0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::printf("  segment %zu (job %s): %.0f s\n", i, segments[i].first.c_str(), segments[i].second);
    longest = std::max(longest, segments[i].second);
    // Sums the slot time of all the segments, whether or not they ran side by side; the projection
    // below needs the work done, not the time that passed.
    work += segments[i].second;
  }
  const double join = joins.empty() ? 0.0 : joins.back().second;
  std::printf("  join: %.0f s (the job completion log counts whole seconds)\n", join);

  // On paper: the same work spread over N nodes of 8 slots, one segment a slot, as Slurm places
  // them (every slot busy at once); the sound is mixed once before, the join after, each
  // growing with the cut's length.
  const double frames = static_cast<double>(o.ticket.frames);
  // Eight segments of 45 s over 14,400 frames are 360 / 14,400 = 0.025 slot-seconds a frame.
  const double per_frame = work / frames;  // seconds of one slot a frame
  const double sound = o.submit_secs;
  std::printf("\nOn paper (from the measured %.4f slot-seconds a frame, sound %.1f s, join %.0f s):\n", per_frame,
              sound, join);
  // The second scale stretches the measured cut to 120 minutes: a 10-minute edit gives 12, so
  // 14,400 frames become 172,800, and a 5-minute one gives 24.
  for (double scale : {1.0, 12.0 * 10.0 / minutes}) {
    const double cut_frames = frames * scale;
    std::printf("  %s (%.0f frames):\n", scale == 1.0 ? "this cut" : "a 2-hour cut of the same shots", cut_frames);
    for (int nodes : {1, 4, 16, 64}) {
      const double slots = nodes * 8.0;
      // The fullest slot decides when the segments are done, hence the rounding up: 14,400 frames
      // on 4 nodes are 450 a slot, about 11 s at 0.025, while on 64 nodes 28.125 becomes 29.
      const double segment = per_frame * std::ceil(cut_frames / slots);
      // Sound and join grow with the length of the cut but are not divided by the nodes. They are
      // the floor that more nodes cannot get under.
      const double total = sound * scale + segment + join * scale;
      std::printf("    %2d nodes, %4.0f segments: %7.1f s (sound %.1f + segments %.1f + join %.1f)\n", nodes, slots,
                  total, sound * scale, segment, join * scale);
    }
  }
  (void)longest;
  return ratio <= 1.15;
}

// ---- Faults ----

std::optional<int> renderer_pid(ov_testing::SlurmCluster& cluster) {
  // The name alone is not enough, as other processes of the same program may be running; the
  // arguments tell a segment's renderer from them. Linux separates the arguments in cmdline with
  // NUL bytes, which std::string keeps and find() reads past. A process that has just ended gives
  // an empty text and is skipped.
  for (int pid : cluster.processes_named("orvane")) {
    std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("render-segment") != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool faults(const fs::path& media, ov_testing::SlurmCluster& cluster) {
  std::printf("\n== Faults (2 nodes) ==\n");
  const fs::path h264 = media / "mixed_h264_1080p25.mp4";
  if (!ffmpeg_make(h264, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=30", "-c:v", "libx264",
                          "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"}))
    return false;
  // One project serves all three faults: a graded 20-second shot (480 frames at 24 fps) with a
  // music bed, delivered in 4 segments.
  Project p;
  {
    auto hub = p.open();
    const Timeline tl = hub.engine().lock()->store().list_timelines()->front();
    const auto tracks = *hub.engine().lock()->store().list_tracks_for_timeline(tl.id);
    const std::string file = run(hub, cmd::ImportMedia{h264.string(), MediaKind::Video, std::nullopt});
    const std::string clip = run(hub, cmd::AddClip{track(tracks, TrackKind::Video).id, "shot",
                                                   clip_source::Media{ids::MediaId(file)}, 0, 20 * 24, 0, 1.0});
    run(hub, cmd::SetClipGrade{ids::ClipId(clip), json::Value{{"exposure", 0.3}}});
    run(hub, cmd::AddClip{track(tracks, TrackKind::Music).id, "bed", clip_source::Title{"sfx:bed"}, 0, 20 * 24, 0, 1.0});
  }
  const fs::path here = p.dir.path() / "here.mov";
  {
    auto hub = p.open();
    if (auto r = hub.export_cut(request(delivery::Preset::ProResHqMov, 640, here)); !r) return false;
  }
  // The undisturbed one-machine delivery is the reference. ProRes codes each frame on its own, so
  // a delivery that recovered properly must match it hash for hash, whichever segment was rendered
  // twice.
  const auto expected = frame_md5s(here);
  bool all = true;

  // A segment's process killed mid-render.
  {
    // Doubles as the flag that the fault has happened, so that one process is killed although the
    // callback is called many times.
    std::optional<int> killed;
    const FarmOutcome o = deliver_on_farm(p, delivery::Preset::ProResHqMov, 640, p.dir.path() / "killed.mov", 4, 2,
                                          [&](const farm::DeliveryState& st) {
                                            // Waits for the first finished frames, so that the
                                            // kill lands in a running render and not in the queue.
                                            // If no renderer is found at that moment, a later
                                            // state tries again.
                                            if (killed || st.frames_done == 0) return;
                                            if (auto pid = renderer_pid(cluster)) {
                                              ::kill(*pid, SIGKILL);
                                              killed = pid;
                                            }
                                          });
    // The kill must really have taken place: a delivery that ended before it could be disturbed
    // proves nothing and counts as a failure.
    const bool ok = killed && o.last.phase == farm::Phase::Done && frame_md5s(p.dir.path() / "killed.mov") == expected;
    verdict(fmt::format("process killed: completes, exact, run again ({:.1f} s)", o.total_secs).c_str(), ok,
            "completes, exact");
    all = all && ok;
  }
  // A node lost (slurmd and its steps killed) and started again.
  {
    bool lost = false;
    const FarmOutcome o = deliver_on_farm(p, delivery::Preset::ProResHqMov, 640, p.dir.path() / "lost.mov", 4, 2,
                                          [&](const farm::DeliveryState& st) {
                                            // The same once-only guard as above: the node goes
                                            // down after the first frames are reported, and comes
                                            // back at once within the same callback.
                                            if (lost || st.frames_done == 0) return;
                                            cluster.kill_node(0);
                                            (void)cluster.start_node(0);
                                            lost = true;
                                          });
    // Passes if the node was taken down, the delivery still finished, and its frames equal the
    // reference; a segment left out or joined twice would change the list of hashes.
    const bool ok = lost && o.last.phase == farm::Phase::Done && frame_md5s(p.dir.path() / "lost.mov") == expected;
    verdict(fmt::format("slurmd stopped and started again: completes, exact ({:.1f} s)", o.total_secs).c_str(), ok,
            "completes, exact");
    all = all && ok;
  }
  // A segment that always fails: how soon after its second failure the delivery says so.
  {
    const fs::path wrapper = p.dir.path() / "failing-orvane";
    // Asked for before OV_ORVANE_PROGRAM is set to the wrapper. Asked afterwards, it could name
    // the wrapper itself, which would then exec itself without end.
    auto program = farm::node_program();
    {
      // The inner scope closes the stream, so the script is complete and no longer open for
      // writing when a node runs it.
      std::ofstream w(wrapper);
      // The script looks at all its arguments joined by spaces. A render-segment call with index 1
      // prints a word and exits with 3; everything else is handed unchanged to the real program.
      // The pattern ends in a star, so index 10 would match as well: keep to 10 segments or fewer,
      // as the 4 used here, if just one is to fail.
      w << "#!/bin/sh\ncase \"$*\" in *render-segment*--index\\ 1*) echo broken; exit 3;; esac\nexec '"
        << program.value_or("orvane").string() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("OV_ORVANE_PROGRAM", wrapper.c_str(), 1);
    // The variable has to stay set for the whole delivery and is removed straight after, so that
    // later measurements in this process use the real program again.
    const FarmOutcome o = deliver_on_farm(p, delivery::Preset::ProResHqMov, 640, p.dir.path() / "failed.mov", 4, 2);
    ::unsetenv("OV_ORVANE_PROGRAM");
    const fs::path record = fs::path(o.ticket.job_folder) / "failed" / "seg_0001.json";
    // Stays negative when no failure record is found, which the test below treats as a failure of
    // the check.
    double after = -1.0;
    struct stat st {};
    if (::stat(record.c_str(), &st) == 0) {
      // The record's modification time stands for the moment of the second failure. It is
      // wall-clock time, so it is compared with system_clock and not with the steady Clock used
      // elsewhere: written at 1000.2 and seen at 1003.7 gives 3.5 s.
      const double recorded = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      const double ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The watcher ended just now; how long before that the record was written.
      after = ended - recorded;
    }
    // Both parts matter: the delivery must give up in time, and its message must name the segment
    // that the wrapper broke.
    const bool ok = o.last.phase == farm::Phase::Failed && after >= 0.0 && after <= 10.0 &&
                    o.last.message.find("Segment 1 failed twice") != std::string::npos;
    verdict(fmt::format("always failing: failed {:.1f} s after its second failure", after).c_str(), ok,
            "within 10 s, naming the segment, node and log");
    // Prints the message's first line. With no line break in it find() gives npos, and substr()
    // then takes the whole text.
    std::printf("    message: %s\n", o.last.message.substr(0, o.last.message.find('\n')).c_str());
    all = all && ok;
  }
  return all;
}

// ---- The window while the farm renders ----

// The real Slurm manager, each look at the farm a second late, as a busy scheduler answers.
class SlowManager final : public farm::RenderManager {
 public:
  SlowManager() : real_(farm::slurm_manager()) {}
  std::string_view name() const override { return real_->name(); }
  std::expected<std::string, std::string> submit(const farm::JobSpec& spec) override { return real_->submit(spec); }
  std::expected<std::vector<farm::TaskState>, std::string> states(const std::string& job) override {
    // Blocks whichever thread asks. A look made from the window's own thread would therefore hold
    // up a frame by a full second, ten times the 100 ms goal, and show in the key times.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return real_->states(job);
  }
  std::expected<void, std::string> cancel(std::span<const std::string> jobs) override { return real_->cancel(jobs); }
  std::expected<void, std::string> set_after_ok(const std::string& job, std::span<const std::string> after) override {
    return real_->set_after_ok(job, after);
  }
  std::string this_node() const override { return real_->this_node(); }
  std::string this_partition() const override { return real_->this_partition(); }

 private:
  std::unique_ptr<farm::RenderManager> real_;
};

// Runs the whole desktop program on this thread, once with each manager, and sends it real key
// events while its delivery is on the farm. The window is drawn by the same loop that waits for
// the answers, so a time covers everything between the key and the finished frame.
bool window_keys(const fs::path& media) {
  std::printf("\n== The window while the farm renders ==\n");
  const fs::path clip = media / "window_1080p_30s.mp4";
  if (!fs::exists(clip)) {
    const fs::path part = fs::path(clip).concat(".part.mp4");
    if (auto made = ov_bench::make_test_clip(part, 30, 1920, 1080, 48); !made.empty()) {
      std::fprintf(stderr, "%s\n", made.c_str());
      return false;
    }
    fs::rename(part, clip);
  }
  // A 20-second cut of ten shots and a title.
  Project p;
  {
    auto hub = p.open();
    const Timeline tl = hub.engine().lock()->store().list_timelines()->front();
    const auto tracks = *hub.engine().lock()->store().list_tracks_for_timeline(tl.id);
    const std::string id = run(hub, cmd::ImportMedia{clip.string(), MediaKind::Video, std::nullopt});
    // Ten shots of 48 frames placed end to end, with in-points 60 frames apart, so each one starts
    // at a new place in the source. The last runs from frame 540 to 588, well inside the 720
    // frames of the clip.
    for (int i = 0; i < 10; ++i)
      run(hub, cmd::AddClip{track(tracks, TrackKind::Video).id, "shot", clip_source::Media{ids::MediaId(id)}, i * 48, 48,
                            i * 60, 1.0});
    run(hub, cmd::AddClip{track(tracks, TrackKind::Titles).id, "t", clip_source::Title{"FARM"}, 0, 96, 0, 1.0});
  }

  bool all = true;
  // Each round builds its own window and app, so nothing the first delivery left in memory reaches
  // the second.
  for (const bool slow : {false, true}) {
    ov_app::TestSeams fakes = ov_app::TestSeams::make();
    ov_app::AppOptions o;
    o.config_path = p.dir.path() / "config.json";
    o.serve_project_socket = false;
    // The factory ignores the name it is asked for and gives the slow manager. Without it the app
    // picks its manager by itself.
    if (slow)
      o.farm_manager = [](std::string_view) -> std::expected<std::unique_ptr<farm::RenderManager>, std::string> {
        return std::make_unique<SlowManager>();
      };
    ov_app::ui::WindowOptions wo;
    wo.title = "Orvane";
    wo.width = 1360;
    wo.height = 860;
    auto win = ov_app::ui::Window::create(wo);
    if (!win) {
      std::fprintf(stderr, "%s\n", win.error().c_str());
      return false;
    }
    fakes.seams.textures = std::make_shared<ov_app::ui::GlTextureStore>();
    auto app = ov_app::OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    double longest_frame = 0.0;
    // The parts of the last frame drawn, in ms: waiting for it, building it, drawing and showing it.
    struct Parts {
      double wait = 0.0, build = 0.0, show = 0.0;
    } last;
    // Draws one frame and records its parts. The longest frame is counted from the end of the
    // wait, so time spent idle until the next frame is due does not look like slowness.
    auto frame = [&] {
      const auto t_wait = Clock::now();
      (*win)->wait_for_next_frame();
      const auto t = Clock::now();
      (*win)->begin_frame();
      app->update();
      const auto t_show = Clock::now();
      (*win)->end_frame(ov_app::theme::COLOR_BG_PANEL);
      auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count() * 1000.0; };
      last = {ms(t_wait, t), ms(t, t_show), ms(t_show, Clock::now())};
      longest_frame = std::max(longest_frame, since(t) * 1000.0);
    };
    // Passes time by drawing. The app moves on in update(), so a plain sleep would freeze the
    // program being measured. It may run over by up to one frame.
    auto draw_for = [&](double secs) {
      const auto t = Clock::now();
      while (since(t) < secs) frame();
    };
    app->open_project_folder(p.root);
    draw_for(1.0);
    ov_app::DeliverySettings settings;
    settings.preset = delivery::Preset::ProResHqMov;
    settings.width = 1280;
    settings.on_farm = true;
    settings.segments = 4;
    // The rounds write to different files, so the second delivery does not meet the first one's
    // output.
    app->start_delivery(settings, std::nullopt, p.dir.path() / (slow ? "slow.mov" : "farm.mov"));
    // Set while a delivery is under way: empty here means that it did not start, and the key loop
    // below stops when it empties.
    if (!app->cut_export) {
      std::fprintf(stderr, "the delivery did not start: %s\n", app->status.value_or("?").c_str());
      return false;
    }
    // A connection of the bench's own, apart from the window's, so the keys reach the program
    // through the X server as a user's would.
    Display* keys = XOpenDisplay(nullptr);
    int ev = 0, er = 0, major = 0, minor = 0;
    if (keys == nullptr || !XTestQueryExtension(keys, &ev, &er, &major, &minor)) {
      std::fprintf(stderr, "no XTest on the display\n");
      return false;
    }
    // The ` key acts on the panel under the pointer, so the pointer is put somewhere known first:
    // 680 is half of the window's width of 1360. The -1 means the screen the pointer is already
    // on.
    XTestFakeMotionEvent(keys, -1, 680, 300, CurrentTime);
    // Xlib keeps requests in a buffer; without the flush they could wait there while the bench
    // draws.
    XFlush(keys);
    // Two keys in turn: ` fills the panel under the pointer or gives the panels back (the
    // window's own work only), and Space plays or stops the cut (the viewer then decodes).
    std::vector<double> answers[2];
    // Of each key: the frames drawn until it was answered, and the answering frame's parts.
    std::vector<std::pair<int, Parts>> how[2];
    int unanswered = 0;
    // Cleared here so that the frames spent opening the project and starting the delivery do not
    // count.
    longest_frame = 0.0;
    const auto t0 = Clock::now();
    // Goes on for as long as the delivery runs, with a limit of 10 minutes in case it does not
    // end.
    for (int n = 0; app->cut_export && since(t0) < 600.0; ++n) {
      const int which = n % 2;
      // Both keys are toggles, so the answer to a press is a change of this value in either
      // direction, and it is read afresh after each frame.
      const auto state = [&] { return which == 0 ? int(app->filled_panel) : int(app->playing); };
      const int before = state();
      const KeyCode code = XKeysymToKeycode(keys, which == 0 ? XK_grave : XK_space);
      const auto t_key = Clock::now();
      // Press and release go out together before a frame is drawn, so the key is not held long
      // enough to repeat.
      XTestFakeKeyEvent(keys, code, True, CurrentTime);
      XTestFakeKeyEvent(keys, code, False, CurrentTime);
      XFlush(keys);
      bool answered = false;
      // Draws until the key has taken effect, for up to 2 seconds. The state is looked at after
      // frame() returns, so the time includes showing the answer: a change found after the second
      // frame at 34 ms is stored as 34 with a count of 2.
      for (int frames = 1; since(t_key) < 2.0; ++frames) {
        frame();
        if (state() != before) {
          answers[which].push_back(since(t_key) * 1000.0);
          // Added together with the time above, so entry i of both lists belongs to the same key
          // press. An unanswered key goes into neither.
          how[which].emplace_back(frames, last);
          answered = true;
          break;
        }
      }
      if (!answered) ++unanswered;
      // The pause between keys comes on top of the time the answer took, and keeps the program
      // drawing.
      draw_for(0.3);
    }
    // Load and status are read before the teardown: the load while the machine is still as it was,
    // the status because it is gone with the app.
    const std::string load = load_text();
    const std::string outcome = app->status.value_or("");
    XCloseDisplay(keys);
    // The app goes before the window it draws in.
    app.reset();
    win->reset();
    std::printf("%s: %zu keys while the farm rendered on this host (%s; %s)\n",
                slow ? "a scheduler taking 1 s a look" : "Slurm as it answers",
                answers[0].size() + answers[1].size() + unanswered, outcome.c_str(), load.c_str());
    double worst = 0.0;
    for (int which : {0, 1}) {
      auto& a = answers[which];
      // The slowest answers, as the frames that made them.
      std::vector<std::size_t> order(a.size());
      // Sorts positions instead of the times themselves, because how[] is matched to a by
      // position. The plain sort of a further down breaks that match and so has to stay after this
      // printing.
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::sort(order, [&](std::size_t x, std::size_t y) { return a[x] > a[y]; });
      for (std::size_t k = 0; k < std::min<std::size_t>(order.size(), 3); ++k) {
        const auto& [frames, parts] = how[which][order[k]];
        std::printf("    %.1f ms: %d frame(s); the answering frame waited %.1f, built %.1f, drew and showed %.1f ms\n",
                    a[order[k]], frames, parts.wait, parts.build, parts.show);
      }
      std::ranges::sort(a);
      // No answers at all give a huge number, so a key that did nothing fails the goal instead of
      // passing with zero.
      const double longest = a.empty() ? 1e9 : a.back();
      // For an even count this takes the upper of the two middle values: 10, 12, 20, 30 gives 20.
      const double median = a.empty() ? 1e9 : a[a.size() / 2];
      if (which == 0) worst = longest;
      verdict(fmt::format("  {}: key to the frame that answers: median {:.1f} ms, longest {:.1f} ms",
                          which == 0 ? "` (fill a panel)" : "Space (play, stop)", median, longest)
                  .c_str(),
              longest <= 100.0, "within 100 ms");
    }
    std::printf("  unanswered keys: %d; longest frame meanwhile: %.1f ms\n", unanswered, longest_frame);
    // An unanswered key has no time of its own, so it is counted apart and fails the round by
    // itself, whichever key it was.
    all = all && worst <= 100.0 && unanswered == 0;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  bool want_exact = false, want_overhead = false, want_faults = false, want_window = false;
  int minutes = 10;
  // An unset TMPDIR and an empty one are treated alike; both fall back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  fs::path media = fs::path(tmp && *tmp ? tmp : "/tmp") / "orvane_bench_export_speed";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exact") want_exact = true;
    else if (a == "--overhead") want_overhead = true;
    else if (a == "--faults") want_faults = true;
    else if (a == "--window") want_window = true;
    else if (a == "--minutes" && i + 1 < argc) minutes = std::max(1, std::atoi(argv[++i]));
    else if (a == "--media" && i + 1 < argc) media = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--exact] [--overhead [--minutes M]] [--faults] [--window] [--media DIR]\n", argv[0]);
      return 2;
    }
  }
  // Options such as --minutes or --media choose no measurement, so given alone they still run all
  // four.
  if (!want_exact && !want_overhead && !want_faults && !want_window)
    want_exact = want_overhead = want_faults = want_window = true;
  // Checked before media is made or a display started, so a host without what the cluster needs is
  // told so at once.
  if (auto why = ov_testing::SlurmCluster::unavailable()) {
    std::fprintf(stderr, "no cluster here: %s\n", why->c_str());
    return 1;
  }
  // DISPLAY is set before any thread starts.
  std::optional<sys::Child> xvfb;
  if (want_window && !ov_bench::ensure_display(xvfb)) return 1;
  fs::create_directories(media);
  std::printf("media: %s (made once, kept); %s\n", media.c_str(), load_text().c_str());
  bool ok = true;
  // A single node with 8 CPUs, in a scope of its own so that it is gone before the two-node
  // cluster below starts.
  if (want_overhead) {
    auto cluster = ov_testing::SlurmCluster::start({.nodes = 1, .cpus_per_node = 8});
    if (!cluster) {
      std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
      return 1;
    }
    (*cluster)->export_env();
    // The call stands to the left of && so that it is made even when ok is already false. The
    // calls below follow the same order, and one failure does not hide the others' results.
    ok = overhead(media, minutes, **cluster) && ok;
  }
  // The remaining three share one cluster of two 4-CPU nodes; faults() needs the second node to
  // have somewhere to go while the first is down.
  if (want_exact || want_faults || want_window) {
    auto cluster = ov_testing::SlurmCluster::start({.nodes = 2, .cpus_per_node = 4});
    if (!cluster) {
      std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
      return 1;
    }
    (*cluster)->export_env();
    if (want_exact) ok = exact(media) && ok;
    if (want_faults) ok = faults(media, **cluster) && ok;
    if (want_window) ok = window_keys(media) && ok;
  }
  ov_bench::stop_xvfb(xvfb);
  return ok ? 0 : 1;
}
