// The formats against cuts worked out by hand: timecode, the EDLs and the XML of a known cut,
// OpenTimelineIO files written the way its schema documentation describes them, and each
// format written and read back.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "ov/core/sys/files.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/interchange/import_plan.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

using namespace ov_interchange;
namespace fs = std::filesystem;
using ov_core::json::Value;
using model::FrameRate;

std::string fixture(std::string_view name) {
  auto text = ov_core::sys::read_file(fs::path(OV_INTERCHANGE_FIXTURES) / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

CutClip media_clip(std::string name, size_t media, int64_t start, int64_t duration, int64_t source_in,
                   double speed = 1.0) {
  CutClip c;
  c.name = std::move(name);
  c.media = media;
  c.start = start;
  c.duration = duration;
  c.source_in = source_in;
  c.speed = speed;
  return c;
}

CutMedia medium(std::string path, model::MediaKind kind = model::MediaKind::Video) {
  CutMedia m;
  m.path = std::move(path);
  m.kind = kind;
  return m;
}

// The cut the EDL and XML tests work out by hand, at 24 fps: on the picture track A (source
// 24-72) dissolves over 12 frames, centred on the cut at 48, into B at twice its speed (source
// from 48), a gap from 72 to 96, then A again from source 100; on the dialogue track a voice
// over the first four seconds.
Cut known_cut() {
  Cut cut;
  cut.name = "Known Cut";
  cut.media = {medium("/media/shot_a.mov"), medium("/media/shot_b.mov"),
               medium("/media/voice.wav", model::MediaKind::Audio)};
  CutTrack video;
  video.name = "Video";
  video.kind = model::TrackKind::Video;
  video.clips = {media_clip("A", 0, 0, 48, 24), media_clip("B", 1, 48, 24, 48, 2.0), media_clip("C", 0, 96, 48, 100)};
  video.transitions = {CutTransition{0, 1, "cross_dissolve", "center", 12}};
  CutTrack dialogue;
  dialogue.name = "Dialogue";
  dialogue.kind = model::TrackKind::Dialogue;
  dialogue.clips = {media_clip("D", 2, 0, 96, 0)};
  cut.tracks = {video, dialogue};
  cut.markers = {CutMarker{30, "Beat", "#ff0000"}};
  return cut;
}

// ---- Timecode ----

TEST(Timecode, CountsWholeNtscAndDropFrameRates) {
  struct Case {
    FrameRate rate;
    int64_t frame;
    std::string_view text;
  };
  const Case cases[] = {
      {{24, 1}, 0, "00:00:00:00"},          {{24, 1}, 47, "00:00:01:23"},
      {{24, 1}, 86400, "01:00:00:00"},      {{25, 1}, 90000, "01:00:00:00"},
      {{24000, 1001}, 86400, "01:00:00:00"},  // 23.976 counts 24 a second, without dropping
      {{30000, 1001}, 1799, "00:00:59;29"},   {{30000, 1001}, 1800, "00:01:00;02"},
      {{30000, 1001}, 17981, "00:09:59;29"},  {{30000, 1001}, 17982, "00:10:00;00"},
      {{30000, 1001}, 107892, "01:00:00;00"}, {{60000, 1001}, 3599, "00:00:59;59"},
      {{60000, 1001}, 3600, "00:01:00;04"},   {{24, 1}, -5, "00:00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timecode(c.frame, c.rate), c.text) << c.rate.num << "/" << c.rate.den << " frame " << c.frame;
}

// ---- EDL ----

TEST(Edl, KnownCutAt24) {
  const auto files = write_edls(known_cut());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].suffix, "V1");
  // A ends where the dissolve begins, 6 frames before the cut; the dissolve's first line holds
  // A's frame there, its second brings B in from 6 frames before its start (12 source frames at
  // 2x) with an M2 of 48 frames a second; the gap leaves record time out.
  EXPECT_EQ(files[0].text,
            "TITLE: Known Cut V1\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  SHOT_A   V     C        00:00:01:00 00:00:02:18 01:00:00:00 01:00:01:18\n"
            "* FROM CLIP NAME: A\n"
            "\n"
            "002  SHOT_A   V     C        00:00:02:18 00:00:02:18 01:00:01:18 01:00:01:18\n"
            "002  SHOT_B   V     D    012 00:00:01:12 00:00:02:18 01:00:01:18 01:00:03:00\n"
            "M2   SHOT_B         048.0                00:00:01:12\n"
            "* FROM CLIP NAME: A\n"
            "* TO CLIP NAME: B\n"
            "\n"
            "003  SHOT_A   V     C        00:00:04:04 00:00:06:04 01:00:04:00 01:00:06:00\n"
            "* FROM CLIP NAME: C\n"
            "\n");
  EXPECT_EQ(files[1].suffix, "A");
  EXPECT_EQ(files[1].text,
            "TITLE: Known Cut A\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  VOICE    A     C        00:00:00:00 00:00:04:00 01:00:00:00 01:00:04:00\n"
            "* FROM CLIP NAME: D\n"
            "\n");
}

TEST(Edl, DropFrameAt2997AcrossTheTenMinuteMark) {
  Cut cut;
  cut.name = "NTSC";
  cut.fps_num = 30000;
  cut.fps_den = 1001;
  cut.media = {medium("/m/long take.mov")};
  CutTrack v;
  v.kind = model::TrackKind::Video;
  // One minute, then on to exactly ten minutes (17982 frames in drop-frame).
  v.clips = {media_clip("first", 0, 0, 1800, 0), media_clip("second", 0, 1800, 16182, 1800)};
  cut.tracks = {v};
  const auto files = write_edls(cut);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].text,
            "TITLE: NTSC V1\n"
            "FCM: DROP FRAME\n"
            "\n"
            "001  LONGTAKE V     C        00:00:00;00 00:01:00;02 01:00:00;00 01:01:00;02\n"
            "* FROM CLIP NAME: first\n"
            "\n"
            "002  LONGTAKE V     C        00:01:00;02 00:10:00;00 01:01:00;02 01:10:00;00\n"
            "* FROM CLIP NAME: second\n"
            "\n");
}

