/*
 * Turns timeline data (clips, tracks, frames, zoom) into what the timeline draws: colours, icons,
 * labels, waveform bars, ruler steps and scale factors. The functions keep no state between calls
 * and work from their arguments and constants alone. A card's path starts at card_look, which
 * settles the look from the clip's source and its rail; card_fill and card_outline then map that
 * look to colours. Title text doubles as a carrier for cues: the prefixes "plugin:", "sfx:" and
 * "lower:" steer both look and label, so a change to a prefix must be made in each place that
 * tests it.
 */
#include "ov/views/timeline/parts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/engine/cut.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app::timeline_view {

using model::TrackKind;
using ov_app::theme::rgba;

// Returns kPeakCount bars between 0 and 1, scaled so that the loudest bar is 1. Empty input gives
// a flat row of 0.1, which the preview cache uses as its placeholder for sounds it cannot decode.
std::vector<float> downsample_peaks(std::span<const float> samples) {
  if (samples.empty()) return std::vector<float>(kPeakCount, 0.1f);
  const size_t n = samples.size();
  // Below two samples per bar each sample gets a bar of its own, and bars past the end of the
  // input stay 0.
  const size_t bucket = n >= 2 * kPeakCount ? n / kPeakCount : 1;
  std::vector<float> out(kPeakCount, 0.0f);
  for (size_t i = 0; i < kPeakCount; ++i) {
    const size_t start = i * bucket;
    if (start >= n) break;
    const size_t end = std::min(start + bucket, n);
    float peak = 0.0f;
    for (size_t j = start; j < end; ++j) {
      const float a = std::abs(samples[j]);
      if (a > peak) peak = a;  // NaN never wins
    }
    out[i] = peak;
  }
  // The floor keeps silence from dividing by zero and near-silence from being blown up to full
  // height: a loudest peak of 0.005 is drawn at 0.5.
  float m = 0.01f;
  for (float v : out) m = std::max(m, v);
  for (float& v : out) v = std::clamp(v / m, 0.0f, 1.0f);
  return out;
}

// The clip's gain at a moment inside it, shaped by its fades. Both fades are quarter sine curves:
// 5 frames into a 10-frame fade-in the factor is sin(45°), about 0.71. Where the two fades
// overlap, their factors multiply.
float card_wave_level(const model::Clip& clip, double frames_in) {
  // At least one frame, so the clamp below has a valid range for an empty clip.
  const double length = static_cast<double>(std::max<int64_t>(clip.duration_frames, 1));
  const double at = std::clamp(frames_in, 0.0, length);
  double level = model::gain_factor(clip.gain_db);
  constexpr double kQuarterTurn = 1.5707963267948966;
  if (clip.fade_in_frames > 0 && at < static_cast<double>(clip.fade_in_frames))
    level *= std::sin(kQuarterTurn * at / static_cast<double>(clip.fade_in_frames));
  const double to_end = length - at;
  if (clip.fade_out_frames > 0 && to_end < static_cast<double>(clip.fade_out_frames))
    level *= std::sin(kQuarterTurn * to_end / static_cast<double>(clip.fade_out_frames));
  return static_cast<float>(level);
}

float volume_line_level(double gain_db) {
  const double span = model::kClipGainMaxDb - model::kClipGainMinDb;
  return static_cast<float>(std::clamp((gain_db - model::kClipGainMinDb) / span, 0.0, 1.0));
}

double volume_line_db(float level) {
  const double span = model::kClipGainMaxDb - model::kClipGainMinDb;
  const double db = model::kClipGainMinDb + std::clamp(static_cast<double>(level), 0.0, 1.0) * span;
  return std::clamp(std::round(db * 10.0) / 10.0, model::kClipGainMinDb, model::kClipGainMaxDb);
}

