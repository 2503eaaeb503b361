// Delivering a cut: each preset's file read back by ffprobe (codec, size, rate, frames, sound),
// the In to Out range, the loudness targets measured on the file by ffmpeg's own meter, and
// export_cut through tools/call with the delivery's arguments and with its old ones. Suites named
// Gpu... need a GPU (Mesa's software rasteriser here) and carry the label gpu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <complex>
#include <cstring>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "ov/mcp/server.hpp"

namespace ov_hub_test {
namespace {

namespace fs = std::filesystem;
namespace delivery = ov_delivery;
using ov_core::json::Value;
using Request = MultiAgentHub::CutExportRequest;

sys::ProcessResult run_tool(const std::string& program, std::vector<std::string> args) {
  sys::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto r = sys::run(spec);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : sys::ProcessResult{};
}

// What ffprobe says of a file's streams: "codec_name=h264|width=320|..." per stream.
struct Probed {
  std::map<std::string, std::string> video;
  std::map<std::string, std::string> audio;
};

Probed probe(const fs::path& file) {
  auto r = run_tool("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,sample_rate,"
                                "channels,bits_per_raw_sample,profile",
                                "-of", "default=noprint_wrappers=0", file.string()});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  Probed p;
  std::map<std::string, std::string> stream;
  std::istringstream lines(r.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line == "[STREAM]") stream.clear();
    else if (line == "[/STREAM]") (stream["codec_type"] == "video" ? p.video : p.audio) = stream;
    else if (auto eq = line.find('='); eq != std::string::npos) stream[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

// The file's integrated loudness and true peak as ffmpeg's EBU R128 meter reads them.
struct Measured {
  double lufs = 0.0;
  double true_peak = 0.0;
};

double number_after(const std::string& text, const std::string& label) {
  const size_t at = text.rfind(label);
  EXPECT_NE(at, std::string::npos) << label << " in " << text;
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

Measured measure(const fs::path& file) {
  auto r = run_tool("ffmpeg", {"-hide_banner", "-nostats", "-i", file.string(), "-vn", "-af", "ebur128=peak=true",
                               "-f", "null", "-"});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  const std::string summary = r.stderr_bytes.substr(r.stderr_bytes.rfind("Summary:"));
  return {number_after(summary, "I:"), number_after(summary, "Peak:")};
}

class GpuDelivery : public HubTest {
 protected:
  std::string run(Command c) {
    auto r = hub->execute_agent_command("setup", std::move(c));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? r->data["id"].get<std::string>() : std::string();
  }

  // A sound file made by ffmpeg's expression source, imported into the bin.
  ids::MediaId sound(const std::string& name, const std::string& expression, double secs) {
    const fs::path file = dir.path() / name;
    auto r = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 fmt::format("aevalsrc={}:s=48000:d={}", expression, secs), file.string()});
    EXPECT_TRUE(r.success()) << r.stderr_bytes;
    return ids::MediaId(run(cmd::ImportMedia{file.string(), MediaKind::Audio, std::nullopt}));
  }

  void place(TrackKind kind, ClipSource source, int64_t start, int64_t length) {
    run(cmd::AddClip{track_of_kind(kind).id, "clip", std::move(source), start, length, 0, 1.0});
  }

  Value deliver(Request request) {
    auto r = hub->export_cut(request);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : Value();
  }

  Value call(Value arguments) {
    Value params = {{"name", "export_cut"}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "editor-agent", Value(1), "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
};

// Each preset writes the In to Out range (frames 6 to 15) at the size asked, keeping the
// timeline's aspect, at its rate, with the preset's sound: every file ffprobe reads whole.
TEST_F(GpuDelivery, EachPresetWritesTheRangeAtItsSizeAndRateWithItsSound) {
  place(TrackKind::Titles, clip_source::Title{"NIGHT"}, 0, 30);
  place(TrackKind::Music, clip_source::Title{"sfx:boom"}, 0, 30);
  run(cmd::SetTimelineMarks{timeline.id, 6, 16});
  struct Case {
    delivery::Preset preset;
    const char* video;
    const char* audio;
    const char* extension;
  };
  const Case cases[] = {
      {delivery::Preset::H264Mp4, "h264", "aac", ".mp4"},
      {delivery::Preset::HevcMp4, "hevc", "aac", ".mp4"},
      {delivery::Preset::ProResHqMov, "prores", "pcm_s24le", ".mov"},
      {delivery::Preset::DnxhrHqMov, "dnxhd", "pcm_s24le", ".mov"},
      {delivery::Preset::DnxhrHqxMov, "dnxhd", "pcm_s24le", ".mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(delivery::preset_spec(c.preset).name));
    const Value answer = deliver({.timeline_id = std::nullopt,
                                  .range = delivery::Range::InToOut,
                                  .max_frames = UINT64_MAX,
                                  .width = 320,
                                  .height = std::nullopt,
                                  .preset = c.preset,
                                  .loudness = delivery::Loudness::Off,
                                  .destination = std::nullopt});
    EXPECT_EQ(answer["first_frame"], 6);
    EXPECT_EQ(answer["frames_exported"], 10);
    EXPECT_EQ(answer["preset"], std::string(delivery::preset_spec(c.preset).name));
    const fs::path file = answer["abs_path"].get<std::string>();
    EXPECT_EQ(file.extension(), c.extension);
    const Probed p = probe(file);
    EXPECT_EQ(p.video.at("codec_name"), c.video);
    EXPECT_EQ(p.video.at("width"), "320");
    EXPECT_EQ(p.video.at("height"), "180");  // the timeline's 16:9
    EXPECT_EQ(p.video.at("r_frame_rate"), "24/1");
    EXPECT_EQ(p.video.at("nb_read_frames"), "10");
    ASSERT_TRUE(p.audio.contains("codec_name")) << "no sound";
    EXPECT_EQ(p.audio.at("codec_name"), c.audio);
    EXPECT_EQ(p.audio.at("sample_rate"), "48000");
  }
  // The whole cut, in ProRes's HQ profile.
  const Value whole = deliver({.range = delivery::Range::WholeCut,
                               .width = 320,
                               .height = std::nullopt,
                               .preset = delivery::Preset::ProResHqMov});
  const Probed prores = probe(whole["abs_path"].get<std::string>());
  EXPECT_EQ(prores.video.at("profile"), "HQ");
  EXPECT_EQ(prores.video.at("nb_read_frames"), "30");
}

// A loud tone is brought down to each target, and a quiet one with sharp peaks up to it, its
// peaks limited: each lands within 0.5 LU of the target with its true peak at most -1 dBTP, as
// ffmpeg's meter reads the delivered file.
TEST_F(GpuDelivery, LoudnessTargetsAreMetOnTheFileWithTheTruePeakUnderTheCeiling) {
  const auto loud = sound("loud.wav", "0.99*sin(2*PI*997*t)", 3.0);
  // Mono, so it sits in the centre 3 dB down on each side: its bursts short enough that its
  // peaks pass the ceiling at either target.
  const auto peaky = sound("peaky.wav", "0.015*sin(2*PI*440*t)+if(lt(mod(t\\,0.5)\\,0.0005)\\,0.99*sin(2*PI*3000*t)\\,0)", 3.0);
  const auto other_timeline = [&](const ids::MediaId& media) {
    const std::string id = run(cmd::CreateTimeline{"Sound", 24, 1, 320, 180});
    const std::string track = run(cmd::AddTrack{ids::TimelineId(id), "Dialogue", TrackKind::Dialogue, 0});
    run(cmd::AddClip{ids::TrackId(track), "sound", clip_source::Media{media}, 0, 72, 0, 1.0});
    return id;
  };
  const std::string loud_cut = other_timeline(loud);
  const std::string peaky_cut = other_timeline(peaky);
  struct Case {
    const std::string& timeline;
    delivery::Loudness loudness;
    double target;
    bool limited;
  };
  const Case cases[] = {
      {loud_cut, delivery::Loudness::EbuR128, -23.0, false},
      {loud_cut, delivery::Loudness::Streaming, -14.0, false},
      {peaky_cut, delivery::Loudness::EbuR128, -23.0, true},
      {peaky_cut, delivery::Loudness::Streaming, -14.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.timeline == loud_cut ? "loud" : "peaky", c.target));
    const Value answer = deliver({.timeline_id = c.timeline,
                                  .range = delivery::Range::WholeCut,
                                  .width = 64,
                                  .height = 36,
                                  .preset = delivery::Preset::H264Mp4,
                                  .loudness = c.loudness});
    const Measured m = measure(answer["abs_path"].get<std::string>());
    EXPECT_NEAR(m.lufs, c.target, 0.5);
    EXPECT_LE(m.true_peak, -1.0);
    const Value& said = answer["loudness"];
    EXPECT_NEAR(said["integrated_lufs"].get<double>(), c.target, 0.5);
    EXPECT_LE(said["true_peak_dbtp"].get<double>(), -1.0);
    EXPECT_EQ(said["limited"], c.limited);
    EXPECT_EQ(said["target"], std::string(delivery::loudness_spec(c.loudness).name));
  }
  // Off leaves the sound as mixed, and says how loud it is.
  const Value off = deliver({.timeline_id = loud_cut, .range = delivery::Range::WholeCut, .width = 64, .height = 36});
  EXPECT_EQ(off["loudness"]["gain_db"], 0.0);
  EXPECT_GT(off["loudness"]["integrated_lufs"].get<double>(), -6.0);
}

// The In to Out range needs a mark, and an Out after the In; a preset's smallest picture holds.
TEST_F(GpuDelivery, RangesAndSizesThatCannotBeDeliveredAreRefused) {
  place(TrackKind::Titles, clip_source::Title{"NIGHT"}, 0, 30);
  auto in_out = [&](delivery::Preset preset = delivery::Preset::H264Mp4, uint32_t width = 64) {
    return hub->export_cut({.range = delivery::Range::InToOut, .width = width, .height = std::nullopt,
                            .preset = preset});
  };
  EXPECT_EQ(in_out().error(), "The timeline has no In or Out mark");
  // Marks the other way round, as a record written before marks were checked may hold them.
  with_store([&](auto& s) { return s.set_timeline_marks(timeline.id, 20, 12).has_value(); });
  EXPECT_EQ(in_out().error(), "The timeline's Out (frame 12) is not after its In (frame 20)");
  // An In alone runs to the end of the cut.
  run(cmd::SetTimelineMarks{timeline.id, 20, std::nullopt});
  auto tail = in_out();
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ((*tail)["first_frame"], 20);
  EXPECT_EQ((*tail)["frames_exported"], 10);
  EXPECT_EQ(in_out(delivery::Preset::DnxhrHqMov, 128).error(),
            "DNxHR HQ MOV needs a picture of at least 256x120; 128x72 is too small");
}

// export_cut through tools/call: the old arguments still make the first 240 frames as an H.264
// preview; a preset, a range and a loudness make a delivery; a name it does not know is refused.
TEST_F(GpuDelivery, ExportCutTakesAPresetARangeAndALoudnessAndKeepsItsOldArguments) {
  place(TrackKind::Titles, clip_source::Title{"NIGHT"}, 0, 300);
  place(TrackKind::Music, clip_source::Title{"sfx:boom"}, 24, 48);
  run(cmd::SetTimelineMarks{timeline.id, 24, 36});

  const Value old = call({{"max_frames", 5}, {"width", 64}, {"height", 36}});
  ASSERT_FALSE(old.contains("isError")) << text_of(old);
  const Value old_answer = *json::parse_value(text_of(old));
  EXPECT_EQ(old_answer["frames_exported"], 5);
  EXPECT_EQ(old_answer["first_frame"], 0);
  EXPECT_EQ(old_answer["preset"], "H.264 MP4");
  EXPECT_THAT(old_answer["rel_path"].get<std::string>(), ::testing::MatchesRegex("media/cache/cut_[0-9a-f]{32}\\.mp4"));
  EXPECT_EQ(probe(old_answer["abs_path"].get<std::string>()).video.at("width"), "64");

  // No arguments at all: the first 240 frames at 1280 x 720, as always.
  const Value plain = *json::parse_value(text_of(call(Value::object())));
  EXPECT_EQ(plain["frames_exported"], 240);
  EXPECT_EQ(plain["width"], 1280);

  const Value delivered = call({{"preset", "ProRes 422 HQ MOV"}, {"range", "in_out"}, {"loudness", "ebu_r128"},
                                {"width", 256}, {"height", 144}});
  ASSERT_FALSE(delivered.contains("isError")) << text_of(delivered);
  const Value answer = *json::parse_value(text_of(delivered));
  EXPECT_EQ(answer["first_frame"], 24);
  EXPECT_EQ(answer["frames_exported"], 12);
  EXPECT_THAT(answer["rel_path"].get<std::string>(), ::testing::MatchesRegex("media/cache/cut_[0-9a-f]{32}\\.mov"));
  EXPECT_NEAR(answer["loudness"]["integrated_lufs"].get<double>(), -23.0, 0.5);
  const Probed p = probe(answer["abs_path"].get<std::string>());
  EXPECT_EQ(p.video.at("codec_name"), "prores");
  EXPECT_EQ(p.video.at("nb_read_frames"), "12");
  EXPECT_EQ(p.audio.at("codec_name"), "pcm_s24le");

  struct Refusal {
    Value arguments;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"preset", "h264"}},
       "Unknown preset 'h264': use \"H.264 MP4\", \"HEVC MP4\", \"ProRes 422 HQ MOV\", \"DNxHR HQ MOV\", "
       "\"DNxHR HQX MOV\""},
      {{{"range", "all"}}, "Unknown range 'all': use \"whole_cut\", \"in_out\""},
      {{{"loudness", "-23"}}, "Unknown loudness '-23': use \"off\", \"ebu_r128\", \"streaming\""},
  };
  for (const Refusal& r : refusals) {
    const Value refused = call(r.arguments);
    EXPECT_TRUE(refused.contains("isError"));
    EXPECT_EQ(text_of(refused), r.error);
  }
}

// A side given alone keeps the timeline's 16:9; a preset with no size delivers at the
// timeline's 1920 x 1080; the call without a preset keeps its 1280 x 720.
TEST_F(GpuDelivery, ExportCutDeliversTheSizeAsked) {
  place(TrackKind::Titles, clip_source::Title{"SIZE"}, 0, 4);
  struct Case {
    Value arguments;
    std::string width, height;
  };
  const Case cases[] = {
      {{{"preset", "H.264 MP4"}, {"width", 640}}, "640", "360"},
      {{{"preset", "H.264 MP4"}, {"height", 360}}, "640", "360"},
      {{{"preset", "H.264 MP4"}}, "1920", "1080"},
      {{{"preset", "H.264 MP4"}, {"width", 320}, {"height", 240}}, "320", "240"},
      {{{"width", 640}}, "640", "360"},
      {Value::object(), "1280", "720"},
  };
  for (const Case& c : cases) {
    Value arguments = c.arguments;
    arguments["max_frames"] = 1;
    const Value result = call(arguments);
    ASSERT_FALSE(result.contains("isError")) << text_of(result);
    const Value answer = *json::parse_value(text_of(result));
    const Probed p = probe(answer["abs_path"].get<std::string>());
    EXPECT_EQ(p.video.at("width"), c.width) << c.arguments.dump();
    EXPECT_EQ(p.video.at("height"), c.height) << c.arguments.dump();
    EXPECT_EQ(answer["width"].get<uint32_t>(), std::stoul(c.width)) << c.arguments.dump();
  }
}

// An agent's grade of one key is stored and delivered: exposure +1 brightens the exported
// grey by a stop. A grade with a value of the wrong kind or a key of no grade is refused with
// an error naming it, and nothing is stored.
TEST_F(GpuDelivery, AGradeIsWholeOrRefused) {
  const fs::path file = dir.path() / "grey.mp4";
  auto made = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=0x767676:s=160x90:r=24:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                  "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                                  file.string()});
  ASSERT_TRUE(made.success()) << made.stderr_bytes;
  const auto media = ids::MediaId(run(cmd::ImportMedia{file.string(), MediaKind::Video, std::nullopt}));
  run(cmd::AddClip{track_of_kind(TrackKind::Video).id, "grey", clip_source::Media{media}, 0, 4, 0, 1.0});
  const std::string clip = with_store([&](auto& s) { return s.list_clips_for_timeline(timeline.id)->front().id.str(); });

  auto grade = [&](Value grade_json) {
    Value params = {{"name", "execute_command"},
                    {"arguments",
                     {{"payload", {{"command", "set_clip_grade"}, {"clip_id", clip}, {"grade_json", grade_json}}}}}};
    auto r = ov_mcp::server::handle_request(*hub, "colourist", Value(2), "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  };
  // The luma of the delivered first frame's middle.
  auto delivered_luma = [&] {
    const Value answer =
        *json::parse_value(text_of(call({{"preset", "H.264 MP4"}, {"max_frames", 1}, {"width", 160}})));
    auto r = run_tool("ffmpeg", {"-v", "error", "-i", answer["abs_path"].get<std::string>(), "-frames:v", "1",
                                 "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    EXPECT_EQ(r.stdout_bytes.size(), 160u * 90u);
    return r.stdout_bytes.size() > 80 * 45 ? static_cast<uint8_t>(r.stdout_bytes[45 * 160 + 80]) : 0;
  };
  const int plain = delivered_luma();
  EXPECT_NEAR(plain, 0x76, 1);

  const Value stored = grade(Value{{"exposure", 1.0}});
  ASSERT_FALSE(stored.contains("isError")) << text_of(stored);
  const int brighter = delivered_luma();
  // Grey 118 is 0.18 linear; a stop up is 0.36, about 163 in sRGB (ffmpeg's gray is full range).
  EXPECT_NEAR(brighter, 163, 3) << "plain " << plain;

  struct Refusal {
    Value grade_json;
    std::string names;
  };
  const Refusal refusals[] = {
      {Value{{"exposure", "x"}}, "`exposure`"},
      {Value{{"glow", 1}}, "`glow`"},
      {Value{{"exposure", 40}}, "`exposure`"},
      {Value{{"gain", {1, 1}}}, "`gain`"},
      {Value{{"contrast", nullptr}}, "`contrast`"},
  };
  for (const Refusal& r : refusals) {
    const Value refused = grade(r.grade_json);
    EXPECT_TRUE(refused.contains("isError")) << r.grade_json.dump();
    EXPECT_THAT(text_of(refused), ::testing::HasSubstr(r.names)) << r.grade_json.dump();
    const auto kept = with_store([&](auto& s) { return s.list_clips_for_timeline(timeline.id)->front().grade_json; });
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (Value{{"exposure", 1.0}})) << r.grade_json.dump();
  }
  EXPECT_EQ(delivered_luma(), brighter);
}

// The file's sound decoded by ffmpeg to 32-bit float, both sides.
struct FileSides {
  std::vector<float> left, right;
  int channels = 0;
};
FileSides sides_of(const fs::path& file) {
  auto r = run_tool("ffmpeg", {"-v", "error", "-i", file.string(), "-vn", "-f", "f32le", "pipe:1"});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  FileSides s;
  s.channels = std::stoi(probe(file).audio.at("channels"));
  std::vector<float> all(r.stdout_bytes.size() / 4);
  std::memcpy(all.data(), r.stdout_bytes.data(), all.size() * 4);
  for (size_t i = 0; i + 1 < all.size(); i += static_cast<size_t>(s.channels)) {
    s.left.push_back(all[i]);
    if (s.channels > 1) s.right.push_back(all[i + 1]);
  }
  return s;
}

// The amplitude of the `hz` tone over the second of `s` from `from` on.
double tone(const std::vector<float>& s, double hz, size_t from = 48000) {
  std::complex<double> sum = 0.0;
  if (s.size() < from + 48000) return NAN;
  for (size_t i = 0; i < 48000; ++i) sum += double{s[from + i]} * std::polar(1.0, -2.0 * M_PI * hz * double(i) / 48000.0);
  return 2.0 * std::abs(sum) / 48000.0;
}
double db(double ratio) { return 20.0 * std::log10(ratio); }

// A stereo file with 1 kHz on its left and 3 kHz on its right comes out so from every preset,
// and a tone 100 dB under full scale on a side of a 24-bit file keeps its level in the 24-bit
// masters. An export without a preset keeps its one channel.
TEST_F(GpuDelivery, EveryPresetKeepsTheSidesOfAStereoFile) {
  const fs::path file = dir.path() / "lr.wav";
  auto made = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "aevalsrc=0.5*sin(2*PI*1000*t)+1e-5*sin(2*PI*500*t)|0.5*sin(2*PI*3000*t):c=stereo:s=48000:d=3",
                                  "-c:a", "pcm_s24le", file.string()});
  ASSERT_TRUE(made.success()) << made.stderr_bytes;
  const auto media = ids::MediaId(run(cmd::ImportMedia{file.string(), MediaKind::Audio, std::nullopt}));
  place(TrackKind::Dialogue, clip_source::Media{media}, 0, 72);
  const double full = 0.5 * 0.9;  // a dialogue track's level
  for (const delivery::PresetSpec& preset : delivery::presets()) {
    SCOPED_TRACE(std::string(preset.name));
    const Value answer = deliver({.range = delivery::Range::WholeCut, .width = 320, .height = std::nullopt,
                                  .preset = preset.preset});
    const FileSides s = sides_of(answer["abs_path"].get<std::string>());
    ASSERT_EQ(s.channels, 2);
    EXPECT_NEAR(db(tone(s.left, 1000) / full), 0.0, 0.2);
    EXPECT_NEAR(db(tone(s.right, 3000) / full), 0.0, 0.2);
    EXPECT_LT(db(tone(s.left, 3000) / full), -90.0);
    EXPECT_LT(db(tone(s.right, 1000) / full), -90.0);
    if (preset.audio_args[1] == "pcm_s24le") {
      EXPECT_NEAR(db(tone(s.left, 500) / (1e-5 * 0.9)), 0.0, 0.5);
    }
  }
  const Value old = call({{"max_frames", 72}, {"width", 64}, {"height", 36}});
  ASSERT_FALSE(old.contains("isError")) << text_of(old);
  const Value old_answer = *json::parse_value(text_of(old));
  EXPECT_EQ(probe(old_answer["abs_path"].get<std::string>()).audio.at("channels"), "1");
}

}  // namespace
}  // namespace ov_hub_test
