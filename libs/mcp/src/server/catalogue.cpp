// The tools an agent is offered, with the descriptions it reads to choose among them.
#include <array>
#include <initializer_list>
#include <string_view>

#include "ov/mcp/server.hpp"

namespace ov_mcp::server {

namespace {

struct Arg {
  std::string_view name;
  std::string_view type;  // JSON schema type
};

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::initializer_list<Arg> args;
  std::initializer_list<std::string_view> required;
};

constexpr std::string_view kPayloadDescription =
    "Tagged Command JSON (e.g. {\"command\":\"create_timeline\",\"name\":\"VFX Shot 1\"})";

// The GPU interface the picture engine runs on, named in the export tool's description.
#define OV_GPU_INTERFACE_NAME "webgpu"

const std::array<ToolSpec, 20>& catalogue() {
  static const std::array<ToolSpec, 20> tools{{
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
       "directly (R7, R8, R16).",
       {{"timeline_id", "string"}, {"max_frames", "integer"}, {"width", "integer"}, {"height", "integer"}},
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
       "Bring a timeline made elsewhere into the project as a new timeline: an OpenTimelineIO .otio or .otioz, or a "
       "Final Cut Pro 7 .xml, at `path` on this machine. Each media file it names (found by its path, beside the "
       "file, or inside the bundle) is imported into the Bin, and the clips, gaps, speeds, markers and transitions "
       "are placed as they were, all as one undo step. A missing media file, a broken file, an unknown schema or a "
       "frame rate the project can't hold is refused with every problem listed, and nothing is changed.",
       {{"path", "string"}},
       {"path"}},
  }};
  return tools;
}

Value definition(const ToolSpec& spec) {
  Value properties = Value::object();
  for (const Arg& arg : spec.args) {
    Value prop = Value::object();
    prop["type"] = std::string(arg.type);
    if (spec.name == "execute_command" && arg.name == "payload") prop["description"] = std::string(kPayloadDescription);
    properties[std::string(arg.name)] = std::move(prop);
  }
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (spec.required.size() > 0) {
    Value required = Value::array();
    for (std::string_view r : spec.required) required.push_back(std::string(r));
    schema["required"] = std::move(required);
  }
  Value tool = Value::object();
  tool["name"] = std::string(spec.name);
  tool["description"] = std::string(spec.description);
  tool["inputSchema"] = std::move(schema);
  return tool;
}

}  // namespace

Value tool_definitions() {
  Value tools = Value::array();
  for (const ToolSpec& spec : catalogue()) tools.push_back(definition(spec));
  return tools;
}

}  // namespace ov_mcp::server
