#pragma once
// Timelines (one cut with its rate and picture size), their tracks and markers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/finite.hpp"
#include "ov/core/model/frame_rate.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

struct Timeline {
  ids::TimelineId id;
  std::string name;
  uint32_t fps_num = 0;  // the rate is fps_num / fps_den frames per second; 0 is not excluded
  uint32_t fps_den = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Instant created_at{};
  // The marked stretch of the cut, [mark_in, mark_out): In is its first frame, Out the first
  // frame after it. Either may be absent. Written by set_timeline_marks; records of older
  // projects have neither.
  std::optional<int64_t> mark_in;
  std::optional<int64_t> mark_out;

  friend bool operator==(const Timeline&, const Timeline&) = default;

  static constexpr std::string_view json_name = "Timeline";
  static auto json_fields() {
    using json::field;
    using json::field_default;
    return std::tuple{field("id", &Timeline::id),           field("name", &Timeline::name),
                      field("fps_num", &Timeline::fps_num), field("fps_den", &Timeline::fps_den),
                      field("width", &Timeline::width),     field("height", &Timeline::height),
                      field("created_at", &Timeline::created_at),
                      field_default("mark_in", &Timeline::mark_in, [] { return std::optional<int64_t>{}; }),
                      field_default("mark_out", &Timeline::mark_out, [] { return std::optional<int64_t>{}; })};
  }
};

// What a track carries.
enum class TrackKind { Plugins, Titles, Video, ThreeD, Dialogue, Audio, Music, Sfx, Ambience, Narration, Captions };

// Tracks whose clips are heard rather than seen.
constexpr bool is_sound_track(TrackKind kind) {
  switch (kind) {
    case TrackKind::Dialogue:
    case TrackKind::Audio:
    case TrackKind::Music:
    case TrackKind::Sfx:
    case TrackKind::Ambience:
    case TrackKind::Narration: return true;
    default: return false;
  }
}

struct Track {
  ids::TrackId id;
  ids::TimelineId timeline_id;
  std::string name;
  TrackKind kind = TrackKind::Video;
  int32_t order_index = 0;  // tracks are listed by ascending order_index
  bool muted = false;
  // An edit elsewhere that moves the cut along moves this track's clips too (when it holds any).
  bool sync_lock = true;
  // No edit changes the track's clips, and a ripple elsewhere leaves them where they are.
  bool locked = false;
  // The track's level, added to each of its clips' own, in dB.
  double gain_db = 0.0;
  // For listening: while any track of the timeline is soloed the preview plays only those.
  bool solo = false;
  // The balance of the track's sound, -100 (left) to +100 (right), on top of its clips' pans.
  double pan = 0.0;

  friend bool operator==(const Track&, const Track&) = default;

  static constexpr std::string_view json_name = "Track";
  static auto json_fields() {
    using json::field;
    using json::field_default;
    // Tracks of older projects and packages carry none of the last four: they read as the defaults.
    return std::tuple{field("id", &Track::id),     field("timeline_id", &Track::timeline_id),
                      field("name", &Track::name), field("kind", &Track::kind),
                      field("order_index", &Track::order_index), field("muted", &Track::muted),
                      field_default("sync_lock", &Track::sync_lock, [] { return true; }),
                      field_default("locked", &Track::locked, [] { return false; }),
                      field_default("gain_db", &Track::gain_db, [] { return 0.0; }),
                      field_default("solo", &Track::solo, [] { return false; }),
                      field_default("pan", &Track::pan, [] { return 0.0; })};
  }
};

// `gain_db` and `pan` must be finite (a non-finite number is written null and the track no longer reads).
CoreResult<void> check_finite(const Track& track);

// The colour `add_marker` gives a marker when its command names none.
inline constexpr std::string_view kDefaultMarkerColor = "#4a9eff";

struct Marker {
  ids::MarkerId id;
  ids::TimelineId timeline_id;
  int64_t frame = 0;
  std::string label;
  std::string color;  // as supplied, never parsed
  Instant created_at{};

  friend bool operator==(const Marker&, const Marker&) = default;

  static constexpr std::string_view json_name = "Marker";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &Marker::id),       field("timeline_id", &Marker::timeline_id),
                      field("frame", &Marker::frame), field("label", &Marker::label),
                      field("color", &Marker::color), field("created_at", &Marker::created_at)};
  }
};

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::TrackKind> {
  static constexpr std::string_view name = "TrackKind";
  static constexpr std::array<std::string_view, 11> names{"plugins", "titles", "video",     "three_d",
                                                          "dialogue", "audio", "music",     "sfx",
                                                          "ambience", "narration", "captions"};
};
