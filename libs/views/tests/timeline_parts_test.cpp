/*
 * Checks free functions that need no drawn view, so each test builds its own inputs and passes
 * them straight in, with no UI driver. The tests share only a small clip builder and do not depend
 * on each other or on their order. Expected values are mostly worked out by hand and sit at the
 * points where a result changes: bucket edges, clamps, rounding of fractional rates, and fallbacks
 * for text that cannot be used.
 */
#include <cmath>
// The timeline's pure parts by tables: peaks, ruler ticks, timecode, labels and looks, zoom and
// the toolbar's choices.
#include <gtest/gtest.h>

#include "ov/views/timeline/parts.hpp"
#include "ov/views/timeline/preview_cache.hpp"

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;

namespace {

// The name differs from the title text on purpose: a label reading "named" shows that the text was
// passed over. Track, start and duration are left unset, so a test that depends on them must fill
// them in.
model::Clip title_clip(std::string text) {
  model::Clip c;
  c.id = ids::ClipId("clip_t");
  c.name = "named";
  c.source = model::clip_source::Title{std::move(text)};
  return c;
}

}  // namespace

TEST(TimelineParts, DownsamplePeaks) {
  // No samples: the flat placeholder, not normalised.
  auto flat = tv::downsample_peaks({});
  ASSERT_EQ(flat.size(), 128u);
  for (float v : flat) EXPECT_FLOAT_EQ(v, 0.1f);

  // 100 samples: 100 peaks (bucket 1), then 28 zeros.
  std::vector<float> hundred(100);
  // Signs alternate while magnitudes climb from 0.01 to 1.00, so a positive p[99] from sample -1.0
  // proves that peaks are absolute. The loudest is 1.0, so normalising changes nothing here.
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = (i % 2 ? -1.0f : 1.0f) * static_cast<float>(i + 1) / 100.0f;
  auto p = tv::downsample_peaks(hundred);
  ASSERT_EQ(p.size(), 128u);
  EXPECT_FLOAT_EQ(p[0], 0.01f);
  EXPECT_FLOAT_EQ(p[99], 1.0f);
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(p[i], 0.0f);

  // 1000 samples: buckets of 7; the last 104 samples are not looked at.
  std::vector<float> thousand(1000, 0.25f);
  // Samples 6 and 7 sit on either side of the first bucket edge (1000 / 128 = 7 whole samples).
  // The loudest counted peak is 0.5, so the results are 0.5/0.5 = 1, 0.3/0.5 = 0.6 and 0.25/0.5 =
  // 0.5. If the 0.9 tail were counted, p[0] would drop to about 0.56.
  thousand[6] = -0.5f;                         // bucket 0
  thousand[7] = 0.3f;                          // bucket 1
  for (size_t i = 896; i < 1000; ++i) thousand[i] = 0.9f;  // beyond the 128th bucket
  p = tv::downsample_peaks(thousand);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  EXPECT_FLOAT_EQ(p[1], 0.6f);
  EXPECT_FLOAT_EQ(p[127], 0.5f);

  // Silence: 128 zeros (the divisor is at least 0.01).
  for (float v : tv::downsample_peaks(std::vector<float>(5000, 0.0f))) EXPECT_EQ(v, 0.0f);
}

TEST(TimelineParts, WaveformsAreDrawnAtTheClipsGainAndFades) {
  model::Clip c;
  c.duration_frames = 96;
  c.fade_in_frames = 24;
  c.fade_out_frames = 48;
  struct Case {
    double gain_db;
    double frames_in;
    double level;
  };
  // The level is the linear gain, 10^(dB/20), times an equal-power fade, which is sqrt(0.5)
  // half-way rather than 0.5. The fade-out starts at 96 - 48 = 48, so frame 72 is its middle. At
  // -60 dB the level is exactly silent, not 0.001, and the +6 dB row gives about 1.41, so levels
  // may exceed 1.
  const Case cases[] = {
      {0.0, 0.0, 0.0},   {0.0, 12.0, std::sqrt(0.5)}, {0.0, 24.0, 1.0}, {0.0, 48.0, 1.0},
      {0.0, 72.0, std::sqrt(0.5)}, {0.0, 96.0, 0.0}, {-6.0, 40.0, 0.50119}, {-60.0, 40.0, 0.0},
      {6.0, 12.0, 1.99526 * std::sqrt(0.5)},
  };
  for (const Case& k : cases) {
    c.gain_db = k.gain_db;
    EXPECT_NEAR(tv::card_wave_level(c, k.frames_in), k.level, 1e-4) << k.gain_db << " dB at " << k.frames_in;
  }
}

