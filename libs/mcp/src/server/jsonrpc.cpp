/*
 * Answers JSON-RPC requests for the hub: a line is parsed into a request, dispatched by method
 * name, and the response is printed back as one envelope. Tool calls are handed on, while resource
 * reads and subscriptions are handled here. Subscriptions holds the chosen uris behind a mutex;
 * project events and library changes are matched against that set to find which uris to report.
 * Notifications are built as separate lines, outside the request and response path.
 */
#include "ov/mcp/jsonrpc.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "ov/mcp/server.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/events.hpp"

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
  // The success and failure builders each fill just one of result and error, so a response made by
  // them prints exactly one of the two members.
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

// Holds views only, so the text a row points to must outlive the table.
struct Resource {
  std::string_view uri;
  std::string_view name;
  std::string_view description;
};

// Both the resource list and the subscription check read this table, but read_resource has its own
// branch for each uri. A new row therefore also needs a branch there, and one in changed_by if
// subscribers are to hear of it.
constexpr Resource kResources[] = {
    {kStateUri, "Project State",
     "Timelines, unified VFX/AI graph, containers, Bin media, async jobs, and connected agents"},
    {kRecipesUri, "Recipe Catalog", "Titles and one-line descriptions of active official and user recipes"},
    {kHistoryUri, "Project History", "Shared chronological command history across human and agents"},
};

constexpr std::string_view kJsonMime = "application/json";

Value initialize_result() {
  // Indexing a missing key creates it, so the nested objects need no setup of their own.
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

// Picks the hub call by uri and wraps its output as the single entry of "contents". A missing or
// non-text uri is compared as empty text instead of being reported separately. A hub failure is
// answered as a server error, an unmatched uri as invalid params.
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
  // The resource travels as a string holding JSON, so it is escaped once more when the response is
  // printed and the client has to parse it a second time.
  content["text"] = std::move(text);
  Value result = Value::object();
  result["contents"] = Value::array({std::move(content)});
  return JsonRpcResponse::success(std::move(id), std::move(result));
}

}  // namespace

namespace {

// The uri of a subscribe or unsubscribe request, when it names one of the resources listed.
std::optional<std::string_view> listed_uri(const Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("uri");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& uri = it->get_ref<const std::string&>();
  // Returns the table's own view, not one into params, so the result stays valid after the request
  // is gone.
  for (const Resource& r : kResources)
    if (r.uri == uri) return r.uri;
  return std::nullopt;
}

JsonRpcResponse change_subscription(Subscriptions& subscriptions, Value id, std::string_view method,
                                    const Value& params) {
  auto uri = listed_uri(params);
  if (!uri) {
    // The lookup gives no reason for its refusal, so the uri is read again just for the message;
    // it stays empty when none was given as text.
    std::string asked;
    if (params.is_object())
      if (auto it = params.find("uri"); it != params.end() && it->is_string()) asked = it->get<std::string>();
    return JsonRpcResponse::failure(std::move(id), kInvalidParams, fmt::format("Unknown resource URI: {}", asked));
  }
  // Any method other than subscribe removes, which relies on handle_request letting only the two
  // subscription methods through.
  if (method == "resources/subscribe") subscriptions.add(*uri);
  else subscriptions.remove(*uri);
  return JsonRpcResponse::success(std::move(id), Value::object());
}

// Decides whether an event touches the history resource: an applied undo does, an executed command
// does only if its name is undoable, and other events do not.
bool leaves_history(const ov_core::CoreEvent& event) {
  if (std::holds_alternative<ov_core::commands::ev::UndoApplied>(event)) return true;
  const auto* done = std::get_if<ov_core::commands::ev::CommandExecuted>(&event);
  if (done == nullptr) return false;
  return ov_core::commands::is_undoable(done->command_name);
}

}  // namespace

void Subscriptions::add(std::string_view uri) {
  std::lock_guard lock(mu_);
  uris_.emplace(uri);
}

void Subscriptions::remove(std::string_view uri) {
  std::lock_guard lock(mu_);
  // Removing a uri that was not subscribed does nothing, and the request is still answered with
  // success.
  if (auto it = uris_.find(uri); it != uris_.end()) uris_.erase(it);
}

