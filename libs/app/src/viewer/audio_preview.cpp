#include "ov/app/viewer/audio_preview.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "ov/engine/audio.hpp"
#include "ov/engine/sound_decode.hpp"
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
  audio::SoundTrackInputs st{in.tracks, in.clips, paths, in.root, in.rate, frames, in.sounds};
  st.transitions = in.transitions;
  st.listening = true;  // solo is for listening
  auto clips = audio::sound_track_clips(st);
  if (clips.empty()) return std::nullopt;
  return PreviewMix{std::move(clips), total, start};
}

// A sound in blocks, converted a block at a time from what `fill` hands over (interleaved
// frames, as many as the span holds over two).
template <class Fill>
SoundBlocks blocks_of(uint64_t length, Fill&& fill, std::stop_token stop) {
  constexpr size_t ch = SoundBlocks::kChannels;
  SoundBlocks out(length);
  std::vector<float> block(static_cast<size_t>(std::min(length, SoundBlocks::kBlock)) * ch);
  std::vector<int16_t> pcm(block.size());
  for (uint64_t k = 0; (k << SoundBlocks::kBlockShift) < length; ++k) {
    if (stop.stop_requested()) break;
    const auto n = static_cast<size_t>(std::min(SoundBlocks::kBlock, length - (k << SoundBlocks::kBlockShift)));
    fill(std::span<float>(block.data(), n * ch));
    audio::to_pcm16(std::span<const float>(block.data(), n * ch), pcm.data());
    out.set_block(k, std::span<const int16_t>(pcm.data(), n * ch));
  }
  return out;
}

// The next frames of the stereo mix into `out`, interleaved.
void read_stereo(audio::MixStream& mix, std::span<float> out, std::vector<float>& left, std::vector<float>& right) {
  const size_t n = out.size() / 2;
  left.resize(n);
  right.resize(n);
  const size_t got = mix.read(left, right);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = i < got ? left[i] : 0.0f;
    out[2 * i + 1] = i < got ? right[i] : 0.0f;
  }
}

}  // namespace

std::optional<std::vector<float>> plan_preview_audio(const AudioPreviewInputs& in) {
  auto m = preview_mix(in, in.playhead_secs);
  if (!m) return std::nullopt;
  audio::MixStream mix(m->clips, m->total, audio::kSoundRate, audio::kDuckDb, audio::kDuckAttackMs,
                       audio::kDuckReleaseMs);
  mix.skip(m->start);
  std::vector<float> out((m->total - m->start) * 2);
  std::vector<float> left, right;
  read_stereo(mix, out, left, right);
  return out;
}

std::optional<SoundBlocks> make_preview_mix(const AudioPreviewInputs& in, std::stop_token stop,
                                            MeterTrackBuilder* meter) {
  auto m = preview_mix(in, 0.0);
  if (!m) return std::nullopt;
  // Only the clips' own samples and one block are held on the way: the mix is made a block at a
  // time, and a block of silence keeps nothing.
  audio::MixStream mix(m->clips, m->total, audio::kSoundRate, audio::kDuckDb, audio::kDuckAttackMs,
                       audio::kDuckReleaseMs);
  std::vector<float> left, right;
  auto blocks = blocks_of(
      std::min(m->total, kMaxPreviewMixSamples),
      [&](std::span<float> b) {
        read_stereo(mix, b, left, right);
        if (meter) meter->add(b);
      },
      stop);
  if (stop.stop_requested()) return std::nullopt;
  return blocks;
}

// ---- The cut's records ----

PreviewCut PreviewCut::of(const fs::path& root, std::span<const ov_core::model::Track> tracks,
                          std::span<const ov_core::model::Clip> clips, std::span<const ov_core::model::MediaItem> bin,
                          ov_core::model::FrameRate rate,
                          std::span<const ov_core::model::Transition> transitions) {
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
  c.transitions.assign(transitions.begin(), transitions.end());
  return c;
}

bool PreviewCut::same_as(const fs::path& root_now, std::span<const ov_core::model::Track> tracks_now,
                         std::span<const ov_core::model::Clip> clips_now,
                         std::span<const ov_core::model::MediaItem> bin_now, ov_core::model::FrameRate rate_now,
                         std::span<const ov_core::model::Transition> transitions_now) const {
  return root == root_now && rate == rate_now &&
         std::ranges::equal(tracks, tracks_now) && std::ranges::equal(clips, clips_now) &&
         std::ranges::equal(transitions, transitions_now) &&
         std::ranges::equal(media, bin_now, [](const auto& a, const auto& b) {
           return a.id == b.id && a.rel_path == b.rel_path;
         });
}

