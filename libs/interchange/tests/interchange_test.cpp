// The formats against cuts worked out by hand: timecode, the EDLs and the XML of a known cut,
// OpenTimelineIO files written the way its schema documentation describes them, and each
// format written and read back.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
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
  // 2x), its source spanning the 60 frames its 30 record frames use at 2x, with an M2 of 48
  // frames a second; the gap leaves record time out. The marker is a locator of the first EDL,
  // after the event it falls in.
  EXPECT_EQ(files[0].text,
            "TITLE: Known Cut V1\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  SHOT_A   V     C        00:00:01:00 00:00:02:18 01:00:00:00 01:00:01:18\n"
            "* FROM CLIP NAME: A\n"
            "* SOURCE FILE: shot_a.mov\n"
            "* LOC: 01:00:01:06 RED     Beat\n"
            "\n"
            "002  SHOT_A   V     C        00:00:02:18 00:00:02:18 01:00:01:18 01:00:01:18\n"
            "002  SHOT_B   V     D    012 00:00:01:12 00:00:04:00 01:00:01:18 01:00:03:00\n"
            "M2   SHOT_B         048.0                00:00:01:12\n"
            "* FROM CLIP NAME: A\n"
            "* TO CLIP NAME: B\n"
            "* SOURCE FILE: shot_b.mov\n"
            "\n"
            "003  SHOT_A   V     C        00:00:04:04 00:00:06:04 01:00:04:00 01:00:06:00\n"
            "* FROM CLIP NAME: C\n"
            "* SOURCE FILE: shot_a.mov\n"
            "\n");
  EXPECT_EQ(files[1].suffix, "A");
  EXPECT_EQ(files[1].text,
            "TITLE: Known Cut A\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  VOICE    A     C        00:00:00:00 00:00:04:00 01:00:00:00 01:00:04:00\n"
            "* FROM CLIP NAME: D\n"
            "* SOURCE FILE: voice.wav\n"
            "\n");
}

