#pragma once
// The store's tests name the shared temporary folder as ov_test::TempDir.
#include "ov/testing/temp_dir.hpp"

namespace ov_test {

using ov_testing::TempDir;

}  // namespace ov_test
