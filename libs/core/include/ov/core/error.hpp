#pragma once
// CoreError: the one error of records, store and engine. Its display text is what
// agents and the desktop's status line show.
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace ov_core::error {

class CoreError {
 public:
  enum class Kind { Io, Sqlite, Json, NotFound, Validation, BudgetExceeded, NothingToUndo };

  // Io, Sqlite and Json wrap the library's own error text (the cause).
  static CoreError io(std::string cause) { return CoreError(Kind::Io, std::move(cause)); }
  static CoreError io(const std::error_code& ec) { return io(ec.message()); }
  static CoreError sqlite(std::string cause) { return CoreError(Kind::Sqlite, std::move(cause)); }
  static CoreError json(std::string cause) { return CoreError(Kind::Json, std::move(cause)); }
  static CoreError not_found(std::string text) { return CoreError(Kind::NotFound, std::move(text)); }
  static CoreError validation(std::string text) { return CoreError(Kind::Validation, std::move(text)); }
  static CoreError budget_exceeded(double cost, double remaining) {
    CoreError e(Kind::BudgetExceeded, {});
    e.cost_ = cost;
    e.remaining_ = remaining;
    return e;
  }
  static CoreError nothing_to_undo() { return CoreError(Kind::NothingToUndo, {}); }

  Kind kind() const { return kind_; }
  // The payload text: the cause of Io/Sqlite/Json, the text of NotFound/Validation.
  const std::string& text() const { return text_; }
  double cost() const { return cost_; }
  double remaining() const { return remaining_; }

  // The wrapped library error's text for Io, Sqlite and Json; nothing for the others.
  std::optional<std::string> source() const;
  // The fixed display text.
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  double cost_ = 0.0;
  double remaining_ = 0.0;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace ov_core::error

namespace ov_core {
using error::CoreError;
template <class T>
using CoreResult = std::expected<T, CoreError>;
}  // namespace ov_core
