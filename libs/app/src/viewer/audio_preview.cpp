#include "ov/app/viewer/audio_preview.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "ov/engine/audio.hpp"
#include "ov/engine/sound_track.hpp"

namespace ov_app::viewer {

namespace audio = ov_engine::audio;
namespace fs = std::filesystem;

namespace {

// The clips of the whole mix, its length and the playhead's sample.
struct PreviewMix {
  std::vector<audio::AudioTrackClip> clips;
  uint64_t total = 0;
  uint64_t start = 0;
};

std::optional<PreviewMix> preview_mix(const AudioPreviewInputs& in, double playhead_secs) {
  if (in.clips.empty()) return std::nullopt;
  int64_t end = 0;
  for (const auto& c : in.clips) {
    int64_t e = 0;
    if (__builtin_add_overflow(c.start_frame, c.duration_frames, &e)) e = std::numeric_limits<int64_t>::max();
    end = std::max(end, e);
  }
  const uint64_t frames = static_cast<uint64_t>(std::max<int64_t>(end, 24));
  const uint64_t total = audio::sound_mix_length(frames, in.rate);
  const uint64_t start = audio::detail::saturating_u64(std::max(playhead_secs, 0.0) * audio::kSoundRate);
  if (start >= total) return std::nullopt;

  audio::MediaPaths paths;
  for (const auto& m : in.bin_media) paths.emplace(m.id.str(), m.rel_path);
  audio::SoundTrackInputs st{in.tracks, in.clips, paths, in.root, in.rate, frames, in.clip_gain, in.sounds};
  auto clips = audio::sound_track_clips(st);
  if (clips.empty()) return std::nullopt;
  return PreviewMix{std::move(clips), total, start};
}

// A sound in blocks, converted a block at a time from what `fill` hands over.
template <class Fill>
SoundBlocks blocks_of(uint64_t length, Fill&& fill, std::stop_token stop) {
  SoundBlocks out(length);
  std::vector<float> block(static_cast<size_t>(std::min(length, SoundBlocks::kBlock)));
  std::vector<int16_t> pcm(block.size());
  for (uint64_t k = 0; (k << SoundBlocks::kBlockShift) < length; ++k) {
    if (stop.stop_requested()) break;
    const auto n = static_cast<size_t>(std::min(SoundBlocks::kBlock, length - (k << SoundBlocks::kBlockShift)));
    fill(std::span<float>(block.data(), n));
    audio::to_pcm16(std::span<const float>(block.data(), n), pcm.data());
    out.set_block(k, std::span<const int16_t>(pcm.data(), n));
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> plan_preview_audio(const AudioPreviewInputs& in) {
  auto m = preview_mix(in, in.playhead_secs);
  if (!m) return std::nullopt;
  auto mix = audio::mix_audio_tracks(m->clips, m->total, audio::kDuckDb);
  mix.erase(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(m->start));
  return mix;
}

std::optional<SoundBlocks> make_preview_mix(const AudioPreviewInputs& in, std::stop_token stop) {
  auto m = preview_mix(in, 0.0);
  if (!m) return std::nullopt;
  // Only the clips' own samples and one block are held on the way: the mix is made a block at a
  // time, and a block of silence keeps nothing.
  audio::MixStream mix(m->clips, m->total, audio::kSoundRate, audio::kDuckDb, audio::kDuckAttackMs,
                       audio::kDuckReleaseMs);
  auto blocks = blocks_of(std::min(m->total, kMaxPreviewMixSamples), [&](std::span<float> b) { mix.read(b); }, stop);
  if (stop.stop_requested()) return std::nullopt;
  return blocks;
}

// ---- The cut's records ----

PreviewCut PreviewCut::of(const fs::path& root, std::span<const ov_core::model::Track> tracks,
                          std::span<const ov_core::model::Clip> clips, std::span<const ov_core::model::MediaItem> bin,
                          ov_core::model::FrameRate rate, std::span<const float> gains) {
  PreviewCut c;
  c.root = root;
  c.tracks.assign(tracks.begin(), tracks.end());
  c.clips.assign(clips.begin(), clips.end());
  c.media.reserve(bin.size());
  for (const auto& m : bin) {
    ov_core::model::MediaItem kept;
    kept.id = m.id;
    kept.rel_path = m.rel_path;
    c.media.push_back(std::move(kept));
  }
  c.rate = rate;
  c.gains.assign(gains.begin(), gains.end());
  return c;
}

bool PreviewCut::same_as(const fs::path& root_now, std::span<const ov_core::model::Track> tracks_now,
                         std::span<const ov_core::model::Clip> clips_now,
                         std::span<const ov_core::model::MediaItem> bin_now, ov_core::model::FrameRate rate_now,
                         std::span<const float> gains_now) const {
  return root == root_now && rate.num == rate_now.num && rate.den == rate_now.den &&
         std::ranges::equal(tracks, tracks_now) && std::ranges::equal(clips, clips_now) &&
         std::ranges::equal(gains, gains_now) &&
         std::ranges::equal(media, bin_now, [](const auto& a, const auto& b) {
           return a.id == b.id && a.rel_path == b.rel_path;
         });
}

// ---- The preview's sound ----

PreviewSound::PreviewSound(Options options) : options_(std::move(options)), sounds_(options_.kept_sound_bytes) {
  worker_ = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
}

PreviewSound::~PreviewSound() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  // No pull reaches the feed once the output is closed.
  if (options_.output) options_.output->close();
}

void PreviewSound::set_cut(std::shared_ptr<const PreviewCut> cut) {
  cut_ = cut;
  {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(cut);
    ++wanted_serial_;
    if (!wanted_) {
      // Nothing to hear: silence now, not once the worker gets to it.
      made_serial_ = wanted_serial_;
      feed_.set_mix(nullptr);
    }
  }
  changed_.notify_all();
}

void PreviewSound::recheck_files() {
  {
    std::lock_guard lock(mutex_);
    recheck_ = true;
  }
  changed_.notify_all();
}

std::uint64_t PreviewSound::play_from(double secs, time_point at, double loop_secs) {
  std::lock_guard lock(mutex_);
  ++file_serial_;  // a file's sound still being decoded is not played after this
  file_.reset();
  cut_running_ = true;
  const auto run = feed_.play_from(secs, at, loop_secs);
  if (options_.output) options_.output->set_running(true);
  device_running_ = true;
  return run;
}

void PreviewSound::stop() {
  std::lock_guard lock(mutex_);
  ++file_serial_;
  file_.reset();
  cut_running_ = false;
  feed_.stop();
  if (options_.output) options_.output->set_running(false);
  device_running_ = false;
}

void PreviewSound::play_file(const fs::path& file) {
  {
    std::lock_guard lock(mutex_);
    ++file_serial_;
    file_ = file;
  }
  changed_.notify_all();
}

void PreviewSound::poll(time_point now) {
  std::lock_guard lock(mutex_);
  if (!device_running_ || cut_running_ || file_ || feed_.once_sounding(now)) return;
  feed_.stop();
  if (options_.output) options_.output->set_running(false);
  device_running_ = false;
}

void PreviewSound::forget_sounds() {
  {
    std::lock_guard lock(mutex_);
    forget_ = true;
  }
  changed_.notify_all();
}

bool PreviewSound::idle_locked() const {
  return output_tried_ && !busy_ && !forget_ && !file_ && !recheck_ && wanted_serial_ == made_serial_;
}

bool PreviewSound::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return idle_locked(); });
}

