#pragma once
// The viewer's meters while the cut plays: each channel's peak in dBFS with a peak hold and a
// clip light, and the momentary and short-term loudness in LUFS.
//
// The figures are worked out where the preview's mix is made, off the UI thread, for every
// 10 ms of the mix (a MeterTrack, published with the mix and never changed after). The window
// only looks up the stretch it has heard since its last frame and keeps the hold and the light:
// a few comparisons a frame, however long the cut.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ov/engine/loudness.hpp"

struct ImDrawList;

namespace ov_app {
class OrvaneApp;
}

namespace ov_app::viewer {

struct PictureArea;

inline constexpr float kSilentDb = -std::numeric_limits<float>::infinity();

// The figures of one 10 ms step of the mix.
struct MeterPoint {
  std::array<float, 2> peak{0.0f, 0.0f};  // each channel's largest magnitude, full scale 1
  float momentary_lufs = kSilentDb;       // the 400 ms ending with the step
  float short_term_lufs = kSilentDb;      // the 3 s ending with the step
};

struct MeterTrack {
  static constexpr std::uint64_t kStep = 480;  // samples: 10 ms at 48 kHz
  unsigned channels = 1;
  std::vector<MeterPoint> points;  // point k: samples [k x kStep, (k + 1) x kStep)

  // The figures over samples [from, to) of the mix: the channels' largest peaks and the loudness
  // at its end; none past the mix's end.
  std::optional<MeterPoint> over(std::uint64_t from, std::uint64_t to) const;
};

// Builds a MeterTrack from a mix handed over a block at a time (any block sizes).
class MeterTrackBuilder {
 public:
  // Interleaved `channels` (1 or 2) at `sample_rate`; without a loudness meter (it could not be
  // opened) the loudness reads as silence and the peaks are still measured.
  MeterTrackBuilder(unsigned channels, unsigned sample_rate);
  void add(std::span<const float> interleaved);
  std::shared_ptr<const MeterTrack> finish();

 private:
  std::optional<ov_engine::audio::LoudnessMeter> meter_;
  MeterTrack track_;
  MeterPoint current_;
  std::uint64_t filled_ = 0;  // frames in the current step
};

// What the viewer shows, kept from frame to frame on the UI thread.
struct MeterDisplay {
  using clock = std::chrono::steady_clock;
  static constexpr auto kHold = std::chrono::milliseconds(1500);
  static constexpr float kFallDbPerSec = 24.0f;  // how fast a bar falls after a peak
  static constexpr float kFloorDb = -60.0f;

  bool shown = false;  // the cut plays and its meters have figures
  unsigned channels = 1;
  std::array<float, 2> bar_db{kSilentDb, kSilentDb};
  std::array<float, 2> hold_db{kSilentDb, kSilentDb};
  std::array<clock::time_point, 2> hold_since{};
  std::array<bool, 2> clipped{false, false};  // latched until the next play
  float momentary_lufs = kSilentDb;
  float short_term_lufs = kSilentDb;
  std::optional<double> last_secs;  // where the last frame's reading ended

  // A new frame: the figures heard since the last one (none: the cut is not playing, and the
  // meters go), at `now`.
  void update(const MeterTrack* track, std::optional<double> heard_secs, clock::time_point now);
  // Playback starts again: the lights go out and the holds reset.
  void reset();
};

// A magnitude (full scale 1) in dBFS; 0 is silence (-infinity).
float to_dbfs(float magnitude);

// Draws the meters at the right edge of the picture area [a0, a1) when shown.
void draw_meters(ImDrawList* dl, const MeterDisplay& m, float a0x, float a0y, float a1x, float a1y);
// The app's meters over the viewer's picture.
void draw_meters(OrvaneApp& app, const PictureArea& area);

}  // namespace ov_app::viewer
