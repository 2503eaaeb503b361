/*
 * Converts whole pictures between planar Y'CbCr and RGBA, repacks planar pictures to another depth
 * or chroma layout, and settles which matrix, range, primaries and transfer a picture has. A
 * layout gives the plane sizes through planes_of, and the tags give the matrix and range figures;
 * the pixel loops work from these two alone. The public functions pick 8-bit or 16-bit samples
 * from the layout's depth and call the matching template. Planes lie packed as luma, Cb, Cr with
 * no row padding. Input too short for its size gives zeroed output of the full size, not an error.
 */
#include "ov/engine/video_io/colour.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "colour_tags.hpp"

namespace ov_engine::video_io {

namespace {

// Red's and blue's weights in luma. Green takes the remainder, so the three sum to 1 and white
// keeps full luma.
struct Coefficients {
  float kr;
  float kb;
  float kg() const { return 1.0f - kr - kb; }
};

Coefficients coefficients(Matrix m) {
  switch (m) {
    case Matrix::Bt601: return {0.299f, 0.114f};
    case Matrix::Bt709: return {0.2126f, 0.0722f};
    case Matrix::Bt2020: return {0.2627f, 0.0593f};
  }
  // Reached only by a value outside the enumerators, which is then treated as BT.709.
  return {0.2126f, 0.0722f};
}

// Code value = signal x mul + offset, for luma (signal 0..1) and chroma (signal -0.5..0.5).
struct Quantisation {
  float y_mul, y_off, c_mul, c_off;
  int max;
};

// Needs at least 8 bits, as the limited branch shifts by bits - 8. Limited 10-bit has s = 4, so
// luma runs from 64 to 876 + 64 = 940 and chroma centres on 512.
Quantisation quantisation(int bits, bool full_range) {
  const auto max = (1 << bits) - 1;
  if (full_range) {
    const auto m = static_cast<float>(max);
    // Full-range chroma of +0.5 in 8 bits lands on 127.5 + 128 = 255.5, which rounds to 256;
    // nearest brings it back to max.
    return {m, 0.0f, m, static_cast<float>(1 << (bits - 1)), max};
  }
  const auto s = static_cast<float>(1 << (bits - 8));
  return {219.0f * s, 16.0f * s, 224.0f * s, 128.0f * s, max};
}

// The three planes of a packed picture.
struct Planes {
  std::size_t luma = 0;    // bytes of the luma plane
  std::size_t chroma = 0;  // bytes of each chroma plane
  std::uint32_t cw = 0;    // chroma samples across
  std::uint32_t ch = 0;    // chroma rows
};

// Rounds up so that an odd edge keeps a chroma sample: 1921 pixels at shift 1 give 961 samples,
// not 960.
std::uint32_t shifted_up(std::uint32_t n, int shift) { return (n + (1u << shift) - 1) >> shift; }

// Sizes every plane for the converters, so both directions agree on the offsets. A 1920x1080
// yuv420p10le picture has 4147200 luma bytes and 960x540x2 = 1036800 bytes in each chroma plane.
// The products are taken in size_t, since 32 bits could overflow.
Planes planes_of(const PlanarLayout& layout, std::uint32_t width, std::uint32_t height) {
  const std::size_t sample = layout.bits > 8 ? 2 : 1;
  Planes p;
  p.cw = shifted_up(width, layout.chroma_x_shift);
  p.ch = shifted_up(height, layout.chroma_y_shift);
  p.luma = std::size_t{width} * height * sample;
  p.chroma = std::size_t{p.cw} * p.ch * sample;
  return p;
}

// The index counts samples, not bytes. The copy through memcpy avoids reading a 16-bit value
// through a byte pointer that may not be aligned for it.
template <class T>
T load(const std::uint8_t* plane, std::size_t i) {
  T v;
  std::memcpy(&v, plane + i * sizeof(T), sizeof(T));
  return v;
}
template <class T>
void store(std::uint8_t* plane, std::size_t i, T v) {
  std::memcpy(plane + i * sizeof(T), &v, sizeof(T));
}

// Rounds halves up and clamps to 0..max. The negated test sends NaN to 0 along with negatives,
// before the cast to int, which is undefined for NaN.
int nearest(float x, int max) {
  if (!(x > 0.0f)) return 0;
  const int v = static_cast<int>(x + 0.5f);
  return v > max ? max : v;
}

// Inverts the matrix with one table per term, so each pixel costs only lookups and additions. T
// must match the layout's depth, as planes_of counts two bytes a sample above 8 bits.
template <class T>
void to_rgba(std::span<const std::uint8_t> planar, const PlanarLayout& layout, std::uint32_t width,
             std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& rgba) {
  const Planes p = planes_of(layout, width, height);
  const Coefficients k = coefficients(tags.matrix);
  const Quantisation q = quantisation(layout.bits, tags.full_range);
  const std::size_t levels = std::size_t{1} << layout.bits;
  // Each code value's share of red, green and blue, in 8-bit units.
  std::vector<float> y(levels), cr_r(levels), cr_g(levels), cb_g(levels), cb_b(levels);
  for (std::size_t v = 0; v < levels; ++v) {
    const float fv = static_cast<float>(v);
    // Limited 8-bit white gives (235 - 16) / 219 * 255 = 255. Codes below 16 go negative here and
    // are clamped only after the chroma is added.
    y[v] = (fv - q.y_off) / q.y_mul * 255.0f;
    const float c = (fv - q.c_off) / q.c_mul * 255.0f;
    // Cr is (R - Y) / (2 (1 - kr)), so this factor recovers R - Y; for BT.709 it is 1.5748. Blue
    // works the same way with kb.
    cr_r[v] = 2.0f * (1.0f - k.kr) * c;
    cb_b[v] = 2.0f * (1.0f - k.kb) * c;
    // Follows from Y = kr R + kg G + kb B: green's difference from luma is minus the weighted red
    // and blue differences, divided by kg.
    cr_g[v] = -k.kr / k.kg() * cr_r[v];
    cb_g[v] = -k.kb / k.kg() * cb_b[v];
  }
  rgba.resize(std::size_t{width} * height * 4);
  if (planar.size() < p.luma + 2 * p.chroma) {
    // Alpha is zeroed too, so a short picture comes out transparent, while a converted one is
    // opaque.
    std::fill(rgba.begin(), rgba.end(), 0);
    return;
  }
  const std::uint8_t* yp = planar.data();
  const std::uint8_t* cbp = yp + p.luma;
  const std::uint8_t* crp = cbp + p.chroma;
  // A 16-bit sample can hold more than a 10-bit code. Capping it at 1023 keeps the lookups inside
  // the tables.
  const auto top = static_cast<T>(levels - 1);
  for (std::uint32_t row = 0; row < height; ++row) {
    // Chroma is repeated, not interpolated: at shift 1, rows 0 and 1 both read chroma row 0.
    const std::size_t crow = std::size_t{row >> layout.chroma_y_shift} * p.cw;
    std::uint8_t* out = rgba.data() + std::size_t{row} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const T yv = std::min(load<T>(yp, std::size_t{row} * width + x), top);
      const std::size_t ci = crow + (x >> layout.chroma_x_shift);
      const T cb = std::min(load<T>(cbp, ci), top);
      const T cr = std::min(load<T>(crp, ci), top);
      const float l = y[yv];
      out[0] = static_cast<std::uint8_t>(nearest(l + cr_r[cr], 255));
      // The sum is clamped once at the end, since a single share may be negative or above 255
      // while the total is in range.
      out[1] = static_cast<std::uint8_t>(nearest(l + cr_g[cr] + cb_g[cb], 255));
      out[2] = static_cast<std::uint8_t>(nearest(l + cb_b[cb], 255));
      out[3] = 255;
      out += 4;
    }
  }
}

// Writes luma for every pixel, then chroma from the mean of each block of pixels. Alpha is
// ignored, so transparent pixels count with their stored colour.
template <class T>
void from_rgba(std::span<const std::uint8_t> rgba, const PlanarLayout& layout, std::uint32_t width,
               std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& planar) {
  const Planes p = planes_of(layout, width, height);
  const Coefficients k = coefficients(tags.matrix);
  const Quantisation q = quantisation(layout.bits, tags.full_range);
  planar.resize(p.luma + 2 * p.chroma);
  if (rgba.size() < std::size_t{width} * height * 4) {
    std::fill(planar.begin(), planar.end(), 0);
    return;
  }
  std::uint8_t* yp = planar.data();
  std::uint8_t* cbp = yp + p.luma;
  std::uint8_t* crp = cbp + p.chroma;
  // Luma of each byte value, already in code values (without the offset).
  std::array<float, 256> yr{}, yg{}, yb{};
  // The weights sum to 1, so limited 8-bit white adds up to 219, and the offset makes it 235.
  for (int v = 0; v < 256; ++v) {
    const float s = static_cast<float>(v) / 255.0f * q.y_mul;
    yr[v] = k.kr * s;
    yg[v] = k.kg() * s;
    yb[v] = k.kb * s;
  }
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = rgba.data() + std::size_t{row} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, in += 4) {
      const float l = yr[in[0]] + yg[in[1]] + yb[in[2]] + q.y_off;
      store<T>(yp, std::size_t{row} * width + x, static_cast<T>(nearest(l, q.max)));
    }
  }
  // Turns a blue or red difference in 8-bit units into code values. Pure blue in BT.709 differs
  // from luma by 236.6; times 0.4734 that is 112, and with the offset 240, the limited-range top.
  const float cb_scale = q.c_mul / (2.0f * (1.0f - k.kb) * 255.0f);
  const float cr_scale = q.c_mul / (2.0f * (1.0f - k.kr) * 255.0f);
  for (std::uint32_t cy = 0; cy < p.ch; ++cy) {
    const std::uint32_t y0 = cy << layout.chroma_y_shift;
    // Cuts the last block at the picture's edge. With 1081 rows at shift 1, chroma row 540 covers
    // row 1080 alone. As the plane sizes round up, each block holds at least one pixel and n is
    // never zero.
    const std::uint32_t y1 = std::min(height, (cy + 1) << layout.chroma_y_shift);
    for (std::uint32_t cx = 0; cx < p.cw; ++cx) {
      const std::uint32_t x0 = cx << layout.chroma_x_shift;
      const std::uint32_t x1 = std::min(width, (cx + 1) << layout.chroma_x_shift);
      // Chroma is linear in red, green and blue: the mean pixel's chroma is the pixels' mean.
      std::uint32_t r = 0, g = 0, b = 0, n = 0;
      for (std::uint32_t yy = y0; yy < y1; ++yy) {
        const std::uint8_t* px = rgba.data() + (std::size_t{yy} * width + x0) * 4;
        for (std::uint32_t xx = x0; xx < x1; ++xx, px += 4) {
          r += px[0];
          g += px[1];
          b += px[2];
          ++n;
        }
      }
      const float fr = static_cast<float>(r) / static_cast<float>(n);
      const float fg = static_cast<float>(g) / static_cast<float>(n);
      const float fb = static_cast<float>(b) / static_cast<float>(n);
      const float luma = k.kr * fr + k.kg() * fg + k.kb * fb;
      const std::size_t ci = std::size_t{cy} * p.cw + cx;
      store<T>(cbp, ci, static_cast<T>(nearest((fb - luma) * cb_scale + q.c_off, q.max)));
      store<T>(crp, ci, static_cast<T>(nearest((fr - luma) * cr_scale + q.c_off, q.max)));
    }
  }
}

