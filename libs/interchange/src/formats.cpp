// Format names, what each loses, and timecode.
#include <cmath>

#include <fmt/format.h>

#include "problems.hpp"

#include "ov/core/sys/paths.hpp"
#include "ov/interchange/formats.hpp"

namespace ov_interchange {

// Matching is exact and case-sensitive. "xml" is a second spelling of Fcp7Xml, so a name read as
// "xml" comes back from format_name as "fcp7_xml".
std::optional<Format> format_from_name(std::string_view name) {
  if (name == "otio") return Format::Otio;
  if (name == "otioz") return Format::Otioz;
  if (name == "edl") return Format::Edl;
  if (name == "fcp7_xml" || name == "xml") return Format::Fcp7Xml;
  return std::nullopt;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Otio: return "otio";
    case Format::Otioz: return "otioz";
    case Format::Edl: return "edl";
    case Format::Fcp7Xml: return "fcp7_xml";
  }
  // Reached only by a value outside the four enumerators, for instance one cast from an integer.
  return "otio";
}

std::string_view format_extension(Format format) {
  switch (format) {
    case Format::Otio: return ".otio";
    case Format::Otioz: return ".otioz";
    case Format::Edl: return ".edl";
    case Format::Fcp7Xml: return ".xml";
  }
  return ".otio";
}

std::vector<std::string> format_losses(Format format) {
  switch (format) {
    case Format::Otio:
    case Format::Otioz: return {};
    case Format::Edl:
      return {"one picture track per EDL and all sound tracks in one", "clips switched off", "grades", "gain and fades",
              "titles and other clips without a file", "exact marker colours", "track names and kinds",
              "muted, sync-lock and lock flags", "In and Out marks", "plug-in bands"};
    case Format::Fcp7Xml:
      return {"grades", "gain and fades", "titles and other clips without a file", "marker colours",
              "track kinds beyond picture and sound", "sync-lock and lock flags", "In and Out marks",
              "plug-in bands", "dip-to-black transitions become dissolves"};
  }
  return {};
}

// Extensions are compared without the dot that format_extension puts in front, and a path without
// an extension gives nullopt.
std::optional<Format> format_of_file(const std::filesystem::path& path) {
  auto ext = ov_core::sys::lowercase_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "otio") return Format::Otio;
  if (*ext == "otioz") return Format::Otioz;
  if (*ext == "edl") return Format::Edl;
  if (*ext == "xml") return Format::Fcp7Xml;
  return std::nullopt;
}

// One recorded problem is enough to fail, even when a cut was built. With neither a cut nor a
// problem a general message is put in, so a failed result has at least one problem to display.
ReadResult<Cut> Reading::result() && {
  if (!problems.empty() || !cut) {
    ReadError error{std::move(problems)};
    if (error.problems.empty()) error.problems.assign(1, std::string("the file holds no timeline"));
    return std::unexpected(std::move(error));
  }
  return std::move(*cut);
}

namespace detail {

double nominal_fps(model::FrameRate rate) {
  if (rate.is_ntsc()) {
    const double exact = static_cast<double>(rate.num) / 1001.0;
    // 23.976 keeps three decimals, the others (29.97, 59.94, 47.952 aside) two.
    const double scale = rate.num == 24000 || rate.num == 48000 ? 1000.0 : 100.0;
    // Rounds to the customary figure: 30000 / 1001 = 29.97003 becomes 2997 / 100 = 29.97.
    return std::round(exact * scale) / scale;
  }
  return rate.fps();
}

// Drop-frame skips numbers in 54 of the 60 minutes. With a base of 30 that is 108000 - 2 * 54 =
// 107892, the frame that timecode() prints as 01:00:00;00.
int64_t one_hour(model::FrameRate rate) {
  const int64_t fps = rate.timecode_base();
  if (is_drop_frame(rate)) return fps * 3600 - (fps / 15) * 54;
  return fps * 3600;
}

}  // namespace detail

std::string ReadError::display() const {
  std::string out;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) out += "; ";
    out += problems[i];
  }
  return out;
}

bool is_drop_frame(model::FrameRate rate) {
  return rate.den == 1001 && (rate.num == 30000 || rate.num == 60000);
}

std::string timecode(int64_t frame, model::FrameRate rate) {
  // Frames before zero print as zero.
  int64_t f = std::max<int64_t>(frame, 0);
  const int64_t fps = rate.timecode_base();
  const bool drop = is_drop_frame(rate);
  if (drop) {
    // Drop-frame counts skip the first numbers of every minute but each tenth: 2 of them at
    // 29.97, 4 at 59.94, so the count keeps to the clock.
    const int64_t dropped = fps / 15;
    const int64_t per_ten = fps * 600 - dropped * 9;
    const int64_t per_minute = fps * 60 - dropped;
    const int64_t tens = f / per_ten;
    const int64_t rest = f % per_ten;
    // Adds the skipped numbers back so that plain division works below. At base 30, frame 1800 has
    // rest 1800, and (1800 - 2) / 1798 = 1 minute adds 2, giving 1802, or 00:01:00;02. Frame 17982
    // is one full ten minutes and adds 18, giving 00:10:00;00.
    f += dropped * 9 * tens;
    if (rest > dropped) f += dropped * ((rest - dropped) / per_minute);
  }
  const int64_t ff = f % fps;
  const int64_t secs = f / fps;
  // Hours wrap after 23, and the semicolon marks a drop-frame count.
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", (secs / 3600) % 24, (secs / 60) % 60, secs % 60, drop ? ';' : ':',
                     ff);
}

}  // namespace ov_interchange
