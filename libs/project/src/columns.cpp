#include "ov/project/columns.hpp"

#include <fmt/format.h>

namespace ov_core::storage {

using namespace ov_core::model;

std::string instant_text(Instant t) { return format_rfc3339_db(t); }

Instant parse_dt(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? *t : now_utc();
}

std::string actor_text(const Actor& a) { return json::to_text(a); }

std::string free_json_text(const json::Value& v) { return json::print(v); }

std::optional<std::string_view> ColumnReader::opt_text_view() {
  return take(r_.opt_text_view(next()), std::optional<std::string_view>{});
}

json::Value stored_free_json(std::string_view text) {
  auto v = json::parse_value(text);
  return v ? std::move(*v) : json::Value();
}

Instant ColumnReader::instant() {
  std::string_view t = text_view();
  return err_ ? Instant{} : parse_dt(t);
}

std::optional<Instant> ColumnReader::opt_instant() {
  auto t = opt_text_view();
  if (err_ || !t) return std::nullopt;
  return parse_dt(*t);
}

namespace {

// The texts actor_text writes, read without the JSON parser: every row of a long list carries
// one. The id must be printable ASCII without a quotation mark or backslash, so that its text
// is the id itself; any other text goes through the parser.
std::optional<Actor> canonical_actor(std::string_view t) {
  constexpr std::string_view kHuman = R"({"type":"human"})";
  constexpr std::string_view kAgentHead = R"({"type":"agent","id":")";
  constexpr std::string_view kAgentTail = R"("})";
  if (t == kHuman) return Actor::human();
  if (!t.starts_with(kAgentHead) || !t.ends_with(kAgentTail) || t.size() < kAgentHead.size() + kAgentTail.size())
    return std::nullopt;
  const std::string_view id = t.substr(kAgentHead.size(), t.size() - kAgentHead.size() - kAgentTail.size());
  for (char c : id)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
  return Actor::agent(std::string(id));
}

}  // namespace

Actor ColumnReader::actor() {
  int at = pos_;
  std::string_view t = text_view();
  if (err_) return Actor::human();
  if (auto fast = canonical_actor(t)) return std::move(*fast);
  auto v = json::from_text<Actor>(t);
  if (!v) {
    err_ = r_.conversion_error(at, fmt::format("unreadable actor: {}", v.error().message));
    return Actor::human();
  }
  return std::move(*v);
}

std::optional<std::string> ColumnReader::lenient_opt_text() {
  int at = next();
  if (err_) return std::nullopt;
  auto v = r_.opt_text(at);
  return v ? std::move(*v) : std::nullopt;
}

}  // namespace ov_core::storage
