// Temporaries of package saves and unpacks, and the notes that find them after a crash.
#include "ov/package/temporaries.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"

namespace ov_app::package {

namespace fs = std::filesystem;
using ov_core::sys::OwnedTemp;

namespace {

constexpr std::string_view kEnding = ".ov-part";
constexpr std::string_view kNoteName = "package";

}  // namespace

std::expected<OwnedTemp, std::error_code> make_package_temp_folder(const fs::path& final_path) {
  static std::atomic<unsigned> counter{0};
  if (!final_path.has_filename()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  std::error_code last = std::make_error_code(std::errc::file_exists);
  // A name left by an earlier process that had this one's id is taken: the next number is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = dir / fmt::format(".{}.tmp-{}-{}{}", final_path.filename().native(), ::getpid(),
                                            counter++, kEnding);
    auto made = OwnedTemp::create_at(path, final_path, OwnedTemp::Kind::Folder, 0777);
    if (made) return made;
    last = made.error();
    if (last != std::errc::file_exists && last != std::errc::no_such_file_or_directory) break;
  }
  return std::unexpected(last);
}

bool is_package_temp_name(std::string_view name) {
  return name.ends_with(kEnding) && ov_core::sys::is_owned_temp_name(name.substr(0, name.size() - kEnding.size()));
}

std::size_t sweep_package_temporaries(const fs::path& folder) {
  return ov_core::sys::sweep_temporaries(folder, is_package_temp_name);
}

std::expected<OwnedTemp, std::error_code> note_unfinished(const fs::path& notes, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(notes, ec);
  if (ec) return std::unexpected(ec);
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::unexpected(ec);
  auto note = OwnedTemp::create_file(notes / kNoteName, 0600);
  if (!note) return note;
  const std::string& text = absolute.native();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(note->fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    done += static_cast<size_t>(n);
  }
  // On the disk before the save writes anything that the note must lead back to.
  if (::fdatasync(note->fd()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return note;
}

std::size_t sweep_unfinished(const fs::path& notes) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(notes, ec), end; !ec && it != end; it.increment(ec)) {
    if (ov_core::sys::is_owned_temp_name(it->path().filename().native())) found.push_back(it->path());
  }
  for (const fs::path& note : found) {
    // Held while its folder is swept, so that no other start sweeps the same note meanwhile.
    auto lock = ov_core::sys::try_lock_abandoned(note);
    if (!lock) continue;
    auto text = ov_core::sys::read_file(note);
    // A note cut short by the crash names no folder, or one whose temporaries are swept anyway.
    if (text && !text->empty()) removed += sweep_package_temporaries(fs::path(*text));
    fs::remove(note, ec);
  }
  return removed;
}

}  // namespace ov_app::package
