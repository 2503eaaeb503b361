// The editing operations, levels, fades, marks and transitions as an agent uses them: tools/call
// against a real hub on a cut with shots at 1x, 2x, 0.5x and a hold, their sound, a music bed
// and markers. Each case checks every track and marker after the edit, that one undo takes it
// all back and that redo does it again; refused cases change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/server.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/scoped_env.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_mcp::server;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_mcp::hub::MultiAgentHub;

// Media made once for the whole suite and copied into each test's project: a 10 s picture at
// 24 fps (240 frames) and 20 s of sound (480 frames).
class Media {
 public:
  // The local static is built on the first call, so ffmpeg runs once however many tests ask. Later
  // calls hand out the same folder, which lasts until the program ends; tests copy from it and
  // must not write into it.
  static const fs::path& dir() {
    static Media media;
    return media.dir_.path();
  }

 private:
  // The picture is made at 24 fps, so its file frames and the timeline's frames count alike. The
  // sound has no frames of its own: 20 s at the timeline's 24 fps gives the 480 that later checks
  // expect.
  Media() {
    make("shot.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24", "-t", "10", "-pix_fmt", "yuv420p"});
    make("bed.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "20"});
  }
  // The output path goes last because ffmpeg applies options to the next file named after them,
  // and -y keeps it from stopping to ask about an existing file. A failure is recorded in
  // whichever test asked for the media first; later tests then fail where they copy the missing
  // file.
  void make(const std::string& name, std::vector<std::string> args) {
    ov_core::sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back((dir_.path() / name).string());
    auto r = ov_core::sys::run(spec);
    EXPECT_TRUE(r.has_value() && r->success()) << name;
  }
  ov_testing::TempDir dir_;
};

