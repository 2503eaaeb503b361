/*
 * Creates a uniquely named folder when constructed and removes it with its contents when
 * destroyed.
 */
#include "ov/testing/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace ov_testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ov-test-XXXXXX").native();
  // mkdtemp writes the final name over the X's in place.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

}  // namespace ov_testing
