#include "ov/engine/sound_track.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/cut.hpp"
#include "ov/engine/sound_decode.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;
namespace source = ov_core::model::clip_source;
using ov_core::model::Clip;
using ov_core::model::Track;
using ov_core::model::TrackKind;

std::optional<fs::path> media_file(const fs::path& project_root, const MediaPaths& paths, const std::string& media_id) {
  auto it = paths.find(media_id);
  if (it == paths.end()) return std::nullopt;
  // A bin item's path comes from the project; it must not lead out of the project folder.
  auto resolved = ov_core::sys::resolve_under(project_root, it->second);
  if (!resolved) return std::nullopt;
  return *resolved;
}

namespace {

struct TrackSound {
  AudioRole role;
  float gain;
  // A picture track: only its media clips are heard, and only those whose files have sound.
  bool footage = false;
};

std::optional<TrackSound> track_sound(TrackKind kind) {
  switch (kind) {
    case TrackKind::Dialogue: return TrackSound{AudioRole::Dialogue, 0.9f};
    case TrackKind::Music: return TrackSound{AudioRole::Music, 0.72f};  // ducked under dialogue
    case TrackKind::Sfx: return TrackSound{AudioRole::Effects, 0.9f};
    // Footage is heard with its picture, and music ducks under it as under dialogue.
    case TrackKind::Video: return TrackSound{AudioRole::Dialogue, 0.9f, true};
    default: return std::nullopt;
  }
}

// The synthetic sound a title text names, exactly as written: the bed, or an effect kind.
constexpr int kBed = -1;
std::optional<int> synthetic_cue(const std::string& text) {
  static const std::map<std::string, int, std::less<>> kCues{
      {"sfx:bed", kBed},         {"sfx:riser", kSfxRiser}, {"sfx:subhit", kSfxBoom},
      {"sfx:boom", kSfxBoom},    {"sfx:braam", kSfxBraam}, {"sfx:whoosh", kSfxWhoosh}};
  auto it = kCues.find(text);
  if (it == kCues.end()) return std::nullopt;
  return it->second;
}

std::vector<float> synthetic_sound(int cue, float seconds, uint64_t keep) {
  if (cue == kBed) return synthesize_cinema_bed(kSoundRate, seconds, keep);
  return synthesize_trailer_sfx(static_cast<uint8_t>(cue), kSoundRate, seconds, keep);
}

// One clip that is heard: where its sound starts, how long it is and how much of it can be
// heard, how loud it is and how it fades. Its sound reaches `lead` frames before its start and
// `tail` past its end under the crossfades at its ends.
struct HeardClip {
  const Clip& clip;
  TrackSound sound;
  float seconds;
  uint64_t start;
  uint64_t keep;
  int64_t lead = 0;
  int64_t tail = 0;
  uint64_t lead_samples = 0;  // from `start` to the clip's own first sample
  float gain = 1.0f;
  double track_pan = 0.0;
  ShapedFade shape_in;
  ShapedFade shape_out;
};

// The sound transitions at each clip's ends, by clip id.
struct ClipCrossfades {
  const ov_core::model::Transition* in = nullptr;   // into the clip
  const ov_core::model::Transition* out = nullptr;  // out of it
};

FadeCurve curve_of(ov_core::model::TransitionKind kind) {
  return kind == ov_core::model::TransitionKind::ConstantGain ? FadeCurve::Linear : FadeCurve::EqualPower;
}

int64_t add_frames(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return sum;
}

// Calls `each` with every clip of a heard track, in clip order.
template <class Each>
void for_each_heard_clip(const SoundTrackInputs& in, Each each) {
  if (in.clips.empty() || in.tracks.empty()) return;
  const FrameRate fps = in.fps;
  const uint64_t mix_len = sound_mix_length(in.frame_count, fps);
  // While any track is soloed, a listener hears those alone; an export hears every track.
  const bool soloing = in.listening && std::ranges::any_of(in.tracks, [](const Track& t) { return t.solo; });
  std::unordered_map<std::string, ClipCrossfades> crossfades;
  // Clips switched off are not heard, nor are the crossfades into and out of them.
  std::unordered_set<std::string> switched_off;
  for (const Clip& clip : in.clips)
    if (!clip.enabled) switched_off.insert(clip.id.str());
  for (const auto& t : in.transitions) {
    if (!ov_core::model::is_sound_transition(t.kind) || t.duration_frames < 1) continue;
    if (switched_off.contains(t.from_clip_id.str()) || switched_off.contains(t.to_clip_id.str())) continue;
    crossfades[t.from_clip_id.str()].out = &t;
    crossfades[t.to_clip_id.str()].in = &t;
  }
  auto samples_at = [&](int64_t frame) { return fps.samples(frame, kSoundRate); };
  for (const Clip& clip : in.clips) {
    if (!clip.enabled) continue;
    auto track = std::ranges::find_if(in.tracks, [&](const Track& t) { return t.id == clip.track_id; });
    if (track == in.tracks.end() || track->muted) continue;
    if (soloing && !track->solo) continue;
    auto sound = track_sound(track->kind);
    if (!sound) continue;
    if (sound->footage && !std::holds_alternative<source::Media>(clip.source)) continue;
    // A hold shows one frame for its length: nothing of it is heard.
    if (cut::is_hold(clip)) continue;
    const float gain = sound->gain * static_cast<float>(ov_core::model::gain_factor(clip.gain_db)) *
                       static_cast<float>(ov_core::model::gain_factor(track->gain_db));
    // A clip turned all the way down is silence: nothing to decode.
    if (!(gain > 0.0f)) continue;

    const int64_t length = std::max<int64_t>(clip.duration_frames, 1);
    const int64_t first = clip.start_frame;
    const int64_t end = add_frames(first, length);
    const ov_core::model::Transition* into = nullptr;
    const ov_core::model::Transition* out_of = nullptr;
    if (auto it = crossfades.find(clip.id.str()); it != crossfades.end()) {
      if (it->second.in && it->second.in->track_id == clip.track_id) into = it->second.in;
      if (it->second.out && it->second.out->track_id == clip.track_id) out_of = it->second.out;
    }
    int64_t lead = 0;
    int64_t tail = 0;
    if (into) lead = std::clamp<int64_t>(ov_core::model::transition_span(into->alignment, into->duration_frames).before,
                                         0, std::max<int64_t>(first, 0));
    if (out_of) tail = std::max<int64_t>(ov_core::model::transition_span(out_of->alignment, out_of->duration_frames).after, 0);
    const int64_t sound_first = first - lead;
    const int64_t sound_end = add_frames(end, tail);

    const float seconds = static_cast<float>(add_frames(length, lead + tail)) / fps.per_second();
    const uint64_t start = samples_at(sound_first);
    // Samples beyond the mix's end plus one fade-out are never heard and do not change the fade
    // of those that are.
    const uint64_t audible = start >= mix_len ? 0 : mix_len - start;
    const uint64_t keep = audible > std::numeric_limits<uint64_t>::max() - kSoundFadeOut
                              ? std::numeric_limits<uint64_t>::max()
                              : audible + kSoundFadeOut;
    HeardClip heard{clip, *sound, seconds, start, keep};
    heard.lead = lead;
    heard.tail = tail;
    heard.lead_samples = samples_at(first) - start;
    heard.gain = gain;
    heard.track_pan = track->pan;
    // A crossfade takes the place of the clip's own fade at that end. Both sides of a crossfade
    // work out its samples from the same frames, so the two fades cross sample for sample.
    if (into) {
      const auto span = ov_core::model::transition_span(into->alignment, into->duration_frames);
      const uint64_t to = samples_at(add_frames(first, span.after));
      heard.shape_in = ShapedFade{to > start ? to - start : 0, 0, curve_of(into->kind)};
    } else if (clip.fade_in_frames > 0) {
      const int64_t n = std::min(clip.fade_in_frames, length);
      heard.shape_in = ShapedFade{samples_at(add_frames(first, n)) - start, 0, FadeCurve::EqualPower};
    }
    if (out_of) {
      const auto span = ov_core::model::transition_span(out_of->alignment, out_of->duration_frames);
      const uint64_t to = samples_at(sound_end);
      const uint64_t from = samples_at(end - span.before);
      heard.shape_out = ShapedFade{to > from ? to - from : 0, to - start, curve_of(out_of->kind)};
    } else if (clip.fade_out_frames > 0) {
      const int64_t n = std::min(clip.fade_out_frames, length);
      const uint64_t to = samples_at(end);
      heard.shape_out = ShapedFade{to - samples_at(end - n), to - start, FadeCurve::EqualPower};
    }
    each(heard);
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The span of a media clip's file that it plays: `source` samples from sample `first` on, the
// clip's in-point (`skip`) `before` of them in, which give the mix at most `count` samples at
// `speed`. At speed 1 they are the same samples.
struct MediaSpan {
  std::filesystem::path path;
  uint64_t skip;
  uint64_t before;
  uint64_t source;
  uint64_t count;
  double speed;
  uint64_t first() const { return skip - before; }
};

// A span of a file's sound, decoded in the program with its channels read as `read` says (into
// `room`'s memory); by an ffmpeg child (mono) only for a file the libraries here cannot read.
EngineResult<DecodedSound> decode_span(const std::filesystem::path& path, uint64_t first, uint64_t count,
                                       const ChannelRead& read, const std::stop_token& stop, DecodedSound room = {}) {
  auto here = decode_sound_channels(path, kSoundRate, first, count, read, stop, std::move(room));
  if (here || stop.stop_requested()) return here;
  auto child = decode_audio_span_mono_f32(path, kSoundRate, first, count);
  if (!child) return std::unexpected(std::move(child.error()));
  return DecodedSound{std::move(*child), {}};
}

// Where a clip's sound could not be made: the first failure. A stream that measures reports it;
// a mix that only plays goes on with the clip silent.
using Failure = std::optional<EngineError>;

// What file_has_sound says of each file, asked once for all the clips of a stream that play it
// (a cut's footage is mostly a few files, each opened for every clip otherwise).
class SoundFacts {
 public:
  EngineResult<bool> of(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(path);
    if (it == known_.end()) it = known_.emplace(path, file_has_sound(path)).first;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, EngineResult<bool>> known_;
};

// How a stream has a clip made, each optional: memory for its decode to fill (`room`), given
// back with what is left of it once the clip is made; where a failure is told; what is known of
// the files.
struct Making {
  DecodedSound* room = nullptr;
  Failure* failed = nullptr;
  SoundFacts* facts = nullptr;
  DecodedSound take() const { return room != nullptr ? std::move(*room) : DecodedSound{}; }
  EngineResult<bool> has_sound(const std::filesystem::path& path) const {
    return facts != nullptr ? facts->of(path) : file_has_sound(path);
  }
};

bool has_sound(const SoundTrackInputs& in, const std::filesystem::path& path, const Making& making) {
  if (in.sounds != nullptr) return in.sounds->has_sound(path);
  auto has = making.has_sound(path);
  if (!has && making.failed != nullptr && !*making.failed) *making.failed = std::move(has.error());
  return has.value_or(false);
}

// A file whose span would not decode: a failure, unless the file holds no sound to decode
// (which is silence, as footage without sound is).
void decode_failed(const std::filesystem::path& path, EngineError error, const Making& making) {
  if (making.failed == nullptr || *making.failed) return;
  if (auto has = making.has_sound(path); has && !*has) return;
  *making.failed = std::move(error);
}

std::optional<MediaSpan> media_span(const SoundTrackInputs& in, const HeardClip& heard, const source::Media& media,
                                    const Making& making = {}) {
  auto path = media_file(in.project_root, in.media_paths, media.media_id.str());
  if (!path) return std::nullopt;
  // Footage without sound (or a still) is passed over without a decode.
  if (heard.sound.footage && !has_sound(in, *path, making)) return std::nullopt;
  const double speed = heard.clip.speed;
  // Under a crossfade into the clip its sound starts before its in-point, by the lead x speed.
  const uint64_t in_point = in.fps.samples(heard.clip.source_in_frame, kSoundRate);
  const uint64_t back =
      speed == 1.0 ? heard.lead_samples : detail::saturating_u64(static_cast<double>(heard.lead_samples) * speed);
  const uint64_t skip = in_point > back ? in_point - back : 0;
  const uint64_t wanted = in.fps.samples(
      add_frames(std::max<int64_t>(heard.clip.duration_frames, 1), heard.lead + heard.tail), kSoundRate, true);
  const uint64_t count = std::min(wanted, heard.keep);
  if (speed == 1.0) return MediaSpan{std::move(*path), skip, 0, count, count, speed};
  // The clip's length x its speed of source, fitted to its length, and what atempo reads
  // around it.
  const RetimeReach reach = retime_reach(speed, count, kSoundRate);
  const uint64_t before = std::min(reach.before, skip);
  return MediaSpan{std::move(*path), skip, before, saturating_add(before, reach.from), count, speed};
}

ChannelRead channel_read(const Clip& clip) { return ChannelRead{clip.channels, clip.channel}; }

// A piece of a clip's sound: `count` samples from `offset` on (the whole sound: offset 0 and
// every sample).
struct Piece {
  uint64_t offset = 0;
  uint64_t count = std::numeric_limits<uint64_t>::max();
  bool whole() const { return offset == 0 && count == std::numeric_limits<uint64_t>::max(); }
};

// A decoded span's sides into the clip; a side it has no use for keeps its memory for the next
// decode.
void take_sound(AudioTrackClip& out, DecodedSound& decoded, const Making& making) {
  out.samples = std::move(decoded.left);
  if (decoded.right.size() == out.samples.size()) out.right = std::move(decoded.right);
  else if (making.room != nullptr) making.room->right = std::move(decoded.right);
}

// The clip's samples from its file: the span it plays of the kept whole file (shared, not
// copied), or else that span decoded alone, however long the file (also what the kept files do
// for a file too large to keep); only the piece asked for of a long clip. Nothing when the file
// gives no sound.

void media_sound(const SoundTrackInputs& in, const HeardClip& heard, const source::Media& media, AudioTrackClip& out,
                 const std::stop_token& stop, const Piece& piece = {}, Making making = {}) {
  auto span = media_span(in, heard, media, making);
  if (!span) return;
  auto failed = [&](EngineError error) {
    if (!stop.stop_requested()) decode_failed(span->path, std::move(error), making);
  };
  if (!piece.whole() && span->speed == 1.0 && in.sounds == nullptr) {
    // A piece of a long clip: its own span of the file, faded as the whole clip is.
    if (piece.offset >= span->count) return;
    const ChannelRead read = channel_read(heard.clip);
    auto decoded = decode_span(span->path, span->skip + piece.offset, std::min(piece.count, span->count - piece.offset),
                               read, stop, making.take());
    if (!decoded) return failed(std::move(decoded.error()));
    take_sound(out, *decoded, making);
    out.piece_offset = piece.offset;
    out.whole_length = span->count;
    return;
  }
  if (span->speed != 1.0) {
    // Retimed: kept whole under the span and the speed, or made for this mix alone, the source
    // let go of as soon as it is retimed. A span that fails to decode or retime is silent.
    if (in.sounds != nullptr) {
      auto kept = in.sounds->retimed(span->path, span->skip, span->speed, span->count);
      if (!kept) return;
      out.kept = std::move(*kept);
      out.kept_count = out.kept->size();
      return;
    }
    // Retimed in mono: atempo splices each channel where its own sound fits best, so sides
    // retimed apart would drift out of phase with each other.
    ChannelRead mono;
    mono.mixed_down = true;
    auto decoded = decode_span(span->path, span->first(), span->source, mono, stop, making.take());
    if (!decoded) return failed(std::move(decoded.error()));
    auto retimed = retime_span(decoded->left, span->before, kSoundRate, span->speed, span->count);
    if (retimed) out.samples = std::move(*retimed);
    // The source's memory serves the next decode.
    if (making.room != nullptr) *making.room = std::move(*decoded);
    return;
  }
  const ChannelRead read = channel_read(heard.clip);
  if (in.sounds != nullptr) {
    auto kept = in.sounds->sides(span->path, read, span->skip, span->count);
    if (!kept) return;
    // A side's length: the whole vector for a mono sound, half of it for two sides.
    const uint64_t side = kept->right > 0 ? kept->right : kept->samples->size();
    if (kept->offset >= side) return;
    out.kept_first = kept->offset;
    out.kept_count = std::min<uint64_t>(span->count, side - kept->offset);
    out.kept_right = kept->right;
    out.kept = std::move(kept->samples);
    return;
  }
  auto decoded = decode_span(span->path, span->skip, span->count, read, stop, making.take());
  if (!decoded) return failed(std::move(decoded.error()));
  take_sound(out, *decoded, making);
}

// A heard clip's sound and how it is mixed; its sound is empty when it gives none.
AudioTrackClip heard_sound(const SoundTrackInputs& in, const HeardClip& heard, const std::stop_token& stop,
                          const Piece& piece = {}, Making making = {}) {
  AudioTrackClip clip;
  if (const auto* title = std::get_if<source::Title>(&heard.clip.source)) {
    if (auto cue = synthetic_cue(title->text)) {
      if (in.sounds != nullptr) {
        // Every sample kept is the whole cue's at its index, so one cue of one length and
        // count serves every clip that plays it.
        const uint64_t count = std::min(detail::generated_length(kSoundRate, heard.seconds), heard.keep);
        clip.kept = in.sounds->made(fmt::format("{} {} {}", title->text, std::bit_cast<uint32_t>(heard.seconds), count),
                                    [&] { return synthetic_sound(*cue, heard.seconds, heard.keep); });
        clip.kept_count = clip.kept->size();
      } else {
        clip.samples = synthetic_sound(*cue, heard.seconds, heard.keep);
      }
    }
  } else if (const auto* media = std::get_if<source::Media>(&heard.clip.source)) {
    media_sound(in, heard, *media, clip, stop, piece, making);
  }
  clip.start_sample = heard.start + clip.piece_offset;
  // The short linear fades keep a hard edge from clicking; an end that fades or crosses
  // already starts from silence.
  clip.fade_in_samples = heard.shape_in.length > 0 ? 0 : kSoundFadeIn;
  clip.fade_out_samples = heard.shape_out.length > 0 ? 0 : kSoundFadeOut;
  clip.shape_in = heard.shape_in;
  clip.shape_out = heard.shape_out;
  clip.gain = heard.gain;
  clip.role = heard.sound.role;
  // A mono sound is placed by the clip's pan, a stereo one balanced by it; the track's pan
  // balances either.
  const SideGains placed = clip.stereo() ? stereo_balance(heard.clip.pan) : mono_pan(heard.clip.pan);
  const SideGains track = stereo_balance(heard.track_pan);
  clip.left_gain = placed.left * track.left;
  clip.right_gain = placed.right * track.right;
  return clip;
}

}  // namespace

uint64_t sound_mix_length(uint64_t frame_count, FrameRate fps) {
  const auto frames = static_cast<int64_t>(std::min<uint64_t>(frame_count, std::numeric_limits<int64_t>::max()));
  return fps.samples(frames, kSoundRate, true);
}

std::vector<AudioTrackClip> sound_track_clips(const SoundTrackInputs& in) {
  if (in.sounds != nullptr) {
    // The retimed clips not kept yet are made first, side by side: a cut's first start retimes
    // them all, and each takes far longer than it takes to mix.
    std::vector<SoundCache::RetimeAsk> asks;
    for_each_heard_clip(in, [&](const HeardClip& heard) {
      const auto* media = std::get_if<source::Media>(&heard.clip.source);
      if (media == nullptr || heard.clip.speed == 1.0) return;
      if (auto span = media_span(in, heard, *media)) asks.push_back({span->path, span->skip, span->speed, span->count});
    });
    if (!asks.empty()) in.sounds->retime_ahead(asks, std::max(std::thread::hardware_concurrency(), 1u));
  }
  std::vector<AudioTrackClip> out;
  for_each_heard_clip(in, [&](const HeardClip& heard) {
    AudioTrackClip clip = heard_sound(in, heard, {});
    if (!clip.sound().empty()) out.push_back(std::move(clip));
  });
  return out;
}

namespace {
// A clip is in place this long before the mix reaches it (more than the ducking's look-ahead).
// The samples a clip holds, both sides.
uint64_t held_by(const AudioTrackClip& c) { return c.sound().size() + c.sound_right().size(); }
constexpr uint64_t kReadyAhead = kSoundRate;
}  // namespace

// A long clip of a file at its own speed is made in pieces this long (30 s at 48 kHz), each
// decoded as the mix nears it and let go of once passed, so that a clip as long as the cut is
// never held whole.
constexpr uint64_t kPieceSamples = uint64_t{30} * kSoundRate;

struct SoundTrackStream::State {
  SoundTrackInputs in;
  std::vector<HeardClip> heard;
  // What the helpers make, one AudioTrackClip each: a heard clip whole, or a piece of it.
  struct Part {
    std::size_t heard;
    Piece piece;
    uint64_t start;
    uint64_t length = 0;  // samples a side, when known: what its decode fills
  };
  std::vector<Part> parts;
  std::vector<std::size_t> order;     // parts by their first sample
  std::vector<AudioTrackClip> clips;  // what the mix reads; the caller's thread only
  std::optional<MixStream> mix;
  uint64_t total = 0;
  std::size_t placed = 0;  // clips of `order` in `clips` so far

  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::optional<AudioTrackClip>> made;  // by heard clip, until placed
  std::size_t next = 0;                             // the next of `order` for a helper to make
  uint64_t make_before = 0;                         // helpers make clips that start before this
  uint64_t ahead = 0;
  uint64_t held = 0;
  uint64_t most = 0;
  // The sides of clips let go of, their memory kept for the helpers' next decodes, at most
  // `spare_most` of them.
  std::vector<std::vector<float>> spare;
  std::size_t spare_most = 0;
  Failure failure;
  SoundFacts facts;
  std::vector<std::jthread> helpers;  // last: stopped and joined first

  explicit State(const SoundTrackInputs& inputs) : in(inputs) {}

  uint64_t pos() const { return mix ? total - mix->remaining() : 0; }

  void help(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    while (true) {
      if (!changed.wait(lock, stop, [&] { return next >= order.size() || parts[order[next]].start < make_before; }))
        return;
      if (next >= order.size()) return;
      const std::size_t k = order[next++];
      DecodedSound room;
      room.left = take_spare(parts[k].length);
      room.right = take_spare(parts[k].length);
      lock.unlock();
      Failure failed;
      AudioTrackClip clip =
          heard_sound(in, heard[parts[k].heard], stop, parts[k].piece, Making{&room, &failed, &facts});
      lock.lock();
      give_back(std::move(room.left));
      give_back(std::move(room.right));
      if (failed && !failure) failure = std::move(failed);
      held += held_by(clip);
      most = std::max(most, held);
      made[k] = std::move(clip);
      changed.notify_all();
    }
  }

  // Memory a decode of `length` samples fills without growing it: the least that holds them, or
  // else the most there is (0: any).
  std::vector<float> take_spare(uint64_t length) {
    if (spare.empty()) return {};
    auto best = std::ranges::max_element(spare, {}, &std::vector<float>::capacity);
    for (auto it = spare.begin(); it != spare.end(); ++it)
      if (it->capacity() >= length && it->capacity() < best->capacity()) best = it;
    std::swap(*best, spare.back());
    std::vector<float> room = std::move(spare.back());
    spare.pop_back();
    return room;
  }
  void give_back(std::vector<float>&& side) {
    if (side.capacity() > 0 && spare.size() < spare_most) spare.push_back(std::move(side));
  }

  // Every clip that starts before `until` in place, waiting for its helper; clips the mix has
  // passed let go of; the helpers' reach moved along.
  void place(uint64_t until) {
    const uint64_t at = pos();
    std::unique_lock lock(mutex);
    for (std::size_t i = 0; i < placed; ++i) {
      AudioTrackClip& c = clips[order[i]];
      const uint64_t size = c.sound().size();
      if (size > 0 && c.start_sample + size <= at) {
        held -= held_by(c);
        give_back(std::move(c.samples));
        give_back(std::move(c.right));
        c.release();
      }
    }
    // Never short of what is waited for below, however little `ahead` is.
    const uint64_t before = std::max(saturating_add(at, ahead), until);
    if (before > make_before) {
      make_before = before;
      changed.notify_all();
    }
    while (placed < order.size() && parts[order[placed]].start < until) {
      const std::size_t k = order[placed];
      changed.wait(lock, [&] { return made[k].has_value(); });
      clips[k] = std::move(*made[k]);
      made[k].reset();
      ++placed;
    }
  }
};

SoundTrackStream::SoundTrackStream(const SoundTrackInputs& in, unsigned threads, std::uint64_t ahead)
    : state_(std::make_unique<State>(in)) {
  State& s = *state_;
  s.ahead = ahead;
  s.total = sound_mix_length(in.frame_count, in.fps);
  if (in.sounds != nullptr) {
    // Kept files: made as the preview makes them, shared rather than held twice.
    s.clips = sound_track_clips(in);
    for (std::size_t i = 0; i < s.clips.size(); ++i) s.order.push_back(i);
    s.placed = s.clips.size();
    for (const auto& c : s.clips) s.held += held_by(c);
    s.most = s.held;
    s.mix.emplace(s.clips, s.total, kSoundRate, kDuckDb, kDuckAttackMs, kDuckReleaseMs);
    return;
  }
  for_each_heard_clip(s.in, [&](const HeardClip& heard) { s.heard.push_back(heard); });
  for (std::size_t h = 0; h < s.heard.size(); ++h) {
    const HeardClip& heard = s.heard[h];
    uint64_t count = 0;
    if (const auto* media = std::get_if<source::Media>(&heard.clip.source); media && heard.clip.speed == 1.0)
      if (auto span = media_span(s.in, heard, *media, Making{nullptr, nullptr, &s.facts})) count = span->count;
    if (count <= kPieceSamples) {
      s.parts.push_back({h, Piece{}, heard.start, count});
      continue;
    }
    for (uint64_t at = 0; at < count; at += kPieceSamples) {
      const uint64_t n = std::min(kPieceSamples, count - at);
      s.parts.push_back({h, Piece{at, n}, heard.start + at, n});
    }
  }
  s.order.resize(s.parts.size());
  for (std::size_t i = 0; i < s.order.size(); ++i) s.order[i] = i;
  std::ranges::stable_sort(s.order, {}, [&](std::size_t i) { return s.parts[i].start; });
  // Until made, a part has no sound: the mix passes it over, which it never reaches unmade.
  s.clips.resize(s.parts.size());
  for (std::size_t i = 0; i < s.parts.size(); ++i) s.clips[i].start_sample = s.parts[i].start;
  s.made.resize(s.parts.size());
  s.make_before = ahead;
  s.mix.emplace(s.clips, s.total, kSoundRate, kDuckDb, kDuckAttackMs, kDuckReleaseMs);
  if (s.heard.empty()) return;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(s.parts.size()));
  // Two sides for each helper's decode, and twice as many let go of while they decode.
  s.spare_most = std::size_t{6} * threads;
  for (unsigned i = 0; i < threads; ++i) s.helpers.emplace_back([&s](std::stop_token stop) { s.help(stop); });
}

SoundTrackStream::~SoundTrackStream() {
  for (auto& h : state_->helpers) h.request_stop();
  state_->helpers.clear();
}

bool SoundTrackStream::none() const { return state_->order.empty(); }

std::uint64_t SoundTrackStream::remaining() const { return state_->mix->remaining(); }

std::optional<EngineError> SoundTrackStream::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

std::uint64_t SoundTrackStream::most_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->most;
}

std::size_t SoundTrackStream::read(std::span<float> out) {
  State& s = *state_;
  const uint64_t m = std::min<uint64_t>(out.size(), s.mix->remaining());
  s.place(saturating_add(saturating_add(s.pos(), m), kReadyAhead));
  return s.mix->read(out);
}

std::size_t SoundTrackStream::read(std::span<float> left, std::span<float> right) {
  State& s = *state_;
  const uint64_t m = std::min<uint64_t>(std::min(left.size(), right.size()), s.mix->remaining());
  s.place(saturating_add(saturating_add(s.pos(), m), kReadyAhead));
  return s.mix->read(left, right);
}

std::uint64_t SoundTrackStream::skip(std::uint64_t count) {
  State& s = *state_;
  uint64_t done = 0;
  while (done < count && s.mix->remaining() > 0) {
    const uint64_t m = std::min<uint64_t>({count - done, s.mix->remaining(), kWavBlockSamples});
    s.place(saturating_add(saturating_add(s.pos(), m), kReadyAhead));
    const uint64_t passed = s.mix->skip(m);
    if (passed == 0) break;
    done += passed;
  }
  return done;
}

uint64_t sound_track_memory(const SoundTrackInputs& in) {
  // Saturating: a timeline may ask for more than any machine has.
  const auto add = saturating_add;
  auto times = [](uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
  };
  uint64_t held = 0;
  uint64_t largest_decode = 0;
  bool heard_any = false;
  for_each_heard_clip(in, [&](const HeardClip& heard) {
    uint64_t samples = 0;
    if (const auto* title = std::get_if<source::Title>(&heard.clip.source)) {
      if (synthetic_cue(title->text))
        samples = std::min(detail::generated_length(kSoundRate, heard.seconds), heard.keep);
    } else if (const auto* media = std::get_if<source::Media>(&heard.clip.source)) {
      if (auto span = media_span(in, heard, *media)) {
        // A retimed clip holds its source while it is made: length x speed of it. A clip at its
        // own speed is counted as stereo, which most files are: two sides.
        const uint64_t sides = span->speed == 1.0 ? 2 : 1;
        samples = times(span->count, sides);
        largest_decode = std::max(largest_decode, times(span->source, sides));
      }
    }
    heard_any = heard_any || samples > 0;
    held = add(held, samples);
  });
  if (!heard_any) return 0;
  // Every clip's samples as floats; one decode's output and its copy while it is read; the
  // mixer's block with its key, envelope and 16-bit text.
  return add(add(times(held, 4), times(largest_decode, 8)), kWavBlockSamples * 16);
}

std::optional<std::vector<float>> mix_sound_track(const SoundTrackInputs& in) {
  auto clips = sound_track_clips(in);
  if (clips.empty()) return std::nullopt;
  return mix_audio_tracks(clips, sound_mix_length(in.frame_count, in.fps), kDuckDb);
}

std::expected<bool, std::error_code> write_sound_track_wav(const SoundTrackInputs& in, const fs::path& path) {
  auto clips = sound_track_clips(in);
  if (clips.empty()) return false;
  const uint64_t total = sound_mix_length(in.frame_count, in.fps);
  MixStream mix(clips, total, kSoundRate, kDuckDb, kDuckAttackMs, kDuckReleaseMs);
  auto written = write_mono_wav_16bit(path, total, kSoundRate, [&](std::span<float> block) { mix.read(block); });
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<std::optional<ov_core::sys::OwnedTemp>, std::error_code> write_sound_track_temp(
    const SoundTrackInputs& in, const fs::path& path) {
  auto clips = sound_track_clips(in);
  if (clips.empty()) return std::nullopt;
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  auto temp = ov_core::sys::OwnedTemp::create_file(path);
  if (!temp) return std::unexpected(temp.error());
  const uint64_t total = sound_mix_length(in.frame_count, in.fps);
  MixStream mix(clips, total, kSoundRate, kDuckDb, kDuckAttackMs, kDuckReleaseMs);
  auto written = write_mono_wav_16bit_to(temp->fd(), total, kSoundRate, [&](std::span<float> block) { mix.read(block); });
  if (!written) return std::unexpected(written.error());
  return std::optional<ov_core::sys::OwnedTemp>(std::move(*temp));
}

}  // namespace ov_engine::audio
