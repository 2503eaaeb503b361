#pragma once
// The frozen job: everything a node reads to render its segment and to join them, written once
// by the delivering program into the job folder. Nodes never open the project's database.
//
//   JOB/job.json              this record
//   JOB/sound.wav             the levelled mix of the delivered frames (absent: no sound)
//   JOB/fonts/                the font files the titles are drawn with
//   JOB/segment.sh, join.sh   the scripts the farm runs
//   JOB/segments/seg_NNNN.mkv a segment's picture, named only when whole
//   JOB/progress/seg_NNNN     frames done of a segment, as text
//   JOB/logs/seg_NNNN.log     what a segment's task printed (its runs, one after the other)
//   JOB/failed/*.json         why a segment or the join failed
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/compose.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/titles.hpp"
#include "ov/fonts/letters.hpp"
#include "ov/plugins/manifest.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_delivery::farm {

struct FrozenMedia {
  std::string rel_path;  // under the project folder
  ov_core::model::MediaKind kind = ov_core::model::MediaKind::Other;

  static constexpr std::string_view json_name = "FrozenMedia";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("rel_path", &FrozenMedia::rel_path), field("kind", &FrozenMedia::kind)};
  }
};

struct FrozenSegment {
  std::uint64_t first = 0;  // from the delivery's first frame
  std::uint64_t count = 0;

  static constexpr std::string_view json_name = "FrozenSegment";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("first", &FrozenSegment::first), field("count", &FrozenSegment::count)};
  }
};

// A font face copied into the job folder, and the letters of the titles drawn from it.
struct FrozenFace {
  std::string file;  // under the job folder: "fonts/NanumGothic.ttf"
  std::int32_t index = 0;
  std::vector<std::uint32_t> letters;  // Unicode scalar values

  static constexpr std::string_view json_name = "FrozenFace";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("file", &FrozenFace::file), field("index", &FrozenFace::index),
                      field("letters", &FrozenFace::letters)};
  }
};

// The fonts the cut's titles are drawn with, as the delivering machine found them: a node draws
// with these files, never with what its own font configuration would find.
struct FrozenFonts {
  std::string title_font;  // under the job folder
  std::vector<FrozenFace> others;

  static constexpr std::string_view json_name = "FrozenFonts";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("title_font", &FrozenFonts::title_font), field("others", &FrozenFonts::others)};
  }
};

struct FrozenJob {
  std::uint32_t format = 1;
  std::string id;
  std::string project_root;  // absolute: media paths are under it
  std::string ticket;        // the ticket's file in the project (the join writes its outcome beside it)
  ov_core::model::Timeline timeline;
  std::vector<ov_core::model::Track> tracks;
  std::vector<ov_core::model::Clip> clips;  // in clip order
  std::vector<ov_core::model::Transition> transitions;
  std::map<std::string, FrozenMedia> media;  // every bin item, by its id's text
  // The plug-ins the cut's bands name, as installed when the job was frozen.
  std::vector<ov_plugins::PluginManifest> plugins;
  std::optional<ov_3d::scene::Scene3D> scene_3d;  // only for a cut with a 3D clip
  // Only for a cut with titles, drawn where the delivering machine has a font; none there: the
  // titles draw nothing, as they would on that machine.
  std::optional<FrozenFonts> fonts;
  std::string preset;                             // its name, "H.264 MP4"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t first_frame = 0;
  std::uint64_t frame_count = 0;
  std::vector<FrozenSegment> segments;
  bool has_sound = false;
  std::string destination;  // the master's path

