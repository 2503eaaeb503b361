#pragma once
// The keyboard's transport and marks as plain decisions: what Space and J/K/L make of the play
// state, where a frame step, a second step or a jump to the previous or next edit point lands,
// and what I and O make of a pair of marks. The frame loop applies them (edit_keys.cpp); tests
// check them without a window.
#include <cstdint>
#include <optional>
#include <span>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"

namespace ov_app::transport {

// The play state: stopped, or playing at `rate` times the timeline's rate (negative: backwards).
struct Shuttle {
  bool playing = false;
  double rate = 1.0;
  friend bool operator==(const Shuttle&, const Shuttle&) = default;
};

// The fastest shuttle, either way.
inline constexpr double kMaxShuttleRate = 8.0;

enum class ShuttleKey { J, K, L };

// L plays forwards at 1x, and each further L while playing forwards doubles the rate up to 8x;
// J the same backwards; K stops (and the next Space plays at 1x again).
Shuttle after_shuttle_key(Shuttle s, ShuttleKey key);
// Space: a playing transport stops; a stopped one plays forwards at 1x.
Shuttle after_space(Shuttle s);

// `frame` moved by `delta` frames, kept within 0 .. `last_frame`.
int64_t stepped_frame(int64_t frame, int64_t delta, int64_t last_frame);

// The nearest edit point (a clip's first frame or the frame after its last) strictly after
// `frame` (`forward`) or strictly before it, on the tracks that keep sync; when no track keeps
// sync, on every track. None when there is none that way.
std::optional<int64_t> edit_point(std::span<const ov_core::model::Track> tracks,
                                  std::span<const ov_core::model::Clip> clips, int64_t frame, bool forward);

// A pair of marks, In the first frame of the stretch and Out the frame after its last.
struct Marks {
  std::optional<int64_t> in;
  std::optional<int64_t> out;
  friend bool operator==(const Marks&, const Marks&) = default;
};
// I at `frame`: In there; an Out at or before it goes, since the stretch would be empty.
Marks marks_after_in(Marks m, int64_t frame);
// O at `frame`: the stretch ends with that frame (Out = frame + 1); an In after it goes.
Marks marks_after_out(Marks m, int64_t frame);

}  // namespace ov_app::transport