TEST(Edl, ReelNamesAreEightCharactersAndUnique) {
  Cut cut;
  cut.media = {medium("/a/interview_camera_a.mov"), medium("/b/interview_camera_b.mov"), medium("/c/-.mov")};
  CutTrack v;
  v.clips = {media_clip("x", 0, 0, 10, 0), media_clip("y", 1, 10, 10, 0), media_clip("z", 2, 20, 10, 0)};
  cut.tracks = {v};
  EXPECT_EQ(cut.tracks[0].kind, model::TrackKind::Video);
  const std::string text = write_edls(cut, EdlOptions{0})[0].text;
  EXPECT_NE(text.find("001  INTERVIE V     C        00:00:00:00 00:00:00:10 00:00:00:00 00:00:00:10"), std::string::npos)
      << text;
  EXPECT_NE(text.find("002  INTERVI2 V"), std::string::npos) << text;
  EXPECT_NE(text.find("003  AX       V"), std::string::npos) << text;
}

TEST(Edl, AHoldCoversTheShotItIsLaidOver) {
  Cut cut;
  cut.media = {medium("/m/shot.mov")};
  CutTrack v;
  // A freeze of 10 frames laid over frames 20-30 of a 48-frame shot.
  v.clips = {media_clip("shot", 0, 0, 48, 0), media_clip("shot (Freeze)", 0, 20, 10, 20, 0.0)};
  cut.tracks = {v};
  const std::string text = write_edls(cut, EdlOptions{0})[0].text;
  EXPECT_NE(text.find("001  SHOT     V     C        00:00:00:00 00:00:00:20 00:00:00:00 00:00:00:20"), std::string::npos)
      << text;
  EXPECT_NE(text.find("002  SHOT     V     C        00:00:00:20 00:00:01:06 00:00:00:20 00:00:01:06\n"
                      "M2   SHOT           000.0                00:00:00:20"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("003  SHOT     V     C        00:00:01:06 00:00:02:00 00:00:01:06 00:00:02:00"), std::string::npos)
      << text;
}

// ---- FCP 7 XML ----

TEST(Fcp7Xml, KnownCutAt24) {
  const std::string xml = write_fcp7_xml(known_cut());
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">", 0), 0u)
      << xml;
  // The dissolve sits between A and B, 6 frames each side of the cut at 48; B reads 48 source
  // frames (24 at 2x) from 48; C comes after the gap.
  EXPECT_NE(xml.find("        <track>\n"
                     "          <clipitem id=\"clipitem-1\">\n"
                     "            <name>A</name>\n"
                     "            <enabled>TRUE</enabled>\n"
                     "            <duration>72</duration>\n"
                     "            <rate>\n"
                     "              <timebase>24</timebase>\n"
                     "              <ntsc>FALSE</ntsc>\n"
                     "            </rate>\n"
                     "            <start>0</start>\n"
                     "            <end>48</end>\n"
                     "            <in>24</in>\n"
                     "            <out>72</out>\n"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("          <transitionitem>\n"
                     "            <start>42</start>\n"
                     "            <end>54</end>\n"
                     "            <alignment>center</alignment>\n"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("            <start>48</start>\n"
                     "            <end>72</end>\n"
                     "            <in>48</in>\n"
                     "            <out>96</out>\n"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<parameterid>speed</parameterid>"), std::string::npos);
  EXPECT_NE(xml.find("<value>200.0</value>"), std::string::npos);
  EXPECT_NE(xml.find("            <start>96</start>\n"
                     "            <end>144</end>\n"
                     "            <in>100</in>\n"
                     "            <out>148</out>\n"
                     "            <file id=\"file-1\" />\n"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<pathurl>file:///media/shot_a.mov</pathurl>"), std::string::npos);
  EXPECT_NE(xml.find("      <string>01:00:00:00</string>\n      <frame>86400</frame>\n      <displayformat>NDF</displayformat>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("    <marker>\n      <name>Beat</name>\n      <comment></comment>\n      <in>30</in>\n      <out>-1</out>"),
            std::string::npos)
      << xml;
}

TEST(Fcp7Xml, ReadsBackTracksClipsSpeedDissolvesAndMarkers) {
  const Cut cut = known_cut();
  auto back = read_fcp7_xml(write_fcp7_xml(cut));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->tracks.size(), 2u);
  const CutTrack& v = back->tracks[0];
  ASSERT_EQ(v.clips.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.clips[i].start, cut.tracks[0].clips[i].start) << i;
    EXPECT_EQ(v.clips[i].duration, cut.tracks[0].clips[i].duration) << i;
    EXPECT_EQ(v.clips[i].source_in, cut.tracks[0].clips[i].source_in) << i;
    EXPECT_EQ(v.clips[i].speed, cut.tracks[0].clips[i].speed) << i;
    EXPECT_EQ(v.clips[i].name, cut.tracks[0].clips[i].name) << i;
  }
  EXPECT_EQ(v.clips[0].media, v.clips[2].media);
  EXPECT_EQ(back->media[*v.clips[0].media].path, "file:///media/shot_a.mov");
  ASSERT_EQ(v.transitions.size(), 1u);
  EXPECT_EQ(v.transitions[0], (CutTransition{0, 1, "cross_dissolve", "center", 12}));
  EXPECT_EQ(back->tracks[1].kind, model::TrackKind::Audio);
  ASSERT_EQ(back->markers.size(), 1u);
  EXPECT_EQ(back->markers[0].frame, 30);
  EXPECT_EQ(back->markers[0].label, "Beat");
}

TEST(Fcp7Xml, RefusesWhatIsNotASequence) {
  struct Case {
    std::string_view text;
    std::string_view says;
  };
  const Case cases[] = {
      {"<xmeml version=\"5\"><sequence>", "not XML"},
      {"<fcpxml version=\"1.9\"/>", "no xmeml element"},
      {"<xmeml version=\"5\"/>", "holds no sequence"},
      {"<xmeml version=\"5\"><sequence><rate><timebase>0</timebase></rate></sequence></xmeml>", "can't be held"},
  };
  for (const auto& c : cases) {
    auto r = read_fcp7_xml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().display().find(c.says), std::string::npos) << r.error().display();
  }
}

// ---- OpenTimelineIO files written by hand ----

TEST(OtioFixture, TwoTracksAt24ReadAsWritten) {
  auto cut = read_otio(fixture("two_tracks_24.otio"));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(cut->name, "Fixture Cut");
  EXPECT_EQ(cut->fps_num, 24u);
  EXPECT_EQ(cut->fps_den, 1u);
  ASSERT_EQ(cut->tracks.size(), 2u);
  // The stack lists bottom to top: V1, its last child, is the cut's upper track.
  const CutTrack& v = cut->tracks[0];
  EXPECT_EQ(v.name, "V1");
  EXPECT_EQ(v.kind, model::TrackKind::Video);
  EXPECT_FALSE(v.muted);
  ASSERT_EQ(v.clips.size(), 3u);
  EXPECT_EQ(v.clips[0], media_clip("Shot A", 0, 24, 48, 10));  // after the 24-frame gap
  // 50 frames at 25 from frame 25: 48 frames of the timeline from source frame 24, at 2x.
  EXPECT_EQ(v.clips[1], media_clip("Shot C", 1, 72, 48, 24, 2.0));
  EXPECT_EQ(v.clips[2], media_clip("Hold", 0, 120, 12, 40, 0.0));
  ASSERT_EQ(v.transitions.size(), 1u);
  EXPECT_EQ(v.transitions[0], (CutTransition{0, 1, "cross_dissolve", "center", 12}));
  ASSERT_EQ(cut->media.size(), 3u);
  EXPECT_EQ(cut->media[0].path, "file:///footage/day%201/a.mov");
  EXPECT_EQ(cut->media[0].frames, 200);
  EXPECT_EQ(cut->media[1].path, "c.mov");

  const CutTrack& a = cut->tracks[1];
  EXPECT_EQ(a.kind, model::TrackKind::Audio);
  EXPECT_TRUE(a.muted);  // disabled
  ASSERT_EQ(a.clips.size(), 1u);
  // Four seconds from one second in, at 48000 samples a second.
  EXPECT_EQ(a.clips[0], media_clip("Voice", 2, 0, 96, 24));
  EXPECT_EQ(cut->media[2].kind, model::MediaKind::Audio);

  // The stack's marker at 10; the clip's at its frame 20 of the source, which plays from 10 at
  // timeline frame 24.
  ASSERT_EQ(cut->markers.size(), 2u);
  EXPECT_EQ(cut->markers[0], (CutMarker{10, "Slate", "#ff0000"}));
  EXPECT_EQ(cut->markers[1], (CutMarker{34, "Look here", "#00ff00"}));
}

TEST(OtioFixture, NtscRateIsHeldAsAFraction) {
  auto cut = read_otio(fixture("ntsc_2997.otio"));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(cut->fps_num, 30000u);
  EXPECT_EQ(cut->fps_den, 1001u);
  EXPECT_EQ(cut->tracks.at(0).clips.at(0).duration, 1800);
}

TEST(OtioFixture, AClipWithoutASourceRangePlaysItsWholeMedia) {
  auto cut = read_otio(R"({"OTIO_SCHEMA": "Timeline.1", "name": "t", "tracks": {"OTIO_SCHEMA": "Stack.1", "children": [
    {"OTIO_SCHEMA": "Track.1", "name": "V", "kind": "Video", "children": [
      {"OTIO_SCHEMA": "Clip.2", "name": "whole", "source_range": null, "active_media_reference_key": "DEFAULT_MEDIA",
       "media_references": {"DEFAULT_MEDIA": {"OTIO_SCHEMA": "ExternalReference.1", "target_url": "w.mov",
         "available_range": {"OTIO_SCHEMA": "TimeRange.1",
           "start_time": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25, "value": 0},
           "duration": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25, "value": 50}}}}}]}]}})");
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  // No rate of its own and no gap: the timeline takes 24; two seconds of a 25 fps file.
  EXPECT_EQ(cut->tracks.at(0).clips.at(0), media_clip("whole", 0, 0, 48, 0));
}

