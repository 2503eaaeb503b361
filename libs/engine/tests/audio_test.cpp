// Audio: the ducking mixer, the generators, WAV writing and the ffmpeg decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "ov/core/sys/files.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_decode.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_engine::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fades, muting and the kept-sample fields stay at their defaults; tests that need them set them
// on the returned clip.
AudioTrackClip clip(std::vector<float> samples, AudioRole role, std::uint64_t start = 0, float gain = 1.0f) {
  AudioTrackClip c;
  c.samples = std::move(samples);
  c.start_sample = start;
  c.gain = gain;
  c.role = role;
  return c;
}

// The cast drops the fraction instead of rounding, so at_secs(1.5) is sample 72000 and a product
// just under a whole number lands one sample earlier.
std::size_t at_secs(double s) { return static_cast<std::size_t>(s * 48000.0); }

// ---- Mixing ----

TEST(AudioMix, EmptyLengthGivesNothingAndClipsBeyondTheEndAddNothing) {
  std::vector<AudioTrackClip> clips{clip({0.5f, 0.5f}, AudioRole::Effects)};
  EXPECT_TRUE(mix_audio_tracks(clips, 0, -8.0f).empty());

  // A dialogue clip at the very end neither sounds nor ducks the music before it.
  clips = {clip(std::vector<float>(10, 0.5f), AudioRole::Music), clip({0.9f}, AudioRole::Dialogue, 10)};
  // The mix covers samples 0 to 9, so a clip starting at 10 is the first one outside it, and the
  // look-ahead must not reach it either.
  auto out = mix_audio_tracks(clips, 10, -8.0f);
  ASSERT_EQ(out.size(), 10u);
  for (float s : out) EXPECT_FLOAT_EQ(s, 0.5f);
}

