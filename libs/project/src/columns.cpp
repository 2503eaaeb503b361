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

Instant ColumnReader::instant() {
  std::string t = text();
  return err_ ? Instant{} : parse_dt(t);
}

std::optional<Instant> ColumnReader::opt_instant() {
  auto t = opt_text();
  if (err_ || !t) return std::nullopt;
  return parse_dt(*t);
}

Actor ColumnReader::actor() {
  int at = pos_;
  std::string t = text();
  if (err_) return Actor::human();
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