TEST(OtioFixture, TimesBeyondATimelineAreRefused) {
  auto cut = read_otio(R"({"OTIO_SCHEMA": "Timeline.1", "name": "t", "tracks": {"OTIO_SCHEMA": "Stack.1", "children": [
    {"OTIO_SCHEMA": "Track.1", "name": "V", "kind": "Video", "children": [
      {"OTIO_SCHEMA": "Gap.1", "source_range": {"OTIO_SCHEMA": "TimeRange.1",
         "start_time": {"OTIO_SCHEMA": "RationalTime.1", "rate": 24, "value": 0},
         "duration": {"OTIO_SCHEMA": "RationalTime.1", "rate": 24, "value": 1e300}}}]}]}})");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().display().find("further than a timeline reaches"), std::string::npos) << cut.error().display();
  // In XML a number past the range is no number.
  auto xml = read_fcp7_xml(
      "<xmeml version=\"5\"><sequence><rate><timebase>24</timebase></rate><media><video><track><clipitem>"
      "<name>c</name><start>0</start><end>99999999999999999999</end><in>0</in></clipitem></track></video></media>"
      "</sequence></xmeml>");
  ASSERT_FALSE(xml.has_value());
  EXPECT_EQ(xml.error().display(), "clip 'c' in track V1 has no usable start and end");
}