// Changes depth and chroma resolution without going through RGB. No tags are involved: code values
// are only scaled by a power of two, so matrix and range stay those of the source.
template <class In, class Out>
void repack(std::span<const std::uint8_t> from, const PlanarLayout& fl, const PlanarLayout& tl, std::uint32_t width,
            std::uint32_t height, std::vector<std::uint8_t>& to) {
  const Planes fp = planes_of(fl, width, height);
  const Planes tp = planes_of(tl, width, height);
  to.resize(tp.luma + 2 * tp.chroma);
  if (from.size() < fp.luma + 2 * fp.chroma) {
    std::fill(to.begin(), to.end(), 0);
    return;
  }
  const int max = (1 << tl.bits) - 1;
  // A sum of `n` samples of the source's depth as one code value of the target's, to the nearest.
  const double scale = std::ldexp(1.0, tl.bits - fl.bits);
  auto value = [&](std::uint64_t sum, std::uint32_t n) {
    // A single sample going to an equal or greater depth is shifted exactly: 200 in 8 bits becomes
    // 800 in 10.
    if (n == 1 && tl.bits >= fl.bits) return static_cast<Out>(std::min<std::uint64_t>(sum << (tl.bits - fl.bits), max));
    // Going from 10 bits to 8, 943 becomes 235.75 and rounds to 236; 1023 becomes 255.75, rounds
    // to 256 and is held at 255.
    return static_cast<Out>(nearest(static_cast<float>(static_cast<double>(sum) / n * scale), max));
  };
  // Luma has one sample per pixel in both layouts, so only its depth changes.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) store<Out>(to.data(), i, value(load<In>(from.data(), i), 1));
  for (int plane = 0; plane < 2; ++plane) {
    const std::uint8_t* src = from.data() + fp.luma + plane * fp.chroma;
    std::uint8_t* dst = to.data() + tp.luma + plane * tp.chroma;
    for (std::uint32_t cy = 0; cy < tp.ch; ++cy) {
      const std::uint32_t y0 = cy << tl.chroma_y_shift;
      const std::uint32_t y1 = std::min(height, (cy + 1) << tl.chroma_y_shift);
      for (std::uint32_t cx = 0; cx < tp.cw; ++cx) {
        const std::uint32_t x0 = cx << tl.chroma_x_shift;
        const std::uint32_t x1 = std::min(width, (cx + 1) << tl.chroma_x_shift);
        // Every pixel the target sample covers, by the source sample that covers it.
        std::uint64_t sum = 0;
        std::uint32_t n = 0;
        // Going from 4:2:2 to 4:2:0, each of two source samples is counted twice: 100 and 103 sum
        // to 406 over 4 pixels, 101.5, stored as 102. Towards finer chroma the source sample is
        // repeated.
        for (std::uint32_t yy = y0; yy < y1; ++yy) {
          const std::size_t srow = std::size_t{yy >> fl.chroma_y_shift} * fp.cw;
          for (std::uint32_t xx = x0; xx < x1; ++xx, ++n) sum += load<In>(src, srow + (xx >> fl.chroma_x_shift));
        }
        // Equal samples (a target as fine as the source or finer) keep their value exactly.
        const bool one = sum % n == 0 && [&] {
          const std::uint64_t v = sum / n;
          for (std::uint32_t yy = y0; yy < y1; ++yy)
            for (std::uint32_t xx = x0; xx < x1; ++xx)
              if (load<In>(src, std::size_t{yy >> fl.chroma_y_shift} * fp.cw + (xx >> fl.chroma_x_shift)) != v)
                return false;
          return true;
        }();
        store<Out>(dst, std::size_t{cy} * tp.cw + cx, one ? value(sum / n, 1) : value(sum, n));
      }
    }
  }
}

