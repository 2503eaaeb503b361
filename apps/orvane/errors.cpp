/*
 * Turns whichever error ended a run into a single string: debug_form picks the alternative the
 * variant holds, and core_debug spells out a core error by its kind.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include "ov/core/json.hpp"

namespace orvane {

namespace {

std::string core_debug(const ov_core::CoreError& e) {
  using K = ov_core::CoreError::Kind;
  auto wrapped = [&](std::string_view name) { return fmt::format("{}({})", name, ov_core::json::quote(e.text())); };
  switch (e.kind()) {
    case K::Io: return wrapped("Io");
    case K::Sqlite: return wrapped("Sqlite");
    case K::Json: return wrapped("Json");
    case K::NotFound: return wrapped("NotFound");
    case K::Validation: return wrapped("Validation");
    case K::BudgetExceeded:
      return fmt::format("BudgetExceeded {{ cost: {}, remaining: {} }}", ov_core::json::format_f64(e.cost()),
                         ov_core::json::format_f64(e.remaining()));
    case K::NothingToUndo: return "NothingToUndo";
  }
  // Reached only by a kind without a case above. Leaving out a default label lets the compiler
  // warn when a new kind is not handled.
  return "Unknown";
}

}  // namespace

std::string debug_form(const ProgramError& error) {
  if (const auto* core = std::get_if<ov_core::CoreError>(&error)) return core_debug(*core);
  if (const auto* text = std::get_if<TextError>(&error)) return text->text;
  return std::get<ov_mcp::server::IoError>(error).debug();
}

}  // namespace orvane
