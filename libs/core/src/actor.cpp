/*
 * Converts an actor, either a human or an agent with an id, to and from JSON as a "type" tag with
 * the content under "id". Two writers build trees and a third appends text directly, and each
 * emits "id" for agents only. Reading accepts an object with its keys in either order or a
 * two-item array, and passes the tag and then the content through the same two helpers.
 */
#include "ov/core/model/actor.hpp"

namespace ov_core::json {

namespace {

constexpr std::array<std::string_view, 2> kVariants{"human", "agent"};

Result<bool> read_variant(const Node& v) {  // true: agent
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  if (v.string == "human") return false;
  if (v.string == "agent") return true;
  return std::unexpected(unknown_variant(v, v.string, kVariants));
}

// The tag decides which content is legal: a human takes only null, an agent only a string, which
// may be empty here.
Result<model::Actor> read_content(bool agent, const Node& c) {
  if (!agent) {
    if (c.is_null()) return model::Actor::human();
    return std::unexpected(invalid_type(c, "unit variant"));
  }
  if (!c.is_string()) return std::unexpected(invalid_type(c, "a string"));
  return model::Actor::agent(c.string);
}

}  // namespace

Node Codec<model::Actor>::write(const model::Actor& a) {
  Node out = Node::object();
  out.add("type", Node::from_string(a.is_agent() ? "agent" : "human"));
  if (a.is_agent()) out.add("id", Node::from_string(*a.agent_id));
  return out;
}

Value Codec<model::Actor>::value(const model::Actor& a) {
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  if (a.is_agent()) members.emplace("id", Value(*a.agent_id));
  members.emplace("type", Value(a.is_agent() ? "agent" : "human"));
  return out;
}

void Codec<model::Actor>::print_value(std::string& out, const model::Actor& a, bool pretty, int depth) {
  // Keys in byte order: "id" (an agent's only) before "type".
  auto member = [&](std::string_view key, std::string_view text, bool first) {
    if (!first) out += ',';
    if (pretty) detail::print_newline(out, depth + 1);
    out += '"';
    out += key;
    // The count cuts the literal: 3 keeps quote, colon and space, 2 drops the space, so a compact
    // agent "a1" prints as {"id":"a1","type":"agent"}.
    out.append("\": ", pretty ? 3 : 2);
    quote_to(out, text);
  };
  out += '{';
  if (a.is_agent()) member("id", *a.agent_id, true);
  member("type", a.is_agent() ? "agent" : "human", !a.is_agent());
  if (pretty) detail::print_newline(out, depth);
  out += '}';
}

Result<model::Actor> Codec<model::Actor>::read(const Node& n, const ReadCtx&) {
  if (n.is_array()) {
    // The array form is positional and can't leave out the content: ["human", null] is read, while
    // ["human"] fails on its length, although {"type":"human"} is accepted below.
    if (n.items.size() < 2) return std::unexpected(invalid_length(n, n.items.size(), "adjacently tagged enum Actor"));
    if (n.items.size() > 2) return std::unexpected(invalid_length(n, n.items.size(), "adjacently tagged enum Actor"));
    auto agent = read_variant(n.items[0]);
    if (!agent) return std::unexpected(agent.error());
    return read_content(*agent, n.items[1]);
  }
  if (!n.is_object()) return std::unexpected(invalid_type(n, "adjacently tagged enum Actor"));

  std::optional<bool> agent;       // set once "type" is read
  const Node* held_id = nullptr;   // "id" met before "type"
  std::optional<model::Actor> result;
  // Keys other than "type" and "id" are skipped without an error.
  for (const auto& [key, val] : n.members) {
    if (key == "type") {
      if (agent) return std::unexpected(duplicate_field(val, "type"));
      auto v = read_variant(val);
      if (!v) return std::unexpected(v.error());
      agent = *v;
      if (held_id) {
        auto r = read_content(*agent, *held_id);
        if (!r) return std::unexpected(r.error());
        result = std::move(*r);
      }
    } else if (key == "id") {
      // held_id stays set after "type" has used it, so a second "id" is refused wherever it
      // stands.
      if (result || held_id) return std::unexpected(duplicate_field(val, "id"));
      if (!agent) {
        // The content can't be checked before the tag is known, so only a pointer into `n` is
        // kept, which stays valid for the whole call.
        held_id = &val;
        continue;
      }
      auto r = read_content(*agent, val);
      if (!r) return std::unexpected(r.error());
      result = std::move(*r);
    }
  }
  if (!agent) return std::unexpected(missing_field(n, "type"));
  if (result) return *result;
  // Without an "id" a human is complete, but an agent is an error.
  if (!*agent) return model::Actor::human();
  return std::unexpected(missing_field(n, "id"));
}

}  // namespace ov_core::json
