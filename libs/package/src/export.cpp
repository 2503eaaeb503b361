// Writing a project folder into one ZIP archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "beneath.hpp"
#include "watch.hpp"
#include "ov/core/text.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/package/package.hpp"
#include "ov/package/temporaries.hpp"
#include "ov/project/wal.hpp"

namespace ov_app::package {

namespace fs = std::filesystem;
using detail::errno_text;
using detail::UniqueFd;

namespace {

constexpr zip_uint32_t kFolderMode = 040755;
constexpr zip_uint32_t kFileMode = 0100644;
constexpr int kDeflateLevel = 6;
// From this size on a file would need the ZIP64 large-file option.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr std::string_view kDbName = "project.db";

IoError io_failure(std::string message) { return IoError{std::move(message), std::nullopt}; }

// 1980-01-01 00:00:00, the earliest time a ZIP entry holds. The archive stores local time,
// and libzip converts with the local time zone, so the moment is taken in it too.
time_t package_time() {
  struct tm tm {};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

// What a running program keeps beside the project's files: its socket, the job lock file
// (which only ever holds locks), SQLite's log and shared-memory index.
bool left_out(std::string_view name) {
  return name == ".orvane.sock" || name == ".orvane.jobs.lock" || name.ends_with("-wal") || name.ends_with("-shm");
}

bool within(const fs::path& root, const fs::path& path) {
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The first failure met while libzip reads the sources, told in our words.
struct Failure {
  std::string text;
};

// A file entry's data, opened only when libzip writes the entry (so a large project does
// not hold a descriptor per file) and streamed through libzip's buffer.
struct FileSource {
  int root_fd = -1;                 // the project folder, open for the whole export
  std::vector<std::string> names;   // the file below it, reached without following links
  fs::path own_file;                // or a file of our own: the database copy
  std::string entry;                // the entry's name, for messages
  uint64_t size = 0;
  time_t mtime = 0;
  UniqueFd fd;
  zip_error_t error{};
  Failure* failure = nullptr;
  detail::Progress* progress = nullptr;

  zip_int64_t fail(int zip_code, int err, std::string text) {
    zip_error_set(&error, zip_code, err);
    if (failure->text.empty()) failure->text = std::move(text);
    return -1;
  }
};

zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      if (!s->own_file.empty()) {
        s->fd = UniqueFd(::open(s->own_file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!s->fd) return s->fail(ZIP_ER_OPEN, errno, fmt::format("cannot read {}: {}", s->entry, errno_text(errno)));
        return 0;
      }
      auto fd = detail::open_file_beneath(s->root_fd, s->names);
      if (!fd) return s->fail(ZIP_ER_OPEN, fd.error(), fmt::format("cannot read {}: {}", s->entry, errno_text(fd.error())));
      s->fd = std::move(*fd);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // libzip compresses the whole archive in zip_close: this is where a stop is noticed,
      // one buffer at a time, and zip_close then gives up and removes what it wrote.
      if (s->progress->stop_requested()) return s->fail(ZIP_ER_CANCELLED, 0, "cancelled");
      for (;;) {
        ssize_t n = ::read(s->fd.get(), data, len);
        if (n >= 0) {
          s->progress->add(static_cast<uint64_t>(n));
          return n;
        }
        if (errno != EINTR) return s->fail(ZIP_ER_READ, errno, fmt::format("cannot read {}: {}", s->entry, errno_text(errno)));
      }
    }
    case ZIP_SOURCE_CLOSE:
      s->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = s->size;
      st->mtime = s->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class Packer {
 public:
  Packer(zip_t* za, int root_fd, fs::path root_canon, fs::path db_copy, detail::Progress& progress)
      : za_(za),
        root_fd_(root_fd),
        root_canon_(std::move(root_canon)),
        db_copy_(std::move(db_copy)),
        progress_(progress) {}

  // Each folder before its contents, the entries of a folder in the order the file system
  // lists them, links not followed.
  PackageResult walk(int dir_fd, const std::string& prefix) {
    int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return {};  // a folder that can't be listed is skipped
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return {};
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);

    for (const auto& name : names) {
      if (progress_.stop_requested()) return std::unexpected(detail::cancelled_error());
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool skip = left_out(name);
      if (S_ISDIR(st.st_mode)) {
        if (!skip) {
          if (auto r = add_folder(rel); !r) return r;
        }
        // Skipping a folder leaves out its own entry only: its contents are still packed.
        UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) continue;
        if (auto r = walk(child.get(), rel); !r) return r;
      } else if (skip) {
        continue;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = add_file(rel, rel, static_cast<uint64_t>(st.st_size)); !r) return r;
      } else if (S_ISLNK(st.st_mode)) {
        if (auto r = add_link(rel); !r) return r;
      }
      // Sockets, FIFOs and devices hold no project data, and opening a FIFO would block.
    }
    return {};
  }