TEST(AudioMix, FadesScaleTheFirstAndLastSamples) {
  AudioTrackClip c = clip({1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, AudioRole::Effects, 0, 0.5f);
  // Over 5 samples the fade-in factor is i/2 and the fade-out factor (5 - i)/2. With gain 0.5,
  // sample 1 gives 0.5 * 0.5 = 0.25, and sample 4 gives the same: the last sample of a fade-out is
  // not yet zero.
  c.fade_in_samples = 2;
  c.fade_out_samples = 2;
  std::vector<AudioTrackClip> clips{c};
  // The mix is two samples longer than the clip, so the last two values are plain silence.
  EXPECT_THAT(mix_audio_tracks(clips, 7, -8.0f),
              ElementsAre(FloatEq(0.0f), FloatEq(0.25f), FloatEq(0.5f), FloatEq(0.5f), FloatEq(0.25f), FloatEq(0.0f),
                          FloatEq(0.0f)));
}

TEST(AudioMix, LoudClipsClampAtFullScale) {
  // The sums are 1.5 and -1.5. A Voice clip lowers only Music, so the effect beside it keeps its
  // full level.
  std::vector<AudioTrackClip> clips{clip({0.8f, -0.8f}, AudioRole::Effects), clip({0.7f, -0.7f}, AudioRole::Voice)};
  EXPECT_THAT(mix_audio_tracks(clips, 2, -8.0f), ElementsAre(FloatEq(1.0f), FloatEq(-1.0f)));
}

TEST(AudioMix, MutedClipsNeitherSoundNorDuck) {
  AudioTrackClip speech = clip(std::vector<float>(at_secs(1.0), 0.5f), AudioRole::Dialogue);
  speech.muted = true;
  std::vector<AudioTrackClip> clips{clip(std::vector<float>(at_secs(1.0), 0.5f), AudioRole::Music), speech};
  auto out = mix_audio_tracks(clips, at_secs(1.0), -8.0f);
  for (std::size_t i = 0; i < out.size(); i += 997) ASSERT_FLOAT_EQ(out[i], 0.5f) << i;
}

TEST(AudioMix, MusicDipsAheadOfDialogueHoldsAndRecovers) {
  // Music at 0.5 for 3 s; quiet dialogue (0.02, above the speech threshold) from 1.0 s to 1.5 s.
  const float speech_level = 0.02f;
  std::vector<AudioTrackClip> clips{
      clip(std::vector<float>(at_secs(3.0), 0.5f), AudioRole::Music),
      clip(std::vector<float>(at_secs(0.5), speech_level), AudioRole::Dialogue, at_secs(1.0))};
  auto out = mix_audio_tracks(clips, at_secs(3.0), -8.0f);
  ASSERT_EQ(out.size(), at_secs(3.0));
  // Takes the dialogue's own constant level back out of the mix to leave the ducked music. This
  // works because the sum, at most 0.52, stays clear of the clamp.
  auto music = [&](double secs) {
    const std::size_t i = at_secs(secs);
    const bool speaking = i >= at_secs(1.0) && i < at_secs(1.5);
    return out[i] - (speaking ? speech_level : 0.0f);
  };
  // Decibels to an amplitude factor: 10^(-8/20) is about 0.398, and half of that is 0.199.
  const float ducked = 0.5f * std::pow(10.0f, -8.0f / 20.0f);  // 0.199

  EXPECT_FLOAT_EQ(music(0.959), 0.5f);  // before the 40 ms look-ahead
  EXPECT_LT(music(0.962), 0.5f);        // starts to fall 40 ms early
  // The fall approaches its target exponentially and does not arrive at a fixed moment, hence a
  // tolerance of 5 % of the music's level.
  EXPECT_NEAR(music(1.11), ducked, 0.05f * 0.5f);  // within about 150 ms
  EXPECT_NEAR(music(1.6), ducked, 1e-4f);          // held while speech lasts and 180 ms after
  // Speech ends at 1.5 s and the hold adds 0.18 s, so 1.679 s is just before the release may begin
  // at 1.68 s.
  EXPECT_NEAR(music(1.679), ducked, 1e-4f);
  EXPECT_GT(music(1.75), ducked + 0.01f);         // then recovers
  EXPECT_NEAR(music(2.09), 0.5f, 0.05f * 0.5f);   // over about 400 ms
}

TEST(AudioMix, AStreamedMixIsTheWholeMixWhateverItsBlocks) {
  // Music under two lines of dialogue (the second running to the mix's end, where the
  // look-ahead stops), an effect with fades, a muted line and a clip past the end.
  const std::uint64_t total = at_secs(0.5);
  std::vector<float> ramp(at_secs(0.1));
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  AudioTrackClip effect = clip(ramp, AudioRole::Effects, at_secs(0.2), 0.9f);
  // The clip is 4800 samples long, so the fade-out spans all of it and overlaps the fade-in. At
  // sample 1200 the factors are 0.5 and 0.75, which multiply to 0.375.
  effect.fade_in_samples = 2400;
  effect.fade_out_samples = 4800;
  AudioTrackClip muted = clip(std::vector<float>(at_secs(0.1), 0.4f), AudioRole::Dialogue, at_secs(0.05));
  muted.muted = true;
  const std::vector<AudioTrackClip> clips{
      clip(std::vector<float>(total, 0.5f), AudioRole::Music, 0, 0.72f),
      clip(std::vector<float>(at_secs(0.05), 0.02f), AudioRole::Dialogue, at_secs(0.1)),
      clip(std::vector<float>(at_secs(0.1), 0.3f), AudioRole::Voice, total - at_secs(0.03)),
      effect,
      muted,
      clip({0.9f, 0.9f}, AudioRole::Effects, total + 5),
  };
  const auto whole = mix_audio_tracks(clips, total, -8.0f);
  ASSERT_EQ(whole.size(), total);
  // Of the 24000 samples, blocks of 3 and 250 come out even, 1920 and 4096 end in a short read,
  // and total + 1 takes the whole mix in one read that does not fill the buffer.
  for (std::size_t block : {std::size_t{3}, std::size_t{250}, std::size_t{1920}, std::size_t{4096}, total + 1}) {
    MixStream stream(clips, total, 48000, -8.0f, kDuckAttackMs, kDuckReleaseMs);
    std::vector<float> streamed;
    std::vector<float> buffer(block);
    while (stream.remaining() > 0) {
      const std::size_t n = stream.read(buffer);
      // A read that returned 0 while samples remain would keep this loop running for ever, so it
      // ends the test.
      ASSERT_GT(n, 0u);
      // Only the first n values belong to this read; after a short one the rest of the buffer is
      // left over from before.
      streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(stream.read(buffer), 0u);
    // Exact equality, without a tolerance: the ducking level, the hold and the fade positions must
    // carry across block borders without even a rounding difference.
    EXPECT_TRUE(streamed == whole) << "blocks of " << block;
  }
}

// Every sample stepped on its own, as the mixer first did: the reference for the mixer, which
// fills settled stretches of the ducking at once and mixes the span between a clip's fades
// without a fade factor.
std::vector<float> stepped_mix(std::span<const AudioTrackClip> clips, std::uint64_t n, float rate) {
  // The duck depth is fixed here, so a mix compared with this one must also be made with -8.0f.
  const float duck = std::pow(10.0f, -8.0f / 20.0f);
  // 40 ms is 1920 samples at 48 kHz. At 2 samples a second it is 0.08, which rounds to 0, as does
  // the hold at 0.36.
  const std::uint64_t lookahead = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::round(rate * 0.04f)));
  const auto hold = static_cast<std::uint64_t>(std::round(rate * 0.18f));
  // After `ms` worth of steps, e^-3 or about 5 % of the gap to the target is left. The lower bound
  // of one sample keeps the division sound when `ms` spans less than a sample.
  auto coefficient = [&](float ms) { return std::exp(-3.0f / std::max(ms / 1000.0f * rate, 1.0f)); };
  const float attack = coefficient(kDuckAttackMs);
  const float release = coefficient(kDuckReleaseMs);
  // The loudest speech at each sample of the mix; it alone decides when the music dips.
  std::vector<float> key(n, 0.0f);
  for (const AudioTrackClip& c : clips) {
    if (c.muted || !(c.role == AudioRole::Dialogue || c.role == AudioRole::Voice)) continue;
    const auto sound = c.sound();
    // Overlapping lines take the larger level, not the sum, so two at 0.01 stay under the 0.015
    // threshold. Gain counts but fades do not: a line fading in ducks by its unfaded level. A NaN
    // sample leaves the key as it was, because std::max keeps its first argument when the
    // comparison is false.
    for (std::uint64_t i = 0; i < sound.size() && c.start_sample + i < n; ++i)
      key[c.start_sample + i] = std::max(key[c.start_sample + i], std::abs(sound[i]) * c.gain);
  }
  std::vector<float> envelope(n);
  float level = 1.0f;
  std::uint64_t counter = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The look-ahead term starts the dip early: speech at sample 48000 is first seen at 46080. The
    // term for the present sample keeps renewing the hold until the speech really ends. Near the
    // end of the mix the look-ahead index stays on the last sample.
    if (key[std::min(n - 1, i + lookahead)] > 0.015f || key[i] > 0.015f) counter = hold;
    // With a hold of 0 the counter stays at 0, so the target is always 1 and the music does not
    // dip at all.
    const float target = counter > 0 ? duck : 1.0f;
    // Falling uses the attack and rising the release. The result is compared bit for bit, so
    // regrouping this arithmetic could fail the test even where the maths is equal.
    level = level + (target - level) * (1.0f - (target < level ? attack : release));
    envelope[i] = level;
    // Counted down after use: the last speech sample and the 8639 after it are held at 48 kHz,
    // 8640 in all.
    if (counter > 0) --counter;
  }
  std::vector<float> out(n, 0.0f);
  for (const AudioTrackClip& c : clips) {
    if (c.muted) continue;
    const auto sound = c.sound();
    const std::uint64_t len = sound.size();
    for (std::uint64_t i = 0; i < len && c.start_sample + i < n; ++i) {
      float fade = 1.0f;
      // A fade-in of 0 does not get here, so there is no division by zero.
      if (i < c.fade_in_samples) fade = static_cast<float>(i) / static_cast<float>(c.fade_in_samples);
      // Multiplies onto the fade-in, so overlapping fades combine. For 6000 samples with fades of
      // 5000 and 8000, sample 3000 gets 0.6 * 0.375 = 0.225. As len - i is at least 1, the factor
      // does not reach zero inside the clip.
      if (c.fade_out_samples > 0 && c.fade_out_samples > len - i)
        fade = fade * static_cast<float>(len - i) / static_cast<float>(c.fade_out_samples);
      const float d = c.role == AudioRole::Music ? envelope[c.start_sample + i] : 1.0f;
      // Clips add up in list order and the product is grouped on purpose to be matched: float
      // results depend on both.
      out[c.start_sample + i] += d * (fade * (sound[i] * c.gain));
    }
  }
  // Clamped once, after all clips are summed, so a loud sum can still be brought down by a later
  // clip of opposite sign. A NaN passes through, since its comparisons are false.
  for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
  return out;
}