  static constexpr std::string_view json_name = "FrozenJob";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("format", &FrozenJob::format),
                      field("id", &FrozenJob::id),
                      field("project_root", &FrozenJob::project_root),
                      field("ticket", &FrozenJob::ticket),
                      field("timeline", &FrozenJob::timeline),
                      field("tracks", &FrozenJob::tracks),
                      field("clips", &FrozenJob::clips),
                      field("transitions", &FrozenJob::transitions),
                      field("media", &FrozenJob::media),
                      field("plugins", &FrozenJob::plugins),
                      field("scene_3d", &FrozenJob::scene_3d),
                      field("fonts", &FrozenJob::fonts),
                      field("preset", &FrozenJob::preset),
                      field("width", &FrozenJob::width),
                      field("height", &FrozenJob::height),
                      field("first_frame", &FrozenJob::first_frame),
                      field("frame_count", &FrozenJob::frame_count),
                      field("segments", &FrozenJob::segments),
                      field("has_sound", &FrozenJob::has_sound),
                      field("destination", &FrozenJob::destination)};
  }
};

namespace job_files {
inline std::filesystem::path description(const std::filesystem::path& job) { return job / "job.json"; }
inline std::filesystem::path sound(const std::filesystem::path& job) { return job / "sound.wav"; }
inline std::filesystem::path fonts(const std::filesystem::path& job) { return job / "fonts"; }
std::filesystem::path segment(const std::filesystem::path& job, std::uint32_t index);
std::filesystem::path progress(const std::filesystem::path& job, std::uint32_t index);
std::filesystem::path log(const std::filesystem::path& job, std::uint32_t index);
inline std::filesystem::path failed(const std::filesystem::path& job) { return job / "failed"; }
// The jobs the farm runs for the delivery, written once they are submitted.
inline std::filesystem::path jobs(const std::filesystem::path& job) { return job / "jobs.json"; }
// A failed segment's second run, a job of its own: its id.
std::filesystem::path retry(const std::filesystem::path& job, std::uint32_t index);
inline std::filesystem::path retries(const std::filesystem::path& job) { return job / "retries"; }
// The outcome the join writes beside the ticket.
std::filesystem::path outcome_of_ticket(const std::filesystem::path& ticket);
}  // namespace job_files

// What jobs.json holds.
struct FarmJobs {
  std::string array_job;
  std::string join_job;
  std::string partition;
  std::uint32_t cpus = 1;

  static constexpr std::string_view json_name = "FarmJobs";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("array_job", &FarmJobs::array_job), field("join_job", &FarmJobs::join_job),
                      field("partition", &FarmJobs::partition), field("cpus", &FarmJobs::cpus)};
  }
};

// The retries submitted so far, by segment.
std::map<std::uint32_t, std::string> read_retries(const std::filesystem::path& job_folder);

std::expected<void, std::string> write_job(const std::filesystem::path& job_folder, const FrozenJob& job);
std::expected<FrozenJob, std::string> read_job(const std::filesystem::path& job_folder);

// The segments' files are Matroska whatever the master's container: it keeps each segment's
// timestamps from 0 without edit lists, so the join's stream copy lines them up exactly.
// The encoder's arguments for a segment: the preset's own, less what only the master's
// container takes, with closed groups of pictures where the encoder would open them.
std::vector<std::string> segment_video_args(const ov_delivery::PresetSpec& preset);
// What the master's container takes of the preset's arguments (its tag and flags).
std::vector<std::string> container_args(const ov_delivery::PresetSpec& preset);

// The fonts the titles among `clips` are drawn with on this machine, copied into the job
// folder's fonts/; none when no clip draws a title or this machine has no title font.
std::expected<std::optional<FrozenFonts>, std::string> freeze_title_fonts(
    const std::filesystem::path& job_folder, std::span<const ov_core::model::Clip> clips);

// The title font of a job, drawing with the job's own font files only.
struct JobTitleFont {
  std::unique_ptr<ov_fonts::LetterFonts> letters;
  std::shared_ptr<const ov_engine::titles::Font> font;  // null: the titles draw nothing
};
std::expected<JobTitleFont, std::string> job_title_font(const std::filesystem::path& job_folder,
                                                        const FrozenJob& job);

// The compositor's reading of the frozen cut; it borrows `job`.
ov_engine::compose::CutRecords cut_records(const FrozenJob& job);

}  // namespace ov_delivery::farm