TEST(OtioFixture, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string_view file;
    std::string_view says;
  };
  const Case cases[] = {
      {"broken.otio", "the file is not JSON"},
      {"unknown_schema.otio", "unknown schema Widget.1 in track 'V1'"},
      {"collection.otio", "holds a SerializableCollection.1, not a Timeline.1"},
      {"rate_23_5.otio", "rate of 23.5 frames a second can't be held"},
      {"missing_reference.otio", "clip 'One' has a MissingReference"},
  };
  for (const auto& c : cases) {
    auto r = read_otio(fixture(c.file));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_NE(r.error().display().find(c.says), std::string::npos) << c.file << ": " << r.error().display();
  }
}

// ---- Written and read back ----

// Every kind of clip, speed, hold, grade, gain, fade, plug-in band, flag, marker, mark and
// transition, with a hold laid over its shot (the track then takes two lanes).
Cut full_cut() {
  Cut cut = known_cut();
  cut.name = "Full Cut";
  cut.fps_num = 24000;
  cut.fps_den = 1001;
  cut.width = 1280;
  cut.height = 720;
  cut.mark_in = 10;
  cut.mark_out = 100;
  cut.media[0].rate = 25.0;
  cut.media[0].frames = 500;
  cut.media.push_back(medium("/media/still.png", model::MediaKind::Image));
  CutTrack& v = cut.tracks[0];
  v.clips[0].grade = Value{{"exposure", 0.5}, {"saturation", 1.2}};
  v.clips[0].fade_in = 5;
  v.clips[2].gain_db = -6.5;
  v.clips[2].fade_out = 8;
  v.clips[2].effect = Value{{"plugin", "film_grain"}, {"amount", 0.3}};
  v.clips.push_back(media_clip("C (Freeze)", 0, 100, 12, 104, 0.0));
  v.clips.push_back(media_clip("Still", 3, 150, 24, 0));
  v.sync_lock = false;
  v.locked = true;
  v.gain_db = -3.0;
  CutTrack titles;
  titles.name = "Titles";
  titles.kind = model::TrackKind::Titles;
  titles.muted = true;
  CutClip title;
  title.name = "Main title";
  title.source = model::clip_source::Title{"THE END \"quoted\" \xC3\xA9"};
  title.start = 0;
  title.duration = 48;
  CutClip band = title;
  band.name = "Grain";
  band.source = model::clip_source::Title{"plugin:film_grain"};
  band.start = 48;
  CutClip scene = title;
  scene.name = "Previs";
  scene.source = model::clip_source::ThreeDScene{"Scene", "Cam A"};
  scene.start = 96;
  CutClip node = title;
  node.name = "Node";
  node.source = model::clip_source::GraphNode{ov_core::ids::NodeId("node_1")};
  node.start = 144;
  titles.clips = {title, band, scene, node};
  titles.transitions = {CutTransition{0, 1, "dip_to_black", "start_at_cut", 10}};
  cut.tracks.insert(cut.tracks.begin(), titles);
  cut.tracks[2].solo = true;
  cut.tracks[2].clips.push_back(media_clip("D2", 2, 96, 48, 96));
  cut.tracks[2].transitions = {CutTransition{0, 1, "equal_power", "end_at_cut", 7}};
  cut.markers = {CutMarker{0, "Top", "#4a9eff"}, CutMarker{30, "Beat", "#123456"}};
  return cut;
}