TEST(Edl, DropFrameAt2997AcrossTheTenMinuteMark) {
  Cut cut;
  cut.name = "NTSC";
  cut.rate.num = 30000;
  cut.rate.den = 1001;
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
            "* SOURCE FILE: long take.mov\n"
            "\n"
            "002  LONGTAKE V     C        00:01:00;02 00:10:00;00 01:01:00;02 01:10:00;00\n"
            "* FROM CLIP NAME: second\n"
            "* SOURCE FILE: long take.mov\n"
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
  // The hold's source is its one frame, with an M2 of 000.0 and a FREEZE FRAME line.
  EXPECT_NE(text.find("002  SHOT     V     C        00:00:00:20 00:00:00:21 00:00:00:20 00:00:01:06\n"
                      "M2   SHOT           000.0                00:00:00:20\n"
                      "* * FREEZE FRAME\n"),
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
  EXPECT_NE(xml.find("        <track MZ.TrackName=\"Video\">\n"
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
  EXPECT_EQ(cut->rate.num, 24u);
  EXPECT_EQ(cut->rate.den, 1u);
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
  EXPECT_EQ(cut->rate.num, 30000u);
  EXPECT_EQ(cut->rate.den, 1001u);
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
  EXPECT_EQ(xml.error().display(), "clip 'c' on track 'V1' has no usable start and end");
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
      {"missing_reference.otio", "clip 'One' on track 'V1' has a MissingReference"},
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
  cut.rate.num = 24000;
  cut.rate.den = 1001;
  cut.width = 1280;
  cut.height = 720;
  cut.mark_in = 10;
  cut.mark_out = 100;
  cut.media[0].rate = FrameRate(25);
  cut.media[0].frames = 500;
  cut.media.push_back(medium("/media/still.png", model::MediaKind::Image));
  CutTrack& v = cut.tracks[0];
  v.clips[0].grade = Value{{"exposure", 0.5}, {"saturation", 1.2}};
  v.clips[0].fade_in = 5;
  v.clips[2].gain_db = -6.5;
  v.clips[2].pan = -40.0;
  v.clips[2].channels = model::SoundChannels::One;
  v.clips[2].channel = 3;
  v.clips[1].channels = model::SoundChannels::Fold51;
  v.clips[2].fade_out = 8;
  v.clips[2].effect = Value{{"plugin", "film_grain"}, {"amount", 0.3}};
  v.clips.push_back(media_clip("C (Freeze)", 0, 100, 12, 104, 0.0));
  v.clips.push_back(media_clip("Still", 3, 150, 24, 0));
  v.sync_lock = false;
  v.locked = true;
  v.gain_db = -3.0;
  v.pan = 25.0;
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
      m.rate = std::nullopt;
      m.frames = -1;
    }
  }
  return cut;
}

// Compares two cuts part by part, so that a difference says where it is.
void expect_same_cut(const Cut& a, const Cut& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.rate.num, b.rate.num);
  EXPECT_EQ(a.rate.den, b.rate.den);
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
    EXPECT_EQ(std::tie(x.muted, x.sync_lock, x.locked, x.solo, x.gain_db, x.pan),
              std::tie(y.muted, y.sync_lock, y.locked, y.solo, y.gain_db, y.pan))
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
      EXPECT_EQ(std::tie(p.pan, p.channels, p.channel), std::tie(q.pan, q.channels, q.channel)) << p.name;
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
  EXPECT_EQ(found.error().display(), "missing media file nowhere.mov (clip 'gone' on track '')");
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


// ---- EDLs other readers understand ----

// How OpenTimelineIO's CMX 3600 reader (cmx_3600) turns an event into a clip, worked by hand from
// its documented rules: the source range starts at the source in; an M2 line or a
// "* * FREEZE FRAME" line counts only when the source length differs from the record length,
// the clip then keeping the record length with a LinearTimeWarp of M2 frames a second over the
// rate (a FreezeFrame for a freeze); the M2 line is matched as reel, speed and an 11-character
// trigger of digits and colons; equal lengths mean normal speed. What it gives is what the
// program must have had.
struct ReaderClip {
  std::string name;
  int64_t record_in = 0, record_length = 0, source_in = 0;
  double speed = 1.0;  // 0: a FreezeFrame
  bool dissolve = false;
  friend bool operator==(const ReaderClip&, const ReaderClip&) = default;
};
std::vector<ReaderClip> as_cmx_reader_reads(const std::string& edl, FrameRate rate, double rate_given) {
  std::vector<ReaderClip> out;
  std::istringstream in(edl);
  std::string line;
  struct Pending {
    std::vector<std::string> f;
    std::optional<double> m2;
    bool freeze = false;
    std::string name, to_name;
  };
  std::optional<Pending> event;
  auto tc = [&](const std::string& t) {
    int h = 0, m = 0, sec = 0, fr = 0;
    char a = 0, b = 0, c = 0;
    std::istringstream(t) >> h >> a >> m >> b >> sec >> c >> fr;
    const int64_t fps = rate.rounded();
    int64_t minutes = h * 60 + m;
    int64_t f = (minutes * 60 + sec) * fps + fr;
    if (is_drop_frame(rate)) f -= (fps / 15) * (minutes - minutes / 10);
    return f;
  };
  auto flush = [&] {
    if (!event) return;
    const auto& f = event->f;
    const bool d = f.size() == 9;
    const size_t k = d ? 5 : 4;
    const int64_t src_in = tc(f[k]), src_out = tc(f[k + 1]), rec_in = tc(f[k + 2]), rec_out = tc(f[k + 3]);
    ReaderClip c{d ? event->to_name : event->name, rec_in, rec_out - rec_in, src_in, 1.0, d};
    if (src_out - src_in != rec_out - rec_in) {
      EXPECT_TRUE(event->freeze || event->m2) << "lengths differ without a speed: " << f[0];
      if (event->freeze) c.speed = 0.0;
      else if (event->m2) c.speed = *event->m2 / rate_given;
    }
    out.push_back(c);
    event.reset();
  };
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty()) continue;
    if (std::isdigit(static_cast<unsigned char>(f[0][0]))) {
      if (event && event->f[0] == f[0]) {  // the second line of a dissolve
        event->f = f;
        continue;
      }
      flush();
      event = Pending{f, std::nullopt, false, "", ""};
    } else if (f[0] == "M2" && event) {
      // reel, speed, trigger: the trigger must be 11 digits and colons.
      EXPECT_EQ(f.size(), 4u) << line;
      EXPECT_EQ(f.back().size(), 11u) << line;
      EXPECT_EQ(f.back().find_first_not_of("0123456789:"), std::string::npos) << line;
      event->m2 = std::stod(f[2]);
    } else if (line == "* * FREEZE FRAME" && event) {
      event->freeze = true;
    } else if (line.rfind("* FROM CLIP NAME: ", 0) == 0 && event) {
      event->name = line.substr(18);
    } else if (line.rfind("* TO CLIP NAME: ", 0) == 0 && event) {
      event->to_name = line.substr(16);
    }
  }
  flush();
  return out;
}

// A cut at 2.0x, 0.5x and a hold, at 24 fps, worked out by hand: 24 frames at 2.0x from source
// 10 use 48 source frames (10-58); 48 frames at 0.5x from 100 use 24 (100-124); a 12-frame hold
// of source 30 spans its one frame (30-31).
Cut speeds_cut(FrameRate rate = {24, 1}) {
  Cut cut;
  cut.name = "Speeds";
  cut.rate.num = rate.num;
  cut.rate.den = rate.den;
  cut.media = {medium("/media/shot_a.mov"), medium("/media/shot_b.mov"), medium("/media/shot_c.mov")};
  CutTrack v;
  v.name = "V1";
  v.clips = {media_clip("Fast", 0, 0, 24, 10, 2.0), media_clip("Slow", 1, 24, 48, 100, 0.5),
             media_clip("Hold", 2, 72, 12, 30, 0.0)};
  cut.tracks = {v};
  return cut;
}

