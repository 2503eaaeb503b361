// A timeline of 300 clips on 6 tracks with 100 markers, handed over in each format and taken
// back in from OpenTimelineIO: each export's time beside its goal of 1 s, and the import's time,
// less what importing its media files alone takes, beside its goal of 2 s. Then each file written
// is read as the readers read it: every EDL event by the rules of OpenTimelineIO's cmx_3600
// reader (a speed or freeze counts only where source and record lengths differ; the M2 speed
// over the rate), and the program's own readers take each file back; last, an EDL of 300 events
// whose sources are in the bin is imported, beside its goal of 1 s.
//
//   ov_bench_interchange
#include <chrono>
#include <cmath>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"

using ov_mcp::hub::MultiAgentHub;
using Clock = std::chrono::steady_clock;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, double took, double goal) {
  std::printf("%-36s %8.1f ms   (goal: at most %.0f ms)%s\n", what, took, goal, took > goal ? "  MISSED" : "");
}

bool make_media(const fs::path& path, bool sound) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i"};
  spec.args.push_back(sound ? "sine=frequency=330:duration=20" : "testsrc=size=160x90:rate=24:duration=20");
  if (!sound) spec.args.insert(spec.args.end(), {"-pix_fmt", "yuv420p"});
  spec.args.push_back(path.string());
  auto r = ov_core::sys::run(spec);
  return r && r->success();
}

std::string id_of(const ov_core::CoreResult<ov_core::CommandOutcome>& r) {
  return r ? r->data["id"].get<std::string>() : std::string();
}

}  // namespace

