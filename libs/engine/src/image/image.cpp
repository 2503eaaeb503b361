/*
 * Reads, resamples, blends and writes RGBA8 pictures, held as four bytes per pixel in rows without
 * padding. Input is told apart by its first bytes: WebP goes to libwebp and everything else to
 * stb. Decoding takes the size from the header and checks it against the picture limits before a
 * decoder runs. Saving picks the encoder from the file extension, builds the whole file in memory
 * and only then writes it. Failures while reading and saving come back as ImageError values, while
 * resizing and overlaying report none.
 */
#include "ov/engine/image.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"

namespace ov_engine::image {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A RIFF file holds its tag in bytes 0 to 3, a length in 4 to 7 and the form type in 8 to 11. The
// size test comes first so that a shorter input is answered with false and not read past its end.
bool is_webp(std::span<const std::uint8_t> head) {
  return head.size() >= 12 && std::string_view(reinterpret_cast<const char*>(head.data()), 4) == "RIFF" &&
         std::string_view(reinterpret_cast<const char*>(head.data()) + 8, 4) == "WEBP";
}

// stb keeps only the reason of its latest failure, so this must be called straight after the call
// that failed.
ImageError stb_error(std::string_view what) {
  const char* reason = stbi_failure_reason();
  return ImageError{fmt::format("{}: {}", what, reason != nullptr ? reason : "unknown failure")};
}

// unique_ptr runs its deleter only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Every dimension handed to stb must fit its int arithmetic, row stride included.
bool fits_int(std::uint32_t width, std::uint32_t height) {
  // The largest width let through is 536,870,911, whose stride of 2,147,483,644 bytes still fits a
  // 32-bit int.
  return width <= INT_MAX / 4 && height <= INT_MAX;
}

// Width and height as the header of an in-memory PNG, JPEG or WebP file declares them.
Result<Size> header_size(std::span<const std::uint8_t> data) {
  int w = 0;
  int h = 0;
  if (is_webp(data)) {
    // Sizes of zero or below are refused so that the casts to unsigned can't turn a negative
    // number into a huge one.
    if (WebPGetInfo(data.data(), data.size(), &w, &h) == 0 || w <= 0 || h <= 0) {
      return std::unexpected(ImageError{"cannot read the image header: invalid WebP header"});
    }
    return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  // stb takes the length as an int. decode_file relies on this test too, as it casts the same size
  // after calling here.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(ImageError{"cannot decode the image: file too large"});
  }
  int channels = 0;
  if (stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels) == 0 || w <= 0 || h <= 0) {
    return std::unexpected(stb_error("cannot decode the image"));
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// stb hands over its output in pieces, so each one is appended to the string that context points
// to.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// Returns nothing when the byte count doesn't fit 64 bits. For 1920 x 1080 the row is 7,680 bytes
// and the total 8,294,400.
std::optional<std::uint64_t> rgba8_len(std::uint64_t width, std::uint64_t height) {
  std::uint64_t row = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(width, std::uint64_t{4}, &row) || __builtin_mul_overflow(row, height, &total)) {
    return std::nullopt;
  }
  return total;
}

RgbaImage RgbaImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b, std::uint8_t a) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  // One side is widened before multiplying: in 32 bits, 65,536 x 65,536 would wrap to 0.
  std::size_t count = static_cast<std::size_t>(width) * height;
  img.pixels.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = img.pixels.data() + i * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
  return img;
}