TEST(EdlSpeeds, SourceSpansM2AndFreezeAsWorkedOutByHand) {
  const auto files = write_edls(speeds_cut());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].text,
            "TITLE: Speeds V1\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  SHOT_A   V     C        00:00:00:10 00:00:02:10 01:00:00:00 01:00:01:00\n"
            "M2   SHOT_A         048.0                00:00:00:10\n"
            "* FROM CLIP NAME: Fast\n"
            "* SOURCE FILE: shot_a.mov\n"
            "\n"
            "002  SHOT_B   V     C        00:00:04:04 00:00:05:04 01:00:01:00 01:00:03:00\n"
            "M2   SHOT_B         012.0                00:00:04:04\n"
            "* FROM CLIP NAME: Slow\n"
            "* SOURCE FILE: shot_b.mov\n"
            "\n"
            "003  SHOT_C   V     C        00:00:01:06 00:00:01:07 01:00:03:00 01:00:03:12\n"
            "M2   SHOT_C         000.0                00:00:01:06\n"
            "* * FREEZE FRAME\n"
            "* FROM CLIP NAME: Hold\n"
            "* SOURCE FILE: shot_c.mov\n"
            "\n");
}

TEST(EdlSpeeds, OtioCmxReadingRulesSeeEachSpeedFreezeAndTimecode) {
  struct Case {
    FrameRate rate;
    double given;  // the rate an editor gives the reader
    int64_t hour;  // 01:00:00:00 as a frame count
  };
  for (const Case& k : {Case{{24, 1}, 24.0, 86400}, Case{{25, 1}, 25.0, 90000}, Case{{30000, 1001}, 29.97, 107892},
                        Case{{24000, 1001}, 23.976, 86400}}) {
    const auto files = write_edls(speeds_cut(k.rate));
    ASSERT_EQ(files.size(), 1u);
    const auto read = as_cmx_reader_reads(files[0].text, k.rate, k.given);
    ASSERT_EQ(read.size(), 3u) << files[0].text;
    EXPECT_EQ(read[0], (ReaderClip{"Fast", k.hour, 24, 10, 2.0, false})) << k.given << "\n" << files[0].text;
    EXPECT_EQ(read[1], (ReaderClip{"Slow", k.hour + 24, 48, 100, 0.5, false})) << k.given;
    EXPECT_EQ(read[2], (ReaderClip{"Hold", k.hour + 72, 12, 30, 0.0, false})) << k.given;
  }
  // The known cut's dissolve into its 2x shot: the reader's clip starts where the dissolve does,
  // at 2x, from the source frame the program shows there.
  const auto read = as_cmx_reader_reads(write_edls(known_cut())[0].text, {24, 1}, 24.0);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1], (ReaderClip{"B", 86400 + 42, 30, 36, 2.0, true}));
}

TEST(EdlRead, TheSpeedsCutReadsBack) {
  for (FrameRate rate : {FrameRate{24, 1}, FrameRate{30000, 1001}}) {
    const Cut cut = speeds_cut(rate);
    auto back = read_edl(write_edls(cut)[0].text, EdlReadOptions{rate});
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->rate.num, rate.num);
    ASSERT_EQ(back->tracks.size(), 1u);
    const auto& clips = back->tracks[0].clips;
    ASSERT_EQ(clips.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const CutClip& want = cut.tracks[0].clips[i];
      EXPECT_EQ(std::tie(clips[i].name, clips[i].start, clips[i].duration, clips[i].source_in),
                std::tie(want.name, want.start, want.duration, want.source_in))
          << i;
      EXPECT_NEAR(clips[i].speed, want.speed, 1e-9) << i;
    }
    EXPECT_EQ(back->media[*clips[0].media].reel, "SHOT_A");
    EXPECT_EQ(back->media[*clips[0].media].path, "shot_a.mov");
  }
}

TEST(EdlRead, EachOfTheKnownCutsEdlsReadsBackAsItsTrack) {
  const Cut cut = known_cut();
  const auto files = write_edls(cut);
  // The picture track, with its centred dissolve and its gap.
  auto v = read_edl(files[0].text);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->rate.num, 24u);
  ASSERT_EQ(v->tracks.size(), 1u);
  const CutTrack& t = v->tracks[0];
  EXPECT_EQ(t.kind, model::TrackKind::Video);
  ASSERT_EQ(t.clips.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const CutClip& want = cut.tracks[0].clips[i];
    EXPECT_EQ(std::tie(t.clips[i].name, t.clips[i].start, t.clips[i].duration, t.clips[i].source_in, t.clips[i].speed),
              std::tie(want.name, want.start, want.duration, want.source_in, want.speed))
        << i;
  }
  EXPECT_EQ(t.transitions, cut.tracks[0].transitions);
  // The sound track.
  auto a = read_edl(files[1].text);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_EQ(a->tracks.size(), 1u);
  EXPECT_EQ(a->tracks[0].kind, model::TrackKind::Audio);
  ASSERT_EQ(a->tracks[0].clips.size(), 1u);
  EXPECT_EQ(std::tie(a->tracks[0].clips[0].start, a->tracks[0].clips[0].duration), std::tie(cut.tracks[1].clips[0].start, cut.tracks[1].clips[0].duration));
}

