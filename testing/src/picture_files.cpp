/*
 * Writes an all-black PNG of any given size without holding its pixels in memory. The header,
 * image data and end chunks are built into one string, with the pixel data deflated in batches
 * from a reused block of zeros, and the string is then written out in one go.
 */
#include "ov/testing/picture_files.hpp"

#include <zlib.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov_testing {
namespace {

// Most significant byte first, as PNG requires: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts only the data, while the checksum covers the type and the data. `type` is four
// letters and the closing null, which is left out.
void put_chunk(std::string& out, const char (&type)[5], const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Every scan line is filter byte 0 and then zeros, so the whole image is one run of zeros,
// fed to zlib a batch of lines at a time.
std::string compressed_zero_lines(std::uint64_t line_len, std::uint32_t lines) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  const std::vector<Bytef> zeros(std::size_t{1} << 20, 0);
  // Cannot overflow: the longest line, about 2^29 bytes, times 2^32 lines stays below 2^64.
  std::uint64_t left = line_len * lines;
  std::string out;
  std::array<Bytef, 1 << 16> buffer{};
  int rc = Z_OK;
  do {
    const std::uint64_t chunk = std::min<std::uint64_t>(left, zeros.size());
    // The cast is for zlib's interface; deflate only reads its input, so the same zeros serve
    // every batch.
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(chunk);
    left -= chunk;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

}  // namespace

void write_black_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // The explicit length is needed because the string contains null bytes, at which it would
  // otherwise end.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, greyscale, deflate, filter 0, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  // One filter byte plus one bit per pixel, rounded up: a width of 10 gives 1 + 2 = 3 bytes per
  // line. Widening first keeps the + 7 from wrapping.
  put_chunk(png, "IDAT", compressed_zero_lines(1 + (std::uint64_t{width} + 7) / 8, height));
  put_chunk(png, "IEND", "");

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // A failed open or write leaves the stream in a failed state, so this one check catches those
  // too.
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ov_testing