// The state resource is reported for every event without looking at its kind; only the history
// resource depends on what happened. With both subscribed, an executed command that is not
// undoable yields the state uri alone.
std::vector<std::string> Subscriptions::changed_by(const ov_core::CoreEvent& event) const {
  std::vector<std::string> changed;
  std::lock_guard lock(mu_);
  if (uris_.empty()) return changed;
  if (uris_.contains(kStateUri)) changed.emplace_back(kStateUri);
  if (uris_.contains(kHistoryUri) && leaves_history(event)) changed.emplace_back(kHistoryUri);
  return changed;
}

std::vector<std::string> Subscriptions::changed_by(hub::LibraryChange change) const {
  std::vector<std::string> changed;
  std::lock_guard lock(mu_);
  switch (change) {
    case hub::LibraryChange::Recipes:
      if (uris_.contains(kRecipesUri)) changed.emplace_back(kRecipesUri);
      break;
  }
  return changed;
}

// Empties the receiver without waiting and folds what it finds into one flag, so three queued
// recipe changes give a subscriber one notification, not three. A status other than a value or a
// lag ends the loop.
std::vector<std::string> library_change_notifications(MultiAgentHub::LibraryChangeReceiver& changes,
                                                      const Subscriptions& subscriptions) {
  using ov_core::sys::RecvStatus;
  std::vector<std::string> lines;
  if (!changes.valid()) return lines;
  bool recipes = false;
  for (;;) {
    auto got = changes.try_recv();
    if (got.status == RecvStatus::Value) {
      if (*got.value == hub::LibraryChange::Recipes) recipes = true;
    } else if (got.status == RecvStatus::Lagged) {
      recipes = true;  // what was lost is not known
    } else {
      break;
    }
  }
  // Subscriptions are checked only after draining, so changes that arrive while nobody is
  // subscribed are used up and are not reported to a later subscriber.
  if (recipes)
    for (const std::string& uri : subscriptions.changed_by(hub::LibraryChange::Recipes))
      lines.push_back(resource_updated_notification(uri));
  return lines;
}

// Carries no id, which in JSON-RPC marks it as a notification that the peer does not answer.
std::string resource_updated_notification(std::string_view uri) {
  Value note = Value::object();
  note["jsonrpc"] = "2.0";
  note["method"] = std::string(kResourceUpdatedMethod);
  note["params"]["uri"] = std::string(uri);
  return json::print(note);
}

// Compares the method name with each known one in turn and moves the id into whichever response is
// returned. The stop token reaches tool calls only; the other methods run without it.
JsonRpcResponse handle_request(MultiAgentHub& hub, std::string_view agent_id, Value id, std::string_view method,
                               Value params, Subscriptions* subscriptions, std::stop_token stop) {
  if (method == "initialize") return JsonRpcResponse::success(std::move(id), initialize_result());
  // A peer may ping at any time; the answer is an empty result, whatever the params.
  if (method == "ping") return JsonRpcResponse::success(std::move(id), Value::object());
  if (method == "tools/list") {
    Value result = Value::object();
    result["tools"] = tool_definitions();
    return JsonRpcResponse::success(std::move(id), std::move(result));
  }
  if (method == "tools/call")
    return handle_tool_call(hub, agent_id, std::move(id), std::move(params), std::move(stop));
  if (method == "resources/list") return JsonRpcResponse::success(std::move(id), resource_list());
  if (method == "resources/read") return read_resource(hub, std::move(id), params);
  // Without a Subscriptions object both methods fall through to the "Method not found" answer, so
  // a caller that can't deliver notifications may pass null.
  if (subscriptions != nullptr && (method == "resources/subscribe" || method == "resources/unsubscribe"))
    return change_subscription(*subscriptions, std::move(id), method, params);
  return JsonRpcResponse::failure(std::move(id), kMethodNotFound, fmt::format("Method not found: {}", method));
}

JsonRpcResponse handle_request(MultiAgentHub& hub, std::string_view agent_id, Value id, std::string_view method,
                               Value params) {
  // For callers without subscriptions or cancellation: a default stop token has no source, so a
  // stop is never requested through it.
  return handle_request(hub, agent_id, std::move(id), method, std::move(params), nullptr, {});
}

}  // namespace ov_mcp::server
