// The tools an agent is offered, with the descriptions it reads to choose among them.
#include <array>
#include <initializer_list>
#include <string_view>

#include "ov/mcp/server.hpp"

namespace ov_mcp::server {

namespace {

// Publishes the tools as JSON: a fixed table of specs, each with a name, a description, its
// arguments and the names of the required ones, becomes one object per tool with a JSON schema for
// its input. tool_definitions walks the table that catalogue returns and hands each row to
// definition, which copies the texts into the Value it gives back. The table is built once and
// only read after that, so callers have no order to keep. Nothing here runs a tool or checks a
// call against its schema; a row only tells the agent what to send.
struct Arg {
  // Becomes the key under `properties`. Two arguments of one tool with the same name would leave a
  // single property, the later one's, since definition assigns by key.
  std::string_view name;
  // Written out as it stands, so a misspelt type would compile and reach the agent. It is nearly
  // all the schema says of an argument: an array such as `track_ids` goes out without an element
  // type, and a choice such as ripple_trim's `edge` without its two values, start and end. What
  // the type cannot say belongs in the tool's description.
  std::string_view type;  // JSON schema type
};

// One row of the table. It has to stay an aggregate, because the two lists do not own their
// elements: the braces in the initializer of `tools` tie the arrays behind them to the life of
// that static object. With a constructor taking the lists, or rows copied from a temporary into a
// vector, those arrays could be gone by the time definition reads them. The string views point at
// literals, which live as long as the program.
struct ToolSpec {
  // Identifies the tool in the published list. Uniqueness is not checked: two rows of one name
  // would both be published. definition also compares it with "execute_command" to single out one
  // argument.
  std::string_view name;
  // Carries what the schema leaves out: units, ranges, defaults and when the tool refuses.
  // set_clip_gain's `gain_db`, for one, has the bare type `number` in its schema, and its range of
  // -60 to +24 dB is told only in this text.
  std::string_view description;
  // Empty for a tool that takes nothing, such as undo_last, which still gets a schema, with no
  // properties in it.
  std::initializer_list<Arg> args;
  // Names out of `args` that a call has to carry; the rest are optional. Nothing ties the two
  // lists together: a name missing from `args` compiles and would demand a property the schema
  // does not describe, so renaming an argument means changing it in both lists.
  std::initializer_list<std::string_view> required;
};

// Goes out as the description of execute_command's `payload`, whose type, a bare `object`, does
// not tell its form. The example does: the `command` tag names the command, and the command's
// fields stand beside the tag, not in an object of their own. Without the C++ escapes it reads
// {"command":"create_timeline","name":"VFX Shot 1"}.
constexpr std::string_view kPayloadDescription =
    "Tagged Command JSON (e.g. {\"command\":\"create_timeline\",\"name\":\"VFX Shot 1\"})";

// The GPU interface the picture engine runs on, named in the export tool's description.
#define OV_GPU_INTERFACE_NAME "webgpu"

// What every editing tool refuses, said once in each description: agents read one tool at a time.
#define OV_EDIT_REFUSALS                                                                                         \
  " Refused with nothing changed when clips would overlap on a track, a clip would run past its media, or a " \
  "locked track would have to change."
// Shared by the tools that shift later clips: ripple_trim, ripple_delete, close_gap, insert_edit
// and extract. It has to be a macro, because the compiler joins only literals that stand next to
// each other; a string_view could not be spliced into a description. It opens with a space and
// ends with a full stop, so it can follow a finished sentence, and text placed after it needs a
// leading space of its own, as OV_EDIT_REFUSALS has. Agents plan by this wording, so a change in
// how ripples treat sync lock or locked tracks has to be made here too.
#define OV_SYNC_RULE                                                                                              \
  " Tracks with sync lock on that hold clips (and the markers) follow the ripple so the cut stays in sync; a "  \
  "locked track never moves."

// The whole table, in the order agents receive it. The size is part of the type: a row beyond 49
// does not compile, but a row too few does, and the array then ends in an empty spec that
// tool_definitions would publish as a tool with no name. Adding or removing a row therefore means
// changing 49 both here and on the static below. A row gives its name, description, arguments and
// required names in that order, as the members of ToolSpec are filled by position.
const std::array<ToolSpec, 49>& catalogue() {
  // Static for two reasons: callers get a reference to it, and the lists inside each row point at
  // arrays that live just as long as it does. It is initialised once, even when several threads
  // make the first call together. The doubled braces are std::array's own and those of the plain
  // array inside it; each row is one more pair. A {} within a row is an empty list, as in
  // get_project_state, which takes nothing and requires nothing.
  static const std::array<ToolSpec, 49> tools{{
      {"execute_command",
       "Run any Orvane core command (timelines, containers, unified GPU/AI graph nodes, media imports, async jobs, "
       "review notes). Pass an optional undo_batch_id to group a multi-step agent task into one Ctrl+Z undo step.",
       {{"undo_batch_id", "string"}, {"payload", "object"}},
       {"payload"}},
      {"get_project_state",
       "Read the current project state: metadata, timelines, containers, unified VFX/AI graph nodes & edges, Bin "
       "media, async jobs, and connected agents.",
       {},
       {}},
      {"undo_last", "Undo the latest active undo batch (one whole agent task or human action).", {}, {}},
      {"revert_history_entry",
       "Selectively revert a specific History entry without losing subsequent work.",
       {{"entry_id", "string"}},
       {"entry_id"}},
      {"get_downstream_nodes",
       "List all downstream nodes reachable from a given node (for Canvas highlight and Ripple).",
       {{"node_id", "string"}},
       {"node_id"}},
      {"list_recipes",
       "List active official and user recipes (titles and one-line triggers). User recipes override official ones.",
       {},
       {}},
      {"read_recipe", "Read the full plain-text how-to instructions for a recipe.", {{"id", "string"}}, {"id"}},
      {"save_recipe",
       "Save a user recipe ('Save that as a recipe') into the project's recipes folder.",
       {{"id", "string"}, {"title", "string"}, {"when_to_use", "string"}, {"body", "string"}},
       {"id", "title", "when_to_use", "body"}},
      {"export_cut",
       "Render the timeline headlessly through the unified " OV_GPU_INTERFACE_NAME
       " picture engine to a real .mp4 file inside the project folder so the harness can watch and hear it "
       "directly (R7, R8, R16). To deliver a master, give a preset (\"H.264 MP4\": libx264 CRF 18 with AAC "
       "320k; \"HEVC MP4\"; \"ProRes 422 HQ MOV\", \"DNxHR HQ MOV\" and the 10-bit \"DNxHR HQX MOV\" with 24-bit PCM sound; untouched pictures keep their code values and bit depth, and the file declares the colour of its first video), a range "
       "(\"whole_cut\", or \"in_out\" for the timeline's In to Out marks; without one, the first max_frames "
       "frames, 240 unless given) and a loudness (\"off\", \"ebu_r128\" for -23 LUFS, \"streaming\" for "
       "-14 LUFS, both with the true peak at most -1 dBTP). The answer says where the file went and how loud it "
       "measured. With farm \"slurm\" the master is rendered on a render farm in segments (segments, 8 unless "
       "given, or segment_seconds; partition; job_folder inside the project, on storage every node sees) and the "
       "answer comes at once with a delivery_id that farm_delivery_state reads.",
       {{"timeline_id", "string"},
        {"max_frames", "integer"},
        {"width", "integer"},
        {"height", "integer"},
        {"preset", "string"},
        {"range", "string"},
        {"loudness", "string"},
        {"farm", "string"},
        {"segments", "integer"},
        {"segment_seconds", "number"},
        {"partition", "string"},
        {"job_folder", "string"}},
       {}},
      {"render_frame_sheet",
       "Render a contact-sheet PNG grid of timeline frames for quick visual inspection by any harness.",
       {{"timeline_id", "string"}, {"samples", "integer"}},
       {}},
      {"list_plugins",
       "Discover installed official GPU picture packs (Film Look, Lens, Retro Video) and private user pixel effects "
       "with their parameter schemas and presets (R12, R24, R50).",
       {},
       {}},
      {"create_private_effect",
       "Author a sandboxed private pixel-only WGSL effect for the user's own use in this project (R50).",
       {{"id", "string"},
        {"name", "string"},
        {"description", "string"},
        {"wgsl_source", "string"},
        {"params", "array"}},
       {"id", "name", "wgsl_source"}},
      {"scene_3d_check_facts",
       "Run fact-only 3D staging checks (floor contact, real sizes, camera-wall collision \u2014 R55). Reports facts "
       "without auto-fixing.",
       {{"time_secs", "number"}},
       {}},
      {"scene_3d_spatial_command",
       "Execute a spatial intent command (place_on_floor, place_on_surface, frame_subject) so the engine solves "
       "exact metric coordinates.",
       {{"action", "string"},
        {"object_id", "string"},
        {"surface_id", "string"},
        {"subject_id", "string"},
        {"focal_length_mm", "number"},
        {"distance_m", "number"},
        {"time_secs", "number"}},
       {"action"}},
      {"scene_3d_render_view",
       "Render the 3D scene headlessly on GPU in pbr, clay, depth, matte, or blueprint mode (or top_down plan) and "
       "return the PNG file path for inspection.",
       {{"time_secs", "number"}, {"mode", "string"}, {"top_down", "boolean"}, {"width", "integer"}, {"height", "integer"}},
       {}},
      {"list_providers",
       "Ask 'what can I use?' \u2014 lists built-in (FAL, Sunra, ElevenLabs, Google), custom, and local (ComfyUI) "
       "provider packs and whether keys are configured in the system keyring (never returns actual keys).",
       {},
       {}},
      {"discover_models",
       "Fetch live models, categories, and rules directly from a provider's API (zero hardcoded model names \u2014 "
       "R9).",
       {{"provider_id", "string"}, {"query", "string"}},
       {"provider_id"}},
      {"submit_generation_job",
       "Submit a 100% async generation job (returns JobId immediately). Enforces per-project budget, no-silent-swap "
       "schema check, 3D previs_seen gate (R55), and 'Review before sending' switch (R56).",
       {{"provider_id", "string"},
        {"model_id", "string"},
        {"prompt", "string"},
        {"inputs", "object"},
        {"quoted_cost_usd", "number"},
        {"driven_by_3d", "boolean"},
        {"promote_from_preview_ref", "string"}},
       {"provider_id", "model_id", "quoted_cost_usd"}},
      // ---- Levels, fades, flags, marks and transitions; each is also a command of execute_command ----
      {"set_clip_gain",
       "Set a clip's level in dB, -60 (silent) to +24; 0 leaves it as recorded. One undoable step.",
       {{"clip_id", "string"}, {"gain_db", "number"}, {"undo_batch_id", "string"}},
       {"clip_id", "gain_db"}},
      {"set_clip_fades",
       "Set a clip's fade in and/or fade out, in timeline frames (omit one to keep it). A picture fades from black "
       "or what lies below, a sound on an equal-power curve. Refused when the two fades together are longer than "
       "the clip.",
       {{"clip_id", "string"}, {"fade_in_frames", "integer"}, {"fade_out_frames", "integer"}, {"undo_batch_id", "string"}},
       {"clip_id"}},
      {"set_track_gain",
       "Set a track's level in dB, -60 (silent) to +24, added to each of its clips' own.",
       {{"track_id", "string"}, {"gain_db", "number"}, {"undo_batch_id", "string"}},
       {"track_id", "gain_db"}},
      {"set_track_solo",
       "Solo or unsolo a track. While any track is soloed the preview plays only soloed tracks; exports ignore "
       "solo (mute still silences a track everywhere).",
       {{"track_id", "string"}, {"solo", "boolean"}, {"undo_batch_id", "string"}},
       {"track_id", "solo"}},
      {"set_track_sync_lock",
       "Turn a track's sync lock on (the default) or off. With it on, the track's clips move along when an edit "
       "elsewhere ripples the cut, so picture and sound stay in sync; off, the track stays put.",
       {{"track_id", "string"}, {"sync_lock", "boolean"}, {"undo_batch_id", "string"}},
       {"track_id", "sync_lock"}},
      {"set_track_locked",
       "Lock or unlock a track. No edit changes a locked track's clips (edits that would are refused), and ripples "
       "elsewhere leave it where it is.",
       {{"track_id", "string"}, {"locked", "boolean"}, {"undo_batch_id", "string"}},
       {"track_id", "locked"}},
      {"set_timeline_marks",
       "Set a timeline's In and Out marks, in frames: the marked stretch runs from In up to, not including, Out. "
       "An omitted mark is cleared (omit both to clear them). Insert and overwrite go in at the In mark; lift and "
       "extract remove the marked stretch. Refused when Out is not after In.",
       {{"timeline_id", "string"}, {"mark_in", "integer"}, {"mark_out", "integer"}, {"undo_batch_id", "string"}},
       {"timeline_id"}},
      {"add_transition",
       "Add a transition at the cut between two adjacent clips of one track: from_clip_id ends where to_clip_id "
       "starts. kind: cross_dissolve or dip_to_black on picture tracks (default cross_dissolve), equal_power or "
       "constant_gain on sound tracks (default equal_power); duration_frames defaults to one second; alignment "
       "center (default), start_at_cut (over the incoming clip) or end_at_cut (over the outgoing clip). A "
       "transition uses media beyond the outgoing clip's end and before the incoming clip's start: when the media "
       "runs out it is refused, and the error says how long a transition the media allows.",
       {{"from_clip_id", "string"},
        {"to_clip_id", "string"},
        {"kind", "string"},
        {"duration_frames", "integer"},
        {"alignment", "string"},
        {"undo_batch_id", "string"}},
       {"from_clip_id", "to_clip_id"}},
      {"set_transition",
       "Change a transition's kind, length or alignment (omitted ones stay). Refused as add_transition is.",
       {{"transition_id", "string"},
        {"kind", "string"},
        {"duration_frames", "integer"},
        {"alignment", "string"},
        {"undo_batch_id", "string"}},
       {"transition_id"}},
      {"remove_transition",
       "Remove a transition; the cut becomes a plain cut.",
       {{"transition_id", "string"}, {"undo_batch_id", "string"}},
       {"transition_id"}},
      // ---- Editing operations; each is one undoable step, and a command of execute_command ----
      {"ripple_trim",
       "Ripple trim: move one edit point of a clip (edge start or end) by delta_frames (positive: later); "
       "everything after it on the clip's track and on track_ids moves by the same amount, closing or opening the "
       "cut. Trimming the start keeps the clip where it starts and takes frames off (or adds them back to) its head. "
       "Source frames follow the clip's speed." OV_SYNC_RULE OV_EDIT_REFUSALS
       " Also refused when another clip lies in a stretch the ripple closes.",
       {{"clip_id", "string"},
        {"edge", "string"},
        {"delta_frames", "integer"},
        {"track_ids", "array"},
        {"undo_batch_id", "string"}},
       {"clip_id", "edge", "delta_frames"}},
      {"roll_edit",
       "Roll the cut between a clip and the clip right after it by delta_frames: the one grows, the other shrinks, "
       "and the cut's length and everything else stay. Refused when no clip starts where this one ends, or when "
       "either clip would be left without frames." OV_EDIT_REFUSALS,
       {{"clip_id", "string"}, {"delta_frames", "integer"}, {"undo_batch_id", "string"}},
       {"clip_id", "delta_frames"}},
      {"slip_clip",
       "Slip a clip: it shows another stretch of its source, delta_frames timeline frames' worth (times its "
       "speed) later; its place and length stay." OV_EDIT_REFUSALS,
       {{"clip_id", "string"}, {"delta_frames", "integer"}, {"undo_batch_id", "string"}},
       {"clip_id", "delta_frames"}},
      {"slide_clip",
       "Slide a clip by delta_frames between its neighbours: the clip touching its start grows or shrinks, the "
       "one touching its end starts later or earlier, so the cut's length stays; a gap on a side gives or takes "
       "the frames instead." OV_EDIT_REFUSALS,
       {{"clip_id", "string"}, {"delta_frames", "integer"}, {"undo_batch_id", "string"}},
       {"clip_id", "delta_frames"}},
      {"ripple_delete",
       "Delete clips and close the cut up behind them, on their tracks and track_ids." OV_SYNC_RULE
       " Refused when another clip lies in a stretch that has to close (say on a synced music track); turn that "
       "track's sync lock off, or clear the stretch first." OV_EDIT_REFUSALS,
       {{"clip_ids", "array"}, {"track_ids", "array"}, {"undo_batch_id", "string"}},
       {"clip_ids"}},
      {"close_gap",
       "Close the empty stretch of track_id around frame: the clips after it move up to the clip before it (or "
       "frame 0)." OV_SYNC_RULE " Refused when frame lies in a clip, no clip follows the gap, or a synced track "
       "has a clip in the stretch." OV_EDIT_REFUSALS,
       {{"track_id", "string"}, {"frame", "integer"}, {"track_ids", "array"}, {"undo_batch_id", "string"}},
       {"track_id", "frame"}},
      {"insert_edit",
       "Insert a bin item's source range into track_ids at at_frame (default: the timeline's In mark), pushing "
       "the cut along; a clip across the point is split. source_in/source_out are frames of the item at the "
       "timeline's rate (default: the whole item). When the timeline has In and Out marks and at_frame is "
       "omitted, the range is fitted to the shorter of source and marked stretch (a three-point edit)." OV_SYNC_RULE
       OV_EDIT_REFUSALS,
       {{"media_id", "string"},
        {"track_ids", "array"},
        {"source_in", "integer"},
        {"source_out", "integer"},
        {"at_frame", "integer"},
        {"name", "string"},
        {"undo_batch_id", "string"}},
       {"media_id", "track_ids"}},
      {"overwrite_edit",
       "Overwrite: place a bin item's source range on track_ids at at_frame (default: the In mark) over whatever "
       "was there, which is cut back or removed; nothing moves. Source range and three-point fitting as "
       "insert_edit." OV_EDIT_REFUSALS,
       {{"media_id", "string"},
        {"track_ids", "array"},
        {"source_in", "integer"},
        {"source_out", "integer"},
        {"at_frame", "integer"},
        {"name", "string"},
        {"undo_batch_id", "string"}},
       {"media_id", "track_ids"}},
      {"lift",
       "Lift the stretch between the timeline's In and Out marks off track_ids, leaving a gap; clips across a "
       "mark are cut at it. Refused without both marks." OV_EDIT_REFUSALS,
       {{"timeline_id", "string"}, {"track_ids", "array"}, {"undo_batch_id", "string"}},
       {"timeline_id", "track_ids"}},
      {"extract",
       "Extract the stretch between the timeline's In and Out marks from track_ids and close the cut up behind "
       "it." OV_SYNC_RULE " Refused without both marks, or when a synced track has a clip in the stretch."
       OV_EDIT_REFUSALS,
       {{"timeline_id", "string"}, {"track_ids", "array"}, {"undo_batch_id", "string"}},
       {"timeline_id", "track_ids"}},
      {"move_clips",
       "Move several clips of one timeline by delta_frames as one step; nothing else moves." OV_EDIT_REFUSALS,
       {{"clip_ids", "array"}, {"delta_frames", "integer"}, {"undo_batch_id", "string"}},
       {"clip_ids", "delta_frames"}},
      {"delete_clips",
       "Delete several clips of one timeline as one step, leaving gaps (ripple_delete closes them). Refused when "
       "a clip is on a locked track.",
       {{"clip_ids", "array"}, {"undo_batch_id", "string"}},
       {"clip_ids"}},
      {"set_clip_effect",
       "Set what a plug-in band shows: effect_json {\"values\": {parameter key: number}, \"key\": {\"color\": "
       "[r, g, b], \"tolerance\", \"softness\", \"spill\"}} (numbers of the key 0 to 1; leave \"key\" out for "
       "no greenscreen key; parameters left out take the plug-in's defaults), or null for the defaults and no key. "
       "The viewer and every export show it. One undoable step.",
       {{"clip_id", "string"}, {"effect_json", "object"}, {"undo_batch_id", "string"}},
       {"clip_id", "effect_json"}},
      {"set_clip_enabled",
       "Switch a clip on (enabled true) or off (false). A clip switched off keeps its place on its track, but it is "
       "neither seen nor heard: not in the viewer, the preview sound or any export. get_project_state shows each "
       "clip's `enabled`. Refused on a locked track. One undoable step.",
       {{"clip_id", "string"}, {"enabled", "boolean"}, {"undo_batch_id", "string"}},
       {"clip_id", "enabled"}},
      {"set_clip_pan",
       "Set where a clip's sound sits between the speakers: -100 (hard left) to +100 (hard right), 0 the centre. "
       "A mono sound is panned with a -3 dB law (at the centre each side is 3 dB down); a stereo sound is balanced "
       "(at the centre both sides as recorded). One undoable step.",
       {{"clip_id", "string"}, {"pan", "number"}, {"undo_batch_id", "string"}},
       {"clip_id", "pan"}},
      {"set_track_pan",
       "Set a track's balance, -100 (left) to +100 (right), on top of its clips' own pans. One undoable step.",
       {{"track_id", "string"}, {"pan", "number"}, {"undo_batch_id", "string"}},
       {"track_id", "pan"}},
      {"set_clip_channels",
       "Choose which channels of its file a clip plays: \"auto\" (the default: mono in the centre, stereo as it "
       "is, 5.1 folded to stereo, any other layout its first two channels), \"first_pair\" (channels 1 and 2 as left "
       "and right), \"fold_5_1\" (a 5.1 file folded to stereo with the ITU-R BS.775 coefficients) or \"one\" with "
       "`channel` (from 1): that channel alone, as mono. A channel the file lacks is silent. One undoable step.",
       {{"clip_id", "string"}, {"channels", "string"}, {"channel", "integer"}, {"undo_batch_id", "string"}},
       {"clip_id", "channels"}},
      {"export_timeline",
       "Hand a timeline over to another program: write it as OpenTimelineIO (format \"otio\"; \"otioz\" bundles the "
       "media files in), CMX 3600 EDLs (\"edl\": one per picture track and one for the sound) or Final Cut Pro 7 XML "
       "(\"fcp7_xml\", which Premiere and Resolve read). OpenTimelineIO keeps everything (tracks, clips, gaps, speed, "
       "holds, grades, gain, fades, titles, markers, transitions) and reads back whole; an EDL and the XML drop what "
       "they have no field for, listed in the answer's `loses`. `path` is inside the project folder (default "
       "exports/<timeline name>.<extension>); the first timeline when no timeline_id is given. Answers the files "
       "written.",
       {{"format", "string"}, {"timeline_id", "string"}, {"path", "string"}},
       {"format"}},
      {"import_timeline",
       "Bring a timeline made elsewhere into the project as a new timeline: an OpenTimelineIO .otio or .otioz, a "
       "CMX 3600 .edl or a Final Cut Pro 7 .xml (as Premiere, Resolve, Hiero or FCP write it), at `path` on this "
       "machine. Each media file it names (found by its path, beside the file, or inside the bundle) is imported "
       "into the Bin; an EDL's sources are matched to Bin items by clip name, reel or file name. The clips, gaps, "
       "speeds, holds, disabled clips, markers and transitions are placed as they were, all as one undo step. "
       "`rate` (frames a second, e.g. 25 or 29.97) is the rate an EDL counts at; without it, the rate its "
       "timecodes imply. Missing media, a broken file, an unknown schema, an unsupported generator or a frame "
       "rate the project can't hold is refused with every problem listed at once, and nothing is changed.",
       {{"path", "string"}, {"rate", "number"}},
       {"path"}},
      {"measure_loudness",
       "Measure how loud a timeline's sound is, mixed as an export mixes it (clip and track gain, fades, crossfades; "
       "solo plays no part): the integrated loudness in LUFS, the loudness range in LU, the true peak in dBTP and "
       "the sample peak in dBFS (EBU R128 / ITU-R BS.1770), null for silence. The whole cut by default; with "
       "in_out true, its stretch from the In mark to the Out mark. The first timeline when no timeline_id is given.",
       {{"timeline_id", "string"}, {"in_out", "boolean"}},
       {}},
      {"farm_delivery_state",
       "Read how a delivery sent to a render farm by export_cut (with farm) is going: its state (\"rendering\", "
       "\"joining\", \"done\", \"failed\", \"cancelled\"), segments done, running and failed, frames done, "
       "seconds left, and why it failed; once done, the master's path and export_cut's answer.",
       {{"delivery_id", "string"}},
       {"delivery_id"}},
  }};
  // Handed out by reference; a copy of the array would cost more and its lists would still point
  // at the arrays behind this static.
  return tools;
}

#undef OV_EDIT_REFUSALS
#undef OV_SYNC_RULE

// Builds one tool's object from the inside out: a property for each argument, then the schema
// round them, then the tool round the schema. Each level is finished before it is moved into the
// next, and its old name is not used after that. The texts of the row are copied into strings, so
// the result does not depend on the table. For read_recipe it gives the name, the description and
// an `inputSchema` of type object, with one property `id` of type string and `required` holding
// "id".
Value definition(const ToolSpec& spec) {
  // Made an object before the loop, so that a tool without arguments publishes an empty
  // `properties` object rather than none.
  Value properties = Value::object();
  for (const Arg& arg : spec.args) {
    // Made afresh in each round, as it is moved away at the end of it; nothing set for one
    // argument, such as the payload's description, can carry over to the next.
    Value prop = Value::object();
    prop["type"] = std::string(arg.type);
    // The one argument with a description of its own. Both names are compared, as `payload` alone
    // would also match an argument of that name in a tool added later. The match is by text, so
    // renaming the tool or the argument in the table alone would drop the description without an
    // error.
    if (spec.name == "execute_command" && arg.name == "payload") prop["description"] = std::string(kPayloadDescription);
    properties[std::string(arg.name)] = std::move(prop);
  }
  Value schema = Value::object();
  // Arguments travel as one JSON object keyed by name, so this is `object` whatever the tool
  // takes, even when it takes nothing.
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Tools that can be called with no arguments leave the key out rather than carry an empty list.
  // export_cut offers twelve arguments and needs none, so its schema has twelve properties and no
  // `required`; set_clip_gain requires two of its three, leaving `undo_batch_id` optional.
  if (spec.required.size() > 0) {
    Value required = Value::array();
    // Keeps the row's order: for add_transition, from_clip_id and then to_clip_id.
    for (std::string_view r : spec.required) required.push_back(std::string(r));
    schema["required"] = std::move(required);
  }
  Value tool = Value::object();
  tool["name"] = std::string(spec.name);
  tool["description"] = std::string(spec.description);
  // The key is spelled as the Model Context Protocol has it; a client looks under this exact name
  // for a tool's arguments.
  tool["inputSchema"] = std::move(schema);
  return tool;
}

}  // namespace

// Makes a new Value on each call, so a caller may change or move its result without touching the
// table or another caller's list. The array follows the rows, from execute_command to
// farm_delivery_state, 49 objects in all. Each row is published as it stands, with no condition on
// the project, the agent or the platform.
Value tool_definitions() {
  Value tools = Value::array();
  // The row is taken by reference, so its lists are read in place; the object made from it is a
  // temporary of its own, with no ties back to the table.
  for (const ToolSpec& spec : catalogue()) tools.push_back(definition(spec));
  return tools;
}

}  // namespace ov_mcp::server