// Text that does not read marks the test as failed and gives a null value, so the caller goes on
// and may report further failures that follow from this one.
Value parse(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Each test gets its own project folder, hub and base cut, so an edit, a lock or a history entry
// from one test cannot reach another. Tests speak to the hub as an agent would, through call(),
// and go to the hub directly only for a redo or to open the project again.
class EditTools : public ::testing::Test {
 protected:
  // The order counts: the project must exist on disk before the media are copied into it and
  // before the hub opens it, and the ids of timeline, tracks and media must be known before the
  // clips are added, since add() looks them up.
  void SetUp() override {
    root = dir / "proj";
    auto made = ov_core::ProjectEngine::init(root, "Edit Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    fs::create_directories(root / "media/imports");
    // Copied rather than used in place, so that every project owns its files; copy_file throws if
    // the shared media could not be made.
    for (const char* f : {"shot.mp4", "bed.wav"}) fs::copy_file(Media::dir() / f, root / "media/imports" / f);
    auto opened = MultiAgentHub::open(root, dir / "official");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));

    // A new project already has a timeline with tracks on it. Their ids are read from the state
    // and kept by track name, which is how the cases refer to them; the tests count on tracks
    // named Video, Dialogue, Music and Titles.
    const Value state = project_state();
    timeline = state["timelines"][0]["id"].get<std::string>();
    for (const auto& t : state["tracks_by_timeline"][timeline]) track_ids[t["name"].get<std::string>()] = t["id"];
    shot = import("shot.mp4", "video");
    bed = import("bed.wav", "audio");
    // V: A at 1x, B at 2x, C at 0.5x, H a hold; D: their sound; M: a bed under all of it.
    add("Video", "A", shot, 0, 48, 10, 1.0);
    // Speeds are source frames per timeline frame: B shows 80 frames of its file in 40 (0 to 78 in
    // steps of two), C uses 24 in 48, and H at speed 0 stays on source frame 5 for all of its 24.
    add("Video", "B", shot, 48, 40, 0, 2.0);
    add("Video", "C", shot, 88, 48, 0, 0.5);
    add("Video", "H", shot, 136, 24, 5, 0.0);
    // The dialogue clips start and end with the pictures of the same letter but run at 1x, so one
    // edit moves the source of a picture and its sound by different amounts. Lower-case names keep
    // "@b" and "@B" apart.
    add("Dialogue", "a", bed, 0, 48, 10, 1.0);
    add("Dialogue", "b", bed, 48, 40, 0, 1.0);
    add("Dialogue", "c", bed, 88, 48, 0, 1.0);
    // The bed runs to frame 200, past the end of the picture at 160, so every cut lies over it.
    // While its track keeps sync, an edit that closes up time under it is refused; cases that need
    // to close up turn that off first.
    add("Music", "bed", bed, 0, 200, 0, 1.0);
    // One marker lies inside B and one inside C, so removing B tests both rules: the marker at 50
    // falls back to the cut at 48, and the one at 100 moves 40 frames earlier to 60.
    command({{"command", "add_marker"}, {"timeline_id", timeline}, {"frame", 50}, {"label", "m1"}});
    command({{"command", "add_marker"}, {"timeline_id", timeline}, {"frame", 100}, {"label", "m2"}});
  }

  // Sends a whole tools/call request, so argument reading and result wrapping are tested along
  // with the edit. A refused edit is still a successful JSON-RPC answer, with the refusal inside
  // its result; a protocol error here therefore fails the test at once.
  Value call(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = handle_request(*hub, "editor-bot", 1, "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }
  // The member is written only for a failed tool and never as false, so its presence is the whole
  // answer.
  static bool is_error(const Value& result) { return result.contains("isError"); }
  // A tool's value comes as JSON printed into this text, so callers parse it again; a refusal's
  // text is the plain message.
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }

  // Runs a command through execute_command; it must succeed. Returns its data.
  Value command(Value payload) {
    // The command is wrapped in "payload", which execute_command prefers over the bare arguments.
    // On failure the test is marked failed and a null value returned, so a caller that then reads
    // an id from it breaks on that and not on the cause printed here.
    auto r = call("execute_command", Value{{"payload", payload}});
    EXPECT_FALSE(is_error(r)) << print(payload) << ": " << text_of(r);
    return is_error(r) ? Value() : parse(text_of(r))["data"];
  }
  // The file must already lie in the project's media/imports folder. The id returned is the one
  // clips name as their source.
  std::string import(const std::string& file, const std::string& kind) {
    Value data = command({{"command", "import_media"}, {"source_path", (root / "media/imports" / file).string()},
                          {"kind", kind}});
    return data["id"].get<std::string>();
  }
  // start and dur count timeline frames, while in counts frames of the source, whatever the speed.
  // A track name the project does not have makes at() throw, which ends the test.
  void add(const std::string& track, const std::string& name, const std::string& media, int64_t start, int64_t dur,
           int64_t in, double speed) {
    command({{"command", "add_clip"},
             {"track_id", track_ids.at(track)},
             {"name", name},
             {"source", {{"source_kind", "media"}, {"media_id", media}}},
             {"start_frame", start},
             {"duration_frames", dur},
             {"source_in_frame", in},
             {"speed", speed}});
  }

  Value project_state() { return parse(text_of(call("get_project_state", Value::object()))); }

  // Every track's clips as "name start+length@source_in", by start; then the markers and
  // transitions. What an editor looks at to see whether a cut stayed in sync.
  std::string cut() {
    // The text is built the same way every time so that it can be compared with a constant. The
    // map sorts tracks by name, not by their order on the timeline, and a track without clips gets
    // no line, which is why the empty Titles track is missing from the expected cuts.
    const Value state = project_state();
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> by_track;
    std::map<std::string, std::string> track_name;
    for (const auto& t : state["tracks_by_timeline"][timeline]) track_name[t["id"]] = t["name"];
    for (const auto& c : state["clips_by_timeline"][timeline]) {
      std::string text = fmt::format("{} {}+{}@{}", c["name"].get<std::string>(), c["start_frame"].get<int64_t>(),
                                     c["duration_frames"].get<int64_t>(), c["source_in_frame"].get<int64_t>());
      // The start is kept as a number beside the text because sorting the text would go by clip
      // name: after an insert into A the row must read A 0, N 20, A 44, with the two parts of A on
      // either side of N.
      by_track[track_name[c["track_id"]]].emplace_back(c["start_frame"].get<int64_t>(), text);
    }
    std::string out;
    for (auto& [track, clips] : by_track) {
      std::sort(clips.begin(), clips.end());
      out += track + ":";
      for (const auto& [_, c] : clips) out += " " + c;
      out += "\n";
    }
    out += "markers:";
    // Frames only, in the order the state lists them; a changed label would not show here, but
    // would in a comparison of the whole state.
    for (const auto& m : state["markers_by_timeline"][timeline]) out += fmt::format(" {}", m["frame"].get<int64_t>());
    out += "\ntransitions:";
    std::map<std::string, std::string> clip_name;
    for (const auto& c : state["clips_by_timeline"][timeline]) clip_name[c["id"]] = c["name"];
    // Clip names stand in for ids so that a transition can be expected as fixed text, such as "A>B
    // 12 start_at_cut".
    for (const auto& x : state["transitions"][timeline])
      out += fmt::format(" {}>{} {} {}", clip_name[x["from_clip_id"]], clip_name[x["to_clip_id"]],
                         x["duration_frames"].get<int64_t>(), x["alignment"].get<std::string>());
    return out;
  }

  // Ids in a case's arguments are written by name: "@A" is the clip named A (the first one),
  // "#Video" the track, "$shot" the media, "%tl" the timeline, "~0" the first transition.
  Value resolve(const Value& v) {
    // Names are looked up when this runs, against the project as it is then. A case's arguments
    // must therefore be resolved after the commands that prepare its cut. A string that is only a
    // marker sign, or has none, passes through unchanged.
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (s.size() > 1 && s[0] == '@') return clip_id(s.substr(1));
      if (s.size() > 1 && s[0] == '#') return track_ids.at(s.substr(1));
      if (s == "$shot") return shot;
      if (s == "$bed") return bed;
      if (s == "%tl") return timeline;
      // There must be a transition by now: the step that adds it has to have run, and not be
      // undone, before arguments with "~0" are resolved.
      if (s == "~0") return project_state()["transitions"][timeline][0]["id"];
      return v;
    }
    // Works on a copy and goes down through arrays and objects alike, so "@B" inside a clip_ids
    // list is replaced too. Only values are resolved; member names stay as written.
    if (v.is_array() || v.is_object()) {
      Value out = v;
      for (auto it = out.begin(); it != out.end(); ++it) *it = resolve(*it);
      return out;
    }
    return v;
  }
  // Reads the project anew on each call, so it finds clips made by earlier edits. When an edit has
  // split a clip and both parts carry the name, the first in the state's order is taken. An
  // unknown name fails the test and gives an empty id.
  std::string clip_id(const std::string& name) {
    const Value state = project_state();
    for (const auto& c : state["clips_by_timeline"][timeline])
      if (c["name"] == name) return c["id"];
    ADD_FAILURE() << "no clip " << name;
    return "";
  }

  // Declared first so that it is destroyed last: the hub closes its project before the folder
  // under it goes away.
  ov_testing::TempDir dir;
  fs::path root;
  // Optional because opening can fail, and because some tests close the hub with reset() and open
  // the same project again as a new program would.
  std::optional<MultiAgentHub> hub;
  std::string timeline, shot, bed;
  // Held as JSON values rather than strings so that they can be put straight into arguments.
  std::map<std::string, Value> track_ids;
};

// The base cut as cut() writes it, with no newline after the last word. Every case starts from it,
// so a change to the clips or markers in SetUp means working out this text and the table's
// expectations again.
constexpr const char* kBase =
    "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\n"
    "Music: bed 0+200@0\n"
    "Video: A 0+48@10 B 48+40@0 C 88+48@0 H 136+24@5\n"
    "markers: 50 100\n"
    "transitions:";

// A case expects either a cut or a refusal: a null expect selects the refusal branch, which then
// needs error to be set because it goes straight into a string search.
struct EditCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // These run through command(), so each must succeed, and each is resolved only after the one
  // before it has run. They become history entries of their own, which the test's single undo must
  // leave in place.
  std::vector<const char*> before;  // commands (JSON, names resolved) run first, each on its own
  const char* tool;
  const char* args;
  // Source positions follow the speed. Rolling the cut after A by 8 gives B 56+32@16, since 8
  // frames at 2x are 16 of the file. Rolling the one after B by 4 gives C 92+44@2 at half speed,
  // and the hold H keeps frame 5 whatever its length. A slip of 5 on B likewise moves its source
  // by 10.
  const char* expect;  // the cut after it; nullptr when refused
  // Only a part, since the tool may put a prefix such as "Validation error: " before it. Frame
  // ranges in these texts include both ends: shortening A from 48 to 40 closes frames 40 to 47.
  const char* error;   // part of the refusal's text
};