// A sine of peak `level` that advances `step` radians a sample, so a misplaced sample shows up as
// a different value, which a constant clip would hide.
std::vector<float> wobble(std::size_t count, float level, float step) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = level * std::sin(static_cast<float>(i) * step);
  return v;
}

TEST(AudioMix, TheMixIsEverySampleSteppedWhereverItStartsAndWhateverItsBlocks) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint64_t total;
    std::vector<AudioTrackClip> clips;
  };
  auto faded = [](AudioTrackClip c, std::uint64_t in, std::uint64_t out) {
    c.fade_in_samples = in;
    c.fade_out_samples = out;
    return c;
  };
  // Samples held elsewhere, from the middle of a longer file.
  auto kept_music = [&] {
    // The clip's own samples are empty. It plays 96000 samples from index 24000 of a 192000-sample
    // buffer, so ignoring either the first index or the count would change the mix.
    AudioTrackClip c = clip({}, AudioRole::Music, at_secs(0.3), 0.72f);
    c.kept = std::make_shared<const std::vector<float>>(wobble(at_secs(4.0), 0.6f, 0.003f));
    c.kept_first = at_secs(0.5);
    c.kept_count = at_secs(2.0);
    return faded(c, 2400, 4800);
  };
  std::vector<float> odd = wobble(at_secs(0.5), 0.4f, 0.07f);
  // One NaN falls inside the fade-in; the 7.0 lies between the fades, where it reaches the clamp
  // at full size.
  odd[100] = std::nanf("");
  odd[at_secs(0.2)] = 7.0f;
  // In the first case speech stops at 1.7 s and returns at 1.8 s, inside the 0.18 s hold. After
  // 2.2 s the hold runs out at 2.38 s, leaving over a second to recover before the look-ahead sees
  // the last line at 3.46 s.
  const std::vector<Case> cases{
      // A long line settles the dip, a pause shorter than the hold keeps it, speech restarts
      // it; then the music settles back and a short line dips it once more.
      {"settled dips and holds", 48000, at_secs(4.0),
       {faded(clip(wobble(at_secs(4.0), 0.5f, 0.01f), AudioRole::Music, 0, 0.72f), 2400, 4800),
        clip(std::vector<float>(at_secs(1.2), 0.3f), AudioRole::Dialogue, at_secs(0.5), 0.9f),
        clip(std::vector<float>(at_secs(0.4), 0.3f), AudioRole::Dialogue, at_secs(1.8), 0.9f),
        clip(std::vector<float>(at_secs(0.1), 0.02f), AudioRole::Voice, at_secs(3.5))}},
      // Fades longer than the clip, fades that overlap, none at all; the look-ahead stops at
      // the end, where a voice runs past it.
      {"fades and the end", 48000, at_secs(1.0),
       {faded(clip(std::vector<float>(6000, 0.5f), AudioRole::Effects, 100), 5000, 8000),
        faded(clip(std::vector<float>(3000, 0.5f), AudioRole::Music, 9000), 2000, 2000),
        clip(std::vector<float>(at_secs(0.3), 0.25f), AudioRole::Music, at_secs(0.4)),
        faded(clip(std::vector<float>(at_secs(0.2), 0.3f), AudioRole::Voice, at_secs(0.9)), 2400, 4800)}},
      {"kept samples, NaN and loud", 48000, at_secs(3.0),
       {kept_music(), faded(clip(odd, AudioRole::Dialogue, at_secs(1.0)), 2400, 4800),
        faded(clip(odd, AudioRole::Effects, at_secs(2.0)), 2400, 4800)}},
      // So few samples a second that the hold and the look-ahead are none.
      {"no hold", 2, 40,
       {clip(std::vector<float>(40, 0.5f), AudioRole::Music), clip({0.0f, 0.3f, 0.3f, 0.0f, 0.3f}, AudioRole::Dialogue, 10)}},
  };
  for (const Case& c : cases) {
    const auto whole = stepped_mix(c.clips, c.total, static_cast<float>(c.rate));
    // The remainder keeps the fourth start inside short mixes: for 40 samples, (20 + 5001) % 40 is
    // 21. The last start leaves a single sample to read.
    for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{7}, c.total / 3, (c.total / 2 + 5001) % c.total, c.total - 1}) {
      for (std::size_t block : {std::size_t{1000}, kWavBlockSamples}) {
        MixStream stream(c.clips, c.total, c.rate, -8.0f, kDuckAttackMs, kDuckReleaseMs);
        // Skipped samples are not returned, yet the ducking level and hold at `from` depend on
        // them, so skip must leave the stream as reading up to there would.
        ASSERT_EQ(stream.skip(from), from);
        std::vector<float> made;
        std::vector<float> buffer(block);
        while (std::size_t got = stream.read(buffer)) made.insert(made.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        // The sizes must agree before memcmp, which would otherwise read beyond the reference.
        ASSERT_EQ(made.size(), c.total - from) << c.name;
        // Bytes are compared because a NaN is unequal to itself under ==; this also tells 0.0 from
        // -0.0.
        EXPECT_EQ(std::memcmp(made.data(), whole.data() + from, made.size() * sizeof(float)), 0)
            << c.name << ", from " << from << " in blocks of " << block;
      }
    }
  }
}

