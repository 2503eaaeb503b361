#include "ov/views/timeline/preview_cache.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/engine/video_io/shot_reader.hpp"
#include "ov/views/timeline/parts.hpp"

namespace ov_app::timeline_view {

namespace fs = std::filesystem;
using ov_engine::image::RgbaImage;

MediaClass classify_media_path(std::string_view rel_path) {
  auto ext = ov_core::sys::lowercase_extension(fs::path(std::string(rel_path)));
  if (!ext) return MediaClass::None;
  const std::string& e = *ext;
  if (e == "png" || e == "jpg" || e == "jpeg" || e == "webp") return MediaClass::Image;
  if (e == "mp4" || e == "mov" || e == "webm") return MediaClass::Video;
  if (e == "mp3" || e == "wav" || e == "m4a" || e == "aac" || e == "ogg" || e == "flac") return MediaClass::Audio;
  return MediaClass::None;
}

PreviewCache::Decoders PreviewCache::Decoders::engine() {
  Decoders d;
  d.image = [](const fs::path& p) -> std::expected<RgbaImage, std::string> {
    auto img = ov_engine::image::decode_file(p);
    if (!img) return std::unexpected(img.error().message);
    return ov_engine::image::resize_to_fit(img->view(), kThumbWidth, kThumbHeight);
  };
  // Frames and sound probes are read in the program, through the viewer's kind of frame source
  // (no process per thumbnail). Each worker's decoder stays open, so the next thumbnail of its
  // file goes on in it; while the cut plays none is kept, as it would hold its memory, and count
  // against the player's decoders, while thumbnails wait. Several workers decode at once, so
  // each decoder runs on one thread: for a picture or two per file, a decoder's threads mostly
  // wait on one another, and start-up costs grow with them.
  auto source = ov_engine::video_io::shot_frame_source(1, 1);
  d.keep_open = [source](size_t decoders) { source->set_open_limit(decoders); };
  d.video = [source](const fs::path& p, double secs, std::stop_token stop) -> std::expected<RgbaImage, std::string> {
    auto frame = ov_engine::video_io::read_frame_at(*source, p, secs, kThumbWidth, kThumbHeight, {9, 9, 9, 255},
                                                    std::move(stop));
    if (!frame) return std::unexpected(std::string("video frame could not be decoded"));
    if (frame->size() != size_t{kThumbWidth} * kThumbHeight * 4)
      return std::unexpected(std::string("video frame of the wrong size"));
    return RgbaImage{kThumbWidth, kThumbHeight, std::move(*frame)};
  };
  d.audio = [](const fs::path& p, uint32_t rate) -> std::expected<std::vector<float>, std::string> {
    auto samples = ov_engine::audio::decode_audio_file_mono_f32(p, rate);
    if (!samples) return std::unexpected(samples.error().text());
    return std::move(*samples);
  };
  d.synth = [](int kind, uint32_t rate, float secs) {
    if (kind < 0) return ov_engine::audio::synthesize_cinema_bed(rate, secs);
    return ov_engine::audio::synthesize_trailer_sfx(static_cast<uint8_t>(kind), rate, secs);
  };
  d.sound = [source](const fs::path& p, std::stop_token stop) -> std::expected<bool, std::string> {
    auto probe = source->probe(p, std::move(stop));
    if (!probe) return std::unexpected(std::string("the file could not be probed"));
    return probe->has_audio;
  };
  return d;
}

namespace {

enum class JobKind : uint8_t { ImageThumb, VideoThumb, AudioWave, SfxWave, SoundProbe };

struct Job {
  JobKind kind = JobKind::ImageThumb;
  std::string key;
  fs::path path;
  int sfx_kind = 0;
  float seconds = 0.0f;     // of a cue
  double video_secs = 0.0;  // where a video's thumbnail is taken
};

struct Done {
  JobKind kind = JobKind::ImageThumb;
  std::string key;
  std::optional<RgbaImage> image;
  std::vector<float> peaks;
  bool failed = false;
  bool sound = false;
};

// What a relative path of a project currently names: its resolved path and a key made of that
// path and its modification time; an empty key when there is no file to decode.
struct FileRef {
  std::string key;
  fs::path resolved;
  std::chrono::steady_clock::time_point checked;
};

Done run_job(const PreviewCache::Decoders& dec, const Job& job, std::stop_token stop) {
  Done d{job.kind, job.key, std::nullopt, {}, false, false};
  switch (job.kind) {
    case JobKind::ImageThumb:
    case JobKind::VideoThumb: {
      auto img = job.kind == JobKind::ImageThumb ? dec.image(job.path) : dec.video(job.path, job.video_secs, stop);
      if (img && img->width > 0 && img->height > 0 &&
          img->pixels.size() == size_t{img->width} * img->height * 4)
        d.image = std::move(*img);
      else
        d.failed = true;
      break;
    }
    case JobKind::AudioWave: {
      // A sound that cannot be decoded shows the flat placeholder, and stays so until it changes.
      auto samples = dec.audio(job.path, kWaveformRate);
      d.peaks = downsample_peaks(samples ? std::span<const float>(*samples) : std::span<const float>());
      break;
    }
    case JobKind::SfxWave: {
      auto samples = dec.synth(job.sfx_kind, kWaveformRate, job.seconds);
      d.peaks = downsample_peaks(samples);
      break;
    }
    case JobKind::SoundProbe: {
      // A file that can't be probed counts as silent until it changes.
      if (dec.sound) {
        auto sound = dec.sound(job.path, stop);
        d.sound = sound && *sound;
      }
      break;
    }
  }
  return d;
}

}  // namespace

struct PreviewCache::Impl {
  Options options;

