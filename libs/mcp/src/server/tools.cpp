// Tool calls: each tool reads its arguments, calls one hub operation and turns what it
// returns into a tool result. A failure is the tool's output, marked `isError`, so the agent
// reads it like any other answer.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "args.hpp"
#include "interchange_tools.hpp"
#include "job_tools.hpp"
#include "render_tools.hpp"
#include "scene_tools.hpp"
#include "ov/mcp/server.hpp"
#include "ov/plugins/manifest.hpp"
#include "ov/project/commands.hpp"

namespace ov_mcp::server {

namespace json = ov_core::json;

namespace {

// What one tool ends in: a value written as pretty JSON, that JSON already printed, or a
// message marked as an error.
struct Message {
  std::string text;
};
struct PrettyJson {
  std::string text;
};
using Outcome = std::variant<Value, PrettyJson, Message>;

Value tool_result(Outcome&& outcome) {
  Value content = Value::object();
  content["type"] = "text";
  Value result = Value::object();
  if (const Value* v = std::get_if<Value>(&outcome)) {
    content["text"] = json::print(*v, true);
  } else if (auto* printed = std::get_if<PrettyJson>(&outcome)) {
    content["text"] = std::move(printed->text);
  } else {
    content["text"] = std::move(std::get<Message>(outcome).text);
    result["isError"] = true;
  }
  result["content"] = Value::array({std::move(content)});
  return result;
}

template <class T>
Outcome core_outcome(const ov_core::CoreResult<T>& r, auto&& to_value) {
  if (!r) return Message{r.error().display()};
  return to_value(*r);
}

struct Call {
  MultiAgentHub& hub;
  std::string_view agent_id;
  const Value& args;
  // The connection's: fires when the program closes. Long operations take it and end early.
  std::stop_token stop;
};

Outcome execute_command(const Call& c) {
  std::optional<ov_core::ids::UndoBatchId> batch;
  if (auto id = args::optional_text(c.args, "undo_batch_id")) batch = ov_core::ids::UndoBatchId(std::move(*id));
  // The command is the `payload` member when there is one, else the whole arguments value.
  const Value* payload = args::member(c.args, "payload");
  auto command = ov_core::commands::deserialize_command(payload ? *payload : c.args);
  if (!command) return Message{fmt::format("Invalid command payload: {}", command.error().message)};
  auto outcome = c.hub.execute_agent_command(c.agent_id, std::move(*command), std::move(batch), c.stop);
  return core_outcome(outcome, [](const ov_core::CommandOutcome& o) { return o.to_json(); });
}

// A tool that is one command: its arguments are the command's fields (and an optional
// undo_batch_id), read and run exactly as execute_command runs the same command.
template <const std::string_view& Name>
Outcome command_tool(const Call& c) {
  if (!c.args.is_object()) return Message{fmt::format("Invalid arguments: {} takes an object of arguments", Name)};
  std::optional<ov_core::ids::UndoBatchId> batch;
  if (auto id = args::optional_text(c.args, "undo_batch_id")) batch = ov_core::ids::UndoBatchId(std::move(*id));
  Value payload = c.args;
  payload["command"] = std::string(Name);
  auto command = ov_core::commands::deserialize_command(payload);
  if (!command) return Message{fmt::format("Invalid arguments: {}", command.error().message)};
  auto outcome = c.hub.execute_agent_command(c.agent_id, std::move(*command), std::move(batch), c.stop);
  return core_outcome(outcome, [](const ov_core::CommandOutcome& o) { return o.to_json(); });
}

Outcome get_project_state(const Call& c) {
  // The whole project, printed straight from its records.
  auto snapshot = c.hub.project_snapshot_text(true);
  if (!snapshot) return Message{snapshot.error().display()};
  return PrettyJson{std::move(*snapshot)};
}

Outcome undo_last(const Call& c) {
  return core_outcome(c.hub.undo_last(), [](uint64_t n) {
    Value v = Value::object();
    v["reverted_entries"] = n;
    return v;
  });
}

Outcome revert_history_entry(const Call& c) {
  std::string entry_id = args::text(c.args, "entry_id");
  auto r = c.hub.revert_history_entry(ov_core::ids::HistoryEntryId(entry_id));
  if (!r) return Message{r.error().display()};
  Value v = Value::object();
  v["reverted"] = entry_id;
  return v;
}

Outcome get_downstream_nodes(const Call& c) {
  auto r = c.hub.downstream_nodes(ov_core::ids::NodeId(args::text(c.args, "node_id")));
  return core_outcome(r, [](const std::vector<ov_core::ids::NodeId>& ids) {
    Value list = Value::array();
    for (const auto& id : ids) list.push_back(id.str());
    Value v = Value::object();
    v["downstream_nodes"] = std::move(list);
    return v;
  });
}

Outcome list_recipes(const Call& c) {
  auto r = c.hub.list_recipes();
  if (!r) return Message{r.error().display()};
  return json::to_value(*r);
}

Outcome read_recipe(const Call& c) {
  auto r = c.hub.read_recipe(args::text(c.args, "id"));
  if (!r) return Message{r.error().display()};
  return json::to_value(*r);
}

Outcome save_recipe(const Call& c) {
  auto r = c.hub.save_recipe(args::text(c.args, "id"), args::text(c.args, "title"), args::text(c.args, "when_to_use"),
                             args::text(c.args, "body"));
  if (!r) return Message{r.error().display()};
  return json::to_value(*r);
}

Outcome list_plugins(const Call& c) { return c.hub.list_plugins(); }

Outcome create_private_effect(const Call& c) {
  // Parameters that do not read leave the effect without parameters rather than failing it.
  std::vector<ov_plugins::ParamSpec> params;
  if (const Value* p = args::member(c.args, "params"); p && p->is_array()) {
    if (auto read = json::from_value<std::vector<ov_plugins::ParamSpec>>(*p)) params = std::move(*read);
  }
  auto r = c.hub.create_private_effect(args::text(c.args, "id"), args::text(c.args, "name"),
                                       args::text(c.args, "description"), args::text(c.args, "wgsl_source"),
                                       std::move(params));
  if (!r) return Message{r.error().display()};
  return json::to_value(*r);
}

Outcome list_providers(const Call& c) { return c.hub.list_providers(c.stop); }

Outcome discover_models(const Call& c) {
  auto r = c.hub.discover_models(args::text(c.args, "provider_id"), args::optional_text(c.args, "query"), c.stop);
  if (!r) return Message{std::move(r.error().message)};
  return std::move(*r);
}

// A failure's text, from the hub's error or from a tool's own text.
std::string failure_text(ov_mcp::hub::HubError&& e) { return std::move(e.message); }
std::string failure_text(std::string&& text) { return std::move(text); }

// A tool whose operation answers a value or its failure.
template <auto Run>
Outcome answer_tool(const Call& c) {
  auto r = Run(c.hub, c.args);
  if (!r) return Message{failure_text(std::move(r.error()))};
  return std::move(*r);
}

// The same for an operation that may run for minutes and ends early on the call's stop token.
template <auto Run>
Outcome stoppable_tool(const Call& c) {
  auto r = Run(c.hub, c.args, c.stop);
  if (!r) return Message{failure_text(std::move(r.error()))};
  return std::move(*r);
}

// The generation tool books the job as the calling agent.
Outcome submit_generation_job(const Call& c) {
  auto r = job_tools::submit_generation_job(c.hub, c.agent_id, c.args);
  if (!r) return Message{std::move(r.error().message)};
  return std::move(*r);
}

Outcome export_timeline(const Call& c) {
  auto r = interchange_tools::export_timeline(c.hub, c.args, c.stop);
  if (!r) return Message{std::move(r.error().message)};
  return std::move(*r);
}

// The import runs as the calling agent, in an undo batch of its own.
Outcome import_timeline(const Call& c) {
  auto r = interchange_tools::import_timeline(c.hub, c.agent_id, c.args, c.stop);
  if (!r) return Message{std::move(r.error().message)};
  return std::move(*r);
}

struct Tool {
  std::string_view name;
  Outcome (*run)(const Call&);
};

#define OV_COMMAND_TOOL(tag) constexpr std::string_view k_##tag = #tag;
OV_COMMAND_TOOL(set_clip_gain)
OV_COMMAND_TOOL(set_clip_fades)
OV_COMMAND_TOOL(set_track_gain)
OV_COMMAND_TOOL(set_track_solo)
OV_COMMAND_TOOL(set_track_sync_lock)
OV_COMMAND_TOOL(set_track_locked)
OV_COMMAND_TOOL(set_timeline_marks)
OV_COMMAND_TOOL(add_transition)
OV_COMMAND_TOOL(set_transition)
OV_COMMAND_TOOL(remove_transition)
OV_COMMAND_TOOL(ripple_trim)
OV_COMMAND_TOOL(roll_edit)
OV_COMMAND_TOOL(slip_clip)
OV_COMMAND_TOOL(slide_clip)
OV_COMMAND_TOOL(ripple_delete)
OV_COMMAND_TOOL(close_gap)
OV_COMMAND_TOOL(insert_edit)
OV_COMMAND_TOOL(overwrite_edit)
OV_COMMAND_TOOL(lift)
OV_COMMAND_TOOL(extract)
OV_COMMAND_TOOL(move_clips)
OV_COMMAND_TOOL(delete_clips)
OV_COMMAND_TOOL(set_clip_effect)
OV_COMMAND_TOOL(set_clip_enabled)
OV_COMMAND_TOOL(set_clip_pan)
OV_COMMAND_TOOL(set_track_pan)
OV_COMMAND_TOOL(set_clip_channels)
#undef OV_COMMAND_TOOL
#define OV_COMMAND_TOOL(tag) {k_##tag, command_tool<k_##tag>}

// The tools whose hub operations exist; the rest of the catalogue joins as the hub gains
// its operations. `scene_3d_export_previs` is served without being announced.
constexpr Tool kTools[] = {
    {"execute_command", execute_command},
    {"get_project_state", get_project_state},
    {"undo_last", undo_last},
    {"revert_history_entry", revert_history_entry},
    {"get_downstream_nodes", get_downstream_nodes},
    {"list_recipes", list_recipes},
    {"read_recipe", read_recipe},
    {"save_recipe", save_recipe},
    {"list_plugins", list_plugins},
    {"create_private_effect", create_private_effect},
    {"list_providers", list_providers},
    {"discover_models", discover_models},
    {"export_cut", stoppable_tool<render_tools::export_cut>},
    {"render_frame_sheet", stoppable_tool<render_tools::render_frame_sheet>},
    {"measure_loudness", stoppable_tool<render_tools::measure_loudness>},
    {"farm_delivery_state", stoppable_tool<render_tools::farm_delivery_state>},
    {"scene_3d_check_facts", answer_tool<scene_tools::check_facts>},
    {"scene_3d_spatial_command", answer_tool<scene_tools::spatial_command>},
    {"scene_3d_render_view", stoppable_tool<scene_tools::render_view>},
    {"scene_3d_export_previs", stoppable_tool<scene_tools::export_previs>},
    {"submit_generation_job", submit_generation_job},
    OV_COMMAND_TOOL(set_clip_gain),
    OV_COMMAND_TOOL(set_clip_fades),
    OV_COMMAND_TOOL(set_track_gain),
    OV_COMMAND_TOOL(set_track_solo),
    OV_COMMAND_TOOL(set_track_sync_lock),
    OV_COMMAND_TOOL(set_track_locked),
    OV_COMMAND_TOOL(set_timeline_marks),
    OV_COMMAND_TOOL(add_transition),
    OV_COMMAND_TOOL(set_transition),
    OV_COMMAND_TOOL(remove_transition),
    OV_COMMAND_TOOL(ripple_trim),
    OV_COMMAND_TOOL(roll_edit),
    OV_COMMAND_TOOL(slip_clip),
    OV_COMMAND_TOOL(slide_clip),
    OV_COMMAND_TOOL(ripple_delete),
    OV_COMMAND_TOOL(close_gap),
    OV_COMMAND_TOOL(insert_edit),
    OV_COMMAND_TOOL(overwrite_edit),
    OV_COMMAND_TOOL(lift),
    OV_COMMAND_TOOL(extract),
    OV_COMMAND_TOOL(move_clips),
    OV_COMMAND_TOOL(delete_clips),
    OV_COMMAND_TOOL(set_clip_effect),
    OV_COMMAND_TOOL(set_clip_enabled),
    OV_COMMAND_TOOL(set_clip_pan),
    OV_COMMAND_TOOL(set_track_pan),
    OV_COMMAND_TOOL(set_clip_channels),
    {"export_timeline", export_timeline},
    {"import_timeline", import_timeline},
};
#undef OV_COMMAND_TOOL

const Tool* find_tool(std::string_view name) {
  for (const Tool& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

bool tool_is_served(std::string_view name) { return find_tool(name) != nullptr; }

JsonRpcResponse handle_tool_call(MultiAgentHub& hub, std::string_view agent_id, Value id, Value params,
                                 std::stop_token stop) {
  std::string name;
  Value arguments = Value::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);
  }
  const Tool* tool = find_tool(name);
  Outcome outcome =
      tool ? tool->run(Call{hub, agent_id, arguments, stop}) : Outcome{Message{fmt::format("Unknown tool: {}", name)}};
  // Whatever a stopped child or loop made of it, the agent learns the real reason: a call
  // that finished before the stop keeps its answer.
  if (tool && stop.stop_requested() && std::holds_alternative<Message>(outcome))
    outcome = Message{std::string(ov_mcp::hub::kProgramClosedText)};
  return JsonRpcResponse::success(std::move(id), tool_result(std::move(outcome)));
}

}  // namespace ov_mcp::server
