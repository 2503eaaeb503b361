#pragma once
// Transitions: a dissolve, dip or crossfade at the cut between two adjacent clips of a track.
#include <array>
#include <cstdint>
#include <string_view>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

// How the two clips meet. The first two join pictures, the last two sounds.
enum class TransitionKind { CrossDissolve, DipToBlack, EqualPower, ConstantGain };

constexpr bool is_sound_transition(TransitionKind kind) {
  return kind == TransitionKind::EqualPower || kind == TransitionKind::ConstantGain;
}

// Where the transition lies against the cut: across it, starting at it (over the incoming
// clip) or ending at it (over the outgoing clip).
enum class TransitionAlignment { Center, StartAtCut, EndAtCut };

struct Transition {
  ids::TransitionId id;
  ids::TrackId track_id;
  ids::ClipId from_clip_id;  // the outgoing clip
  ids::ClipId to_clip_id;    // the incoming clip, starting where the outgoing one ends
  TransitionKind kind = TransitionKind::CrossDissolve;
  TransitionAlignment alignment = TransitionAlignment::Center;
  int64_t duration_frames = 0;  // > 0
  Instant created_at{};

  friend bool operator==(const Transition&, const Transition&) = default;

  static constexpr std::string_view json_name = "Transition";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &Transition::id),
                      field("track_id", &Transition::track_id),
                      field("from_clip_id", &Transition::from_clip_id),
                      field("to_clip_id", &Transition::to_clip_id),
                      field("kind", &Transition::kind),
                      field("alignment", &Transition::alignment),
                      field("duration_frames", &Transition::duration_frames),
                      field("created_at", &Transition::created_at)};
  }
};

// The stretch of the timeline a transition covers around its cut (the frame where the
// incoming clip starts): [cut - before, cut + after), before + after = duration. Centred, the
// odd frame of an odd length lies after the cut.
struct TransitionSpan {
  int64_t before = 0;  // frames over the outgoing clip, before the cut
  int64_t after = 0;   // frames over the incoming clip, from the cut on
};
TransitionSpan transition_span(TransitionAlignment alignment, int64_t duration_frames);

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::TransitionKind> {
  static constexpr std::string_view name = "TransitionKind";
  static constexpr std::array<std::string_view, 4> names{"cross_dissolve", "dip_to_black", "equal_power",
                                                         "constant_gain"};
};

template <>
struct ov_core::json::EnumNames<ov_core::model::TransitionAlignment> {
  static constexpr std::string_view name = "TransitionAlignment";
  static constexpr std::array<std::string_view, 3> names{"center", "start_at_cut", "end_at_cut"};
};