TEST(EdlRead, ChannelsRatesFadesAndMarkersAsEditorsWriteThem) {
  // Drop-frame timecode implies 29.97; an M2 of 59.94 is 2x there; a dissolve from black is a
  // fade in; AA is one stereo clip; B is picture and sound; a locator is a marker.
  const std::string edl =
      "TITLE: From Avid\n"
      "FCM: DROP FRAME\n"
      "\n"
      "001  BL       V     C        00:00:00;00 00:00:00;00 01:00:00;00 01:00:00;00\n"
      "001  TAPE_1   V     D    015 00:00:10;00 00:00:13;00 01:00:00;00 01:00:01;15\n"
      "M2   TAPE_1         059.94               00:00:10:00\n"
      "* TO CLIP NAME: Opening\n"
      "* LOC: 01:00:00;10 RED     fix the flash\n"
      "\n"
      "002  TAPE_2   AA    C        00:00:20;00 00:00:22;00 01:00:00;00 01:00:02;00\n"
      "* FROM CLIP NAME: music.wav\n"
      "\n"
      "003  TAPE_3   B     C        00:00:05;00 00:00:06;00 01:00:02;00 01:00:03;00\n"
      "* FROM CLIP NAME: Both\n";
  auto cut = read_edl(edl);
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(cut->rate.num, 30000u);
  EXPECT_EQ(cut->rate.den, 1001u);
  ASSERT_EQ(cut->tracks.size(), 2u);
  const CutTrack& v = cut->tracks[0];
  ASSERT_EQ(v.clips.size(), 2u);
  EXPECT_EQ(v.clips[0].name, "Opening");
  EXPECT_EQ(v.clips[0].start, 0);
  EXPECT_EQ(v.clips[0].duration, 45);
  EXPECT_EQ(v.clips[0].fade_in, 15);
  EXPECT_EQ(v.clips[0].source_in, 300);
  EXPECT_NEAR(v.clips[0].speed, 2.0, 1e-9);
  EXPECT_EQ(v.clips[1].name, "Both");
  EXPECT_EQ(v.clips[1].start, 60);
  const CutTrack& a = cut->tracks[1];
  EXPECT_EQ(a.name, "A1");
  ASSERT_EQ(a.clips.size(), 2u);
  EXPECT_EQ(cut->media[*a.clips[0].media].channels, 2u);  // AA: one stereo clip
  EXPECT_EQ(a.clips[1].name, "Both");
  ASSERT_EQ(cut->markers.size(), 1u);
  EXPECT_EQ(cut->markers[0], (CutMarker{10, "fix the flash", "#ff0000"}));
  // Told the rate, the same file counts at it.
  auto at_30 = read_edl("001  X V C 00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n", EdlReadOptions{FrameRate{30, 1}});
  ASSERT_TRUE(at_30.has_value());
  EXPECT_EQ(at_30->tracks[0].clips[0].duration, 30);
  // What can't be read is named, line by line.
  auto bad = read_edl("001  X V C 00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                      "002  Y V W001 010 00:00:00:00 00:00:01:00 01:00:01:00 01:00:02:00\n"
                      "003  Z Q C 00:00:00:00 00:00:01:00 01:00:02:00 01:00:03:00\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().problems.size(), 2u) << bad.error().display();
}

TEST(EdlRead, SourcesMatchBinItemsByClipNameReelOrFileName) {
  Cut cut;
  for (auto [reel, name, file] : {std::tuple{"SHOT_A", "shot_a", ""}, std::tuple{"INTERVIE", "", ""},
                                   std::tuple{"INTERVI2", "", "interview_b.mov"}, std::tuple{"NOPE", "x", ""},
                                   // Avid's reel of ABC0000.mov is its name cut to eight characters.
                                   std::tuple{"ABC0000.", "", ""}, std::tuple{"", "nothing", ""}}) {
    CutMedia m;
    m.reel = reel;
    m.clip_name = name;
    m.path = file;
    cut.media.push_back(m);
  }
  const std::vector<BinFile> bin = {{"med_a", "media/imports/shot_a.mov", model::MediaKind::Video},
                                    {"med_i", "media/imports/interview.mov", model::MediaKind::Video},
                                    {"med_b", "media/imports/interview_b.mov", model::MediaKind::Audio},
                                    {"med_c", "media/imports/ABC0000.mov", model::MediaKind::Video},
                                    {"med_x", "media/imports/--.mov", model::MediaKind::Video}};
  match_edl_sources(cut, bin);
  EXPECT_EQ(cut.media[0].bin_item, std::optional<std::string>("med_a"));  // by clip name
  EXPECT_EQ(cut.media[1].bin_item, std::nullopt);  // INTERVIE names two bin items' reels
  EXPECT_EQ(cut.media[2].bin_item, std::optional<std::string>("med_b"));  // by file name
  EXPECT_EQ(cut.media[2].kind, model::MediaKind::Audio);
  EXPECT_EQ(cut.media[3].bin_item, std::nullopt);
  EXPECT_EQ(cut.media[4].bin_item, std::optional<std::string>("med_c"));  // by reel, as Avid writes it
  EXPECT_EQ(cut.media[5].bin_item, std::nullopt);  // no reel: not the item whose reel is AX
  EXPECT_EQ(reel_base("/x/interview_camera_b.mov"), "INTERVIE");
}

// Tools write one reel for many clips (Premiere AX for every event, Avid one for a roll): each
// event is a medium of its own clip name, matched to its own bin item.
TEST(EdlRead, EventsOnOneReelWithTheirOwnClipNamesAreMediaOfTheirOwn) {
  auto cut = read_edl(
      "001  AX       V     C        00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
      "* FROM CLIP NAME: interview.mov\n\n"
      "002  AX       V     C        00:00:02:00 00:00:03:00 01:00:01:00 01:00:02:00\n"
      "* FROM CLIP NAME: b_roll\n\n"
      "003  AX       V     C        00:00:03:00 00:00:04:00 01:00:02:00 01:00:03:00\n"
      "* FROM CLIP NAME: interview.mov\n\n"
      "004  AX       V     C        00:00:05:00 00:00:06:00 01:00:03:00 01:00:04:00\n"
      "* FROM CLIP NAME: street\n",
      EdlReadOptions{FrameRate{24, 1}});
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  ASSERT_EQ(cut->media.size(), 3u);
  const std::vector<BinFile> bin = {{"med_i", "media/imports/interview.mov", model::MediaKind::Video},
                                    {"med_b", "media/imports/b_roll.mov", model::MediaKind::Video},
                                    {"med_s", "media/imports/street.mp4", model::MediaKind::Video}};
  match_edl_sources(*cut, bin);
  std::vector<std::string> played;
  for (const auto& c : cut->tracks.at(0).clips) played.push_back(cut->media[*c.media].bin_item.value_or("none"));
  EXPECT_EQ(played, (std::vector<std::string>{"med_i", "med_b", "med_i", "med_s"}));
}

// Locators carry one of the colour words editing tools write, in any case, before their text;
// each reads as its colour and is written back as the same word.
TEST(EdlRead, LocatorColourWordsReadAndWriteBack) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {"PINK", "#ffc0cb"},   {"RED", "#ff0000"},  {"ORANGE", "#ffa500"},  {"YELLOW", "#ffff00"},
      {"GREEN", "#00ff00"},  {"CYAN", "#00ffff"}, {"BLUE", "#0000ff"},    {"PURPLE", "#800080"},
      {"MAGENTA", "#ff00ff"}, {"BLACK", "#000000"}, {"WHITE", "#ffffff"}};
  std::string edl = "001  SHOT_A   V     C        00:00:00:00 00:00:10:00 01:00:00:00 01:00:10:00\n"
                    "* FROM CLIP NAME: A\n";
  for (size_t i = 0; i < std::size(words); ++i) {
    std::string word(words[i].first);
    // Every other word as a tool might write it in lower case.
    if (i % 2 == 1) std::transform(word.begin(), word.end(), word.begin(), [](char c) { return char(c + 32); });
    edl += fmt::format("* LOC: 01:00:0{}:00 {:<8} note {}\n", i % 10, word, i);
  }
  edl += "* LOC: 01:00:09:12 just a note\n";
  auto cut = read_edl(edl, EdlReadOptions{FrameRate{24, 1}});
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  ASSERT_EQ(cut->markers.size(), std::size(words) + 1);
  std::vector<CutMarker> want;
  for (size_t i = 0; i < std::size(words); ++i)
    want.push_back(CutMarker{int64_t(i % 10) * 24, fmt::format("note {}", i), std::string(words[i].second)});
  want.push_back(CutMarker{9 * 24 + 12, "just a note", std::string(model::kDefaultMarkerColor)});
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
  EXPECT_EQ(cut->markers, want);

  cut->media[0].path = "/m/shot_a.mov";
  const std::string written = write_edls(*cut).at(0).text;
  for (size_t i = 0; i < std::size(words); ++i)
    EXPECT_NE(written.find(fmt::format("* LOC: 01:00:0{}:00 {:<7} note {}\n", i % 10, words[i].first, i)),
              std::string::npos)
        << words[i].first << "\n" << written;
  // The project's own blue is nearest to cyan; a label's line break would end the locator's line.
  cut->markers = {CutMarker{3, "two\nlines", std::string(model::kDefaultMarkerColor)}};
  EXPECT_NE(write_edls(*cut).at(0).text.find("* LOC: 01:00:00:03 CYAN    two lines\n"), std::string::npos);
}

