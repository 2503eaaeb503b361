#include "ov/project/import.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/sys/unique_fd.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

namespace ov_core::storage {

namespace {

CoreError errno_error(int e) { return CoreError::io(std::error_code(e, std::generic_category())); }

// A name that collisions leave untaken: `<stem>_<8 hex>` plus `.<extension>` when there is one.
std::string alternative_name(const fs::path& name) {
  std::string stem = name.stem().native();
  std::string ext = name.extension().native();  // with its dot, or empty
  std::string out = fmt::format("{}_{}", stem, ids::uuid_v4_hex().substr(0, 8));
  if (ext.size() > 1) out += ext;
  return out;
}

enum class Clone { Done, Failed, Stopped };

Clone clone_with(const std::string& program, const fs::path& source, const fs::path& dst, std::stop_token stop) {
  sys::ProcessSpec spec;
  spec.program = program;
  // `always`: where cloning is impossible cp fails at once and the byte copy below takes over,
  // which can report progress and stop between pieces. `--` keeps a path that begins with "-"
  // from being read as an option.
  spec.args = {"--reflink=always", "--preserve=timestamps", "--", source.native(), dst.native()};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  auto r = sys::run(spec, stop);
  if (r && r->stopped) return Clone::Stopped;
  if (!r && stop.stop_requested()) return Clone::Stopped;
  return r && r->success() ? Clone::Done : Clone::Failed;
}

CoreError stopped_error() { return CoreError::io(std::string(kImportStopped)); }

// The byte copy into `out` (the empty temporary), piece by piece, each piece sent to the disk
// while the next is copied, and the whole synced before it returns, so that the command that
// records the copy has no data of it left to write.
CoreResult<void> copy_bytes(const fs::path& source, int out, const fs::path& dst, const ImportOptions& options) {
  sys::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(errno_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        CoreError::validation(fmt::format("Source media is not a regular file: {}", source.native())));
  // A clone that failed may have left something behind.
  if (::ftruncate(out, 0) != 0) return std::unexpected(errno_error(errno));

  auto progress = [&options](uint64_t done, uint64_t total) {
    if (done > 0) detail::halt_for_test("copy");
    if (options.progress) options.progress(done, total);
  };
  auto copied = sys::copy_synced(in.get(), out, dst, static_cast<uint64_t>(st.st_size),
                                 sys::SyncedCopyOptions{options.stop, progress});
  if (!copied) {
    if (copied.error() == std::errc::operation_canceled) return std::unexpected(stopped_error());
    return std::unexpected(CoreError::io(copied.error()));
  }
  // The modification time tells a later redo whether the copy still matches its source.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return std::unexpected(errno_error(errno));
  return {};
}

bool is_hex_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kTempFront = ".import-";
constexpr std::string_view kTempBack = ".part";

}  // namespace

bool is_import_temp_name(std::string_view name) {
  if (!name.starts_with(kTempFront) || !name.ends_with(kTempBack)) return false;
  const std::string_view id = name.substr(kTempFront.size(), name.size() - kTempFront.size() - kTempBack.size());
  return id.size() == 32 && is_hex_digits(id);
}

StagedImport::StagedImport(StagedImport&& other) noexcept
    : dir_(std::move(other.dir_)),
      source_(std::move(other.source_)),
      copy_(std::move(other.copy_)),
      name_(std::move(other.name_)),
      placed_(other.placed_) {
  other.name_.reset();
  other.placed_ = false;
}

StagedImport& StagedImport::operator=(StagedImport&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    source_ = std::move(other.source_);
    copy_ = std::move(other.copy_);
    name_ = std::move(other.name_);
    placed_ = other.placed_;
    other.name_.reset();
    other.placed_ = false;
  }
  return *this;
}

StagedImport::~StagedImport() { discard(); }

const fs::path& StagedImport::temp_path() const {
  static const fs::path none;
  return placed_ ? none : copy_.path();
}

void StagedImport::discard() {
  // A named copy that no record took is removed while its lock is still held, so that no
  // sweep looks at it half way.
  if (!placed_ && copy_.committed() && !copy_.path().empty()) {
    std::error_code ignored;
    fs::remove(copy_.path(), ignored);
  }
  copy_.discard();
  name_.reset();
  placed_ = false;
}

