#pragma once
// The sound side of the media engine, all on mono 32-bit float samples: decoding any audio
// file through ffmpeg, retiming sound with its pitch kept, a procedural music bed and trailer
// effects, mixing clips into one track with music ducked under dialogue, and writing 16-bit PCM
// WAV files.
//
// Nothing here keeps state: the decoder, the retimer and the stream probe report an EngineError,
// the WAV writer a system error, and the rest cannot fail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ov/core/model/numbers.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/error.hpp"

namespace ov_engine::audio {

// Dialogue and Voice clips drive the ducking, Music clips are ducked, Effects do neither.
enum class AudioRole : std::uint8_t { Dialogue = 0, Voice = 1, Music = 2, Effects = 3 };

// How a fade or a crossfade moves a sound's level with t running 0 -> 1 over its length:
// EqualPower by sin(t x pi / 2), so two sounds crossing hold their power; Linear by t, so two
// copies of one sound crossing hold their sum.
enum class FadeCurve : std::uint8_t { EqualPower, Linear };

// The level of `curve` at t (0..1; clamped).
float fade_level(FadeCurve curve, float t);

// A shaped fade at one end of a clip, on top of its short linear fades. Into the clip: over its
// samples [0, length). Out of it: over [end - length, end), t = (end - i) / length, so that a
// clip whose fade-out ends where another's fade-in of the same length starts crosses it sample
// for sample.
struct ShapedFade {
  std::uint64_t length = 0;  // 0: none
  std::uint64_t end = 0;     // fades out only: the first sample past the fade
  FadeCurve curve = FadeCurve::EqualPower;
  friend bool operator==(const ShapedFade&, const ShapedFade&) = default;
};

// One clip of a mix.
struct AudioTrackClip {
  std::vector<float> samples;         // mono, at the mix's sample rate (unless `kept` holds them)
  std::uint64_t start_sample = 0;     // where the first sample lands in the mix
  std::uint64_t fade_in_samples = 0;  // linear fade-in length (0: none)
  std::uint64_t fade_out_samples = 0; // linear fade-out length (0: none)
  float gain = 1.0f;                  // linear
  bool muted = false;                 // a muted clip is ignored entirely
  AudioRole role = AudioRole::Effects;
  ShapedFade shape_in;   // the clip's own fade-in, or the crossfade into it
  ShapedFade shape_out;  // the clip's own fade-out, or the crossfade out of it
  // Instead of `samples`: `kept_count` samples of `*kept` from `kept_first` on, shared with
  // whoever keeps them (the preview's decoded files) rather than copied for every mix.
  std::shared_ptr<const std::vector<float>> kept;
  std::uint64_t kept_first = 0;
  std::uint64_t kept_count = 0;
  // A stereo sound: `samples` (or the kept span) is its left side and this its right, as long;
  // empty for a mono sound. Kept sounds hold the right side in the same vector, `kept_right`
  // samples after the left (0: mono).
  std::vector<float> right;
  std::uint64_t kept_right = 0;
  // Each side's factor on top of `gain` in a stereo mix: a mono sound is heard on both sides by
  // these (its pan), a stereo one side for side. A mono mix takes a mono sound as it is and a
  // stereo one as its sides summed at -3 dB (each times the square root of 1/2, as the ffmpeg
  // program mixes stereo down), and leaves these out.
  float left_gain = 1.0f;
  float right_gain = 1.0f;
  // A piece of a longer sound, made and let go of on its own while a long mix streams: its
  // samples are the whole sound's from `piece_offset` on, and its fades are the whole sound's,
  // `whole_length` samples long (0: the sound is whole). start_sample is the piece's own.
  std::uint64_t piece_offset = 0;
  std::uint64_t whole_length = 0;

  // The factor on the clip's sample i of `len` from its fades, linear and shaped (1 between them).
  float fade_at(std::uint64_t i, std::uint64_t len) const;
  // The shaped fades' factor alone.
  float shaped_at(std::uint64_t i) const;