std::optional<SoundOutputInfo> PreviewSound::output_info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

PreviewSound::FileStamps PreviewSound::stamps_of(const PreviewCut& cut) const {
  audio::MediaPaths paths;
  for (const auto& m : cut.media) paths.emplace(m.id.str(), m.rel_path);
  FileStamps out;
  for (const auto& clip : cut.clips) {
    const auto* media = std::get_if<ov_core::model::clip_source::Media>(&clip.source);
    if (media == nullptr) continue;
    auto path = audio::media_file(cut.root, paths, media->media_id.str());
    if (!path || out.contains(*path)) continue;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    const auto modified = ec ? fs::file_time_type{} : fs::last_write_time(*path, ec);
    out.emplace(*path, ec ? std::pair{std::uintmax_t{0}, fs::file_time_type{}} : std::pair{size, modified});
  }
  return out;
}

std::optional<SoundBlocks> PreviewSound::mix_of(const PreviewCut& cut, std::stop_token stop) {
  std::unordered_map<std::string, float> gains;
  for (size_t i = 0; i < cut.clips.size() && i < cut.gains.size(); ++i) gains[cut.clips[i].id.str()] = cut.gains[i];
  AudioPreviewInputs in;
  in.root = cut.root;
  in.tracks = cut.tracks;
  in.clips = cut.clips;
  in.bin_media = cut.media;
  in.rate = cut.rate;
  in.clip_gain = [&gains](const ov_core::model::Clip& c) {
    auto it = gains.find(c.id.str());
    return it != gains.end() ? it->second : 1.0f;
  };
  in.sounds = &sounds_;
  return make_preview_mix(in, std::move(stop));
}