// Height is linear in decibels over the 84 dB from -60 to +24, which puts 0 dB at 60/84, about
// 0.71 of the way up. Both directions clamp input outside that range.
TEST(TimelineParts, VolumeLineHeightsAndGains) {
  EXPECT_FLOAT_EQ(tv::volume_line_level(-60.0), 0.0f);
  EXPECT_FLOAT_EQ(tv::volume_line_level(24.0), 1.0f);
  EXPECT_NEAR(tv::volume_line_level(0.0), 60.0f / 84.0f, 1e-6);
  EXPECT_FLOAT_EQ(tv::volume_line_level(-100.0), 0.0f);
  for (double db : {-60.0, -23.4, -6.0, 0.0, 3.1, 24.0}) EXPECT_DOUBLE_EQ(tv::volume_line_db(tv::volume_line_level(db)), db);
  EXPECT_DOUBLE_EQ(tv::volume_line_db(2.0f), 24.0);
  EXPECT_DOUBLE_EQ(tv::volume_line_db(-1.0f), -60.0);
}

TEST(TimelineParts, RulerScale) {
  struct Case {
    double fps;
    float ppf;
    int64_t minor, major;
    bool minor_ticks;
  } cases[] = {
      {24.0, 3.0f, 6, 24, true},         // 72 points a second: every second, minor every 6 frames
      {24.0, 1.0f, 6, 120, false},       // 24 points a second: every 5 seconds, no minor ticks
      {24.0, 2.0f, 6, 48, true},         // 48: every 2 seconds, minor ticks from 48
      {24.0, 1.5f, 6, 48, false},        // 36
      {23.976, 3.0f, 6, 24, true},       // rounds to 24
      {30000.0 / 1001.0, 3.0f, 7, 30, true},
      {2.0, 3.0f, 1, 10, false},         // minor step at least 1 frame
  };
  // The minor step is a quarter of the rounded rate in whole frames, so 30 gives 7. The major step
  // depends on points a second: 2 fps at 3 points is only 6, so labels come every 5 seconds, which
  // is 10 frames.
  for (const auto& c : cases) {
    auto s = tv::ruler_scale(c.fps, c.ppf);
    EXPECT_EQ(s.minor_step, c.minor) << c.fps << " " << c.ppf;
    EXPECT_EQ(s.major_step, c.major) << c.fps << " " << c.ppf;
    EXPECT_EQ(s.minor_ticks, c.minor_ticks) << c.fps << " " << c.ppf;
  }
  EXPECT_EQ(tv::ruler_label(0, 24), "00:00");
  EXPECT_EQ(tv::ruler_label(120, 24), "00:05");
  // Leftover frames are dropped, not rounded: frame 1703 is 70.96 s and still reads 01:10.
  EXPECT_EQ(tv::ruler_label(70 * 24 + 23, 24), "01:10");
}

