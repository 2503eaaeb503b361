// Unpacking a project package into a new or empty folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "beneath.hpp"
#include "watch.hpp"
#include "ov/core/text.hpp"
#include "ov/package/package.hpp"
#include "ov/package/temporaries.hpp"
#include "zip_names.hpp"

namespace ov_app::package {

namespace fs = std::filesystem;
using detail::errno_text;
using detail::UniqueFd;

namespace {

struct DiscardZip {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, DiscardZip>;

struct CloseZipFile {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// What the unpack will write for one entry, decided before anything is written.
struct Planned {
  zip_uint64_t index = 0;
  std::vector<std::string> names;  // the target below the destination
  bool folder = false;
  uint64_t size = 0;
  std::string shown;  // the entry's name as the user may read it
};

std::string shown_name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return ov_core::text::utf8_lossy(out);
}

class Unpacker {
 public:
  Unpacker(fs::path package, fs::path destination, UnpackLimits limits, const PackageWatch& watch)
      : package_(std::move(package)), destination_(std::move(destination)), limits_(limits), progress_(watch) {}

  PackageResult run() {
    if (progress_.stop_requested()) return std::unexpected(detail::cancelled_error());
    if (auto r = check_destination(); !r) return r;
    if (auto r = open_archive(); !r) return r;
    if (auto r = plan(); !r) return r;
    if (auto r = check_expansion(); !r) return r;
    if (auto r = check_free_space(); !r) return r;
    progress_.set_total(total_bytes_);
    // A stop takes away what was unpacked so far, as a failure does.
    if (auto r = extract(); !r) {
      remove_made();
      return r;
    }
    return {};
  }

 private:
  PackageResult fail(std::string why) const {
    return std::unexpected(IoError{fmt::format("cannot unpack {}: {}", package_.string(), why), std::nullopt});
  }
  PackageResult refuse(const std::string& entry, std::string_view why) const {
    return fail(fmt::format("entry \"{}\" {}", entry, why));
  }

