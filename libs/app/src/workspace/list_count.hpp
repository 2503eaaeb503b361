#pragma once
// A count over one of the open project's lists that a tab label shows every frame: taken again
// only when the list moved, changed length or its version in the copy moved, so a frame costs
// nothing in a project of tens of thousands of records. Each call site keeps its own count.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ov/app/open_project.hpp"

namespace ov_app {

template <class Record, class Counts>
size_t list_count(const OpenProject& project, const std::vector<Record>& list, uint64_t version, Counts counts) {
  struct Counted {
    uint64_t project = 0;
    const void* list = nullptr;
    size_t size = 0;
    uint64_t version = 0;
    size_t count = 0;
  };
  // One per instantiation: every caller passes a lambda of its own type.
  static thread_local Counted counted;
  const Counted now{project.serial(), list.data(), list.size(), version, 0};
  if (counted.project != now.project || counted.list != now.list || counted.size != now.size ||
      counted.version != now.version) {
    counted = now;
    for (const auto& r : list) counted.count += counts(r) ? 1 : 0;
  }
  return counted.count;
}

}  // namespace ov_app