  size_t entries() const { return entries_; }
  // The file data to pack, all together.
  uint64_t bytes() const { return bytes_; }
  const Failure& failure() const { return failure_; }

 private:
  // The entry name: the relative path as text, bytes that are not UTF-8 replaced, with every
  // backslash turned into "/".
  static std::string entry_name(const std::string& rel) {
    std::string name = ov_core::text::utf8_lossy(rel);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }

  PackageResult zip_failure(const std::string& rel) {
    return std::unexpected(io_failure(fmt::format("cannot add {} to the package: {}", rel, zip_strerror(za_))));
  }

  PackageResult set_entry_attributes(zip_int64_t index, zip_uint32_t mode, const std::string& rel) {
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_mtime(za_, i, mtime_, 0) != 0)
      return zip_failure(rel);
    ++entries_;
    return {};
  }

  PackageResult add_folder(const std::string& rel) {
    zip_int64_t index = zip_dir_add(za_, entry_name(rel).c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return zip_failure(rel);
    return set_entry_attributes(index, kFolderMode, rel);
  }

  // A file entry named after `rel` holding the data of the project's file `data_rel`.
  PackageResult add_file(const std::string& rel, const std::string& data_rel, uint64_t size) {
    auto src = std::make_unique<FileSource>();
    if (data_rel == kDbName && !db_copy_.empty()) {
      // The live database may be written meanwhile; its consistent copy goes in instead.
      src->own_file = db_copy_;
      struct stat st {};
      if (::stat(db_copy_.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
    } else {
      src->root_fd = root_fd_;
      src->names = detail::split_names(data_rel);
    }
    if (size >= kZip32Limit)
      return std::unexpected(io_failure(
          fmt::format("cannot pack {}: it is 4 GiB or larger, more than a package holds without ZIP64", rel)));
    src->entry = rel;
    src->size = size;
    src->mtime = mtime_;
    src->failure = &failure_;
    src->progress = &progress_;
    zip_error_init(&src->error);
    zip_source_t* source = zip_source_function(za_, file_source, src.get());
    if (source == nullptr) {
      zip_error_fini(&src->error);
      return zip_failure(rel);
    }
    src.release();  // the source frees it (ZIP_SOURCE_FREE)
    zip_int64_t index = zip_file_add(za_, entry_name(rel).c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return zip_failure(rel);
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0)
      return zip_failure(rel);
    bytes_ += size;
    return set_entry_attributes(index, kFileMode, rel);
  }

  // A link is packed as what it points to only when that lies inside the project: the
  // package must never carry a file from elsewhere on the disk. Other links are left out,
  // like entries that can't be read.
  PackageResult add_link(const std::string& rel) {
    std::error_code ec;
    fs::path target = fs::canonical(root_canon_ / rel, ec);
    if (ec || !within(root_canon_, target)) return {};
    fs::file_status status = fs::status(target, ec);
    if (ec) return {};
    if (fs::is_directory(status)) return add_folder(rel);
    if (!fs::is_regular_file(status)) return {};
    uint64_t size = fs::file_size(target, ec);
    if (ec) return {};
    return add_file(rel, target.lexically_relative(root_canon_).string(), size);
  }

  zip_t* za_;
  int root_fd_;
  fs::path root_canon_;
  fs::path db_copy_;
  detail::Progress& progress_;
  time_t mtime_ = package_time();
  size_t entries_ = 0;
  uint64_t bytes_ = 0;
  Failure failure_;
};

// The 22 bytes of an archive without entries: only the end record.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

std::expected<void, int> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

PackageResult export_project_package(const fs::path& project_root, const fs::path& package_path,
                                     const PackageWatch& watch) {
  detail::Progress progress(watch);
  if (progress.stop_requested()) return std::unexpected(detail::cancelled_error());
  UniqueFd root_fd(::open(project_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd)
    return std::unexpected(
        io_failure(fmt::format("cannot open the project folder {}: {}", project_root.string(), errno_text(errno))));
  std::error_code ec;
  fs::path root_canon = fs::canonical(project_root, ec);
  if (ec)
    return std::unexpected(
        io_failure(fmt::format("cannot open the project folder {}: {}", project_root.string(), ec.message())));

  if (!package_path.has_filename() || package_path.filename() == "." || package_path.filename() == "..")
    return std::unexpected(io_failure(fmt::format("cannot write the package {}: not a file name", package_path.string())));
  const fs::path dir = package_path.has_parent_path() ? package_path.parent_path() : fs::path(".");
  fs::path dir_canon = fs::canonical(dir, ec);
  if (ec)
    return std::unexpected(io_failure(fmt::format("cannot write the package {}: {}", package_path.string(), ec.message())));
  if (within(root_canon, dir_canon / package_path.filename()))
    return std::unexpected(io_failure(fmt::format("cannot write the package {} inside the project folder {} that it packs",
                                               package_path.string(), project_root.string())));

  // Everything the save writes before the package takes its name lies in one locked folder
  // beside it (the database's copy, the archive, the ZIP writer's own temporary), so that what a
  // killed save left is one entry that the next save here, or the next start, sweeps.
  sweep_package_temporaries(dir);
  auto work = make_package_temp_folder(package_path);
  if (!work)
    return std::unexpected(
        io_failure(fmt::format("cannot write the package {}: {}", package_path.string(), work.error().message())));
  fs::path db_copy;
  struct stat db_stat {};
  if (::fstatat(root_fd.get(), std::string(kDbName).c_str(), &db_stat, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(db_stat.st_mode)) {
    db_copy = work->path() / kDbName;
    if (auto r = ov_core::storage::snapshot_project_db(project_root, db_copy); !r)
      return std::unexpected(IoError{fmt::format("cannot copy the project database: {}", r.error().display()), r.error()});
    if (progress.stop_requested()) return std::unexpected(detail::cancelled_error());
  }

  // Named like the package, so that the ZIP writer's own temporary, made beside it, says whose it is.
  const fs::path temp = work->path() / package_path.filename();
  auto failed = [&](std::string message) -> PackageResult { return std::unexpected(io_failure(std::move(message))); };
  int zip_code = 0;
  zip_t* za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_code);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_code);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(io_failure(fmt::format("cannot write the package {}: {}", package_path.string(), why)));
  }

  Packer packer(za, root_fd.get(), root_canon, db_copy, progress);
  if (auto r = packer.walk(root_fd.get(), ""); !r) {
    zip_discard(za);
    return r;
  }
  progress.set_total(packer.bytes());
  if (packer.entries() == 0) {
    // libzip writes no file at all for an archive without entries.
    zip_discard(za);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd || !write_all(fd.get(), kEmptyArchive, sizeof kEmptyArchive))
      return failed(fmt::format("cannot write the package {}: {}", package_path.string(), errno_text(errno)));
  } else if (zip_close(za) != 0) {
    std::string why = packer.failure().text.empty()
                          ? fmt::format("cannot write the package {}: {}", package_path.string(), zip_strerror(za))
                          : packer.failure().text;
    zip_discard(za);
    if (progress.stop_requested()) return std::unexpected(detail::cancelled_error());
    return failed(std::move(why));
  }
  // Stopped once all was written: the package still never takes the user's name.
  if (progress.stop_requested()) return std::unexpected(detail::cancelled_error());

  // On disk before it takes the user's name, so a crash can't leave a package cut short.
  if (auto synced = ov_core::sys::sync_file(temp); !synced)
    return failed(fmt::format("cannot write the package {}: {}", package_path.string(), synced.error().message()));
  if (::rename(temp.c_str(), package_path.c_str()) != 0)
    return failed(fmt::format("cannot write the package {}: {}", package_path.string(), errno_text(errno)));
  (void)ov_core::sys::sync_dir(dir);
  // The folder goes with the database's copy; the package is out of it already.
  work->discard();
  return {};
}

}  // namespace ov_app::package
