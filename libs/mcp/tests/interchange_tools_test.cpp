// The timeline handed over and taken back in through tools/call: export_timeline in each format,
// import_timeline of what it wrote, and the files an import refuses, changing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "hub_fixture.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/mcp/server.hpp"

namespace ov_hub_test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Drives the tools as a client would, through tools/call, and compares what the store holds before
// and after. The tests build a timeline with make_cut, export and import it with call and answer,
// then compare timelines through seen or totals through counts. Setup commands run under the agent
// id "setup", tool calls under "editor-agent".
class InterchangeToolsTest : public HubTest {
 protected:
  // The base goes first, since dir and the project come from it. The footage folder lies beside
  // the project, so importing from it has to bring files in from outside.
  void SetUp() override {
    HubTest::SetUp();
    src = dir.path() / "footage";
    fs::create_directories(src);
  }

  // A refusal by a tool arrives as a normal result marked isError, not as a protocol error, so the
  // check on r.error holds for refused calls too. Callers that expect a refusal use this directly;
  // the others go through answer.
  Value call(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "editor-agent", Value(1), "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
  // The presence of the key decides, not its value, so a successful result is expected to leave
  // isError out.
  static bool is_error(const Value& result) { return result.contains("isError"); }
  // For calls that should succeed: the tool's text is itself JSON and is parsed here. Text that
  // does not parse gives a null Value.
  static Value answer(const Value& result) {
    EXPECT_FALSE(is_error(result)) << text_of(result);
    auto v = json::parse_value(text_of(result));
    return v ? *v : Value();
  }

  // A small file made by ffmpeg outside the project, as footage from a card would be.
  fs::path footage(const std::string& name, const std::vector<std::string>& args) {
    // The output path goes last because ffmpeg applies options to the file that follows them. With
    // -y an existing file is replaced without a prompt, and with the log level at error the bytes
    // shown on failure are the errors themselves.
    const fs::path path = src / name;
    sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back(path.string());
    auto r = sys::run(spec);
    EXPECT_TRUE(r.has_value() && r->success()) << (r ? r->stderr_bytes : r.error());
    return path;
  }

  // Returns the id in the command's answer. It is read even where the caller drops it, so a
  // command passed here must answer with a string id.
  std::string run(Command c) {
    auto r = hub->execute_agent_command("setup", std::move(c));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? r->data["id"].get<std::string>() : std::string();
  }

  // The cut every round trip carries: a shot with a grade, a 2x shot, a hold laid over the
  // first shot, a title, a voice on the dialogue track, a muted music track, two markers.
  void make_cut() {
    // Three seconds at 24 frames a second give 72 source frames. Shot A uses 5 to 29; Shot B takes
    // 12 timeline frames at double speed from 10, which is 24 source frames, 10 to 34. Both stay
    // inside the file.
    const fs::path shot = footage("shot.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=3", "-pix_fmt",
                                              "yuv420p"});
    const fs::path tone = footage("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"});
    const std::string shot_id = run(cmd::ImportMedia{shot.string(), MediaKind::Video, std::nullopt});
    const std::string tone_id = run(cmd::ImportMedia{tone.string(), MediaKind::Audio, std::nullopt});
    const auto& video = track_of_kind(TrackKind::Video);
    const std::string a = run(cmd::AddClip{video.id, "Shot A", clip_source::Media{ids::MediaId(shot_id)}, 0, 24, 5, 1.0});
    // Values that two decimals or fewer express exactly, so the grade can be compared as printed
    // text after a round trip.
    run(cmd::SetClipGrade{ids::ClipId(a), Value{{"exposure", 0.5}, {"saturation", 1.25}}});
    const std::string b = run(cmd::AddClip{video.id, "Shot B", clip_source::Media{ids::MediaId(shot_id)}, 24, 12, 10, 2.0});
    // Holds the picture at timeline frame 10 for 6 frames. Shot A starts at source frame 5, so the
    // held frame is 5 + 10 = 15, the number the Final Cut test looks for.
    run(cmd::FreezeFrame{ids::ClipId(a), 10, 6});
    // Levels, fades, flags, marks and a dissolve from A into B, written as the store keeps them.
    with_store([&](auto& s) {
      // The store answers with a result that holds an optional: the first star takes the result,
      // the second the record. The whole clip is read, changed and written back so its other
      // fields stay as they were.
      auto clip = **s.get_clip(ids::ClipId(a));
      clip.gain_db = -6.5;
      clip.fade_in_frames = 4;
      EXPECT_TRUE(s.update_clip(clip));
      auto track = **s.get_track(video.id);
      track.sync_lock = false;
      track.gain_db = 2.0;
      EXPECT_TRUE(s.update_track(track));
      // In at 6 and out at 30; the tests look for the text "6 30" in the copy.
      EXPECT_TRUE(s.set_timeline_marks(timeline.id, 6, 30));
      // Needs the ids of both clips, so it can be made only after Shot A and Shot B. They meet at
      // frame 24, where A ends and B begins.
      Transition t{ids::TransitionId::new_id(), video.id, ids::ClipId(a), ids::ClipId(b),
                   TransitionKind::CrossDissolve, TransitionAlignment::Center, 8, now_utc()};
      EXPECT_TRUE(s.insert_transition(t));
      return 0;
    });
    // The quotes inside the title have to survive escaping in the exported file.
    run(cmd::AddClip{track_of_kind(TrackKind::Titles).id, "Title", clip_source::Title{"Night \"Drive\""}, 0, 24, 0, 1.0});
    run(cmd::AddClip{track_of_kind(TrackKind::Dialogue).id, "Voice", clip_source::Media{ids::MediaId(tone_id)}, 4, 40,
                     12, 1.0});
    run(cmd::SetTrackMuted{track_of_kind(TrackKind::Music).id, true});
    // Red here and blue on the next marker, so a format that drops marker colours can be told from
    // one that keeps them.
    run(cmd::AddMarker{timeline.id, 5, "Sting", "#ff0000"});
    run(cmd::AddMarker{timeline.id, 30, "Cut here", "#4a9eff"});
  }

  // Totals that show whether an import left anything behind: records in the store, entries in the
  // history and files copied into the project. The defaulted comparison covers all four.
  struct Counts {
    size_t timelines = 0, media = 0, history = 0, imports = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  Counts counts() {
    Counts c;
    with_store([&](auto& s) {
      c.timelines = s.list_timelines()->size();
      c.media = s.list_media_newest_first()->size();
      c.history = s.list_history()->size();
      return 0;
    });
    // With an error code, a folder that does not exist yet counts as zero files instead of
    // throwing.
    std::error_code ec;
    for (auto it = fs::directory_iterator(root / "media" / "imports", ec); !ec && it != fs::directory_iterator(); ++it)
      ++c.imports;
    return c;
  }

  // A timeline as the tests compare it: tracks by order with their clips and the markers; a
  // media clip is told by its file's bytes.
  struct Seen {
    // Each entry is plain text without ids, because an imported timeline has new ids and could
    // otherwise never equal the one it came from. Tracks are referred to by position and clips by
    // name.
    std::vector<std::string> tracks;
    std::vector<std::string> clips;
    std::vector<std::string> markers;
    std::vector<std::string> transitions;
    // In and out frames as "6 30", with -1 standing for a mark that is not set.
    std::string marks;
  };
  // Reads the timeline in a fixed order: tracks fill index, clips fill names, and the transitions
  // then use both. Moving the transitions ahead of the clips would print empty clip names, since
  // looking up an unknown key in these maps adds an empty entry.
  Seen seen(const ids::TimelineId& id) {
    Seen out;
    with_store([&](auto& s) {
      auto ts = *s.list_tracks_for_timeline(id);
      std::map<std::string, size_t> index;
      std::map<std::string, std::string> names;
      for (size_t i = 0; i < ts.size(); ++i) {
        index[ts[i].id.str()] = i;
        out.tracks.push_back(fmt::format("{} {} muted {} sync {} locked {} gain {} solo {}", ts[i].name,
                                         json::enum_name(ts[i].kind), ts[i].muted, ts[i].sync_lock, ts[i].locked,
                                         ts[i].gain_db, ts[i].solo));
      }
      // Kept in a local before the loop: before C++23, a range-for over a dereferenced temporary
      // result would go on reading after that result is destroyed.
      const auto clips = *s.list_clips_for_timeline(id);
      for (const auto& c : clips) {
        std::string source;
        if (const auto* m = std::get_if<clip_source::Media>(&c.source)) {
          auto item = *s.get_media(m->media_id);
          // The copy's bytes, not its name: an import may rename a file whose name is taken.
          const std::string bytes = item ? sys::read_file(root / item->rel_path).value_or("") : "";
          // The hash is compared only between calls within one run of the program, which is all
          // std::hash promises to keep stable.
          source = item ? fmt::format("{} file of {} bytes #{}", json::enum_name(item->kind), bytes.size(),
                                      std::hash<std::string>{}(bytes))
                        : "missing";
        } else if (const auto* t = std::get_if<clip_source::Title>(&c.source)) {
          source = "title:" + t->text;
        }
        // Shot A, for example, begins "track N 'Shot A' 0+24 in 5 speed 1", where 0+24 is start
        // and length. Tests search for parts of this text, so a change to the wording here has to
        // be carried into them.
        out.clips.push_back(fmt::format("track {} '{}' {}+{} in {} speed {} grade {} gain {} fades {}/{} {}",
                                        index[c.track_id.str()], c.name, c.start_frame, c.duration_frames,
                                        c.source_in_frame, c.speed, c.grade_json ? json::print(*c.grade_json) : "none",
                                        c.gain_db, c.fade_in_frames, c.fade_out_frames, source));
        names[c.id.str()] = c.name;
      }
      const auto transitions = *s.list_transitions_for_timeline(id);
      for (const auto& t : transitions)
        out.transitions.push_back(fmt::format("track {} '{}' to '{}' {} {} {}", index[t.track_id.str()],
                                              names[t.from_clip_id.str()], names[t.to_clip_id.str()],
                                              json::enum_name(t.kind), json::enum_name(t.alignment), t.duration_frames));
      // Two stars again, so the timeline must exist; seen is not meant for an id that has been
      // undone.
      auto tl = **s.get_timeline(id);
      out.marks = fmt::format("{} {}", tl.mark_in.value_or(-1), tl.mark_out.value_or(-1));
      const auto markers = *s.list_markers(id);
      for (const auto& m : markers) out.markers.push_back(fmt::format("{} {} {}", m.frame, m.label, m.color));
      return 0;
    });
    // Clips that start together on different tracks come in the order they were made.
    std::sort(out.clips.begin(), out.clips.end());
    return out;
  }

  // Footage from outside the project; the bundle test deletes it to prove the import does not need
  // it.
  fs::path src;
};

