/*
 * Checks that an engine error shows its kind as a fixed prefix before the message, and that system
 * error codes and image errors convert implicitly to the matching kind with their text kept.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "ov/engine/error.hpp"
#include "ov/engine/image.hpp"

namespace {

using ov_engine::EngineError;

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    const char* text;
  };
  // The empty media message pins down that the prefix stays whole, with its colon and trailing
  // space.
  const Case cases[] = {
      {EngineError::io("disk full"), "IO error: disk full"},
      {EngineError::gpu("No compatible GPU adapter found"), "GPU initialization error: No compatible GPU adapter found"},
      {EngineError::image("bad png sig"), "Image error: bad png sig"},
      {EngineError::media(""), "Media probe/decode error: "},
      {EngineError::media("Cannot export 0 frames"), "Media probe/decode error: Cannot export 0 frames"},
      {EngineError::lut("line 3"), "LUT parse error: line 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EngineError, ConvertsSystemAndCodecErrors) {
  // The text after the prefix is the error code's own message, so this expectation follows the
  // platform's wording.
  EngineError io = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(io.kind(), EngineError::Kind::Io);
  EXPECT_EQ(io.display(), "IO error: No such file or directory");

  EngineError img = ov_engine::image::ImageError{"cannot decode the image: unknown image type"};
  EXPECT_EQ(img.kind(), EngineError::Kind::Image);
  EXPECT_EQ(img.display(), "Image error: cannot decode the image: unknown image type");
}

}  // namespace
