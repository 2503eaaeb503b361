/*
 * Marks video frames with their file and frame number as a strip of coloured blocks, and reads the
 * marks back. For clips, ffmpeg evaluates the code as an expression for each frame; code_colours
 * computes the same colours in C++. Reading goes from averaged pixels to six-bit values, and a
 * checksum decides whether they count as a code. The checksum formula stands both in C++ and in
 * the ffmpeg expression, and the two must stay equal.
 */
#include "ov/testing/coded_frames.hpp"

#include <algorithm>
#include <string>

namespace ov_testing {

namespace {

std::string text(int v) { return std::to_string(v); }

// The fifth block's value: tells a frame's code from a blend of two codes.
int checksum(int d0, int d1, int d2, int file) { return (d0 + 3 * d1 + 5 * d2 + 7 * file + 11) % 64; }

// The six-bit value of block X of frame N: the frame's digits, the file, a checksum.
std::string block_value(int file) {
  // Base-64 digits of the frame number, lowest first: frame 5000 gives 8, 14 and 1, since 8 + 64 *
  // 14 + 4096 * 1 = 5000.
  const std::string d0 = "mod(N,64)", d1 = "mod(floor(N/64),64)", d2 = "mod(floor(N/4096),64)";
  // The same sum as checksum(), with the file's share folded into a constant. File 3, frame 5000:
  // 8 + 42 + 5 + 21 + 11 = 87, so 23.
  const std::string sum = "mod(" + d0 + "+3*" + d1 + "+5*" + d2 + "+" + text(7 * file) + "+11,64)";
  // Two pixels a block: ffmpeg's colour source makes no picture of one pixel's height or an
  // odd width.
  const std::string b = "floor(X/2)";
  return "if(eq(" + b + ",0)," + d0 + ",if(eq(" + b + ",1)," + d1 + ",if(eq(" + b + ",2)," + d2 + ",if(eq(" + b +
         ",3)," + text(file) + "," + sum + "))))";
}

}  // namespace

std::vector<std::string> coded_clip_args(int file, int frames, int width, int height, std::uint32_t rate_num,
                                         std::uint32_t rate_den) {
  if (rate_num == 0) rate_num = 24;
  if (rate_den == 0) rate_den = 1;
  const std::string rate = std::to_string(rate_num) + "/" + std::to_string(rate_den);
  const std::string v = block_value(file);
  // The code is drawn on a tiny picture, then enlarged to the full width and a quarter of the
  // height. Nearest-neighbour scaling keeps the blocks flat; smoothing would mix neighbouring
  // values.
  const std::string graph = "[1:v]format=gbrp,geq=r='mod(" + v + ",4)*85':g='mod(floor((" + v + ")/4),4)*85':b='floor((" +
                            v + ")/16)*85',scale=" + text(width) + ":" + text(height / 4) +
                            ":flags=neighbor[m];[0:v][m]overlay=0:0,format=yuv420p";
  // One second more than the frames need, so that rounding cannot cost the last frame; -frames:v
  // makes the exact cut. 48 frames at 24/1 ask for 3 seconds.
  const std::string secs = std::to_string(frames * static_cast<double>(rate_den) / rate_num + 1.0);
  // The list names no output, so a path has to follow it.
  return {"-f",
          "lavfi",
          "-i",
          "color=c=gray:size=" + text(width) + "x" + text(height) + ":rate=" + rate + ":duration=" + secs,
          "-f",
          "lavfi",
          "-i",
          "color=c=black:size=" + text(2 * kCodeBlocks) + "x2:rate=" + rate + ":duration=" + secs,
          "-filter_complex",
          graph,
          "-frames:v",
          text(frames),
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-g",
          "250",
          "-f",
          "mp4"};
}

std::optional<FrameCode> code_of(const int (&rgb)[kCodeBlocks][3]) {
  int v[kCodeBlocks];
  for (int k = 0; k < kCodeBlocks; ++k) {
    int digit[3];
    // Rounds to the nearest of 0, 85, 170 and 255, which tolerates an error of 42: 127 reads as 1,
    // 128 as 2.
    for (int c = 0; c < 3; ++c) digit[c] = std::clamp((rgb[k][c] + 42) / 85, 0, 3);
    v[k] = digit[0] + 4 * digit[1] + 16 * digit[2];
  }
  const int frame = v[0] + 64 * v[1] + 4096 * v[2];
  const int file = v[3];
  // An all-black picture is refused here: its digits are all 0, but their checksum is 11.
  if (checksum(v[0], v[1], v[2], file) != v[4]) return std::nullopt;
  return FrameCode{file, frame};
}

// The inverse of code_of for files 0 to 63 and frames below 262144; larger frame numbers wrap. A
// value of 27 becomes red 255, green 170, blue 85.
void code_colours(const FrameCode& code, int (&rgb)[kCodeBlocks][3]) {
  const int d0 = code.frame % 64, d1 = (code.frame / 64) % 64, d2 = (code.frame / 4096) % 64;
  const int v[kCodeBlocks] = {d0, d1, d2, code.file, checksum(d0, d1, d2, code.file)};
  for (int k = 0; k < kCodeBlocks; ++k) {
    rgb[k][0] = (v[k] % 4) * 85;
    rgb[k][1] = ((v[k] / 4) % 4) * 85;
    rgb[k][2] = (v[k] / 16) * 85;
  }
}

std::optional<FrameCode> read_code(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width < 2 * kCodeBlocks || height < 8 || rgba.size() < std::size_t{width} * height * 4) return std::nullopt;
  // The middle of each block, averaged over a small square away from its edges.
  const int y0 = static_cast<int>(height / 8);
  // At 1000 x 400 the strip fills rows 0 to 99, and the sample covers rows 38 to 62.
  const int half_h = std::max(1, static_cast<int>(height / 32));
  const int half_w = std::max(1, static_cast<int>(width / (6 * kCodeBlocks)));
  int rgb[kCodeBlocks][3];
  for (int k = 0; k < kCodeBlocks; ++k) {
    const int cx = (2 * k + 1) * static_cast<int>(width) / (2 * kCodeBlocks);
    long acc[3] = {0, 0, 0};
    long n = 0;
    for (int y = y0 - half_h; y <= y0 + half_h; ++y) {
      for (int x = cx - half_w; x <= cx + half_w; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
        for (int c = 0; c < 3; ++c) acc[c] += rgba[i + static_cast<std::size_t>(c)];
        ++n;
      }
    }
    for (int c = 0; c < 3; ++c) rgb[k][c] = static_cast<int>(acc[c] / n);
  }
  return code_of(rgb);
}

}  // namespace ov_testing