TEST_F(InterchangeToolsTest, OtioExportedAndImportedBackIsTheSameTimeline) {
  make_cut();
  const Value exported = answer(call("export_timeline", {{"format", "otio"}, {"path", "handover/cut.otio"}}));
  ASSERT_EQ(exported["files"].size(), 1u);
  const fs::path file = exported["files"][0].get<std::string>();
  EXPECT_EQ(file, root / "handover" / "cut.otio");
  // OpenTimelineIO is the format expected to report nothing lost, which is why this test can
  // compare every part of the two timelines.
  EXPECT_TRUE(exported["loses"].empty());
  // Taken after the export, so that only the import lies between these totals and those read after
  // the undo.
  const Counts before = counts();

  const Value imported = answer(call("import_timeline", {{"path", file.string()}}));
  const ids::TimelineId copy(imported["timeline_id"].get<std::string>());
  // Shot A, Shot B, the hold, the title and the voice.
  EXPECT_EQ(imported["clips"], 5);
  EXPECT_EQ(imported["markers"], 2);
  const Seen a = seen(timeline.id);
  const Seen b = seen(copy);
  EXPECT_EQ(a.tracks, b.tracks);
  EXPECT_EQ(a.clips, b.clips);
  EXPECT_EQ(a.markers, b.markers);
  EXPECT_EQ(a.transitions, b.transitions);
  // Checked apart from the equality above, which two empty lists would also satisfy. The marks
  // below are spelled out for the same reason, since two unset pairs would match as well.
  EXPECT_EQ(b.transitions.size(), 1u);
  EXPECT_EQ(a.marks, b.marks);
  EXPECT_EQ(b.marks, "6 30");
  // The new timeline's rate and size are the old one's.
  with_store([&](auto& s) {
    // The import is the newest timeline, and back() relies on the list ending with it.
    auto tls = *s.list_timelines();
    EXPECT_EQ(tls.back().fps_num, timeline.fps_num);
    EXPECT_EQ(tls.back().fps_den, timeline.fps_den);
    EXPECT_EQ(tls.back().width, timeline.width);
    EXPECT_EQ(tls.back().name, timeline.name);
    return 0;
  });

  // One undo takes the whole import back, as one agent task.
  const Value undone = answer(call("undo_last", Value::object()));
  // A single undo has to revert more than ten history entries, so the import must be grouped as
  // one task and not undone a command at a time.
  EXPECT_GT(undone["reverted_entries"].get<uint64_t>(), 10u);
  const Counts after = counts();
  // Timelines and bin items must return to their earlier totals; history and copied files are not
  // compared here.
  EXPECT_EQ(after.timelines, before.timelines);
  EXPECT_EQ(after.media, before.media);
}

