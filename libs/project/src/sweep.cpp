#include "ov/project/sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/arms.hpp"
#include "ov/core/model/generated.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/project/columns.hpp"
#include "ov/project/import.hpp"
#include "ov/project/store.hpp"

namespace fs = std::filesystem;
using ov_core::model::is_previs_video_name;
using ov_core::model::job_of_generated_file;

namespace ov_core::storage {

namespace {

constexpr std::string_view kImportsFolder = "media/imports";
constexpr std::string_view kGeneratedFolder = "media/generated";

// How many unrecorded files are locked at once before the names are read again: few enough to
// stay far from the limit of open files.
constexpr std::size_t kLockedAtOnce = 64;

// Whether a named file is one that nothing records, as the records read at one moment tell.
using Unrecorded = std::function<bool(const std::string& name)>;
using ReadRecords = std::function<CoreResult<Unrecorded>()>;

// Calls `note` with each media item's path, normalised, whose folder is `folder`.
CoreResult<void> media_names_in(ProjectStore& reader, std::string_view folder,
                                const std::function<void(std::string name)>& note) {
  auto media = reader.conn().query_all<bool>("SELECT rel_path FROM media_items", {}, [&](const Row& row) -> CoreResult<bool> {
    auto path = row.text_view(0);
    if (!path) return std::unexpected(path.error());
    const fs::path p = fs::path(*path).lexically_normal();
    if (p.parent_path() == fs::path(folder)) note(p.filename().native());
    return true;
  });
  if (!media) return std::unexpected(media.error());
  return {};
}

// The file names in media/imports that the records name: media items' paths, and the copies
// that import_media entries made (an undone one's redo reuses its copy).
CoreResult<std::unordered_set<std::string>> named_imports(ProjectStore& reader) {
  std::unordered_set<std::string> names;
  auto note = [&names](std::string name) { names.insert(std::move(name)); };
  if (auto media = media_names_in(reader, kImportsFolder, note); !media) return std::unexpected(media.error());
  auto entries = reader.conn().query_all<bool>(
      "SELECT summary FROM history_entries WHERE command_name = 'import_media'", {},
      [&](const Row& row) -> CoreResult<bool> {
        auto summary = row.text_view(0);
        if (!summary) return std::unexpected(summary.error());
        if (auto path = arms::path_of_import_summary(*summary)) {
          const fs::path p = fs::path(*path).lexically_normal();
          if (p.parent_path() == fs::path(kImportsFolder)) names.insert(p.filename().native());
        }
        return true;
      });
  if (!entries) return std::unexpected(entries.error());
  return names;
}

// What the records say of media/generated: the files media items name, and every job with
// whether it can still be resumed (as the take-up of jobs decides: left "running" with its
// provider's request id and status URL).
struct GeneratedRecords {
  std::unordered_set<std::string> named;
  std::unordered_map<std::string, bool> jobs;