// ---- Generators ----

TEST(AudioSynth, LengthsAndFirstSamples) {
  auto bed0 = synthesize_cinema_bed(48000, 0.0f);
  // A length of zero, or NaN below, still yields one sample instead of an empty vector.
  ASSERT_EQ(bed0.size(), 1u);
  EXPECT_EQ(bed0[0], 0.0f);
  EXPECT_EQ(synthesize_cinema_bed(48000, 0.5f).size(), 24000u);
  EXPECT_EQ(synthesize_cinema_bed(12000, std::nanf("")).size(), 1u);
  for (std::uint8_t kind : {0, 1, 2, 3}) {
    auto s = synthesize_trailer_sfx(kind, 48000, 0.25f);
    ASSERT_EQ(s.size(), 12000u) << int(kind);
    // Checks both directions: the three named kinds start at exactly zero, and the remaining one
    // must not.
    EXPECT_EQ(s[0] == 0.0f, kind == kSfxRiser || kind == kSfxBraam || kind == kSfxWhoosh) << int(kind);
  }
  // Any kind above 2 is the whoosh.
  EXPECT_EQ(synthesize_trailer_sfx(7, 48000, 0.25f), synthesize_trailer_sfx(3, 48000, 0.25f));
}

TEST(AudioSynth, StaysInsideItsLimitsAndMakesSound) {
  struct Case {
    std::vector<float> samples;
    float limit;
  };
  const Case cases[] = {
      {synthesize_cinema_bed(48000, 3.0f), 0.85f},
      {synthesize_trailer_sfx(0, 48000, 1.0f), 0.85f},
      {synthesize_trailer_sfx(1, 48000, 1.0f), 0.9f},
      {synthesize_trailer_sfx(2, 48000, 1.0f), 0.9f},
      {synthesize_trailer_sfx(3, 48000, 1.0f), 0.5f},
  };
  for (const Case& c : cases) {
    float peak = 0.0f;
    for (float s : c.samples) peak = std::max(peak, std::abs(s));
    EXPECT_LE(peak, c.limit);
    // The lower bound keeps an all-silent result from passing the limit check.
    EXPECT_GT(peak, 0.1f);
  }
}

