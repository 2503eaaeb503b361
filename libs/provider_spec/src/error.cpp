/*
 * Turns an error into one readable message, filled from `text_`, `provider_` or both depending on
 * its kind.
 */
#include "ov/provider_spec/error.hpp"

#include <fmt/format.h>

namespace ov_provider_spec {

std::string ProviderSpecError::display() const {
  switch (kind_) {
    case Kind::Invalid: return "Invalid provider pack: " + text_;
    case Kind::UrlParse: return "URL parse error: " + text_;
    case Kind::HostNotAllowed:
      return fmt::format("Host '{}' is not in provider '{}' declared allowlist", text_, provider_);
    case Kind::LocalNotApproved:
      return fmt::format("Local provider '{}' requires explicit user approval before use", provider_);
  }
  // Reached only when `kind_` matches none of the cases above.
  return {};
}

}  // namespace ov_provider_spec
