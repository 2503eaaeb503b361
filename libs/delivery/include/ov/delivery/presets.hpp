#pragma once
// What a delivered master is made of: the formats a cut is delivered in (each with the encoder
// settings of its kind, kept here in one table), the sizes it is delivered at and the loudness
// its sound is brought to.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_delivery {

enum class Preset : std::uint8_t { H264Mp4, HevcMp4, ProResHqMov, DnxhrHqMov, DnxhrHqxMov };

struct PresetSpec {
  Preset preset;
  std::string_view name;       // "H.264 MP4": what the person and agents call it
  std::string_view extension;  // of the file written, without the dot
  // ffmpeg's arguments for the picture (encoder, its settings, pixel format, container flags)
  // and for the sound (encoder and its settings), in the order they are passed.
  std::vector<std::string> video_args;
  std::vector<std::string> audio_args;
  // The smallest picture the encoder takes.
  std::uint32_t min_width = 2;
  std::uint32_t min_height = 2;
};

// Every preset, in the order a person is offered them.
std::span<const PresetSpec> presets();
const PresetSpec& preset_spec(Preset preset);
// The preset of that exact name; none for any other text.
std::optional<Preset> preset_named(std::string_view name);
// `"H.264 MP4", "HEVC MP4", ...`: the names, quoted, for an error that lists them.
std::string preset_names_quoted();

// ---- Size ----

// The widths a cut is delivered at besides its own size.
inline constexpr std::uint32_t kDeliveryWidths[] = {3840, 1920, 1280};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The picture size of a delivery from the timeline's own size: that size (`width` 0), or
// `width` wide with the timeline's aspect. Both sides are made even (the 4:2:0 encoders need
// it), at least 2; a timeline without a size counts as 1920 x 1080.
FrameSize delivery_size(std::uint32_t timeline_width, std::uint32_t timeline_height, std::uint32_t width);
// The same, `height` tall with the timeline's aspect.
FrameSize delivery_size_by_height(std::uint32_t timeline_width, std::uint32_t timeline_height, std::uint32_t height);

// The refusal of a size the preset's encoder can't take; nothing when it can.
std::optional<std::string> check_preset_size(Preset preset, FrameSize size);

// ---- Loudness ----

enum class Loudness : std::uint8_t { Off, EbuR128, Streaming };

struct LoudnessSpec {
  Loudness loudness;
  std::string_view name;   // "ebu_r128": what agents pass
  std::string_view label;  // what the person is offered
  std::optional<double> target_lufs;
};

std::span<const LoudnessSpec> loudness_targets();
const LoudnessSpec& loudness_spec(Loudness loudness);
std::optional<Loudness> loudness_named(std::string_view name);
std::string loudness_names_quoted();

// The highest true peak a delivery at a loudness target may have.
inline constexpr double kTruePeakCeilingDbtp = -1.0;

// ---- Range ----

enum class Range : std::uint8_t { WholeCut, InToOut };

struct RangeSpec {
  Range range;
  std::string_view name;   // "in_out"
  std::string_view label;  // "In to Out"
};

std::span<const RangeSpec> ranges();
std::optional<Range> range_named(std::string_view name);
std::string range_names_quoted();

}  // namespace ov_delivery