TEST(TimelineParts, Timecode) {
  struct Case {
    int64_t frame;
    double fps;
    const char* want;
  } cases[] = {
      {0, 24.0, "00:00:00 \xC2\xB7 F0"},
      {1234, 24.0, "00:51:10 \xC2\xB7 F1234"},
      {1799, 30000.0 / 1001.0, "00:59:29 \xC2\xB7 F1799"},  // 30 frames a second
      {1800, 30000.0 / 1001.0, "01:00:00 \xC2\xB7 F1800"},
      {47, 24000.0 / 1001.0, "00:01:23 \xC2\xB7 F47"},     // 23.976 counts 24 frames, like the ruler
      {24 * 3600, 24.0, "60:00:00 \xC2\xB7 F86400"},        // minutes are not wrapped into hours
  };
  // The fields are minutes, seconds and frames at the rounded rate: 1234 = 51 * 24 + 10 reads
  // 00:51:10. The space after \xB7 in the expected strings must stay, since a hex escape would
  // otherwise swallow the F and digits that follow.
  for (const auto& c : cases) EXPECT_EQ(tv::format_timecode(c.frame, c.fps), c.want);
  EXPECT_EQ(tv::format_db(0.0f), "+0.0 dB");
  EXPECT_EQ(tv::format_db(-6.5f), "-6.5 dB");
  EXPECT_EQ(tv::format_db(6.0f), "+6.0 dB");
}