// What a read gives back for media: the references as the file wrote them.
Cut with_references(Cut cut, MediaUrls urls) {
  const auto names = bundle_media_names(cut);
  for (size_t i = 0; i < cut.media.size(); ++i) {
    auto& m = cut.media[i];
    m.path = urls == MediaUrls::Bundle ? "media/" + names[i] : "file://" + m.path;
    m.has_audio = false;
    m.width = m.height = 0;
    if (m.kind == model::MediaKind::Image || m.frames < 0) {
      m.rate = 0.0;
      m.frames = -1;
    }
  }
  return cut;
}

// Compares two cuts part by part, so that a difference says where it is.
void expect_same_cut(const Cut& a, const Cut& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.fps_num, b.fps_num);
  EXPECT_EQ(a.fps_den, b.fps_den);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.mark_in, b.mark_in);
  EXPECT_EQ(a.mark_out, b.mark_out);
  // Media are listed in the order a reader meets them: compared through the clips that play them.
  ASSERT_EQ(a.media.size(), b.media.size());
  auto same_medium = [&](size_t i, size_t j) {
    EXPECT_EQ(a.media[i].path, b.media[j].path);
    EXPECT_EQ(a.media[i].kind, b.media[j].kind) << a.media[i].path;
    EXPECT_EQ(a.media[i].rate, b.media[j].rate) << a.media[i].path;
    EXPECT_EQ(a.media[i].frames, b.media[j].frames) << a.media[i].path;
  };
  ASSERT_EQ(a.tracks.size(), b.tracks.size());
  for (size_t t = 0; t < a.tracks.size(); ++t) {
    const CutTrack& x = a.tracks[t];
    const CutTrack& y = b.tracks[t];
    EXPECT_EQ(x.name, y.name) << t;
    EXPECT_EQ(x.kind, y.kind) << t;
    EXPECT_EQ(std::tie(x.muted, x.sync_lock, x.locked, x.solo, x.gain_db),
              std::tie(y.muted, y.sync_lock, y.locked, y.solo, y.gain_db))
        << t;
    ASSERT_EQ(x.clips.size(), y.clips.size()) << t;
    for (size_t c = 0; c < x.clips.size(); ++c) {
      const CutClip& p = x.clips[c];
      const CutClip& q = y.clips[c];
      EXPECT_EQ(p.name, q.name) << t << "/" << c;
      ASSERT_EQ(p.media.has_value(), q.media.has_value()) << p.name;
      if (p.media) same_medium(*p.media, *q.media);
      EXPECT_TRUE(p.source == q.source) << p.name;
      EXPECT_EQ(std::tie(p.start, p.duration, p.source_in, p.speed), std::tie(q.start, q.duration, q.source_in, q.speed))
          << p.name << ": " << q.start << " " << q.duration << " " << q.source_in << " " << q.speed;
      EXPECT_EQ(p.grade, q.grade) << p.name;
      EXPECT_EQ(std::tie(p.gain_db, p.fade_in, p.fade_out), std::tie(q.gain_db, q.fade_in, q.fade_out)) << p.name;
      EXPECT_EQ(p.effect, q.effect) << p.name;
    }
    EXPECT_EQ(x.transitions, y.transitions) << t;
  }
  EXPECT_EQ(a.markers, b.markers);
}

