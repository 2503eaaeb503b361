#pragma once
// Generation requests as agents write them, and the checks run before any job
// is booked or any money quoted. The checks make no request to any service.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/provider_spec/pack.hpp"

namespace ov_providers::runner {

using ov_core::json::Value;

struct GenerationRequest {
  std::string provider_id;
  std::string model_id;  // fills `{model_path}`
  std::optional<std::string> prompt;
  Value inputs;                // the model's input fields, any JSON value
  double quoted_cost_usd = 0;  // the cost the agent was quoted
  bool driven_by_3d = false;   // renders from the 3D previs: the previs gate applies
  // Read and kept; the executor takes a preview reference only from `inputs`.
  std::optional<std::string> promote_from_preview_ref;

  friend bool operator==(const GenerationRequest&, const GenerationRequest&) = default;

  static constexpr std::string_view json_name = "GenerationRequest";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_default;
    return std::tuple{field("provider_id", &GenerationRequest::provider_id),
                      field("model_id", &GenerationRequest::model_id),
                      field("prompt", &GenerationRequest::prompt),
                      field("inputs", &GenerationRequest::inputs),
                      field("quoted_cost_usd", &GenerationRequest::quoted_cost_usd),
                      field_default("driven_by_3d", &GenerationRequest::driven_by_3d, [] { return false; }),
                      field("promote_from_preview_ref", &GenerationRequest::promote_from_preview_ref)};
  }
};

// Why the request may not go ahead, or none. In order: the previs gate, the
// submit URL against the pack's allow-list (with `local_approved`), then each
// required input field.
std::optional<std::string> validate_generation_preflight(const ov_provider_spec::ProviderPack& pack,
                                                         const GenerationRequest& request,
                                                         std::span<const std::string> required_fields,
                                                         bool previs_seen, bool local_approved);

}  // namespace ov_providers::runner
