/*
 * Turns an error's kind and stored text into a message for people, and hands out the bare text as
 * its source only for the I/O, SQLite and JSON kinds.
 */
#include "ov/core/error.hpp"

#include <fmt/format.h>

namespace ov_core::error {

std::optional<std::string> CoreError::source() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Sqlite:
    case Kind::Json: return text_;
    default: return std::nullopt;
  }
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Sqlite: return "SQLite error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::Validation: return "Validation error: " + text_;
    case Kind::BudgetExceeded:
      return fmt::format("Budget exceeded: job costs ${:.2f}, remaining project budget is ${:.2f}", cost_,
                         remaining_);
    case Kind::NothingToUndo: return "Nothing to undo";
  }
  // Reached only when kind_ matches none of the cases above; the result is then an empty string.
  return {};
}

}  // namespace ov_core::error
