// The editing operations on a cut of 1,000 clips over 8 tracks (125 shots of 48 frames each,
// cut at the same frames on every track, a marker every 480 frames, a transition on each other
// cut of the first track, 2x clips and holds among the shots), as an agent sees them: the round
// trip of tools/call execute_command through `orvane mcp` over pipes, less the round trip of a
// ping, median and worst of the runs after warm-up, each beside its goal; the undo_last round
// trip after each; and the first edit that needs a file's length in a program that has not read
// that file yet, against the same edit once the length is known.
//
//   ov_bench_edits [orvane binary] [runs]        (defaults: the one built beside this, 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/figures.hpp"
#include "../common/mcp_child.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_core;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;

namespace {

// The cut is 8 x 125 = 1,000 clips, and each track runs from frame 0 to 125 x 48 = 6000. The edits
// below work out their frames from these figures, so changing one moves the shots, the marks and
// the edit points together.
constexpr int kTracks = 8;
constexpr int kPerTrack = 125;
constexpr int64_t kShot = 48;
// Goals are in milliseconds, after the ping has been taken off.
constexpr double kGoalMedian = 12.0;
constexpr double kGoalWorst = 20.0;
constexpr double kGoalUndo = 20.0;
constexpr double kGoalLength = 20.0;

// The output path goes last, after the caller's arguments. A program that cannot start and one
// that exits with an error both come back as false.
bool ffmpeg(const std::vector<std::string>& args, const fs::path& out) {
  sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.args.push_back(out.string());
  auto r = sys::run(spec);
  return r && r->success();
}

// Files whose length the first edit needs, as a cut holds them.
struct LengthFile {
  // Also the file's name under media/imports, where its extension tells ffmpeg which container to
  // write.
  const char* name;
  model::MediaKind kind;
  std::vector<std::string> args;
  // Filled in by build once the file is registered; the insert commands in main need it.
  ids::MediaId id;
};

// What the timed commands refer to. These ids and frames describe the cut as built, so they hold
// only while every edit is undone before the next one is made.
struct Cut {
  model::Timeline timeline;
  std::vector<ids::TrackId> tracks;
  std::vector<std::vector<ids::ClipId>> clips;  // per track, by start
  ids::MediaId media;
};

// Makes the files with ffmpeg, then writes rows straight to the store instead of running a
// thousand commands. The engine is local to this function, so it is gone before main starts a
// child on the same project.
bool build(Cut& cut, const fs::path& root, std::vector<LengthFile>& files) {
  auto made = ProjectEngine::init(root, "Edits", std::nullopt);
  if (!made) return false;
  ProjectEngine& e = *made;
  auto& store = e.store();
  cut.timeline = store.list_timelines()->front();
  fs::create_directories(root / "media/imports");
  // 40 s at 24 fps is 960 frames. The furthest any shot reads is shot 121 at 2x: it starts at 221
  // and uses 96, ending at 317, so trims, rolls and slips have material to spare.
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24", "-t", "40", "-pix_fmt", "yuv420p"},
              root / "media/imports/shot.mp4"))
    return false;
  model::MediaItem item{ids::MediaId::new_id(), "media/imports/shot.mp4", model::MediaKind::Video, std::nullopt, false,
                        model::CurationRating::None, model::Actor::human(), now_utc()};
  if (!store.insert_media(item)) return false;
  cut.media = item.id;
  for (auto& f : files) {
    if (!ffmpeg(f.args, root / "media/imports" / f.name)) return false;
    model::MediaItem m{ids::MediaId::new_id(), std::string("media/imports/") + f.name, f.kind, std::nullopt, false,
                       model::CurationRating::None, model::Actor::human(), now_utc()};
    if (!store.insert_media(m)) return false;
    f.id = m.id;
  }
  // Written in one transaction, as an import of a cut would be; the commands timed are the
  // program's own.
  auto tx = store.conn().begin_immediate();
  if (!tx) return false;
  for (int t = 0; t < kTracks; ++t) {
    // Tracks 0 to 3 are video and 4 to 7 dialogue; main relies on this when it picks T[0] for
    // pictures and T[5] for sound.
    model::Track track{ids::TrackId::new_id(), cut.timeline.id, fmt::format("Rail {}", t),
                       t < 4 ? model::TrackKind::Video : model::TrackKind::Dialogue, 10 + t, false};
    if (!store.insert_track(track)) return false;
    cut.tracks.push_back(track.id);
    cut.clips.emplace_back();
    for (int i = 0; i < kPerTrack; ++i) {
      model::Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = track.id;
      c.name = fmt::format("Shot {}.{}", t, i);
      c.source = model::clip_source::Media{cut.media};
      c.start_frame = i * kShot;
      c.duration_frames = kShot;
      // Every shot starts at least 100 frames into the file, which leaves material before its
      // first frame for edits that reach back.
      c.source_in_frame = 100 + i;
      // Each five shots run 1x, 2x, 1x, hold, 1x. Shot 62, the middle one that several edits use,
      // is 1x (62 % 5 = 2), with a 2x shot before it and a hold after it.
      c.speed = i % 5 == 1 ? 2.0 : i % 5 == 3 ? 0.0 : 1.0;
      c.created_by = model::Actor::human();
      if (!store.insert_clip(c)) return false;
      cut.clips.back().push_back(c.id);
    }
  }
  // 13 markers, at 0, 480 and so on up to 5760.
  for (int64_t f = 0; f < kPerTrack * kShot; f += 480) {
    model::Marker m{ids::MarkerId::new_id(), cut.timeline.id, f, "beat", "#4a9eff", now_utc()};
    if (!store.insert_marker(m)) return false;
  }
  // Stepping by two joins shots 0 and 1, 2 and 3, up to 122 and 123: 62 transitions, and no shot
  // is part of two.
  for (int i = 0; i + 1 < kPerTrack; i += 2) {
    model::Transition x{ids::TransitionId::new_id(), cut.tracks[0], cut.clips[0][i], cut.clips[0][i + 1],
                        model::TransitionKind::CrossDissolve, model::TransitionAlignment::Center, 8, now_utc()};
    if (!store.insert_transition(x)) return false;
  }
  if (!tx->commit()) return false;
  // Lift and extract take the marked stretch.
  const int mid = kPerTrack / 2;
  // The marks are 62 x 48 = 2976 and 3072, the starts of shots 62 and 64, so they fall on cuts.
  // This goes through the engine, after the commit, because SQLite does not nest one BEGIN inside
  // another.
  return e.execute(cmd::SetTimelineMarks{cut.timeline.id, mid * kShot, mid * kShot + 96}, CommandContext::human())
      .has_value();
}

