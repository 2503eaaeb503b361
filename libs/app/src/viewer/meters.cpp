/*
 * Reduces sound to fixed steps of peak and loudness, and shows the levels at the moment being
 * heard. MeterTrackBuilder takes blocks of samples through add() and hands over a constant
 * MeterTrack from finish(). OrvaneApp::update_meters then passes that track and the heard time to
 * MeterDisplay::update, which reads the stretch since its last call and keeps bars, peak holds and
 * clip lights between calls. draw_meters only reads that state, so it draws what the last update
 * left.
 */
#include "ov/app/viewer/meters.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/app/viewer/marks.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::viewer {

namespace theme = ov_app::theme;

// Full scale, 1.0, gives 0 dB and 0.5 gives about -6.02; zero has no logarithm and takes the
// silent value.
float to_dbfs(float magnitude) { return magnitude > 0.0f ? 20.0f * std::log10(magnitude) : kSilentDb; }

// Reads the samples from `from` up to but not including `to`: 2 * kStep to 3 * kStep + 1 covers
// steps 2 and 3. A start past the last step, or an empty track, gives nothing, which also keeps
// size() - 1 below from wrapping.
std::optional<MeterPoint> MeterTrack::over(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t first = from / kStep;
  if (first >= points.size()) return std::nullopt;
  // An empty or reversed range still reads the step `from` lies in.
  const std::uint64_t last = std::clamp<std::uint64_t>(to > 0 ? (to - 1) / kStep : 0, first, points.size() - 1);
  // Loudness is taken from the last step alone, being measured over a window already; only the
  // peaks are gathered over the range.
  MeterPoint out = points[last];
  // A frame of the window spans one or two steps; a long stall is read as its last second.
  for (std::uint64_t k = std::max(first, last > 100 ? last - 100 : 0); k < last; ++k)
    for (size_t c = 0; c < out.peak.size(); ++c) out.peak[c] = std::max(out.peak[c], points[k].peak[c]);
  return out;
}

MeterTrackBuilder::MeterTrackBuilder(unsigned channels, unsigned sample_rate) {
  // At least 1, because add() divides by it.
  track_.channels = std::clamp(channels, 1u, 2u);
  // Without a loudness meter the peaks are still measured, and the loudness fields keep their
  // defaults.
  if (auto m = ov_engine::audio::LoudnessMeter::open(track_.channels, sample_rate)) meter_.emplace(std::move(*m));
}

// Blocks need not match steps: with three quarters of a step filled, a block of half a step closes
// it and leaves a quarter in current_ for the next call.
void MeterTrackBuilder::add(std::span<const float> interleaved) {
  const unsigned ch = track_.channels;
  size_t at = 0;
  const size_t frames = interleaved.size() / ch;
  while (at < frames) {
    // filled_ is below kStep here, so n is at least 1 and the loop moves on.
    const size_t n = std::min<size_t>(frames - at, MeterTrack::kStep - filled_);
    const float* s = interleaved.data() + at * ch;
    for (size_t i = 0; i < n; ++i)
      for (unsigned c = 0; c < ch; ++c) current_.peak[c] = std::max(current_.peak[c], std::abs(s[i * ch + c]));
    // The meter is fed no further than the step's end, so the readings below belong to that step.
    if (meter_) meter_->add(std::span<const float>(s, n * ch));
    filled_ += n;
    at += n;
    if (filled_ == MeterTrack::kStep) {
      if (meter_) {
        current_.momentary_lufs = static_cast<float>(meter_->momentary_lufs());
        current_.short_term_lufs = static_cast<float>(meter_->short_term_lufs());
      }
      track_.points.push_back(current_);
      current_ = MeterPoint{};
      filled_ = 0;
    }
  }
}

// Keeps a last, partly filled step as a point of its own. The track is moved out, so this is the
// builder's last call.
std::shared_ptr<const MeterTrack> MeterTrackBuilder::finish() {
  if (filled_ > 0) {
    if (meter_) {
      current_.momentary_lufs = static_cast<float>(meter_->momentary_lufs());
      current_.short_term_lufs = static_cast<float>(meter_->short_term_lufs());
    }
    track_.points.push_back(current_);
    current_ = MeterPoint{};
    filled_ = 0;
  }
  return std::make_shared<const MeterTrack>(std::move(track_));
}