TEST(EdlStereo, SoundEventsNameTheirChannels) {
  Cut cut = known_cut();
  cut.media[2].channels = 2;  // the voice is stereo
  CutTrack sfx;
  sfx.name = "Sfx";
  sfx.kind = model::TrackKind::Sfx;
  cut.media.push_back(medium("/media/boom.wav", model::MediaKind::Audio));
  sfx.clips = {media_clip("Boom", 3, 24, 12, 0)};
  cut.tracks.push_back(sfx);
  const std::string a = write_edls(cut).back().text;
  EXPECT_NE(a.find("001  VOICE    AA    C        00:00:00:00 00:00:04:00 01:00:00:00 01:00:04:00"), std::string::npos) << a;
  EXPECT_NE(a.find("002  BOOM     A3    C "), std::string::npos) << a;
  auto back = read_edl(a);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->tracks.size(), 2u);
  EXPECT_EQ(back->media[*back->tracks[0].clips[0].media].channels, 2u);
  EXPECT_EQ(back->tracks[1].name, "A3");
}

TEST(EdlDisabled, ClipsSwitchedOffAreLeftOut) {
  Cut cut = speeds_cut();
  cut.tracks[0].clips[1].enabled = false;
  const std::string text = write_edls(cut)[0].text;
  EXPECT_EQ(text.find("Slow"), std::string::npos) << text;
  EXPECT_NE(text.find("002  SHOT_C"), std::string::npos) << text;
}

