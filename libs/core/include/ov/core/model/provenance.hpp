#pragma once
// How a graph node's output was made; part of its node, with no identity of its own.
#include <optional>
#include <string>
#include <vector>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/finite.hpp"

namespace ov_core::model {

struct Provenance {
  std::vector<ids::NodeId> input_node_ids;    // may be empty, never absent
  std::vector<ids::MediaId> input_media_ids;  // may be empty, never absent
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> prompt_as_sent;
  std::optional<double> quoted_cost_usd;
  std::optional<std::string> preview_ref;  // stored and returned unchanged

  friend bool operator==(const Provenance&, const Provenance&) = default;

  static constexpr std::string_view json_name = "Provenance";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("input_node_ids", &Provenance::input_node_ids),
                      field("input_media_ids", &Provenance::input_media_ids),
                      field("provider_id", &Provenance::provider_id),
                      field("model_id", &Provenance::model_id),
                      field("prompt_as_sent", &Provenance::prompt_as_sent),
                      field("quoted_cost_usd", &Provenance::quoted_cost_usd),
                      field("preview_ref", &Provenance::preview_ref)};
  }
};

// A quoted cost that is not finite would come back as "no cost".
CoreResult<void> check_finite(const Provenance& provenance);

}  // namespace ov_core::model