void MeterDisplay::reset() {
  bar_db.fill(kSilentDb);
  hold_db.fill(kSilentDb);
  clipped.fill(false);
  momentary_lufs = short_term_lufs = kSilentDb;
  last_secs.reset();
}

void MeterDisplay::update(const MeterTrack* track, std::optional<double> heard_secs, clock::time_point now) {
  if (track == nullptr || !heard_secs) {
    // Cleared once, on the change from shown to hidden.
    if (shown) reset();
    shown = false;
    return;
  }
  const auto sample = [](double secs) {
    // 100 steps make a second, so 0.25 s falls at the start of step 25. Negative times become 0
    // before the unsigned cast.
    return static_cast<std::uint64_t>(std::max(secs, 0.0) * static_cast<double>(MeterTrack::kStep) * 100.0);
  };
  const std::uint64_t to = sample(*heard_secs);
  // From where the last frame ended, unless playback jumped back (a loop, a seek).
  std::uint64_t from = last_secs ? sample(*last_secs) : to;
  // `from > to` is tested first, since the unsigned difference would wrap. After a jump from 5 s
  // to 2 s only the step's length before 2 s is read.
  if (from > to || to - from > MeterTrack::kStep * 100) from = to > MeterTrack::kStep ? to - MeterTrack::kStep : 0;
  // A jump back lets the bars fall by nothing, a long stall by one second's worth at most.
  const float dt = last_secs ? static_cast<float>(std::clamp(*heard_secs - *last_secs, 0.0, 1.0)) : 0.0f;
  last_secs = heard_secs;
  const auto point = track->over(from, std::max(to, from + 1));
  // Past the track's end the meters hide but keep their levels.
  if (!point) {
    shown = false;
    return;
  }
  shown = true;
  channels = track->channels;
  for (unsigned c = 0; c < channels; ++c) {
    const float db = to_dbfs(point->peak[c]);
    // The bar jumps up to a peak and falls back at a steady rate.
    bar_db[c] = std::max(db, std::isfinite(bar_db[c]) ? bar_db[c] - kFallDbPerSec * dt : kSilentDb);
    if (bar_db[c] < kFloorDb) bar_db[c] = db;
    // An equal peak renews the hold; once kHold passes without one, the mark drops to the present
    // level.
    if (db >= hold_db[c] || now - hold_since[c] > kHold) {
      hold_db[c] = db;
      hold_since[c] = now;
    }
    // A sample at full scale was clipped by the mix.
    if (point->peak[c] >= 0.99995f) clipped[c] = true;
  }
  momentary_lufs = point->momentary_lufs;
  short_term_lufs = point->short_term_lufs;
}

namespace {

std::string lufs_text(float lufs) { return std::isfinite(lufs) ? fmt::format("{:.1f}", lufs) : std::string("-inf"); }

}  // namespace