// Finds the size without decoding pixels. The first 64 KiB serve to recognise WebP and read its
// header; other formats are left to stb, which reads on through the file as far as it needs.
Result<Size> read_dimensions(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(ImageError{fmt::format("cannot read {}: {}", path.native(), errno_text(errno))});

  std::vector<std::uint8_t> head(64 * 1024);
  std::size_t got = std::fread(head.data(), 1, head.size(), file.get());
  // A short read is normal for a small file, so only the stream's error flag counts as failure.
  if (std::ferror(file.get())) {
    return std::unexpected(ImageError{fmt::format("cannot read {}: {}", path.native(), errno_text(errno))});
  }
  // Cut to what was read, or the header parser would take the zero fill for file content.
  head.resize(got);
  if (is_webp(head)) return header_size(head);
  // stb starts at the current position, which the read above has moved.
  std::rewind(file.get());
  int w = 0;
  int h = 0;
  int channels = 0;
  if (stbi_info_from_file(file.get(), &w, &h, &channels) == 0) {
    return std::unexpected(stb_error("cannot read the image header"));
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<void> check_picture_size(const std::filesystem::path& path, Size size) {
  // Both tests are needed, as a picture can keep within the side limit and still hold too many
  // pixels. The product is taken in 64 bits so that it can't wrap.
  if (size.width <= kMaxPictureSide && size.height <= kMaxPictureSide &&
      std::uint64_t{size.width} * size.height <= kMaxPicturePixels) {
    return {};
  }
  return std::unexpected(ImageError{fmt::format(
      "{} declares {} x {} pixels: pictures are decoded up to {} pixels on a side and {} megapixels in all",
      ov_core::text::utf8_lossy(path.native()), size.width, size.height, kMaxPictureSide,
      kMaxPicturePixels / 1'000'000)});
}

// The result has four channels whatever the file holds. Both decoders return a buffer of their
// own, which is copied into the image and then released with the matching library's free function.
Result<RgbaImage> decode_file(const std::filesystem::path& path) {
  auto bytes = ov_core::sys::read_file(path);
  if (!bytes) return std::unexpected(ImageError{bytes.error()});
  // This view borrows from bytes, which must stay alive and unchanged until decoding ends.
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

  // The size is taken from the very bytes decoded below, so the check holds even if the file
  // changed since anyone last looked at it.
  auto declared = header_size(data);
  if (!declared) return std::unexpected(declared.error());
  // This has to come before the decoders, which allocate for the full picture.
  if (auto fits = check_picture_size(path, *declared); !fits) return std::unexpected(fits.error());

  RgbaImage img;
  if (is_webp(data)) {
    int w = 0;
    int h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    if (pixels == nullptr) return std::unexpected(ImageError{"cannot decode the image: invalid WebP data"});
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    WebPFree(pixels);
    return img;
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  // The final 4 asks stb to convert to RGBA; channels receives the file's own count and isn't
  // used.
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return std::unexpected(stb_error("cannot decode the image"));
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return img;
}

// The result has the requested size even when nothing can be sampled, and is then transparent
// black. The caller must supply source pixels for the full source size, as their length isn't
// checked here.
RgbaImage resize_exact(RgbaView source, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
  if (!fits_int(source.width, source.height) || !fits_int(width, height)) return out;
  // At equal size the bytes are copied as they are, without a pass through the filter.
  if (source.width == width && source.height == height) {
    std::copy_n(source.pixels.begin(), out.pixels.size(), out.pixels.begin());
    return out;
  }
  // Colour channels are weighted by alpha (stb premultiplies around the filter), so a
  // transparent pixel's colour never bleeds into its neighbours; no gamma conversion.
  stbir_resize_uint8_generic(source.pixels.data(), static_cast<int>(source.width), static_cast<int>(source.height),
                             static_cast<int>(source.width * 4), out.pixels.data(), static_cast<int>(width),
                             static_cast<int>(height), static_cast<int>(width * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// Keeps the aspect ratio by using the smaller of the two ratios, and enlarges as well as shrinks.
// 1920 x 1080 in a 640 x 640 box has ratios of 0.333 and 0.593, which gives 640 x 360.
Size fit_within(Size source, Size box) {
  if (source.width == 0 || source.height == 0) return {std::max<std::uint32_t>(box.width, 1), std::max<std::uint32_t>(box.height, 1)};
  double wratio = static_cast<double>(box.width) / source.width;
  double hratio = static_cast<double>(box.height) / source.height;
  double ratio = std::min(wratio, hratio);
  auto side = [ratio](std::uint32_t n, std::uint32_t limit) {
    double v = std::round(static_cast<double>(n) * ratio);
    v = std::min(v, static_cast<double>(limit));
    // The lower limit is applied last so that no side becomes 0: 4000 x 2 in a 100 x 100 box
    // scales the height to 0.05, which rounds to 0 and is raised to 1.
    return static_cast<std::uint32_t>(std::max(v, 1.0));
  };
  return {side(source.width, box.width), side(source.height, box.height)};
}

RgbaImage resize_to_fit(RgbaView source, std::uint32_t box_width, std::uint32_t box_height) {
  Size size = fit_within({source.width, source.height}, {box_width, box_height});
  return resize_exact(source, size.width, size.height);
}

// Blends top onto the canvas with its upper left corner at (x, y), which may lie outside. Only the
// shared area is visited: with x = -10, canvas column 0 takes column 10 of top. Without overlap
// the loops don't run.
void overlay(RgbaImage& canvas, RgbaView top, std::int64_t x, std::int64_t y) {
  std::int64_t x_begin = std::max<std::int64_t>(x, 0);
  std::int64_t y_begin = std::max<std::int64_t>(y, 0);
  std::int64_t x_end = std::min<std::int64_t>(x + top.width, canvas.width);
  std::int64_t y_end = std::min<std::int64_t>(y + top.height, canvas.height);
  for (std::int64_t cy = y_begin; cy < y_end; ++cy) {
    const std::uint8_t* src_row = top.pixels.data() + static_cast<std::size_t>(cy - y) * top.width * 4;
    std::uint8_t* dst_row = canvas.pixels.data() + static_cast<std::size_t>(cy) * canvas.width * 4;
    for (std::int64_t cx = x_begin; cx < x_end; ++cx) {
      const std::uint8_t* s = src_row + static_cast<std::size_t>(cx - x) * 4;
      std::uint8_t* d = dst_row + static_cast<std::size_t>(cx) * 4;
      if (s[3] == 255) {
        std::copy_n(s, 4, d);
        continue;
      }
      // Skipping fully transparent pixels also keeps oa above zero for the division below.
      if (s[3] == 0) continue;
      float sa = s[3] / 255.0f;
      float da = d[3] / 255.0f;
      float oa = sa + da * (1.0f - sa);
      for (int c = 0; c < 3; ++c) {
        // Colours are stored without alpha multiplied in, so each is weighted by its alpha and the
        // sum divided by the combined one. Red 255 at alpha 128 over opaque black gives 128.
        float v = (s[c] * sa + d[c] * da * (1.0f - sa)) / oa;
        d[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
      d[3] = static_cast<std::uint8_t>(std::clamp(std::round(oa * 255.0f), 0.0f, 255.0f));
    }
  }
}

Result<void> save_rgba8(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> pixels) {
  auto len = rgba8_len(width, height);
  // A buffer longer than needed is accepted; the encoders read only the part the dimensions cover.
  if (!len || pixels.size() < *len) return std::unexpected(ImageError{"the pixel buffer is smaller than its dimensions"});
  const std::string ext = ov_core::sys::lowercase_extension(path).value_or("");
  if (ext.empty()) return std::unexpected(ImageError{"the image format could not be determined from the file name"});
  // A zero side passes the length check above, as it needs no bytes, and so has to be caught here.
  if (width == 0 || height == 0 || !fits_int(width, height)) {
    return std::unexpected(ImageError{fmt::format("cannot encode an image of {}x{}", width, height)});
  }
  int w = static_cast<int>(width);
  int h = static_cast<int>(height);

  // Encoding goes to memory first, so a failed encode leaves a file already at the path untouched.
  std::string encoded;
  int ok = 0;
  if (ext == "png") {
    ok = stbi_write_png_to_func(append_bytes, &encoded, w, h, 4, pixels.data(), w * 4);
  } else if (ext == "jpg" || ext == "jpeg") {
    // JPEG has no alpha channel, so stb drops the fourth byte of each pixel. The last argument is
    // the quality.
    ok = stbi_write_jpg_to_func(append_bytes, &encoded, w, h, 4, pixels.data(), 90);
  } else if (ext == "bmp") {
    ok = stbi_write_bmp_to_func(append_bytes, &encoded, w, h, 4, pixels.data());
  } else if (ext == "tga") {
    ok = stbi_write_tga_to_func(append_bytes, &encoded, w, h, 4, pixels.data());
  } else if (ext == "webp") {
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &out);
    // A size of 0 means the encoder failed; ok then stays 0 and the common check below reports it.
    if (size > 0) {
      encoded.assign(reinterpret_cast<const char*>(out), size);
      ok = 1;
    }
    WebPFree(out);
  } else {
    return std::unexpected(ImageError{fmt::format("the file extension `.{}` names no supported image format", ext)});
  }
  if (ok == 0 || encoded.empty()) return std::unexpected(ImageError{fmt::format("cannot encode the image as {}", ext)});

  auto written = ov_core::sys::write_file_atomic(path, encoded);
  if (!written) return std::unexpected(ImageError{written.error()});
  return {};
}

}  // namespace ov_engine::image
