// The loudness of a cut as an agent measures it: tools/call measure_loudness on a real hub, over
// a cut of tones of known level, whole or its In-Out stretch, with clip and track gain and solo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/mcp/server.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_mcp::server;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_mcp::hub::MultiAgentHub;

Value parse(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// A 1 kHz tone of amplitude 0.5 at 48 kHz, 8 s.
void make_tone(const fs::path& path) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f",  "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=8",
               "-c:a", "pcm_s16le", path.string()};
  auto r = ov_core::sys::run(spec);
  ASSERT_TRUE(r.has_value() && r->success());
}

// A full-scale 1 kHz sine in one channel measures -3.01 LUFS; the dialogue track plays it at 0.9.
double tone_lufs(double gain_db) { return -3.01 + 20.0 * std::log10(0.5 * 0.9) + gain_db; }

class LoudnessTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "proj";
    auto made = ov_core::ProjectEngine::init(root, "Loud Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    fs::create_directories(root / "media/imports");
    make_tone(root / "media/imports/tone.wav");
    auto opened = MultiAgentHub::open(root, dir.path() / "official");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
    const Value state = project_state();
    timeline = state["timelines"][0]["id"].get<std::string>();
    for (const auto& t : state["tracks_by_timeline"][timeline]) track_ids[t["name"].get<std::string>()] = t["id"];
    tone = command({{"command", "import_media"},
                    {"source_path", (root / "media/imports/tone.wav").string()},
                    {"kind", "audio"}})["id"]
               .get<std::string>();
    // Two seconds of the tone, then two more at -12 dB.
    first = add("one", 0, 48);
    second = add("two", 48, 48);
    command({{"command", "set_clip_gain"}, {"clip_id", second}, {"gain_db", -12.0}});
  }

  Value call(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = handle_request(*hub, "mixer-bot", 1, "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }
  static bool is_error(const Value& result) { return result.contains("isError"); }
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
  Value command(Value payload) {
    auto r = call("execute_command", Value{{"payload", payload}});
    EXPECT_FALSE(is_error(r)) << print(payload) << ": " << text_of(r);
    return is_error(r) ? Value() : parse(text_of(r))["data"];
  }
  Value project_state() { return parse(text_of(call("get_project_state", Value::object()))); }
  std::string add(const std::string& name, int64_t start, int64_t frames) {
    return command({{"command", "add_clip"},
                    {"track_id", track_ids.at("Dialogue")},
                    {"name", name},
                    {"source", {{"source_kind", "media"}, {"media_id", tone}}},
                    {"start_frame", start},
                    {"duration_frames", frames}})["id"]
        .get<std::string>();
  }
  // The tool's answer, parsed; an error as its text in "error".
  Value measure(Value args) {
    auto r = call("measure_loudness", std::move(args));
    if (is_error(r)) return Value{{"error", text_of(r)}};
    return parse(text_of(r));
  }

  ov_testing::TempDir dir;
  fs::path root;
  std::optional<MultiAgentHub> hub;
  std::string timeline;
  std::map<std::string, Value> track_ids;
  std::string tone, first, second;
};

TEST_F(LoudnessTool, MeasuresTheMarkedStretchOrTheWholeCutAtItsLevels) {
  // No marks yet: the In-Out stretch is refused, naming the timeline.
  const std::string name = project_state()["timelines"][0]["name"].get<std::string>();
  EXPECT_EQ(measure({{"in_out", true}})["error"], fmt::format("Timeline '{}' has no In or Out mark", name));

  // Marks inside the second clip, clear of its edges' short fades.
  command({{"command", "set_timeline_marks"}, {"timeline_id", timeline}, {"mark_in", 52}, {"mark_out", 92}});
  struct Case {
    const char* what;
    std::optional<double> clip_db;   // the second clip's gain, when changed
    std::optional<double> track_db;  // the dialogue track's
    bool in_out;
    double lufs;
    int64_t first_frame, end_frame;
  };
  const Case cases[] = {
      {"the second clip alone, at -12 dB", std::nullopt, std::nullopt, true, tone_lufs(-12.0), 52, 92},
      {"at -6 dB", -6.0, std::nullopt, true, tone_lufs(-6.0), 52, 92},
      {"and its track at -3 dB", std::nullopt, -3.0, true, tone_lufs(-9.0), 52, 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.clip_db) command({{"command", "set_clip_gain"}, {"clip_id", second}, {"gain_db", *c.clip_db}});
    if (c.track_db)
      command({{"command", "set_track_gain"}, {"track_id", track_ids.at("Dialogue")}, {"gain_db", *c.track_db}});
    const Value got = measure({{"in_out", c.in_out}});
    ASSERT_FALSE(got.contains("error")) << print(got);
    EXPECT_NEAR(got["integrated_lufs"].get<double>(), c.lufs, 0.1);
    // The mono tone sits in the centre, 3 dB down on each side; its loudness over both is its own.
    EXPECT_NEAR(got["true_peak_dbtp"].get<double>(), 20.0 * std::log10(0.45 * M_SQRT1_2) + c.lufs - tone_lufs(0.0),
                0.2);
    EXPECT_LT(got["loudness_range_lu"].get<double>(), 1.0);  // one steady tone
    EXPECT_EQ(got["first_frame"], c.first_frame);
    EXPECT_EQ(got["end_frame"], c.end_frame);
    EXPECT_EQ(got["timeline_id"], timeline);
  }

  // The whole cut: the first clip at the track's -3 dB and the second at -9 dB, which the gate
  // counts too (it is within 10 LU of the whole). A soloed track changes nothing: solo is for
  // listening.
  command({{"command", "set_track_solo"}, {"track_id", track_ids.at("Music")}, {"solo", true}});
  const Value whole = measure(Value::object());
  ASSERT_FALSE(whole.contains("error")) << print(whole);
  const double mean = (std::pow(10.0, tone_lufs(-3.0) / 10.0) + std::pow(10.0, tone_lufs(-9.0) / 10.0)) / 2.0;
  // (The clips' short edge fades take a little off.)
  EXPECT_NEAR(whole["integrated_lufs"].get<double>(), 10.0 * std::log10(mean), 0.4);
  EXPECT_EQ(whole["first_frame"], 0);
  EXPECT_EQ(whole["end_frame"], 96);

  // Turned all the way down, the cut is silence: its figures are null.
  command({{"command", "set_track_gain"}, {"track_id", track_ids.at("Dialogue")}, {"gain_db", -60.0}});
  const Value silent = measure(Value::object());
  ASSERT_FALSE(silent.contains("error")) << print(silent);
  EXPECT_TRUE(silent["integrated_lufs"].is_null());
  EXPECT_TRUE(silent["true_peak_dbtp"].is_null());
}

// A clip whose file has gone from the project folder: the agent is told which file could not be
// read, instead of figures that leave its sound out.
TEST_F(LoudnessTool, AClipWhoseFileIsGoneIsReportedByName) {
  make_tone(root / "media/imports/gone.wav");
  const Value imported = command({{"command", "import_media"},
                                  {"source_path", (root / "media/imports/gone.wav").string()},
                                  {"kind", "audio"}});
  command({{"command", "add_clip"},
           {"track_id", track_ids.at("Dialogue")},
           {"name", "gone"},
           {"source", {{"source_kind", "media"}, {"media_id", imported["id"]}}},
           {"start_frame", 96},
           {"duration_frames", 48}});
  ASSERT_TRUE(measure(Value::object())["integrated_lufs"].is_number());
  ASSERT_TRUE(fs::remove(root / imported["rel_path"].get<std::string>()));
  const Value got = measure(Value::object());
  ASSERT_TRUE(got.contains("error")) << print(got);
  const std::string error = got["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed decoding audio '")) << error;
  EXPECT_NE(error.find(imported["rel_path"].get<std::string>()), std::string::npos) << error;
}

