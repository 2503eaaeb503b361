#include "ov/project/sweep.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "commands/arms.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/project/import.hpp"
#include "ov/project/store.hpp"

namespace fs = std::filesystem;

namespace ov_core::storage {

namespace {

constexpr std::string_view kImportsFolder = "media/imports";

// How many unnamed copies are locked at once before the names are read again: few enough to
// stay far from the limit of open files.
constexpr std::size_t kLockedAtOnce = 64;

// The file names in media/imports that the records name: media items' paths, and the copies
// that import_media entries made (an undone one's redo reuses its copy).
CoreResult<std::unordered_set<std::string>> named_imports(ProjectStore& reader) {
  std::unordered_set<std::string> names;
  auto note = [&names](std::string_view rel_path) {
    const fs::path p = fs::path(rel_path).lexically_normal();
    if (p.parent_path() == fs::path(kImportsFolder)) names.insert(p.filename().native());
  };
  auto media = reader.conn().query_all<bool>("SELECT rel_path FROM media_items", {}, [&](const Row& row) -> CoreResult<bool> {
    auto path = row.text_view(0);
    if (!path) return std::unexpected(path.error());
    note(*path);
    return true;
  });
  if (!media) return std::unexpected(media.error());
  auto entries = reader.conn().query_all<bool>(
      "SELECT summary FROM history_entries WHERE command_name = 'import_media'", {},
      [&](const Row& row) -> CoreResult<bool> {
        auto summary = row.text_view(0);
        if (!summary) return std::unexpected(summary.error());
        if (auto path = arms::path_of_import_summary(*summary)) note(*path);
        return true;
      });
  if (!entries) return std::unexpected(entries.error());
  return names;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the named copies of `candidates` (none named when listed) that no writer holds and
// that the records still don't name once their locks are taken.
std::size_t remove_unnamed(ProjectStore& reader, const std::vector<fs::path>& candidates, std::stop_token stop) {
  std::size_t removed = 0;
  for (std::size_t from = 0; from < candidates.size() && !stop.stop_requested(); from += kLockedAtOnce) {
    std::vector<std::pair<fs::path, sys::UniqueFd>> locked;
    for (std::size_t i = from; i < std::min(candidates.size(), from + kLockedAtOnce); ++i) {
      if (auto lock = sys::try_lock_abandoned(candidates[i])) locked.emplace_back(candidates[i], std::move(*lock));
    }
    if (locked.empty()) continue;
    // A writer commits its record before it lets go of the copy's lock.
    auto names = named_imports(reader);
    if (!names) return removed;
    for (const auto& [path, lock] : locked) {
      if (names->contains(path.filename().native())) continue;
      // Removed while the lock is held, as every sweep does.
      std::error_code ec;
      if (fs::remove(path, ec)) ++removed;
    }
  }
  return removed;
}

SweepCounts sweep_imports(const fs::path& root, std::stop_token stop) {
  SweepCounts counts;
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
    if (stop.stop_requested()) return counts;
    if (sys::remove_if_abandoned(path)) ++counts.temporaries;
  }
  if (copies.empty() || stop.stop_requested()) return counts;

  // A database that can't be read names nothing for certain: every copy stays.
  auto reader = ProjectStore::open_reader(root);
  if (!reader) return counts;
  auto names = named_imports(*reader);
  if (!names) return counts;
  std::erase_if(copies, [&](const fs::path& p) { return names->contains(p.filename().native()); });
  counts.unnamed_imports = remove_unnamed(*reader, copies, stop);
  return counts;
}

}  // namespace

SweepCounts sweep_project_temporaries(const fs::path& root, std::stop_token stop) {
  SweepCounts counts = sweep_imports(root, stop);
  for (std::string_view folder : kTemporaryFolders) {
    if (stop.stop_requested()) break;
    counts.temporaries += sys::sweep_temporaries(root / folder);
  }
  return counts;
}

}  // namespace ov_core::storage