CoreResult<void> StagedImport::settle() {
  if (name_) return {};
  if (copy_.path().empty() || placed_) return std::unexpected(CoreError::io("no staged copy to place"));
  const fs::path name = source_.filename();
  std::string chosen = name.native();
  // A random suffix repeats with a chance of one in 2^32; a few attempts are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The copy's data is on the disk already; this makes its name last too. The lock stays
    // with the named copy.
    auto moved = copy_.commit_to(dir_ / chosen, false);
    if (moved) {
      name_ = std::move(chosen);
      detail::halt_for_test("named");
      return {};
    }
    // Named, but the name may not last: the copy goes now rather than stay unsettled.
    if (copy_.committed()) {
      discard();
      return std::unexpected(CoreError::io(moved.error()));
    }
    if (moved.error() != std::errc::file_exists) return std::unexpected(CoreError::io(moved.error()));
    chosen = alternative_name(name);
  }
  return std::unexpected(CoreError::io(fmt::format("no free file name for {} in {}", name.native(), dir_.native())));
}

CoreResult<std::string> StagedImport::place() {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  placed_ = true;
  // Built with "/" directly: a backslash is an ordinary character of a file name here.
  std::string rel_path = "media/imports/" + *name_;
  name_.reset();
  return rel_path;
}

CoreResult<StagedImport> stage_import(const fs::path& root, const fs::path& source, const ImportOptions& options) {
  std::error_code ec;
  fs::file_status status = fs::status(source, ec);
  if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
    return std::unexpected(CoreError::not_found(fmt::format("Source media not found: {}", source.native())));

  fs::path name = source.filename();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.native()))
    return std::unexpected(CoreError::validation("Invalid source file name"));
  // A device or FIFO would never end (or block) the copy, and a folder is not a medium.
  if (status.type() != fs::file_type::regular)
    return std::unexpected(
        CoreError::validation(fmt::format("Source media is not a regular file: {}", source.native())));

  fs::path dir = root / "media" / "imports";
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError::io(ec));
  if (options.stop.stop_requested()) return std::unexpected(stopped_error());

  // Hidden and unique, so that no import takes another's and nothing lists it as a medium;
  // created exclusively so that the copy never lands on someone else's file, and locked so
  // that a sweep can tell it from one a killed program left. A sweep may remove the new file
  // before it is locked (it looks abandoned then): another name is taken.
  std::optional<sys::OwnedTemp> temp;
  for (int attempt = 0; attempt < 8 && !temp; ++attempt) {
    const fs::path path = dir / fmt::format("{}{}{}", kTempFront, ids::uuid_v4_hex(), kTempBack);
    auto made = sys::OwnedTemp::create_at(path, path, sys::OwnedTemp::Kind::File, 0666);
    if (made) temp = std::move(*made);
    else if (made.error() != std::errc::file_exists && made.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::io(made.error()));
  }
  if (!temp) return std::unexpected(errno_error(EEXIST));
  const int fd = temp->fd();
  const fs::path copy = temp->path();
  // From here on the temporary file goes with `staged` on every early return.
  StagedImport staged(dir, source, std::move(*temp));

  switch (clone_with(options.clone_program, source, copy, options.stop)) {
    case Clone::Done: {
      detail::halt_for_test("copy");
      // A clone shares the source's blocks, but its own records of them may not be on the disk yet.
      if (auto synced = sys::sync_file(copy); !synced) return std::unexpected(CoreError::io(synced.error()));
      return staged;
    }
    case Clone::Stopped: return std::unexpected(stopped_error());
    case Clone::Failed: break;
  }
  if (auto copied = copy_bytes(source, fd, copy, options); !copied) return std::unexpected(copied.error());
  return staged;
}

bool is_unchanged_copy(const fs::path& root, std::string_view rel_path, const fs::path& source) {
  // The path comes from the project's records, so it must stay inside the project folder.
  auto copy = sys::resolve_under(root, fs::path(std::string(rel_path)));
  if (!copy) return false;
  struct stat a {};
  struct stat b {};
  if (::stat(copy->c_str(), &a) != 0 || ::stat(source.c_str(), &b) != 0) return false;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) return false;
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

namespace detail {

void halt_for_test(std::string_view point) {
  const char* wanted = std::getenv("OV_TEST_IMPORT_HALT");
  if (wanted == nullptr) return;
  const std::string_view w(wanted);
  if (w == fmt::format("{}:kill", point)) ::raise(SIGKILL);
  if (w == fmt::format("{}:stop", point)) ::raise(SIGSTOP);
}

CoreResult<std::string> copy_into_imports_with(const fs::path& root, const fs::path& source,
                                               const std::string& cp_program) {
  ImportOptions options;
  options.clone_program = cp_program;
  auto staged = stage_import(root, source, options);
  if (!staged) return std::unexpected(staged.error());
  return staged->place();
}

}  // namespace detail

CoreResult<std::string> copy_into_imports(const ProjectStore& store, const fs::path& source, std::stop_token stop) {
  ImportOptions options;
  options.stop = std::move(stop);
  auto staged = stage_import(store.root(), source, options);
  if (!staged) return std::unexpected(staged.error());
  return staged->place();
}

}  // namespace ov_core::storage
