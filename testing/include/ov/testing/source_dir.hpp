#pragma once
// Where the source tree lies, for tests that read checked-in fixtures. It lives in one
// compiled file rather than in a define on every test, so that two checkouts of the tree
// compile every other test file to the same object (and share the compiler cache).
#include <filesystem>

namespace ov_testing {

std::filesystem::path source_dir();

}  // namespace ov_testing