// ---- The exported file (a GPU renders its pictures) ----

class GpuExportedSound : public LoudnessTool {};

double rms_db(const std::vector<float>& s, double from_secs, double to_secs) {
  const auto a = static_cast<size_t>(from_secs * 48000), b = static_cast<size_t>(to_secs * 48000);
  double sum = 0.0;
  for (size_t i = a; i < b && i < s.size(); ++i) sum += double{s[i]} * s[i];
  return 10.0 * std::log10(sum / static_cast<double>(b - a));
}

TEST_F(GpuExportedSound, GainAndFadesAreInTheExportAndSoloIsNot) {
  // The first clip fades in over its first second; the second plays at -6 dB; the music track
  // is soloed, which a listener would hear alone and an export ignores.
  command({{"command", "set_clip_gain"}, {"clip_id", second}, {"gain_db", -6.0}});
  command({{"command", "set_clip_fades"}, {"clip_id", first}, {"fade_in_frames", 24}, {"fade_out_frames", 0}});
  command({{"command", "set_track_solo"}, {"track_id", track_ids.at("Music")}, {"solo", true}});
  const Value r = call("export_cut", Value{{"width", 64}, {"height", 36}});
  ASSERT_FALSE(is_error(r)) << text_of(r);
  const fs::path file = parse(text_of(r))["abs_path"].get<std::string>();
  auto sound = ov_engine::audio::decode_audio_file_mono_f32(file, 48000);
  ASSERT_TRUE(sound) << sound.error().text();
  ASSERT_GE(sound->size(), 4u * 48000 - 4800);
  const double full = rms_db(*sound, 1.2, 1.8);
  std::printf("exported gain: second clip %.2f dB below the first (goal 6.0 +- 0.1)\n", full - rms_db(*sound, 2.3, 3.7));
  EXPECT_NEAR(full - rms_db(*sound, 2.3, 3.7), 6.0, 0.1);
  EXPECT_NEAR(full, 20.0 * std::log10(0.45 / std::sqrt(2.0)), 0.2);
  // Halfway through the fade the level is half the power: -3 dB on the equal-power curve.
  EXPECT_NEAR(rms_db(*sound, 0.49, 0.51) - full, -3.01, 0.5);
}

}  // namespace
