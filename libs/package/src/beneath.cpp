/*
 * Resolves relative paths below an open folder descriptor, opening each name from the folder
 * opened just before it, so renaming a folder meanwhile can't redirect the rest. Paths are split
 * into names first; the file opener lets the folder walk reach the parent and opens the last name
 * itself. Failures come back as errno values. ".." passes through as an ordinary name, so refusing
 * it is up to the caller.
 */
#include "beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace ov_app::package::detail {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<std::string> split_names(std::string_view rel) {
  std::vector<std::string> names;
  size_t start = 0;
  // An empty path or a trailing "/" gives one last empty part, which is dropped: "a//./b/" yields
  // {"a", "b"}.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") names.emplace_back(part);
    start = end + 1;
  }
  return names;
}

std::string join_names(std::span<const std::string> names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

std::expected<UniqueFd, int> open_dir_beneath(int dir, std::span<const std::string> names,
                                              std::vector<std::string>* created, const std::string& prefix) {
  // A duplicate leaves the caller's descriptor open and is itself the result when there are no
  // names.
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  std::string path = prefix;
  for (const auto& name : names) {
    if (!path.empty()) path += '/';
    path += name;
    if (created != nullptr) {
      // Only folders made by this call are recorded, parents first, even if a later name fails.
      // What EEXIST found may be a link or a file; the openat below decides.
      if (::mkdirat(current.get(), name.c_str(), 0777) == 0) created->push_back(path);
      else if (errno != EEXIST) return std::unexpected(errno);
    }
    // O_NOFOLLOW makes a link fail (ELOOP), O_DIRECTORY anything that is not a folder.
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

std::expected<UniqueFd, int> open_file_beneath(int dir, std::span<const std::string> names) {
  // Also keeps size() - 1 below from wrapping around.
  if (names.empty()) return std::unexpected(EISDIR);
  auto parent = open_dir_beneath(dir, names.first(names.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  // O_NONBLOCK: a FIFO swapped in after the walk must not hang the export.
  UniqueFd fd(::openat(parent->get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  // Checks the opened descriptor, not the name, so the file checked is the one read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Reads of a regular file ignore O_NONBLOCK, but clear it all the same.
  ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

}  // namespace ov_app::package::detail
