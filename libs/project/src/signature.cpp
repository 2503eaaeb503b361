#include "ov/project/signature.hpp"

#include <sys/stat.h>

namespace ov_core::storage {

uint64_t db_file_signature(const std::filesystem::path& project_root) {
  uint64_t h = 0;
  for (const char* name : {"project.db", "project.db-wal"}) {
    std::filesystem::path file = project_root / name;
    struct stat st {};
    // stat follows a symbolic link, as a metadata read of the file should.
    if (::stat(file.c_str(), &st) != 0) continue;
    h = h * 31u + static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
      uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
      h = h * 31u + ns;
    }
  }
  return h;
}

}  // namespace ov_core::storage