TEST(OtioRoundTrip, EverythingComesBack) {
  const Cut cut = full_cut();
  const std::string text = write_otio(cut);
  auto back = read_otio(text);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
  expect_same_cut(*back, with_references(cut, MediaUrls::FileUrls));
}

TEST(OtioRoundTrip, IsValidOtioShape) {
  // The shape other programs read: a Timeline.1 over a Stack.1 of Track.1, clips with their
  // media under DEFAULT_MEDIA, transitions between two items, time warps as effects.
  auto v = ov_core::json::parse_value(write_otio(full_cut()));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["OTIO_SCHEMA"], "Timeline.1");
  EXPECT_EQ((*v)["tracks"]["OTIO_SCHEMA"], "Stack.1");
  const Value& tracks = (*v)["tracks"]["children"];
  // The titles track, the picture track's two lanes and the dialogue track, bottom first.
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0]["kind"], "Audio");
  EXPECT_EQ(tracks[1]["kind"], "Video");
  EXPECT_EQ(tracks[3]["name"], "Titles");
  EXPECT_FALSE(tracks[3]["enabled"].get<bool>());
  const Value& items = tracks[1]["children"];
  EXPECT_EQ(items[0]["OTIO_SCHEMA"], "Clip.2");
  EXPECT_EQ(items[0]["active_media_reference_key"], "DEFAULT_MEDIA");
  EXPECT_EQ(items[0]["media_references"]["DEFAULT_MEDIA"]["target_url"], "file:///media/shot_a.mov");
  // A's source at the file's own 25 fps: 24 frames of a 24000/1001 timeline from 25 a second.
  EXPECT_EQ(items[0]["source_range"]["start_time"]["rate"], 25.0);
  EXPECT_EQ(items[1]["OTIO_SCHEMA"], "Transition.1");
  EXPECT_EQ(items[1]["transition_type"], "SMPTE_Dissolve");
  EXPECT_EQ(items[1]["in_offset"]["value"], 6.0);
  EXPECT_EQ(items[2]["effects"][0]["OTIO_SCHEMA"], "LinearTimeWarp.1");
  EXPECT_EQ(items[2]["effects"][0]["time_scalar"], 2.0);
  EXPECT_EQ(items[3]["OTIO_SCHEMA"], "Gap.1");
  EXPECT_EQ(tracks[2]["children"][1]["effects"][0]["OTIO_SCHEMA"], "FreezeFrame.1");
  EXPECT_EQ(tracks[3]["children"][0]["media_references"]["DEFAULT_MEDIA"]["generator_kind"], "Title");
  // Colours go to the nearest of the eleven names; the exact one rides in the metadata.
  EXPECT_EQ((*v)["tracks"]["markers"][0]["color"], "CYAN");
  EXPECT_EQ((*v)["tracks"]["markers"][1]["color"], "BLACK");
  EXPECT_EQ((*v)["tracks"]["markers"][1]["metadata"]["orvane"]["color"], "#123456");
}

