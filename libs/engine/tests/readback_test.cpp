// The read-back conversion from half floats to bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ov/engine/gpu/picture_engine.hpp"

namespace ov_engine::gpu {
namespace {

// Pins the conversion in two stages. A table of hand-worked values fixes what half_to_unorm8 gives
// for a single half; rgba16f_to_rgba8 is then checked on padded rows, first against literal bytes
// and then against half_to_unorm8 for every 16-bit pattern. The last test shows only that the two
// functions agree, so it relies on the table for correctness.
TEST(HalfToByte, ClampsScalesAndTruncates) {
  struct Case {
    uint16_t half;
    uint8_t byte;
    const char* what;
  };
  const Case cases[] = {
      {0x0000, 0, "zero"},
      {0x8000, 0, "negative zero"},
      {0x3C00, 255, "one"},
      {0x3800, 128, "one half: 127.5 + 0.5"},
      {0x4000, 255, "two, clamped"},
      {0xBC00, 0, "minus one, clamped"},
      {0x7C00, 255, "infinity"},
      {0xFC00, 0, "minus infinity"},
      {0x7E00, 0, "NaN"},
      {0xFE00, 0, "negative NaN"},
      {0x0001, 0, "smallest subnormal"},
      {0x1C00, 1, "2^-8: 0.996 + 0.5"},
      {0x1800, 0, "2^-9: 0.498 + 0.5"},
      {0x3BFF, 255, "largest half below one: 254.9 + 0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(half_to_unorm8(c.half), c.byte) << c.what;
}

TEST(HalfToByte, ConvertsOnlyTheMeaningfulBytesOfPaddedRows) {
  const uint32_t width = 3, height = 2, row = 256;
  // Each pair of padding bytes reads as 0x3C3C, a half just above one, which would convert to 255.
  // Only the first 3 * 8 = 24 bytes of each 256-byte row are pixels.
  std::vector<std::byte> padded(size_t{row} * height, std::byte{0x3C});   // padding reads as garbage halves
  const uint16_t values[2][12] = {{0x0000, 0x3800, 0x3C00, 0x3C00, 0x4000, 0xBC00, 0x7E00, 0x3C00, 0x0000, 0x0000,
                                   0x0000, 0x3800},
                                  {0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x0000, 0x0000, 0x0000, 0x0000, 0x3800, 0x3800,
                                   0x3800, 0x3800}};
  for (uint32_t y = 0; y < height; ++y) std::memcpy(padded.data() + y * row, values[y], sizeof values[y]);
  // The fill of 7 appears nowhere in the expected bytes, so an output byte left unwritten shows
  // up.
  std::vector<uint8_t> out(width * height * 4, 7);
  rgba16f_to_rgba8(padded, width, height, row, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 128, 255, 255, 255, 0, 0, 255, 0, 0, 0, 128,
                                       255, 255, 255, 255, 0, 0, 0, 0, 128, 128, 128, 128}));
}

TEST(HalfToByte, EveryHalfOfAFrameConvertsAsTheSingleValueDoes) {
  // 999 pixels leave 12 values of each row for the tail after the 16-wide steps, and the rows
  // are padded; the frame holds every one of the 65,536 halves at least once.
  const uint32_t width = 999, row = readback_row_bytes(width), values = width * 4;
  // Rounds up: 3996 values a row need 17 rows, 67,932 values in all, to cover 65,536.
  const uint32_t height = (65536 + values - 1) / values;
  std::vector<std::byte> padded(size_t{row} * height, std::byte{0x7E});
  std::vector<uint16_t> halves(size_t{values} * height);
  // The cast keeps the low 16 bits. Multiplying by an odd number is reversible modulo 65,536, so
  // the first 65,536 indices give each half exactly once, and the rest repeat some. Neighbouring
  // values are also far apart, so a swapped lane is unlikely to go unseen.
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i * 40503u);   // odd: a permutation
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(padded.data() + size_t{y} * row, halves.data() + size_t{y} * values, size_t{values} * 2);
  std::vector<uint8_t> out(halves.size());
  rgba16f_to_rgba8(padded, width, height, row, out);
  // Counts every mismatch, but only the first five are printed, so a broken conversion does not
  // flood the log.
  size_t wrong = 0;
  for (size_t i = 0; i < halves.size(); ++i)
    if (out[i] != half_to_unorm8(halves[i]) && wrong++ < 5)
      ADD_FAILURE() << "half 0x" << std::hex << halves[i] << std::dec << " gave " << int{out[i]} << ", not "
                    << int{half_to_unorm8(halves[i])};
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace ov_engine::gpu
