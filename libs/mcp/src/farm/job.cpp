/*
 * Maps a farm job folder to its files, saves and loads the frozen job description, and divides a
 * preset's encoder arguments between the segments and the join. write_job and read_job work on the
 * same description file, and cut_records turns the job into the records a cut is composed from.
 * segment_video_args and container_args split one argument list, so a flag moved out of one must
 * be handled in the other.
 */
#include "job.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"

namespace ov_mcp::farm {

namespace fs = std::filesystem;

namespace job_files {

// Pads to at least four digits: 7 gives seg_0007.mkv and 12345 gives seg_12345.mkv, so name order
// follows the index only up to 9999.
fs::path segment(const fs::path& job, std::uint32_t index) {
  return job / "segments" / fmt::format("seg_{:04}.mkv", index);
}
fs::path progress(const fs::path& job, std::uint32_t index) { return job / "progress" / fmt::format("seg_{:04}", index); }
fs::path log(const fs::path& job, std::uint32_t index) { return job / "logs" / fmt::format("seg_{:04}.log", index); }
fs::path retry(const fs::path& job, std::uint32_t index) { return retries(job) / fmt::format("seg_{:04}", index); }
fs::path outcome_of_ticket(const fs::path& ticket) {
  fs::path out = ticket;
  out.replace_extension(".outcome.json");
  return out;
}

}  // namespace job_files

// Maps each segment index to the id in its retry file. A folder that can't be opened gives an
// empty map; files that can't be read or hold only spaces and newlines are passed over.
std::map<std::uint32_t, std::string> read_retries(const fs::path& job_folder) {
  std::map<std::uint32_t, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(job_files::retries(job_folder), ec)) {
    const std::string name = e.path().filename().string();
    unsigned index = 0;
    if (std::sscanf(name.c_str(), "seg_%u", &index) != 1) continue;
    auto text = ov_core::sys::read_file(e.path());
    if (!text) continue;
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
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
  // Checked after the parse, so a job of another format whose fields don't fit gets the message
  // above instead.
  if (job->format != 1)
    return std::unexpected(fmt::format("The job in {} is of format {}, which this program does not know",
                                       job_folder.string(), job->format));
  return std::move(*job);
}

// With "-c:v libx265 -x265-params crf=18 -tag:v hvc1" this gives "-c:v libx265 -x265-params
// crf=18:open-gop=0", and container_args gives "-tag:v hvc1".
std::vector<std::string> segment_video_args(const ov_engine::delivery::PresetSpec& preset) {
  std::vector<std::string> out;
  const auto& in = preset.video_args;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The master's container flags and tag are given by the join.
    if ((in[i] == "-movflags" || in[i] == "-tag:v") && i + 1 < in.size()) {
      // The value goes with its flag; left behind, it would stand as an argument of its own.
      ++i;
      continue;
    }
    if (in[i] == "-x265-params" && i + 1 < in.size()) {
      // x265 opens its groups of pictures by default: a segment's last frames would then
      // refer to the next segment's first. Closed, each segment stands alone.
      out.push_back(in[i]);
      out.push_back(in[i + 1] + ":open-gop=0");
      ++i;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

std::vector<std::string> container_args(const ov_engine::delivery::PresetSpec& preset) {
  std::vector<std::string> out;
  const auto& in = preset.video_args;
  // Stops one short of the end, so in[i + 1] exists; an empty list runs no round.
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == "-movflags" || in[i] == "-tag:v") {
      out.push_back(in[i]);
      out.push_back(in[i + 1]);
      ++i;
    }
  }
  return out;
}

ov_engine::compose::CutRecords cut_records(const FrozenJob& job) {
  ov_engine::compose::CutRecords records;
  records.root = job.project_root;
  records.tracks = job.tracks;
  records.clips = job.clips;
  records.transitions = job.transitions;
  for (const auto& [id, media] : job.media) {
    records.media_paths.emplace(id, media.rel_path);
    records.media_kinds.emplace(id, media.kind);
  }
  records.fps = ov_core::model::FrameRate::of(job.timeline);
  return records;
}

}  // namespace ov_mcp::farm