// ---- FCP XML from the finishing room ----

TEST(Fcp7XmlFinishingRoom, SlugTextDisabledAndItemsWithoutStartAndEnd) {
  auto cut = read_fcp7_xml(fixture("finishing_room.xml"));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  ASSERT_EQ(cut->tracks.size(), 3u);
  // The upper track first: a text generator and a graphic, both titles of their text.
  const CutTrack& titles = cut->tracks[0];
  ASSERT_EQ(titles.clips.size(), 2u);
  EXPECT_EQ(titles.clips[0].source, model::ClipSource(model::clip_source::Title{"Hello world"}));
  EXPECT_EQ(std::tie(titles.clips[0].start, titles.clips[0].duration), std::tuple(int64_t{0}, int64_t{48}));
  EXPECT_EQ(titles.clips[1].source, model::ClipSource(model::clip_source::Title{"Line one\nLine two"}));
  EXPECT_EQ(titles.clips[1].start, 48);
  // Hiero's items follow one another from the track's start, for their in-to-out lengths.
  const CutTrack& hiero = cut->tracks[1];
  EXPECT_EQ(hiero.name, "Hiero");
  ASSERT_EQ(hiero.clips.size(), 2u);
  EXPECT_EQ(hiero.clips[0], media_clip("h1", 0, 0, 48, 0));
  EXPECT_EQ(hiero.clips[1], media_clip("h2", 1, 48, 24, 5));
  // The slug is a gap; the disabled clip comes in switched off.
  const CutTrack& v1 = cut->tracks[2];
  ASSERT_EQ(v1.clips.size(), 2u);
  EXPECT_EQ(v1.clips[0], media_clip("shot1", 0, 24, 48, 0));
  CutClip off = media_clip("shot2 off", 1, 72, 24, 10);
  off.enabled = false;
  EXPECT_EQ(v1.clips[1], off);
  // A pathurl written over several lines names the file all the same.
  EXPECT_EQ(cut->media[0].path, "file://localhost/footage/shot1.mov");
}

TEST(Fcp7XmlFinishingRoom, GeneratorsOrvaneDoesNotMakeAreNamedWithEveryOtherProblem) {
  const std::string xml =
      "<xmeml version=\"5\"><sequence><name>s</name><rate><timebase>24</timebase></rate><media><video><track>"
      "<generatoritem><name>Blue</name><start>0</start><end>10</end><in>0</in><out>10</out>"
      "<effect><name>Color</name><effectid>Color</effectid><effecttype>generator</effecttype></effect></generatoritem>"
      "<clipitem><name>Bars</name><start>10</start><end>20</end><in>0</in><out>10</out>"
      "<file id=\"f1\"><name>HD Bars and Tone</name><mediaSource>Slug</mediaSource></file></clipitem>"
      "<clipitem><name>Leader</name><start>20</start><end>30</end><in>0</in><out>10</out>"
      "<file id=\"f2\"><name>Universal Counting Leader</name><mediaSource>Slug</mediaSource></file></clipitem>"
      "<clipitem><name>Nothing</name><start>30</start><end>40</end><in>0</in><out>10</out></clipitem>"
      "</track></video></media></sequence></xmeml>";
  auto r = read_fcp7_xml(xml);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().problems,
            (std::vector<std::string>{
                "clip 'Blue' on track 'V1' is a colour matte (generator 'Color'), which Orvane doesn't make",
                "clip 'Bars' on track 'V1' is bars (generator 'HD Bars and Tone'), which Orvane doesn't make",
                "clip 'Leader' on track 'V1' is a counting leader (generator 'Universal Counting Leader'), which Orvane "
                "doesn't make",
                "clip 'Nothing' on track 'V1' names no file and no generator"}));
  // The reading goes on past them: the rest of the file is there to look for media.
  EXPECT_TRUE(read_fcp7_xml_reading(xml).cut.has_value());
}

