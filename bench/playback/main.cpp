// Playback of an edited cut as a person sees and hears it: the desktop program (its own app and
// frame loop, the system's seams: ffmpeg, ffprobe, SDL's audio) in a real window, under a private
// Xvfb when no display is set. A timeline at 24 fps of N two-second shots (40 by default: 80 s)
// over a music clip as long, in three cases:
//   A  each shot from frame 0 of its own 1920x1080 H.264 file;
//   B  one continuous clip of one file (the baseline);
//   C  each shot from its own place in one 200 s file (scattered, most between key frames).
// Each case runs in a fresh process of this program, twice: Play right after opening, then
// Jump to start and Play again.
//
// Case T, the transport, on a 22 s cut of 1080p shots, two 4K shots (key frames every second)
// and a 10 s 1080p shot with key frames every 2 s: clicks on the ruler while paused (the time to
// the exact frame, the window drawing only when woken, and whether a picture of another shot
// showed meanwhile), jumps while playing (ruler, +1 s, marker, Jump to start: the time to the
// target, the longest picture held after it, frames of its shot never shown), a whole pass with
// the 4K shots and the loop's wrap (longest picture held, frames never shown), and the transport's
// keys sent through XTest on a 4K shot and a 1080p one (from the key to the end of the frame that
// answers it, and a step's picture on the screen). The viewer decodes
// in the program: decoders are counted as the ffmpeg children decoding plus the decoders open in
// the program.
//
// How it sees: every frame of every file carries its file and frame number as five large
// blocks of four levels a channel, with a checksum, across its top quarter; a thread reads one
// row of the viewer's picture from the X screen every ~5 ms (XGetImage). How it hears: the
// program's sound output uses SDL's disk driver (SDL_AUDIODRIVER=disk), which writes what would
// be heard to a file at the rate a sound card would, silence while the output rests; the same
// thread watches the file grow. The music says where it is: each 10 ms block of it holds one of
// 400 levels, its number, so every sample written says which sample of the cut it is (the 4 s
// over which the numbers repeat are settled by the playhead).
//
// Beside the sound against the picture on the screen it prints the sound against the playhead,
// which leaves out the picture's own lateness (a frame decoded late) and so shows the clock alone.
// With OV_BENCH_PLAYBACK_SOUND=pulse the program plays through its own sound-server output into a
// private PulseAudio server's null sink instead, and the sink's monitor is recorded (parec) with
// the instant each chunk of it was played: the sound on a real server's clock, latency and all.
// With OV_BENCH_PLAYBACK_KILL_SERVER=1 as well, the second pass kills that server 4 s in and
// starts it again a second later: that pass's pictures (the longest held, frames never shown)
// then show what the window does meanwhile; its sound is measured only up to the kill.
// The media are made once (ffmpeg, a few minutes) and kept in the media folder. With
// OV_BENCH_PLAYBACK_DUMP=DIR each case leaves its raw readings there (pictures, playhead, sound).
//
// Then the cut as the editor made it, each in a process of its own like the cases above:
//   G  case A with a grade saved to every shot (against A: the grade runs on the viewer's
//      picture engine at no cost to the pictures a second);
//   S  N shots at 2.0x, each from frame 0 of its own four-second file (every other frame);
//   U  the same shots at 1.0x (the baseline of S: pictures a second, frames the rule picks that
//      go unshown, peak memory, decoders);
//   H  three shots with a 24-frame hold (freeze_frame) in the second: its one frame for 1 s,
//      and no picture held past it;
//   D  case A with a 12-frame cross dissolve at every cut, starting at the cut (over the incoming
//      shot, the outgoing one going on past its out point): against A, the pictures a second, the
//      longest picture held and the decoders open. A dissolve's frames are read as blends: the
//      picture is matched against (1 - a) x A + a x B of the two frames the cut mixes there;
//   P  paused on a graded frame, a titled one, one under a title on a second video track and
//      one under a plug-in band: the viewer's picture (what Export Still writes) against the
//      export's frame at the viewer's picture size, as the export's compositor hands it to the
//      encoder; beside, the frame decoded from export_cut's ProRes 422 HQ and H.264 files, and
//      H.264's own loss on the viewer's pictures (an 8-bit 4:2:0 encode alone costs more than
//      the goal's 2 levels on these sharp-edged test frames).
//
//   ov_bench_playback [--shots N] [--media DIR]     N from 2 to 40 (default 40); DIR default
//                                                   ~/.cache/orvane-bench/playback
// Cases A, D and G also print the program's CPU over each pass (the screen reader's own thread left
// out) and the longest UI frame in the second after Pause.
//
//   ov_bench_playback case A|B|C|T|G|S|U|H|D|P --shots N --media DIR   one case, as key=value lines
//
// Case M, run only when asked (it plays for 10 minutes, over the media of a full run): a 10-minute
// edit of 300 two-second shots over case A's 40 files (the music again every 80 s), played from
// the start; the program's resident memory at 30 s and every 30 s after, the most it reached
// after 30 s, and by how much that exceeds the 30 s figure (goal: at most 50 MB).
//
//   ov_bench_playback case M --media DIR
//
// Case X, a mixed-format edit like a real one: 24 two-second shots from 1080p and 4K H.264,
// ProRes 422 HQ, HEVC, 720p H.264, 25 and 29.97 fps footage, a third of them graded, titles on the
// Titles track and on a second video track, music: played from Play after opening on through
// the loop's wrap to its second pass, then from a click on the ruler to the end, then again from
// the start, each shot read off the screen at the file frames the cut shows. It ends the full
// run, and runs alone with
//   ov_bench_playback mixed [--media DIR]
// Case Z, the 10-minute edit of case M right after opening: its timeline scrolled and zoomed for
// 20 s while its thumbnails are made; each frame's time to the end of its swap (goal: at most
// 33 ms); then a minute of it played from its middle. Run alone with
//   ov_bench_playback scroll [--media DIR]
// Case X also clicks the ruler while paused (to the exact frame on the screen) and jumps while
// playing (to the target's shot on the screen), and times the editor's keys sent through XTest
// to the screen's answer against the pointer moved onto a button to its hover shade. Every
// playback and key goal, X's and Z's, with the machine's load:
//   ov_bench_playback goals [--media DIR]
// The media alone (made once, a few minutes of ffmpeg), so that a run under the quiet-machine
// lock spends its hold playing:
//   ov_bench_playback media [--media DIR]
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/sound_output.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/project/engine.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/testing/coded_frames.hpp"
#include "ov/testing/sound_server.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "../common/memory.hpp"
#include "../common/xvfb.hpp"

// Last: Xlib's macros (None, Status, True...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kShotFrames = 48;   // 2 s at 24 fps
constexpr int kSlotFrames = 120;  // C: one shot in each 5 s of the long file
constexpr int kLongFrames = 4800; // C's file: 200 s
constexpr int kFileB = 60;        // the file numbers the blocks carry
constexpr int kFileC = 61;
constexpr int kBlocks = ov_testing::kCodeBlocks;
constexpr int kHoldAt = kShotFrames + 12;  // H: the hold over the second shot, from its frame 12
constexpr int kHoldFrames = 24;
constexpr int kDissolveFrames = 12;  // D: each cut's dissolve, over the incoming shot's first frames

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ---- Media ----

std::string run_ffmpeg(std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

// The six-bit value of block X of frame N of file `file`: frame number low, middle and high
// digits, the file, a checksum.
std::string block_value(int file) {
  const std::string d0 = "mod(N,64)", d1 = "mod(floor(N/64),64)", d2 = "mod(floor(N/4096),64)";
  const std::string sum = fmt::format("mod({}+3*{}+5*{}+{}+11,64)", d0, d1, d2, 7 * file);
  // Two pixels a block: ffmpeg's colour source makes no picture of one pixel's height or an
  // odd width.
  const std::string b = "floor(X/2)";
  return fmt::format("if(eq({0},0),{1},if(eq({0},1),{2},if(eq({0},2),{3},if(eq({0},3),{4},{5}))))", b, d0, d1, d2,
                     file, sum);
}

// A 1920x1080 H.264 file at 24 fps of `frames` frames, ffmpeg's moving test picture under the
// blocks (so decoding costs what a real picture does), about 8 Mb/s, a key frame every 250 frames
// (or another size, rate and key frame distance).
// The codec of a marked clip: H.264 (ultrafast), ProRes 422 HQ in a .mov, or HEVC (ultrafast).
enum class Codec { H264, ProRes, Hevc };

std::string make_marked_clip(const fs::path& path, int file, int frames, int width = 1920, int height = 1080,
                             int keyframes = 250, const char* rate = "8M", const char* fps = "24",
                             Codec codec = Codec::H264) {
  const std::string v = block_value(file);
  const char* pix = codec == Codec::ProRes ? "yuv422p10le" : "yuv420p";
  const std::string graph = fmt::format(
      "[1:v]format=gbrp,geq=r='mod({0},4)*85':g='mod(floor(({0})/4),4)*85':b='floor(({0})/16)*85',"
      "scale={1}:{2}:flags=neighbor[m];[0:v][m]overlay=0:0,format={3}",
      v, width, height / 4, pix);
  int num = 24, den = 1;
  std::sscanf(fps, "%d/%d", &num, &den);
  const double d = frames * static_cast<double>(den) / num + 0.5;
  const fs::path part = path.string() + ".part";
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}:duration={}", width, height, fps, d),
      "-f", "lavfi", "-i", fmt::format("color=c=black:size={}x2:rate={}:duration={}", 2 * kBlocks, fps, d),
      "-filter_complex", graph, "-frames:v", std::to_string(frames)};
  if (codec == Codec::ProRes) {
    args.insert(args.end(), {"-c:v", "prores_ks", "-profile:v", "3", "-f", "mov", part.string()});
  } else if (codec == Codec::Hevc) {
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-b:v", rate, "-x265-params",
                             fmt::format("log-level=error:keyint={}", keyframes), "-f", "mp4", part.string()});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", rate, "-g", std::to_string(keyframes),
                             "-f", "mp4", part.string()});
  }
  auto err = run_ffmpeg(std::move(args));
  if (!err.empty()) return err;
  fs::rename(part, path);
  return {};
}

// The music's 10 ms blocks (480 samples) and the level that numbers them in the file: block k
// holds (k mod 400 + 1) x 60 throughout.
constexpr int kSoundBlock = 480;
constexpr int kSoundLevels = 400;
constexpr double kLevelStep = 60.0;

// The numbered blocks, 48 kHz mono 16-bit (the comma inside the expression is escaped: the
// filter graph's own commas part filters).
std::string make_music(const fs::path& path, int seconds) {
  const fs::path part = path.string() + ".part";
  auto err = run_ffmpeg({"-f", "lavfi", "-i",
                         fmt::format("aevalsrc=(mod(floor(n/{})\\,{})+1)*{}/32768:s={}:d={}", kSoundBlock, kSoundLevels,
                                     kLevelStep, ov_app::kSoundRate, seconds),
                         "-ac", "1", "-c:a", "pcm_s16le", "-f", "wav", part.string()});
  if (!err.empty()) return err;
  fs::rename(part, path);
  return {};
}

fs::path a_file(const fs::path& media, int i) { return media / fmt::format("a_{:02}.mp4", i); }
// Case M: a 10-minute edit of 300 two-second shots over case A's 40 files, played for 10 minutes.
constexpr int kMShots = 300;
constexpr int kMFiles = 40;
constexpr double kMPlaySecs = 600.0;
fs::path b_file(const fs::path& media) { return media / "b_82s.mp4"; }
fs::path c_file(const fs::path& media) { return media / "c_200s.mp4"; }
fs::path music_file(const fs::path& media) { return media / "music_82s_numbered.wav"; }
fs::path gop_file(const fs::path& media) { return media / "t_1080p_2s_keys.mp4"; }
fs::path uhd_file(const fs::path& media) { return media / "t_4k_1s_keys.mp4"; }

// The transport case's cut: 1080p shots, two 4K shots and a long 1080p shot with key frames
// every 2 s, 22 s in all. Each shot: the file its blocks carry, its first source frame, its
// length, where it starts on the timeline.
struct TShot {
  int file, src, len, at;
};
constexpr int kFileGop = 62;
constexpr int kFileUhd = 63;
constexpr int kTEnd = 528;
const std::vector<TShot>& t_shots() {
  static const std::vector<TShot> shots = {{0, 0, 48, 0},         {kFileUhd, 0, 96, 48}, {1, 0, 48, 144},
                                           {kFileGop, 0, 240, 192}, {kFileUhd, 96, 48, 432}, {2, 0, 48, 480}};
  return shots;
}
fs::path s_file(const fs::path& media, int i) { return media / fmt::format("s_{:02}.mp4", i); }

// Case X, a mixed-format edit: 24 two-second shots from 1080p and 4K H.264, ProRes 422 HQ, HEVC,
// 720p H.264 and 25 and 29.97 fps H.264 files, a third of them graded, titles on the Titles track
// and on a second video track, music under all. Its files (beyond case A's and the 4K one):
struct XFile {
  int id;               // the file number its blocks carry
  const char* name;
  int width, height;
  const char* fps;      // its own rate
  double rate;
  int frames;
  Codec codec;
};
const std::vector<XFile>& x_files() {
  static const std::vector<XFile> files = {
      {40, "x_prores_40.mov", 1920, 1080, "24", 24.0, 72, Codec::ProRes},
      {41, "x_prores_41.mov", 1920, 1080, "24", 24.0, 72, Codec::ProRes},
      {42, "x_hevc_42.mp4", 1920, 1080, "24", 24.0, 72, Codec::Hevc},
      {43, "x_hevc_43.mp4", 1920, 1080, "24", 24.0, 72, Codec::Hevc},
      {44, "x_720p_44.mp4", 1280, 720, "24", 24.0, 72, Codec::H264},
      {45, "x_720p_45.mp4", 1280, 720, "24", 24.0, 72, Codec::H264},
      {46, "x_25fps_46.mp4", 1920, 1080, "25", 25.0, 80, Codec::H264},
      {47, "x_2997fps_47.mp4", 1920, 1080, "30000/1001", 30000.0 / 1001.0, 120, Codec::H264}};
  return files;
}
// Each shot: the file its blocks carry, its first source frame (at the timeline's rate), the
// file's rate.
struct XShot {
  int file, src;
  double rate;
};
constexpr int kFileUhdX = 63;  // the transport case's 4K file
const std::vector<XShot>& x_shots() {
  static const std::vector<XShot> shots = {
      {0, 0, 24}, {kFileUhdX, 0, 24}, {40, 0, 24}, {42, 0, 24}, {44, 0, 24}, {46, 0, 25},
      {1, 0, 24}, {47, 0, 30000.0 / 1001.0}, {41, 12, 24}, {kFileUhdX, 96, 24}, {43, 12, 24}, {45, 12, 24},
      {2, 12, 24}, {46, 24, 25}, {40, 24, 24}, {42, 24, 24}, {47, 36, 30000.0 / 1001.0}, {3, 0, 24},
      {kFileUhdX, 48, 24}, {44, 24, 24}, {4, 24, 24}, {43, 0, 24}, {41, 0, 24}, {5, 0, 24}};
  return shots;
}
// The file frame the cut shows at frame j of shot k: the one nearest the instant, halves later.
int x_file_frame(const XShot& shot, int j) {
  return static_cast<int>(std::floor((shot.src + j) * shot.rate / 24.0 + 0.5 + 1e-9));
}

// `goals_only`: only what cases X and Z play (A's files, the 4K file, X's own, the music).
bool ensure_media(const fs::path& media, int shots, bool goals_only = false) {
  fs::create_directories(media);
  if (goals_only) shots = std::max(shots, kMFiles);
  struct Job {
    fs::path path;
    std::function<std::string()> make;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < shots; ++i)
    jobs.push_back({a_file(media, i), [&, i] { return make_marked_clip(a_file(media, i), i, 72); }});
  jobs.push_back({b_file(media), [&] { return make_marked_clip(b_file(media), kFileB, 82 * 24); }});
  jobs.push_back({c_file(media), [&] { return make_marked_clip(c_file(media), kFileC, kLongFrames); }});
  jobs.push_back({music_file(media), [&] { return make_music(music_file(media), 82); }});
  for (int i = 0; i < 3; ++i)
    if (i >= shots) jobs.push_back({a_file(media, i), [&, i] { return make_marked_clip(a_file(media, i), i, 72); }});
  jobs.push_back({gop_file(media), [&] { return make_marked_clip(gop_file(media), kFileGop, 240, 1920, 1080, 48); }});
  jobs.push_back(
      {uhd_file(media), [&] { return make_marked_clip(uhd_file(media), kFileUhd, 144, 3840, 2160, 24, "30M"); }});
  // S and U: four seconds a file, twice a shot's length.
  for (int i = 0; i < shots; ++i)
    jobs.push_back({s_file(media, i), [&, i] { return make_marked_clip(s_file(media, i), i, 2 * kShotFrames); }});
  for (const XFile& x : x_files())
    jobs.push_back({media / x.name, [&media, &x] {
                      return make_marked_clip(media / x.name, x.id, x.frames, x.width, x.height, 48, "8M", x.fps,
                                              x.codec);
                    }});
  for (const Job& j : jobs) {
    if (fs::exists(j.path)) continue;
    if (goals_only && j.path != music_file(media) && j.path != uhd_file(media) &&
        !j.path.filename().string().starts_with("a_") && !j.path.filename().string().starts_with("x_"))
      continue;
    std::printf("making %s...\n", j.path.filename().c_str());
    std::fflush(stdout);
    if (auto err = j.make(); !err.empty()) {
      std::fprintf(stderr, "%s: %s\n", j.path.c_str(), err.c_str());
      return false;
    }
  }
  return true;
}

