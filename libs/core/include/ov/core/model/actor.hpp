#pragma once
// Who made a change: the one human user of the desktop program, or a named agent.
#include <optional>
#include <string>

#include "ov/core/json.hpp"

namespace ov_core::model {

struct Actor {
  // Absent for the human; the agent's id for an agent (an empty id is still an agent).
  std::optional<std::string> agent_id;

  static Actor human() { return Actor{}; }
  static Actor agent(std::string id) { return Actor{std::move(id)}; }

  bool is_human() const { return !agent_id.has_value(); }
  bool is_agent() const { return agent_id.has_value(); }

  // "human", or "agent:" followed by the agent's id.
  std::string label() const { return agent_id ? "agent:" + *agent_id : "human"; }

  friend bool operator==(const Actor&, const Actor&) = default;
};

}  // namespace ov_core::model

namespace ov_core::json {

// Adjacently tagged: {"type":"human"} or {"type":"agent","id":"..."}; also ["agent","..."].
template <>
struct Codec<model::Actor> {
  static Node write(const model::Actor& a);
  // The value form, equal to to_value(write(a)), without the Node in between.
  static Value value(const model::Actor& a);
  // Appends what print_to(out, value(a), pretty, depth) does, without the value.
  static void print_value(std::string& out, const model::Actor& a, bool pretty, int depth);
  static Result<model::Actor> read(const Node& n, const ReadCtx& ctx);
};

}  // namespace ov_core::json
