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
// The format a file to be read is in, told by its extension (".otio", ".otioz", ".edl",
// ".xml"); none for another.
std::optional<Format> format_of_file(const std::filesystem::path& path);

// Why a file could not be read: every problem found, each a short sentence.
struct ReadError {
  std::vector<std::string> problems;
  // The problems joined by "; ".
  std::string display() const;
};
template <class T>
using ReadResult = std::expected<T, ReadError>;

// A file read as far as it goes: the cut of everything that could be read (none when the file
// itself doesn't read: not JSON, not XML, another schema), and every problem met on the way,
// each naming the clip and track it belongs to. An import goes on to look for the cut's media
// so that one refusal lists every problem at once.
struct Reading {
  std::optional<Cut> cut;
  std::vector<std::string> problems;
  // The cut when there was no problem.
  ReadResult<Cut> result() &&;
};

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
// OpenTimelineIO's own JSON is read as it writes it: NaN, Inf and Infinity (with an optional
// minus) are numbers there.
ReadResult<Cut> read_otio(std::string_view text);
Reading read_otio_reading(std::string_view text);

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
// An event of a clip at another speed spans the source frames the shot uses (twice its record
// length at 2.0x) with an M2 line; a hold spans one source frame with an M2 of 000.0 and a
// "* * FREEZE FRAME" line, as Avid writes them, so that readers which take a speed only where
// source and record lengths differ see it. Sound events name their channels: a track of mono
// clips one channel (A, A2, ...), a track with stereo clips two (AA for the first pair).
// Clips switched off are left out. The markers are locators of the first EDL, with the colour
// word nearest to each marker's colour.
std::vector<EdlFile> write_edls(const Cut& cut, const EdlOptions& options = {});

struct EdlReadOptions {
  // The rate the editor gives; none: the one the file implies (drop-frame timecode: 29.97;
  // else the highest frame number its timecodes count to: 24, 25, 30, 50 or 60 a second).
  std::optional<model::FrameRate> rate;
};
// Reads a CMX 3600 EDL: each event a clip on the track its channel names (V, A, A2, AA, B,
// ...), M2 speeds, freezes, D dissolves (from or to black: a fade) and LOC markers with their
// colour words; record timecode counts from the hour the first event starts in. Each source is
// a medium named by its reel, its clip name and, when a comment names it, its file (see
// match_edl_sources): events share one only when all three agree.
Reading read_edl_reading(std::string_view text, const EdlReadOptions& options = {});
ReadResult<Cut> read_edl(std::string_view text, const EdlReadOptions& options = {});

// The reel name a file of this path is given in an EDL: at most 8 letters, digits and
// underscores of its name, upper-cased ("AX" when none is left).
std::string reel_base(std::string_view path);

// Matches each medium of a cut read from an EDL to a bin item: by its clip name (the item's
// file name, with or without its extension), else by its reel (the only item whose file gives
// that reel), else by its file name. A matched medium plays that item (CutMedia::bin_item).
struct BinFile {
  std::string media_id;
  std::string rel_path;
  model::MediaKind kind = model::MediaKind::Video;
};
void match_edl_sources(Cut& cut, const std::vector<BinFile>& bin);

// ---- Final Cut Pro 7 XML ----

// A clip of a stereo file is written as Premiere writes it: a linked pair of clip items on a
// pair of tracks (channels 1 and 2 of the file), which readers gang back into one track.
std::string write_fcp7_xml(const Cut& cut);
// Reads FCP 7 XML as Premiere, Resolve, Hiero and FCP write it: a stereo pair of tracks as one
// track of stereo clips, slugs (and transparent video) as gaps, a text generator or graphic as
// a title of its text, a disabled clip as one switched off, a clip item without start and end
// placed where the track's items before it end; colour mattes, bars and other generators are
// refused by name.
ReadResult<Cut> read_fcp7_xml(std::string_view text);
Reading read_fcp7_xml_reading(std::string_view text);

// ---- Timecode ----

// Whether the rate counts timecode in drop-frame (29.97 and 59.94 frames a second).
bool is_drop_frame(model::FrameRate rate);
// "HH:MM:SS:FF", or "HH:MM:SS;FF" in drop-frame, of a frame count at `rate` (whole rates count
// at the rate rounded: 23.976 counts 24 frames a second). Negative frames count as 0.
std::string timecode(int64_t frame, model::FrameRate rate);

}  // namespace ov_interchange