// C's shots: shot k from frame slot(k) * 120 + a few, the slots in a scattered order.
int c_offset(int k) { return ((k * 17) % 40) * kSlotFrames + 7 + (k % 5) * 11; }

// ---- What the screen shows ----

struct Seen {
  int file = -1;
  int frame = -1;
  bool operator==(const Seen&) const = default;
};

std::optional<Seen> decode_blocks(const int (&rgb)[kBlocks][3]) {
  const auto code = ov_testing::code_of(rgb);
  if (!code) return std::nullopt;
  return Seen{code->file, code->frame};
}

// D: the frame of a cut with a dissolve at every cut. Outside the dissolves a picture reads as
// itself. Frame j of the dissolve into shot k mixes frame 48 + j of shot k - 1's file with frame
// j of shot k's, at a = (j + 0.5) / 12: the picture is matched against each such blend, and
// read as shot k's frame j, where the same cut with hard cuts shows that frame. A blend can pass
// the checksum by chance, so a code that reads is taken only where no dissolve lies.
std::optional<Seen> decode_dissolved(const int (&rgb)[kBlocks][3], int shots) {
  const auto code = ov_testing::code_of(rgb);
  if (code && code->file >= 0 && code->file < shots && code->frame < kShotFrames &&
      (code->file == 0 || code->frame >= kDissolveFrames))
    return Seen{code->file, code->frame};
  int best_err = 1 << 30;
  std::optional<Seen> best;
  for (int k = 1; k < shots; ++k) {
    for (int j = 0; j < kDissolveFrames; ++j) {
      int from[kBlocks][3], to[kBlocks][3];
      ov_testing::code_colours({k - 1, kShotFrames + j}, from);
      ov_testing::code_colours({k, j}, to);
      const double a = (j + 0.5) / kDissolveFrames;
      int err = 0;
      for (int b = 0; b < kBlocks; ++b)
        for (int c = 0; c < 3; ++c)
          err = std::max(err, std::abs(static_cast<int>(std::lround((1 - a) * from[b][c] + a * to[b][c])) - rgb[b][c]));
      if (err < best_err) {
        best_err = err;
        best = Seen{k, j};
      }
    }
  }
  // Neighbouring blends differ by at least a twelfth of a level's whole range (21) in one channel.
  if (best_err <= 10) return best;
  return std::nullopt;
}

struct Sample {
  double t = 0;  // seconds since the case began
  std::optional<Seen> seen;
};
struct SoundSample {
  double t = 0;
  long size = 0;
};

// The sampling thread: the picture's row, the sound file's size, the decoders alive (ffmpeg
// children decoding, and the viewer's decoders open in the program).
struct Watcher {
  Clock::time_point t0;
  fs::path sound_file;
  std::atomic<bool> stop{false};
  std::atomic<int> left{0}, top{0}, width{0}, height{0};  // the viewer's picture on the screen
  std::mutex mutex;
  std::vector<Sample> samples;
  std::vector<SoundSample> sound;  // the file's size at each change: one write of the device
  int dissolve_shots = 0;          // D: the pictures may be blends (decode_dissolved)
  std::atomic<long long> cpu_ns{0};  // this thread's own CPU, left out of the program's
  int max_decoders = 0;
  std::vector<std::pair<double, int>> decoder_counts;  // when, how many
  int max_probes = 0;
  std::thread thread;

  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return;
    const Window root = DefaultRootWindow(dpy);
    long last_size = -1;
    int tick = 0;
    while (!stop) {
      const double t = secs(t0, Clock::now());
      Sample s{t, std::nullopt};
      const int w = width, h = height;
      if (w > 40 && h > 40) {
        const int y = top + h / 8;  // the middle of the blocks' band
        XImage* img = XGetImage(dpy, root, left, y, static_cast<unsigned>(w), 1, AllPlanes, ZPixmap);
        if (img != nullptr) {
          int rgb[kBlocks][3];
          for (int k = 0; k < kBlocks; ++k) {
            int acc[3] = {0, 0, 0}, n = 0;
            const int cx = (2 * k + 1) * w / (2 * kBlocks);
            for (int dx = -w / 30; dx <= w / 30; ++dx) {
              const unsigned long p = XGetPixel(img, cx + dx, 0);
              acc[0] += static_cast<int>((p >> 16) & 255);
              acc[1] += static_cast<int>((p >> 8) & 255);
              acc[2] += static_cast<int>(p & 255);
              ++n;
            }
            for (int c = 0; c < 3; ++c) rgb[k][c] = acc[c] / n;
          }
          XDestroyImage(img);
          s.seen = dissolve_shots > 0 ? decode_dissolved(rgb, dissolve_shots) : decode_blocks(rgb);
        }
      }
      struct stat st {};
      const long size = ::stat(sound_file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
      {
        std::lock_guard lock(mutex);
        samples.push_back(s);
        if (size != last_size) {
          sound.push_back({t, size});
          last_size = size;
        }
      }
      if (++tick % 4 == 0) count_children();
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      cpu_ns = static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XCloseDisplay(dpy);
  }

  // ffmpeg children decoding frames (raw video out) and ffprobe children alive now.
  void count_children() {
    const std::string self = std::to_string(::getpid());
    int decoders = 0, probes = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat_file(fmt::format("/proc/{}/stat", e->d_name));
      std::string stat_text;
      std::getline(stat_file, stat_text);
      const auto close = stat_text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat_text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      if (std::to_string(ppid) != self || state == 'Z') continue;
      std::ifstream cl(fmt::format("/proc/{}/cmdline", e->d_name));
      std::string cmdline((std::istreambuf_iterator<char>(cl)), std::istreambuf_iterator<char>());
      const std::string comm = stat_text.substr(stat_text.find('(') + 1, close - stat_text.find('(') - 1);
      if (comm == "ffmpeg" && cmdline.find("rawvideo") != std::string::npos) ++decoders;
      if (comm == "ffprobe") ++probes;
    }
    ::closedir(d);
    // The viewer's decoders run in the program: those open count as well.
    decoders += static_cast<int>(ov_engine::video_io::open_video_decoders());
    std::lock_guard lock(mutex);
    max_decoders = std::max(max_decoders, decoders);
    decoder_counts.emplace_back(secs(t0, Clock::now()), decoders);
    max_probes = std::max(max_probes, probes);
  }
};

// The viewer's picture on the screen: the rectangle of the draw command that shows its texture.
std::optional<ImVec4> viewer_rect(ImTextureID id) {
  ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr || id == nullptr) return std::nullopt;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& c : list->CmdBuffer) {
      if (c.TextureId != id || c.ElemCount == 0) continue;
      ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
      for (unsigned e = 0; e < c.ElemCount; ++e) {
        const ImDrawVert& v = list->VtxBuffer[static_cast<int>(list->IdxBuffer[static_cast<int>(c.IdxOffset + e)] + c.VtxOffset)];
        lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
        hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
      }
      return ImVec4(lo.x, lo.y, hi.x, hi.y);
    }
  }
  return std::nullopt;
}

// ---- One case ----

struct PassFigures {
  double pictures_per_sec = 0;
  std::vector<double> cut_ms;       // playhead's arrival at each cut to the shot's first frame
  std::vector<int> never_shown;     // frames of each shot never seen
  double longest_still_ms = 0;
  std::vector<double> sync_ms;      // sound minus picture at each new picture (+: sound ahead)
  std::vector<double> clock_ms;     // sound minus playhead at each frame drawn (the clock alone)
  double first_sync_ms = NAN;       // the same over the pass's first second
  std::vector<double> wrap_sync_ms; // sound minus picture over the second after the loop's wrap
  double wait_ms = NAN;             // Play to the first new picture
  double sound_wait_ms = NAN;       // Play to the first sound heard
};

struct PlayheadAt {
  double t;
  double secs;
};

// The shot and its frame (0..47) a seen picture belongs to, or none (a picture outside the cut).
// Where two shots of case X show the same frame of one file, `near_secs` (the playhead when the
// picture was seen) picks the one the cut is playing; without it, the earlier shot.
std::optional<std::pair<int, int>> place(char which, const Seen& s, int shots,
                                         std::optional<double> near_secs = std::nullopt) {
  if (which == 'S') {
    // 2.0x: source frames 0, 2 .. 94 of the shot's file; an odd one is not the cut's.
    if (s.file < 0 || s.file >= shots || s.frame >= 2 * kShotFrames || s.frame % 2 != 0) return std::nullopt;
    return std::pair{s.file, s.frame / 2};
  }
  if (which == 'D' && s.file >= 0 && s.file + 1 < shots && s.frame >= kShotFrames &&
      s.frame < kShotFrames + kDissolveFrames)
    return std::pair{s.file + 1, s.frame - kShotFrames};  // a dissolve's first frames, read as its outgoing shot's
  if (which == 'M') {
    if (s.file < 0 || s.file >= kMFiles || s.frame >= kShotFrames) return std::nullopt;
    return std::pair{s.file, s.frame};
  }
  if (which == 'X') {
    const auto& xs = x_shots();
    std::optional<std::pair<int, int>> best;
    double best_gap = 0;
    for (size_t k = 0; k < xs.size(); ++k) {
      if (xs[k].file != s.file) continue;
      for (int j = 0; j < kShotFrames; ++j) {
        if (x_file_frame(xs[k], j) != s.frame) continue;
        if (!near_secs) return std::pair{static_cast<int>(k), j};
        const double gap = std::abs((static_cast<double>(k) * kShotFrames + j) / 24.0 - *near_secs);
        if (!best || gap < best_gap) {
          best = std::pair{static_cast<int>(k), j};
          best_gap = gap;
        }
      }
    }
    return best;
  }
  if (which == 'A' || which == 'G' || which == 'U' || which == 'H' || which == 'P' || which == 'D') {
    if (s.file < 0 || s.file >= shots || s.frame >= kShotFrames) return std::nullopt;
    return std::pair{s.file, s.frame};
  }
  if (which == 'B') {
    if (s.file != kFileB || s.frame >= shots * kShotFrames) return std::nullopt;
    return std::pair{s.frame / kShotFrames, s.frame % kShotFrames};
  }
  if (which == 'T') {
    const auto& ts = t_shots();
    for (size_t k = 0; k < ts.size(); ++k)
      if (s.file == ts[k].file && s.frame >= ts[k].src && s.frame < ts[k].src + ts[k].len)
        return std::pair{static_cast<int>(k), s.frame - ts[k].src};
    return std::nullopt;
  }
  if (s.file != kFileC) return std::nullopt;
  for (int k = 0; k < shots; ++k)
    if (s.frame >= c_offset(k) && s.frame < c_offset(k) + kShotFrames) return std::pair{k, s.frame - c_offset(k)};
  return std::nullopt;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1)];
}

// What the sound file says was heard, and when: the device takes a pull at a time and the disk
// driver writes it at once, through stdio, whose 4096-byte block is one stereo pull: a pull
// written into the empty block stays in it until the next pull is written, which sends the block
// to the file and goes straight after it. So when the file grows, it ends with the pull just
// taken: the sample heard from that moment on, at the rate, is that pull's first. The file is
// read as its left side, its sizes counted as 2 bytes a frame.
struct HeardSound {
  // A sound server's monitor in place of the file: each chunk came as its last sample was played.
  bool monitor = false;
  std::vector<SoundSample> writes;
  std::vector<int16_t> samples;
  std::vector<int64_t> place;  // each sample's place in the cut; -1: silence, or no number (a fade)

  // The file's sample heard at t; none before anything was written.
  std::optional<size_t> index_at(double t) const {
    auto after = std::upper_bound(writes.begin(), writes.end(), t, [](double v, const SoundSample& w) { return v < w.t; });
    if (after == writes.begin()) return std::nullopt;
    const SoundSample& w = *(after - 1);
    if (monitor) {
      // Played up to the chunk's end when it came, and on at the rate until the next one.
      double i = static_cast<double>(w.size) / 2.0 + (t - w.t) * 48000.0;
      if (after != writes.end()) i = std::min(i, static_cast<double>(after->size) / 2.0 - 1.0);
      if (i < 0 || i >= static_cast<double>(samples.size())) return std::nullopt;
      return static_cast<size_t>(i);
    }
    // The pull taken as the file grew, and the next one, are heard until it grows again.
    const double pull = 2.0 * ov_app::SdlSoundOutput::kBufferSamples;
    const double from = std::max(static_cast<double>(w.size) - pull, 0.0);
    const double bytes = std::min(from + 2.0 * pull - 2.0, from + (t - w.t) * 96000.0);
    const auto i = static_cast<size_t>(std::max(bytes / 2.0, 0.0));
    if (i >= samples.size()) return std::nullopt;
    return i;
  }
  // The cut's second heard at t.
  std::optional<double> secs_at(double t) const {
    auto i = index_at(t);
    if (!i || place[*i] < 0) return std::nullopt;
    return static_cast<double>(place[*i]) / static_cast<double>(ov_app::kSoundRate);
  }
  // When the file's sample `i` was written.
  double written_at(size_t i) const {
    auto w = std::upper_bound(writes.begin(), writes.end(), static_cast<long>(2 * i + 1),
                              [](long bytes, const SoundSample& s) { return bytes < s.size; });
    return w == writes.end() ? NAN : w->t;
  }
  // The first moment from `t` on that anything sounds, up to `until`.
  std::optional<double> sounding_from(double t, double until) const {
    for (size_t k = 1; k < writes.size(); ++k) {
      if (writes[k].t < t) continue;
      if (writes[k].t > until) break;
      // What a growth brings was heard up to the moment it landed: its last sample just before.
      const auto to = std::min(static_cast<size_t>(std::max(writes[k].size, 0L) / 2), samples.size());
      const auto from = static_cast<size_t>(std::max(writes[k - 1].size, 0L) / 2);
      for (size_t i = from; i < to; ++i)
        if (samples[i] != 0) return writes[k].t - static_cast<double>(to - i) / static_cast<double>(ov_app::kSoundRate);
    }
    return std::nullopt;
  }
};

// Reads the sound file and numbers its samples: a block's level gives its number mod 400 (x 60
// in the file, x 0.72 for music in the mix); where one block's run follows the one before it,
// the run begins a block. A run after silence or a jump is placed by the block after it, and its
// number's 4 s by where the playhead was when it was written.
HeardSound number_heard(std::vector<int16_t> samples, std::vector<SoundSample> writes, const std::vector<PlayheadAt>& heads,
                        bool monitor) {
  HeardSound h;
  h.monitor = monitor;
  h.writes = std::move(writes);
  h.samples = std::move(samples);
  h.place.assign(h.samples.size(), -1);
  const double step = kLevelStep * 0.72 * 32767.0 / 32768.0;
  auto number = [&](int16_t v) {
    const double x = v / step;
    const long c = std::lround(x) - 1;
    if (c < 0 || c >= kSoundLevels || std::abs(x - static_cast<double>(c + 1)) > 0.2) return -1L;
    return c;
  };
  struct Run {
    size_t from, to;
    long number;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < h.samples.size();) {
    const long c = number(h.samples[i]);
    size_t j = i + 1;
    while (j < h.samples.size() && h.samples[j] == h.samples[i]) ++j;
    runs.push_back({i, j, c});
    i = j;
  }
  // (In a fade, at a clip's head and tail, the level changes every few samples: short runs are no
  // blocks.)
  auto follows = [](const Run& a, const Run& b) {
    return a.number >= 0 && b.number >= 0 && a.to == b.from && b.number == (a.number + 1) % kSoundLevels &&
           a.to - a.from >= 48 && b.to - b.from >= 48;
  };
  auto playhead_when = [&](size_t i) {
    const double t = h.written_at(i);
    double secs = 0;
    for (const PlayheadAt& p : heads)
      if (p.t <= t) secs = p.secs;
    return secs;
  };
  int64_t block = -1;  // the whole block number of the run before, when known
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (run.number < 0) {
      block = -1;
      continue;
    }
    int64_t first_sample = -1;
    if (r > 0 && follows(runs[r - 1], run) && block >= 0) {
      ++block;
      first_sample = block * kSoundBlock;
    } else if (r + 1 < runs.size() && follows(run, runs[r + 1])) {
      // It ends where a block ends.
      const double expected = playhead_when(run.from) * 100.0;
      const auto lap = std::lround((expected - static_cast<double>(run.number)) / kSoundLevels);
      block = run.number + static_cast<int64_t>(lap) * kSoundLevels;
      first_sample = (block + 1) * kSoundBlock - static_cast<int64_t>(run.to - run.from);
    } else {
      block = -1;
      continue;
    }
    for (size_t i = run.from; i < run.to; ++i) h.place[i] = first_sample + static_cast<int64_t>(i - run.from);
  }
  return h;
}

