/*
 * Keeps the fixed tables of file presets, loudness targets and ranges, and works out the picture
 * size a delivery gets. Callers turn a name into an enum value, then the value into its table
 * entry, whose encoder arguments, minimum size or target level drive the export. A name that is
 * not in a table gives nullopt, while the lookups by value fall back to the first entry. Sizes are
 * rounded to even numbers first and can then be checked against the preset's minimum. The tables
 * are never changed after construction, so references and spans to them stay valid while the
 * program runs.
 */
#include "ov/delivery/presets.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace ov_delivery {

namespace {

// The settings each kind of file is usually delivered with. The web formats are 4:2:0 at a
// visually lossless quality with AAC sound; the masters are 10-bit (ProRes, DNxHR HQX) or 8-bit
// (DNxHR HQ) 4:2:2 intra-frame pictures with uncompressed 24-bit sound.
const std::array<PresetSpec, 5>& table() {
  // Built on the first call and shared from then on. The two trailing numbers are the minimum
  // width and height; entries without them take the defaults of PresetSpec. H.264 must stay first
  // if it is to remain the fallback of preset_spec.
  static const std::array<PresetSpec, 5> specs = {{
      {Preset::H264Mp4,
       "H.264 MP4",
       "mp4",
       {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart"},
       {"-c:a", "aac", "-b:a", "320k"}},
      {Preset::HevcMp4,
       "HEVC MP4",
       "mp4",
       // hvc1 is the tag Apple's players need to open HEVC in MP4.
       {"-c:v", "libx265", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
        "-x265-params", "log-level=error", "-movflags", "+faststart"},
       {"-c:a", "aac", "-b:a", "320k"}},
      {Preset::ProResHqMov,
       "ProRes 422 HQ MOV",
       "mov",
       {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0", "-pix_fmt", "yuv422p10le"},
       {"-c:a", "pcm_s24le"}},
      {Preset::DnxhrHqMov,
       "DNxHR HQ MOV",
       "mov",
       {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"},
       {"-c:a", "pcm_s24le"},
       256,
       120},
      {Preset::DnxhrHqxMov,
       "DNxHR HQX MOV",
       "mov",
       {"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le"},
       {"-c:a", "pcm_s24le"},
       256,
       120},
  }};
  return specs;
}

// Joins the names as "a", "b" for messages, and gives an empty string for an empty table. It works
// for any entry type with a name.
template <class Spec>
std::string quoted(std::span<const Spec> specs) {
  std::string out;
  for (const Spec& s : specs) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", s.name);
  }
  return out;
}

std::uint32_t even_at_least_2(double x) {
  // Written as a negation so that NaN also ends up here and gives 2. The cap on the next line
  // keeps the conversion to 32 bits in range.
  if (!(x >= 2.0)) return 2;
  const double capped = std::min(x, 1e9);
  // To the nearest even number, halves up.
  return static_cast<std::uint32_t>(std::floor(capped / 2.0 + 0.5)) * 2;
}

// The label strings are split after \x92 because a hex escape takes in as many hex digits as
// follow, so it would swallow the 23 or the 14. Off carries no target at all, which is different
// from a target of zero.
constexpr std::array<LoudnessSpec, 3> kLoudness = {{
    {Loudness::Off, "off", "Off", std::nullopt},
    {Loudness::EbuR128, "ebu_r128", "EBU R128 (\xE2\x88\x92" "23 LUFS)", -23.0},
    {Loudness::Streaming, "streaming", "Streaming (\xE2\x88\x92" "14 LUFS)", -14.0},
}};

constexpr std::array<RangeSpec, 2> kRanges = {{
    {Range::WholeCut, "whole_cut", "Whole cut"},
    {Range::InToOut, "in_out", "In to Out"},
}};

}  // namespace

std::span<const PresetSpec> presets() { return table(); }

const PresetSpec& preset_spec(Preset preset) {
  for (const PresetSpec& s : table())
    if (s.preset == preset) return s;
  return table().front();
}

std::optional<Preset> preset_named(std::string_view name) {
  for (const PresetSpec& s : table())
    if (s.name == name) return s.preset;
  return std::nullopt;
}

std::string preset_names_quoted() { return quoted(presets()); }

FrameSize delivery_size(std::uint32_t timeline_width, std::uint32_t timeline_height, std::uint32_t width) {
  // If either side is zero, both are replaced, so the shape is always a complete 16:9 and the
  // division below never meets a zero. Doubles also keep the product from overflowing 32 bits.
  const double tw = timeline_width == 0 || timeline_height == 0 ? 1920.0 : timeline_width;
  const double th = timeline_width == 0 || timeline_height == 0 ? 1080.0 : timeline_height;
  if (width == 0) return {even_at_least_2(tw), even_at_least_2(th)};
  // Width 1080 on a 1920x1080 timeline gives 1080 * 1080 / 1920 = 607.5, which rounds to 608.
  return {even_at_least_2(width), even_at_least_2(static_cast<double>(width) * th / tw)};
}

FrameSize delivery_size_by_height(std::uint32_t timeline_width, std::uint32_t timeline_height, std::uint32_t height) {
  const double tw = timeline_width == 0 || timeline_height == 0 ? 1920.0 : timeline_width;
  const double th = timeline_width == 0 || timeline_height == 0 ? 1080.0 : timeline_height;
  // Height 720 on a 1920x1080 timeline gives 1280x720. Unlike a zero width in delivery_size, a
  // zero height does not mean the timeline's own size: it comes out as 2x2.
  return {even_at_least_2(static_cast<double>(height) * tw / th), even_at_least_2(height)};
}

std::optional<std::string> check_preset_size(Preset preset, FrameSize size) {
  const PresetSpec& spec = preset_spec(preset);
  // Both sides must reach the minimum. For DNxHR, 256x120 passes, while 256x118 returns the
  // message; nullopt means the size is accepted.
  if (size.width >= spec.min_width && size.height >= spec.min_height) return std::nullopt;
  return fmt::format("{} needs a picture of at least {}x{}; {}x{} is too small", spec.name, spec.min_width,
                     spec.min_height, size.width, size.height);
}

std::span<const LoudnessSpec> loudness_targets() { return kLoudness; }

const LoudnessSpec& loudness_spec(Loudness loudness) {
  for (const LoudnessSpec& s : kLoudness)
    if (s.loudness == loudness) return s;
  // A value missing from the table is treated as Off, so no level is imposed.
  return kLoudness.front();
}

std::optional<Loudness> loudness_named(std::string_view name) {
  for (const LoudnessSpec& s : kLoudness)
    if (s.name == name) return s.loudness;
  return std::nullopt;
}

std::string loudness_names_quoted() { return quoted(loudness_targets()); }

std::span<const RangeSpec> ranges() { return kRanges; }

std::optional<Range> range_named(std::string_view name) {
  for (const RangeSpec& s : kRanges)
    if (s.name == name) return s.range;
  return std::nullopt;
}

std::string range_names_quoted() { return quoted(ranges()); }

}  // namespace ov_delivery