TEST(OtiozRoundTrip, BundleHoldsContentAndMedia) {
  ov_testing::TempDir dir;
  Cut cut = known_cut();
  for (size_t i = 0; i < cut.media.size(); ++i) {
    cut.media[i].path = (dir.path() / fmt::format("src{}", i) / fs::path(cut.media[i].path).filename()).string();
    fs::create_directories(fs::path(cut.media[i].path).parent_path());
    std::ofstream(cut.media[i].path) << "bytes of " << i;
  }
  cut.media.push_back(cut.media[0]);
  cut.media.back().path = (dir.path() / "other" / "shot_a.mov").string();  // the same name, elsewhere
  fs::create_directories(dir.path() / "other");
  std::ofstream(cut.media.back().path) << "other bytes";
  cut.tracks[0].clips.push_back(media_clip("A2", 3, 200, 10, 0));
  const fs::path bundle = dir.path() / "out.otioz";
  auto written = write_otioz(cut, bundle);
  ASSERT_TRUE(written.has_value()) << written.error();

  int err = 0;
  zip_t* za = zip_open(bundle.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
  zip_close(za);
  EXPECT_EQ(names, (std::vector<std::string>{"version.txt", "content.otio", "media/", "media/shot_a.mov",
                                             "media/shot_b.mov", "media/voice.wav", "media/shot_a_2.mov"}));
  // Nothing is left beside it.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST(OtiozRoundTrip, MissingMediaLeavesNoFile) {
  ov_testing::TempDir dir;
  Cut cut = known_cut();
  auto written = write_otioz(cut, dir.path() / "out.otioz");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("/media/shot_a.mov is missing"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Finding media and checking a cut ----

TEST(LocateMedia, ByPathBesideTheFileOrInTheBundleOnly) {
  ov_testing::TempDir dir;
  const fs::path doc = dir.path() / "edit" / "cut.otio";
  fs::create_directories(doc.parent_path() / "sub");
  std::ofstream(doc.parent_path() / "beside.mov") << "x";
  std::ofstream(doc.parent_path() / "sub" / "rel.mov") << "x";
  std::ofstream(dir.path() / "abs.mov") << "x";
  Cut cut;
  cut.media = {medium("file://" + (dir.path() / "abs.mov").string()), medium("sub/rel.mov"),
               medium("/elsewhere/moved/beside.mov"), medium("nowhere.mov")};
  CutTrack t;
  t.clips = {media_clip("gone", 3, 0, 1, 0)};
  cut.tracks = {t};
  auto found = locate_media(cut, doc, std::nullopt);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().display(), "missing media file nowhere.mov (clip 'gone')");
  cut.media.pop_back();
  found = locate_media(cut, doc, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ((*found)[0], dir.path() / "abs.mov");
  EXPECT_EQ((*found)[1], doc.parent_path() / "sub" / "rel.mov");
  EXPECT_EQ((*found)[2], doc.parent_path() / "beside.mov");

  // In a bundle, only names inside it count: an absolute path or one climbing out is missing.
  const fs::path bundle = dir.path() / "bundle";
  fs::create_directories(bundle / "media");
  std::ofstream(bundle / "media" / "in.mov") << "x";
  Cut b;
  b.media = {medium("media/in.mov"), medium((dir.path() / "abs.mov").string()), medium("../abs.mov")};
  auto in_bundle = locate_media(b, bundle / "content.otio", bundle);
  ASSERT_FALSE(in_bundle.has_value());
  EXPECT_EQ(in_bundle.error().problems.size(), 2u) << in_bundle.error().display();
}

}  // namespace