HeardSound read_heard(const fs::path& file, std::vector<SoundSample> writes, const std::vector<PlayheadAt>& heads) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> frames(bytes.size() / 4 * 2);
  std::memcpy(frames.data(), bytes.data(), frames.size() * 2);
  std::vector<int16_t> samples(frames.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = frames[2 * i];
  for (SoundSample& w : writes) w.size /= 2;
  return number_heard(std::move(samples), std::move(writes), heads, false);
}

// `first_shot`: the first shot the pass plays whole (a pass from a click on the ruler starts
// inside an earlier one); the shots before it are left out of the frames never shown and the cuts.
PassFigures analyse(char which, int shots, double play_t, double end_t, double after_t,
                    const std::vector<PlayheadAt>& heads, const HeardSound& heard, Watcher& watch,
                    int first_shot = 0) {
  PassFigures f;
  std::vector<Sample> samples;
  {
    std::lock_guard lock(watch.mutex);
    samples = watch.samples;
  }
  // The picture changes within the pass.
  struct Change {
    double t;
    int shot, frame;
  };
  std::vector<Change> changes;
  std::optional<Seen> last;
  std::vector<std::set<int>> shown(static_cast<size_t>(shots));
  std::vector<double> first_seen(static_cast<size_t>(shots), NAN);
  // The playhead at an instant: the last position it was drawn at before then.
  auto playhead_at = [&](double t) -> std::optional<double> {
    auto it = std::upper_bound(heads.begin(), heads.end(), t, [](double v, const PlayheadAt& h) { return v < h.t; });
    if (it == heads.begin()) return std::nullopt;
    return std::prev(it)->secs;
  };
  for (const Sample& s : samples) {
    if (s.t < play_t || s.t > end_t || !s.seen) continue;
    auto p = place(which, *s.seen, shots, playhead_at(s.t));
    if (!p) continue;
    if (last && *last == *s.seen) continue;
    const bool first_sample = !last;
    last = s.seen;
    if (first_sample) continue;  // the picture standing at Play
    changes.push_back({s.t, p->first, p->second});
    shown[static_cast<size_t>(p->first)].insert(p->second);
    if (std::isnan(first_seen[static_cast<size_t>(p->first)])) first_seen[static_cast<size_t>(p->first)] = s.t;
  }
  if (changes.size() < 2) return f;
  f.wait_ms = (changes.front().t - play_t) * 1000;
  f.pictures_per_sec = static_cast<double>(changes.size() - 1) / (changes.back().t - changes.front().t);
  for (size_t i = 1; i < changes.size(); ++i)
    f.longest_still_ms = std::max(f.longest_still_ms, (changes[i].t - changes[i - 1].t) * 1000);
  // Frame 0 of shot 0 stood at Play.
  shown[0].insert(0);
  for (int k = first_shot; k < shots; ++k)
    f.never_shown.push_back(kShotFrames - static_cast<int>(shown[static_cast<size_t>(k)].size()));
  // The playhead's arrival at each cut, between the frames that straddle it.
  for (int k = std::max(first_shot, 1); k < shots; ++k) {
    const double cut = k * 2.0;
    for (size_t i = 1; i < heads.size(); ++i) {
      if (heads[i].t < play_t || heads[i - 1].secs >= cut || heads[i].secs < cut) continue;
      const double span = heads[i].secs - heads[i - 1].secs;
      const double arrival = heads[i - 1].t + (span > 0 ? (cut - heads[i - 1].secs) / span : 0) * (heads[i].t - heads[i - 1].t);
      if (!std::isnan(first_seen[static_cast<size_t>(k)])) f.cut_ms.push_back((first_seen[static_cast<size_t>(k)] - arrival) * 1000);
      break;
    }
  }
  // The sound against the picture at each new picture, and against the playhead at each frame.
  if (auto sounding = heard.sounding_from(play_t, end_t)) f.sound_wait_ms = (*sounding - play_t) * 1000;
  std::vector<double> first_second;
  for (const Change& c : changes) {
    auto at = heard.secs_at(c.t);
    if (!at) continue;
    const double picture = (c.shot * kShotFrames + c.frame) / 24.0;
    const double d = (*at - picture) * 1000;
    f.sync_ms.push_back(d);
    if (c.t - changes.front().t < 1.0) first_second.push_back(d);
  }
  f.first_sync_ms = median(first_second);
  for (const PlayheadAt& h : heads) {
    if (h.t < play_t || h.t > end_t) continue;
    if (auto at = heard.secs_at(h.t)) f.clock_ms.push_back((*at - h.secs) * 1000);
  }
  // The second after the wrap: the picture back at the cut's start, the sound with it.
  std::optional<Seen> on_screen;
  for (const Sample& sm : samples) {
    if (sm.t < end_t || sm.t > std::min(after_t, end_t + 1.0) || !sm.seen) continue;
    auto p = place(which, *sm.seen, shots, playhead_at(sm.t));
    if (!p || (on_screen && *on_screen == *sm.seen)) continue;
    on_screen = sm.seen;
    auto at = heard.secs_at(sm.t);
    // Sound heard from before the wrap (the cut's end) says nothing of the wrap.
    if (!at || *at > shots * 2.0 - 0.5) continue;
    f.wrap_sync_ms.push_back((*at - (p->first * kShotFrames + p->second) / 24.0) * 1000);
  }
  return f;
}

void print_pass(const char* name, const PassFigures& f) {
  std::vector<double> never(f.never_shown.begin(), f.never_shown.end());
  std::vector<double> abs_sync;
  for (double d : f.sync_ms) abs_sync.push_back(std::abs(d));
  std::printf("%s.pictures_per_sec=%.3f\n", name, f.pictures_per_sec);
  std::printf("%s.cut_median_ms=%.1f\n%s.cut_p90_ms=%.1f\n%s.cut_max_ms=%.1f\n", name, median(f.cut_ms), name,
              percentile(f.cut_ms, 0.9), name, f.cut_ms.empty() ? NAN : *std::max_element(f.cut_ms.begin(), f.cut_ms.end()));
  std::printf("%s.never_shown_median=%.1f\n%s.never_shown_max=%.0f\n", name, median(never), name,
              never.empty() ? NAN : *std::max_element(never.begin(), never.end()));
  std::printf("%s.longest_still_ms=%.1f\n", name, f.longest_still_ms);
  std::printf("%s.sync_median_ms=%.1f\n%s.sync_abs_p90_ms=%.1f\n%s.sync_first_second_ms=%.1f\n", name,
              median(f.sync_ms), name, percentile(abs_sync, 0.9), name, f.first_sync_ms);
  std::printf("%s.wait_ms=%.1f\n", name, f.wait_ms);
  std::printf("%s.sound_wait_ms=%.1f\n", name, f.sound_wait_ms);
  std::vector<double> abs_wrap;
  for (double d : f.wrap_sync_ms) abs_wrap.push_back(std::abs(d));
  std::printf("%s.wrap_sync_median_ms=%.1f\n%s.wrap_sync_abs_max_ms=%.1f\n", name, median(f.wrap_sync_ms), name,
              abs_wrap.empty() ? NAN : *std::max_element(abs_wrap.begin(), abs_wrap.end()));
  std::vector<double> abs_clock;
  for (double d : f.clock_ms) abs_clock.push_back(std::abs(d));
  std::printf("%s.clock_median_ms=%.1f\n%s.clock_abs_p90_ms=%.1f\n", name, median(f.clock_ms), name,
              percentile(abs_clock, 0.9));
}

// ---- The transport (case T) ----

// The timeline frame of each readable picture of the T cut seen between `from` and `to`.
std::vector<std::pair<double, int>> t_pictures(Watcher& watch, double from, double to) {
  std::vector<std::pair<double, int>> out;
  std::lock_guard lock(watch.mutex);
  for (const Sample& s : watch.samples) {
    if (s.t < from || s.t > to || !s.seen) continue;
    if (auto p = place('T', *s.seen, 0)) out.emplace_back(s.t, t_shots()[static_cast<size_t>(p->first)].at + p->second);
  }
  return out;
}

int t_shot_at(int tl) {
  const auto& ts = t_shots();
  for (size_t k = 0; k < ts.size(); ++k)
    if (tl >= ts[k].at && tl < ts[k].at + ts[k].len) return static_cast<int>(k);
  return -1;
}

// Of the pictures from `from` on: the longest a picture stood (ms) up to `to`, and the frames of
// [first, last] never seen.
std::pair<double, int> held_and_unseen(const std::vector<std::pair<double, int>>& pics, double from, double to,
                                       int first, int last) {
  double longest = 0;
  std::optional<std::pair<double, int>> prev;
  std::set<int> seen;
  for (const auto& [t, tl] : pics) {
    if (t < from || t > to) continue;
    seen.insert(tl);
    if (prev && prev->second == tl) continue;
    if (prev) longest = std::max(longest, (t - prev->first) * 1000);
    prev = std::pair{t, tl};
  }
  int unseen = 0;
  for (int f = first; f <= last; ++f) unseen += seen.contains(f) ? 0 : 1;
  return {longest, unseen};
}

// ---- Case X: the transport on the mixed-format edit ----

// When the screen first showed timeline frame `tl` of case X (or a later frame of its shot up to
// `later` frames on) from `from` on.
std::optional<double> x_shown(Watcher& watch, double from, int tl, int later) {
  const auto& xs = x_shots();
  const int k = tl / kShotFrames;
  std::lock_guard lock(watch.mutex);
  for (const Sample& s : watch.samples) {
    if (s.t < from || !s.seen || s.seen->file != xs[static_cast<size_t>(k)].file) continue;
    for (int j = tl % kShotFrames; j <= std::min(tl % kShotFrames + later, kShotFrames - 1); ++j)
      if (x_file_frame(xs[static_cast<size_t>(k)], j) == s.seen->frame) return s.t;
  }
  return std::nullopt;
}

// Clicks on the ruler while paused (the time to the exact frame on the screen) and jumps while
// playing (the time to the target's shot on the screen), on shots of every kind of file.
template <class Frame, class DrawFor>
void x_clicks_and_jumps(ov_app::OrvaneApp& app, ov_app::ui::Window& window, Watcher& watch, Frame& frame,
                        DrawFor& draw_for) {
  auto now = [&] { return secs(watch.t0, Clock::now()); };
  auto idle_frame = [&] {
    window.wait_for_next_frame();
    window.begin_frame();
    app.update();
    window.end_frame(ov_app::theme::COLOR_BG_PANEL);
  };
  auto settle = [&] {
    const auto limit = Clock::now() + std::chrono::seconds(15);
    draw_for(0.2);
    while (app.frame_cache.loads_in_flight() > 0 && Clock::now() < limit) frame();
    draw_for(0.2);
  };
  app.playing = false;
  frame();
  // 4K, ProRes, HEVC, 29.97 fps and 720p shots, mid-shot.
  std::vector<double> clicks;
  for (int tl : {9 * kShotFrames + 20, 14 * kShotFrames + 30, 21 * kShotFrames + 10, 7 * kShotFrames + 25,
                 19 * kShotFrames + 5}) {
    settle();
    const double t_click = now();
    app.timeline_ui.playhead_secs = tl / 24.0;
    ov_app::ui::wake_ui();  // as the click's input wakes the sleeping window
    std::optional<double> exact;
    while (!exact && now() - t_click < 6.0) {
      idle_frame();
      exact = x_shown(watch, t_click, tl, 0);
    }
    clicks.push_back(exact ? (*exact - t_click) * 1000 : 1e9);
  }
  std::printf("x.click_median_ms=%.1f\nx.click_max_ms=%.1f\n", median(clicks),
              *std::max_element(clicks.begin(), clicks.end()));
  // Jumps while playing, each after 1.5 s of playing.
  settle();
  app.timeline_ui.playhead_secs = 2 * kShotFrames / 24.0;
  app.playing = true;
  ov_app::ui::request_redraw();
  std::vector<double> jumps;
  for (int tl : {17 * kShotFrames + 10, 10 * kShotFrames + 5, 22 * kShotFrames + 20, 4 * kShotFrames + 12}) {
    draw_for(1.5);
    const double t_jump = now();
    app.timeline_ui.playhead_secs = tl / 24.0;
    ov_app::ui::request_redraw();  // as the click that jumps wakes the window
    std::optional<double> at;
    while (!at && now() - t_jump < 6.0) {
      frame();
      at = x_shown(watch, t_jump, tl, 12);
    }
    jumps.push_back(at ? (*at - t_jump) * 1000 : 1e9);
  }
  draw_for(1.0);
  app.playing = false;
  frame();
  std::printf("x.jump_median_ms=%.1f\nx.jump_max_ms=%.1f\n", median(jumps), *std::max_element(jumps.begin(), jumps.end()));
}

// A region of the X screen read into memory shared with the server (MIT-SHM), compared byte for
// byte: a read of a viewer-sized region costs well under a millisecond, so the watcher sees the
// screen change within its poll, not within the read (XGetImage and a pixel at a time took
// several milliseconds a read, which the key timings counted). Without the extension it reads
// through XGetImage, copying the same bytes.
class ScreenRegion {
 public:
  ScreenRegion(Display* dpy, int x, int y, int w, int h) : dpy_(dpy), x_(x), y_(y), w_(w), h_(h) {
    if (!XShmQueryExtension(dpy_)) return;
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                           static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))), ZPixmap, nullptr, &info_,
                           static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    if (img_ == nullptr) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      drop();
      return;
    }
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = img_->data = nullptr;
      drop();
      return;
    }
    info_.readOnly = False;
    if (!XShmAttach(dpy_, &info_)) {
      drop();
      return;
    }
    XSync(dpy_, False);
    attached_ = true;
    // Marked for removal now: it goes with the last detach, even if this program dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenRegion() { drop(); }
  ScreenRegion(const ScreenRegion&) = delete;
  ScreenRegion& operator=(const ScreenRegion&) = delete;

  // The region's bytes as the screen holds them now (empty when it could not be read).
  const std::vector<uint8_t>& read() {
    bytes_.clear();
    if (attached_) {
      if (XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, x_, y_, AllPlanes))
        bytes_.assign(img_->data, img_->data + static_cast<size_t>(img_->bytes_per_line) * img_->height);
      return bytes_;
    }
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x_, y_, static_cast<unsigned>(w_),
                            static_cast<unsigned>(h_), AllPlanes, ZPixmap);
    if (img == nullptr) return bytes_;
    bytes_.assign(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * img->height);
    XDestroyImage(img);
    return bytes_;
  }

 private:
  void drop() {
    if (attached_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
      attached_ = false;
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (info_.shmid >= 0) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
    }
    if (img_ != nullptr) {
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }

  Display* dpy_;
  int x_, y_, w_, h_;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  XImage* img_ = nullptr;
  bool attached_ = false;
  std::vector<uint8_t> bytes_;
};