// Name, bits, then horizontal and vertical chroma shift. The yuvj entries have the same geometry
// as their plain twins, because full range is carried by ColourTags and not by the layout.
constexpr std::array<PlanarLayout, 9> kLayouts = {{
    {"yuv420p", 8, 1, 1},
    {"yuv422p", 8, 1, 0},
    {"yuv444p", 8, 0, 0},
    {"yuvj420p", 8, 1, 1},
    {"yuvj422p", 8, 1, 0},
    {"yuvj444p", 8, 0, 0},
    {"yuv420p10le", 10, 1, 1},
    {"yuv422p10le", 10, 1, 0},
    {"yuv444p10le", 10, 0, 0},
}};

}  // namespace

std::size_t PlanarLayout::bytes(std::uint32_t width, std::uint32_t height) const {
  const Planes p = planes_of(*this, width, height);
  return p.luma + 2 * p.chroma;
}

// Matches the exact name only; working_layout finds a substitute for other formats.
std::optional<PlanarLayout> planar_layout(std::string_view pixel_format) {
  for (const PlanarLayout& l : kLayouts)
    if (l.name == pixel_format) return l;
  return std::nullopt;
}

// Both limits must hold for BT.601, so a narrow picture 1136 high gets BT.709. Within them,
// exactly 576 rows means the 625-line primaries, and other heights the 525-line ones.
ColourTags implied_colour(std::uint32_t width, std::uint32_t height) {
  ColourTags tags;
  if (width <= 1024 && height <= 576) {
    tags.matrix = Matrix::Bt601;
    tags.primaries = height == 576 ? AVCOL_PRI_BT470BG : AVCOL_PRI_SMPTE170M;
    tags.transfer = AVCOL_TRC_SMPTE170M;
  } else {
    tags.matrix = Matrix::Bt709;
    tags.primaries = AVCOL_PRI_BT709;
    tags.transfer = AVCOL_TRC_BT709;
  }
  return tags;
}

