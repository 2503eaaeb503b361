/*
 * Gives commands and events the names held in their variant tags, and converts commands, inverse
 * actions, outcomes and events to JSON. Commands and inverse actions can also be read back, with
 * failures returned as errors. Both undo checks draw on one list of command types, so asking by
 * value or by name gives the same answer.
 */
#include "ov/project/commands.hpp"
#include "ov/project/events.hpp"
#include "ov/project/inverse.hpp"

namespace ov_core::commands {

std::string_view command_name(const Command& c) { return json::variant_tag(c); }

namespace {

// The commands that write no history entry, so nothing can undo them.
template <class... Ts>
struct Commands {
  static bool hold(const Command& c) { return (std::holds_alternative<Ts>(c) || ...); }
  // Each listed type is default-constructed just to obtain its tag, so a type added to the list
  // must allow that.
  static bool name(std::string_view name) { return ((name == command_name(Command{Ts{}})) || ...); }
};
using WithoutHistory = Commands<cmd::SubmitAsyncJob, cmd::ApproveJob, cmd::CancelJob, cmd::SendFeedbackToAgent>;

}  // namespace

bool is_undoable(const Command& c) { return !WithoutHistory::hold(c); }

// A name that belongs to no command also gives true, since only the listed tags are refused.
bool is_undoable(std::string_view name) { return !WithoutHistory::name(name); }

json::Value serialize_command(const Command& c) { return json::to_value(c); }

json::Result<Command> deserialize_command(const json::Value& v) { return json::from_value<Command>(v); }

json::Value serialize_inverse(const InverseAction& a) { return json::to_value(a); }

json::Result<InverseAction> deserialize_inverse(const json::Value& v) {
  // The array form is a command's; a stored inverse action is always an object.
  if (v.is_array()) return std::unexpected(json::invalid_type(json::to_node(v), "internally tagged enum InverseAction"));
  return json::from_value<InverseAction>(v);
}

json::Value CommandOutcome::to_json() const {
  json::Value out = json::Value::object();
  out["summary"] = summary;
  out["data"] = data;
  // The key stays present without an entry, holding null.
  out["history_entry_id"] = history_entry_id ? json::Value(history_entry_id->str()) : json::Value(nullptr);
  return out;
}

json::Value event_to_json(const CoreEvent& e) { return json::to_value(e); }

std::string_view event_name(const CoreEvent& e) { return json::variant_tag(e); }

}  // namespace ov_core::commands