// The editor's keys as a person's keyboard sends them (XTest), each timed from the key to the
// first change of the screen where its answer shows (the viewer's picture for a step or a jump
// to an edit point, the transport's Play button for Space, J, K and L, the timeline for the
// marks, the edits and their undo), against the same time for the pointer moved onto a button
// to its hover shade: the window's own time from input to the screen. The window sleeps between
// them, as it does for an editor who pauses.
template <class Frame, class DrawFor>
void x_keys_against_hover(ov_app::OrvaneApp& app, ov_app::ui::Window& window, Watcher& watch,
                          ov_app::ui::ItemRecorder& items, Frame& frame, DrawFor& draw_for) {
  auto now = [&] { return secs(watch.t0, Clock::now()); };
  Display* dpy = XOpenDisplay(nullptr);
  int ev = 0, er = 0, major = 0, minor = 0;
  if (dpy == nullptr || !XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
    std::printf("keys.hover_median_ms=%.1f\n", 1e9);
    if (dpy != nullptr) XCloseDisplay(dpy);
    return;
  }
  const Window root = DefaultRootWindow(dpy);
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  auto rect_of = [&](std::string_view name) -> std::optional<Rect> {
    auto r = items.find(name);
    if (!r) return std::nullopt;
    return Rect{static_cast<int>(r->min.x), static_cast<int>(r->min.y), std::max(static_cast<int>(r->width()), 1),
                std::max(static_cast<int>(r->height()), 1)};
  };
  auto grab = [&](const Rect& r) {
    std::vector<unsigned long> px;
    XImage* img = XGetImage(dpy, root, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                            ZPixmap);
    if (img == nullptr) return px;
    px.reserve(static_cast<size_t>(r.w) * r.h);
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) px.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return px;
  };
  // A frame as the window draws it when nothing plays: it sleeps until input (or 100 ms).
  auto idle_frame = [&] {
    ov_app::ui::request_redraw_after(std::chrono::milliseconds(100));
    items.clear();
    window.wait_for_next_frame();
    window.begin_frame();
    app.update();
    window.end_frame(ov_app::theme::COLOR_BG_PANEL);
  };
  // Until the region has stood still for half a second (its pictures decoded, thumbnails drawn).
  auto settle = [&](const Rect& r) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    auto before = grab(r);
    auto since = Clock::now();
    while (Clock::now() < limit) {
      idle_frame();
      auto g = grab(r);
      if (g != before) {
        before = std::move(g);
        since = Clock::now();
      } else if (Clock::now() - since > std::chrono::milliseconds(500)) {
        return;
      }
    }
  };
  auto move_to = [&](int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
  };
  auto key = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
    XSync(dpy, False);
  };
  // Sends `act` and draws as the window would until the screen inside `r` changes (at most 3 s):
  // the milliseconds between them.
  auto answer = [&](const Rect& r, const std::function<void()>& act) {
    std::atomic<bool> changed{false};
    std::atomic<double> at{0.0};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};  // 1: the screen before the act is read; -1: it can't be
    std::thread reader([&] {
      Display* own = XOpenDisplay(nullptr);
      if (own == nullptr) {
        ready = -1;
        ready.notify_all();
        return;
      }
      {
        ScreenRegion region(own, r.x, r.y, r.w, r.h);
        const std::vector<uint8_t> before = region.read();
        ready = before.empty() ? -1 : 1;
        ready.notify_all();
        while (!before.empty() && !stop && !changed) {
          const std::vector<uint8_t>& now_shown = region.read();
          const double t = now();
          if (!now_shown.empty() && now_shown != before) {
            at = t;
            changed = true;
            ov_app::ui::wake_ui();
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }
      XCloseDisplay(own);
    });
    ready.wait(0);
    if (ready < 0) {
      reader.join();
      return 1e9;
    }
    const double t_act = now();
    act();
    while (!changed && now() - t_act < 3.0) {
      if (app.playing) frame();
      else idle_frame();
    }
    stop = true;
    reader.join();
    return changed ? (at - t_act) * 1000 : 1e9;
  };
  auto tap = [&](KeySym sym, KeySym modifier = 0) {
    return [&, sym, modifier] {
      if (modifier != 0) key(modifier, true);
      key(sym, true);
      key(sym, false);
      if (modifier != 0) key(modifier, false);
    };
  };

  app.playing = false;
  app.play_rate = 1.0;
  app.timeline_ui.playhead_secs = (3 * kShotFrames + 10) / 24.0;
  ov_app::ui::wake_ui();
  draw_for(0.5);
  idle_frame();
  const auto picture = rect_of("viewer_picture");
  const auto start_button = rect_of("Jump to start");
  const auto play_button = rect_of("Play");
  const auto timeline = rect_of("timeline_visible");
  if (!picture || !start_button || !play_button || !timeline) {
    std::printf("keys.hover_median_ms=%.1f\n", 1e9);
    XCloseDisplay(dpy);
    return;
  }
  const Rect pic{picture->x + 8, picture->y + 8, picture->w - 16, picture->h - 16};
  const int rest_x = picture->x + picture->w / 2, rest_y = picture->y + picture->h / 2;
  std::map<std::string, std::vector<double>> ms;
  // The baseline: the pointer from the picture onto the button, its hover shade on the screen.
  for (int i = 0; i < 6; ++i) {
    move_to(rest_x, rest_y);
    settle(*start_button);
    ms["hover"].push_back(answer(*start_button, [&] {
      move_to(start_button->x + start_button->w / 2, start_button->y + start_button->h / 2);
    }));
  }
  move_to(rest_x, rest_y);
  struct Press {
    const char* group;
    KeySym sym;
    KeySym modifier;
    Rect where;
  };
  std::vector<Press> presses;
  for (int i = 0; i < 3; ++i) {
    presses.push_back({"right_left", XK_Right, 0, pic});
    presses.push_back({"right_left", XK_Left, 0, pic});
  }
  for (int i = 0; i < 2; ++i) {
    presses.push_back({"down_up", XK_Down, 0, pic});
    presses.push_back({"down_up", XK_Up, 0, pic});
    presses.push_back({"space", XK_space, 0, *play_button});
    presses.push_back({"space", XK_space, 0, *play_button});
    presses.push_back({"l", XK_l, 0, *play_button});
    presses.push_back({"k", XK_k, 0, *play_button});
    presses.push_back({"j", XK_j, 0, *play_button});
    presses.push_back({"k", XK_k, 0, *play_button});
    presses.push_back({"i_o", XK_i, 0, *timeline});
    presses.push_back({"right_left", XK_Right, 0, pic});
    presses.push_back({"i_o", XK_o, 0, *timeline});
  }
  for (const Press& p : presses) {
    // Keys that stop or pause are sent while the cut plays (a second of it), the rest to a
    // window at rest.
    if (app.playing) draw_for(1.0);
    // I is pressed with no marks standing: the second round's playhead may stop on the frame
    // the first round marked, and a mark set again where it stands changes nothing to see.
    if (p.sym == XK_i)
      app.run_human_command(cmd::SetTimelineMarks{*app.project->selected_timeline, std::nullopt, std::nullopt});
    if (!app.playing) settle(p.where);
    ms[p.group].push_back(answer(p.where, tap(p.sym, p.modifier)));
  }
  // The edits, on the clip under the playhead: chosen by a click, then Delete and Ctrl+Z; chosen
  // again (the undo brings the clip back unchosen), then Shift+Delete and Ctrl+Z.
  auto choose_card = [&]() -> bool {
    settle(*timeline);
    std::optional<Rect> card;
    const int64_t f = static_cast<int64_t>(std::floor(app.timeline_ui.playhead_secs * 24.0 + 1e-6));
    const int64_t shot_start = f / kShotFrames * kShotFrames;
    for (const model::Clip& c : app.project->clips_by_timeline[app.project->selected_timeline->str()])
      if (c.start_frame == shot_start && std::holds_alternative<model::clip_source::Media>(c.source))
        card = rect_of("clip:" + c.id.str());
    if (!card) return false;
    move_to(card->x + card->w / 2, card->y + card->h / 2);
    draw_for(0.2);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    draw_for(0.2);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    draw_for(0.3);
    return true;
  };
  // The music under the whole cut keeps sync on its own track, and a ripple would cut through it:
  // the program refuses that, rightly. The edits here are the editor's who has let the music go
  // its own way, on a shot with no title above it.
  for (const model::Track& t : app.project->tracks_by_timeline[app.project->selected_timeline->str()])
    if (t.kind == model::TrackKind::Music) app.run_human_command(cmd::SetTrackSyncLock{t.id, false});
  app.timeline_ui.playhead_secs = (4 * kShotFrames + 10) / 24.0;
  ov_app::ui::wake_ui();
  for (int i = 0; i < 4; ++i) {
    for (const auto& [group, modifier] :
         {std::pair{"delete", KeySym{0}}, std::pair{"shift_delete", KeySym{XK_Shift_L}}}) {
      if (!choose_card()) break;
      settle(*timeline);
      ms[group].push_back(answer(*timeline, tap(XK_Delete, modifier)));
      settle(*timeline);
      ms["ctrl_z"].push_back(answer(*timeline, tap(XK_z, XK_Control_L)));
    }
  }
  move_to(rest_x, rest_y);
  XCloseDisplay(dpy);
  for (const auto& [group, v] : ms)
    std::printf("keys.%s_median_ms=%.1f\nkeys.%s_max_ms=%.1f\n", group.c_str(), median(v), group.c_str(),
                v.empty() ? 1e9 : *std::max_element(v.begin(), v.end()));
}

template <class Frame, class DrawFor>
void transport(ov_app::OrvaneApp& app, ov_app::ui::Window& window, Watcher& watch, Frame& frame, DrawFor& draw_for) {
  auto now = [&] { return secs(watch.t0, Clock::now()); };
  auto settle = [&] {
    const auto limit = Clock::now() + std::chrono::seconds(15);
    draw_for(0.2);
    while (app.frame_cache.loads_in_flight() > 0 && Clock::now() < limit) frame();
    draw_for(0.2);
  };
  // A frame as the window draws it with nothing to animate: it sleeps until a wake-up (input,
  // a decoded frame) or its idle timeout.
  auto idle_frame = [&] {
    window.wait_for_next_frame();
    window.begin_frame();
    app.update();
    window.end_frame(ov_app::theme::COLOR_BG_PANEL);
  };

  // 1. Clicks on the ruler while paused (the playhead set where the click puts it).
  struct Click {
    int tl;
    bool uhd;
  };
  std::vector<double> click_1080, click_uhd;
  int other_shot = 0;
  for (const Click c : {Click{192 + 118, false}, Click{192 + 70, false}, Click{192 + 190, false}, Click{48 + 70, true},
                        Click{48 + 30, true}, Click{432 + 20, true}}) {
    settle();
    const double t_click = now();
    app.timeline_ui.playhead_secs = c.tl / 24.0;
    // A person's click is input, which wakes the sleeping window; the playhead set here wakes
    // it the same way (without it the first frame waits for the idle time-out).
    ov_app::ui::wake_ui();
    idle_frame();
    const double t_drawn = now();
    std::optional<double> exact;
    while (!exact && now() - t_click < 6.0) {
      idle_frame();
      for (const auto& [t, tl] : t_pictures(watch, t_click, 1e9))
        if (tl == c.tl) {
          exact = t;
          break;
        }
    }
    const double at = exact.value_or(now());
    for (const auto& [t, tl] : t_pictures(watch, t_drawn + 0.03, at))
      if (t_shot_at(tl) != t_shot_at(c.tl)) ++other_shot;
    (c.uhd ? click_uhd : click_1080).push_back(exact ? (*exact - t_click) * 1000 : 1e9);
  }
  std::printf("click_1080_median_ms=%.1f\nclick_1080_max_ms=%.1f\n", median(click_1080),
              *std::max_element(click_1080.begin(), click_1080.end()));
  std::printf("click_4k_median_ms=%.1f\nclick_4k_max_ms=%.1f\nclick_other_shot=%d\n", median(click_uhd),
              *std::max_element(click_uhd.begin(), click_uhd.end()), other_shot);

  // 2. Jumps while playing: each target's arrival, then 2 s of its shot.
  settle();
  app.timeline_ui.playhead_secs = 0.0;
  app.playing = true;
  ov_app::ui::request_redraw();  // as the click on Play wakes the window
  draw_for(1.5);
  struct Jump {
    const char* name;
    std::function<void()> move;
  };
  const std::vector<Jump> jumps = {
      {"ruler", [&] { app.timeline_ui.playhead_secs = (192 + 60) / 24.0; }},
      {"plus1s", [&] { app.timeline_ui.playhead_secs += 1.0; }},
      {"marker", [&] { app.timeline_ui.playhead_secs = (48 + 40) / 24.0; }},
      {"start", [&] { app.timeline_ui.playhead_secs = 0.0; }},
  };
  for (const Jump& j : jumps) {
    const double t_jump = now();
    j.move();
    ov_app::ui::request_redraw();  // as the click that jumps wakes the window
    const int target = static_cast<int>(std::floor(app.timeline_ui.playhead_secs * 24.0 + 1e-6));
    draw_for(2.5);
    const auto pics = t_pictures(watch, t_jump, now());
    const int shot = t_shot_at(target);
    std::optional<double> arrival;
    int last_tl = target;
    // The last 0.1 s is left out of what counts as seen, and so of the frames that must be.
    const double to = now() - 0.1;
    for (const auto& [t, tl] : pics) {
      if (t_shot_at(tl) != shot || tl < target || tl >= target + 24) continue;
      if (!arrival) arrival = t;
    }
    for (const auto& [t, tl] : pics)
      if (arrival && t >= *arrival && t <= to && t_shot_at(tl) == shot) last_tl = std::max(last_tl, tl);
    const auto [held, unseen] = arrival ? held_and_unseen(pics, *arrival, to, target, last_tl) : std::pair{1e9, 999};
    // For a look by hand: the pictures after the jump, each change in its first 0.3 s, then only
    // where the frames do not follow on.
    if (std::getenv("OV_BENCH_PLAYBACK_DUMP") != nullptr) {
      std::optional<int> prev_tl;
      std::fprintf(stderr, "jump %s target %d:", j.name, target);
      for (const auto& [t, tl] : pics) {
        if (prev_tl == tl) continue;
        if (!prev_tl || tl != *prev_tl + 1 || t - t_jump < 0.3)
          std::fprintf(stderr, " %d@%.0f", tl, (t - t_jump) * 1000);
        prev_tl = tl;
      }
      std::fprintf(stderr, "\n");
    }
    std::printf("jump_%s_ms=%.1f\njump_%s_held_ms=%.1f\njump_%s_unseen=%d\n", j.name,
                arrival ? (*arrival - t_jump) * 1000 : 1e9, j.name, held, j.name, unseen);
  }

  // 3. The whole cut with its 4K shots, and the loop's wrap back to its start.
  app.timeline_ui.playhead_secs = 0.0;
  ov_app::ui::request_redraw();
  const double t_pass = now();
  double last = 0;
  std::optional<double> t_wrap;
  while (now() - t_pass < kTEnd / 24.0 + 30) {
    frame();
    const double p = app.timeline_ui.playhead_secs;
    if (p < last - 1.0) {
      t_wrap = now();
      break;
    }
    last = p;
  }
  draw_for(1.5);
  app.playing = false;
  frame();
  const auto pics = t_pictures(watch, t_pass, now());
  if (t_wrap) {
    const auto [held, unseen] = held_and_unseen(pics, t_pass + 0.5, *t_wrap - 0.05, 12, kTEnd - 2);
    std::printf("cut_held_ms=%.1f\ncut_unseen=%d\n", held, unseen);
    int unseen_uhd = 0;
    for (int f = 48; f < 144; ++f) unseen_uhd += std::ranges::any_of(pics, [&](auto& p) { return p.second == f; }) ? 0 : 1;
    for (int f = 432; f < 480; ++f) unseen_uhd += std::ranges::any_of(pics, [&](auto& p) { return p.second == f; }) ? 0 : 1;
    std::printf("cut_unseen_4k=%d\n", unseen_uhd);
    // Around the wrap: from a second before the end to a second after.
    const auto [wrap_held, wrap_unseen] = held_and_unseen(pics, *t_wrap - 1.0, *t_wrap + 1.0, 0, 0);
    (void)wrap_unseen;
    std::printf("wrap_held_ms=%.1f\n", wrap_held);
  } else {
    std::printf("cut_held_ms=%.1f\ncut_unseen=%d\ncut_unseen_4k=%d\nwrap_held_ms=%.1f\n", 1e9, 999, 999, 1e9);
  }

  // 4. The transport's keys as a person's keyboard sends them (XTest, the pointer over the
  // viewer), on a 4K shot and on a 1080p one: from the key to the end of the window's frame that
  // answers it (the play state, the rate or the playhead changed), and whether a frame went by
  // before that one. A step is also timed to its picture on the screen.
  Display* keys = XOpenDisplay(nullptr);
  int ev = 0, er = 0, major = 0, minor = 0;
  if (keys == nullptr || !XTestQueryExtension(keys, &ev, &er, &major, &minor)) {
    std::printf("keys_answer_max_ms=%.1f\nkeys_late_frames=%d\nkeys_4k_max_ms=%.1f\nkeys_step_picture_max_ms=%.1f\n", 1e9,
                999, 1e9, 1e9);
    if (keys != nullptr) XCloseDisplay(keys);
    return;
  }
  XTestFakeMotionEvent(keys, -1, watch.left + watch.width / 2, watch.top + watch.height / 2, CurrentTime);
  XFlush(keys);
  draw_for(0.3);
  struct State {
    bool playing;
    double rate;
    int64_t frame;
  };
  auto state = [&] {
    return State{app.playing, app.play_rate,
                 static_cast<int64_t>(std::floor(app.timeline_ui.playhead_secs * 24.0 + 1e-6))};
  };
  std::vector<double> answer_ms, answer_4k_ms, step_picture_ms;
  int late_frames = 0;
  // Sends the key and draws until a frame answers it; true when one did within 2 s.
  auto press = [&](KeySym sym, bool uhd, bool step) {
    const State before = state();
    const KeyCode code = XKeysymToKeycode(keys, sym);
    const double t_key = now();
    XTestFakeKeyEvent(keys, code, True, CurrentTime);
    XTestFakeKeyEvent(keys, code, False, CurrentTime);
    XFlush(keys);
    for (int frames = 0; now() - t_key < 2.0; ++frames) {
      frame();
      const State after = state();
      const bool answered = step ? after.frame != before.frame
                                 : after.playing != before.playing || after.rate != before.rate;
      if (!answered) continue;
      late_frames += frames;
      (uhd ? answer_4k_ms : answer_ms).push_back((now() - t_key) * 1000);
      if (std::getenv("OV_BENCH_PLAYBACK_DUMP") != nullptr)
        std::fprintf(stderr, "key %s at %lld (%s, %s): answered in %.1f ms, after %d frames\n", XKeysymToString(sym),
                     static_cast<long long>(before.frame), uhd ? "4K" : "1080p", before.playing ? "playing" : "paused",
                     (uhd ? answer_4k_ms : answer_ms).back(), frames);
      if (step) {
        while (now() - t_key < 2.0) {
          bool shown = false;
          for (const auto& [t, tl] : t_pictures(watch, t_key, 1e9))
            if (tl == after.frame) {
              step_picture_ms.push_back((t - t_key) * 1000);
              shown = true;
              break;
            }
          if (shown) break;
          idle_frame();
        }
      }
      return;
    }
    late_frames += 100;
    (uhd ? answer_4k_ms : answer_ms).push_back(1e9);
  };
  for (const auto& [at, uhd] : {std::pair{60, true}, std::pair{250, false}}) {
    app.playing = false;
    app.play_rate = 1.0;
    app.timeline_ui.playhead_secs = at / 24.0;
    ov_app::ui::wake_ui();
    settle();
    press(XK_space, uhd, false);  // plays
    draw_for(0.5);
    press(XK_k, uhd, false);  // stops
    draw_for(0.2);
    press(XK_l, uhd, false);  // plays
    draw_for(0.3);
    press(XK_l, uhd, false);  // faster
    draw_for(0.3);
    press(XK_j, uhd, false);  // slower
    draw_for(0.3);
    press(XK_k, uhd, false);  // stops
    settle();
    press(XK_Right, uhd, true);
    draw_for(0.2);
    press(XK_Left, uhd, true);
    draw_for(0.2);
  }
  XCloseDisplay(keys);
  auto most = [](const std::vector<double>& v) { return v.empty() ? 1e9 : *std::max_element(v.begin(), v.end()); };
  std::printf("keys_answer_max_ms=%.1f\nkeys_answer_median_ms=%.1f\nkeys_4k_max_ms=%.1f\nkeys_4k_median_ms=%.1f\n"
              "keys_late_frames=%d\nkeys_step_picture_max_ms=%.1f\n",
              most(answer_ms), median(answer_ms), most(answer_4k_ms), median(answer_4k_ms), late_frames,
              most(step_picture_ms));
}