// The import is made of the engine's own commands: undone and redone, the timeline comes back
// whole, with its levels, fades, flags, marks and transitions, and a locked track still locked.
TEST_F(InterchangeToolsTest, AnImportUndoneAndRedoneComesBackWhole) {
  make_cut();
  run(cmd::SetTrackSolo{track_of_kind(TrackKind::Dialogue).id, true});
  // Locked after make_cut has put the title on it, so the export meets a locked track that already
  // holds a clip.
  run(cmd::SetTrackLocked{track_of_kind(TrackKind::Titles).id, true});
  const Value exported = answer(call("export_timeline", {{"format", "otio"}, {"path", "handover/cut.otio"}}));
  const Value imported = answer(call("import_timeline", {{"path", exported["files"][0].get<std::string>()}}));
  const ids::TimelineId copy(imported["timeline_id"].get<std::string>());
  const Seen a = seen(timeline.id);
  // Checked before the undo, so a difference in solo, lock or mute is traced to the import itself
  // and not to the redo.
  ASSERT_EQ(seen(copy).tracks, a.tracks);

  answer(call("undo_last", Value::object()));
  // The lookup itself succeeds but holds no timeline: has_value is asked of the optional inside
  // the result.
  EXPECT_EQ(with_store([&](auto& s) { return s.get_timeline(copy)->has_value(); }), false);
  // Redone through the hub directly. The copy is then read under the id it had before the undo, so
  // the redo has to restore the same ids and not create new ones.
  auto redone = hub->redo_last();
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  const Seen b = seen(copy);
  EXPECT_EQ(b.tracks, a.tracks);
  EXPECT_EQ(b.clips, a.clips);
  EXPECT_EQ(b.transitions, a.transitions);
  EXPECT_EQ(b.transitions.size(), 1u);
  EXPECT_EQ(b.marks, "6 30");
  EXPECT_EQ(b.markers, a.markers);
  // Names the expected levels outright, so they cannot be missing from both sides unnoticed. The
  // closing quote after Shot A keeps the hold, 'Shot A (Freeze)', from matching.
  EXPECT_TRUE(std::ranges::any_of(b.clips, [](const std::string& c) {
    return c.find("'Shot A' 0+24") != std::string::npos && c.find("gain -6.5 fades 4/0") != std::string::npos;
  }));
}

