#pragma once
// How loud a timeline's sound is: its mix (the sound-track rules every export hears) measured
// over the whole cut or a stretch of it, for the integrated loudness, the loudness range and the
// true peak a broadcaster's or a platform's check reads.
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "ov/engine/error.hpp"
#include "ov/engine/loudness.hpp"
#include "ov/engine/sound_track.hpp"

namespace ov_engine::audio {

// Samples of the stretch measured so far, of all of them; called every block on the caller's
// thread.
using MeasureProgress = std::function<void(uint64_t samples_done, uint64_t samples)>;

// The figures of the mix of `in` over timeline frames [first_frame, end_frame) (`in.frame_count`
// is ignored: the mix runs to end_frame, and what comes before first_frame is mixed past, not
// measured, so music ducks there as it does in the whole cut). A stretch with no sound in it
// gives the figures of silence (-infinity). The clips are decoded on helpers ahead of the mix and
// the meter runs on threads of its own beside it; every one is stopped and joined before this
// returns. Errors: "Stopped" when `stop` is asked for, the loudness meter's (its display text),
// and the error of the first clip whose sound could not be made (its file missing or
// unreadable): figures without it would be wrong.
EngineResult<LoudnessFigures> measure_sound_track(const SoundTrackInputs& in, int64_t first_frame, int64_t end_frame,
                                                  const MeasureProgress& progress = {}, std::stop_token stop = {});

}  // namespace ov_engine::audio