// ---- The preview's sound ----

namespace {
// How soon a device that went away is noticed, at the latest.
constexpr auto kDeviceCheck = std::chrono::milliseconds(250);
}  // namespace

struct PreviewSound::State {
  using FileStamps = std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>>;

  explicit State(Options o) : options(std::move(o)), sounds(options.kept_sound_bytes) {}

  Options options;
  SoundFeed feed;
  std::stop_source stop;

  mutable std::mutex mutex;
  mutable std::condition_variable_any changed;
  bool cut_running = false;     // the cut plays
  bool device_running = false;  // the output was asked to pull
  std::shared_ptr<const PreviewCut> wanted;
  uint64_t wanted_serial = 0;
  uint64_t made_serial = 0;
  bool recheck = false;
  std::optional<fs::path> file;
  uint64_t file_serial = 0;
  bool forget = false;
  bool busy = false;
  bool output_tried = false;
  bool exited = false;
  std::optional<SoundOutputInfo> info;
  std::atomic<std::uint64_t> decoded{0};
  // The meters' figures of the mix the feed plays, published with it.
  std::atomic<std::shared_ptr<const MeterTrack>> meters;

  // A cut set with a start delay is not mixed before this, unless it is played.
  std::chrono::steady_clock::time_point mix_not_before{};

  // The worker's own.
  audio::SoundCache sounds;
  FileStamps made_stamps;  // of the files the mix playing was made from

  bool idle_locked() const {
    return output_tried && !busy && !forget && !file && !recheck && wanted_serial == made_serial;
  }

  // Each media file of the cut with its size and modification time now.
  static FileStamps stamps_of(const PreviewCut& cut) {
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

  std::optional<SoundBlocks> mix_of(const PreviewCut& cut, std::stop_token stop_token,
                                    MeterTrackBuilder* meter) {
    AudioPreviewInputs in;
    in.root = cut.root;
    in.tracks = cut.tracks;
    in.clips = cut.clips;
    in.bin_media = cut.media;
    in.rate = cut.rate;
    in.transitions = cut.transitions;
    in.sounds = &sounds;
    return make_preview_mix(in, std::move(stop_token), meter);
  }

  void work();

  // The output is tried anew this often while there is none.
  static constexpr auto kRetry = std::chrono::seconds(2);
  std::chrono::steady_clock::time_point next_try{};
  bool reported_missing = false;

  // Opens the output (with `lock` let go meanwhile); `first`: the program's start.
  void try_output(std::unique_lock<std::mutex>& lock, bool first) {
    if (!options.output) return;
    lock.unlock();
    auto opened = options.output->open(feed);
    lock.lock();
    next_try = std::chrono::steady_clock::now() + kRetry;
    if (opened) {
      info = *opened;
      if (reported_missing)
        spdlog::info("preview sound: the sound device is back ({}, {} ms to the ear)", opened->driver,
                     opened->latency_samples * 1000 / kSoundRate);
      reported_missing = false;
      changed.notify_all();
    } else if (!reported_missing) {
      reported_missing = true;
      if (first) spdlog::warn("preview sound: {}; the playhead runs on the wall clock", opened.error());
    }
  }

  // A device that went away is let go (the playhead goes to the wall clock) and tried again.
  void check_output(std::unique_lock<std::mutex>& lock) {
    if (!options.output) return;
    if (info && options.output->lost()) {
      feed.lose();
      info.reset();
      reported_missing = true;
      next_try = std::chrono::steady_clock::now() + kRetry;
      spdlog::error("preview sound: the sound device went away; the playhead runs on the wall clock");
      changed.notify_all();
    }
    if (!info && std::chrono::steady_clock::now() >= next_try) try_output(lock, false);
  }
};

PreviewSound::PreviewSound(Options options) : state_(std::make_shared<State>(std::move(options))) {
  worker_ = std::thread([state = state_] { state->work(); });
}

PreviewSound::~PreviewSound() {
  state_->stop.request_stop();
  state_->changed.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->exited; });
  }
  if (ended) worker_.join();
  else worker_.detach();  // it holds the state, and closes the output once the device answers
}