  // The clip's samples, wherever they are held.
  std::span<const float> sound() const {
    if (!kept) return samples;
    return std::span<const float>(*kept).subspan(kept_first, kept_count);
  }
  bool stereo() const { return kept ? kept_right > 0 : !right.empty(); }
  // The right side of a stereo sound (as long as sound()); empty for a mono one.
  std::span<const float> sound_right() const {
    if (!kept) return right;
    if (kept_right == 0) return {};
    return std::span<const float>(*kept).subspan(kept_right + kept_first, kept_count);
  }
  // Lets go of the sound, wherever it is held.
  void release() {
    samples = std::vector<float>();
    right = std::vector<float>();
    kept.reset();
    kept_count = 0;
    kept_right = 0;
  }
};

// The factors on each side of a mono sound at `pan` (-100 left .. +100 right): a -3 dB law,
// cos and sin of (pan + 100) / 200 x pi / 2, so the power is the same wherever it sits and the
// centre is 3 dB down on each side.
struct SideGains {
  float left = 1.0f;
  float right = 1.0f;
};
SideGains mono_pan(double pan);
// The factors on each side of a stereo sound at `pan`: a balance, both sides whole in the
// centre, the far side brought down as the sound moves over (gone at the end), the near one
// kept whole.
SideGains stereo_balance(double pan);

// The one sample rate of every sound the program mixes, plays and exports.
inline constexpr std::uint32_t kSoundRate = 48000;

// Trailer effect kinds; any value above 2 is a whoosh.
inline constexpr std::uint8_t kSfxRiser = 0;
inline constexpr std::uint8_t kSfxBoom = 1;
inline constexpr std::uint8_t kSfxBraam = 2;
inline constexpr std::uint8_t kSfxWhoosh = 3;

// The ducking envelope's times of mix_audio_tracks.
inline constexpr float kDuckAttackMs = 150.0f;
inline constexpr float kDuckReleaseMs = 400.0f;

// mix_audio_tracks_with_envelope at 48000 Hz with a 150 ms attack and a 400 ms release.
std::vector<float> mix_audio_tracks(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                    float duck_db);

// Exactly `total_samples` samples: every unmuted clip placed at its start with its fades and
// gain, music multiplied by a ducking envelope that dips to `duck_db` 40 ms ahead of dialogue
// louder than 0.015, holds 180 ms after it and moves with the attack and release times; the
// sum is clamped to -1..1.
std::vector<float> mix_audio_tracks_with_envelope(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                                  std::uint32_t sample_rate, float duck_db, float attack_ms,
                                                  float release_ms);

// The mix of mix_audio_tracks_with_envelope made a block at a time, the same samples to the
// bit: it holds the clips (borrowed, they must outlive it), the ducking state and the key of
// one block with its look-ahead, never the whole mix.
class MixStream {
 public:
  MixStream(std::span<const AudioTrackClip> clips, std::uint64_t total_samples, std::uint32_t sample_rate,
            float duck_db, float attack_ms, float release_ms);

  // The next min(out.size(), remaining()) samples into the front of `out`; how many. The mono
  // mix: each sound as it is, a stereo one as its sides summed at -3 dB each, no pan.
  std::size_t read(std::span<float> out);
  // The next min(left.size(), right.size(), remaining()) samples of the stereo mix, each side
  // clamped to -1..1 on its own; how many.
  std::size_t read(std::span<float> left, std::span<float> right);
  // Passes over the next min(count, remaining()) samples without making them, keeping the
  // ducking state they leave (what the samples after them depend on); how many.
  std::uint64_t skip(std::uint64_t count);
  std::uint64_t remaining() const { return total_ - pos_; }

 private:
  std::span<const AudioTrackClip> clips_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
  float duck_;
  float attack_step_;   // the share of the way to its target a falling level moves each sample
  float release_step_;  // and a rising one
  std::uint64_t lookahead_;
  std::uint64_t hold_;
  float level_ = 1.0f;
  std::uint64_t counter_ = 0;
  // Whether the last step left the level where it was, and toward which target: it then rests
  // there for as long as that target holds.
  enum class Rest : std::uint8_t { Moving, AtFull, AtDuck };
  Rest rest_ = Rest::Moving;
  std::vector<float> key_;
  std::vector<float> envelope_;

