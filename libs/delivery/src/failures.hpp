#pragma once
// The three ways a delivery ends without its file, as the failed value of its result.
#include <expected>
#include <string>
#include <utility>

#include "ov/delivery/error.hpp"

namespace ov_delivery {

inline std::unexpected<DeliveryError> refused(std::string text) {
  return std::unexpected(DeliveryError::refused(std::move(text)));
}
inline std::unexpected<DeliveryError> failed(std::string text) {
  return std::unexpected(DeliveryError::failed(std::move(text)));
}
inline std::unexpected<DeliveryError> stopped() { return std::unexpected(DeliveryError::stopped()); }

}  // namespace ov_delivery