void draw_meters(ImDrawList* dl, const MeterDisplay& m, float a0x, float a0y, float a1x, float a1y) {
  if (!m.shown) return;
  constexpr float kBar = 7.0f;
  constexpr float kGap = 3.0f;
  constexpr float kPad = 8.0f;
  constexpr float kText = 64.0f;
  // An area 300 high gives the full 220; one 80 high leaves 32, and nothing is drawn.
  const float height = std::min(a1y - a0y - 48.0f, 220.0f);
  if (height < 40.0f) return;
  const float bars = m.channels * kBar + (m.channels - 1) * kGap;
  const float right = a1x - kPad;
  const float left = std::max(a0x + kPad, right - bars - kText - 2 * kPad);
  const float top = a0y + 36.0f;
  const float bottom = top + height;
  const bool sides = m.channels == 2;
  dl->AddRectFilled(ImVec2(left, top - 14.0f), ImVec2(right, bottom + (sides ? 16.0f : 6.0f)), IM_COL32(10, 12, 16, 200),
                    4.0f);
  ImFont* font = theme::font(theme::FontRole::Mono);
  const float bar_top = top + 6.0f;  // below the clip lights
  auto y_of = [&](float db) {
    // The floor maps to 0 and 0 dBFS to 1, so half the floor's decibels stand midway; louder peaks
    // stay at the top.
    const float t = std::clamp((db - MeterDisplay::kFloorDb) / -MeterDisplay::kFloorDb, 0.0f, 1.0f);
    return bottom - (bottom - bar_top) * t;
  };
  float x = left + kPad;
  for (unsigned c = 0; c < m.channels; ++c) {
    const ImVec2 light0(x, top - 8.0f), light1(x + kBar, top);
    dl->AddRectFilled(light0, light1, m.clipped[c] ? IM_COL32(230, 50, 40, 255) : IM_COL32(60, 30, 30, 255), 1.0f);
    ov_app::ui::record_rect(fmt::format("meter_clip:{}", c), light0, light1);
    dl->AddRectFilled(ImVec2(x, bar_top), ImVec2(x + kBar, bottom), IM_COL32(30, 32, 36, 255));
    if (std::isfinite(m.bar_db[c]) && m.bar_db[c] > MeterDisplay::kFloorDb) {
      const float y = y_of(m.bar_db[c]);
      // Green to -18 dBFS, amber to -6, red above.
      const float amber = y_of(-18.0f), red = y_of(-6.0f);
      // Screen y grows downwards, so max() picks the lower edge. A bar at -10 dBFS is green up to
      // -18, amber from there to -10, and has no red.
      dl->AddRectFilled(ImVec2(x, std::max(y, amber)), ImVec2(x + kBar, bottom), IM_COL32(72, 180, 110, 255));
      if (y < amber) dl->AddRectFilled(ImVec2(x, std::max(y, red)), ImVec2(x + kBar, amber), IM_COL32(220, 170, 60, 255));
      if (y < red) dl->AddRectFilled(ImVec2(x, y), ImVec2(x + kBar, red), IM_COL32(220, 70, 50, 255));
      ov_app::ui::record_rect(fmt::format("meter_bar:{}", c), ImVec2(x, y), ImVec2(x + kBar, bottom));
    }
    if (std::isfinite(m.hold_db[c]) && m.hold_db[c] > MeterDisplay::kFloorDb) {
      const float y = y_of(m.hold_db[c]);
      dl->AddLine(ImVec2(x, y), ImVec2(x + kBar, y), IM_COL32(240, 240, 240, 255), 1.5f);
      ov_app::ui::record_rect(fmt::format("meter_hold:{}", c), ImVec2(x, y - 1.0f), ImVec2(x + kBar, y + 1.0f));
    }
    if (sides) {
      const char* name = c == 0 ? "L" : "R";
      dl->AddText(font, 10.0f, ImVec2(x + 1.0f, bottom + 3.0f), theme::COLOR_TEXT, name, name + 1);
    }
    x += kBar + kGap;
  }
  // The loop left x one gap past the last bar; that gap is taken back.
  const float tx = x + kPad - kGap;
  auto line = [&](float y, const std::string& text, const char* name) {
    dl->AddText(font, 10.0f, ImVec2(tx, y), theme::COLOR_TEXT, text.data(), text.data() + text.size());
    const ImVec2 size = font->CalcTextSizeA(10.0f, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    ov_app::ui::record_rect(name, ImVec2(tx, y), ImVec2(tx + size.x, y + size.y));
  };
  std::string peak = "Pk";
  // The held peaks are printed, in dBFS; the LUFS label below belongs to M and S.
  for (unsigned c = 0; c < m.channels; ++c) peak += " " + lufs_text(m.hold_db[c]);
  line(top - 12.0f, peak, "meter_peak");
  line(top + 4.0f, "M " + lufs_text(m.momentary_lufs), "meter_momentary");
  line(top + 18.0f, "S " + lufs_text(m.short_term_lufs), "meter_short_term");
  line(top + 32.0f, "LUFS", "meter_unit");
}

// Needs a current ImGui window, whose draw list it uses.
void draw_meters(OrvaneApp& app, const PictureArea& area) {
  draw_meters(ImGui::GetWindowDrawList(), app.meters, area.area_min.x, area.area_min.y, area.area_max.x,
              area.area_max.y);
}

}  // namespace ov_app::viewer

namespace ov_app {

void OrvaneApp::update_meters(std::chrono::steady_clock::time_point now) {
  std::optional<double> heard;
  std::shared_ptr<const viewer::MeterTrack> track;
  if (audio_playing && sound_run && preview_sound) {
    // A time from another run of the sound is ignored, which hides the meters.
    if (auto h = preview_sound->heard(now); h && h->run == *sound_run) heard = h->secs;
    track = preview_sound->meter_track();
  }
  // Called even when nothing plays, so that the display clears; the local shared pointer keeps the
  // track alive meanwhile.
  meters.update(track.get(), heard, now);
}

}  // namespace ov_app
