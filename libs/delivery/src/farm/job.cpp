/*
 * Turns a delivery into files under one job folder and turns those files back into what rendering
 * and joining need. The functions work in pairs: write_job stores the record that read_job loads,
 * and freeze_title_fonts copies font files whose relative names job_title_font later resolves
 * under the same folder. A preset's video arguments are split between the segments and the join,
 * while cut_records reshapes the record for the compositor. The fonts have to be frozen before the
 * record is written, because the record carries their names. Failures come back as text in
 * std::expected.
 */
#include "job.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"

namespace ov_delivery::farm {

namespace fs = std::filesystem;

namespace job_files {

// The index is padded to at least four digits: 7 gives seg_0007.mkv, and 12345 gives
// seg_12345.mkv.
fs::path segment(const fs::path& job, std::uint32_t index) {
  return job / "segments" / fmt::format("seg_{:04}.mkv", index);
}
fs::path progress(const fs::path& job, std::uint32_t index) { return job / "progress" / fmt::format("seg_{:04}", index); }
fs::path log(const fs::path& job, std::uint32_t index) { return job / "logs" / fmt::format("seg_{:04}.log", index); }
fs::path retry(const fs::path& job, std::uint32_t index) { return retries(job) / fmt::format("seg_{:04}", index); }
// Only the last extension is replaced, so a ticket a.json has its outcome in a.outcome.json, in
// the same folder.
fs::path outcome_of_ticket(const fs::path& ticket) {
  fs::path out = ticket;
  out.replace_extension(".outcome.json");
  return out;
}

}  // namespace job_files

std::map<std::uint32_t, std::string> read_retries(const fs::path& job_folder) {
  std::map<std::uint32_t, std::string> out;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty range instead of throwing, so no
  // retries folder means no retries.
  for (const auto& e : fs::directory_iterator(job_files::retries(job_folder), ec)) {
    const std::string name = e.path().filename().string();
    unsigned index = 0;
    // %u reads decimal despite the leading zeros: seg_0012 gives 12. Other names are passed over.
    if (std::sscanf(name.c_str(), "seg_%u", &index) != 1) continue;
    auto text = ov_core::sys::read_file(e.path());
    if (!text) continue;
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    // A file holding nothing but spaces and newlines counts as no retry.
    if (!id.empty()) out.emplace(index, id);
  }
  return out;
}

std::expected<void, std::string> write_job(const fs::path& job_folder, const FrozenJob& job) {
  return ov_core::sys::write_file_atomic(job_files::description(job_folder), ov_core::json::to_text(job, true));
}

std::expected<FrozenJob, std::string> read_job(const fs::path& job_folder) {
  auto text = ov_core::sys::read_file(job_files::description(job_folder));
  if (!text) return std::unexpected(fmt::format("Cannot read the job in {}: {}", job_folder.string(), text.error()));
  auto job = ov_core::json::from_text<FrozenJob>(*text);
  if (!job) return std::unexpected(fmt::format("The job in {} does not read: {}", job_folder.string(), job.error().message));
  // The check comes after parsing, so a record of another format whose fields do not parse is
  // reported by the error above instead.
  if (job->format != 1)
    return std::unexpected(fmt::format("The job in {} is of format {}, which this program does not know",
                                       job_folder.string(), job->format));
  return std::move(*job);
}

// Walks the flat list of flags and values. For example, -c:v libx265 -x265-params crf=18 -tag:v
// hvc1 becomes -c:v libx265 -x265-params crf=18:open-gop=0.
std::vector<std::string> segment_video_args(const ov_delivery::PresetSpec& preset) {
  std::vector<std::string> out;
  const auto& in = preset.video_args;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The master's container flags and tag are given by the join.
    if ((in[i] == "-movflags" || in[i] == "-tag:v") && i + 1 < in.size()) {
      // Steps over the flag's value too; otherwise it would be left in the list without its flag.
      ++i;
      continue;
    }
    if (in[i] == "-x265-params" && i + 1 < in.size()) {
      // x265 opens its groups of pictures by default: a segment's last frames would then
      // refer to the next segment's first. Closed, each segment stands alone.
      out.push_back(in[i]);
      // x265 takes its parameters as one colon-separated string, so the setting is joined to the
      // existing value.
      out.push_back(in[i + 1] + ":open-gop=0");
      ++i;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

// Picks out the pairs that segment_video_args drops. Both functions must name the same flags, or
// an argument would be lost or given twice.
std::vector<std::string> container_args(const ov_delivery::PresetSpec& preset) {
  std::vector<std::string> out;
  const auto& in = preset.video_args;
  // Written as i + 1 < size so that an empty list ends at once; size() - 1 would wrap around to a
  // huge number.
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == "-movflags" || in[i] == "-tag:v") {
      out.push_back(in[i]);
      out.push_back(in[i + 1]);
      ++i;
    }
  }
  return out;
}

namespace {

// A file the job names under its folder, refused when it would lead out of it.
std::expected<fs::path, std::string> in_job(const fs::path& job_folder, std::string_view rel) {
  auto path = ov_core::sys::resolve_under(job_folder, fs::path(rel));
  if (!path) return std::unexpected(fmt::format("The job names {} outside its folder: {}", rel, path.error()));
  return *path;
}

}  // namespace

std::expected<std::optional<FrozenFonts>, std::string> freeze_title_fonts(const fs::path& job_folder,
                                                                        std::span<const ov_core::model::Clip> clips) {
  std::vector<std::string> texts;
  for (const auto& clip : clips) {
    const auto* title = std::get_if<ov_core::model::clip_source::Title>(&clip.source);
    // Bands and sounds are named by title clips too; they draw no letters.
    if (title == nullptr || title->text.starts_with("plugin:") || title->text.starts_with("sfx:")) continue;
    texts.push_back(title->text);
  }
  // An empty optional is a success without fonts, distinct from an error; nothing has been written
  // to the job folder yet.
  if (texts.empty()) return std::optional<FrozenFonts>{};
  const ov_engine::titles::Font* font = ov_engine::titles::system_font();
  if (font == nullptr) return std::optional<FrozenFonts>{};
  const ov_engine::titles::TitleFaces faces = ov_engine::titles::title_faces(*font, texts);

  // Each file once, under its own name (numbered when two folders hold files of one name).
  std::map<fs::path, std::string> copied;
  std::set<std::string> names;
  auto copy = [&](const fs::path& source) -> std::expected<std::string, std::string> {
    // Several faces can sit in one font file, told apart by index, so a source already copied
    // gives back its first name.
    if (auto it = copied.find(source); it != copied.end()) return it->second;
    const std::string stem = source.stem().string();
    const std::string ext = source.extension().string();
    std::string name = source.filename().string();
    // With Sans.ttf taken, the next file of that name becomes Sans-2.ttf, then Sans-3.ttf.
    for (int n = 2; names.contains(name); ++n) name = fmt::format("{}-{}{}", stem, n, ext);
    auto bytes = ov_core::sys::read_file(source);
    if (!bytes) return std::unexpected(fmt::format("Cannot read the font {}: {}", source.string(), bytes.error()));
    const std::string rel = "fonts/" + name;
    if (auto w = ov_core::sys::write_file_atomic(job_folder / rel, *bytes); !w)
      return std::unexpected(fmt::format("Cannot copy the font {} into the job: {}", source.string(), w.error()));
    names.insert(name);
    copied.emplace(source, rel);
    return rel;
  };
  std::error_code ec;
  fs::create_directories(job_files::fonts(job_folder), ec);
  FrozenFonts out;
  auto own = copy(faces.file);
  if (!own) return std::unexpected(own.error());
  out.title_font = *own;
  // Turns the letter-to-face pairs around, so each face is stored once with the list of its
  // letters.
  std::map<ov_fonts::Face, std::vector<std::uint32_t>> by_face;
  for (const auto& [c, face] : faces.others) by_face[face].push_back(static_cast<std::uint32_t>(c));
  for (const auto& [face, letters] : by_face) {
    auto rel = copy(face.file);
    if (!rel) return std::unexpected(rel.error());
    out.others.push_back(FrozenFace{*rel, face.index, letters});
  }
  return std::optional<FrozenFonts>(std::move(out));
}

std::expected<JobTitleFont, std::string> job_title_font(const fs::path& job_folder, const FrozenJob& job) {
  JobTitleFont out;
  if (!job.fonts) return out;
  // Undoes that grouping: each letter again points to its face, now with the file's path in the
  // job folder.
  std::map<char32_t, ov_fonts::Face> table;
  for (const FrozenFace& face : job.fonts->others) {
    auto file = in_job(job_folder, face.file);
    if (!file) return std::unexpected(file.error());
    for (const std::uint32_t c : face.letters) table[static_cast<char32_t>(c)] = ov_fonts::Face{*file, face.index};
  }
  auto file = in_job(job_folder, job.fonts->title_font);
  if (!file) return std::unexpected(file.error());
  // Made before the font, which is loaded with a plain pointer to it. Being on the heap, it keeps
  // its address when the result is moved out to the caller.
  out.letters = std::make_unique<ov_fonts::LetterFonts>(ov_fonts::table_finder(std::move(table)));
  out.font = ov_engine::titles::Font::load(*file, out.letters.get());
  if (!out.font) return std::unexpected(fmt::format("The job's title font {} does not load", file->string()));
  return out;
}

ov_engine::compose::CutRecords cut_records(const FrozenJob& job) {
  ov_engine::compose::CutRecords records;
  records.root = job.project_root;
  records.tracks = job.tracks;
  records.clips = job.clips;
  records.transitions = job.transitions;
  // Each media item is split over two maps under the same id, one for its path and one for its
  // kind.
  for (const auto& [id, media] : job.media) {
    records.media_paths.emplace(id, media.rel_path);
    records.media_kinds.emplace(id, media.kind);
  }
  records.fps = ov_core::model::FrameRate::of(job.timeline);
  return records;
}

}  // namespace ov_delivery::farm
