#pragma once
// A scratch folder for tests and benchmarks.
#include <filesystem>

namespace ov_testing {

// A fresh, empty folder under the system temp folder, removed with everything in it when
// the object goes away. Throws std::system_error when the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace ov_testing