TEST_F(InterchangeToolsTest, OtiozCarriesTheMediaInside) {
  make_cut();
  const Value exported = answer(call("export_timeline", {{"format", "otioz"}}));
  const fs::path bundle = exported["files"][0].get<std::string>();
  // Without a path the file goes into the project's exports folder, named after the timeline "Main
  // Cut" with the space turned into an underscore.
  EXPECT_EQ(bundle, root / "exports" / "Main_Cut.otioz");
  // Moved to another machine: the bundle alone, the footage gone.
  const fs::path moved = dir.path() / "elsewhere" / "handover.otioz";
  // The bundle is copied out of the project and the original footage deleted, so the import cannot
  // fall back on the paths the clips were first brought in from.
  fs::create_directories(moved.parent_path());
  fs::copy_file(bundle, moved);
  fs::remove_all(src);

  const Value imported = answer(call("import_timeline", {{"path", moved.string()}}));
  // The clip text includes size and hash of each media file, so equality here means the same bytes
  // came back, not just the same names.
  const Seen a = seen(timeline.id);
  const Seen b = seen(ids::TimelineId(imported["timeline_id"].get<std::string>()));
  EXPECT_EQ(a.clips, b.clips);
  EXPECT_EQ(a.markers, b.markers);
  // The bundle's unpacked folder is gone again.
  for (auto& e : fs::directory_iterator(root / "media" / "cache"))
    EXPECT_EQ(e.path().filename().string().rfind(".bundle", 0), std::string::npos) << e.path();
}

