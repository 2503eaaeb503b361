#pragma once
// A frame rate as the exact fraction num / den frames a second (30000 / 1001 for NTSC video),
// and the one place its arithmetic is written: frames to seconds and back, a frame of one rate
// as the frame of another at the same instant, sample counts, and whole frames a second. A
// rate travels as this type wherever the program holds one; a double stands for a rate only
// where a file or ffmpeg gives nothing else, and is turned into one once (from_number).
#include <concepts>
#include <cstdint>
#include <optional>

namespace ov_core::model {

struct Timeline;

struct FrameRate {
  uint32_t num = 1;
  uint32_t den = 1;

  constexpr FrameRate() = default;
  // A numerator or denominator of 0 counts as 1.
  constexpr FrameRate(uint32_t n, uint32_t d = 1) : num(n == 0 ? 1 : n), den(d == 0 ? 1 : d) {}
  // A rate given as a double is never cut down to whole frames by a silent conversion: it comes
  // in through from_number, or as the fraction its file states.
  template <std::floating_point F>
  FrameRate(F) = delete;

  // A timeline's rate: fps_num / fps_den (a zero part counts as 1, as above).
  static FrameRate of(const Timeline& timeline);
  // The rate a number written in a file or a request stands for: a whole rate, or one of the
  // NTSC family (n x 1000 / 1001, as 23.976 or 29.97 are written). None for a number that is
  // not finite, not above 0, above 1000 or neither of those.
  static std::optional<FrameRate> from_number(double rate);

  // Frames a second as a 64-bit float.
  double fps() const { return static_cast<double>(num) / static_cast<double>(den); }
  // Frames a second as a 32-bit float.
  float per_second() const { return static_cast<float>(num) / static_cast<float>(den); }
  // The rate rounded to whole frames a second, halves away from zero (29.97 gives 30).
  uint32_t rounded() const { return static_cast<uint32_t>((uint64_t{num} + den / 2) / den); }
  // The whole frames a second a timecode counts: the rate rounded, at least 1 (23.976 counts 24).
  uint32_t timecode_base() const { return rounded() > 1 ? rounded() : 1; }
  // Whole frames a second cut down (29.97 gives 29).
  uint32_t truncated() const { return num / den; }
  // One of the NTSC family, n x 1000 / 1001 frames a second (23.976, 29.97, 59.94...).
  bool is_ntsc() const { return den == 1001 && num % 1000 == 0; }

  // Frames as seconds: frames x den / num, in 64-bit floats.
  double seconds(double frames) const { return frames * den / num; }
  // The instant of frame n in seconds: n x den / num worked in long double, so that a frame's
  // instant at a whole rate is the nearest double to it.
  double instant(int64_t frame) const;
  // The frame nearest the instant `secs`, halfway between two frames the later one (as ffmpeg's
  // fps filter picks); an instant a hair short of a frame's half counts as reaching it, as
  // rescale() below reaches it exactly. Never below 0; saturates at the 64-bit range.
  int64_t frame_at(double secs) const;
  // Frame n of this rate as the frame of `to` nearest its instant: round(n x den x to / num) in
  // long double, halfway the later one; whole rates (30 on 24) give their halves exactly, and a
  // rate onto itself maps frame for frame. Never below 0; saturates at the 64-bit range.
  int64_t rescale(int64_t frame, FrameRate to) const;
  // Frames as a count of samples at `sample_rate`, exactly (frames x den x rate / num), cut
  // down to a whole sample or, with `round_up`, up to one; negative frames count as 0 and a
  // count past the range as its largest.
  uint64_t samples(int64_t frames, uint32_t sample_rate, bool round_up = false) const;

  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

}  // namespace ov_core::model
