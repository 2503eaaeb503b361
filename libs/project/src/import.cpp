#include "ov/project/import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

namespace ov_core::storage {

namespace {

// Where cp lives on every Debian system; started by absolute path so PATH cannot redirect it.
constexpr const char* kCpProgram = "/bin/cp";

// A name that collisions leave untaken: `<stem>_<8 hex>` plus `.<extension>` when there is one.
std::string alternative_name(const fs::path& name) {
  std::string stem = name.stem().native();
  std::string ext = name.extension().native();  // with its dot, or empty
  std::string out = fmt::format("{}_{}", stem, ids::uuid_v4_hex().substr(0, 8));
  if (ext.size() > 1) out += ext;
  return out;
}

// Creates the destination exclusively, so that the copy can never land on a file that
// already exists, not even one made between a test and the copy. Returns the name used.
CoreResult<std::string> reserve_destination(const fs::path& dir, const fs::path& name) {
  std::string chosen = name.native();
  // A random suffix repeats with a chance of one in 2^32; a few attempts are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path dst = dir / chosen;
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return chosen;
    }
    if (errno != EEXIST) return std::unexpected(CoreError::io(std::error_code(errno, std::generic_category())));
    chosen = alternative_name(name);
  }
  return std::unexpected(CoreError::io(fmt::format("no free file name for {} in {}", name.native(), dir.native())));
}

bool clone_with(const std::string& cp_program, const fs::path& source, const fs::path& dst) {
  sys::ProcessSpec spec;
  spec.program = cp_program;
  // `--` keeps a path that begins with "-" from being read as an option.
  spec.args = {"--reflink=auto", "--", source.native(), dst.native()};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  auto r = sys::run(spec);
  return r && r->success();
}

}  // namespace

namespace detail {

CoreResult<std::string> copy_into_imports_with(const fs::path& root, const fs::path& source,
                                               const std::string& cp_program) {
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

  auto chosen = reserve_destination(dir, name);
  if (!chosen) return std::unexpected(chosen.error());
  fs::path dst = dir / *chosen;

  if (!clone_with(cp_program, source, dst)) {
    fs::copy_file(source, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(dst, ignored);  // our own reserved or partly written file, nothing else
      return std::unexpected(CoreError::io(ec));
    }
  }
  // Built with "/" directly: a backslash is an ordinary character of a file name here.
  return "media/imports/" + *chosen;
}

}  // namespace detail

CoreResult<std::string> copy_into_imports(const ProjectStore& store, const fs::path& source) {
  return detail::copy_into_imports_with(store.root(), source, kCpProgram);
}

}  // namespace ov_core::storage
