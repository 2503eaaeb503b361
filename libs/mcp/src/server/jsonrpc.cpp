#include "ov/mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include "ov/mcp/server.hpp"

namespace ov_mcp::server {

namespace json = ov_core::json;

JsonRpcResponse JsonRpcResponse::success(Value id, Value result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(Value id, int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

json::Result<JsonRpcRequest> read_request(std::string_view line) { return json::from_text<JsonRpcRequest>(line); }

// The envelope is printed here, in its declaration order, rather than through its field table:
// the table's Node form would first copy every string of the result, which can be a whole
// project (get_project_state).
std::string to_line(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  json::quote_to(out, response.jsonrpc);
  out += ",\"id\":";
  json::print_to(out, response.id);
  if (response.result) {
    out += ",\"result\":";
    json::print_to(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":";
    out += json::to_text(*response.error);
  }
  out += '}';
  return out;
}

namespace {

struct Resource {
  std::string_view uri;
  std::string_view name;
  std::string_view description;
};

constexpr Resource kResources[] = {
    {kStateUri, "Project State",
     "Timelines, unified VFX/AI graph, containers, Bin media, async jobs, and connected agents"},
    {kRecipesUri, "Recipe Catalog", "Titles and one-line descriptions of active official and user recipes"},
    {kHistoryUri, "Project History", "Shared chronological command history across human and agents"},
};

constexpr std::string_view kJsonMime = "application/json";

Value initialize_result() {
  Value caps = Value::object();
  caps["resources"]["subscribe"] = true;
  caps["tools"]["listChanged"] = true;
  Value result = Value::object();
  result["capabilities"] = std::move(caps);
  result["protocolVersion"] = std::string(kProtocolVersion);
  result["serverInfo"]["name"] = std::string(kServerName);
  result["serverInfo"]["version"] = std::string(kServerVersion);
  return result;
}

Value resource_list() {
  Value list = Value::array();
  for (const Resource& r : kResources) {
    Value item = Value::object();
    item["uri"] = std::string(r.uri);
    item["name"] = std::string(r.name);
    item["description"] = std::string(r.description);
    item["mimeType"] = std::string(kJsonMime);
    list.push_back(std::move(item));
  }
  Value result = Value::object();
  result["resources"] = std::move(list);
  return result;
}

JsonRpcResponse read_resource(MultiAgentHub& hub, Value id, const Value& params) {
  std::string uri;
  if (params.is_object()) {
    auto it = params.find("uri");
    if (it != params.end() && it->is_string()) uri = it->get<std::string>();
  }

  std::string text;
  if (uri == kStateUri) {
    auto snapshot = hub.project_snapshot_text(false);
    if (!snapshot) return JsonRpcResponse::failure(std::move(id), kServerError, snapshot.error().display());
    text = std::move(*snapshot);
  } else if (uri == kHistoryUri) {
    auto value = hub.list_history();
    if (!value) return JsonRpcResponse::failure(std::move(id), kServerError, value.error().display());
    text = json::print(*value);
  } else if (uri == kRecipesUri) {
    auto recipes = hub.list_recipes();
    if (!recipes) return JsonRpcResponse::failure(std::move(id), kServerError, recipes.error().display());
    // The summaries keep their field order here, unlike the value form of the tool.
    text = json::to_text(*recipes);
  } else {
    return JsonRpcResponse::failure(std::move(id), kInvalidParams, fmt::format("Unknown resource URI: {}", uri));
  }

  Value content = Value::object();
  content["uri"] = uri;
  content["mimeType"] = std::string(kJsonMime);
  content["text"] = std::move(text);
  Value result = Value::object();
  result["contents"] = Value::array({std::move(content)});
  return JsonRpcResponse::success(std::move(id), std::move(result));
}

}  // namespace

JsonRpcResponse handle_request(MultiAgentHub& hub, std::string_view agent_id, Value id, std::string_view method,
                               Value params, std::stop_token stop) {
  if (method == "initialize") return JsonRpcResponse::success(std::move(id), initialize_result());
  if (method == "tools/list") {
    Value result = Value::object();
    result["tools"] = tool_definitions();
    return JsonRpcResponse::success(std::move(id), std::move(result));
  }
  if (method == "tools/call")
    return handle_tool_call(hub, agent_id, std::move(id), std::move(params), std::move(stop));
  if (method == "resources/list") return JsonRpcResponse::success(std::move(id), resource_list());
  if (method == "resources/read") return read_resource(hub, std::move(id), params);
  return JsonRpcResponse::failure(std::move(id), kMethodNotFound, fmt::format("Method not found: {}", method));
}

}  // namespace ov_mcp::server
