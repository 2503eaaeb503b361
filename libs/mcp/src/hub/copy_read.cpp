// The typed copy's read: what changed since the copy's mark, as records.
#include "ov/mcp/hub.hpp"
#include "ov/project/copy_settle.hpp"

namespace ov_mcp::hub {

ov_core::CoreResult<MultiAgentHub::CopyRead> MultiAgentHub::read_copy(std::optional<uint64_t> mark, bool whole) {
  CopyRead out;
  // A whole read takes the reader before the engine lock: a second whole read then waits for
  // the first without holding every other caller off. Changes alone are read on the engine's
  // own connection and need no reader.
  std::optional<CopyReaderLock::Guard> slot;
  if (whole) slot.emplace(copy_reader_->lock());
  {
    auto engine = engine_->lock();
    ov_core::storage::CopyReader* reader = nullptr;
    if (slot) {
      CopyReaderSlot& s = **slot;
      if (!s.reader && !s.unavailable) {
        auto opened = ov_core::storage::CopyReader::open(project_root_);
        if (opened) s.reader.emplace(std::move(*opened));
        else s.unavailable = true;
      }
      if (s.reader) reader = &*s.reader;
    }
    auto rows = reader ? reader->begin(engine->store(), mark, whole)
                       : ov_core::storage::read_copy(engine->store(), mark, whole);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    // Inside the engine lock, as the snapshot takes them: the agents of the same moment.
    out.agents = list_agents();
  }
  // A whole read goes on after the engine lock, its moment fixed, the reader still held.
  if (slot && (*slot)->reader && (*slot)->reader->pending()) {
    if (auto r = (*slot)->reader->finish(out.rows); !r) return std::unexpected(r.error());
  }
  slot.reset();
  // Outside the lock: at a full read, parsing every node's parameters is work that other
  // agents' commands need not wait for. The jobs' inputs stay text.
  ov_core::storage::settle_copy(out.rows);
  return out;
}

}  // namespace ov_mcp::hub