// Edges under a transition are -1, as FCP and Premiere write them: the cut is the transition's
// own point, and the incoming clip's in point is its source where the transition starts, so
// its source at the cut is that many frames on (as OpenTimelineIO places it).
TEST(Fcp7XmlPremiere, EdgesUnderATransitionStartAtItsCut) {
  const std::string xml =
      "<xmeml version=\"4\"><sequence><name>s</name><rate><timebase>25</timebase></rate><media><video><track>"
      "<clipitem><name>a</name><start>0</start><end>-1</end><in>10</in><out>70</out>"
      "<file id=\"f1\"><pathurl>file:///m/a.mov</pathurl></file></clipitem>"
      "<transitionitem><start>40</start><end>60</end><alignment>center</alignment>"
      "<effect><name>Cross Dissolve</name></effect></transitionitem>"
      "<clipitem><name>b</name><start>-1</start><end>100</end><in>200</in><out>260</out>"
      "<file id=\"f2\"><pathurl>file:///m/b.mov</pathurl></file></clipitem>"
      "</track></video></media></sequence></xmeml>";
  auto cut = read_fcp7_xml(xml);
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  const CutTrack& v = cut->tracks.at(0);
  ASSERT_EQ(v.clips.size(), 2u);
  EXPECT_EQ(v.clips[0], media_clip("a", 0, 0, 50, 10));
  EXPECT_EQ(v.clips[1], media_clip("b", 1, 50, 50, 210));
  ASSERT_EQ(v.transitions.size(), 1u);
  EXPECT_EQ(v.transitions[0], (CutTransition{0, 1, "cross_dissolve", "center", 20}));
}

TEST(Fcp7XmlPremiere, StereoPairsAndDisabledClipsReadAsOtioReadsThem) {
  auto cut = read_fcp7_xml(fixture("premiere_stereo_disabled.xml"));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  // Three picture tracks and three stereo sound tracks, not nine: each pair's second track is
  // its first's other channel. Eleven clips, the disabled ones among them, switched off.
  ASSERT_EQ(cut->tracks.size(), 6u);
  size_t clips = 0, off = 0;
  for (const auto& t : cut->tracks)
    for (const auto& c : t.clips) {
      ++clips;
      off += c.enabled ? 0 : 1;
    }
  EXPECT_EQ(clips, 11u);
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(cut->tracks[0].name, "disabled_track");
  EXPECT_TRUE(cut->tracks[0].muted);
  EXPECT_EQ(cut->tracks[2].name, "base");
  EXPECT_EQ(cut->tracks[3].name, "dialogue");
  EXPECT_EQ(cut->tracks[3].kind, model::TrackKind::Audio);
  ASSERT_EQ(cut->tracks[3].clips.size(), 2u);
  EXPECT_EQ(cut->media[*cut->tracks[3].clips[0].media].channels, 2u);
}

TEST(Fcp7XmlPremiere, AStereoClipIsWrittenAsItsLinkedPairAndReadBackAsOne) {
  Cut cut = known_cut();
  cut.media[2].channels = 2;
  const std::string xml = write_fcp7_xml(cut);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  const auto tracks = doc.select_nodes("//audio/track");
  ASSERT_EQ(tracks.size(), 2u);
  for (int side = 0; side < 2; ++side) {
    const pugi::xml_node t = tracks[static_cast<size_t>(side)].node();
    EXPECT_EQ(t.attribute("currentExplodedTrackIndex").as_int(), side);
    EXPECT_EQ(t.attribute("totalExplodedTrackCount").as_int(), 2);
    EXPECT_STREQ(t.attribute("premiereTrackType").as_string(), "Stereo");
    const pugi::xml_node item = t.child("clipitem");
    EXPECT_STREQ(item.attribute("premiereChannelType").as_string(), "stereo");
    EXPECT_EQ(item.child("sourcetrack").child("trackindex").text().as_int(), side + 1);
    // Each item links both: itself and its other channel.
    std::vector<std::string> links;
    for (auto l : item.children("link")) links.push_back(l.child("linkclipref").text().as_string());
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[static_cast<size_t>(side)], item.attribute("id").as_string());
  }
  auto back = read_fcp7_xml(xml);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->tracks.size(), 2u);
  ASSERT_EQ(back->tracks[1].clips.size(), 1u);
  EXPECT_EQ(back->media[*back->tracks[1].clips[0].media].channels, 2u);
}