  // UI thread only.
  struct Thumb {
    ui::TextureInfo info;
    std::string texture_name;
    uint64_t last_used = 0;
  };
  struct Wave {
    std::vector<float> peaks;
    uint64_t last_used = 0;
  };
  struct Sound {
    bool has = false;
    uint64_t last_used = 0;
  };
  std::unordered_map<std::string, FileRef> files;
  std::unordered_map<std::string, Thumb> thumbs;
  std::unordered_map<std::string, Wave> waves;
  std::unordered_map<std::string, Sound> sounds;
  std::unordered_map<std::string, uint64_t> failed;
  std::unordered_set<std::string> pending;
  ui::TextureStore* textures = nullptr;
  uint64_t frame = 0;
  size_t rechecks_left = 0;
  std::chrono::steady_clock::time_point now{};
  size_t decodes_inline = 0;
  bool held_by_ui = false;  // the last hold asked for
  std::vector<Job> staged;  // asked for in this frame, handed over at the next

  // Shared with the workers.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable idle_cv;
  std::deque<Job> queue;
  std::vector<Done> done;
  size_t running = 0;
  size_t decodes_worker = 0;
  bool held = false;  // no video frame is decoded
  // What each worker is on: the file of the last video frame it took, and its moment (the
  // decoder it used stands just past it), and the stop of the video frame it decodes.
  struct Crew {
    fs::path last_video;
    double last_video_secs = 0.0;
    std::optional<std::stop_source> video_running;
  };
  std::vector<Crew> crew;  // one per worker that may run, sized before any starts
  size_t alive = 0;        // workers started and not yet ended
  std::vector<std::jthread> workers;  // UI thread only

