// The typed copy's read: what changed since the copy's mark, as records.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

ov_core::CoreResult<MultiAgentHub::CopyRead> MultiAgentHub::read_copy(std::optional<uint64_t> mark) {
  CopyRead out;
  {
    auto engine = engine_->lock();
    auto rows = ov_core::storage::read_copy(engine->store(), mark);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    // Inside the engine lock, as the snapshot takes them: the agents of the same moment.
    out.agents = list_agents();
  }
  return out;
}

}  // namespace ov_mcp::hub