// Gives 0 when the file cannot be read, as on a system without /proc.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Gives the method and params members only, without the outer braces or an id, in the same shape
// as kUndo and kPing.
std::string call_of(const Command& c) {
  json::Value params = json::Value::object();
  params["name"] = "execute_command";
  params["arguments"] = json::Value::object();
  params["arguments"]["payload"] = commands::serialize_command(c);
  return R"("method":"tools/call","params":)" + json::print(params);
}
// It names no edit, so it takes back whatever came last; each caller sends it straight after the
// edit it means to undo.
const std::string kUndo = R"("method":"tools/call","params":{"name":"undo_last","arguments":{}})";
const std::string kPing = R"("method":"ping","params":{})";

// One call that must succeed: its round trip, or a negative figure.
double timed(ov_bench::McpChild& child, const std::string& request) {
  std::string answer;
  const double ms = child.round_trip(request, &answer);
  if (ms < 0) return ms;
  // Failure is judged by the key being in the raw text, whatever its value. JSON carried inside a
  // string has its quotes escaped, so an "error" key in there does not match.
  if (answer.find("\"isError\"") != std::string::npos || answer.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "failed: %.300s\n", answer.c_str());
    return -1;
  }
  return ms;
}

struct Op {
  std::string name;
  // Called anew for each run; the lambdas hold references to main's locals, which must outlive the
  // list.
  std::function<Command()> make;
  bool needs_gap = false;
  // Round trips in milliseconds, ping included, one for each run after warm-up; undo_ms has the
  // matching undo at the same index.
  std::vector<double> ms;
  std::vector<double> undo_ms;
};

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

// Exits with 2 for bad usage and 1 when something fails to run. A missed goal is only printed and
// leaves the exit code at 0.
int main(int argc, char** argv) {
  // At least one run, so the summaries have a figure to work on; text that is not a number counts
  // as 1.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  constexpr int kWarmUp = 3;
#ifdef ORVANE_EXE
  const std::string orvane = argc > 1 ? argv[1] : ORVANE_EXE;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: ov_bench_edits ORVANE_BINARY [runs]\n");
    return 2;
  }
  const std::string orvane = argv[1];
