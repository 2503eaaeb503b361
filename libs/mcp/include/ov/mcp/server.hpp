#pragma once
// The MCP server: answers one JSON-RPC request of one connected agent at a time. It knows no
// transport; between requests it keeps only a connection's resource subscriptions, which the
// connection owns; everything else it reads or changes lives in the hub. The standard-input
// loop of the command-line program is in ov/mcp/stdio.hpp.
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/jsonrpc.hpp"

namespace ov_mcp::server {

using hub::MultiAgentHub;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "orvane";
inline constexpr std::string_view kServerVersion = "0.1.0";

inline constexpr std::string_view kStateUri = "orvane://project/state";
inline constexpr std::string_view kRecipesUri = "orvane://recipes";
inline constexpr std::string_view kHistoryUri = "orvane://history";

inline constexpr std::string_view kResourceUpdatedMethod = "notifications/resources/updated";

// The resources one connection has subscribed to. Its request loop adds and removes them; its
// event forwarder asks, for each core event, which of them the event changed.
class Subscriptions {
 public:
  void add(std::string_view uri);
  void remove(std::string_view uri);
  // The subscribed resources whose text `event` changes, in the order of the resource list:
  // the project state changes with every event, the history with every command that leaves a
  // history entry and with every undo or redo. No event changes the recipe catalogue.
  std::vector<std::string> changed_by(const ov_core::CoreEvent& event) const;
  // The same for a library change: a saved recipe changes the recipe catalogue.
  std::vector<std::string> changed_by(hub::LibraryChange change) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> uris_;
};

// The line that tells a subscriber its resource changed:
// {"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":...}}.
std::string resource_updated_notification(std::string_view uri);

// The resource-updated lines owed for the library changes `changes` holds, taken without
// waiting: one per subscribed resource they touched, however many changes touched it. A
// receiver that fell behind owes a line for every subscribed library resource.
std::vector<std::string> library_change_notifications(MultiAgentHub::LibraryChangeReceiver& changes,
                                                      const Subscriptions& subscriptions);

// Serves `initialize`, `ping`, `tools/list`, `tools/call`, `resources/list`, `resources/read`,
// and, for a connection that keeps `subscriptions`, `resources/subscribe` and
// `resources/unsubscribe`; any other method is answered with -32601. Never fails: every outcome
// is a response that carries `id` and exactly one of `result` and `error`. `stop` is the
// connection's: it fires when the program closes, and the long tool calls then end early (see
// handle_tool_call).
JsonRpcResponse handle_request(MultiAgentHub& hub, std::string_view agent_id, Value id, std::string_view method,
                               Value params, Subscriptions* subscriptions, std::stop_token stop = {});
// The same for a caller with no connection to notify or stop: subscribing is not served.
JsonRpcResponse handle_request(MultiAgentHub& hub, std::string_view agent_id, Value id, std::string_view method,
                               Value params);

// `tools/call`: the tool's outcome as an MCP tool result. A failing tool is a result marked
// `isError`, never a JSON-RPC error. The renders (export_cut, render_frame_sheet,
// scene_3d_render_view, scene_3d_export_previs) take `stop` and end within a frame of it; a
// call that fails once `stop` has fired is answered with hub::kProgramClosedText.
JsonRpcResponse handle_tool_call(MultiAgentHub& hub, std::string_view agent_id, Value id, Value params,
                                 std::stop_token stop = {});

// The tool catalogue that `tools/list` offers, in its fixed order. `scene_3d_export_previs`
// is served but not announced.
Value tool_definitions();
// Whether `handle_tool_call` runs the tool of this name.
bool tool_is_served(std::string_view name);

}  // namespace ov_mcp::server