// ---- The cut as the editor made it: grades, speed, a hold ----

// The clip on the Video track that starts at `start`.
std::optional<ov_core::ids::ClipId> clip_starting(ov_app::OrvaneApp& app, int64_t start) {
  const auto& clips = app.project->clips_by_timeline[app.project->selected_timeline->str()];
  for (const model::Clip& c : clips)
    if (c.start_frame == start && std::holds_alternative<model::clip_source::Media>(c.source)) return c.id;
  return std::nullopt;
}

// A grade that keeps the blocks' four levels readable (no vignette over the corners' blocks),
// yet makes the picture engine work as any grade does.
ov_engine::grade::GradeParams mild_grade() {
  ov_engine::grade::GradeParams g;
  g.temperature = 0.04f;
  g.saturation = 1.05f;
  return g;
}

// Lays the shots of cases G, S, T and H as a person would (import, add, then the grade, speed
// or hold through the inspector's and timeline's commands).
bool cut_as_edited(ov_app::OrvaneApp& app, char which, int shots, const fs::path& media,
                   const std::function<std::optional<ov_core::ids::MediaId>(const fs::path&, model::MediaKind)>& import,
                   const ov_core::ids::TrackId& video) {
  auto add = [&](const fs::path& file, int64_t at) -> std::optional<ov_core::ids::ClipId> {
    auto id = import(file, model::MediaKind::Video);
    if (!id) return std::nullopt;
    app.run_human_command(cmd::AddClip{video, "shot", model::ClipSource{model::clip_source::Media{*id}}, at,
                                       kShotFrames, 0, 1.0});
    auto placed = clip_starting(app, at);
    if (!placed) std::fprintf(stderr, "add clip: %s\n", app.status.value_or("").c_str());
    return placed;
  };
  for (int k = 0; k < shots; ++k) {
    const bool long_file = which == 'S' || which == 'U';
    auto id = add(long_file ? s_file(media, k) : a_file(media, k), k * kShotFrames);
    if (!id) return false;
    if (which == 'G') app.run_human_command(cmd::SetClipGrade{*id, mild_grade().serialize()});
    if (which == 'S') app.run_human_command(cmd::SetClipSpeed{*id, 2.0});
    if (which == 'H' && k == 1) app.run_human_command(cmd::FreezeFrame{*id, kHoldAt, kHoldFrames});
    if (which == 'P' && k == 0) {
      ov_engine::grade::GradeParams strong;
      strong.exposure = 0.4f;
      strong.temperature = 0.3f;
      strong.vignette = 0.35f;
      app.run_human_command(cmd::SetClipGrade{*id, strong.serialize()});
    }
  }
  if (which != 'P') return true;
  // P: a title over shot 1, one on a second video track over shot 2, a plug-in band over shot 3.
  const auto& tracks = app.project->tracks_by_timeline[app.project->selected_timeline->str()];
  auto track = [&](model::TrackKind kind) {
    return std::ranges::find_if(tracks, [&](const model::Track& t) { return t.kind == kind; })->id;
  };
  const auto titles = track(model::TrackKind::Titles), bands = track(model::TrackKind::Plugins);
  app.run_human_command(cmd::AddTrack{*app.project->selected_timeline, "V2", model::TrackKind::Video, 1});
  std::optional<ov_core::ids::TrackId> upper;
  for (const model::Track& t : app.project->tracks_by_timeline[app.project->selected_timeline->str()])
    if (t.name == "V2") upper = t.id;
  if (!upper) return false;
  auto title = [&](const ov_core::ids::TrackId& on, std::string text, int64_t at) {
    app.run_human_command(
        cmd::AddClip{on, "title", model::ClipSource{model::clip_source::Title{std::move(text)}}, at, kShotFrames, 0, 1.0});
  };
  title(titles, "NIGHT DRIVE", kShotFrames);
  title(*upper, "lower:Ana, director", 2 * kShotFrames);
  title(bands, "plugin:official.film_look", 3 * kShotFrames);
  return true;
}

