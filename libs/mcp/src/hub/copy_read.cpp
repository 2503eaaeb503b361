// The typed copy's read: what changed since the copy's mark, as records.
#include "ov/mcp/hub.hpp"
#include "ov/project/copy_settle.hpp"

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
  // Outside the lock: at a full read, parsing every node's parameters is work that other
  // agents' commands need not wait for. The jobs' inputs stay text.
  ov_core::storage::settle_copy(out.rows);
  return out;
}

}  // namespace ov_mcp::hub