void PreviewSound::set_cut(std::shared_ptr<const PreviewCut> cut, std::chrono::milliseconds start_after) {
  cut_ = cut;
  {
    std::lock_guard lock(state_->mutex);
    state_->wanted = std::move(cut);
    ++state_->wanted_serial;
    state_->mix_not_before = start_after.count() > 0 ? std::chrono::steady_clock::now() + start_after
                                                      : std::chrono::steady_clock::time_point{};
    if (!state_->wanted) {
      // Nothing to hear: silence now, not once the worker gets to it.
      state_->made_serial = state_->wanted_serial;
      state_->feed.set_mix(nullptr);
      state_->meters.store(nullptr);
    }
  }
  state_->changed.notify_all();
}

void PreviewSound::recheck_files() {
  {
    std::lock_guard lock(state_->mutex);
    state_->recheck = true;
  }
  state_->changed.notify_all();
}

std::uint64_t PreviewSound::play_from(double secs, time_point at, double loop_secs) {
  State& s = *state_;
  std::uint64_t run = 0;
  {
    std::lock_guard lock(s.mutex);
    ++s.file_serial;  // a file's sound still being decoded is not played after this
    s.file.reset();
    s.cut_running = true;
    run = s.feed.play_from(secs, at, loop_secs);
    if (s.options.output) s.options.output->set_running(true);
    s.device_running = true;
  }
  // A mix waiting out its start delay is made now.
  s.changed.notify_all();
  return run;
}

void PreviewSound::stop() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  ++s.file_serial;
  s.file.reset();
  s.cut_running = false;
  s.feed.stop();
  if (s.options.output) s.options.output->set_running(false);
  s.device_running = false;
}

std::optional<SoundFeed::Heard> PreviewSound::heard(time_point now) const { return state_->feed.heard(now); }

std::shared_ptr<const MeterTrack> PreviewSound::meter_track() const { return state_->meters.load(); }

void PreviewSound::play_file(const fs::path& file) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->file_serial;
    state_->file = file;
  }
  state_->changed.notify_all();
}

void PreviewSound::poll(time_point now) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.device_running || s.cut_running || s.file || s.feed.once_sounding(now)) return;
  s.feed.stop();
  if (s.options.output) s.options.output->set_running(false);
  s.device_running = false;
}

void PreviewSound::forget_sounds() {
  {
    std::lock_guard lock(state_->mutex);
    state_->forget = true;
  }
  state_->changed.notify_all();
}

bool PreviewSound::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->idle_locked(); });
}

std::optional<SoundOutputInfo> PreviewSound::output_info() const {
  std::lock_guard lock(state_->mutex);
  return state_->info;
}

bool PreviewSound::no_sound() const {
  std::lock_guard lock(state_->mutex);
  return state_->output_tried && !state_->info;
}

std::uint64_t PreviewSound::underruns() const {
  return state_->options.output ? state_->options.output->underruns() : 0;
}

std::uint64_t PreviewSound::files_decoded() const { return state_->decoded.load(); }