int main() {
  ov_testing::TempDir dir;
  const fs::path root = dir.path() / "proj";
  if (!ov_core::ProjectEngine::init(root, "Bench", std::nullopt)) return 1;
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir.path() / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) return 1;

  // Six files, three pictures and three sounds, in the bin (not timed).
  std::vector<std::string> media;
  for (int i = 0; i < 6; ++i) {
    const bool sound = i >= 3;
    const fs::path file = dir.path() / "footage" / (std::string(sound ? "sound" : "shot") + std::to_string(i) +
                                                    (sound ? ".wav" : ".mp4"));
    fs::create_directories(file.parent_path());
    if (!make_media(file, sound)) {
      std::fprintf(stderr, "ffmpeg could not make the footage\n");
      return 1;
    }
    media.push_back(id_of(hub->execute_agent_command(
        "bench", cmd::ImportMedia{file.string(), sound ? model::MediaKind::Audio : model::MediaKind::Video, "bench"})));
  }

  // A timeline of six tracks, 50 clips on each with a gap every fifth, some at other speeds,
  // some graded, and 100 markers.
  const std::string tl = id_of(hub->execute_agent_command("bench", cmd::CreateTimeline{"Bench Cut", 24, 1, 1920, 1080}));
  const model::TrackKind kinds[] = {model::TrackKind::Titles, model::TrackKind::Video, model::TrackKind::Video,
                                    model::TrackKind::Dialogue, model::TrackKind::Music, model::TrackKind::Sfx};
  for (int t = 0; t < 6; ++t) {
    const std::string track = id_of(hub->execute_agent_command(
        "bench", cmd::AddTrack{ov_core::ids::TimelineId(tl), "Track " + std::to_string(t), kinds[t], t}));
    int64_t at = 0;
    for (int c = 0; c < 50; ++c) {
      model::ClipSource source = model::clip_source::Media{ov_core::ids::MediaId(media[t < 3 ? c % 3 : 3 + c % 3])};
      if (t == 0) source = model::clip_source::Title{"Title " + std::to_string(c)};
      const double speed = c % 7 == 3 ? 2.0 : c % 11 == 5 ? 0.0 : 1.0;
      auto clip = hub->execute_agent_command("bench", cmd::AddClip{ov_core::ids::TrackId(track), "Clip " + std::to_string(c),
                                                                  source, at, 20, (c * 13) % 200, speed});
      if (c % 4 == 0)
        hub->execute_agent_command("bench", cmd::SetClipGrade{ov_core::ids::ClipId(id_of(clip)),
                                                              ov_core::json::Value{{"exposure", 0.25}}});
      at += c % 5 == 4 ? 30 : 20;
    }
  }
  for (int m = 0; m < 100; ++m)
    hub->execute_agent_command("bench", cmd::AddMarker{ov_core::ids::TimelineId(tl), m * 10, "Marker " + std::to_string(m),
                                                       "#4a9eff"});

  double load[3];
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f (other work on this machine slows these)\n", load[0], load[1], load[2]);
  std::printf("300 clips on 6 tracks, 100 markers, 6 media files\n");
  const std::pair<ov_interchange::Format, const char*> formats[] = {
      {ov_interchange::Format::Otio, "export OpenTimelineIO (.otio)"},
      {ov_interchange::Format::Otioz, "export bundle (.otioz, 6 files in)"},
      {ov_interchange::Format::Edl, "export EDLs (.edl)"},
      {ov_interchange::Format::Fcp7Xml, "export FCP 7 XML (.xml)"},
  };
  fs::path otio;
  for (const auto& [format, what] : formats) {
    const fs::path out = dir.path() / "out" / (std::string("cut") + std::string(ov_interchange::format_extension(format)));
    fs::create_directories(out.parent_path());
    const auto t0 = Clock::now();
    auto r = hub->export_timeline(tl, format, out);
    const double took = ms(Clock::now() - t0);
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", what, r.error().message.c_str());
      return 1;
    }
    report(what, took, 1000.0);
    if (format == ov_interchange::Format::Otio) otio = out;
  }

  // The media's own import, timed alone: the same six files copied into the bin.
  const auto m0 = Clock::now();
  for (int i = 0; i < 6; ++i) {
    const bool sound = i >= 3;
    hub->execute_agent_command("bench", cmd::ImportMedia{(dir.path() / "footage" / (std::string(sound ? "sound" : "shot") +
                                                                                    std::to_string(i) +
                                                                                    (sound ? ".wav" : ".mp4")))
                                                             .string(),
                                                         model::MediaKind::Video, std::nullopt});
  }
  const double media_ms = ms(Clock::now() - m0);
  const auto i0 = Clock::now();
  auto imported = hub->import_timeline(otio, "bench");
  const double import_ms = ms(Clock::now() - i0);
  if (!imported) {
    std::fprintf(stderr, "import failed: %s\n", imported.error().message.c_str());
    return 1;
  }
  std::printf("import .otio, all of it: %.1f ms; its 6 media files imported alone: %.1f ms\n", import_ms, media_ms);
  report("import OpenTimelineIO (.otio)", std::max(0.0, import_ms - media_ms), 2000.0);

  // Each EDL written, event by event, as OpenTimelineIO's cmx_3600 reader takes it.
  int events = 0, speeds = 0, freezes = 0, dissolves = 0, misread = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    if (entry.path().extension() != ".edl") continue;
    std::istringstream in(ov_core::sys::read_file(entry.path()).value_or(""));
    std::string line;
    std::vector<std::string> event;
    std::optional<double> m2;
    bool freeze = false;
    auto frames = [](const std::string& tc) {
      return ((std::stoll(tc.substr(0, 2)) * 60 + std::stoll(tc.substr(3, 2))) * 60 + std::stoll(tc.substr(6, 2))) * 24 +
             std::stoll(tc.substr(9, 2));
    };
    auto flush = [&] {
      if (event.empty()) return;
      ++events;
      const size_t k = event.size() == 9 ? 5 : 4;
      dissolves += event.size() == 9 ? 1 : 0;
      const int64_t src = frames(event[k + 1]) - frames(event[k]);
      const int64_t rec = frames(event[k + 3]) - frames(event[k + 2]);
      if (src != rec) {
        if (freeze) ++freezes;
        else if (m2 && std::abs(*m2 / 24.0 - static_cast<double>(src) / static_cast<double>(rec)) < 0.1) ++speeds;
        else ++misread;  // the reader would refuse it or read another speed
      } else if (m2) {
        ++misread;  // a speed the reader would not see
      }
      event.clear();
      m2.reset();
      freeze = false;
    };
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> f;
      for (std::string w; words >> w;) f.push_back(w);
      if (f.empty()) continue;
      if (std::isdigit(static_cast<unsigned char>(f[0][0]))) {
        if (!event.empty() && event[0] == f[0]) {
          event = f;
          continue;
        }
        flush();
        event = f;
      } else if (f[0] == "M2" && f.size() == 4 && f[3].size() == 11) {
        m2 = std::stod(f[2]);
      } else if (line == "* * FREEZE FRAME") {
        freeze = true;
      }
    }
    flush();
  }
  std::printf("EDL events as OpenTimelineIO's cmx_3600 reads them: %d events, %d at another speed, %d holds, "
              "%d dissolves, %d misread   (goal: 0 misread)%s\n",
              events, speeds, freezes, dissolves, misread, misread ? "  MISSED" : "");

  // The program's own readers take each file back.
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    const auto format = ov_interchange::format_of_file(entry.path());
    if (!format || *format == ov_interchange::Format::Otioz) continue;
    const std::string text = ov_core::sys::read_file(entry.path()).value_or("");
    auto cut = *format == ov_interchange::Format::Edl       ? ov_interchange::read_edl(text)
               : *format == ov_interchange::Format::Fcp7Xml ? ov_interchange::read_fcp7_xml(text)
                                                            : ov_interchange::read_otio(text);
    size_t clips = 0;
    if (cut)
      for (const auto& t : cut->tracks) clips += t.clips.size();
    std::printf("read back %-22s %s: %zu tracks, %zu clips, %zu markers\n", entry.path().filename().c_str(),
                cut ? "read" : ("REFUSED: " + cut.error().display()).c_str(), cut ? cut->tracks.size() : 0, clips,
                cut ? cut->markers.size() : 0);
  }

  // An EDL of 300 events whose sources are the bin's files: the import makes 300 clips and
  // imports no media.
  {
    ov_interchange::Cut edl_cut;
    edl_cut.name = "Offline";
    for (int i = 0; i < 3; ++i) {
      ov_interchange::CutMedia m;
      m.path = (dir.path() / "footage" / ("shot" + std::to_string(i) + ".mp4")).string();
      edl_cut.media.push_back(m);
    }
    ov_interchange::CutTrack v;
    v.name = "V1";
    int64_t at = 0;
    for (int c = 0; c < 300; ++c) {
      ov_interchange::CutClip clip;
      clip.name = "Event " + std::to_string(c);
      clip.media = static_cast<size_t>(c % 3);
      clip.start = at;
      clip.duration = 12;
      clip.source_in = (c * 7) % 200;
      clip.speed = c % 10 == 3 ? 2.0 : c % 10 == 7 ? 0.0 : 1.0;
      v.clips.push_back(clip);
      at += c % 25 == 24 ? 20 : 12;
    }
    edl_cut.tracks = {v};
    const fs::path edl = dir.path() / "offline.edl";
    if (auto w = ov_core::sys::write_file_atomic(edl, ov_interchange::write_edls(edl_cut)[0].text); !w) return 1;
    const auto e0 = Clock::now();
    auto r = hub->import_timeline(edl, "bench");
    const double took = ms(Clock::now() - e0);
    if (!r) {
      std::fprintf(stderr, "EDL import failed: %s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("EDL of 300 events imported: %s clips, %s media files imported\n", (*r)["clips"].dump().c_str(),
                (*r)["media"].dump().c_str());
    report("import a 300-event EDL (.edl)", took, 1000.0);
  }
  return 0;
}