  // Moves the ducking state over the next `m` samples, leaving their envelope in envelope_.
  void duck_block(std::size_t m);
  // Adds the next `m` samples of every clip into `left` (and `right` for a stereo mix).
  std::size_t mix_block(std::span<float> left, std::span<float> right, bool stereo);
};

// The samples as signed 16-bit PCM, as the WAV writer below stores them (clamped, x 32767,
// rounded half away from zero; NaN as 0), into out[0 .. samples.size()).
void to_pcm16(std::span<const float> samples, std::int16_t* out);

// Writes a 44-byte header and the samples as signed 16-bit PCM (clamped, x 32767, rounded
// half away from zero; NaN as 0), creating missing parent folders. The file is written under a
// hidden temporary name (an OwnedTemp) and takes its name only once whole and synced.
std::expected<void, std::error_code> write_mono_wav_16bit(const std::filesystem::path& path,
                                                          std::span<const float> samples, std::uint32_t sample_rate);
// The most samples a 16-bit mono WAV file counts: its sizes are 32-bit, the header 36 bytes
// past the first size field.
inline constexpr std::uint64_t kMaxWavSamples = (std::uint64_t{UINT32_MAX} - 36) / 2;
// How many samples a streamed WAV file is written by at a time.
inline constexpr std::size_t kWavBlockSamples = std::size_t{1} << 16;
// The same file for `sample_count` samples that `fill` hands over a block at a time (each call
// fills the whole span it is given), so they need never be held at once.
std::expected<void, std::error_code> write_mono_wav_16bit(const std::filesystem::path& path,
                                                          std::uint64_t sample_count, std::uint32_t sample_rate,
                                                          const std::function<void(std::span<float>)>& fill);
// The same file's bytes written to the open empty file `fd`, which the caller names and syncs.
std::expected<void, std::error_code> write_mono_wav_16bit_to(int fd, std::uint64_t sample_count,
                                                             std::uint32_t sample_rate,
                                                             const std::function<void(std::span<float>)>& fill);

// A stereo WAV file of 32-bit float samples (IEEE float, the sides interleaved) for
// `frame_count` frames that `fill` hands over a block at a time, each side in its own span, to
// the open empty file `fd`, which the caller names and syncs: the mix reaches a 24-bit or an
// AAC encoder without a 16-bit step.
std::expected<void, std::error_code> write_stereo_wav_float_to(
    int fd, std::uint64_t frame_count, std::uint32_t sample_rate,
    const std::function<void(std::span<float>, std::span<float>)>& fill);
// The most frames such a file counts.
inline constexpr std::uint64_t kMaxStereoFloatWavFrames = (std::uint64_t{UINT32_MAX} - 36) / 8;

// How a caller starts a program to its end (the desktop's own launcher, say): the shape of
// ov_core::sys::run, which it stands in for.
using ProgramRunner =
    std::function<std::expected<ov_core::sys::ProcessResult, std::string>(const ov_core::sys::ProcessSpec&)>;

// The file's sound mixed down to mono at `sample_rate` by ffmpeg, started by `run` (none:
// ov_core::sys::run). Errors: "Failed launching ffmpeg for audio decode: ..." (Io) and "Failed
// decoding audio '<path>': <ffmpeg's message>" (Media).
EngineResult<std::vector<float>> decode_audio_file_mono_f32(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate, const ProgramRunner& run = {});

// Samples first_sample .. first_sample + max_samples of what decode_audio_file_mono_f32 gives
// (fewer when the file ends sooner, none past its end), without holding the rest: ffmpeg trims
// the stream and stops once the span is out.
EngineResult<std::vector<float>> decode_audio_span_mono_f32(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate, std::uint64_t first_sample,
                                                            std::uint64_t max_samples, const ProgramRunner& run = {});

// The generators make trunc(max(seconds x rate, 1)) samples. `max_samples` keeps only the first
// ones of that sound (a caller that can use no more need not hold the rest); every sample kept
// is the one the whole sound has at its index.
inline constexpr std::uint64_t kAllSamples = std::numeric_limits<std::uint64_t>::max();

// A D-minor pad with a 55 Hz pulse twice a second, faded in over 0.6 s and out over 0.8 s.
std::vector<float> synthesize_cinema_bed(std::uint32_t sample_rate, float seconds,
                                         std::uint64_t max_samples = kAllSamples);

// Riser (0), boom (1), braam (2) or whoosh (3 and above).
std::vector<float> synthesize_trailer_sfx(std::uint8_t kind, std::uint32_t sample_rate, float seconds,
                                          std::uint64_t max_samples = kAllSamples);

// `samples` (mono at `sample_rate`) played `speed` times as fast with their pitch kept, as
// editors retime sound by default: ffmpeg's atempo filter, run in the program through
// libavfilter, chained so that each stage's factor lies within 0.5 .. 2 (0.25x is two stages of
// 0.5). About samples / speed come out, the first sample being the input's first; at most
// `max_samples` of them are kept, and no more input is fed once they are out. Where it
// stretches, atempo plays the sound ahead of its place (retime_span makes up for it); a short
// sharp sound may move from its place by some milliseconds either way, with the sound and the
// speed. Errors (Media): "Failed retiming audio: " and the speed that is not above 0, or libav's
// message.
EngineResult<std::vector<float>> retime_mono_f32(std::span<const float> samples, std::uint32_t sample_rate,
                                                 double speed, std::uint64_t max_samples = kAllSamples);

// A span of a sound played at another speed, its place kept: what retime_span reads of the
// sound around the span's first sample, `before` it and `from` it on.
struct RetimeReach {
  std::uint64_t before = 0;
  std::uint64_t from = 0;
};
// A retimed span reads this much more of its sound past its end (times the speed, when
// faster), so that atempo's last windows are made of the sound rather than of the end of its
// stream: the span's end sounds as its middle does, and each stage of the chain, which comes
// out about a window short of its input over its speed, still fills the span. Four of
// atempo's windows at 48 kHz.
inline constexpr std::uint64_t kRetimeTail = 8192;
// For `count` samples at `speed`: before, atempo's lead (detail::atempo_lead); from, the
// span's count x speed of sound and the tail.
RetimeReach retime_reach(double speed, std::uint64_t count, std::uint32_t sample_rate);

// The first `count` samples of `sound` from index `at` on, played `speed` times as fast with the
// pitch kept and their place kept: retime_mono_f32 over the sound from `at` - before (silence
// where that lies before the sound's start) to `at` + from, which makes up for atempo's lead
// where it stretches, so that the sound at `at` + s x i is heard at i: a short sharp sound
// lands within about 20 ms of that place at speeds from 0.25 to 4. Fewer samples when the sound
// ends sooner; none from an `at` at or past its end. Errors: retime_mono_f32's.
EngineResult<std::vector<float>> retime_span(std::span<const float> sound, std::uint64_t at, std::uint32_t sample_rate,
                                             double speed, std::uint64_t count);

// Whether the file holds an audio stream, read from its header in the program (libavformat,
// reading only files): nothing is decoded and no child started. Still pictures have none and are
// not opened. Errors (Media): "Failed reading '<path>': <libav's message>" (a missing file, a file
// that is no media).
EngineResult<bool> file_has_sound(const std::filesystem::path& path);

namespace detail {
// A float taken to an unsigned count the way sample positions are: the fraction dropped,
// negatives and NaN as 0, values beyond the range as its largest.
inline std::uint64_t saturating_u64(double x) { return ov_core::model::saturating_cast<std::uint64_t>(x); }
// trunc(max(seconds x rate, 1)) in 32-bit floats, saturating; NaN gives 1.
std::uint64_t generated_length(std::uint32_t sample_rate, float seconds);
// ffmpeg's arguments for a decode.
std::vector<std::string> decode_args(const std::filesystem::path& path, std::uint32_t sample_rate);
std::vector<std::string> decode_span_args(const std::filesystem::path& path, std::uint32_t sample_rate,
                                          std::uint64_t first_sample, std::uint64_t max_samples);
// The atempo stages that make up `speed`, in order: each within 0.5 .. 2, their product the
// speed; none for a speed that is not above 0 or not finite.
std::vector<double> atempo_chain(double speed);
// How far ahead of their place the chain for `speed` plays the samples it is given, in them:
// where a stage stretches, atempo runs about 600 of its 2048-sample window (at 48 kHz) ahead,
// and a later stage of the chain about 400.
std::uint64_t atempo_lead(double speed, std::uint32_t sample_rate);
}  // namespace detail

}  // namespace ov_engine::audio