TEST_F(InterchangeToolsTest, Fcp7XmlKeepsPlacesSpeedsAndMarkers) {
  make_cut();
  const Value exported = answer(call("export_timeline", {{"format", "fcp7_xml"}, {"path", "cut.xml"}}));
  // This format can't carry everything in the cut, and the export must say so rather than drop it
  // silently.
  EXPECT_FALSE(exported["loses"].empty());
  const Value imported = answer(call("import_timeline", {{"path", (root / "cut.xml").string()}}));
  const Seen b = seen(ids::TimelineId(imported["timeline_id"].get<std::string>()));
  // Picture and sound tracks of media; the title and the grade are not carried.
  ASSERT_EQ(b.clips.size(), 4u);
  // The order is that of sorted text. On the same track the hold comes before Shot A because the
  // space after "Shot A" (0x20) sorts before the closing quote (0x27). Its source frame is 15,
  // from 5 + 10, and speed 0 marks it as a hold.
  EXPECT_NE(b.clips[0].find("'Shot A (Freeze)' 10+6 in 15 speed 0 grade none"), std::string::npos) << b.clips[0];
  EXPECT_NE(b.clips[1].find("'Shot A' 0+24 in 5 speed 1 grade none"), std::string::npos) << b.clips[1];
  EXPECT_NE(b.clips[2].find("'Shot B' 24+12 in 10 speed 2"), std::string::npos) << b.clips[2];
  EXPECT_NE(b.clips[3].find("'Voice' 4+40 in 12 speed 1"), std::string::npos) << b.clips[3];
  // Frames and labels survive but the colour does not: Sting was #ff0000 and comes back as #4a9eff
  // like the other marker.
  EXPECT_EQ(b.markers, (std::vector<std::string>{"5 Sting #4a9eff", "30 Cut here #4a9eff"}));
}

TEST_F(InterchangeToolsTest, EdlWritesOnePerPictureTrackAndOneForSound) {
  make_cut();
  const Value exported = answer(call("export_timeline", {{"format", "edl"}, {"path", "cut.edl"}}));
  // The requested name serves as a stem: cut.edl becomes cut_V1.edl for the picture track and
  // cut_A.edl for sound, and cut.edl is not among the files listed.
  ASSERT_EQ(exported["files"].size(), 2u);
  EXPECT_EQ(exported["files"][0], (root / "cut_V1.edl").string());
  EXPECT_EQ(exported["files"][1], (root / "cut_A.edl").string());
  const std::string v1 = sys::read_file(root / "cut_V1.edl").value_or("");
  // The first event lasts 10 frames and not Shot A's full 24, because the hold covers it from
  // frame 10. Source runs from 5 to 15, and the record side starts at one hour, so timeline frame
  // 0 is 01:00:00:00.
  EXPECT_NE(v1.find("001  SHOT     V     C        00:00:00:05 00:00:00:15 01:00:00:00 01:00:00:10\n"
                    "* FROM CLIP NAME: Shot A"),
            std::string::npos)
      << v1;
}

TEST_F(InterchangeToolsTest, ImportRefusalsSayWhatAndChangeNothing) {
  make_cut();
  // One good export is the base of several bad files below, so each differs from a file that
  // imports by just the damage under test.
  const fs::path good = answer(call("export_timeline", {{"format", "otio"}}))["files"][0].get<std::string>();
  const std::string text = sys::read_file(good).value_or("");
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is returned.
  auto variant = [&](std::string name, std::string body) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << body;
    return p;
  };
  // Changes the first match only. Without a third argument it starts from the good export; passing
  // an earlier result applies two changes in turn. The check on the match keeps a variant from
  // turning out unchanged, and so valid, if the export's wording moves.
  auto replaced = [&](std::string from, std::string to, std::string t = {}) {
    if (t.empty()) t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    fs::path file;
    std::string says;
  };
  // Each case pairs a file with a part of the message it must produce. They cover absent media,
  // text cut in half, an unknown schema, a rate that can't be held, a file that is not there, an
  // empty EDL, an unsupported extension and a sequence with too little in it.
  const Case cases[] = {
      {variant("missing.otio", replaced("imports/shot.mp4", "imports/gone.mp4")),
       "missing media file file://" + (root / "media" / "imports" / "gone.mp4").string() +
           " (clip 'Shot A' on track 'Video')"},
      {variant("broken.otio", text.substr(0, text.size() / 2)), "the file is not JSON"},
      {variant("schema.otio", replaced("\"Gap.1\"", "\"Filler.9\"")), "unknown schema Filler.9 in track 'Dialogue'"},
      // Without its own rate in the metadata, the timeline takes its start time's.
      {variant("rate.otio", replaced("\"rate\": 24.0", "\"rate\": 23.5", replaced("\"fps_num\"", "\"fps_n\""))),
       "the timeline's rate of 23.5 frames a second can't be held"},
      {dir.path() / "not_there.otio", "the file was not found"},
      {variant("cut.edl", "TITLE: x\n"), "the file holds no EDL events"},
      {variant("cut.aaf", "x"), "only OpenTimelineIO (.otio, .otioz), CMX 3600 EDL (.edl) and Final Cut Pro 7 XML (.xml)"},
      {variant("bad.xml", "<xmeml version=\"5\"><sequence><name>x</name></sequence></xmeml>"), "can't be held"},
  };
  // One baseline serves all the cases: as no refusal may change anything, the totals must be the
  // same after each of them, copied files and history included.
  const Counts before = counts();
  for (const auto& c : cases) {
    const Value r = call("import_timeline", {{"path", c.file.string()}});
    ASSERT_TRUE(is_error(r)) << c.file;
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // message begins with the text.
    EXPECT_EQ(text_of(r).rfind("Cannot import " + c.file.filename().string() + ": ", 0), 0u) << text_of(r);
    EXPECT_NE(text_of(r).find(c.says), std::string::npos) << text_of(r);
    EXPECT_EQ(counts(), before) << c.file;
  }
}

