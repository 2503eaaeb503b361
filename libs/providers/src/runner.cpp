/*
 * Decides whether a generation request may go ahead, without sending anything. The checks run in a
 * fixed order: the 3D previs gate, the filled submit URL against the pack's rules, then the
 * model's required fields. The first one that fails supplies the message, and an empty optional
 * means go.
 */
#include "ov/providers/runner.hpp"

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/providers/executor/url_values.hpp"

namespace ov_providers::runner {

namespace {

bool is_nonblank_text(const Value& v) {
  return v.is_string() && !ov_core::text::trim(v.get_ref<const std::string&>()).empty();
}

// A prompt counts from either the request or its inputs, and must hold more than whitespace. Other
// fields need only exist as a key, so {"seed": null} satisfies "seed".
bool field_present(const GenerationRequest& request, const std::string& field) {
  const Value& inputs = request.inputs;
  if (field == "prompt") {
    if (request.prompt && !ov_core::text::trim(*request.prompt).empty()) return true;
    if (!inputs.is_object()) return false;
    auto it = inputs.find("prompt");
    return it != inputs.end() && is_nonblank_text(*it);
  }
  return inputs.is_object() && inputs.contains(field);
}

}  // namespace

std::optional<std::string> validate_generation_preflight(const ov_provider_spec::ProviderPack& pack,
                                                         const GenerationRequest& request,
                                                         std::span<const std::string> required_fields,
                                                         bool previs_seen, bool local_approved) {
  if (request.driven_by_3d && !previs_seen)
    return "Previs gate (R55): cannot quote or run a 3D-driven video render until the Director has viewed the 3D "
           "previs.";
  auto submit_url = executor::fill_model_path(pack.queue_submit_url_template, request.model_id);
  if (!submit_url) return submit_url.error();
  // The URL is checked after the model id is filled in, so the rules see the address as it would
  // be used.
  if (auto allowed = pack.check_url_allowed(*submit_url, local_approved); !allowed) return allowed.error().display();
  for (const auto& field : required_fields)
    if (!field_present(request, field))
      return fmt::format(
          "Model '{}' on '{}' requires input field '{}' (refusing without silently swapping models — R55).",
          request.model_id, pack.display_name, field);
  return std::nullopt;
}

}  // namespace ov_providers::runner