// The music bed's sync lock off, so that picture and dialogue can ripple under it.
constexpr const char* kBedFree = R"({"command":"set_track_sync_lock","track_id":"#Music","sync_lock":false})";

// Some numbers worth tracing. B lengthened by 100 is 140 frames at 2x, so its last shows 139 x 2 =
// 278 of a 240-frame file: refused. Inserting 24 frames at 20 splits A, whose rest starts at 44
// from source 10 + 20 = 30. With marks at 48 and 60 the insert is 12 frames long, although 48 of
// the source were given. Rolling A by 16 leaves B 24 frames, too few for a 30-frame transition
// starting at the cut.
const EditCase kCases[] = {
    {"ripple_trim_end_closes_picture_and_sound",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"end","delta_frames":-8,"track_ids":["#Dialogue"]})",
     "Dialogue: a 0+40@10 b 40+40@0 c 80+48@0\nMusic: bed 0+200@0\nVideo: A 0+40@10 B 40+40@0 C 80+48@0 H 128+24@5\n"
     "markers: 42 92\ntransitions:",
     nullptr},
    {"ripple_trim_refused_by_a_synced_bed",
     {},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"end","delta_frames":-8,"track_ids":["#Dialogue"]})",
     nullptr,
     "Track 'Music' keeps sync with this edit, but its clip 'bed' lies in the stretch the edit closes (frames 40 to 47)"},
    {"ripple_trim_end_at_2x_pushes_everything_after",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@B","edge":"end","delta_frames":10,"track_ids":["#Dialogue"]})",
     "Dialogue: a 0+48@10 b 48+50@0 c 98+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+50@0 C 98+48@0 H 146+24@5\n"
     "markers: 50 110\ntransitions:",
     nullptr},
    {"ripple_trim_past_the_media_at_2x",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@B","edge":"end","delta_frames":100,"track_ids":["#Dialogue"]})",
     nullptr,
     "Clip 'B' would run past the end of its media: its file has 240 frames at the timeline's rate, and the clip "
     "would show frame 278"},
    {"ripple_trim_start_takes_the_head_off",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"start","delta_frames":8,"track_ids":["#Dialogue"]})",
     "Dialogue: a 0+40@18 b 40+40@0 c 80+48@0\nMusic: bed 0+200@0\nVideo: A 0+40@18 B 40+40@0 C 80+48@0 H 128+24@5\n"
     "markers: 42 92\ntransitions:",
     nullptr},
    {"ripple_trim_start_gives_the_head_back",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"start","delta_frames":-10,"track_ids":["#Dialogue"]})",
     "Dialogue: a 0+58@0 b 58+40@0 c 98+48@0\nMusic: bed 0+200@0\nVideo: A 0+58@0 B 58+40@0 C 98+48@0 H 146+24@5\n"
     "markers: 60 110\ntransitions:",
     nullptr},
    {"ripple_trim_start_before_the_media",
     {kBedFree},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"start","delta_frames":-12,"track_ids":["#Dialogue"]})",
     nullptr,
     "Clip 'A' would start before the first frame of its media"},
    {"roll_into_a_2x_shot",
     {},
     "roll_edit",
     R"({"clip_id":"@A","delta_frames":8})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+56@10 B 56+32@16 C 88+48@0 H 136+24@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"roll_into_a_half_speed_shot",
     {},
     "roll_edit",
     R"({"clip_id":"@B","delta_frames":4})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+44@0 C 92+44@2 H 136+24@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"roll_into_a_hold_keeps_its_frame",
     {},
     "roll_edit",
     R"({"clip_id":"@C","delta_frames":4})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+40@0 C 88+52@0 H 140+20@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"roll_without_a_clip_after",
     {},
     "roll_edit",
     R"({"clip_id":"@H","delta_frames":4})",
     nullptr,
     "No clip starts where clip 'H' ends"},
    {"slip_at_2x",
     {},
     "slip_clip",
     R"({"clip_id":"@B","delta_frames":5})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+40@10 C 88+48@0 H 136+24@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"slip_a_hold",
     {},
     "slip_clip",
     R"({"clip_id":"@H","delta_frames":3})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+40@0 C 88+48@0 H 136+24@8\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"slip_before_the_media",
     {},
     "slip_clip",
     R"({"clip_id":"@C","delta_frames":-4})",
     nullptr,
     "Clip 'C' would start before the first frame of its media"},
    {"slide_between_neighbours",
     {},
     "slide_clip",
     R"({"clip_id":"@B","delta_frames":4})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+52@10 B 52+40@0 C 92+44@2 H 136+24@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"ripple_delete_picture_and_sound",
     {kBedFree},
     "ripple_delete",
     R"({"clip_ids":["@B","@b"]})",
     "Dialogue: a 0+48@10 c 48+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 C 48+48@0 H 96+24@5\nmarkers: 48 60\n"
     "transitions:",
     nullptr},
    {"ripple_delete_refused_by_its_synced_sound",
     {kBedFree},
     "ripple_delete",
     R"({"clip_ids":["@B"]})",
     nullptr,
     "Track 'Dialogue' keeps sync with this edit, but its clip 'b' lies in the stretch the edit closes (frames 48 to 87)"},
    {"ripple_delete_leaves_a_locked_track_where_it_is",
     {kBedFree, R"({"command":"set_track_locked","track_id":"#Video","locked":true})"},
     "ripple_delete",
     R"({"clip_ids":["@b"]})",
     "Dialogue: a 0+48@10 c 48+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+40@0 C 88+48@0 H 136+24@5\n"
     "markers: 48 60\ntransitions:",
     nullptr},
    {"ripple_trim_of_a_locked_track",
     {kBedFree, R"({"command":"set_track_locked","track_id":"#Video","locked":true})"},
     "ripple_trim",
     R"({"clip_id":"@A","edge":"end","delta_frames":-8,"track_ids":["#Dialogue"]})",
     nullptr,
     "Track 'Video' is locked"},
    {"close_gap_on_picture_and_sound",
     {kBedFree, R"({"command":"delete_clips","clip_ids":["@B","@b"]})"},
     "close_gap",
     R"({"track_id":"#Video","frame":60,"track_ids":["#Dialogue"]})",
     "Dialogue: a 0+48@10 c 48+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 C 48+48@0 H 96+24@5\nmarkers: 48 60\n"
     "transitions:",
     nullptr},
    {"close_gap_inside_a_clip",
     {},
     "close_gap",
     R"({"track_id":"#Video","frame":60})",
     nullptr,
     "Frame 60 of track 'Video' lies in clip 'B', not in a gap"},
    {"insert_pushes_the_cut_and_splits_across_the_point",
     {kBedFree},
     "insert_edit",
     R"({"media_id":"$shot","track_ids":["#Video"],"source_in":100,"source_out":124,"at_frame":20,"name":"N"})",
     "Dialogue: a 0+20@10 a 44+28@30 b 72+40@0 c 112+48@0\nMusic: bed 0+200@0\n"
     "Video: A 0+20@10 N 20+24@100 A 44+28@30 B 72+40@0 C 112+48@0 H 160+24@5\nmarkers: 74 124\ntransitions:",
     nullptr},
    {"insert_three_point_fits_the_marked_stretch",
     {kBedFree, R"({"command":"set_timeline_marks","timeline_id":"%tl","mark_in":48,"mark_out":60})"},
     "insert_edit",
     R"({"media_id":"$shot","track_ids":["#Video","#Dialogue"],"source_in":0,"source_out":48,"name":"N"})",
     "Dialogue: a 0+48@10 N 48+12@0 b 60+40@0 c 100+48@0\nMusic: bed 0+200@0\n"
     "Video: A 0+48@10 N 48+12@0 B 60+40@0 C 100+48@0 H 148+24@5\nmarkers: 62 112\ntransitions:",
     nullptr},
    {"insert_without_a_point",
     {},
     "insert_edit",
     R"({"media_id":"$shot","track_ids":["#Video"]})",
     nullptr,
     "Give at_frame, or set an In mark on timeline 'Main Cut' to say where the source goes"},
    {"overwrite_cuts_back_what_was_there",
     {},
     "overwrite_edit",
     R"({"media_id":"$shot","track_ids":["#Video"],"source_in":100,"source_out":116,"at_frame":40,"name":"N"})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\n"
     "Video: A 0+40@10 N 40+16@100 B 56+32@16 C 88+48@0 H 136+24@5\nmarkers: 50 100\ntransitions:",
     nullptr},
    {"overwrite_past_the_end_of_its_media",
     {},
     "overwrite_edit",
     R"({"media_id":"$shot","track_ids":["#Video"],"source_in":230,"source_out":250,"at_frame":40})",
     nullptr,
     "would run past the end of its media"},
    {"lift_leaves_a_gap",
     {R"({"command":"set_timeline_marks","timeline_id":"%tl","mark_in":40,"mark_out":60})"},
     "lift",
     R"({"timeline_id":"%tl","track_ids":["#Video"]})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\n"
     "Video: A 0+40@10 B 60+28@24 C 88+48@0 H 136+24@5\nmarkers: 50 100\ntransitions:",
     nullptr},
    {"extract_closes_it",
     {kBedFree, R"({"command":"set_timeline_marks","timeline_id":"%tl","mark_in":40,"mark_out":60})"},
     "extract",
     R"({"timeline_id":"%tl","track_ids":["#Video","#Dialogue"]})",
     "Dialogue: a 0+40@10 b 40+28@12 c 68+48@0\nMusic: bed 0+200@0\n"
     "Video: A 0+40@10 B 40+28@24 C 68+48@0 H 116+24@5\nmarkers: 40 80\ntransitions:",
     nullptr},
    {"extract_without_marks",
     {},
     "extract",
     R"({"timeline_id":"%tl","track_ids":["#Video"]})",
     nullptr,
     "Set both the In and the Out mark of timeline 'Main Cut' to mark the stretch"},
    {"move_several_clips",
     {},
     "move_clips",
     R"({"clip_ids":["@C","@H"],"delta_frames":10})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 B 48+40@0 C 98+48@0 H 146+24@5\n"
     "markers: 50 100\ntransitions:",
     nullptr},
    {"move_onto_a_neighbour",
     {},
     "move_clips",
     R"({"clip_ids":["@B"],"delta_frames":5})",
     nullptr,
     "Clips 'B' and 'C' would overlap on track 'Video'"},
    {"delete_several_clips",
     {},
     "delete_clips",
     R"({"clip_ids":["@B","@c"]})",
     "Dialogue: a 0+48@10 b 48+40@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 C 88+48@0 H 136+24@5\nmarkers: 50 100\n"
     "transitions:",
     nullptr},
    {"transition_goes_with_its_clip_and_comes_back_on_undo",
     {kBedFree,
      R"({"command":"add_transition","from_clip_id":"@A","to_clip_id":"@B","duration_frames":12,"alignment":"start_at_cut"})"},
     "ripple_delete",
     R"({"clip_ids":["@B","@b"]})",
     "Dialogue: a 0+48@10 c 48+48@0\nMusic: bed 0+200@0\nVideo: A 0+48@10 C 48+48@0 H 96+24@5\nmarkers: 48 60\n"
     "transitions:",
     nullptr},
    {"transition_moves_with_a_rolled_cut",
     {R"({"command":"add_transition","from_clip_id":"@A","to_clip_id":"@B","duration_frames":12,"alignment":"start_at_cut"})"},
     "roll_edit",
     R"({"clip_id":"@A","delta_frames":8})",
     "Dialogue: a 0+48@10 b 48+40@0 c 88+48@0\nMusic: bed 0+200@0\nVideo: A 0+56@10 B 56+32@16 C 88+48@0 H 136+24@5\n"
     "markers: 50 100\ntransitions: A>B 12 start_at_cut",
     nullptr},
    {"roll_that_leaves_a_transition_too_little_room",
     {R"({"command":"add_transition","from_clip_id":"@A","to_clip_id":"@B","duration_frames":30,"alignment":"start_at_cut"})"},
     "roll_edit",
     R"({"clip_id":"@A","delta_frames":16})",
     nullptr,
     "This edit leaves the transition between 'A' and 'B' without the frames it needs"},
};

// The fixture's SetUp runs for every case, so the cases do not depend on each other or on their
// order in the table.
class EditCases : public EditTools, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditCases, TheCutAfterOneUndoAndRedo) {
  const EditCase& c = GetParam();
  // Checked first because every expected text in the table is worked out from this cut; if the
  // base is off, the case stops here instead of failing with a misleading difference.
  ASSERT_EQ(cut(), kBase);
  for (const char* before : c.before) command(resolve(parse(before)));
  // Taken after the preparing commands: this, not the base cut, is what one undo must bring back.
  // The full state beside it also covers what cut() leaves out, such as track flags and marks.
  const std::string prepared = cut();
  const Value state_before = project_state();

