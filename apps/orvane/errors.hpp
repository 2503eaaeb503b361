#pragma once
// What ends a run of `orvane` with status 1, and the form in which it is reported.
#include <string>
#include <variant>

#include "ov/core/error.hpp"
#include "ov/mcp/stdio.hpp"

namespace orvane {

// A failure told as a plain sentence (a delivery's), printed as it is.
struct TextError {
  std::string text;
};

using ProgramError = std::variant<ov_core::CoreError, ov_mcp::server::IoError, TextError>;

// The error's debug form: the variant name with its contents, e.g.
// `NotFound("No Orvane project found at /tmp/x")`, `BudgetExceeded { cost: 2.5, remaining: 1.0 }`,
// `NothingToUndo`, `Io { kind: BrokenPipe, message: "Broken pipe" }`.
std::string debug_form(const ProgramError& error);

}  // namespace orvane