void PreviewSound::work(std::stop_token stop) {
  // ffmpeg's decodes start through the app's launcher, like every child of the program, and end
  // when the worker is asked to stop.
  auto run = [this, stop](const ov_core::sys::ProcessSpec& spec) {
    if (options_.run) return options_.run(spec, stop);
    return ov_core::sys::run(spec, stop);
  };
  sounds_.set_decoders(
      [run](const fs::path& p) { return audio::decode_audio_file_mono_f32(p, audio::kMixSampleRate, run); },
      [run](const fs::path& p, uint64_t first, uint64_t count) {
        return audio::decode_audio_span_mono_f32(p, audio::kMixSampleRate, first, count, run);
      });
  // The device is opened here: a sound server that is slow to answer never holds the window.
  std::optional<SoundOutputInfo> info;
  if (options_.output) {
    auto opened = options_.output->open(feed_);
    if (opened) info = *opened;
    else spdlog::info("preview sound: {}; the playhead runs on the wall clock", opened.error());
  }
  std::unique_lock lock(mutex_);
  info_ = info;
  output_tried_ = true;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, stop, [&] { return forget_ || file_ || recheck_ || wanted_serial_ != made_serial_; });
    if (stop.stop_requested()) return;
    busy_ = true;
    if (forget_) {
      forget_ = false;
      lock.unlock();
      sounds_.clear();
      lock.lock();
    } else if (file_) {
      const fs::path file = std::move(*file_);
      file_.reset();
      const auto serial = file_serial_;
      lock.unlock();
      SoundSamples sound;
      if (auto decoded = sounds_.sound(file)) {
        const auto& s = **decoded;
        size_t at = 0;
        auto blocks = blocks_of(
            std::min<uint64_t>(s.size(), kMaxPreviewMixSamples),
            [&](std::span<float> b) {
              std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(at), b.size(), b.begin());
              at += b.size();
            },
            stop);
        sound = std::make_shared<const SoundBlocks>(std::move(blocks));
      }
      lock.lock();
      if (sound && serial == file_serial_ && !stop.stop_requested()) {
        cut_running_ = false;
        feed_.play_once(std::move(sound));
        if (options_.output) options_.output->set_running(true);
        device_running_ = true;
      }
    } else {
      // The cut: a new one, or the same one whose files may have changed on disk.
      const auto cut = wanted_;
      const auto serial = wanted_serial_;
      const bool changed = serial != made_serial_;
      recheck_ = false;
      lock.unlock();
      auto stamps = cut ? stamps_of(*cut) : decltype(made_stamps_){};
      SoundSamples mix;
      const bool remake = cut && (changed || stamps != made_stamps_);
      if (remake) {
        if (auto made = mix_of(*cut, stop)) mix = std::make_shared<const SoundBlocks>(std::move(*made));
      }
      lock.lock();
      if (remake && serial == wanted_serial_ && !stop.stop_requested()) {
        // Heard from the next pull on, at the sample the run has reached: no pause.
        feed_.set_mix(mix);
        made_stamps_ = std::move(stamps);
      }
      if (changed) made_serial_ = std::max(made_serial_, serial);
    }
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace ov_app::viewer
