// One device shared by the tests of a suite (making one takes about a tenth of a second).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ov/gpu/gpu.hpp"

namespace ov_gpu::testing {

inline constexpr const char* kDeviceLabel = "orvane-gpu-tests";

class GpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = Device::create({.label = kDeviceLabel});
    ASSERT_TRUE(made) << made.error().message;
    device_ = std::make_unique<Device>(std::move(*made));
  }
  static void TearDownTestSuite() { device_.reset(); }
  void SetUp() override { ASSERT_TRUE(device_ && *device_) << "no GPU device"; }

  static Device& device() { return *device_; }

 private:
  static inline std::unique_ptr<Device> device_;
};

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

// The rows of a read-back buffer without their padding.
inline std::vector<std::byte> strip_rows(std::span<const std::byte> padded, uint32_t row_bytes,
                                         uint32_t pitch, uint32_t rows) {
  std::vector<std::byte> out(static_cast<size_t>(row_bytes) * rows);
  for (uint32_t y = 0; y < rows; ++y) {
    std::memcpy(out.data() + static_cast<size_t>(y) * row_bytes,
                padded.data() + static_cast<size_t>(y) * pitch, row_bytes);
  }
  return out;
}

}  // namespace ov_gpu::testing
