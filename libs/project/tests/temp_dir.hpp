#pragma once
// The store's tests name the shared temporary folder as ov_test::TempDir.
#include "ov/core/sys/files.hpp"

namespace ov_test {

using ov_core::sys::TempDir;

}  // namespace ov_test