  // The queued video frame of `file` at or after `secs` (the nearest), or at any moment (the
  // earliest) when `any_moment`.
  std::deque<Job>::iterator next_of(const fs::path& file, double secs, bool any_moment) {
    auto best = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->kind != JobKind::VideoThumb || it->path != file || (!any_moment && it->video_secs < secs)) continue;
      if (best == queue.end() || it->video_secs < best->video_secs) best = it;
    }
    return best;
  }

  bool anything_runnable() const {
    if (!held) return !queue.empty();
    return std::ranges::any_of(queue, [](const Job& j) { return j.kind != JobKind::VideoThumb; });
  }

  // The queued job worker `me` runs next (callers hold `mu`): while held, the first that is no
  // video frame. Else a frame of the file its last one came from, the nearest after it (its
  // decoder is open and goes on forwards); else the first job, unless it is a frame of a file
  // another worker is on (that one's decoder gets there without seeking back), a new file being
  // started from its earliest frame. When every frame left is of files others are on, the
  // middle one of the file with most waiting: its worker keeps the first half, this one takes
  // the second.
  std::deque<Job>::iterator runnable(size_t me) {
    if (held) return std::ranges::find_if(queue, [](const Job& j) { return j.kind != JobKind::VideoThumb; });
    const Crew& mine = crew[me];
    if (!mine.last_video.empty()) {
      if (auto it = next_of(mine.last_video, mine.last_video_secs, false); it != queue.end()) return it;
    }
    auto others_on = [&](const fs::path& file) {
      for (size_t i = 0; i < crew.size(); ++i)
        if (i != me && crew[i].last_video == file) return true;
      return false;
    };
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->kind != JobKind::VideoThumb) return it;
      if (!others_on(it->path)) return next_of(it->path, 0.0, true);
    }
    if (queue.empty()) return queue.end();
    std::unordered_map<std::string, std::vector<std::deque<Job>::iterator>> by_file;
    for (auto it = queue.begin(); it != queue.end(); ++it) by_file[it->path.native()].push_back(it);
    auto most = std::ranges::max_element(by_file, {}, [](const auto& f) { return f.second.size(); });
    auto& frames = most->second;
    std::ranges::sort(frames, {}, [](const auto& it) { return it->video_secs; });
    return frames[frames.size() / 2];
  }

  explicit Impl(Options o) : options(std::move(o)) {
    size_t n = options.workers;
    // A worker a core, but for the window's: each decodes on one thread, and a thumbnail inside a
    // long file decodes half a keyframe group on average (the 300 of a 10-minute edit took 7.6 s
    // on four workers of an 8-core machine, 4.8 s on seven). They run below the window's priority.
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 9) - 1;
    crew.resize(n);
  }

  ~Impl() {
    for (std::jthread& w : workers) w.request_stop();
    cv.notify_all();
    for (std::jthread& w : workers)
      if (w.joinable()) w.join();
  }

  void work(size_t me, std::stop_token st) {
    // Thumbnails are worth less than the frame on the screen: on a busy machine the UI thread and
    // the renderer's threads go first. The renderer on the CPU splits a frame over a thread a core
    // and waits for the last: a worker beside any of them delays the whole swap, so workers run at
    // the lowest priority, which still lets them run on a loaded machine. At Pause every worker
    // takes up the thumbnails the playing cut held back, beside the window's first paused frames.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    run_jobs(me, st);
    // The engine's decoders keep video decoders open for the next thumbnails of their files.
    // Closing them joins their threads and frees their pictures: that is the last worker's work
    // as it ends, not the UI thread's, which drops the cache when a project closes.
    Decoders closing;
    std::lock_guard lock(mu);
    if (--alive == 0) closing = std::exchange(options.decoders, Decoders{});
  }

  void run_jobs(size_t me, std::stop_token st) {
    for (;;) {
      Job job;
      std::stop_source stop;
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, st, [&] { return anything_runnable(); })) return;
        auto it = runnable(me);
        job = std::move(*it);
        queue.erase(it);
        ++running;
        // A copy shares its state: a hold's request reaches the job.
        if (job.kind == JobKind::VideoThumb) {
          Crew& mine = crew[me];
          mine.video_running = stop;
          mine.last_video = job.path;
          mine.last_video_secs = job.video_secs;
        }
      }
      Done d;
      {
        // The program's end stops the job as a hold does.
        std::stop_callback ending(st, [&stop] { stop.request_stop(); });
        d = run_job(options.decoders, job, stop.get_token());
      }
      bool put_back = false;
      {
        std::lock_guard lock(mu);
        Crew& mine = crew[me];
        // A video frame stopped by a hold is asked again once the hold ends.
        put_back = mine.video_running && mine.video_running->stop_requested() && !st.stop_requested();
        mine.video_running.reset();
        --running;
        if (put_back) {
          queue.push_front(std::move(job));
        } else {
          done.push_back(std::move(d));
          ++decodes_worker;
        }
      }
      idle_cv.notify_all();
      if (put_back) continue;
      if (options.wake) options.wake();
    }
  }

  // Workers start with the decodes that need them: a desktop without a project keeps no idle
  // thread, and one without video files only one.
  void start_workers(size_t wanted) {
    wanted = std::min(wanted, crew.size());
    if (workers.size() >= wanted) return;
    while (workers.size() < wanted) {
      const size_t me = workers.size();
      {
        std::lock_guard lock(mu);
        ++alive;
      }
      workers.emplace_back([this, me](std::stop_token st) { work(me, st); });
    }
    if (options.decoders.keep_open && !held_by_ui) options.decoders.keep_open(workers.size());
  }

  void submit(Job job) {
    pending.insert(job.key);
    if (!options.background) {
      ++decodes_inline;
      take(run_job(options.decoders, job, {}));
      return;
    }
    // A frame's asks start once that frame is drawn: workers that started decoding now would take
    // cores from the renderer's threads while it draws the frame (a timeline scrolled to new clips
    // asks for many at once). The wake brings the next frame, whose begin_frame hands them over.
    staged.push_back(std::move(job));
    if (staged.size() == 1 && options.wake) options.wake();
  }

  // UI thread: hands the jobs asked for since the last frame to the workers.
  void release_staged() {
    if (staged.empty()) return;
    const bool video = std::ranges::any_of(staged, [](const Job& j) { return j.kind == JobKind::VideoThumb; });
    start_workers(video ? crew.size() : 1);
    {
      std::lock_guard lock(mu);
      for (Job& j : staged) queue.push_back(std::move(j));
    }
    staged.clear();
    cv.notify_all();
  }

  void take(Done d) {
    pending.erase(d.key);
    if (d.kind == JobKind::ImageThumb || d.kind == JobKind::VideoThumb) {
      if (d.failed || !textures) {
        remember_failure(d.key);
        return;
      }
      std::string name = (d.kind == JobKind::ImageThumb ? "tl_thumb_" : "tl_vthumb_") + d.key;
      auto up = textures->upload(name, d.image->width, d.image->height, d.image->pixels);
      if (!up) {
        remember_failure(d.key);
        return;
      }
      thumbs[d.key] = Thumb{*up, std::move(name), frame};
      evict_thumbs();
    } else if (d.kind == JobKind::SoundProbe) {
      sounds[d.key] = Sound{d.sound, frame};
      while (sounds.size() > options.max_sound_facts)
        if (!evict_lru(sounds, [](const Sound& x) { return x.last_used; }, nullptr)) break;
    } else {
      waves[d.key] = Wave{std::move(d.peaks), frame};
      evict_waves();
    }
  }

  void remember_failure(const std::string& key) {
    failed[key] = frame;
    if (failed.size() > options.max_failures) evict_lru(failed, [](const uint64_t& v) { return v; }, nullptr);
  }

  // Removes the least recently used entry that was not used in this or the previous frame;
  // when every entry is in view the map may grow past its bound until some leave it.
  template <class Map, class LastUsed, class OnErase>
  bool evict_lru(Map& map, LastUsed last_used, OnErase on_erase) {
    auto victim = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (last_used(it->second) + 1 >= frame) continue;
      if (victim == map.end() || last_used(it->second) < last_used(victim->second)) victim = it;
    }
    if (victim == map.end()) return false;
    if constexpr (!std::is_same_v<OnErase, std::nullptr_t>) on_erase(victim->second);
    map.erase(victim);
    return true;
  }

  void evict_thumbs() {
    while (thumbs.size() > options.max_thumbnails) {
      bool gone = evict_lru(thumbs, [](const Thumb& t) { return t.last_used; },
                            [this](const Thumb& t) {
                              if (textures) textures->remove(t.texture_name);
                            });
      if (!gone) break;
    }
  }
  void evict_waves() {
    while (waves.size() > options.max_waveforms) {
      if (!evict_lru(waves, [](const Wave& w) { return w.last_used; }, nullptr)) break;
    }
  }

  void begin_frame(ui::TextureStore& store) {
    textures = &store;
    ++frame;
    now = std::chrono::steady_clock::now();
    rechecks_left = options.rechecks_per_frame;
    release_staged();
    std::vector<Done> finished;
    {
      std::lock_guard lock(mu);
      finished.swap(done);
    }
    for (Done& d : finished) take(std::move(d));
  }

  // The key of a project's relative path (resolved under the root, with its modification
  // time), looked at again when older than the recheck time and the frame's budget allows.
  const FileRef& file(const fs::path& root, std::string_view rel_path) {
    std::string memo_key = root.native();
    memo_key.push_back('\0');
    memo_key.append(rel_path);
    auto it = files.find(memo_key);
    if (it != files.end()) {
      if (now - it->second.checked < options.recheck_after || rechecks_left == 0) return it->second;
      --rechecks_left;
    } else {
      if (files.size() > 16 * 1024) files.clear();
      it = files.emplace(std::move(memo_key), FileRef{}).first;
    }
    FileRef& ref = it->second;
    ref.checked = now;
    ref.key.clear();
    auto resolved = ov_core::sys::resolve_under(root, fs::path(std::string(rel_path)));
    if (!resolved) return ref;
    std::error_code ec;
    auto status = fs::status(*resolved, ec);
    if (ec || !fs::is_regular_file(status)) return ref;
    auto mtime = fs::last_write_time(*resolved, ec);
    if (ec) return ref;
    ref.resolved = *resolved;
    ref.key = fmt::format("{}@{}", resolved->native(), mtime.time_since_epoch().count());
    return ref;
  }

  std::optional<ui::TextureInfo> thumbnail(const fs::path& root, std::string_view rel_path, double video_secs) {
    MediaClass cls = classify_media_path(rel_path);
    if (cls != MediaClass::Image && cls != MediaClass::Video) return std::nullopt;
    const FileRef& ref = file(root, rel_path);
    if (ref.key.empty()) return std::nullopt;
    // A video has a thumbnail per moment asked for (each clip its first frame); a picture one.
    const std::string key = cls == MediaClass::Video ? fmt::format("{}#{}", ref.key, video_secs) : ref.key;
    if (auto t = thumbs.find(key); t != thumbs.end()) {
      t->second.last_used = frame;
      return t->second.info;
    }
    if (auto f = failed.find(key); f != failed.end()) {
      f->second = frame;
      return std::nullopt;
    }
    if (pending.contains(key)) return std::nullopt;
    submit(Job{cls == MediaClass::Image ? JobKind::ImageThumb : JobKind::VideoThumb, key, ref.resolved, 0, 0.0f,
               video_secs});
    if (auto t = thumbs.find(key); t != thumbs.end()) return t->second.info;
    return std::nullopt;
  }

  const std::vector<float>* wave(const std::string& key) {
    auto w = waves.find(key);
    if (w == waves.end()) return nullptr;
    w->second.last_used = frame;
    return &w->second.peaks;
  }

  const std::vector<float>* media_waveform(const fs::path& root, std::string_view rel_path) {
    if (classify_media_path(rel_path) != MediaClass::Audio) return nullptr;
    const FileRef& ref = file(root, rel_path);
    if (ref.key.empty()) return nullptr;
    if (const auto* w = wave(ref.key)) return w;
    if (pending.contains(ref.key)) return nullptr;
    std::string key = ref.key;
    submit(Job{JobKind::AudioWave, key, ref.resolved, 0, 0.0f});
    return wave(key);
  }

  std::optional<bool> has_sound(const fs::path& root, std::string_view rel_path) {
    if (classify_media_path(rel_path) != MediaClass::Video) return false;
    const FileRef& ref = file(root, rel_path);
    if (ref.key.empty()) return false;
    // A key of its own, apart from the file's thumbnails: its probe is a job of its own.
    std::string key = "sound|" + ref.key;
    auto known = [&]() -> std::optional<bool> {
      auto it = sounds.find(key);
      if (it == sounds.end()) return std::nullopt;
      it->second.last_used = frame;
      return it->second.has;
    };
    if (auto has = known()) return has;
    if (pending.contains(key)) return std::nullopt;
    submit(Job{JobKind::SoundProbe, key, ref.resolved, 0, 0.0f});
    return known();
  }

  const std::vector<float>* sfx_waveform(std::string_view text, int64_t duration_frames, double fps) {
    std::string key = fmt::format("{}|{}|{}", text, duration_frames, fps);
    if (const auto* w = wave(key)) return w;
    if (pending.contains(key)) return nullptr;
    auto kind = sfx_synth_kind(text);
    if (!kind) {
      // Not a cue we synthesise: the flat placeholder, without a job.
      waves[key] = Wave{downsample_peaks({}), frame};
      evict_waves();
      return wave(key);
    }
    const float secs =
        static_cast<float>(static_cast<double>(std::max<int64_t>(duration_frames, 1)) / std::max(fps, 1.0));
    submit(Job{JobKind::SfxWave, key, {}, *kind, secs});
    return wave(key);
  }

  void wait_idle() {
    if (!options.background) return;
    release_staged();
    std::unique_lock lock(mu);
    idle_cv.wait(lock, [&] { return !anything_runnable() && running == 0; });
  }

  void hold_video_frames(bool hold) {
    {
      std::lock_guard lock(mu);
      if (held == hold) return;
      held = hold;
      if (held)
        for (Crew& c : crew)
          if (c.video_running) c.video_running->request_stop();
    }
    held_by_ui = hold;
    // The stopped decoders are given back on the workers' threads, which close them all.
    if (options.decoders.keep_open && !workers.empty())
      options.decoders.keep_open(hold ? 0 : workers.size());
    cv.notify_all();
    idle_cv.notify_all();
  }
};