  // A file of a job that can still be resumed: the run that resumes it decides.
  bool kept_for_resume(std::string_view name) const {
    const auto job = job_of_generated_file(name);
    if (!job) return false;
    const auto it = jobs.find(std::string(*job));
    return it != jobs.end() && it->second;
  }
  // A file a recorded writer made that no record names.
  bool unrecorded(const std::string& name) const {
    if (named.contains(name)) return false;
    if (is_previs_video_name(name)) return true;
    const auto job = job_of_generated_file(name);
    if (!job) return false;
    const auto it = jobs.find(std::string(*job));
    return it != jobs.end() && !it->second;
  }
};

CoreResult<GeneratedRecords> generated_records(ProjectStore& reader) {
  GeneratedRecords records;
  auto note = [&records](std::string name) { records.named.insert(std::move(name)); };
  if (auto media = media_names_in(reader, kGeneratedFolder, note); !media) return std::unexpected(media.error());
  const SqlValue running[] = {sql_text(enum_text(model::JobStatus::Running))};
  auto jobs = reader.conn().query_all<bool>(
      "SELECT id, status_json = ?1 AND external_request_id IS NOT NULL AND status_url IS NOT NULL FROM async_jobs",
      running, [&](const Row& row) -> CoreResult<bool> {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto resumable = row.flag(1);
        if (!resumable) return std::unexpected(resumable.error());
        records.jobs.insert_or_assign(std::move(*id), *resumable);
        return true;
      });
  if (!jobs) return std::unexpected(jobs.error());
  return records;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the files of `candidates` (unrecorded when listed) that no writer holds and that the
// records, read again once their locks are taken, still don't name.
std::size_t remove_unrecorded(const std::vector<fs::path>& candidates, std::stop_token stop, const ReadRecords& read) {
  std::size_t removed = 0;
  for (std::size_t from = 0; from < candidates.size() && !stop.stop_requested(); from += kLockedAtOnce) {
    std::vector<std::pair<fs::path, sys::UniqueFd>> locked;
    for (std::size_t i = from; i < std::min(candidates.size(), from + kLockedAtOnce); ++i) {
      if (auto lock = sys::try_lock_abandoned(candidates[i])) locked.emplace_back(candidates[i], std::move(*lock));
    }
    if (locked.empty()) continue;
    // A writer commits its record before it lets go of the file's lock.
    auto unrecorded = read();
    if (!unrecorded) return removed;
    for (const auto& [path, lock] : locked) {
      if (!(*unrecorded)(path.filename().native())) continue;
      // Removed while the lock is held, as every sweep does.
      std::error_code ec;
      if (fs::remove(path, ec)) ++removed;
    }
  }
  return removed;
}

void sweep_imports(const fs::path& root, std::stop_token stop, SweepCounts& counts) {
  const fs::path dir = root / kImportsFolder;
  std::vector<fs::path> temporaries;
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (is_import_temp_name(path.filename().native())) temporaries.push_back(path);
    else if (is_plain_file(path)) copies.push_back(path);
  }
  for (const fs::path& path : temporaries) {
    if (stop.stop_requested()) return;
    if (sys::remove_if_abandoned(path)) ++counts.temporaries;
  }
  if (copies.empty() || stop.stop_requested()) return;

  // A database that can't be read names nothing for certain: every copy stays.
  auto reader = ProjectStore::open_reader(root);
  if (!reader) return;
  auto names = named_imports(*reader);
  if (!names) return;
  std::erase_if(copies, [&](const fs::path& p) { return names->contains(p.filename().native()); });
  counts.unnamed_imports = remove_unrecorded(copies, stop, [&reader]() -> CoreResult<Unrecorded> {
    auto now = named_imports(*reader);
    if (!now) return std::unexpected(now.error());
    return [names = std::move(*now)](const std::string& name) { return !names.contains(name); };
  });
}

void sweep_generated(const fs::path& root, std::stop_token stop, SweepCounts& counts) {
  const fs::path dir = root / kGeneratedFolder;
  std::vector<fs::path> temporaries;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (sys::is_owned_temp_name(path.filename().native())) temporaries.push_back(path);
    else if (is_plain_file(path)) files.push_back(path);
  }
  if ((temporaries.empty() && files.empty()) || stop.stop_requested()) return;

  // Without the records, temporaries still go (a job to resume then fetches its result again),
  // and every named file stays.
  std::optional<ProjectStore> reader;
  std::optional<GeneratedRecords> records;
  if (auto opened = ProjectStore::open_reader(root)) {
    reader.emplace(std::move(*opened));
    if (auto read = generated_records(*reader)) records = std::move(*read);
  }
  for (const fs::path& path : temporaries) {
    if (stop.stop_requested()) return;
    if (records && records->kept_for_resume(path.filename().native())) continue;
    if (sys::remove_if_abandoned(path)) ++counts.temporaries;
  }
  if (!records || stop.stop_requested()) return;
  std::erase_if(files, [&](const fs::path& p) { return !records->unrecorded(p.filename().native()); });
  counts.unnamed_generated = remove_unrecorded(files, stop, [&reader]() -> CoreResult<Unrecorded> {
    auto now = generated_records(*reader);
    if (!now) return std::unexpected(now.error());
    return [now = std::move(*now)](const std::string& name) { return now.unrecorded(name); };
  });
}

}  // namespace

SweepCounts sweep_project_temporaries(const fs::path& root, std::stop_token stop) {
  SweepCounts counts;
  sweep_imports(root, stop, counts);
  sweep_generated(root, stop, counts);
  for (std::string_view folder : kTemporaryFolders) {
    if (stop.stop_requested()) break;
    // Swept above, sparing what a job to resume left.
    if (folder == kGeneratedFolder) continue;
    counts.temporaries += sys::sweep_temporaries(root / folder);
  }
  return counts;
}

}  // namespace ov_core::storage