  Value result = call(c.tool, resolve(parse(c.args)));
  if (!c.expect) {
    ASSERT_TRUE(is_error(result)) << text_of(result);
    // A refusal must also give the expected reason, so that a case cannot pass by being refused
    // for something else, such as a mistyped argument.
    EXPECT_NE(text_of(result).find(c.error), std::string::npos) << text_of(result);
    // Refused: nothing changed, not even the history.
    EXPECT_EQ(project_state(), state_before);
    return;
  }
  ASSERT_FALSE(is_error(result)) << text_of(result);
  EXPECT_EQ(cut(), c.expect);
  const Value outcome = parse(text_of(result));
  // The id shows that the edit was booked in the history, which the undo below relies on.
  ASSERT_TRUE(outcome["history_entry_id"].is_string());

  // One undo takes the whole edit back, and a redo does it again.
  Value undone = call("undo_last", Value::object());
  ASSERT_FALSE(is_error(undone)) << text_of(undone);
  // Exactly one entry, although the edit may have moved clips on several tracks, markers and
  // transitions: an agent takes it back with one call.
  EXPECT_EQ(parse(text_of(undone))["reverted_entries"], 1);
  EXPECT_EQ(cut(), prepared);
  // The redo goes to the hub itself because the table of served tools has undo_last but no redo.
  auto redone = hub->redo_last();
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  EXPECT_EQ(*redone, 1u);
  EXPECT_EQ(cut(), c.expect);
}