Rgb kind_color(TrackKind kind) {
  switch (kind) {
    case TrackKind::Plugins: return {118, 106, 148};
    case TrackKind::Titles: return {158, 134, 86};
    case TrackKind::Video: return {98, 124, 152};
    case TrackKind::ThreeD: return {86, 126, 168};
    case TrackKind::Dialogue:
    case TrackKind::Narration: return {88, 136, 156};
    case TrackKind::Music: return {82, 136, 114};
    case TrackKind::Audio:
    case TrackKind::Sfx:
    case TrackKind::Ambience: return {154, 122, 82};
    case TrackKind::Captions: return {107, 107, 107};
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return {107, 107, 107};
}

ImU32 with_alpha(Rgb c, uint8_t alpha) { return IM_COL32(c.r, c.g, c.b, alpha); }

ov_app::icons::Icon rail_icon(TrackKind kind) {
  using ov_app::icons::Icon;
  switch (kind) {
    case TrackKind::ThreeD: return Icon::Cube;
    case TrackKind::Dialogue:
    case TrackKind::Audio:
    case TrackKind::Narration: return Icon::Speaker;
    case TrackKind::Music:
    case TrackKind::Sfx:
    case TrackKind::Ambience: return Icon::MusicNote;
    default: return Icon::Eye;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Null unless the clip's source is a title. The pointer refers into the clip, so it must not
// outlive it or a change of its source.
const std::string* title_text(const model::Clip& clip) {
  const auto* t = std::get_if<model::clip_source::Title>(&clip.source);
  return t ? &t->text : nullptr;
}

// The order of the tests decides. A "plugin:" text wins on any rail, and other title text gives
// Title, except "sfx:" cues, which take their look from the rail: "sfx:boom" is Sound on an Sfx
// rail but Title on a Titles rail.
CardLook card_look(const model::Clip& clip, TrackKind rail) {
  const std::string* text = title_text(clip);
  if (text && starts_with(*text, "plugin:")) return CardLook::Plugin;
  if ((text && !starts_with(*text, "sfx:")) || rail == TrackKind::Titles) return CardLook::Title;
  if (std::holds_alternative<model::clip_source::ThreeDScene>(clip.source) || rail == TrackKind::ThreeD)
    return CardLook::Scene;
  switch (rail) {
    case TrackKind::Dialogue:
    case TrackKind::Narration: return CardLook::Voice;
    case TrackKind::Music: return CardLook::Music;
    case TrackKind::Audio:
    case TrackKind::Sfx:
    case TrackKind::Ambience: return CardLook::Sound;
    default: return CardLook::Plain;
  }
}

ImU32 card_fill(CardLook look) {
  switch (look) {
    case CardLook::Plugin: return rgba(0x1f1b2aff);
    case CardLook::Title: return rgba(0x242017ff);
    case CardLook::Scene: return rgba(0x161e28ff);
    case CardLook::Voice: return rgba(0x161f24ff);
    case CardLook::Music: return rgba(0x15211dff);
    case CardLook::Sound: return rgba(0x231d17ff);
    case CardLook::Plain: return rgba(0x181b20ff);
  }
  return rgba(0x181b20ff);
}

ImU32 card_outline(CardLook look) {
  switch (look) {
    case CardLook::Plugin: return rgba(0x4c4466ff);
    case CardLook::Title: return rgba(0x685836ff);
    case CardLook::Scene: return rgba(0x425e7eff);
    case CardLook::Voice: return rgba(0x38525eff);
    case CardLook::Music: return rgba(0x345648ff);
    case CardLook::Sound: return rgba(0x5e4c36ff);
    case CardLook::Plain: return rgba(0x3a424eff);
  }
  return rgba(0x3a424eff);
}

std::string card_label(const model::Clip& clip) {
  if (const std::string* text = title_text(clip)) {
    if (!starts_with(*text, "sfx:") && !starts_with(*text, "plugin:")) {
      std::string_view body = *text;
      if (body.starts_with("lower:")) body.remove_prefix(6);
      std::string out = "T  ";
      // Going byte by byte is fine for UTF-8, since a newline byte never occurs inside a longer
      // character. "lower:Ann\nHost" becomes "T  Ann · Host".
      for (char ch : body) {
        if (ch == '\n')
          out += " \xC2\xB7 ";
        else
          out.push_back(ch);
      }
      return out;
    }
  }
  if (const auto* s = std::get_if<model::clip_source::ThreeDScene>(&clip.source))
    return "3D  " + s->camera_name + " \xC2\xB7 " + s->scene_name;
  // Cues with "sfx:" or "plugin:" texts end here too, so their raw text is not shown as a label.
  return clip.name;
}

std::string speed_text(double speed) {
  if (ov_engine::cut::is_hold(speed)) return "Hold";
  return fmt::format("{:.2f}x", speed);
}

std::optional<std::string> card_speed_badge(const model::Clip& clip) {
  // An exact comparison: a speed of 1.001 still gets a badge, which reads "1.00x".
  if (clip.speed == 1.0) return std::nullopt;
  return speed_text(clip.speed);
}

std::string pan_text(double pan) {
  const double step = std::round(std::clamp(pan, model::kPanLeft, model::kPanRight));
  // Tested after rounding, so a slight pan such as 0.4 or -0.4 reads "C"; negative zero also
  // compares equal to zero.
  if (!(step != 0.0)) return "C";
  return fmt::format("{}{:.0f}", step < 0.0 ? 'L' : 'R', std::fabs(step));
}

std::string card_sound_badge(const model::Clip& clip) {
  std::string out;
  if (clip.pan != 0.0) out = pan_text(clip.pan);
  std::string channels;
  switch (clip.channels) {
    case model::SoundChannels::Auto: break;
    case model::SoundChannels::FirstPair: channels = "1+2"; break;
    case model::SoundChannels::Fold51: channels = "5.1"; break;
    case model::SoundChannels::One: channels = fmt::format("ch {}", clip.channel); break;
  }
  if (!channels.empty()) out = out.empty() ? channels : out + " " + channels;
  return out;
}

// Maps a cue's text to the number the synth decoder expects: a negative one selects the cinema
// bed, the others a trailer effect. For nullopt the preview cache stores the flat placeholder
// without starting a job.
std::optional<int> sfx_synth_kind(std::string_view text) {
  if (text == "sfx:bed") return -1;
  if (text == "sfx:riser") return 0;
  if (text == "sfx:boom" || text == "sfx:subhit") return 1;
  if (text == "sfx:braam") return 2;
  if (text == "sfx:whoosh") return 3;
  return std::nullopt;
}

// Picks tick spacing from the pixels per second. With fps_i 24 and 2 px per frame that is 48:
// minor steps of 6 frames, a label every 2 seconds (48 frames), and minor ticks just switched on.
RulerScale ruler_scale(double fps, float px_per_frame) {
  RulerScale s;
  s.fps_i = whole_rate(fps);
  s.minor_step = std::max<int64_t>(s.fps_i / 4, 1);
  const double pps = static_cast<double>(px_per_frame) * static_cast<double>(s.fps_i);
  const int64_t label_secs = pps < 28.0 ? 5 : (pps < 64.0 ? 2 : 1);
  s.major_step = label_secs * s.fps_i;
  s.minor_ticks = pps >= 48.0;
  return s;
}

// Minutes are not wrapped into hours. Frame 1800 at 24 per second is 75 seconds, "01:15".
std::string ruler_label(int64_t frame, int64_t fps_i) {
  const int64_t secs = frame / std::max<int64_t>(fps_i, 1);
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

// Minutes, seconds and leftover frames, then the plain frame number: frame 1830 at a whole rate of
// 24 gives "01:16:06 · F1830".
std::string format_timecode(int64_t frame, double fps) {
  const int64_t f = whole_rate(fps);
  return fmt::format("{:02}:{:02}:{:02} \xC2\xB7 F{}", frame / (f * 60), (frame / f) % 60, frame % f, frame);
}

std::string format_db(float db) { return fmt::format("{:+.1f} dB", db); }

float zoom_in(float px_per_frame) { return std::min(px_per_frame * 1.25f, kMaxZoom); }
float zoom_out(float px_per_frame) { return std::max(px_per_frame / 1.25f, kMinZoom); }

// Finds the scale at which the last clip end fits the width with 8% to spare: 1000 frames in 1080
// usable pixels give 1.0. The floors of 72 frames and 300 pixels keep very short edits and narrow
// windows from producing extreme values before the final clamp.
float fit_zoom(std::span<const model::Clip> clips, float free_width) {
  int64_t end = kEmptyLengthFrames;
  if (!clips.empty()) {
    // Starts from the first clip instead of kEmptyLengthFrames, so an edit shorter than the empty
    // length is still fitted to its own end.
    end = clips.front().start_frame + clips.front().duration_frames;
    for (const auto& c : clips) end = std::max(end, c.start_frame + c.duration_frames);
  }
  end = std::max<int64_t>(end, 72);
  const float width = std::max(free_width - kWidthSlack, 300.0f);
  return std::clamp(width / (static_cast<float>(end) * 1.08f), 0.8f, 12.0f);
}

// The first track in order that suits the media, or null when there is none. Narration and
// Ambience tracks are not picked for audio; every other media kind goes to a Video track. The
// pointer refers into the caller's tracks.
const model::Track* add_clip_track(std::span<const model::Track> tracks, model::MediaKind kind) {
  for (const auto& t : tracks) {
    if (kind == model::MediaKind::Audio) {
      if (t.kind == TrackKind::Dialogue || t.kind == TrackKind::Audio || t.kind == TrackKind::Music ||
          t.kind == TrackKind::Sfx)
        return &t;
    } else if (t.kind == TrackKind::Video) {
      return &t;
    }
  }
  return nullptr;
}

std::string clip_name_from_rel_path(std::string_view rel_path) {
  // Project paths use '/' separators.
  const size_t slash = rel_path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // A path ending in '/' leaves an empty last part and so gets the fallback name, as do dot
  // entries and invalid UTF-8.
  if (last.empty() || last == "." || last == ".." || !ov_core::text::is_valid_utf8(last)) return "Clip";
  return std::string(last);
}

std::string next_marker_label(size_t marker_count) { return fmt::format("M{}", marker_count + 1); }

}  // namespace ov_app::timeline_view