TEST_F(InterchangeToolsTest, ExportRefusesUnknownFormatsAndPathsOutsideTheProject) {
  EXPECT_EQ(text_of(call("export_timeline", {{"format", "aaf"}})), "Unknown format 'aaf': use otio, otioz, edl or fcp7_xml");
  const Value r = call("export_timeline", {{"format", "otio"}, {"path", "../outside.otio"}});
  ASSERT_TRUE(is_error(r));
  // Only the beginning is fixed, so the reason after the path may be reworded without breaking the
  // test.
  EXPECT_EQ(text_of(r).rfind("Invalid path '../outside.otio'", 0), 0u) << text_of(r);
  // The place "../outside.otio" would reach from the project root; the refusal has to come before
  // anything is written.
  EXPECT_FALSE(fs::exists(dir.path() / "outside.otio"));
  EXPECT_EQ(text_of(call("export_timeline", {{"format", "otio"}, {"timeline_id", "tl_nope"}})), "Timeline tl_nope not found");
}

// EDLs as other tools write them, their sources already in the bin: each event plays the bin
// item of its own clip name, and the import needs no edit before it to know the files' lengths.
class EdlIntoTheBinTest : public InterchangeToolsTest {
 protected:
  // Files of three seconds imported into the bin, each its own picture, and never used.
  void bin_files(const std::vector<std::string>& names) {
    // Different patterns give the files different pictures, so they can't be taken for copies of
    // one another. The choice repeats after four names, and the tests here ask for three at most.
    const char* sources[] = {"testsrc", "smptebars", "rgbtestsrc", "testsrc2"};
    for (size_t i = 0; i < names.size(); ++i)
      run(cmd::ImportMedia{footage(names[i] + ".mp4", {"-f", "lavfi", "-i",
                                                       fmt::format("{}=size=64x36:rate=24:duration=3", sources[i % 4]),
                                                       "-pix_fmt", "yuv420p"})
                               .string(),
                           MediaKind::Video, std::nullopt});
  }
  fs::path edl(const std::string& text) {
    // The name is the same each time, so a second call in one test replaces the first file. The
    // EDL lies in dir, where a source file named without a folder can be placed beside it.
    const fs::path p = dir.path() / "from_avid.edl";
    std::ofstream(p) << text;
    return p;
  }
  // Each clip of the timeline: its name and the name of the bin item's file it plays.
  std::vector<std::string> played(const Value& imported) {
    // Unlike seen, this keeps the order in which the store lists the clips, and it names the file
    // behind each clip, which seen leaves out.
    const ids::TimelineId id(imported["timeline_id"].get<std::string>());
    std::vector<std::string> out;
    with_store([&](auto& s) {
      const auto clips = *s.list_clips_for_timeline(id);
      for (const auto& c : clips) {
        const auto* m = std::get_if<clip_source::Media>(&c.source);
        // A clip that is not media, or whose bin item is gone, ends up as "nothing" instead of
        // stopping the test.
        auto item = m ? *s.get_media(m->media_id) : std::nullopt;
        out.push_back(fmt::format("{} {}+{} plays {}", c.name, c.start_frame, c.duration_frames,
                                  item ? fs::path(item->rel_path).filename().string() : "nothing"));
      }
      return 0;
    });
    return out;
  }
};