  // A package unpacked over existing files could replace any of them (a home folder, another
  // project): only a new or empty folder is accepted.
  PackageResult check_destination() {
    std::error_code ec;
    fs::file_status st = fs::status(destination_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(fmt::format("cannot use the folder {}: {}", destination_.string(), ec.message()));
    if (!fs::exists(st)) return {};
    if (!fs::is_directory(st)) return fail(fmt::format("{} exists and is not a folder", destination_.string()));
    bool empty = fs::is_empty(destination_, ec);
    if (ec) return fail(fmt::format("cannot use the folder {}: {}", destination_.string(), ec.message()));
    if (!empty)
      return fail(fmt::format("the folder {} is not empty; choose a new or empty folder", destination_.string()));
    return {};
  }

  PackageResult open_archive() {
    UniqueFd fd(::open(package_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a file");
    package_bytes_ = static_cast<uint64_t>(st.st_size);
    auto names = detail::central_directory_names(fd.get());
    if (!names) return fail(names.error());
    raw_names_ = std::move(*names);

    int dup_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return fail(errno_text(errno));
    int code = 0;
    zip_t* za = zip_fdopen(dup_fd, ZIP_CHECKCONS, &code);
    if (za == nullptr) {
      ::close(dup_fd);
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string why = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail(why);
    }
    za_.reset(za);
    return {};
  }

  // Every entry is checked before the first is written, so a hostile package writes nothing.
  PackageResult plan() {
    zip_int64_t count = zip_get_num_entries(za_.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) != raw_names_.size()) return fail("damaged central directory");
    if (static_cast<uint64_t>(count) > limits_.max_entries)
      return fail(fmt::format("it holds {} entries, more than the {} a package may hold", count, limits_.max_entries));

    uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
      const std::string& raw = raw_names_[i];
      Planned p;
      p.index = i;
      p.shown = shown_name(raw);
      if (raw.find('\0') != std::string::npos) return refuse(p.shown, "has a name holding a NUL byte");

      zip_stat_t zs;
      zip_stat_init(&zs);
      if (zip_stat_index(za_.get(), i, 0, &zs) != 0 || (zs.valid & ZIP_STAT_NAME) == 0)
        return refuse(p.shown, fmt::format("cannot be read: {}", zip_strerror(za_.get())));
      std::string_view name = zs.name;
      p.shown = ov_core::text::utf8_lossy(name);
      if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && zs.encryption_method != ZIP_EM_NONE)
        return refuse(p.shown, "is encrypted");

      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(za_.get(), i, 0, &system, &attributes) != 0)
        return refuse(p.shown, fmt::format("cannot be read: {}", zip_strerror(za_.get())));
      if (system == ZIP_OPSYS_UNIX) {
        const mode_t type = (attributes >> 16) & S_IFMT;
        if (type == S_IFLNK) return refuse(p.shown, "is a symbolic link");
        if (type != 0 && type != S_IFREG && type != S_IFDIR) return refuse(p.shown, "is a device or special file");
      }

      p.folder = name.ends_with('/') || name.ends_with('\\');
      if (name.starts_with('/')) return refuse(p.shown, "has an absolute name");
      for (auto& part : detail::split_names(name)) {
        if (part == "..") {
          if (p.names.empty()) return refuse(p.shown, "climbs out of the destination folder");
          p.names.pop_back();
        } else {
          p.names.push_back(std::move(part));
        }
      }
      if (!p.folder) {
        if (p.names.empty()) return refuse(p.shown, "has no file name");
        if ((zs.valid & ZIP_STAT_SIZE) == 0) return refuse(p.shown, "has no size");
        p.size = zs.size;
        if (p.size > limits_.max_total_bytes - total)
          return fail(fmt::format("its files add up to more than the {} bytes a package may hold",
                                  limits_.max_total_bytes));
        total += p.size;
      }
      planned_.push_back(std::move(p));
    }
    total_bytes_ = total;
    return {};
  }

  // The sizes are what the package says; its length is measured on disk, so a bomb can't
  // understate how small it is.
  PackageResult check_expansion() const {
    if (total_bytes_ <= limits_.expansion_checked_past) return {};
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t ratio = limits_.max_expansion;
    const uint64_t allowed = ratio != 0 && package_bytes_ > kMax / ratio ? kMax : package_bytes_ * ratio;
    if (total_bytes_ <= allowed) return {};
    return fail(fmt::format("its files add up to {} bytes, more than {} times the package's own {} bytes; a "
                            "project's media and database don't expand like that",
                            total_bytes_, limits_.max_expansion, package_bytes_));
  }

