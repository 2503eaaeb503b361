// The typed copy's read: what changed since the copy's mark, as records.
#include "ov/mcp/hub.hpp"
#include "ov/project/copy_settle.hpp"

namespace ov_mcp::hub {

ov_core::CoreResult<MultiAgentHub::CopyRead> MultiAgentHub::read_copy(std::optional<uint64_t> mark, bool whole) {
  CopyRead out;
  std::optional<CopyReaderLock::Guard> reading;
  {
    auto engine = engine_->lock();
    auto slot = copy_reader_->lock();
    if (!slot->reader && !slot->unavailable) {
      auto opened = ov_core::storage::CopyReader::open(project_root_);
      if (opened) slot->reader.emplace(std::move(*opened));
      else slot->unavailable = true;
    }
    auto rows = slot->reader ? slot->reader->begin(engine->store(), mark, whole)
                             : ov_core::storage::read_copy(engine->store(), mark, whole);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    // Inside the engine lock, as the snapshot takes them: the agents of the same moment.
    out.agents = list_agents();
    // A whole read goes on after the engine lock, its moment fixed, the reader still held.
    if (slot->reader && slot->reader->pending()) reading.emplace(std::move(slot));
  }
  if (reading) {
    if (auto r = (*reading)->reader->finish(out.rows); !r) return std::unexpected(r.error());
    reading.reset();
  }
  // Outside the lock: at a full read, parsing every node's parameters is work that other
  // agents' commands need not wait for. The jobs' inputs stay text.
  ov_core::storage::settle_copy(out.rows);
  return out;
}

}  // namespace ov_mcp::hub