// P: the viewer's paused picture (what Export Still writes) at the middle of each of the four
// shots against the frame of one export_cut made at the viewer's picture size.
void compare_paused(ov_app::OrvaneApp& app, const std::function<void()>& frame) {
  const std::pair<const char*, int64_t> at[] = {{"graded", kShotFrames / 2},
                                                {"titled", kShotFrames + kShotFrames / 2},
                                                {"second_track_title", 2 * kShotFrames + kShotFrames / 2},
                                                {"plugin_band", 3 * kShotFrames + kShotFrames / 2}};
  std::vector<ov_app::viewer::LastFrame> pictures;
  for (const auto& [name, f] : at) {
    app.playing = false;
    app.timeline_ui.playhead_secs = (static_cast<double>(f) + 0.5) / 24.0;
    // Settled: no load for half a second, and the picture drawn from then on.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    auto quiet_since = Clock::now();
    while (Clock::now() < limit) {
      frame();
      if (app.frame_cache.loads_in_flight() > 0) quiet_since = Clock::now();
      if (secs(quiet_since, Clock::now()) > 0.5) break;
    }
    for (int i = 0; i < 3; ++i) frame();
    pictures.push_back(app.viewer.last_frame);
  }
  const uint32_t w = pictures.back().width, h = pictures.back().height;
  const int64_t frames = at[3].second + 1;
  // The mean difference a channel of two pictures of w x h (NaN when either is missing).
  auto mean_diff = [&](const ov_engine::video_io::Rgba8Frame* a, const ov_engine::video_io::Rgba8Frame* b) {
    if (a == nullptr || b == nullptr || a->size() != b->size() || a->size() != size_t{w} * h * 4) return double{NAN};
    double diff[3] = {0, 0, 0};
    for (size_t p = 0; p < a->size(); p += 4)
      for (int c = 0; c < 3; ++c) diff[c] += std::abs(int{(*a)[p + c]} - int{(*b)[p + c]});
    return std::max({diff[0], diff[1], diff[2]}) / (static_cast<double>(w) * h);
  };
  // The export's frames through an encoder: H.264 (what export_cut_headless writes, 8-bit 4:2:0)
  // and ProRes 422 HQ (10-bit), whose own loss is well under a level, so what differs there is
  // the composing, not the encoding.
  auto export_as = [&](ov_delivery::Preset preset) -> std::optional<std::vector<ov_engine::video_io::Rgba8Frame>> {
    ov_mcp::hub::MultiAgentHub::CutExportRequest request;
    request.max_frames = static_cast<uint64_t>(frames);
    request.width = w;
    request.height = h;
    request.preset = preset;
    auto exported = app.project->hub.export_cut(request);
    if (!exported) return std::nullopt;
    auto got = ov_engine::video_io::decode_video_frames_fit_rgba8((*exported)["abs_path"].get<std::string>(), w, h, 24,
                                                                 static_cast<uint64_t>(frames));
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  // The export's own frames as its compositor hands them to the encoder: the cut's records as
  // the export reads them, composed at the viewer's size, before any encoder.
  std::vector<ov_engine::video_io::Rgba8Frame> composed(pictures.size());
  {
    const std::string tl = app.project->selected_timeline->str();
    ov_engine::compose::CutRecords records;
    records.root = app.project->root;
    records.tracks = app.project->tracks_by_timeline[tl];
    records.clips = app.project->clips_by_timeline[tl];
    records.transitions = app.project->transitions_by_timeline[tl];
    for (const auto& item : app.project->bin_media) {
      records.media_paths.emplace(item.id.str(), item.rel_path);
      records.media_kinds.emplace(item.id.str(), item.kind);
    }
    records.fps = model::FrameRate(24);
    auto registry = app.project->hub.plugins().lock();
    ov_engine::compose::PictureJob job;
    job.first_frame = 0;
    job.frame_count = static_cast<uint64_t>(frames);
    job.width = w;
    job.height = h;
    job.plugins = &*registry;
    auto done = ov_engine::compose::compose_cut(
        records, job,
        [&](uint64_t i, std::span<const uint8_t> rgba) -> ov_engine::EngineResult<void> {
          for (size_t k = 0; k < pictures.size(); ++k)
            if (static_cast<int64_t>(i) == at[k].second) composed[k].assign(rgba.begin(), rgba.end());
          return {};
        },
        {});
    if (!done) std::fprintf(stderr, "compose_cut: %s\n", done.error().display().c_str());
  }
  const auto h264 = export_as(ov_delivery::Preset::H264Mp4);
  const auto prores = export_as(ov_delivery::Preset::ProResHqMov);
  // The H.264 encoder's own loss: the viewer's pictures themselves through it.
  std::optional<std::vector<ov_engine::video_io::Rgba8Frame>> round_trip;
  {
    std::vector<ov_engine::video_io::Rgba8Frame> own;
    for (const auto& pic : pictures)
      if (pic.rgba && pic.width == w && pic.height == h) own.push_back(*pic.rgba);
    const fs::path path = fs::temp_directory_path() / fmt::format("ov_bench_p_{}.mp4", ::getpid());
    if (own.size() == pictures.size() &&
        ov_engine::video_io::encode_rgba8_frames_to_video(own, {w, h, 24, ov_engine::video_io::VideoCodec::H264}, path)) {
      auto got = ov_engine::video_io::decode_video_frames_fit_rgba8(path, w, h, 24, own.size());
      if (got) round_trip = std::move(*got);
    }
    std::error_code ec;
    fs::remove(path, ec);
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto& [name, f] = at[i];
    const auto& pic = pictures[i];
    const ov_engine::video_io::Rgba8Frame* viewer = pic.rgba && pic.width == w && pic.height == h ? &*pic.rgba : nullptr;
    auto frame_of = [&](const auto& decoded) -> const ov_engine::video_io::Rgba8Frame* {
      return decoded && static_cast<int64_t>(decoded->size()) > f ? &(*decoded)[static_cast<size_t>(f)] : nullptr;
    };
    std::printf("paused_%s_diff=%.3f\n", name, mean_diff(composed[i].empty() ? nullptr : &composed[i], viewer));
    std::printf("paused_%s_prores_diff=%.3f\n", name, mean_diff(frame_of(prores), viewer));
    std::printf("paused_%s_h264_diff=%.3f\n", name, mean_diff(frame_of(h264), viewer));
    const ov_engine::video_io::Rgba8Frame* own =
        round_trip && round_trip->size() > i ? &(*round_trip)[i] : nullptr;
    std::printf("paused_%s_h264_own_loss=%.3f\n", name, mean_diff(own, viewer));
  }
}

// H: the hold on the screen. It begins when the playhead reaches it and shows its frame (file
// 1, frame 12) until the playhead leaves it, then the shot goes on (file 1, frame 36).
void print_hold(const char* name, double play_t, double end_t, const std::vector<PlayheadAt>& heads, Watcher& watch) {
  std::vector<Sample> samples;
  {
    std::lock_guard lock(watch.mutex);
    samples = watch.samples;
  }
  auto arrival = [&](double at_secs) -> double {
    for (size_t i = 1; i < heads.size(); ++i) {
      if (heads[i].t < play_t || heads[i - 1].secs >= at_secs || heads[i].secs < at_secs) continue;
      const double span = heads[i].secs - heads[i - 1].secs;
      return heads[i - 1].t + (span > 0 ? (at_secs - heads[i - 1].secs) / span : 0) * (heads[i].t - heads[i - 1].t);
    }
    return NAN;
  };
  const Seen held{1, 12};
  double first_held = NAN, released = NAN;
  size_t outside = 0;  // pictures of the second file the cut never shows (13 to 35)
  for (const Sample& smp : samples) {
    if (smp.t < play_t || smp.t > end_t || !smp.seen) continue;
    if (smp.seen->file == 1 && smp.seen->frame > 12 && smp.seen->frame < 36) ++outside;
    if (std::isnan(first_held) && *smp.seen == held) first_held = smp.t;
    if (!std::isnan(first_held) && std::isnan(released) && !(*smp.seen == held)) released = smp.t;
  }
  const double enter = arrival(kHoldAt / 24.0), leave = arrival((kHoldAt + kHoldFrames) / 24.0);
  std::printf("%s.hold_enter_ms=%.1f\n", name, (first_held - enter) * 1000);
  std::printf("%s.hold_shown_ms=%.1f\n", name, (released - first_held) * 1000);
  std::printf("%s.hold_release_ms=%.1f\n", name, (released - leave) * 1000);
  std::printf("%s.hold_outside=%zu\n", name, outside);
}

int run_case(char which, int shots, const fs::path& media) {
  if (which == 'H') shots = 3;
  if (which == 'P') shots = 4;
  if (which == 'M' || which == 'Z') shots = kMShots;
  if (which == 'X') shots = static_cast<int>(x_shots().size());
  ov_testing::TempDir dir;
  const fs::path sound_file = dir / "sound.raw";
  // With OV_BENCH_PLAYBACK_SOUND=pulse the program plays through its own sound-server output into
  // a private PulseAudio server's null sink, whose monitor is recorded with the instant each sample
  // was played; else through SDL's disk driver.
  std::optional<ov_testing::SoundServer> pulse;
  if (const char* how = std::getenv("OV_BENCH_PLAYBACK_SOUND"); how != nullptr && std::string(how) == "pulse") {
    std::string why;
    pulse = ov_testing::SoundServer::start(dir / "pulse", &why);
    if (!pulse) {
      std::fprintf(stderr, "no private sound server: %s\n", why.c_str());
      return 1;
    }
    ::setenv("PULSE_SERVER", pulse->address().c_str(), 1);
    ::unsetenv("SDL_AUDIODRIVER");
  } else {
    // Before any thread: SDL reads them when the sound output opens.
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", sound_file.c_str(), 1);
  }
  XInitThreads();
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;

  const fs::path root = dir / "film";
  if (!ov_core::ProjectEngine::init(root, "Bench", std::nullopt)) return 1;
  ov_app::ui::WindowOptions wo;
  wo.title = "Orvane";
  wo.width = 1360;
  wo.height = 860;
  auto win = ov_app::ui::Window::create(wo);
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().c_str());
    return 1;
  }
  auto window = std::move(*win);
  ov_app::Seams seams = ov_app::Seams::system();
  seams.provider_keys = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  seams.account_tokens = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  auto textures = std::make_shared<ov_app::ui::GlTextureStore>();
  seams.textures = textures;
  ov_app::AppOptions options;
  options.config_path = dir / "config.json";
  options.serve_project_socket = false;
  auto app = ov_app::OrvaneApp::create(std::move(seams), options);
  app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  app->open_project_folder(root);
  if (!app->project_open()) {
    std::fprintf(stderr, "the project did not open: %s\n", app->status.value_or("").c_str());
    return 1;
  }

  // The cut, laid as a person would: import, then the shots and the music.
  auto import = [&](const fs::path& file, model::MediaKind kind) -> std::optional<ov_core::ids::MediaId> {
    app->run_human_command(cmd::ImportMedia{file.string(), kind, std::nullopt});
    for (const auto& m : app->project->bin_media)
      if (fs::path(m.rel_path).filename().string().find(file.stem().string()) != std::string::npos) return m.id;
    std::fprintf(stderr, "import of %s: %s\n", file.c_str(), app->status.value_or("").c_str());
    return std::nullopt;
  };
  auto track = [&](model::TrackKind kind) {
    const auto& tracks = app->project->tracks_by_timeline[app->project->selected_timeline->str()];
    return std::ranges::find_if(tracks, [&](const model::Track& t) { return t.kind == kind; })->id;
  };
  const auto video = track(model::TrackKind::Video);
  const auto music_track = track(model::TrackKind::Music);
  auto clip = [&](const ov_core::ids::MediaId& id, const ov_core::ids::TrackId& on, int64_t at, int64_t frames,
                  int64_t source_in) {
    app->run_human_command(cmd::AddClip{on, "shot", model::ClipSource{model::clip_source::Media{id}}, at, frames,
                                        source_in, 1.0});
  };
  if (which == 'A' || which == 'D') {
    for (int k = 0; k < shots; ++k) {
      auto id = import(a_file(media, k), model::MediaKind::Video);
      if (!id) return 1;
      clip(*id, video, k * kShotFrames, kShotFrames, 0);
    }
    // D: the dissolves, as the timeline's cut menu adds them, each over the incoming shot.
    for (int k = 1; which == 'D' && k < shots; ++k) {
      auto from = clip_starting(*app, (k - 1) * kShotFrames), to = clip_starting(*app, k * kShotFrames);
      if (!from || !to) return 1;
      const auto before = app->project->transitions_by_timeline[app->project->selected_timeline->str()].size();
      app->run_human_command(cmd::AddTransition{*from, *to, model::TransitionKind::CrossDissolve, kDissolveFrames,
                                                model::TransitionAlignment::StartAtCut});
      if (app->project->transitions_by_timeline[app->project->selected_timeline->str()].size() != before + 1) {
        std::fprintf(stderr, "add transition: %s\n", app->status.value_or("").c_str());
        return 1;
      }
    }
  } else if (which == 'T') {
    std::map<int, ov_core::ids::MediaId> ids;
    for (const TShot& t : t_shots()) {
      if (!ids.contains(t.file)) {
        const fs::path f = t.file == kFileGop ? gop_file(media) : t.file == kFileUhd ? uhd_file(media) : a_file(media, t.file);
        auto id = import(f, model::MediaKind::Video);
        if (!id) return 1;
        ids.emplace(t.file, *id);
      }
      clip(ids.at(t.file), video, t.at, t.len, t.src);
    }
  } else if (which == 'X') {
    std::map<int, ov_core::ids::MediaId> ids;
    auto file_of = [&](int id) {
      if (id == kFileUhdX) return uhd_file(media);
      for (const XFile& x : x_files())
        if (x.id == id) return media / x.name;
      return a_file(media, id);
    };
    const auto& xs = x_shots();
    for (size_t k = 0; k < xs.size(); ++k) {
      if (!ids.contains(xs[k].file)) {
        auto id = import(file_of(xs[k].file), model::MediaKind::Video);
        if (!id) return 1;
        ids.emplace(xs[k].file, *id);
      }
      const int64_t at = static_cast<int64_t>(k) * kShotFrames;
      clip(ids.at(xs[k].file), video, at, kShotFrames, xs[k].src);
      // A third of the shots graded.
      if (k % 3 == 1)
        if (auto placed = clip_starting(*app, at)) app->run_human_command(cmd::SetClipGrade{*placed, mild_grade().serialize()});
    }
    // Titles on the Titles track over every fourth shot, and on a second video track over two.
    const auto titles = track(model::TrackKind::Titles);
    app->run_human_command(cmd::AddTrack{*app->project->selected_timeline, "V2", model::TrackKind::Video, 1});
    std::optional<ov_core::ids::TrackId> upper;
    for (const model::Track& t : app->project->tracks_by_timeline[app->project->selected_timeline->str()])
      if (t.name == "V2") upper = t.id;
    if (!upper) return 1;
    for (int k = 2; k < shots; k += 4)
      app->run_human_command(cmd::AddClip{titles, "title", model::ClipSource{model::clip_source::Title{"NIGHT DRIVE"}},
                                          int64_t{k} * kShotFrames, kShotFrames, 0, 1.0});
    for (int k : {7, 19})
      app->run_human_command(cmd::AddClip{*upper, "title",
                                          model::ClipSource{model::clip_source::Title{"lower:Ana, director"}},
                                          int64_t{k} * kShotFrames, kShotFrames, 0, 1.0});
  } else if (which == 'M' || which == 'Z') {
    std::map<int, ov_core::ids::MediaId> ids;
    for (int k = 0; k < shots; ++k) {
      const int file = k % kMFiles;
      if (!ids.contains(file)) {
        auto id = import(a_file(media, file), model::MediaKind::Video);
        if (!id) return 1;
        ids.emplace(file, *id);
      }
      clip(ids.at(file), video, k * kShotFrames, kShotFrames, 0);
    }
  } else if (which == 'B') {
    auto id = import(b_file(media), model::MediaKind::Video);
    if (!id) return 1;
    clip(*id, video, 0, shots * kShotFrames, 0);
  } else if (which == 'C') {
    auto id = import(c_file(media), model::MediaKind::Video);
    if (!id) return 1;
    for (int k = 0; k < shots; ++k) clip(*id, video, k * kShotFrames, kShotFrames, c_offset(k));
  } else if (!cut_as_edited(*app, which, shots, media, import, video)) {
    return 1;
  }
  auto music = import(music_file(media), model::MediaKind::Audio);
  if (!music) return 1;
  if (which == 'M' || which == 'Z') {
    // The music again every 80 s.
    constexpr int64_t kMusicFrames = 80 * 24;
    for (int64_t at = 0; at < int64_t{shots} * kShotFrames; at += kMusicFrames)
      clip(*music, music_track, at, std::min(kMusicFrames, int64_t{shots} * kShotFrames - at), 0);
  } else {
    clip(*music, music_track, 0, which == 'T' ? kTEnd : shots * kShotFrames, 0);
  }

  Watcher watch;
  if (which == 'D') watch.dissolve_shots = shots;
  ov_testing::MonitorRecording monitor;
  if (pulse && !monitor.start(*pulse)) return 1;
  watch.t0 = Clock::now();
  watch.sound_file = sound_file;
  watch.thread = std::thread([&] { watch.run(); });

  std::vector<PlayheadAt> heads;
  struct FrameWork {
    double t, ms;  // when the UI frame began, and its work (the wait for the display left out)
    double update_ms = 0;  // of which the program's update (the rest is drawing)
  };
  std::vector<FrameWork> works;
  // Case X reads where the transport's buttons, the picture and the timeline's cards are drawn.
  ov_app::ui::ItemRecorder items;
  if (which == 'X') ov_app::ui::set_item_recorder(&items);
  auto frame = [&] {
    // While the cut plays the program paces its own frames (as the picture moves); else a frame
    // now, so the bench's waits see the screen as it changes.
    if (!app->playing) ov_app::ui::request_redraw();
    items.clear();
    window->wait_for_next_frame();
    const auto began = Clock::now();
    window->begin_frame();
    const double t = secs(watch.t0, Clock::now());  // the playback clock reads the time about now
    const auto u0 = Clock::now();
    app->update();
    const auto u1 = Clock::now();
    window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    works.push_back({secs(watch.t0, began), secs(began, Clock::now()) * 1000, secs(u0, u1) * 1000});
    if (works.back().ms > 40 && std::getenv("OV_BENCH_PLAYBACK_DUMP") != nullptr)
      std::fprintf(stderr, "long frame %.3f %.1f ms (update %.1f, render %.1f) at %.0f\n", works.back().t,
                   works.back().ms, secs(u0, u1) * 1000, secs(u1, Clock::now()) * 1000,
                   app->timeline_ui.playhead_secs * 24);
    heads.push_back({t, app->timeline_ui.playhead_secs});
    if (auto tex = textures->find(ov_app::viewer::kViewerTexture)) {
      if (auto r = viewer_rect(tex->id)) {
        watch.left = static_cast<int>(r->x);
        watch.top = static_cast<int>(r->y);
        watch.width = static_cast<int>(r->z - r->x);
        watch.height = static_cast<int>(r->w - r->y);
      }
    }
  };
  if (which == 'P') {
    compare_paused(*app, frame);
    watch.stop = true;
    watch.thread.join();
    app.reset();
    window.reset();
    ov_bench::stop_xvfb(xvfb);
    return 0;
  }
  auto draw_for = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) frame();
  };
  const double length = shots * 2.0;
  struct Pass {
    double play_t, end_t, after_t;  // Play, the wrap, a second after it
    double cores = NAN;             // the program's CPU over the pass, the screen reader's left out
  };
  auto cpu_ns = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<long long>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000LL +
           (static_cast<long long>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000LL;
  };
  // `lap`: where the loop's second pass is put, when the cut plays on through its first wrap
  // to the second (the pass returned is then the first lap's).
  auto pass = [&](bool kill_server = false, Pass* lap = nullptr) -> Pass {
    app->playing = true;
    ov_app::ui::request_redraw();  // as the click on Play wakes the window
    const double play_t = secs(watch.t0, Clock::now());
    const long long cpu0 = cpu_ns() - watch.cpu_ns;
    double last = app->timeline_ui.playhead_secs;
    bool killed = false;
    std::thread restarting;  // the server's start waits for it to answer: never on the window's thread
    std::optional<double> first_wrap;
    long long cpu_at_wrap = 0;
    while (secs(watch.t0, Clock::now()) - play_t < (lap != nullptr ? 2 * length : length) + 30) {
      const double in = secs(watch.t0, Clock::now()) - play_t;
      if (kill_server && pulse && !killed && in > 4.0) {
        pulse->kill();
        killed = true;
        std::printf("server_killed_at=%.3f\n", in);
      }
      if (killed && !restarting.joinable() && in > 5.0) restarting = std::thread([&] { (void)pulse->restart(); });
      frame();
      const double now = app->timeline_ui.playhead_secs;
      if (now < last - 1.0) {
        // It wrapped: the pass is over (or its first lap).
        if (lap == nullptr || first_wrap) break;
        first_wrap = secs(watch.t0, Clock::now());
        cpu_at_wrap = cpu_ns() - watch.cpu_ns;
      }
      last = now;
    }
    if (restarting.joinable()) restarting.join();
    const double end_t = secs(watch.t0, Clock::now());
    if (lap != nullptr && first_wrap) {
      const double cores = static_cast<double>(cpu_ns() - watch.cpu_ns - cpu_at_wrap) / 1e9 / (end_t - *first_wrap);
      *lap = Pass{*first_wrap, end_t, end_t, cores};
      draw_for(1.2);
      app->playing = false;
      frame();
      return {play_t, *first_wrap, *first_wrap + 1.0,
              static_cast<double>(cpu_at_wrap - cpu0) / 1e9 / (*first_wrap - play_t)};
    }
    const double cores = static_cast<double>(cpu_ns() - watch.cpu_ns - cpu0) / 1e9 / (end_t - play_t);
    draw_for(1.2);  // the loop's first second again, for the sound at the wrap
    const double after_t = secs(watch.t0, Clock::now());
    app->playing = false;
    frame();
    return {play_t, end_t, after_t, cores};
  };
  // The longest UI frame in the second after Pause, and the median one while playing.
  auto print_frames = [&](const char* name, const Pass& p) {
    double longest = 0;
    std::vector<double> playing;
    for (const FrameWork& w : works) {
      if (w.t >= p.after_t && w.t < p.after_t + 1.0) {
        longest = std::max(longest, w.ms);
        if (std::getenv("OV_BENCH_PLAYBACK_DUMP") != nullptr && w.ms > 15)
          std::fprintf(stderr, "after Pause +%.0f ms: frame %.1f ms (update %.1f)\n", (w.t - p.after_t) * 1000, w.ms,
                       w.update_ms);
      }
      if (w.t >= p.play_t && w.t < p.end_t) playing.push_back(w.ms);
    }
    std::printf("%s.pause_longest_frame_ms=%.2f\n%s.playing_frame_median_ms=%.2f\n%s.playing_frame_max_ms=%.2f\n"
                "%s.cores=%.3f\n%s.frames_drawn_per_sec=%.1f\n",
                name, longest, name, median(playing), name,
                playing.empty() ? NAN : *std::max_element(playing.begin(), playing.end()), name, p.cores, name,
                static_cast<double>(playing.size()) / std::max(p.end_t - p.play_t, 1e-9));
  };

  // Play once the picture at the playhead is on the screen (at most 30 s on a busy machine).
  auto until_shown = [&] {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    draw_for(0.3);
    while (Clock::now() < limit) {
      {
        std::lock_guard lock(watch.mutex);
        if (!watch.samples.empty() && watch.samples.back().seen && place(which, *watch.samples.back().seen, shots)) break;
      }
      frame();
    }
  };
  until_shown();
  if (which == 'T') {
    transport(*app, *window, watch, frame, draw_for);
    watch.stop = true;
    watch.thread.join();
    std::printf("peak_mb=%.1f\nmax_decoders=%d\n", static_cast<double>(ov_bench::resident_set().peak) / 1048576.0,
                watch.max_decoders);
    app.reset();
    window.reset();
    ov_bench::stop_xvfb(xvfb);
    return 0;
  }
  if (which == 'Z') {
    // The 10-minute edit's timeline scrolled (Shift and the wheel, a notch a frame) and zoomed
    // (the toolbar's + and − a step a frame, five of one then five of the other) for 20 s, the
    // window opened just before, so its thumbnails are being made meanwhile, as after a person
    // opens a project and looks along it. Each frame's time, from its start to the swap's end.
    Display* x = XOpenDisplay(nullptr);
    int ev = 0, er = 0, major = 0, minor = 0;
    if (x == nullptr || !XTestQueryExtension(x, &ev, &er, &major, &minor)) return 1;
    XTestFakeMotionEvent(x, -1, 420, 730, CurrentTime);  // over the timeline's rails
    XFlush(x);
    draw_for(0.3);
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
    const size_t from = works.size();
    const auto start = Clock::now();
    std::vector<int> kind;  // 0 a scroll, 1 a zoom, for each frame
    int zooms = 0;
    while (secs(start, Clock::now()) < 20.0) {
      const bool scroll = static_cast<int>(secs(start, Clock::now()) / 2.5) % 2 == 0;
      if (scroll) {
        XTestFakeKeyEvent(x, shift, True, CurrentTime);
        XTestFakeButtonEvent(x, 5, True, CurrentTime);
        XTestFakeButtonEvent(x, 5, False, CurrentTime);
        XTestFakeKeyEvent(x, shift, False, CurrentTime);
        XFlush(x);
      } else {
        app->timeline_ui.px_per_frame *= (zooms++ / 5) % 2 == 0 ? 1.25f : 0.8f;
      }
      frame();
      kind.push_back(scroll ? 0 : 1);
    }
    XCloseDisplay(x);
    std::vector<double> all;
    double worst = 0, worst_update = 0;
    int over = 0;
    for (size_t i = from; i < works.size(); ++i) {
      all.push_back(works[i].ms);
      over += works[i].ms > 33.0 ? 1 : 0;
      if (works[i].ms > worst) {
        worst = works[i].ms;
        worst_update = works[i].update_ms;
      }
    }
    std::printf("z.frames=%zu\nz.frame_median_ms=%.2f\nz.frame_p99_ms=%.2f\nz.frame_max_ms=%.2f\nz.frames_over_33=%d\n"
                "z.worst_update_ms=%.2f\nz.worst_render_ms=%.2f\n",
                all.size(), median(all), percentile(all, 0.99), worst, over, worst_update, worst - worst_update);
    // Then a minute of it played from its middle (shot 150): the pictures a second, the longest
    // picture held and the frames never shown of each shot played whole. Its 30 shots come from
    // 30 of the 40 files, so a picture's file says its shot.
    constexpr int kZFrom = 150;
    constexpr double kZPlaySecs = 60.0;
    std::fflush(stdout);
    app->timeline_ui.playhead_secs = kZFrom * kShotFrames / 24.0;
    ov_app::ui::wake_ui();
    draw_for(0.3);
    for (const auto limit = Clock::now() + std::chrono::seconds(30); Clock::now() < limit;) {
      {
        std::lock_guard lock(watch.mutex);
        if (!watch.samples.empty() && watch.samples.back().seen &&
            *watch.samples.back().seen == Seen{kZFrom % kMFiles, 0})
          break;
      }
      frame();
    }
    app->playing = true;
    ov_app::ui::request_redraw();  // as the click on Play wakes the window
    const double play_t = secs(watch.t0, Clock::now());
    draw_for(kZPlaySecs);
    const double end_t = secs(watch.t0, Clock::now());
    app->playing = false;
    frame();
    {
      std::lock_guard lock(watch.mutex);
      std::map<int, std::set<int>> shown{{kZFrom, {0}}};  // its first frame stood at Play
      std::optional<Seen> prev;
      std::vector<double> changes;
      for (const Sample& smp : watch.samples) {
        if (smp.t < play_t || smp.t > end_t || !smp.seen || smp.seen->file < 0 || smp.seen->file >= kMFiles ||
            smp.seen->frame >= kShotFrames)
          continue;
        if (prev == smp.seen) continue;
        const bool standing = !prev;
        prev = smp.seen;
        if (standing) continue;
        changes.push_back(smp.t);
        shown[kZFrom + (smp.seen->file - kZFrom % kMFiles + kMFiles) % kMFiles].insert(smp.seen->frame);
      }
      double held = 0;
      for (size_t i = 1; i < changes.size(); ++i) held = std::max(held, (changes[i] - changes[i - 1]) * 1000);
      const int last_shot = shown.rbegin()->first;  // reached, not played whole
      std::vector<double> unseen;
      for (int k = kZFrom; k < last_shot; ++k)
        unseen.push_back(kShotFrames - static_cast<double>(shown.contains(k) ? shown[k].size() : 0));
      const double pps =
          changes.size() < 2 ? 0.0 : static_cast<double>(changes.size() - 1) / (changes.back() - changes.front());
      std::printf("z.play_pictures_per_sec=%.3f\nz.play_longest_still_ms=%.1f\nz.play_shots=%zu\n"
                  "z.play_never_shown_median=%.1f\nz.play_never_shown_max=%.0f\nz.play_never_shown_total=%.0f\n",
                  pps, held, unseen.size(), median(unseen),
                  unseen.empty() ? NAN : *std::max_element(unseen.begin(), unseen.end()),
                  std::accumulate(unseen.begin(), unseen.end(), 0.0));
    }
    watch.stop = true;
    watch.thread.join();
    app.reset();
    window.reset();
    ov_bench::stop_xvfb(xvfb);
    return 0;
  }
  if (which == 'M') {
    // Resident memory while the edit plays on: at 30 s, then every 30 s to the end.
    app->playing = true;
    ov_app::ui::request_redraw();
    const auto play_at = Clock::now();
    std::vector<std::pair<double, double>> rss;  // seconds in, MB
    double next_reading = 30.0;
    while (true) {
      frame();
      const double in = secs(play_at, Clock::now());
      if (in >= next_reading) {
        rss.emplace_back(in, static_cast<double>(ov_bench::resident_set().now) / 1048576.0);
        std::fprintf(stderr, "M %.0f s: %.1f MB, playhead %.1f s\n", in, rss.back().second,
                     app->timeline_ui.playhead_secs);
        next_reading += 30.0;
        if (in >= kMPlaySecs) break;
      }
    }
    app->playing = false;
    frame();
    watch.stop = true;
    watch.thread.join();
    double most_after = 0;
    for (const auto& [t, mb] : rss) most_after = std::max(most_after, mb);
    std::printf("m.rss_at_30s_mb=%.1f\nm.rss_most_after_mb=%.1f\nm.rss_at_end_mb=%.1f\nm.rss_grew_mb=%.1f\n",
                rss.front().second, most_after, rss.back().second, most_after - rss.front().second);
    std::printf("m.playhead_at_end_secs=%.1f\n", app->timeline_ui.playhead_secs);
    app.reset();
    window.reset();
    ov_bench::stop_xvfb(xvfb);
    return 0;
  }
  // Case X plays on through the loop's wrap to its second pass, then from a click on the ruler
  // (paused, inside its seventh shot) to the end, then again from the start.
  Pass loop{NAN, NAN, NAN};
  Pass ruler{NAN, NAN, NAN};
  constexpr int kRulerShot = 6;
  const Pass first = which == 'X' ? pass(false, &loop) : pass();
  if (which == 'X') {
    draw_for(1.0);
    app->timeline_ui.playhead_secs = (kRulerShot * kShotFrames + 20) / 24.0;
    ov_app::ui::wake_ui();
    until_shown();
    ruler = pass();
  }
  draw_for(1.0);
  app->timeline_ui.playhead_secs = 0.0;  // Jump to start
  until_shown();
  const char* kill_env = std::getenv("OV_BENCH_PLAYBACK_KILL_SERVER");
  const Pass second = pass(kill_env != nullptr && std::string(kill_env) == "1");
  draw_for(0.3);
  if (which == 'X') {
    x_clicks_and_jumps(*app, *window, watch, frame, draw_for);
    x_keys_against_hover(*app, *window, watch, items, frame, draw_for);
  }

  watch.stop = true;
  watch.thread.join();
  const long peak = ov_bench::resident_set().peak;
  // The raw readings, for a look by hand.
  if (const char* dump = std::getenv("OV_BENCH_PLAYBACK_DUMP")) {
    std::ofstream pictures(fs::path(dump) / fmt::format("{}_pictures.tsv", which));
    for (const Sample& s : watch.samples)
      pictures << s.t << '\t' << (s.seen ? s.seen->file : -1) << '\t' << (s.seen ? s.seen->frame : -1) << '\n';
    std::ofstream playhead(fs::path(dump) / fmt::format("{}_playhead.tsv", which));
    for (const PlayheadAt& h : heads) playhead << h.t << '\t' << h.secs << '\n';
    std::ofstream sound(fs::path(dump) / fmt::format("{}_sound.tsv", which));
    for (const SoundSample& s : watch.sound) sound << s.t << '\t' << s.size << '\n';
    std::printf("passes=%f %f %f %f\n", first.play_t, first.end_t, second.play_t, second.end_t);
  }
  std::vector<SoundSample> writes;
  {
    std::lock_guard lock(watch.mutex);
    writes = watch.sound;
  }
  HeardSound heard;
  if (pulse) {
    monitor.stop();
    std::vector<SoundSample> chunks;
    for (const auto& [count, at] : monitor.stamps()) chunks.push_back({secs(watch.t0, at), static_cast<long>(count * 2)});
    heard = number_heard(monitor.samples(), std::move(chunks), heads, true);
  } else {
    heard = read_heard(sound_file, std::move(writes), heads);
  }
  if (which == 'H') {
    print_hold("first", first.play_t, first.end_t, heads, watch);
    print_hold("second", second.play_t, second.end_t, heads, watch);
  } else {
    print_pass("first", analyse(which, shots, first.play_t, first.end_t, first.after_t, heads, heard, watch));
    print_pass("second", analyse(which, shots, second.play_t, second.end_t, second.after_t, heads, heard, watch));
    print_frames("first", first);
    print_frames("second", second);
    if (which == 'X' && !std::isnan(loop.play_t)) {
      print_pass("loop", analyse(which, shots, loop.play_t, loop.end_t, loop.after_t, heads, heard, watch));
      print_frames("loop", loop);
    }
    if (which == 'X' && !std::isnan(ruler.play_t)) {
      print_pass("ruler", analyse(which, shots, ruler.play_t, ruler.end_t, ruler.after_t, heads, heard, watch,
                                  kRulerShot + 1));
      print_frames("ruler", ruler);
    }
  }
  if (which == 'S') {
    // Pictures of the shots' files that the 2.0x rule never picks (odd frames).
    size_t outside = 0;
    for (const Sample& smp : watch.samples)
      if (smp.seen && smp.seen->file >= 0 && smp.seen->file < shots && smp.seen->frame % 2 != 0) ++outside;
    std::printf("outside_rule=%zu\n", outside);
  }
  std::printf("peak_mb=%.1f\nmax_decoders=%d\nmax_probes=%d\n", static_cast<double>(peak) / 1048576.0,
              watch.max_decoders, watch.max_probes);
  // While the cut plays, from half a second after Play: the timeline's thumbnails, made on
  // opening, stop at Play, and their decoders close on a thread of their own meanwhile (the most
  // open in that half second is printed beside).
  int playing_decoders = 0, at_play_decoders = 0;
  for (const auto& [t, n] : watch.decoder_counts)
    for (const Pass* p : std::initializer_list<const Pass*>{&first, &second, &loop, &ruler}) {
      if (std::isnan(p->play_t)) continue;
      if (t >= p->play_t + 0.5 && t <= p->end_t) playing_decoders = std::max(playing_decoders, n);
      if (t >= p->play_t && t < p->play_t + 0.5) at_play_decoders = std::max(at_play_decoders, n);
    }
  std::printf("playing_decoders=%d\nat_play_decoders=%d\n", playing_decoders, at_play_decoders);
  if (std::getenv("OV_BENCH_PLAYBACK_DUMP") != nullptr)
    for (const auto& [t, n] : watch.decoder_counts) std::fprintf(stderr, "decoders %.2f %d\n", t, n);
  {
    size_t read = 0;
    for (const Sample& s : watch.samples) read += s.seen ? 1 : 0;
    std::printf("screen_reads=%zu\nscreen_readable=%zu\n", watch.samples.size(), read);
  }
  std::printf("sound_underruns=%llu\n",
              static_cast<unsigned long long>(app->preview_sound ? app->preview_sound->underruns() : 0));
  app.reset();
  window.reset();
  ov_bench::stop_xvfb(xvfb);
  return 0;
}

