#pragma once
// HubError: the failure of one of the hub's operations (a scene render, an import, a job
// request, a measure), whatever lower library it came from. Its message is shown as it is to the
// agent or the person who asked; its kind lets a caller tell a refusal and a stop from a failure
// without comparing texts.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "ov/core/error.hpp"
#include "ov/delivery/error.hpp"

namespace ov_mcp::hub {

struct HubError {
  enum class Kind : std::uint8_t {
    Refused,  // the request can't be done as asked (its arguments, a missing record): nothing changed
    Failed,   // the work failed on the way (the store, the GPU, a file, a provider)
    Stopped,  // the caller's stop token fired: the program is closing and nothing of it was kept
  };
  Kind kind = Kind::Failed;
  std::string message;

  static HubError refused(std::string message) { return {Kind::Refused, std::move(message)}; }
  static HubError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // kProgramClosedText.
  static HubError stopped();
  // A command the store turned down (not found, invalid, over budget) is a refusal; its
  // display text is the message.
  static HubError of(const ov_core::CoreError& e);
  // A delivery's failure keeps its kind and text.
  static HubError of(const ov_delivery::DeliveryError& e);

  friend bool operator==(const HubError&, const HubError&) = default;
};

template <class T>
using HubResult = std::expected<T, HubError>;

}  // namespace ov_mcp::hub
