#pragma once
// The failure of a delivery: its text, shown as it is to the person, the agent or the script that
// asked, and what kind of failure it is, so that a caller tells a stop from a refusal without
// comparing texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ov_delivery {

// The failure of a long operation ended by its stop token: the program is closing.
inline constexpr std::string_view kProgramClosedText =
    "Stopped: Orvane closed before this call finished; nothing of it was kept.";

struct DeliveryError {
  enum class Kind : std::uint8_t {
    Refused,  // the request can't be delivered (no such timeline, a range or size refused): nothing was done
    Failed,   // the work failed (the store, the mix, the encoder, a file): nothing of it was kept
    Stopped,  // the caller's stop token fired: nothing of it was kept
  };
  Kind kind = Kind::Failed;
  std::string message;

  static DeliveryError refused(std::string message) { return {Kind::Refused, std::move(message)}; }
  static DeliveryError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // kProgramClosedText.
  static DeliveryError stopped() { return {Kind::Stopped, std::string(kProgramClosedText)}; }

  friend bool operator==(const DeliveryError&, const DeliveryError&) = default;
};

}  // namespace ov_delivery
