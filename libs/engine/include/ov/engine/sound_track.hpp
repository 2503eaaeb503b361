#pragma once
// The sound track of a timeline: which clips are heard, how loud, from where, and their mix.
// One set of rules for every place that hears a timeline: the headless cut export and the
// desktop's preview playback.
//
// Heard are the clips of dialogue, music and sfx tracks that are not muted: media clips with
// their file's sound from the clip's source-in on, and title clips that name a synthesised cue
// ("sfx:bed", "sfx:riser", "sfx:boom", "sfx:subhit", "sfx:braam", "sfx:whoosh", exactly).
// Dialogue (gain 0.9) ducks music (0.72) by up to 8 dB; effects (0.9) neither duck nor are
// ducked. Footage is heard with its picture: a media clip on a video track that is not muted,
// whose file has an audio stream, sounds as dialogue does (gain 0.9, ducking music); a file
// without one costs no decode. A file placed on a video track and on a sound track is heard
// twice, as unlinked clips are.
//
// A clip is heard at its own gain and its track's (dB added; -60 dB is silence) times its
// track kind's. Its fades in and out follow an equal-power curve over their frames. A crossfade
// at a cut (an equal-power or constant-gain transition) plays each clip's sound beyond its
// edge for the transition's length, the outgoing one fading out as the incoming one fades in
// over the same samples, in place of the clips' own fades at that end. An end with neither
// fades in over 50 ms or out over 100 ms, so that no edge clicks.
//
// A media clip at speed s plays its file from its source-in for its length x s of source time,
// fitted to its length with the pitch kept (retime_mono_f32); at speed 1 its samples are the
// file's own. A hold (speed 0) is silent, cue or media alike. A cue is made for its clip's
// length whatever the speed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/sound_cache.hpp"

namespace ov_engine::audio {

using ov_core::model::FrameRate;

// Media id text -> the item's path relative to the project folder, for every bin item.
using MediaPaths = std::unordered_map<std::string, std::string>;

// The absolute path of a media item's file, when the table holds its id and the path stays
// inside the project folder.
std::optional<std::filesystem::path> media_file(const std::filesystem::path& project_root, const MediaPaths& paths,
                                                const std::string& media_id);

inline constexpr float kDuckDb = -8.0f;
inline constexpr uint64_t kSoundFadeIn = 2400;   // 50 ms
inline constexpr uint64_t kSoundFadeOut = 4800;  // 100 ms

struct SoundTrackInputs {
  std::span<const ov_core::model::Track> tracks;
  std::span<const ov_core::model::Clip> clips;  // clip order
  const MediaPaths& media_paths;
  std::filesystem::path project_root;
  FrameRate fps;
  uint64_t frame_count = 0;  // the mix's length in frames
  // Whole files decoded once and kept between mixes (the preview's), each clip sharing its span
  // of them, retimed spans and which files have sound kept as well; none: each clip decodes only
  // the span it plays (and retimes it), and each footage file's streams are read from its header.
  // Both give the same samples.
  SoundCache* sounds = nullptr;
  // The timeline's transitions; its crossfades (equal-power, constant-gain) join sounds.
  std::span<const ov_core::model::Transition> transitions = {};
  // A person listening (the preview): while any track is soloed only soloed tracks are heard.
  // An export hears every unmuted track whatever is soloed.
  bool listening = false;
};

// ceil(frame_count / fps x 48000), exactly.
uint64_t sound_mix_length(uint64_t frame_count, FrameRate fps);

// The clips of the mix, in clip order. A clip's samples past what the mix can hear are not
// kept (the mix comes out the same).
std::vector<AudioTrackClip> sound_track_clips(const SoundTrackInputs& in);

// The mix of those clips (MixStream's samples to the bit) made a block at a time while the clips'
// sounds are made ahead of it on helper threads, each clip's a while before the mix reaches it
// (those starting within `ahead` samples of where the mix is), and let go of once the mix has
// passed it: what is held is the clips around the mix's place, however long the cut. With kept files
// (`in.sounds`) the clips are made first, on the caller's thread, as sound_track_clips makes
// them. Its helpers stop and are joined when it goes.
class SoundTrackStream {
 public:
  // A minute at 48 kHz: time for the helpers to keep well ahead of a mix that runs a hundred
  // times faster than it plays.
  static constexpr std::uint64_t kMakeAhead = std::uint64_t{60} * kSoundRate;
  // `threads`: how many clips are made at once (0: as many as the machine has cores, up to 4).
  explicit SoundTrackStream(const SoundTrackInputs& in, unsigned threads = 0, std::uint64_t ahead = kMakeAhead);
  ~SoundTrackStream();
  SoundTrackStream(const SoundTrackStream&) = delete;
  SoundTrackStream& operator=(const SoundTrackStream&) = delete;

  // Whether no clip can be heard (nothing to make; the mix is silence).
  bool none() const;
  // As MixStream's: the mono mix, or the stereo one.
  std::size_t read(std::span<float> out);
  std::size_t read(std::span<float> left, std::span<float> right);
  std::uint64_t skip(std::uint64_t count);
  std::uint64_t remaining() const;
  // The most clip samples held at once so far.
  std::uint64_t most_held() const;
  // The first clip made so far whose sound could not be made (its file missing or unreadable;
  // a file without sound is silence, not a failure): that failure. The mix goes on with the clip
  // silent, as a preview does; a measure reports it. Clips of kept files report none.
  std::optional<EngineError> failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The mix of those clips, sound_mix_length samples at 48 kHz; nothing when no clip gave sound.
std::optional<std::vector<float>> mix_sound_track(const SoundTrackInputs& in);

// The same mix written to a 16-bit WAV file at `path` a block at a time, so only the clips'
// own samples are held whole, however long the mix: true once written; false, with nothing
// written, when no clip gave sound.
std::expected<bool, std::error_code> write_sound_track_wav(const SoundTrackInputs& in,
                                                           const std::filesystem::path& path);

// The same mix written to a new hidden temporary beside `path` (an OwnedTemp that never takes
// that name, removed when it goes, swept if its writer is killed), for a mix that is only a step
// towards an export; nothing, with nothing written, when no clip gave sound.
std::expected<std::optional<ov_core::sys::OwnedTemp>, std::error_code> write_sound_track_temp(
    const SoundTrackInputs& in, const std::filesystem::path& path);

// What write_sound_track_wav holds in memory at most, in bytes, read from the records (nothing
// is decoded; a footage file's header says whether it has sound): the samples every heard clip
// keeps, one decode on its way in (a retimed clip's source: its length x its speed) and the
// mixer's block. 0 when no clip can sound, however long the timeline.
uint64_t sound_track_memory(const SoundTrackInputs& in);

}  // namespace ov_engine::audio
