#pragma once
// The second half of a copy read, apart from the store.
#include "ov/project/copy_reads.hpp"

namespace ov_core::storage {

// `read_copy` gives the lists' free JSON columns (a job's inputs, a node's parameters) as their
// stored text, unparsed; this parses them, on any thread and without the store, so that a
// caller holding a lock for the read need not hold it while thousands of texts are parsed.
// The jobs' inputs are left as their text (a string value): the copy keeps them so, unparsed.
void settle_copy(CopyRead& read);

}  // namespace ov_core::storage