std::string_view matrix_name(const ColourTags& tags) {
  switch (tags.matrix) {
    // Both names stand for the same coefficients, so the primaries decide which one is given.
    case Matrix::Bt601: return tags.primaries == AVCOL_PRI_BT470BG ? "bt470bg" : "smpte170m";
    case Matrix::Bt709: return "bt709";
    case Matrix::Bt2020: return "bt2020nc";
  }
  return "bt709";
}

std::string_view primaries_name(const ColourTags& tags) {
  const char* name = av_color_primaries_name(static_cast<AVColorPrimaries>(tags.primaries));
  // Unspecified is tested apart because libavutil has a name for that value too, which would
  // otherwise be returned.
  return name != nullptr && tags.primaries != AVCOL_PRI_UNSPECIFIED ? name : "bt709";
}

std::string_view transfer_name(const ColourTags& tags) {
  const char* name = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(tags.transfer));
  return name != nullptr && tags.transfer != AVCOL_TRC_UNSPECIFIED ? name : "bt709";
}

std::string_view range_name(const ColourTags& tags) { return tags.full_range ? "pc" : "tv"; }

std::string describe(const ColourTags& tags) {
  const char* matrix = tags.matrix == Matrix::Bt601 ? "BT.601" : tags.matrix == Matrix::Bt709 ? "BT.709" : "BT.2020";
  return fmt::format("{} {}", matrix, tags.full_range ? "full" : "limited");
}