#endif
  std::printf("load average (1 min): %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  ov_testing::TempDir dir;
  const fs::path root = dir.path() / "edits";
  // The edits of the first part use only cut.media, so these files are first named in the second
  // part, by a fresh program.
  std::vector<LengthFile> files = {
      {"h264_1080.mp4", model::MediaKind::Video,
       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"}},
      {"prores_1080.mov", model::MediaKind::Video,
       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24000/1001", "-t", "2", "-c:v", "prores_ks"}},
      {"hevc_2160.mp4", model::MediaKind::Video,
       {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-t", "1", "-c:v", "libx265", "-preset", "ultrafast",
        "-x265-params", "log-level=none"}},
      {"music.wav", model::MediaKind::Audio, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "30"}},
      {"voice.mp3", model::MediaKind::Audio, {"-f", "lavfi", "-i", "sine=frequency=220", "-t", "20"}},
  };
  Cut cut;
  if (!build(cut, root, files)) {
    std::fprintf(stderr, "could not build the cut\n");
    return 1;
  }
  const auto& T = cut.tracks;
  const auto& C = cut.clips;
  const ids::TimelineId tl = cut.timeline.id;
  const int mid = kPerTrack / 2;
  const std::vector<ids::TrackId> all(T.begin(), T.end());

  // Every command is written against the cut as built. The first one moves 992 clips because the
  // first shot on each of the 8 tracks stays put: 8 x 124.
  std::vector<Op> ops = {
      {"ripple_trim end, 8 tracks (moves 992 clips)",
       [&] { return cmd::RippleTrim{C[0][0], model::ClipEdge::End, -4, all}; }},
      {"ripple_trim start, 8 tracks", [&] { return cmd::RippleTrim{C[0][2], model::ClipEdge::Start, 4, all}; }},
      {"ripple_delete, a shot on every track",
       [&] {
         std::vector<ids::ClipId> ids;
         for (int t = 0; t < kTracks; ++t) ids.push_back(C[t][0]);
         return cmd::RippleDelete{ids, {}};
       }},
      {"close_gap after a lift, 8 tracks", [&] { return cmd::CloseGap{T[0], mid * kShot + 10, all}; }, true},
      {"insert_edit at frame 0, 8 tracks",
       [&] { return cmd::InsertEdit{cut.media, all, 0, std::nullopt, 0, std::nullopt}; }},
      {"extract, 8 tracks", [&] { return cmd::Extract{tl, all}; }},
      {"overwrite_edit, one track",
       [&] { return cmd::OverwriteEdit{cut.media, {T[1]}, 0, 30, mid * kShot + 10, std::nullopt}; }},
      {"lift, 8 tracks", [&] { return cmd::Lift{tl, all}; }},
      {"roll_edit", [&] { return cmd::RollEdit{C[1][mid], 4}; }},
      {"slip_clip", [&] { return cmd::SlipClip{C[1][mid], 6}; }},
      {"slide_clip", [&] { return cmd::SlideClip{C[1][mid], 4}; }},
      {"move_clips, 100 clips",
       [&] {
         std::vector<ids::ClipId> ids;
         // Shots 25 to 124, the last on their track, so a move to later frames meets no clip
         // outside the set.
         for (int i = kPerTrack - 100; i < kPerTrack; ++i) ids.push_back(C[2][i]);
         return cmd::MoveClips{ids, 12};
       }},
      {"delete_clips, 100 clips",
       [&] {
         std::vector<ids::ClipId> ids;
         for (int i = 0; i < 100; ++i) ids.push_back(C[3][i]);
         return cmd::DeleteClips{ids};
       }},
      {"split_clip", [&] { return cmd::SplitClip{C[4][mid], mid * kShot + 10}; }},
      {"add_marker", [&] { return cmd::AddMarker{tl, 100, "m", "#4a9eff"}; }},
  };

  int rc = 0;
  {
    ov_bench::McpChild child;
    if (!child.start(orvane, root)) {
      std::fprintf(stderr, "could not start %s\n", orvane.c_str());
      return 1;
    }
    std::vector<double> ping_ms;
    // Each round times five pings and then every edit once, so all of them see the same load on
    // the machine. With 20 runs that is 23 rounds, keeping 100 pings and 20 figures per edit.
    for (int r = 0; r < kWarmUp + runs && rc == 0; ++r) {
      for (int k = 0; k < 5; ++k) {
        const double p = timed(child, kPing);
        if (p < 0) rc = 1;
        if (r >= kWarmUp) ping_ms.push_back(p);
      }
      for (Op& op : ops) {
        // close_gap needs its gap: a lift made before it, untimed, and undone after.
        if (op.needs_gap && timed(child, call_of(cmd::Lift{tl, all})) < 0) rc = 1;
        // The command is built and serialised before timed is entered, so that work is not in the
        // figure.
        const double ms = timed(child, call_of(op.make()));
        const double undo = timed(child, kUndo);
        if (ms < 0 || undo < 0) {
          std::fprintf(stderr, "%s failed\n", op.name.c_str());
          rc = 1;
          break;
        }
        // Two edits need two undos: the one above took back close_gap, this one takes back the
        // lift. The gap edit aims at frame 2986, inside the lifted stretch that starts at 2976.
        if (op.needs_gap && timed(child, kUndo) < 0) rc = 1;
        if (r >= kWarmUp) {
          op.ms.push_back(ms);
          op.undo_ms.push_back(undo);
        }
      }
    }
    // Stopped before the failure check, so the child is ended on both paths.
    child.stop();
    if (rc != 0) return rc;
    const auto ping = ov_bench::summarize(ping_ms);
    std::printf("a cut of %d clips over %d tracks through `orvane mcp`, %d runs after %d warm-up; each figure is a\n"
                "tools/call round trip less the ping round trip (median %.3f ms)\n",
                kTracks * kPerTrack, kTracks, runs, kWarmUp, ping.median);
    std::printf("  %-44s %9s %9s   %-22s %9s %9s   %s\n", "edit", "median", "worst", "goal", "undo med", "worst",
                "goal");
    bool all_met = true;
    for (const Op& op : ops) {
      const auto s = ov_bench::summarize(op.ms);
      const auto u = ov_bench::summarize(op.undo_ms);
      // The median ping comes off the worst figure too, not the worst ping: with a ping of 0.2 ms,
      // a worst of 15.0 ms counts as 14.8.
      const double med = s.median - ping.median, worst = s.max - ping.median;
      const double umed = u.median - ping.median, uworst = u.max - ping.median;
      const bool met = med <= kGoalMedian && worst <= kGoalWorst;
      // An undo is judged by its worst run alone; its median is only printed.
      const bool umet = uworst <= kGoalUndo;
      all_met = all_met && met && umet;
      std::printf("  %-44s %6.2f ms %6.2f ms   <= %2.0f / %2.0f ms %-7s %6.2f ms %6.2f ms   <= %2.0f ms %s\n",
                  op.name.c_str(), med, worst, kGoalMedian, kGoalWorst, verdict(met), umed, uworst, kGoalUndo,
                  verdict(umet));
    }
    std::printf("  every edit and undo: %s\n", verdict(all_met));
  }

  // The first edit needing a file's length, in a program that starts afresh: an insert of the
  // whole file (its length decides the clip's) at the end of the first track, undone, then the
  // same insert again, its length known by then.
  {
    // A new process on the same project, whose cut is back as built since each edit above was
    // undone.
    ov_bench::McpChild child;
    if (!child.start(orvane, root)) return 1;
    // The program's first calls pay for its own start; they are not the file's.
    for (int k = 0; k < 3; ++k) (void)timed(child, call_of(cmd::AddMarker{tl, 7, "w", "#4a9eff"}));
    // Takes back the three warm-up markers, one undo for each.
    for (int k = 0; k < 3; ++k) (void)timed(child, kUndo);
    std::vector<double> ping_ms;
    for (int k = 0; k < 10; ++k) ping_ms.push_back(timed(child, kPing));
    const double ping = ov_bench::summarize(ping_ms).median;
    std::printf("the first edit needing a file's length (an insert of the whole file; less the same insert once "
                "known)\n");
    // Frame 6100, past the last shot's end at 6000, so the insert has no shot to push along and
    // its time is not mixed with that of moving clips.
    const int64_t end = kPerTrack * kShot + 100;
    for (const auto& f : files) {
      const ids::TrackId track = f.kind == model::MediaKind::Audio ? T[5] : T[0];
      const Command insert = cmd::InsertEdit{f.id, {track}, 0, std::nullopt, end, std::nullopt};
      // Must be the first call to name this file: after it the length is known, and the cost being
      // measured is gone.
      const double first = timed(child, call_of(insert));
      // Undone so that the repeats meet the same timeline as the first insert.
      if (first < 0 || timed(child, kUndo) < 0) return 1;
      std::vector<double> again_ms;
      for (int k = 0; k < 5; ++k) {
        again_ms.push_back(timed(child, call_of(insert)));
        if (again_ms.back() < 0 || timed(child, kUndo) < 0) return 1;
      }
      const double again = ov_bench::summarize(again_ms).median;
      // Both figures include a ping, which cancels out here: 15 ms first and 5 ms again make the
      // length 10 ms. The two printed beside it have the ping taken off separately.
      const double length = first - again;
      std::printf("  %-18s first %7.2f ms, once known %6.2f ms: the length %6.2f ms   goal <= %2.0f ms  %s\n", f.name,
                  first - ping, again - ping, length, kGoalLength, verdict(length <= kGoalLength));
    }
    child.stop();
  }
  std::printf("load average (1 min) after: %.2f\n", load_average());
  return rc;
}