TEST(AudioSynth, AKeptPrefixIsThePrefixOfTheWholeSound) {
  auto whole = synthesize_trailer_sfx(0, 48000, 1.0f);
  // The last argument caps how many samples are made, while the sound is still shaped for its full
  // second; shaping it for 1000 samples would give other values.
  auto first = synthesize_trailer_sfx(0, 48000, 1.0f, 1000);
  ASSERT_EQ(first.size(), 1000u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
  auto bed = synthesize_cinema_bed(48000, 2.0f);
  auto bed_first = synthesize_cinema_bed(48000, 2.0f, 5000);
  EXPECT_TRUE(std::equal(bed_first.begin(), bed_first.end(), bed.begin()));
  // A cap beyond the sound's length adds no padding: 2 s at 48 kHz stays 96000 samples.
  EXPECT_EQ(synthesize_cinema_bed(48000, 2.0f, 1u << 30).size(), 96000u);
}

// ---- WAV ----

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes in the host's order, which matches WAV's little-endian fields on a
// little-endian machine. The caller makes sure four bytes exist at `at`; the tests check the file
// size first.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::int16_t i16_at(const std::string& b, std::size_t at) {
  std::int16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

TEST(AudioWav, WritesTheHeaderAndRoundedClampedSamplesCreatingFolders) {
  ov_testing::TempDir dir;
  const auto path = dir / "new" / "folder" / "mix.wav";
  const float samples[] = {0.5f, -1.0f, 2.0f, std::nanf(""), -3.0f};
  ASSERT_TRUE(write_mono_wav_16bit(path, std::span(samples).first(3), 48000).has_value());
  const std::string b = read_bytes(path);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 of header and 6 of samples make 50, less 8
  // is 42.
  EXPECT_EQ(u32_at(b, 4), 42u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  // Two 16-bit fields read as one number: the low half is the format, the high half the channel
  // count.
  EXPECT_EQ(u32_at(b, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(u32_at(b, 24), 48000u);
  EXPECT_EQ(u32_at(b, 28), 96000u);
  EXPECT_EQ(u32_at(b, 32), 0x00100002u);  // block align 2, 16 bits
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32_at(b, 40), 6u);
  // 0.5 * 32767 is 16383.5, and the half rounds away from zero. The scale is the same on both
  // sides, so -1 becomes -32767, not -32768.
  EXPECT_EQ(i16_at(b, 44), 16384);
  EXPECT_EQ(i16_at(b, 46), -32767);
  EXPECT_EQ(i16_at(b, 48), 32767);

  // Rewriting truncates; NaN is silence and below -1 clamps.
  ASSERT_TRUE(write_mono_wav_16bit(path, std::span(samples).subspan(3), 8000).has_value());
  const std::string again = read_bytes(path);
  // Two samples make 48 bytes, fewer than the 50 of the first file, so leftover bytes would show.
  ASSERT_EQ(again.size(), 48u);
  EXPECT_EQ(i16_at(again, 44), 0);
  EXPECT_EQ(i16_at(again, 46), -32767);
}

TEST(AudioWav, AnUnwritablePathIsASystemError) {
  ov_testing::TempDir dir;
  // A folder already sits at the target path, so opening it as a file fails even with no samples
  // to write.
  std::filesystem::create_directories(dir / "taken.wav");
  auto r = write_mono_wav_16bit(dir / "taken.wav", {}, 48000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
}

TEST(AudioWav, AStreamedFileIsTheFileOfItsSamples) {
  ov_testing::TempDir dir;
  std::vector<float> samples(kWavBlockSamples * 2 + 17);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
  ASSERT_TRUE(write_mono_wav_16bit(dir / "whole.wav", samples, 48000).has_value());
  std::size_t at = 0;
  std::vector<std::size_t> asked;
  // The writer hands over a block to fill; `at` carries the position between calls, so blocks must
  // be asked for in file order.
  ASSERT_TRUE(write_mono_wav_16bit(dir / "streamed.wav", samples.size(), 48000, [&](std::span<float> block) {
                asked.push_back(block.size());
                std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), block.size(), block.begin());
                at += block.size();
              }).has_value());
  EXPECT_EQ(read_bytes(dir / "streamed.wav"), read_bytes(dir / "whole.wav"));
  EXPECT_THAT(asked, ElementsAre(kWavBlockSamples, kWavBlockSamples, 17u));
}

// Samples whose scaled value lies on and beside every kind of rounding edge, in a count that
// is no multiple of the writer's vector width.
TEST(AudioWav, EverySampleRoundsHalfAwayFromZero) {
  std::vector<float> samples{0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1e9f, std::nanf(""), -std::nanf(""),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(), 1e-30f, 0.25f};
  for (float whole : {0.0f, 1.0f, 2.0f, 100.0f, 16383.0f, 32766.0f}) {
    for (float sign : {1.0f, -1.0f}) {
      // The floats whose product with 32767 lies nearest whole + 0.5, and a few beside them.
      float x = sign * (whole + 0.5f) / 32767.0f;
      // Six steps towards zero, then 13 values going outwards: six below the edge, the edge itself
      // and six above, for either sign.
      for (int k = 0; k < 6; ++k) x = std::nextafter(x, 0.0f);
      for (int k = 0; k < 13; ++k, x = std::nextafter(x, sign * 2.0f)) samples.push_back(x);
    }
  }
  // 13 listed values and 12 groups of 13 make 169, which leaves one sample over after groups of 8.
  ASSERT_NE(samples.size() % 8, 0u);
  ov_testing::TempDir dir;
  ASSERT_TRUE(write_mono_wav_16bit(dir / "edges.wav", samples, 48000).has_value());
  const std::string b = read_bytes(dir / "edges.wav");
  ASSERT_EQ(b.size(), 44 + samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // NaN is handled first because converting it to an integer is undefined.
    const auto expected =
        std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    EXPECT_EQ(i16_at(b, 44 + 2 * i), expected) << "sample " << i << " = " << x;
  }
}

// ---- Decoding ----

TEST(AudioDecode, DecodesMonoFloatsAtTheAskedRate) {
  auto samples = decode_audio_file_mono_f32(ov_engine::testing::fixtures().tone(), 48000);
  ASSERT_TRUE(samples.has_value()) << samples.error().text();
  // One second of sound, give or take 25 ms.
  EXPECT_NEAR(static_cast<double>(samples->size()), 48000.0, 1200.0);
  float peak = 0.0f;
  for (float s : *samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
}

TEST(AudioDecode, FailuresNameThePathOrTheLaunch) {
  // Fetched before PATH is replaced further down, so getting the fixture does not depend on the
  // changed search path.
  const auto tone = ov_engine::testing::fixtures().tone();
  ov_testing::TempDir dir;
  const auto missing = dir / "nothing here.wav";
  auto r = decode_audio_file_mono_f32(missing, 48000);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("Failed decoding audio '" + missing.string() + "': "));
  EXPECT_THAT(r.error().text(), HasSubstr("No such file"));

  // With ffmpeg in one of these places an unusable PATH would not make the launch fail. The checks
  // above have already run by then, though the test reports itself as skipped.
  if (std::filesystem::exists("/usr/local/bin/ffmpeg") || std::filesystem::exists("/opt/homebrew/bin/ffmpeg")) {
    GTEST_SKIP() << "an ffmpeg outside the search path";
  }
  ov_engine::testing::ScopedEnv no_path("PATH", "/nonexistent");
  auto launch = decode_audio_file_mono_f32(tone, 48000);
  ASSERT_FALSE(launch.has_value());
  EXPECT_THAT(launch.error().text(), StartsWith("Failed launching ffmpeg for audio decode: "));
}

// Decoded in the program, a file's sound is the ffmpeg program's to the sample: resampled from
// 44.1 kHz, and from AAC in a video file (its decoder's own priming and padding included).
TEST(AudioDecode, InTheProgramTheSamplesAreTheFfmpegPrograms) {
  for (const auto& file : {ov_engine::testing::fixtures().tone(), ov_engine::testing::fixtures().clip()}) {
    auto child = decode_audio_file_mono_f32(file, 48000);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto here = decode_sound_in_process(file, 48000);
    ASSERT_TRUE(here.has_value()) << here.error().text();
    // Equal lengths come first, so a difference in priming or padding is reported as a count and
    // not as a bare mismatch.
    ASSERT_EQ(here->size(), child->size()) << file;
    EXPECT_TRUE(*here == *child) << file;
  }
  ov_testing::TempDir dir;
  const auto missing = dir / "nothing here.wav";
  auto r = decode_sound_in_process(missing, 48000);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("Failed decoding audio '" + missing.string() + "': "));
  EXPECT_FALSE(decode_sound_in_process(ov_engine::testing::fixtures().blue(), 48000)) << "no sound in it";
  EXPECT_FALSE(decode_sound_in_process(ov_engine::testing::fixtures().text(), 48000)) << "not media";
}

TEST(AudioDecode, ASpanIsThoseSamplesOfTheWholeDecode) {
  // A 44.1 kHz file, so the span is counted after resampling.
  const auto tone = ov_engine::testing::fixtures().tone();
  auto whole = decode_audio_file_mono_f32(tone, 48000);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  ASSERT_GT(whole->size(), 40000u);
  struct Case {
    std::uint64_t first, count;
  };
  // The third case asks for 1000 samples where 50 are left and gets 50. Starting at or after the
  // end, or asking for none, gives an empty result and not an error.
  for (const Case c : {Case{0, 100}, Case{12345, 6000}, Case{whole->size() - 50, 1000}, Case{whole->size(), 10},
                       Case{whole->size() + 480000, 10}, Case{100, 0}}) {
    auto span = decode_audio_span_mono_f32(tone, 48000, c.first, c.count);
    ASSERT_TRUE(span.has_value()) << span.error().text();
    // Bringing `first` down to the size before subtracting keeps the unsigned difference from
    // wrapping round.
    const std::uint64_t first = std::min<std::uint64_t>(c.first, whole->size());
    const std::uint64_t count = std::min<std::uint64_t>(c.count, whole->size() - first);
    ASSERT_EQ(span->size(), count) << c.first;
    EXPECT_TRUE(std::equal(span->begin(), span->end(), whole->begin() + static_cast<std::ptrdiff_t>(first))) << c.first;
  }
  auto missing = decode_audio_span_mono_f32("/nonexistent/x.wav", 48000, 0, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), StartsWith("Failed decoding audio '/nonexistent/x.wav': "));
}

TEST(AudioDecode, PathsReachFfmpegAsLocalFiles) {
  // A name starting with a dash would read as an option on ffmpeg's command line; as an absolute
  // file: address it cannot.
  auto args = detail::decode_args("-rf.wav", 12000);
  EXPECT_THAT(args, ::testing::Contains(::testing::StartsWith("file:/")));
  EXPECT_THAT(args, ::testing::Contains("12000"));
  EXPECT_EQ(args.back(), "pipe:1");
}

}  // namespace
}  // namespace ov_engine::audio