TEST(TimelineParts, CardLabelsAndLooks) {
  // The "lower:" prefix is dropped and the line break becomes a middle dot. Titles starting with
  // "sfx:" or "plugin:" are not shown as text, so the clip's name is used instead.
  EXPECT_EQ(tv::card_label(title_clip("lower:Night Market\nAct One")), "T  Night Market \xC2\xB7 Act One");
  EXPECT_EQ(tv::card_label(title_clip("sfx:boom")), "named");
  EXPECT_EQ(tv::card_label(title_clip("plugin:glow")), "named");
  model::Clip scene;
  scene.name = "s";
  scene.source = model::clip_source::ThreeDScene{"Night Drive", "A Cam"};
  EXPECT_EQ(tv::card_label(scene), "3D  A Cam \xC2\xB7 Night Drive");
  model::Clip media;
  media.name = "shot.mp4";
  media.source = model::clip_source::Media{ids::MediaId("med_1")};
  EXPECT_EQ(tv::card_label(media), "shot.mp4");

  using K = model::TrackKind;
  using L = tv::CardLook;
  // The clip's source and its rail decide together. A plain title keeps its look even on a
  // dialogue rail, and "sf" is too short to count as the "sfx:" prefix. An "sfx:" title takes its
  // look from the rail: Sound on Sfx, Plain on Video.
  struct Case {
    model::Clip clip;
    K rail;
    L want;
  } cases[] = {
      {title_clip("plugin:glow"), K::Video, L::Plugin}, {title_clip("Hi"), K::Video, L::Title},
      {title_clip("sf"), K::Dialogue, L::Title},        {title_clip("sfx:boom"), K::Sfx, L::Sound},
      {media, K::Titles, L::Title},                     {scene, K::Video, L::Scene},
      {media, K::ThreeD, L::Scene},                     {media, K::Narration, L::Voice},
      {media, K::Music, L::Music},                      {media, K::Ambience, L::Sound},
      {media, K::Video, L::Plain},                      {title_clip("sfx:bed"), K::Video, L::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::card_look(c.clip, c.rail), c.want) << c.clip.name;

  EXPECT_EQ(tv::sfx_synth_kind("sfx:boom"), tv::sfx_synth_kind("sfx:subhit"));
  // -1 is a real answer for a recognised name and differs from the empty optional that an unknown
  // name gives, so callers must not treat the two alike.
  EXPECT_EQ(tv::sfx_synth_kind("sfx:bed"), -1);
  EXPECT_EQ(tv::sfx_synth_kind("sfx:whoosh"), 3);
  EXPECT_EQ(tv::sfx_synth_kind("sfx:unknown"), std::nullopt);
}

TEST(TimelineParts, ZoomSteps) {
  float z = 3.0f;
  std::vector<float> ins;
  // Each step multiplies by 1.25, and the seventh (3 * 1.25^7 = 14.3) already hits the cap of 14;
  // the remaining steps check that it holds. Zooming out divides by 1.25 down to 0.6.
  for (int i = 0; i < 12; ++i) ins.push_back(z = tv::zoom_in(z));
  EXPECT_FLOAT_EQ(ins[0], 3.75f);
  EXPECT_FLOAT_EQ(ins[1], 4.6875f);
  EXPECT_FLOAT_EQ(ins.back(), 14.0f);
  z = 3.0f;
  z = tv::zoom_out(z);
  EXPECT_FLOAT_EQ(z, 2.4f);
  EXPECT_FLOAT_EQ(tv::zoom_out(z), 1.92f);
  for (int i = 0; i < 20; ++i) z = tv::zoom_out(z);
  EXPECT_FLOAT_EQ(z, 0.6f);

  // Fit: an empty edit uses 240 frames, one ending at 30 uses 72.
  EXPECT_FLOAT_EQ(tv::fit_zoom({}, 1000.0f), std::clamp(860.0f / (240.0f * 1.08f), 0.8f, 12.0f));
  model::Clip short_clip = title_clip("x");
  short_clip.start_frame = 10;
  short_clip.duration_frames = 20;
  std::vector<model::Clip> clips{short_clip};
  // The clip ends at 10 + 20 = 30, below the 72-frame minimum, so the zoom is 860 / 77.76, about
  // 11.06 and just under the limit of 12. The 860 is the width less 140.
  EXPECT_FLOAT_EQ(tv::fit_zoom(clips, 1000.0f), std::clamp(860.0f / (72.0f * 1.08f), 0.8f, 12.0f));
  EXPECT_FLOAT_EQ(tv::fit_zoom({}, 100.0f), 300.0f / (240.0f * 1.08f));  // width at least 300
}

TEST(TimelineParts, AddClipChoices) {
  auto track = [](const char* id, model::TrackKind k) {
    model::Track t;
    t.id = ids::TrackId(id);
    t.kind = k;
    return t;
  };
  std::vector<model::Track> only_amb{track("trk_amb", model::TrackKind::Ambience),
                                     track("trk_nar", model::TrackKind::Narration),
                                     track("trk_v", model::TrackKind::Video)};
  // Ambience and narration tracks are not picked for audio, and the result is null when no track
  // suits, so callers must check it before use.
  EXPECT_EQ(tv::add_clip_track(only_amb, model::MediaKind::Audio), nullptr);
  EXPECT_EQ(tv::add_clip_track(only_amb, model::MediaKind::Image)->id.str(), "trk_v");
  std::vector<model::Track> mixed{track("trk_m", model::TrackKind::Music), track("trk_d", model::TrackKind::Dialogue)};
  EXPECT_EQ(tv::add_clip_track(mixed, model::MediaKind::Audio)->id.str(), "trk_m");
  EXPECT_EQ(tv::add_clip_track(mixed, model::MediaKind::Video), nullptr);

  EXPECT_EQ(tv::clip_name_from_rel_path("media/imports/still.png"), "still.png");
  EXPECT_EQ(tv::clip_name_from_rel_path("still.png"), "still.png");
  // "Clip" stands in when nothing follows the last slash or when the name is not valid UTF-8; the
  // bytes FF and FE never occur in UTF-8.
  EXPECT_EQ(tv::clip_name_from_rel_path("media/"), "Clip");
  EXPECT_EQ(tv::clip_name_from_rel_path(""), "Clip");
  EXPECT_EQ(tv::clip_name_from_rel_path("media/\xff\xfe.png"), "Clip");
  EXPECT_EQ(tv::next_marker_label(0), "M1");
  EXPECT_EQ(tv::next_marker_label(3), "M4");
}

TEST(TimelineParts, MediaClasses) {
  using C = tv::MediaClass;
  struct Case {
    const char* path;
    C want;
  } cases[] = {{"a/b.PNG", C::Image}, {"x.jpeg", C::Image}, {"x.webp", C::Image}, {"m.MoV", C::Video},
               {"m.webm", C::Video},  {"s.flac", C::Audio}, {"s.m4a", C::Audio},  {"noext", C::None},
               {"x.gif", C::None},    {".mp4", C::None}};
  // Only the extension counts, in either case. A name that is just ".mp4" has no extension, and an
  // unlisted one such as gif gives None.
  for (const auto& c : cases) EXPECT_EQ(tv::classify_media_path(c.path), c.want) << c.path;
}