  // A file takes whole blocks of the file system, and every folder at least one, so a package
  // of many small entries needs far more room than its declared bytes say.
  PackageResult check_free_space() const {
    // The destination may not exist yet: the folder it will be made in tells the file system.
    std::error_code ec;
    fs::path folder = fs::absolute(destination_, ec);
    if (ec) folder = destination_;
    while (!fs::is_directory(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    auto free = limits_.free_space ? limits_.free_space(folder) : statvfs_free_space(folder);
    if (!free) return fail(fmt::format("cannot learn the free space of {}: {}", folder.string(), errno_text(free.error())));

    const uint64_t block = std::max<uint64_t>(free->block_size, 1);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Saturating: a sum past 2^64 can never fit anyway.
    auto add = [](uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; };
    uint64_t on_disk = 0;
    uint64_t files = 0;
    std::set<std::string> folders;
    for (const Planned& p : planned_) {
      const size_t depth = p.folder ? p.names.size() : p.names.size() - 1;
      std::string path;
      for (size_t i = 0; i < depth; ++i) {
        if (i > 0) path += '/';
        path += p.names[i];
        folders.insert(path);
      }
      if (p.folder) continue;
      ++files;
      on_disk = add(on_disk, p.size / block * block + (p.size % block != 0 ? block : 0));
    }
    // The destination itself, and the missing folders above it, take a block and an inode each too.
    uint64_t made_above = 0;
    for (fs::path p = destination_; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      ++made_above;
      if (p == p.parent_path()) break;
    }
    const uint64_t folder_count = folders.size() + made_above;
    on_disk = add(on_disk, folder_count > kMax / block ? kMax : folder_count * block);

    if (!(free->bytes >= limits_.free_space_margin && on_disk <= free->bytes - limits_.free_space_margin))
      return fail(fmt::format("its files add up to {} bytes, {} on disk with their {} folders, but the disk holding {} "
                              "has {} bytes free, of which {} are kept free",
                              total_bytes_, on_disk, folder_count, folder.string(), free->bytes,
                              limits_.free_space_margin));
    const uint64_t inodes = files + folder_count;
    if (inodes > free->inodes)
      return fail(fmt::format("it holds {} files and folders, but the disk holding {} has room for only {} more",
                              inodes, folder.string(), free->inodes));
    return {};
  }

  // Unpacked into a locked folder beside the destination, which takes the destination's name
  // (replacing it when it is an empty folder) only once every file is on the disk: a killed
  // unpack leaves no half project that looks whole, only that folder, which the next unpack
  // here or the next start sweeps.
  PackageResult extract() {
    // The missing levels above the destination, deepest first, to take away again on failure.
    std::error_code ec;
    fs::path absolute = fs::absolute(destination_, ec).lexically_normal();
    if (ec) return fail(fmt::format("cannot use the folder {}: {}", destination_.string(), ec.message()));
    // "dest/" names the folder "dest", which the unpacked one replaces.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const fs::path parent = absolute.parent_path();
    for (fs::path p = parent; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      made_levels_.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("cannot create the folder {}: {}", parent.string(), ec.message()));
    sweep_package_temporaries(parent);
    auto work = make_package_temp_folder(absolute);
    if (!work) return fail(fmt::format("cannot create a folder beside {}: {}", destination_.string(), work.error().message()));
    work_ = std::move(*work);
    dest_fd_ = UniqueFd(::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest_fd_) return fail(fmt::format("cannot open the folder {}: {}", work_.path().string(), errno_text(errno)));

    std::vector<char> buffer(64 * 1024);
    for (const Planned& p : planned_) {
      if (progress_.stop_requested()) return std::unexpected(detail::cancelled_error());
      if (p.folder) {
        auto dir = detail::open_dir_beneath(dest_fd_.get(), p.names, &created_);
        if (!dir) return refuse(p.shown, fmt::format("cannot be created: {}", errno_text(dir.error())));
        continue;
      }
      if (auto r = extract_file(p, buffer); !r) return r;
    }
    // The files' data is synced as each is written; the folders' entries now, deepest first
    // (the top one as the folder takes its name).
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      auto names = detail::split_names(*it);
      auto dir = detail::open_dir_beneath(dest_fd_.get(), names);
      if (!dir || ::fsync(dir->get()) != 0)
        return fail(fmt::format("cannot write {}: {}", *it, errno_text(dir ? errno : dir.error())));
    }
    dest_fd_.reset();
    if (auto committed = work_.commit(); !committed)
      return fail(fmt::format("cannot move the unpacked project to {}: {}", destination_.string(),
                              committed.error().message()));
    return {};
  }

  PackageResult extract_file(const Planned& p, std::vector<char>& buffer) {
    std::span<const std::string> parents(p.names.data(), p.names.size() - 1);
    auto parent = detail::open_dir_beneath(dest_fd_.get(), parents, &created_);
    if (!parent) return refuse(p.shown, fmt::format("cannot be created: {}", errno_text(parent.error())));
    const std::string& leaf = p.names.back();
    // Never through a link; O_NONBLOCK so that a FIFO can't hold the unpack up.
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd out(::openat(parent->get(), leaf.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
    if (!out && errno == EEXIST) {
      // An earlier entry of this package with the same name: the later one replaces it.
      out = UniqueFd(::openat(parent->get(), leaf.c_str(), kFlags | O_TRUNC));
    }
    if (!out) return refuse(p.shown, fmt::format("cannot be created: {}", errno_text(errno)));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return refuse(p.shown, "cannot be created: not a regular file");
    ::fcntl(out.get(), F_SETFL, 0);

    std::unique_ptr<zip_file_t, CloseZipFile> in(zip_fopen_index(za_.get(), p.index, 0));
    if (!in) return refuse(p.shown, fmt::format("cannot be read: {}", zip_strerror(za_.get())));
    uint64_t written = 0;
    for (;;) {
      if (progress_.stop_requested()) return std::unexpected(detail::cancelled_error());
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) return refuse(p.shown, fmt::format("cannot be read: {}", zip_file_strerror(in.get())));
      if (n == 0) break;
      // Decompressed data past the declared size would slip by every limit checked beforehand
      // (total, expansion, free space): a package whose headers lie stops here.
      if (static_cast<uint64_t>(n) > p.size - written) return refuse(p.shown, "holds more data than its header declares");
      written += static_cast<uint64_t>(n);
      const char* data = buffer.data();
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out.get(), data, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return refuse(p.shown, fmt::format("cannot be written: {}", errno_text(errno)));
        data += w;
        left -= static_cast<size_t>(w);
      }
      progress_.add(static_cast<uint64_t>(n));
    }
    if (written != p.size) return refuse(p.shown, "holds less data than its header declares");
    if (::fdatasync(out.get()) != 0) return refuse(p.shown, fmt::format("cannot be written: {}", errno_text(errno)));
    if (int err = zip_fclose(in.release()); err != 0) {
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      std::string why = zip_error_strerror(&error);
      zip_error_fini(&error);
      return refuse(p.shown, fmt::format("cannot be read: {}", why));
    }
    return {};
  }

  // Takes away the unfinished folder and the levels made above it.
  void remove_made() {
    dest_fd_.reset();
    work_.discard();
    // Deepest first. A level that is missing was never made (its making failed part-way), and
    // the ones above it still go; one that stays (not empty) keeps its parents too.
    for (const auto& level : made_levels_) {
      if (::rmdir(level.c_str()) != 0 && errno != ENOENT) break;
    }
  }

  fs::path package_;
  fs::path destination_;
  UnpackLimits limits_;
  uint64_t package_bytes_ = 0;
  uint64_t total_bytes_ = 0;  // what the files' headers declare, all together
  ZipHandle za_;
  std::vector<std::string> raw_names_;
  std::vector<Planned> planned_;
  ov_core::sys::OwnedTemp work_;      // the folder unpacked into, until it takes the destination's name
  UniqueFd dest_fd_;                  // that folder
  std::vector<std::string> created_;  // its folders, relative to it, in the order made
  std::vector<fs::path> made_levels_;
  detail::Progress progress_;
};

}  // namespace

std::expected<FreeSpace, int> statvfs_free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::unexpected(errno);
  FreeSpace free;
  free.bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  free.block_size = std::max<uint64_t>(st.f_frsize, 1);
  // A file system that counts no inodes (f_files 0) sets no limit on them.
  free.inodes = st.f_files == 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(st.f_favail);
  return free;
}

namespace detail {

PackageResult unpack_project_package_with(const fs::path& package_path, const fs::path& destination,
                                          const UnpackLimits& limits, const PackageWatch& watch) {
  return Unpacker(package_path, destination, limits, watch).run();
}

}  // namespace detail

PackageResult unpack_project_package(const fs::path& package_path, const fs::path& destination,
                                     const PackageWatch& watch) {
  return detail::unpack_project_package_with(package_path, destination, UnpackLimits{}, watch);
}

}  // namespace ov_app::package
