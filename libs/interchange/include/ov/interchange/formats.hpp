#pragma once
// The formats a timeline is handed over in, and read back from:
//  - OpenTimelineIO JSON (".otio") and its bundle with the media inside (".otioz"): every
//    track, clip, gap, speed, hold, marker, transition and title; what OpenTimelineIO has no
//    field for rides in each object's metadata under "orvane", so it reads back whole;
//  - CMX 3600 EDLs: one per picture track and one for the sound tracks (written only);
//  - Final Cut Pro 7 XML (xmeml version 5): tracks, clip items with their files, in and out
//    points, speed, markers and dissolves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/interchange/cut.hpp"

namespace ov_interchange {

enum class Format { Otio, Otioz, Edl, Fcp7Xml };

// "otio", "otioz", "edl" and "fcp7_xml" (also "xml"); none for another name.
std::optional<Format> format_from_name(std::string_view name);
std::string_view format_name(Format format);
// ".otio", ".otioz", ".edl", ".xml".
std::string_view format_extension(Format format);
// What the format does not carry of a cut, in words for the person or agent who chose it.
std::vector<std::string> format_losses(Format format);
// The format a file to be read is in, told by its extension (".otio", ".otioz", ".xml");
// none for another (EDLs are not read).
std::optional<Format> format_of_file(const std::filesystem::path& path);

// Why a file could not be read: every problem found, each a short sentence.
struct ReadError {
  std::vector<std::string> problems;
  // The problems joined by "; ".
  std::string display() const;
};
template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---- OpenTimelineIO ----

// How media files are named in the written file.
enum class MediaUrls {
  FileUrls,  // file:// URLs of their absolute paths
  Bundle,    // "media/<name>", the bundle's own names (bundle_media_names)
};
std::string write_otio(const Cut& cut, MediaUrls urls = MediaUrls::FileUrls);
// Reads a Timeline.1 document. Refused, with every problem listed: text that is not JSON, a
// document of another schema, an unknown or unsupported schema within it, a rate the program
// can't hold, a clip with no media reference it can use.
ReadResult<Cut> read_otio(std::string_view text);

// The name each medium has inside a bundle's "media" folder: its file name, made unique.
std::vector<std::string> bundle_media_names(const Cut& cut);

// Writes the bundle: version.txt, content.otio, and each medium's file under media/ (stored,
// not compressed: media is compressed already). Written under a temporary name beside `path`
// and renamed when whole; a stop request ends it with nothing left. The error is a sentence.
std::expected<void, std::string> write_otioz(const Cut& cut, const std::filesystem::path& path,
                                             std::stop_token stop = {});

// ---- CMX 3600 EDL ----

struct EdlOptions {
  // The record timecode of the timeline's frame 0, in frames; none: 01:00:00:00.
  std::optional<int64_t> record_start;
};
struct EdlFile {
  std::string suffix;  // "V1", "V2", ... for the picture tracks, "A" for the sound
  std::string text;
};
// One EDL per picture track that holds media, and one for the sound tracks when any holds media.
std::vector<EdlFile> write_edls(const Cut& cut, const EdlOptions& options = {});

// ---- Final Cut Pro 7 XML ----

std::string write_fcp7_xml(const Cut& cut);
ReadResult<Cut> read_fcp7_xml(std::string_view text);

// ---- Timecode ----

// Whether the rate counts timecode in drop-frame (29.97 and 59.94 frames a second).
bool is_drop_frame(model::FrameRate rate);
// "HH:MM:SS:FF", or "HH:MM:SS;FF" in drop-frame, of a frame count at `rate` (whole rates count
// at the rate rounded: 23.976 counts 24 frames a second). Negative frames count as 0.
std::string timecode(int64_t frame, model::FrameRate rate);

}  // namespace ov_interchange
