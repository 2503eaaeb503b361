// One picture engine shared by the tests of a suite (a device takes about a tenth of a second).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ov/engine/gpu/picture_engine.hpp"

namespace ov_engine::gpu::testing {

// Keeps one headless picture engine alive for a whole suite and lends it to the tests by const
// reference, so whatever the engine holds inside carries over from one test to the next. The free
// functions build tightly packed RGBA8 frames to feed it, and compare or sample the frames it
// returns.
class PictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = PictureEngine::new_headless();
    ASSERT_TRUE(made) << made.error().display();
    engine_ = std::make_unique<PictureEngine>(std::move(*made));
  }
  static void TearDownTestSuite() { engine_.reset(); }
  // A fatal failure here makes gtest skip the test body, so engine() does not dereference null
  // when the suite's set-up failed.
  void SetUp() override { ASSERT_TRUE(engine_) << "no picture engine"; }

  static const PictureEngine& engine() { return *engine_; }

 private:
  static inline std::unique_ptr<PictureEngine> engine_;
};

struct Rgba {
  uint8_t r, g, b, a;
};

inline std::vector<uint8_t> solid(uint32_t width, uint32_t height, Rgba px) {
  std::vector<uint8_t> out;
  out.reserve(size_t{width} * height * 4);
  for (size_t i = 0; i < size_t{width} * height; ++i) out.insert(out.end(), {px.r, px.g, px.b, px.a});
  return out;
}

// Every byte value in every channel, spread over the frame.
inline std::vector<uint8_t> pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        out[(size_t{y} * width + x) * 4 + c] = static_cast<uint8_t>((x * 7 + y * 31 + c * 67) % 256);
  return out;
}

// Frames of different length give 256, which no two bytes can differ by, so a wrong size fails
// every tolerance below that.
inline int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return a.size() == b.size() ? worst : 256;
}

// No bounds check: x and y must lie inside the frame. In a 6-wide frame, (2, 1) starts at byte (6
// + 2) * 4 = 32.
inline Rgba pixel_at(const std::vector<uint8_t>& frame, uint32_t width, uint32_t x, uint32_t y) {
  const size_t i = (size_t{y} * width + x) * 4;
  return {frame[i], frame[i + 1], frame[i + 2], frame[i + 3]};
}

}  // namespace ov_engine::gpu::testing