// The generator puts each case's name in place of its index, so a failing case can be read, and
// picked with a test filter, by name.
INSTANTIATE_TEST_SUITE_P(Tools, EditCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every tool runs the same command as execute_command does with the tool's name as the tag.
TEST_F(EditTools, AToolAndExecuteCommandRunTheSameCommand) {
  Value via_tool = call("slip_clip", resolve(parse(R"({"clip_id":"@B","delta_frames":5})")));
  ASSERT_FALSE(is_error(via_tool)) << text_of(via_tool);
  const std::string after_tool = cut();
  // The undo puts B back at source frame 0. Without it the second slip would start at 10 and end
  // at 20, and the two cuts could not match.
  ASSERT_FALSE(is_error(call("undo_last", Value::object())));
  Value payload = resolve(parse(R"({"command":"slip_clip","clip_id":"@B","delta_frames":5})"));
  Value via_command = call("execute_command", Value{{"payload", payload}});
  ASSERT_FALSE(is_error(via_command));
  EXPECT_EQ(cut(), after_tool);
  // Only the summaries are compared, as an outcome also carries the id of its own history entry.
  EXPECT_EQ(parse(text_of(via_tool))["summary"], parse(text_of(via_command))["summary"]);
  // A tool's arguments are read as its command's fields.
  Value bad = call("slip_clip", Value{{"clip_id", "x"}});
  ASSERT_TRUE(is_error(bad));
  // The missing field is reported before anyone looks for a clip called "x". The wording belongs
  // to the single-command tools; execute_command begins the same failure with "Invalid command
  // payload".
  EXPECT_EQ(text_of(bad), "Invalid arguments: missing field `delta_frames`");
}

// A program that opens the project afresh knows no file's length yet: the redo of an edit that
// needs one finds it out first, and runs whole.
TEST_F(EditTools, ARedoAfterReopeningFindsOutTheLengthsItNeeds) {
  command(resolve(parse(kBedFree)));
  // B grows from 40 to 50 frames at 2x and so reaches source frame 98, which is allowed only
  // because its file is known to have 240.
  Value r = call("ripple_trim", resolve(parse(R"({"clip_id":"@B","edge":"end","delta_frames":10,"track_ids":["#Dialogue"]})")));
  ASSERT_FALSE(is_error(r)) << text_of(r);
  const std::string after = cut();
  ASSERT_FALSE(is_error(call("undo_last", Value::object())));
  // Closing the hub drops what it held in memory, so the redo below has to find the undone edit in
  // the project on disk.
  hub.reset();
  auto opened = MultiAgentHub::open(root, dir / "official");
  ASSERT_TRUE(opened.has_value());
  hub.emplace(std::move(*opened));
  auto redone = hub->redo_last();
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  EXPECT_EQ(*redone, 1u);
  EXPECT_EQ(cut(), after);
}

// No ffprobe child runs for an edit: the edits that need a file's length, and an add_clip that
// takes its length from the file, read it in the program. With an ffprobe first on the search
// path that notes each run, a program that opens the project afresh runs edits that need the
// picture's and the sound's lengths, adds clips as long as their files, and no ffprobe runs.
TEST_F(EditTools, NoFfprobeChildRunsForAnEdit) {
  ov_testing::TempDir bin;
  const fs::path runs = bin.path() / "runs";
  const fs::path probe = bin.path() / "ffprobe";
  ASSERT_TRUE(ov_core::sys::write_file_atomic(probe, "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 1\n"));
  // Without the execute permission the search along PATH would pass over this script to a real
  // ffprobe, and the test would prove nothing.
  fs::permissions(probe, fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The old path stays behind the new folder so that other programs are still found; the fallback
  // serves when PATH is not set at all.
  ov_testing::ScopedEnv path("PATH", (bin.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
  // Opened again only now, with the script already on the path: the hub from SetUp may have
  // learned the lengths before it was there.
  hub.reset();
  auto opened = MultiAgentHub::open(root, dir / "official");
  ASSERT_TRUE(opened.has_value());
  hub.emplace(std::move(*opened));

  // Longer at its end: the shot's file must have the frames.
  Value trim = call("ripple_trim", resolve(parse(R"({"clip_id":"@A","edge":"end","delta_frames":4,"track_ids":[]})")));
  // A now needs source frames up to 61, well inside the file. Lengthening opens up time instead of
  // closing it, so this succeeds even with the bed's track still keeping sync.
  ASSERT_FALSE(is_error(trim)) << text_of(trim);
  // The whole of the bed's file, inserted: its length is the clip's.
  Value insert = call("insert_edit", Value{{"media_id", bed}, {"track_ids", Value::array({track_ids.at("Music")})},
                                           {"at_frame", 300}});
  ASSERT_FALSE(is_error(insert)) << text_of(insert);
  // No source range was given, so the clip takes the whole file: 20 s at 24 fps is 480 frames.
  EXPECT_EQ(parse(text_of(insert))["data"]["clips_added"][0]["duration_frames"], 480);
  // Past the end of the shot's file: refused for its length, as ffprobe's would have it.
  Value past = call("slip_clip", resolve(parse(R"({"clip_id":"@A","delta_frames":400})")));
  // A starts at source frame 10, so a slip of 400 would begin at 410. The exact count in the
  // message shows that the length was read from the file.
  ASSERT_TRUE(is_error(past));
  EXPECT_NE(text_of(past).find("its file has 240 frames"), std::string::npos) << text_of(past);
  // A clip with no length of its own is as long as its file: 20 s of sound, 10 s of picture.
  for (const auto& [media, track, frames] :
       {std::tuple{bed, "Music", 480}, std::tuple{shot, "Video", 240}}) {
    // A duration of 0 asks for the file's own length. Frame 2000 lies far beyond everything else
    // on both tracks (the inserted bed ends at 780), so no overlap can get in the way.
    Value added = call("execute_command",
                       Value{{"payload",
                              {{"command", "add_clip"},
                               {"track_id", track_ids.at(track)},
                               {"name", "whole"},
                               {"source", {{"source_kind", "media"}, {"media_id", media}}},
                               {"start_frame", 2000},
                               {"duration_frames", 0},
                               {"source_in_frame", 0},
                               {"speed", 1.0}}}});
    ASSERT_FALSE(is_error(added)) << text_of(added);
    EXPECT_EQ(parse(text_of(added))["data"]["duration_frames"], frames) << track;
  }
  // The script creates this file on its first run, so its absence covers every edit above at once.
  EXPECT_FALSE(fs::exists(runs)) << "ffprobe ran for an edit";
}

// Split and freeze of a 40-frame shot at 2x from source frame 10: the second half goes on from
// source frame 50, where the first half stopped, and a freeze at frame 20 holds frame 50.
TEST_F(EditTools, SplitAndFreezeOfAFastShotGoOnWhereTheFirstPartStopped) {
  // The Titles track is empty in the base cut, so the shot can start at frame 0 without meeting
  // another clip.
  command({{"command", "add_clip"},
           {"track_id", track_ids.at("Titles")},
           {"name", "Fast"},
           {"source", {{"source_kind", "media"}, {"media_id", shot}}},
           {"start_frame", 0},
           {"duration_frames", 40},
           {"source_in_frame", 10},
           {"speed", 2.0}});
  Value split = command({{"command", "split_clip"}, {"clip_id", clip_id("Fast")}, {"at_frame", 20}});
  EXPECT_EQ(split["left"]["source_in_frame"], 10);
  EXPECT_EQ(split["right"]["start_frame"], 20);
  EXPECT_EQ(split["right"]["source_in_frame"], 50);
  // The left part keeps the name "Fast" and covers frames 0 to 19, so the freeze falls inside it:
  // 10 + 15 x 2 gives source frame 40.
  Value freeze = command({{"command", "freeze_frame"}, {"clip_id", clip_id("Fast")}, {"at_frame", 15}, {"hold_frames", 4}});
  EXPECT_EQ(freeze["source_in_frame"], 40);
  // At half speed the source moves half as far.
  command({{"command", "set_clip_speed"}, {"clip_id", clip_id("Fast (B)")}, {"speed", 0.5}});
  Value slow = command({{"command", "split_clip"}, {"clip_id", clip_id("Fast (B)")}, {"at_frame", 27}});
  // The right part starts at frame 20 from source 50. Seven frames in at half speed is 3.5 source
  // frames, of which the whole 3 count: 53.
  EXPECT_EQ(slow["right"]["source_in_frame"], 53);
}

// Levels, fades, track flags and transitions: set, seen in the project state, undone and redone.
TEST_F(EditTools, LevelsFadesFlagsAndTransitionsAreSetUndoneAndRedone) {
  struct Step {
    const char* tool;
    const char* args;
    // A few words that read() below takes apart: "clip" or "track" with a name and a member,
    // "timeline" or "transition" with a member, or "transitions" alone for their number.
    const char* path;  // where the change shows in the project state
    // Compared with printed JSON, so strings carry their quotes and a level sent as -6 is expected
    // as "-6.0".
    const char* value;  // the value there after the step
  };
  // The order matters, because each step is redone at its end and stays in force. Picture clips
  // are changed before the Video track is locked; the transition is then made on the Dialogue
  // track, and "~0" in the last two steps is that transition. It starts at the cut because b
  // begins at its file's first frame and has nothing to show before it.
  const Step steps[] = {
      {"set_clip_gain", R"({"clip_id":"@A","gain_db":-6})", "clip A gain_db", "-6.0"},
      {"set_clip_fades", R"({"clip_id":"@A","fade_in_frames":12,"fade_out_frames":6})", "clip A fade_in_frames", "12"},
      {"set_clip_fades", R"({"clip_id":"@A","fade_out_frames":24})", "clip A fade_out_frames", "24"},
      {"set_track_gain", R"({"track_id":"#Music","gain_db":-3})", "track Music gain_db", "-3.0"},
      {"set_clip_pan", R"({"clip_id":"@a","pan":-100})", "clip a pan", "-100.0"},
      {"set_clip_pan", R"({"clip_id":"@a","pan":37.5})", "clip a pan", "37.5"},
      {"set_track_pan", R"({"track_id":"#Music","pan":50})", "track Music pan", "50.0"},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"one","channel":2})", "clip bed channel", "2"},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"fold_5_1"})", "clip bed channels", "\"fold_5_1\""},
      {"set_track_solo", R"({"track_id":"#Dialogue","solo":true})", "track Dialogue solo", "true"},
      {"set_track_sync_lock", R"({"track_id":"#Music","sync_lock":false})", "track Music sync_lock", "false"},
      {"set_track_locked", R"({"track_id":"#Video","locked":true})", "track Video locked", "true"},
      {"set_timeline_marks", R"({"timeline_id":"%tl","mark_in":10,"mark_out":20})", "timeline mark_out", "20"},
      {"add_transition", R"({"from_clip_id":"@a","to_clip_id":"@b","alignment":"start_at_cut"})", "transition kind",
       "\"equal_power\""},
      {"set_transition", R"({"transition_id":"~0","duration_frames":12})", "transition duration_frames", "12"},
      {"remove_transition", R"({"transition_id":"~0"})", "transitions", "0"},
  };
  // Looks the path up in a fresh state on each call, so the same path can be read before the step,
  // after it, after the undo and after the redo.
  const auto read = [&](const std::string& path) -> std::string {
    const Value state = project_state();
    std::istringstream words(path);
    std::string what, name, key;
    words >> what >> name >> key;
    if (what == "clip")
      for (const auto& c : state["clips_by_timeline"][timeline])
        if (c["name"] == name) return print(c[key]);
    if (what == "track")
      for (const auto& t : state["tracks_by_timeline"][timeline])
        if (t["name"] == name) return print(t[key]);
    // These paths have only two words, so the member's key ends up in name.
    if (what == "timeline") return print(state["timelines"][0][name]);
    if (what == "transition") {
      const Value& list = state["transitions"][timeline];
      // With no transition yet there is no first entry to read; "none" is also what the undo of
      // add_transition must lead back to.
      return list.empty() ? std::string("none") : print(list[0][name]);
    }
    if (what == "transitions") return std::to_string(state["transitions"][timeline].size());
    // Reached for an unknown first word and also for a clip or track name that is not found, so a
    // mistyped path fails the comparison instead of passing.
    return "?";
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.tool);
    const Value before = project_state();
    const std::string was = read(s.path);
    Value r = call(s.tool, resolve(parse(s.args)));
    ASSERT_FALSE(is_error(r)) << text_of(r);
    EXPECT_EQ(read(s.path), s.value);
    ASSERT_FALSE(is_error(call("undo_last", Value::object())));
    EXPECT_EQ(read(s.path), was);
    // The whole state, not just the member the step names, so an undo that left something else
    // changed is caught.
    EXPECT_EQ(project_state(), before);
    // Besides testing the redo, this leaves the change in place for the steps that build on it.
    ASSERT_TRUE(hub->redo_last().has_value());
    EXPECT_EQ(read(s.path), s.value);
  }
}

// The table mixes refusals of three kinds: values out of range, arguments of the wrong type or an
// unknown name, and edits that the clips or their media do not allow. All must leave the project
// exactly as it was.
TEST_F(EditTools, RefusedLevelsAndTransitionsChangeNothing) {
  struct Refusal {
    const char* tool;
    const char* args;
    const char* error;
  };
  // The values lie just outside what is allowed where there is a limit: fades of 30 and 20 need 50
  // frames in a clip of 48, and pan 101 or -100.5 passes the end of its scale. A null pan is
  // refused as a wrong type; it does not mean the default.
  const Refusal refusals[] = {
      {"set_clip_gain", R"({"clip_id":"@A","gain_db":30})", "Gain must be between -60 dB (silent) and +24 dB"},
      {"set_track_gain", R"({"track_id":"#Music","gain_db":-61})", "Gain must be between -60 dB (silent) and +24 dB"},
      {"set_clip_fades", R"({"clip_id":"@A","fade_in_frames":30,"fade_out_frames":20})",
       "Fades of 30 and 20 frames don't fit in clip 'A', which is 48 frames long"},
      {"set_clip_fades", R"({"clip_id":"@A","fade_in_frames":-1})", "Fade lengths cannot be negative"},
      {"set_clip_pan", R"({"clip_id":"@a","pan":101})", "Pan must be between -100 (left) and +100 (right)"},
      {"set_clip_pan", R"({"clip_id":"@a","pan":-100.5})", "Pan must be between -100 (left) and +100 (right)"},
      {"set_clip_pan", R"({"clip_id":"@a","pan":"left"})", "invalid type: string \"left\""},
      {"set_clip_pan", R"({"clip_id":"clip_00000000000000000000000000000000","pan":10})",
       "clip_00000000000000000000000000000000"},
      {"set_track_pan", R"({"track_id":"#Music","pan":-150})", "Pan must be between -100 (left) and +100 (right)"},
      {"set_track_pan", R"({"track_id":"#Music","pan":null})", "invalid type: null"},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"one"})", "Channels \"one\" needs a channel from 1 to 64"},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"one","channel":0})",
       "Channels \"one\" needs a channel from 1 to 64"},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"first_pair","channel":2})",
       "A channel is chosen only with channels \"one\""},
      {"set_clip_channels", R"({"clip_id":"@bed","channels":"quad"})", "unknown variant `quad`"},
      {"set_timeline_marks", R"({"timeline_id":"%tl","mark_in":20,"mark_out":20})",
       "The Out mark must come after the In mark"},
      // B starts at its file's first frame, so a centred dissolve has nothing to show of it
      // before the cut: only one frame, which lies after the cut, fits.
      {"add_transition", R"({"from_clip_id":"@A","to_clip_id":"@B","duration_frames":24})",
       "The media of 'A' and 'B' allow a transition of at most 1 frame at their cut (24 asked)"},
      {"add_transition", R"({"from_clip_id":"@A","to_clip_id":"@C"})", "Clips 'A' and 'C' don't meet at a cut"},
      {"add_transition", R"({"from_clip_id":"@A","to_clip_id":"@B","kind":"equal_power","alignment":"start_at_cut"})",
       "Track 'Video' holds pictures: its transitions are cross_dissolve or dip_to_black, not equal_power"},
      // H holds one frame, so its media never runs out; the outgoing C at half speed has 216
      // frames of its file after its last, but the transition can't be longer than H.
      {"add_transition", R"({"from_clip_id":"@C","to_clip_id":"@H","duration_frames":30,"alignment":"start_at_cut"})",
       "allow a transition of at most 24 frames"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args);
    const Value before = project_state();
    Value result = call(r.tool, resolve(parse(r.args)));
    ASSERT_TRUE(is_error(result));
    EXPECT_NE(text_of(result).find(r.error), std::string::npos) << text_of(result);
    // This also keeps the refusals independent of each other, since every one of them is tried on
    // the untouched base cut.
    EXPECT_EQ(project_state(), before);
  }
  // What the media allow is allowed.
  Value fits = call("add_transition", resolve(parse(R"({"from_clip_id":"@C","to_clip_id":"@H","duration_frames":24,"alignment":"start_at_cut"})")));
  // The other side of the last refusal: 24 frames is H's whole length, so the limit itself still
  // passes.
  EXPECT_FALSE(is_error(fits)) << text_of(fits);
}

}  // namespace

namespace {

// What a plug-in band shows is stored with it: an agent sets it, sees it, undoes and redoes
// it; a clip that is no band, or a value that does not read, is refused with nothing changed.
TEST_F(EditTools, APlugInBandsValuesAndKeyAreStoredWithIt) {
  // A plug-in band is a title clip whose text is "plugin:" followed by the plug-in's id; no media
  // file is involved.
  command({{"command", "add_clip"},
           {"track_id", track_ids.at("Titles")},
           {"name", "Look"},
           {"source", {{"source_kind", "title"}, {"text", "plugin:official.film_look"}}},
           {"start_frame", 0},
           {"duration_frames", 48},
           {"source_in_frame", 0},
           {"speed", 1.0}});
  const std::string band = clip_id("Look");
  // Gives back "absent" when the clip has no effect_json at all and "no band" when the clip itself
  // is missing, so neither can be mistaken for a stored null.
  const auto stored = [&]() -> Value {
    const Value state = project_state();  // held: the loop reads into it
    for (const auto& c : state["clips_by_timeline"][timeline])
      if (c["name"] == "Look") return c.contains("effect_json") ? c["effect_json"] : Value("absent");
    return Value("no band");
  };
  EXPECT_EQ(stored(), Value("absent"));
  const Value before = project_state();
  Value r = call("set_clip_effect",
                 {{"clip_id", band},
                  {"effect_json",
                   parse(R"({"values":{"grain":0.8},"key":{"color":[0,1,0],"tolerance":0.3,"softness":0.1,"spill":0.5}})")}});
  ASSERT_FALSE(is_error(r)) << text_of(r);
  // Compared as parsed values, so spacing and the order of members do not matter. What was not
  // set, such as other parameters of the plug-in, must not appear in it.
  EXPECT_EQ(stored(), parse(R"({"key":{"color":[0.0,1.0,0.0],"softness":0.1,"spill":0.5,"tolerance":0.3},"values":{"grain":0.8}})"));
  ASSERT_FALSE(is_error(call("undo_last", Value::object())));
  EXPECT_EQ(project_state(), before);
  ASSERT_TRUE(hub->redo_last().has_value());
  EXPECT_EQ(stored()["values"]["grain"], 0.8);

  struct Refusal {
    std::string clip;
    const char* effect;
    const char* error;
  };
  // One refusal for each way to go wrong: a media clip instead of a band, a parameter that is no
  // number, a key value above 1, and a member nobody knows, which is refused instead of being
  // dropped in silence.
  const Refusal refusals[] = {
      {clip_id("A"), R"({"values":{}})", "Clip 'A' is not a plug-in band"},
      {band, R"({"values":{"grain":"much"}})", "the value of \"grain\" must be a finite number"},
      {band, R"({"key":{"tolerance":2}})", "\"key.tolerance\" must be a number from 0 to 1"},
      {band, R"({"colour":[1,0,0]})", "unknown member \"colour\""},
  };
  for (const auto& refused : refusals) {
    SCOPED_TRACE(refused.effect);
    const Value was = project_state();
    Value result = call("set_clip_effect", {{"clip_id", refused.clip}, {"effect_json", parse(refused.effect)}});
    ASSERT_TRUE(is_error(result));
    EXPECT_NE(text_of(result).find(refused.error), std::string::npos) << text_of(result);
    EXPECT_EQ(project_state(), was);
  }
  // Null goes back to the plug-in's defaults and no key.
  ASSERT_FALSE(is_error(call("set_clip_effect", {{"clip_id", band}, {"effect_json", nullptr}})));
  // Null removes the member from the clip instead of being stored in it, so the band looks as it
  // did when it was added.
  EXPECT_EQ(stored(), Value("absent"));
}

// A clip switched off by an agent: the flag shows in the project state, the clip leaves what
// the timeline hands over (an EDL lists what is seen), one undo switches it back on, and a
// locked track or an unknown clip is refused with nothing changed.
TEST_F(EditTools, AClipSwitchedOffLeavesTheCutAndOneUndoBringsItBack) {
  const std::string b = clip_id("B");
  // The return type is deduced as a value, so the flag is copied out before the state it was read
  // from goes away.
  const auto enabled = [&](const std::string& name) {
    const Value state = project_state();  // held: the loop reads into it
    for (const auto& c : state["clips_by_timeline"][timeline])
      if (c["name"] == name) return c["enabled"];
    return Value("no clip");
  };
  // The clip was added without this flag, so being switched on is the default.
  EXPECT_EQ(enabled("B"), true);
  const Value before = project_state();
  Value r = call("set_clip_enabled", {{"clip_id", b}, {"enabled", false}});
  ASSERT_FALSE(is_error(r)) << text_of(r);
  EXPECT_EQ(parse(text_of(r))["summary"], "Disabled clip 'B'");
  EXPECT_EQ(enabled("B"), false);
  EXPECT_EQ(enabled("A"), true);
  // Exports anew on each call and reads the file at the path the tool answers. A file that cannot
  // be read gives empty text, in which B is missing too; the later check that does find B shows
  // that the export is really being read.
  const auto edl = [&] {
    const Value exported = parse(text_of(call("export_timeline", {{"format", "edl"}, {"path", "cut.edl"}})));
    return ov_core::sys::read_file(exported["files"][0].get<std::string>()).value_or("");
  };
  // The newline in the searched text ends the name, so a clip whose name merely begins with B
  // would not match.
  EXPECT_EQ(edl().find("FROM CLIP NAME: B\n"), std::string::npos) << edl();
  ASSERT_FALSE(is_error(call("undo_last", Value::object())));
  EXPECT_EQ(enabled("B"), true);
  EXPECT_EQ(project_state(), before);
  EXPECT_NE(edl().find("FROM CLIP NAME: B\n"), std::string::npos);

  command({{"command", "set_track_locked"}, {"track_id", track_ids.at("Video")}, {"locked", true}});
  // Taken after the lock, which is itself a change; the final comparison covers both refusals
  // below.
  const Value locked = project_state();
  r = call("set_clip_enabled", {{"clip_id", b}, {"enabled", false}});
  ASSERT_TRUE(is_error(r));
  // The whole text this time, including the prefix that marks a refused edit, as an agent reads
  // it.
  EXPECT_EQ(text_of(r), "Validation error: Track 'Video' is locked");
  EXPECT_TRUE(is_error(call("set_clip_enabled", {{"clip_id", "clip_nope"}, {"enabled", false}})));
  EXPECT_EQ(project_state(), locked);
}

}  // namespace