TEST_F(EdlIntoTheBinTest, EventsOnOneReelEachPlayTheirOwnClip) {
  bin_files({"Z678_2A", "Z678_3B", "Z678_4C"});
  // Counted after the three files are in the bin, so any growth would come from the import.
  const size_t media_before = counts().media;
  // One reel for all three, as Avid writes a roll and Premiere writes AX for every event.
  const fs::path file = edl(
      "TITLE: One reel\nFCM: NON-DROP FRAME\n\n"
      "001  678_ALL  V     C        00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
      "* FROM CLIP NAME:  Z678_2A\n\n"
      "002  678_ALL  V     C        00:00:00:12 00:00:01:12 01:00:01:00 01:00:02:00\n"
      "* FROM CLIP NAME:  Z678_3B.mp4\n\n"
      "003  678_ALL  V     C        00:00:01:00 00:00:02:00 01:00:02:00 01:00:03:00\n"
      "* FROM CLIP NAME:  Z678_4C\n");
  // The rate is passed along because an EDL writes frame numbers but not how many make a second;
  // the FCM line tells just drop from non-drop.
  const Value imported = answer(call("import_timeline", {{"path", file.string()}, {"rate", 24}}));
  // The reel is the same for all three events, so the clip name alone picks the file, with or
  // without its extension. Record times count from 01:00:00:00, which puts the events at frames 0,
  // 24 and 48.
  EXPECT_EQ(played(imported), (std::vector<std::string>{"Z678_2A 0+24 plays Z678_2A.mp4",
                                                        "Z678_3B.mp4 24+24 plays Z678_3B.mp4",
                                                        "Z678_4C 48+24 plays Z678_4C.mp4"}));
  // The events use items already in the bin, so the import reports no new media and the total
  // stays put.
  EXPECT_EQ(imported["media"], 0);
  EXPECT_EQ(counts().media, media_before);
}

TEST_F(EdlIntoTheBinTest, ADissolveBetweenBinFilesNeverUsedComesInOnTheFirstTry) {
  bin_files({"shot_1", "shot_2"});
  const fs::path file = edl(
      "TITLE: Dissolve\nFCM: NON-DROP FRAME\n\n"
      "001  A001     V     C        00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
      "* FROM CLIP NAME: shot_1\n\n"
      "002  A001     V     C        00:00:01:00 00:00:01:00 01:00:01:00 01:00:01:00\n"
      "002  A001     V     D    012 00:00:00:00 00:00:01:12 01:00:01:00 01:00:02:12\n"
      "* FROM CLIP NAME: shot_1\n"
      "* TO CLIP NAME: shot_2\n");
  // Kept as the raw result first, so a refusal stops the test with the tool's message before
  // anything is read from it.
  const Value r = call("import_timeline", {{"path", file.string()}, {"rate", 24}});
  ASSERT_FALSE(is_error(r)) << text_of(r);
  const Value imported = answer(r);
  EXPECT_EQ(imported["transitions"], 1);
  // The EDL starts the 12-frame dissolve at record frame 24, while the timeline centres it on a
  // cut. The cut therefore falls at 24 + 6 = 30: shot_1 grows from 24 to 30 frames, and shot_2
  // runs from 30 to the event's end at 60.
  EXPECT_EQ(played(imported),
            (std::vector<std::string>{"shot_1 0+30 plays shot_1.mp4", "shot_2 30+30 plays shot_2.mp4"}));
  const Seen seen_now = seen(ids::TimelineId(imported["timeline_id"].get<std::string>()));
  EXPECT_EQ(seen_now.transitions, (std::vector<std::string>{"track 0 'shot_1' to 'shot_2' cross_dissolve center 12"}));

  // The lengths were read, not passed over: a dissolve longer than the files allow is refused.
  const Value too_long = call(
      "import_timeline",
      {{"path", edl("001  A001     V     C        00:00:00:00 00:00:02:00 01:00:00:00 01:00:02:00\n"
                    "* FROM CLIP NAME: shot_1\n\n"
                    "002  A001     V     C        00:00:02:00 00:00:02:00 01:00:02:00 01:00:02:00\n"
                    "002  A001     V     D    036 00:00:00:00 00:00:02:00 01:00:02:00 01:00:04:00\n"
                    "* FROM CLIP NAME: shot_1\n* TO CLIP NAME: shot_2\n")
                    .string()},
       {"rate", 24}});
  // The first shot plays source frames 0 to 48 and the 36-frame dissolve would need it to go on to
  // 84, but the file holds 72. The refusal can only come from knowing that length.
  ASSERT_TRUE(is_error(too_long));
  EXPECT_NE(text_of(too_long).find("allow a transition of at most"), std::string::npos) << text_of(too_long);
}