void planar_to_rgba(std::span<const std::uint8_t> planar, const PlanarLayout& layout, std::uint32_t width,
                    std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& rgba) {
  if (layout.bits > 8) to_rgba<std::uint16_t>(planar, layout, width, height, tags, rgba);
  else to_rgba<std::uint8_t>(planar, layout, width, height, tags, rgba);
}

void rgba_to_planar(std::span<const std::uint8_t> rgba, const PlanarLayout& layout, std::uint32_t width,
                    std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& planar) {
  if (layout.bits > 8) from_rgba<std::uint16_t>(rgba, layout, width, height, tags, planar);
  else from_rgba<std::uint8_t>(rgba, layout, width, height, tags, planar);
}

// Layouts with equal depth and shifts are copied byte for byte whatever their names, so yuvj420p
// to yuv420p changes no sample. The picture must keep the tags it came with.
void repack_planar(std::span<const std::uint8_t> from, const PlanarLayout& from_layout, const PlanarLayout& to_layout,
                   std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& to) {
  if (from_layout.bits == to_layout.bits && from_layout.chroma_x_shift == to_layout.chroma_x_shift &&
      from_layout.chroma_y_shift == to_layout.chroma_y_shift) {
    const std::size_t bytes = to_layout.bytes(width, height);
    to.resize(bytes);
    if (from.size() < bytes) std::fill(to.begin(), to.end(), 0);
    else std::memcpy(to.data(), from.data(), bytes);
    return;
  }
  const bool in16 = from_layout.bits > 8;
  const bool out16 = to_layout.bits > 8;
  if (in16 && out16) repack<std::uint16_t, std::uint16_t>(from, from_layout, to_layout, width, height, to);
  else if (in16) repack<std::uint16_t, std::uint8_t>(from, from_layout, to_layout, width, height, to);
  else if (out16) repack<std::uint8_t, std::uint16_t>(from, from_layout, to_layout, width, height, to);
  else repack<std::uint8_t, std::uint8_t>(from, from_layout, to_layout, width, height, to);
}