TEST(Fcp7XmlRoundTrip, AHoldAndADisabledClipComeBackInTheirOneTrack) {
  Cut cut = known_cut();
  cut.tracks[0].clips.push_back(media_clip("C (Freeze)", 0, 100, 12, 104, 0.0));
  cut.tracks[0].clips[2].enabled = false;
  auto back = read_fcp7_xml(write_fcp7_xml(cut));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->tracks.size(), 2u);
  const CutTrack& v = back->tracks[0];
  ASSERT_EQ(v.clips.size(), 4u);
  EXPECT_EQ(v.clips[2].name, "C");
  EXPECT_FALSE(v.clips[2].enabled);
  EXPECT_EQ(v.clips[3].name, "C (Freeze)");
  EXPECT_EQ(v.clips[3].speed, 0.0);
  EXPECT_EQ(v.clips[3].source_in, 104);
  EXPECT_EQ(v.transitions, cut.tracks[0].transitions);
}

// ---- OpenTimelineIO as it writes itself ----

TEST(OtioFixture, InfinityAndNaNAreReadWhereOtioWritesThem) {
  auto cut = read_otio(fixture("unbounded.otio"));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  ASSERT_EQ(cut->tracks.size(), 1u);
  ASSERT_EQ(cut->tracks[0].clips.size(), 2u);
  CutClip shot = media_clip("Shot", 0, 0, 48, 12);
  shot.enabled = false;
  EXPECT_EQ(cut->tracks[0].clips[0], shot);
  EXPECT_EQ(cut->media[0].frames, -1);  // an unbounded range says nothing of the file's length
  ASSERT_EQ(cut->markers.size(), 1u);
  EXPECT_EQ(cut->markers[0].frame, 8);
  // The program's own JSON stays strict.
  EXPECT_FALSE(ov_core::json::parse_value("{\"a\": Inf}").has_value());
  EXPECT_FALSE(ov_core::json::parse_value("[NaN]").has_value());
  // Where a time must be placed, an infinite one is refused by name.
  std::string text = fixture("unbounded.otio");
  text.replace(text.find("\"value\": 48.0"), 13, "\"value\": Inf");
  auto refused = read_otio(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("further than a timeline reaches"), std::string::npos)
      << refused.error().display();
}

TEST(OtioRoundTrip, ADisabledClipStaysSwitchedOff) {
  Cut cut = full_cut();
  cut.tracks[1].clips[1].enabled = false;
  auto back = read_otio(write_otio(cut));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_FALSE(back->tracks[1].clips[1].enabled);
  EXPECT_TRUE(back->tracks[1].clips[0].enabled);
}

TEST(Refusals, EveryProblemOfAFileIsListedAtOnce) {
  // Three missing files and a generator Orvane doesn't make: four problems in one refusal.
  ov_testing::TempDir dir;
  const std::string xml =
      "<xmeml version=\"5\"><sequence><name>s</name><rate><timebase>24</timebase></rate><media><video><track>"
      "<clipitem><name>one</name><start>0</start><end>10</end><in>0</in><out>10</out>"
      "<file id=\"f1\"><pathurl>file:///gone/one.mov</pathurl></file></clipitem>"
      "<clipitem><name>two</name><start>10</start><end>20</end><in>0</in><out>10</out>"
      "<file id=\"f2\"><pathurl>file:///gone/two.mov</pathurl></file></clipitem>"
      "<generatoritem><name>Blue</name><start>20</start><end>30</end><in>0</in><out>10</out>"
      "<effect><name>Color</name><effectid>Color</effectid><effecttype>generator</effecttype></effect></generatoritem>"
      "<clipitem><name>three</name><start>30</start><end>40</end><in>0</in><out>10</out>"
      "<file id=\"f3\"><pathurl>file:///gone/three.mov</pathurl></file></clipitem>"
      "</track></video></media></sequence></xmeml>";
  Reading reading = read_fcp7_xml_reading(xml);
  ASSERT_TRUE(reading.cut.has_value());
  auto located = locate_media(*reading.cut, dir.path() / "cut.xml", std::nullopt);
  ASSERT_FALSE(located.has_value());
  std::vector<std::string> all = reading.problems;
  for (const auto& p : located.error().problems) all.push_back(p);
  EXPECT_EQ(all, (std::vector<std::string>{
                     "clip 'Blue' on track 'V1' is a colour matte (generator 'Color'), which Orvane doesn't make",
                     "missing media file file:///gone/one.mov (clip 'one' on track 'V1')",
                     "missing media file file:///gone/two.mov (clip 'two' on track 'V1')",
                     "missing media file file:///gone/three.mov (clip 'three' on track 'V1')"}));
}

}  // namespace
