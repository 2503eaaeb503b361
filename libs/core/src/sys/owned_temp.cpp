#include "ov/core/sys/owned_temp.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"

namespace fs = std::filesystem;

namespace ov_core::sys {

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

int lock_fd(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Whether `path` still names the object open at `fd`.
bool names_same(const fs::path& path, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  if (::lstat(path.c_str(), &by_name) != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

fs::path temp_beside(const fs::path& final_path) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  return dir / fmt::format(".{}.tmp-{}-{}", final_path.filename().native(), ::getpid(), counter++);
}

bool move(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // No exclusive rename on this file system: link the file, which fails on a taken name, then
  // drop the temporary name. Folders can't be linked; they are checked, then moved.
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void remove_entry(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

std::expected<OwnedTemp, std::error_code> OwnedTemp::create_at(const fs::path& path, const fs::path& final_path,
                                                               Kind kind, unsigned mode) {
  if (kind == Kind::Folder) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(errno_code(errno));
  }
  const int flags = kind == Kind::Folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                         : O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!fd) {
    const int e = errno;
    if (kind == Kind::Folder) ::rmdir(path.c_str());
    return std::unexpected(errno_code(e));
  }
  // Between the creation and the lock a sweep may take the new entry for an abandoned one
  // and remove it; it then holds the lock until it has, so once ours is taken the name tells
  // whether the entry is still there.
  if (lock_fd(fd.get(), true) != 0) {
    const int e = errno;
    remove_entry(path);
    return std::unexpected(errno_code(e));
  }
  if (!names_same(path, fd.get())) return std::unexpected(errno_code(ENOENT));
  OwnedTemp temp;
  temp.path_ = path;
  temp.final_ = final_path;
  temp.fd_ = std::move(fd);
  temp.kind_ = kind;
  return temp;
}

namespace {

// A fresh temporary beside `final_path`: a name a sweep took between its creation and its lock
// (ENOENT) or one taken already (EEXIST) is passed over for the next.
std::expected<OwnedTemp, std::error_code> create_beside(const fs::path& final_path, OwnedTemp::Kind kind,
                                                        unsigned mode) {
  if (!final_path.has_filename()) return std::unexpected(errno_code(EINVAL));
  std::error_code last = errno_code(EEXIST);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto made = OwnedTemp::create_at(temp_beside(final_path), final_path, kind, mode);
    if (made) return made;
    last = made.error();
    if (last != std::errc::file_exists && last != std::errc::no_such_file_or_directory) break;
  }
  return std::unexpected(last);
}

}  // namespace

std::expected<OwnedTemp, std::error_code> OwnedTemp::create_file(const fs::path& final_path, unsigned mode) {
  return create_beside(final_path, Kind::File, mode);
}

std::expected<OwnedTemp, std::error_code> OwnedTemp::create_folder(const fs::path& final_path, unsigned mode) {
  return create_beside(final_path, Kind::Folder, mode);
}

OwnedTemp::OwnedTemp(OwnedTemp&& other) noexcept
    : path_(std::move(other.path_)),
      final_(std::move(other.final_)),
      fd_(std::move(other.fd_)),
      kind_(other.kind_),
      committed_(other.committed_) {
  other.path_.clear();
  other.committed_ = false;
}

OwnedTemp& OwnedTemp::operator=(OwnedTemp&& other) noexcept {
  if (this != &other) {
    if (!committed_) discard();
    path_ = std::move(other.path_);
    final_ = std::move(other.final_);
    fd_ = std::move(other.fd_);
    kind_ = other.kind_;
    committed_ = other.committed_;
    other.path_.clear();
    other.committed_ = false;
  }
  return *this;
}

OwnedTemp::~OwnedTemp() {
  if (!committed_) discard();
}

std::expected<void, std::error_code> OwnedTemp::commit(bool replace) {
  if (committed_) return {};
  if (path_.empty() || !fd_) return std::unexpected(errno_code(EBADF));
  while ((kind_ == Kind::File ? ::fdatasync(fd_.get()) : ::fsync(fd_.get())) != 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  if (!move(path_, final_, replace)) return std::unexpected(errno_code(errno));
  path_ = final_;
  committed_ = true;
  const fs::path dir = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
  if (auto synced = sync_dir(dir); !synced) return std::unexpected(synced.error());
  return {};
}

std::expected<void, std::error_code> OwnedTemp::commit_to(const fs::path& final_path, bool replace) {
  if (committed_) return std::unexpected(errno_code(EALREADY));
  final_ = final_path;
  return commit(replace);
}

void OwnedTemp::discard() {
  if (!path_.empty() && !committed_) remove_entry(path_);
  path_.clear();
  fd_.reset();
}

void OwnedTemp::release() {
  path_.clear();
  fd_.reset();
  committed_ = false;
}

UniqueFd OwnedTemp::hand_over() {
  if (!committed_) return UniqueFd{};
  path_.clear();
  committed_ = false;
  return std::move(fd_);
}

bool is_owned_temp_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  const auto marker = name.find(".tmp-", 1);
  // A final name of at least one character, and a suffix after the marker.
  return marker != std::string_view::npos && marker > 1 && marker + 5 < name.size();
}

std::optional<UniqueFd> try_lock_abandoned(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                        : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::nullopt;
  if (lock_fd(fd.get(), false) != 0) return std::nullopt;
  // The entry may have been renamed or replaced since it was listed.
  if (!names_same(path, fd.get())) return std::nullopt;
  return fd;
}

bool remove_if_abandoned(const fs::path& path) {
  auto lock = try_lock_abandoned(path);
  if (!lock) return false;
  // Removed while the lock is held, so that a writer that made the entry but has not locked
  // it yet finds it gone and makes another.
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

std::size_t sweep_temporaries(const fs::path& folder, const std::function<bool(std::string_view name)>& is_temp) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temp(it->path().filename().native())) candidates.push_back(it->path());
  }
  for (const fs::path& path : candidates) {
    if (remove_if_abandoned(path)) ++removed;
  }
  return removed;
}

}  // namespace ov_core::sys