PreviewCache::PreviewCache() : PreviewCache(Options{}) {}
PreviewCache::PreviewCache(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
PreviewCache::~PreviewCache() = default;

void PreviewCache::begin_frame(ui::TextureStore& textures) { impl_->begin_frame(textures); }

std::optional<ui::TextureInfo> PreviewCache::thumbnail(const fs::path& project_root, std::string_view rel_path,
                                                       double video_secs) {
  return impl_->thumbnail(project_root, rel_path, video_secs);
}
const std::vector<float>* PreviewCache::media_waveform(const fs::path& project_root, std::string_view rel_path) {
  return impl_->media_waveform(project_root, rel_path);
}
std::optional<bool> PreviewCache::has_sound(const fs::path& project_root, std::string_view rel_path) {
  return impl_->has_sound(project_root, rel_path);
}
const std::vector<float>* PreviewCache::sfx_waveform(std::string_view text, int64_t duration_frames, double fps) {
  return impl_->sfx_waveform(text, duration_frames, fps);
}

void PreviewCache::wait_idle() { impl_->wait_idle(); }
void PreviewCache::hold_video_frames(bool held) { impl_->hold_video_frames(held); }

PreviewCache::Stats PreviewCache::stats() const {
  Stats s;
  {
    std::lock_guard lock(impl_->mu);
    s.decodes = impl_->decodes_worker;
  }
  s.decodes += impl_->decodes_inline;
  s.failures = impl_->failed.size();
  s.thumbnails = impl_->thumbs.size();
  s.waveforms = impl_->waves.size();
  s.sound_facts = impl_->sounds.size();
  s.pending = impl_->pending.size();
  return s;
}

}  // namespace ov_app::timeline_view