// Events of one file under several clip names that are not in the bin bring the file in once.
TEST_F(EdlIntoTheBinTest, OneFileNamedByTwoClipsComesIntoTheBinOnce) {
  footage("roll.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=3", "-pix_fmt", "yuv420p"});
  // Placed beside the EDL and not imported, so the import has to find it through the SOURCE FILE
  // line.
  fs::copy_file(src / "roll.mp4", dir.path() / "roll.mp4");
  const size_t media_before = counts().media;
  const Value imported = answer(call(
      "import_timeline",
      {{"path", edl("001  ROLL     V     C        00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                    "* FROM CLIP NAME: Take one\n* SOURCE FILE: roll.mp4\n\n"
                    "002  ROLL     V     C        00:00:01:00 00:00:02:00 01:00:01:00 01:00:02:00\n"
                    "* FROM CLIP NAME: Take two\n* SOURCE FILE: roll.mp4\n")
                    .string()},
       {"rate", 24}}));
  // Both events name roll.mp4, so one new bin item must serve the two clips, each under its own
  // clip name.
  EXPECT_EQ(imported["media"], 1);
  EXPECT_EQ(counts().media, media_before + 1);
  EXPECT_EQ(played(imported),
            (std::vector<std::string>{"Take one 0+24 plays roll.mp4", "Take two 24+24 plays roll.mp4"}));
}

// Locators keep their colour word and their text, and the EDL written from the timeline says
// the same words.
TEST_F(EdlIntoTheBinTest, LocatorsKeepTheirColoursThroughImportAndExport) {
  bin_files({"shot_1"});
  // The locators vary in letter case and spacing, so the import has to read the colour word
  // whatever its case and trim the gap before the text.
  const Value imported = answer(call(
      "import_timeline",
      {{"path", edl("001  A001     V     C        00:00:00:00 00:00:03:00 01:00:00:00 01:00:03:00\n"
                    "* FROM CLIP NAME: shot_1\n"
                    "* LOC: 01:00:00:14 PINK     ANIM FIX NEEDED\n"
                    "* LOC: 01:00:01:02 orange   sky too flat\n"
                    "* LOC: 01:00:02:20 PURPLE   hold for VFX\n")
                    .string()},
       {"rate", 24}}));
  const ids::TimelineId id(imported["timeline_id"].get<std::string>());
  // Record time becomes a frame from the start hour: 01:00:00:14 is 14, 01:00:01:02 is 24 + 2 = 26
  // and 01:00:02:20 is 48 + 20 = 68. The colour words turn into the hex values CSS gives those
  // names.
  EXPECT_EQ(seen(id).markers, (std::vector<std::string>{"14 ANIM FIX NEEDED #ffc0cb", "26 sky too flat #ffa500",
                                                         "68 hold for VFX #800080"}));
  // The imported timeline is named by id, as it is not the one the fixture made.
  const Value exported =
      answer(call("export_timeline", {{"format", "edl"}, {"path", "back.edl"}, {"timeline_id", id.str()}}));
  // The path is taken from the answer because the exporter adds the track to the requested name.
  const std::string v1 = sys::read_file(exported["files"][0].get<std::string>()).value_or("");
  // The way back turns the hex values into colour words again, in capitals and padded to eight
  // characters, so the "orange" read in lower case is written as "ORANGE" and two spaces.
  EXPECT_NE(v1.find("* SOURCE FILE: shot_1.mp4\n"
                    "* LOC: 01:00:00:14 PINK    ANIM FIX NEEDED\n"
                    "* LOC: 01:00:01:02 ORANGE  sky too flat\n"
                    "* LOC: 01:00:02:20 PURPLE  hold for VFX\n"),
            std::string::npos)
      << v1;
}

}  // namespace
}  // namespace ov_hub_test