// ---- The whole run ----

std::map<std::string, double> run_child(const fs::path& self, char which, int shots, const fs::path& media) {
  ov_core::sys::ProcessSpec spec;
  spec.program = self.string();
  spec.args = {"case", std::string(1, which), "--shots", std::to_string(shots), "--media", media.string()};
  auto r = ov_core::sys::run(spec);
  std::map<std::string, double> out;
  if (!r || !r->success()) {
    std::fprintf(stderr, "case %c failed: %s\n", which, r ? r->stderr_bytes.c_str() : r.error().c_str());
    return out;
  }
  std::string line;
  for (char c : r->stdout_bytes) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
    line.clear();
  }
  return out;
}

const char* mark(bool ok) { return ok ? "ok  " : "MISS"; }

// Case X against its goals: every pass at least 0.97x of 24 pictures a second (of a true 24: the
// disk driver's clock runs slow, which the B ratio of the full run shows), at most one frame of a
// shot unseen, a cut's first frame within 42 ms (median) and 84 ms (worst), at most 3 decoders.
void print_mixed(std::map<std::string, double> x) {
  std::printf("\nmixed-format edit (case X: 24 shots of 1080p and 4K H.264, ProRes 422 HQ, HEVC, 720p, 25 and 29.97 fps;"
              " 8 graded, titles on two tracks, music)\n");
  if (x.empty()) {
    std::printf("  X  did not run\n");
    return;
  }
  const std::pair<const char*, const char*> passes[] = {
      {"first", "first Play"}, {"loop", "loop's 2nd"}, {"ruler", "from ruler"}, {"second", "from start"}};
  for (const auto& [key_of, pass] : passes) {
    auto g = [&, key_of = key_of](const char* key) { return x[fmt::format("{}.{}", key_of, key)]; };
    const double pps = g("pictures_per_sec");
    std::printf("  %-10s pass  pictures a second %6.2f (%.3fx 24)   goal >= 0.97x   %s\n", pass, pps, pps / 24.0,
                mark(pps / 24.0 >= 0.97));
    const double never = g("never_shown_max");
    std::printf("  %-10s pass  frames of a shot never shown  median %4.1f  max %3.0f   goal max <= 1   %s\n", pass,
                g("never_shown_median"), never, mark(never <= 1));
    const double med = g("cut_median_ms"), worst = g("cut_max_ms");
    std::printf("  %-10s pass  a cut to its first frame  median %5.0f ms  max %5.0f ms   goal <= 42, <= 84   %s\n", pass,
                med, worst, mark(med <= 42 && worst <= 84));
    std::printf("  %-10s pass  longest picture held %5.0f ms; the program's CPU %4.2f cores\n", pass,
                g("longest_still_ms"), g("cores"));
  }
  const double dec = x["playing_decoders"];
  std::printf("  X  decoders alive at once while playing %2.0f   goal <= 3   %s\n", dec, mark(dec <= 3));
  std::printf("  X  click on the ruler, paused: exact frame  median %5.0f ms  max %5.0f ms   goal <= 300 ms   %s\n",
              x["x.click_median_ms"], x["x.click_max_ms"], mark(x["x.click_max_ms"] <= 300));
  std::printf("  X  jump while playing: its shot on the screen  median %5.0f ms  max %5.0f ms   goal <= 300 ms   %s\n",
              x["x.jump_median_ms"], x["x.jump_max_ms"], mark(x["x.jump_max_ms"] <= 300));
  // From a key to the screen's answer, against the pointer onto a button to its hover shade.
  const double hover = x["keys.hover_median_ms"];
  std::printf("  X  the pointer onto a button to its hover shade (the baseline)  median %5.1f ms  max %5.1f ms\n", hover,
              x["keys.hover_max_ms"]);
  const std::pair<const char*, const char*> keys[] = {
      {"right_left", "Right / Left"}, {"space", "Space"},     {"j", "J"},
      {"k", "K"},                     {"l", "L"},             {"i_o", "I / O"},
      {"delete", "Delete"},           {"shift_delete", "Shift+Delete"}, {"ctrl_z", "Ctrl+Z"},
      {"down_up", "Down / Up"}};
  for (const auto& [id, name] : keys) {
    const double m = x[fmt::format("keys.{}_median_ms", id)], worst = x[fmt::format("keys.{}_max_ms", id)];
    const double allowed = std::string_view(id) == "down_up" ? 20.0 : 10.0;
    std::printf("  X  key %-13s to the screen's answer  median %5.1f ms  max %5.1f ms   goal median <= baseline + %2.0f"
                " (%5.1f)   %s\n",
                name, m, worst, allowed, hover + allowed, mark(m <= hover + allowed));
  }
  std::printf("  X  screen reads %.0f, readable %.0f\n", x["screen_reads"], x["screen_readable"]);
}