void PreviewSound::State::work() {
  const std::stop_token token = stop.get_token();
  // ffmpeg's decodes start through the app's launcher, like every child of the program, and end
  // when the worker is asked to stop.
  auto run = [this, token](const ov_core::sys::ProcessSpec& spec) {
    if (options.run) return options.run(spec, token);
    return ov_core::sys::run(spec, token);
  };
  // A whole file's sound is decoded here, in the program: an ffmpeg started for it takes longer to
  // start than to decode a cut's music, and the first Play after opening waits on that. The child
  // stays for what the libraries here cannot read, and for spans of files too large to keep.
  sounds.set_decoders(
      [this, run, token](const fs::path& p) {
        ++decoded;
        auto here = audio::decode_sound_in_process(p, audio::kSoundRate, token);
        if (here || token.stop_requested()) return here;
        return audio::decode_audio_file_mono_f32(p, audio::kSoundRate, run);
      },
      [run](const fs::path& p, uint64_t first, uint64_t count) {
        return audio::decode_audio_span_mono_f32(p, audio::kSoundRate, first, count, run);
      });
  // A file as a clip reads its channels; the child mixes down what the libraries here cannot read.
  sounds.set_channel_decoder([this, run, token](const fs::path& p, uint64_t first, uint64_t count,
                                                const audio::ChannelRead& read)
                                 -> std::expected<audio::DecodedSound, std::string> {
    if (first == 0 && count == UINT64_MAX) ++decoded;
    auto here = audio::decode_sound_channels(p, audio::kSoundRate, first, count, read, token);
    if (here || token.stop_requested()) return here;
    auto child = audio::decode_audio_span_mono_f32(p, audio::kSoundRate, first, count, run);
    if (!child) return std::unexpected(std::move(child.error()));
    return audio::DecodedSound{std::move(*child), {}};
  });
  // The device is opened here: a sound server that is slow to answer never holds the window.
  std::unique_lock lock(mutex);
  try_output(lock, true);
  output_tried = true;
  changed.notify_all();
  while (true) {
    // Without a device, or to see that it went away, the worker looks again a few times a second.
    changed.wait_for(lock, token, kDeviceCheck,
                     [&] { return forget || file || recheck || wanted_serial != made_serial; });
    if (token.stop_requested()) break;
    check_output(lock);
    if (!(forget || file || recheck || wanted_serial != made_serial)) continue;
    if (token.stop_requested()) break;
    busy = true;
    if (forget) {
      forget = false;
      lock.unlock();
      sounds.clear();
      lock.lock();
    } else if (file) {
      const fs::path path = std::move(*file);
      file.reset();
      const auto serial = file_serial;
      lock.unlock();
      SoundSamples sound;
      // The file as it is: a stereo one with its sides, a mono one whole on both.
      if (auto decoded = sounds.sides(path, audio::ChannelRead{})) {
        const auto& samples = *decoded->samples;
        const uint64_t right = decoded->right;
        const uint64_t length = right > 0 ? right : samples.size();
        uint64_t at = 0;
        auto blocks = blocks_of(
            std::min<uint64_t>(length, kMaxPreviewMixSamples),
            [&](std::span<float> b) {
              for (size_t i = 0; i < b.size() / 2; ++i, ++at) {
                b[2 * i] = samples[at];
                b[2 * i + 1] = samples[right > 0 ? right + at : at];
              }
            },
            token);
        sound = std::make_shared<const SoundBlocks>(std::move(blocks));
      }
      lock.lock();
      if (sound && serial == file_serial && !token.stop_requested()) {
        cut_running = false;
        feed.play_once(std::move(sound));
        if (options.output) options.output->set_running(true);
        device_running = true;
      }
    } else if (wanted_serial != made_serial && !cut_running && std::chrono::steady_clock::now() < mix_not_before) {
      // A paused window's frame that answers the edit goes first; Play, a file to hear or the
      // end of the program does not wait for it.
      changed.wait_until(lock, token, mix_not_before, [&] { return cut_running || forget || file; });
    } else {
      // The cut: a new one, or the same one whose files may have changed on disk.
      const auto cut = wanted;
      const auto serial = wanted_serial;
      const bool changed_cut = serial != made_serial;
      recheck = false;
      lock.unlock();
      auto stamps = cut ? stamps_of(*cut) : FileStamps{};
      SoundSamples mix;
      std::shared_ptr<const MeterTrack> meter_track;
      const bool remake = cut && (changed_cut || stamps != made_stamps);
      if (remake) {
        MeterTrackBuilder meter(SoundBlocks::kChannels, audio::kSoundRate);
        if (auto made = mix_of(*cut, token, &meter)) {
          mix = std::make_shared<const SoundBlocks>(std::move(*made));
          meter_track = meter.finish();
        }
      }
      lock.lock();
      if (remake && serial == wanted_serial && !token.stop_requested()) {
        // Heard from the next pull on, at the sample the run has reached: no pause.
        feed.set_mix(mix);
        meters.store(std::move(meter_track));
        made_stamps = std::move(stamps);
      }
      if (changed_cut) made_serial = std::max(made_serial, serial);
    }
    busy = false;
    changed.notify_all();
  }
  lock.unlock();
  // No pull reaches the feed once the output is closed.
  if (options.output) options.output->close();
  lock.lock();
  exited = true;
  changed.notify_all();
}

}  // namespace ov_app::viewer
