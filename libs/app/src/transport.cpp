/*
 * Works out the transport's next state from its current one: shuttle speed, frame steps, jumps
 * between clip edges, and in and out marks. The functions keep no state; the caller stores what
 * they return.
 */
#include "ov/app/transport.hpp"

#include <algorithm>
#include <cmath>

namespace ov_app::transport {

// From a stop, L gives 1x, then 2x on the next press; J at 2x forward turns to 1x backward without
// slowing first.
Shuttle after_shuttle_key(Shuttle s, ShuttleKey key) {
  if (key == ShuttleKey::K) return Shuttle{false, 1.0};
  const double sign = key == ShuttleKey::L ? 1.0 : -1.0;
  // Already going this way: twice as fast, up to the fastest. Stopped or going the other way: 1x.
  if (s.playing && s.rate * sign > 0.0) return Shuttle{true, sign * std::min(std::abs(s.rate) * 2.0, kMaxShuttleRate)};
  return Shuttle{true, sign};
}

Shuttle after_space(Shuttle s) { return s.playing ? Shuttle{false, 1.0} : Shuttle{true, 1.0}; }

int64_t stepped_frame(int64_t frame, int64_t delta, int64_t last_frame) {
  const int64_t last = std::max<int64_t>(last_frame, 0);
  // Saturating: a step from the largest frame never wraps.
  int64_t to = 0;
  if (__builtin_add_overflow(frame, delta, &to)) to = delta > 0 ? last : 0;
  return std::clamp<int64_t>(to, 0, last);
}

std::optional<int64_t> edit_point(std::span<const ov_core::model::Track> tracks,
                                  std::span<const ov_core::model::Clip> clips, int64_t frame, bool forward) {
  const bool any_synced = std::ranges::any_of(tracks, [](const ov_core::model::Track& t) { return t.sync_lock; });
  std::optional<int64_t> best;
  auto consider = [&](int64_t p) {
    // Strictly past the frame, so a repeated jump moves on instead of sticking to the edge it
    // stands on.
    if (forward ? p <= frame : p >= frame) return;
    if (!best || (forward ? p < *best : p > *best)) best = p;
  };
  for (const ov_core::model::Clip& c : clips) {
    // Once one track has sync_lock, only clips on such tracks count; with none, every clip does.
    if (any_synced) {
      auto t = std::ranges::find_if(tracks, [&](const ov_core::model::Track& x) { return x.id == c.track_id; });
      if (t == tracks.end() || !t->sync_lock) continue;
    }
    consider(c.start_frame);
    consider(c.start_frame + std::max<int64_t>(c.duration_frames, 0));
  }
  return best;
}

Marks marks_after_in(Marks m, int64_t frame) {
  m.in = frame;
  if (m.out && *m.out <= frame) m.out.reset();
  return m;
}

Marks marks_after_out(Marks m, int64_t frame) {
  // The out mark is exclusive: marking frame 49 stores 50. An in mark at 49 stays, leaving one
  // frame, while one at 50 is dropped.
  m.out = frame + 1;
  if (m.in && *m.in > frame) m.in.reset();
  return m;
}

}  // namespace ov_app::transport