namespace detail {

// Later steps override earlier ones: the guess from the size, then the declared matrix with its
// usual primaries and transfer, then the primaries and transfer the file states itself.
ColourTags tags_of(int colorspace, int range, int primaries, int transfer, int pixel_format, std::uint32_t width,
                   std::uint32_t height) {
  ColourTags tags = implied_colour(width, height);
  switch (static_cast<AVColorSpace>(colorspace)) {
    case AVCOL_SPC_BT709: tags.matrix = Matrix::Bt709; break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_FCC: tags.matrix = Matrix::Bt601; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: tags.matrix = Matrix::Bt2020; break;
    // A colorspace not listed keeps the matrix guessed from the size.
    default: break;
  }
  // A file that names its matrix but not its primaries or transfer gets those of its matrix.
  const bool named = colorspace != AVCOL_SPC_UNSPECIFIED && colorspace != AVCOL_SPC_RESERVED;
  if (named && tags.matrix == Matrix::Bt709) {
    tags.primaries = AVCOL_PRI_BT709;
    tags.transfer = AVCOL_TRC_BT709;
  } else if (named && tags.matrix == Matrix::Bt2020) {
    tags.primaries = AVCOL_PRI_BT2020;
    tags.transfer = AVCOL_TRC_BT2020_10;
  } else if (named && tags.matrix == Matrix::Bt601) {
    tags.primaries = colorspace == AVCOL_SPC_BT470BG ? AVCOL_PRI_BT470BG : AVCOL_PRI_SMPTE170M;
    tags.transfer = AVCOL_TRC_SMPTE170M;
  }
  if (primaries != AVCOL_PRI_UNSPECIFIED && primaries != AVCOL_PRI_RESERVED && primaries != AVCOL_PRI_RESERVED0)
    tags.primaries = primaries;
  if (transfer != AVCOL_TRC_UNSPECIFIED && transfer != AVCOL_TRC_RESERVED && transfer != AVCOL_TRC_RESERVED0)
    tags.transfer = transfer;
  const auto format = static_cast<AVPixelFormat>(pixel_format);
  const bool jpeg = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                    format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
  // A declared range wins over the format: yuvj420p marked MPEG is limited, and it counts as full
  // only when the range is not given.
  tags.full_range = range == AVCOL_RANGE_JPEG || (range != AVCOL_RANGE_MPEG && jpeg);
  return tags;
}

// Gives the layout to decode into: the format's own if it is in the table, otherwise 4:4:4, which
// loses no chroma resolution. A format deeper than 8 bits works in 10, so yuv420p12le becomes
// yuv444p10le.
std::optional<PlanarLayout> working_layout(std::string_view pixel_format) {
  if (auto own = planar_layout(pixel_format)) return own;
  const AVPixelFormat f = av_get_pix_fmt(std::string(pixel_format).c_str());
  const AVPixFmtDescriptor* d = f == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(f);
  // Grey has fewer than three components, and RGB, palette, alpha, hardware and Bayer formats do
  // not fit three plain planes. The caller gets nothing and must choose another path.
  if (d == nullptr || d->nb_components < 3 ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_HWACCEL |
                   AV_PIX_FMT_FLAG_BAYER)) != 0)
    return std::nullopt;
  return planar_layout(d->comp[0].depth > 8 ? "yuv444p10le" : "yuv444p");
}

}  // namespace detail

}  // namespace ov_engine::video_io