void print_scroll(std::map<std::string, double> z) {
  std::printf("\n10-minute edit (300 shots), its timeline scrolled and zoomed for 20 s right after opening, then played\n");
  if (z.empty()) {
    std::printf("  Z  did not run\n");
    return;
  }
  std::printf("  frames %.0f  median %5.1f ms  p99 %5.1f ms  max %5.1f ms (its update %5.1f, render and swap %5.1f)"
              "  over 33 ms %3.0f   goal max <= 33 ms   %s\n",
              z["z.frames"], z["z.frame_median_ms"], z["z.frame_p99_ms"], z["z.frame_max_ms"], z["z.worst_update_ms"],
              z["z.worst_render_ms"], z["z.frames_over_33"], mark(z["z.frame_max_ms"] <= 33.0));
  const double pps = z["z.play_pictures_per_sec"], never = z["z.play_never_shown_max"];
  std::printf("  a minute played from its middle: pictures a second %6.2f (%.3fx 24)   goal >= 0.97x   %s\n", pps,
              pps / 24.0, mark(pps / 24.0 >= 0.97));
  std::printf("  frames of a shot never shown (%.0f shots played whole)  median %4.1f  max %3.0f  total %4.0f"
              "   goal max <= 1   %s\n",
              z["z.play_shots"], z["z.play_never_shown_median"], never, z["z.play_never_shown_total"],
              mark(z.contains("z.play_never_shown_max") && never <= 1));
  std::printf("  longest picture held %5.0f ms\n", z["z.play_longest_still_ms"]);
}

// The machine's load average and cores, beside figures that depend on them.
void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return;
  std::printf("load average %s: %.2f %.2f %.2f on %u cores\n", when, load[0], load[1], load[2],
              std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  ov_core::sys::ignore_sigpipe();
  ov_core::sys::limit_heap_arenas();
  int shots = 40;
  const char* home = std::getenv("HOME");
  fs::path media = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvane-bench/playback";
  std::optional<char> one;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--shots" && i + 1 < argc) shots = std::clamp(std::atoi(argv[++i]), 2, 40);
    else if (a == "--media" && i + 1 < argc) media = argv[++i];
    else if (a == "case" && i + 1 < argc) one = argv[++i][0];
  }
  if (one) return run_case(*one, shots, media);
  const fs::path self_exe = fs::canonical("/proc/self/exe");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "media") {
      // Only the media, made ahead so a run on a quiet machine spends its time playing.
      return ensure_media(media, shots, true) ? 0 : 1;
    }
    if (a == "mixed") {
      // Case X alone, with its goals.
      if (!ensure_media(media, shots, true)) return 1;
      print_mixed(run_child(self_exe, 'X', shots, media));
      return 0;
    }
    if (a == "scroll") {
      // Case Z alone: the 10-minute edit's timeline scrolled and zoomed.
      if (!ensure_media(media, shots, true)) return 1;
      auto z = run_child(self_exe, 'Z', shots, media);
      if (z.empty()) return 1;
      print_scroll(z);
      return 0;
    }
    if (a == "goals") {
      // The playback and key goals of an editor's pace: the mixed-format edit (its passes, clicks,
      // jumps, decoders and keys) and the 10-minute edit's timeline, with the machine's load.
      if (!ensure_media(media, shots, true)) return 1;
      print_load("before");
      print_mixed(run_child(self_exe, 'X', shots, media));
      print_load("after case X");
      print_scroll(run_child(self_exe, 'Z', shots, media));
      print_load("after case Z");
      return 0;
    }
  }

  if (!ensure_media(media, shots)) return 1;
  const fs::path self = fs::canonical("/proc/self/exe");
  std::map<char, std::map<std::string, double>> fig;
  for (char c : {'B', 'A', 'C'}) {
    std::printf("case %c...\n", c);
    std::fflush(stdout);
    fig[c] = run_child(self, c, shots, media);
    if (fig[c].empty()) return 1;
  }
  auto& b = fig['B'];
  std::printf("\nplayback of %d two-second 1920x1080 H.264 shots at 24 fps (%d s) over a music clip\n", shots,
              shots * 2);
  std::printf("A: %d files, each from frame 0;  B: one continuous clip;  C: one 200 s file at scattered places\n",
              shots);
  const char* how = std::getenv("OV_BENCH_PLAYBACK_SOUND");
  std::printf("sound: %s\n\n", how != nullptr && std::string(how) == "pulse"
                                   ? "a private PulseAudio server's null sink, its monitor recorded with timestamps"
                                   : "SDL's disk driver (OV_BENCH_PLAYBACK_SOUND=pulse: a private PulseAudio server)");
  for (const char* pass : {"first", "second"}) {
    std::printf("%s Play%s\n", pass, std::string(pass) == "first" ? " after opening" : ", after Jump to start");
    auto g = [&](char c, const char* key) { return fig[c][fmt::format("{}.{}", pass, key)]; };
    for (char c : {'A', 'B', 'C'}) {
      const double pps = g(c, "pictures_per_sec"), ratio = pps / g('B', "pictures_per_sec");
      std::printf("  %c  pictures advancing per second   %6.2f  (%.3fx B's)      goal >= 0.97x B's   %s\n", c, pps,
                  ratio, mark(ratio >= 0.97));
      const double med = g(c, "cut_median_ms"), worst = g(c, "cut_max_ms");
      std::printf("  %c  playhead at a cut to its first frame  median %6.0f ms  p90 %6.0f ms  max %6.0f ms"
                  "   goal median <= 42, max <= 84   %s\n",
                  c, med, g(c, "cut_p90_ms"), worst, mark(med <= 42 && worst <= 84));
      const double never = g(c, "never_shown_max");
      std::printf("  %c  frames of a shot never shown     median %4.1f  max %3.0f         goal max <= 1   %s\n", c,
                  g(c, "never_shown_median"), never, mark(never <= 1));
      const double still = g(c, "longest_still_ms");
      if (c == 'B')
        std::printf("  %c  longest picture held              %6.0f ms                   goal <= 84 ms   %s\n", c,
                    still, mark(still <= 84));
      else
        std::printf("  %c  longest picture held              %6.0f ms\n", c, still);
      const double sync = g(c, "sync_median_ms"), p90 = g(c, "sync_abs_p90_ms"), first = g(c, "sync_first_second_ms");
      std::printf("  %c  sound minus picture  median %+6.0f ms  |p90| %5.0f ms  first second %+6.0f ms"
                  "   goal within 45 ms   %s\n",
                  c, sync, p90, first, mark(std::abs(sync) <= 45 && p90 <= 45 && std::abs(first) <= 45));
      std::printf("  %c  sound minus playhead (the clock alone)  median %+6.0f ms  |p90| %5.0f ms\n", c,
                  g(c, "clock_median_ms"), g(c, "clock_abs_p90_ms"));
      const double wrap_med = g(c, "wrap_sync_median_ms"), wrap_max = g(c, "wrap_sync_abs_max_ms");
      std::printf("  %c  sound minus picture after the wrap  median %+6.0f ms  |max| %5.0f ms"
                  "   goal within 45 ms   %s\n",
                  c, wrap_med, wrap_max, mark(wrap_max <= 45));
      const double wait = g(c, "wait_ms"), sound_wait = g(c, "sound_wait_ms");
      std::printf("  %c  Play to the picture moving %6.0f ms, to the sound %6.0f ms"
                  "   goal both within 150 ms   %s\n",
                  c, wait, sound_wait, mark(wait <= 150 && sound_wait <= 150));
    }
  }
  std::printf("\ntransport (case T: 1080p shots, two 4K shots, a 10 s 1080p shot with key frames every 2 s)\n");
  {
    auto t = run_child(self, 'T', shots, media);
    if (t.empty()) return 1;
    auto ms = [&](const char* k) { return t[k]; };
    std::printf("  click on the ruler, paused, 1080p  exact frame  median %6.0f ms  max %6.0f ms   goal <= 300 ms   %s\n",
                ms("click_1080_median_ms"), ms("click_1080_max_ms"), mark(ms("click_1080_max_ms") <= 300));
    std::printf("  click on the ruler, paused, 4K     exact frame  median %6.0f ms  max %6.0f ms   goal <= 600 ms   %s\n",
                ms("click_4k_median_ms"), ms("click_4k_max_ms"), mark(ms("click_4k_max_ms") <= 600));
    std::printf("  pictures of another shot shown while a click decodes   %3.0f   goal 0   %s\n",
                ms("click_other_shot"), mark(ms("click_other_shot") == 0));
    for (const char* j : {"ruler", "plus1s", "marker", "start"}) {
      const double at = t[fmt::format("jump_{}_ms", j)], held = t[fmt::format("jump_{}_held_ms", j)],
                   unseen = t[fmt::format("jump_{}_unseen", j)];
      std::printf("  jump while playing (%-6s)  target %6.0f ms (goal <= 300)  held after %5.0f ms (goal <= 84)"
                  "  frames unseen %3.0f (goal 0)   %s\n",
                  j, at, held, unseen, mark(at <= 300 && held <= 84 && unseen == 0));
    }
    std::printf("  the loop's wrap  longest picture held %5.0f ms   goal <= 84 ms   %s\n", ms("wrap_held_ms"),
                mark(ms("wrap_held_ms") <= 84));
    std::printf("  the cut with 4K shots  longest picture held %5.0f ms (goal <= 84)  frames unseen %3.0f, of 4K %3.0f"
                " (goal 0)   %s\n",
                ms("cut_held_ms"), ms("cut_unseen"), ms("cut_unseen_4k"),
                mark(ms("cut_held_ms") <= 84 && ms("cut_unseen") == 0));
    std::printf("  T  decoders alive at once %2.0f   goal <= 3   %s\n", ms("max_decoders"), mark(ms("max_decoders") <= 3));
    // One frame of the cut (24 fps), in the window's first frame after the key.
    const double frame_ms = 1000.0 / 24.0;
    std::printf("  keys (Space, J, K, L, a step) answered  1080p median %4.0f max %4.0f ms, 4K median %4.0f max %4.0f ms"
                "   goal within a frame (%.0f ms)   %s\n",
                ms("keys_answer_median_ms"), ms("keys_answer_max_ms"), ms("keys_4k_median_ms"), ms("keys_4k_max_ms"),
                frame_ms, mark(ms("keys_answer_max_ms") <= frame_ms && ms("keys_4k_max_ms") <= frame_ms));
    std::printf("  window frames drawn between a key and the one that answers it   %2.0f in 16 keys\n",
                ms("keys_late_frames"));
    std::printf("  a step's picture on the screen  max %4.0f ms\n", ms("keys_step_picture_max_ms"));
  }
  std::printf("\nwhole case (both Plays)\n");
  for (char c : {'A', 'B', 'C'}) {
    const double peak = fig[c]["peak_mb"], ratio = peak / b["peak_mb"];
    std::printf("  %c  peak memory %7.1f MB (%.2fx B's)   goal <= 1.15x B's   %s\n", c, peak, ratio,
                mark(ratio <= 1.15));
    const double dec = fig[c]["playing_decoders"];
    std::printf("  %c  decoders alive at once while playing %2.0f (in Play's first half second %2.0f; with the "
                "thumbnails made on opening %2.0f; ffprobe %2.0f)   goal <= 3   %s\n",
                c, dec, fig[c]["at_play_decoders"], fig[c]["max_decoders"], fig[c]["max_probes"], mark(dec <= 3));
    std::printf("  %c  screen reads %.0f, readable %.0f\n", c, fig[c]["screen_reads"], fig[c]["screen_readable"]);
    const double under = fig[c]["sound_underruns"];
    std::printf("  %c  sound underruns %.0f   goal none   %s\n", c, under, mark(under == 0));
  }

  // ---- The cut as the editor made it ----
  for (char c : {'G', 'U', 'S', 'H', 'D', 'P'}) {
    std::printf("case %c...\n", c);
    std::fflush(stdout);
    fig[c] = run_child(self, c, shots, media);
    if (fig[c].empty()) return 1;
  }
  std::printf("\nthe cut as the editor made it: G = A with a grade saved to every shot; S = %d shots at 2.0x from "
              "four-second files, U = the same at 1.0x; H = a 24-frame hold; D = A with a %d-frame dissolve at every "
              "cut; P = paused pictures against the export\n",
              shots, kDissolveFrames);
  for (const char* pass : {"first", "second"}) {
    std::printf("%s Play\n", pass);
    auto g = [&](char c, const char* key) { return fig[c][fmt::format("{}.{}", pass, key)]; };
    // Case c's pictures a second against its baseline's, as `baseline` names it.
    auto pace_against = [&](char c, const char* what, char base, const char* baseline) {
      const double ratio = g(c, "pictures_per_sec") / g(base, "pictures_per_sec");
      std::printf("  %c  %-26s %6.2f  (%.3fx %s)   goal >= 0.97x %.1s's   %s\n", c, what, g(c, "pictures_per_sec"), ratio,
                  baseline, baseline, mark(ratio >= 0.97));
    };
    pace_against('G', "graded pictures a second", 'A', "A's");
    pace_against('S', "2.0x pictures a second", 'U', "T's");
    const double never = g('S', "never_shown_max");
    std::printf("  S  frames the rule picks never shown  max %3.0f (T: %3.0f)   goal max <= 1   %s\n", never,
                g('U', "never_shown_max"), mark(never <= 1));
    const double held = g('H', "hold_shown_ms"), release = g('H', "hold_release_ms"), enter = g('H', "hold_enter_ms");
    std::printf("  H  the hold's one frame shown %6.0f ms   goal 1000 ms (within 84)   %s\n", held,
                mark(std::abs(held - 1000) <= 84));
    std::printf("  H  playhead into the hold to its frame %6.0f ms, out of it to the next picture %6.0f ms"
                "   goal <= 84 ms each   %s\n",
                enter, release, mark(enter <= 84 && release <= 84));
    const double outside = g('H', "hold_outside");
    std::printf("  H  pictures of the held shot the cut never shows  %3.0f   goal 0   %s\n", outside, mark(outside == 0));
    pace_against('D', "dissolved pictures a second", 'A', "A's, same run");
    const double d_still = g('D', "longest_still_ms");
    std::printf("  D  longest picture held %6.0f ms (A: %4.0f ms)   goal <= 84 ms   %s\n", d_still,
                g('A', "longest_still_ms"), mark(d_still <= 84));
    std::printf("  D  frames of a shot never shown  median %4.1f  max %3.0f (dissolves read as blends)\n",
                g('D', "never_shown_median"), g('D', "never_shown_max"));
    for (char c : {'A', 'G', 'D'}) {
      const double cores = g(c, "cores"), goal = c == 'G' ? 2.0 : 1.5;
      std::printf("  %c  the program's CPU while playing %5.2f cores   goal <= %.1f   %s\n", c, cores, goal,
                  mark(cores <= goal));
    }
    for (char c : {'A', 'G', 'D'}) {
      const double pause = g(c, "pause_longest_frame_ms");
      std::printf("  %c  longest UI frame in the second after Pause %6.1f ms (while playing: median %4.1f, max %5.1f)"
                  "   goal <= 20 ms   %s\n",
                  c, pause, g(c, "playing_frame_median_ms"), g(c, "playing_frame_max_ms"), mark(pause <= 20));
    }
  }
  std::printf("  D  decoders alive at once while playing %2.0f (A: %2.0f; with the thumbnails made on opening %2.0f)"
              "   goal <= 4   %s\n",
              fig['D']["playing_decoders"], fig['A']["playing_decoders"], fig['D']["max_decoders"],
              mark(fig['D']["playing_decoders"] <= 4));
  std::printf("  D  screen reads %.0f, readable %.0f\n", fig['D']["screen_reads"], fig['D']["screen_readable"]);
  const double outside = fig['S']["outside_rule"];
  std::printf("  S  pictures the 2.0x rule never picks (odd frames)  %3.0f   goal 0   %s\n", outside, mark(outside == 0));
  const double peak = fig['S']["peak_mb"] / fig['U']["peak_mb"];
  std::printf("  S  peak memory %7.1f MB (%.2fx T's)   goal <= 1.15x T's   %s\n", fig['S']["peak_mb"], peak,
              mark(peak <= 1.15));
  std::printf("  S  decoders alive at once while playing %2.0f   goal <= 3   %s\n", fig['S']["playing_decoders"],
              mark(fig['S']["playing_decoders"] <= 3));
  std::printf("  P  the viewer's paused picture against the export's frame (mean difference a channel): the\n"
              "     frame as the export's compositor hands it to the encoder; beside, decoded from export_cut's\n"
              "     ProRes 422 HQ and H.264 files, and H.264's own loss on the viewer's picture\n");
  for (const char* what : {"graded", "titled", "second_track_title", "plugin_band"}) {
    const double d = fig['P'][fmt::format("paused_{}_diff", what)];
    std::printf("  P    %-20s %5.2f levels   goal <= 2   %s   (ProRes %.2f, H.264 %.2f, its own loss %.2f)\n", what,
                d, mark(d <= 2.0), fig['P'][fmt::format("paused_{}_prores_diff", what)],
                fig['P'][fmt::format("paused_{}_h264_diff", what)], fig['P'][fmt::format("paused_{}_h264_own_loss", what)]);
  }
  print_mixed(run_child(self, 'X', shots, media));
  return 0;
}
