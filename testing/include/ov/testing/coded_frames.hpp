#pragma once
// Video files whose every frame says which file and which frame it is, for tests and
// benchmarks that read back what a reader showed (an export decoded frame by frame, the
// viewer's picture on the screen).
//
// A frame carries five blocks side by side across its top quarter, each a six-bit digit in four
// levels a channel (red the low two bits, then green, then blue): the frame number's low,
// middle and high digits, the file's number, and a checksum. Four levels survive H.264,
// scaling and YUV rounding; the checksum tells a frame from a blend of two.
//
//     run ffmpeg with coded_clip_args(3, 96, 320, 180) and an output file;
//     if (auto code = read_code(rgba, width, height)) use(code->file, code->frame);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ov_testing {

inline constexpr int kCodeBlocks = 5;

struct FrameCode {
  int file = -1;
  int frame = -1;
  friend bool operator==(const FrameCode&, const FrameCode&) = default;
};

// ffmpeg's input and filter arguments for `frames` frames at 24 a second (or rate_num /
// rate_den) of width x height (both even), coded as file `file` (0 to 63) over a grey picture,
// H.264 (ultrafast, yuv420p, a key frame every 250 frames). Frames are numbered at the file's
// own rate. The caller adds "-y" and such before them and the output path after them.
std::vector<std::string> coded_clip_args(int file, int frames, int width, int height, std::uint32_t rate_num = 24,
                                         std::uint32_t rate_den = 1);

// The code of one of those frames as shown in an RGBA8 picture of width x height (the whole
// frame, at any size); none when the blocks don't read (no such frame, or a blend of two).
std::optional<FrameCode> read_code(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The same from five measured colours, one a block, each red, green and blue.
std::optional<FrameCode> code_of(const int (&rgb)[kCodeBlocks][3]);

// The colours a frame of that code carries in its five blocks, as code_of reads them: what a
// reader compares a picture against when it may be a blend of two known frames.
void code_colours(const FrameCode& code, int (&rgb)[kCodeBlocks][3]);

}  // namespace ov_testing
