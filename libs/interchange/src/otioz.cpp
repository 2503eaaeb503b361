// The OpenTimelineIO bundle: a ZIP holding version.txt, content.otio and the media under
// media/, which content.otio names by those relative paths.
#include <zip.h>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/interchange/formats.hpp"

namespace ov_interchange {

namespace fs = std::filesystem;

namespace {

// Owns the open archive through every early return. zip_discard frees the handle and drops what
// was queued without writing it, so a handle zip_close has already freed must be set to null
// first.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

}  // namespace

// Entries are only queued on the archive; zip_close does the writing, then the temp file is synced
// and renamed. A missing medium is caught before anything is created. On failure the caller gets a
// text naming the file concerned, or that the export was stopped.
std::expected<void, std::string> write_otioz(const Cut& cut, const fs::path& path, std::stop_token stop) {
  const auto names = bundle_media_names(cut);
  for (const auto& m : cut.media) {
    std::error_code ec;
    if (!fs::is_regular_file(m.path, ec)) return std::unexpected(fmt::format("The media file {} is missing", m.path));
  }
  // Written under a hidden name in the same folder and renamed once whole, so no half bundle
  // ever stands under the chosen name.
  const fs::path temp = path.parent_path() / fmt::format(".{}.{}.part", path.filename().string(),
                                                         ov_core::ids::uuid_v4_hex().substr(0, 8));
  // For failures once the archive is open: removes the temp file, ignoring the error if there is
  // none yet.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(std::move(text));
  };
  int code = 0;
  Archive archive;
  // ZIP_EXCL refuses a name that already exists. That file would belong to someone else, so the
  // failure branch returns without calling fail, which would delete it.
  archive.za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!archive.za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = fmt::format("Could not write {}: {}", path.string(), zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  static const std::string kVersion = "1.0.0\n";
  const std::string content = write_otio(cut, MediaUrls::Bundle);
  auto add_buffer = [&](const char* name, const std::string& bytes) -> bool {
    // The last argument 0 leaves the bytes with the caller and libzip doesn't copy them, so
    // kVersion and content must stay alive and unchanged until zip_close.
    zip_source_t* src = zip_source_buffer(archive.za, bytes.data(), bytes.size(), 0);
    if (!src) return false;
    // A successful add hands the source to the archive; after a failed one it is still ours to
    // free.
    if (zip_file_add(archive.za, name, src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return false;
    }
    return true;
  };
  if (!add_buffer("version.txt", kVersion) || !add_buffer("content.otio", content))
    return fail(fmt::format("Could not write {}: {}", path.string(), zip_text(archive.za)));
  if (!cut.media.empty() && zip_dir_add(archive.za, "media", ZIP_FL_ENC_UTF_8) < 0)
    return fail(fmt::format("Could not write {}: {}", path.string(), zip_text(archive.za)));
  for (size_t i = 0; i < cut.media.size(); ++i) {
    zip_source_t* src = zip_source_file(archive.za, cut.media[i].path.c_str(), 0, -1);
    if (!src) return fail(fmt::format("Could not read {}: {}", cut.media[i].path, zip_text(archive.za)));
    // Names pair with cut.media by index. A second shot_a.mov from another folder goes in as
    // media/shot_a_2.mov, so the two don't collide.
    const std::string name = "media/" + names[i];
    const zip_int64_t index = zip_file_add(archive.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(fmt::format("Could not write {}: {}", path.string(), zip_text(archive.za)));
    }
    // Media is compressed already: stored as it is.
    zip_set_file_compression(archive.za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The bytes are copied in zip_close; a stop is heard there, between pieces.
  zip_register_cancel_callback_with_state(
      archive.za, [](zip_t*, void* ud) -> int { return static_cast<std::stop_token*>(ud)->stop_requested() ? 1 : 0; },
      nullptr, &stop);
  if (zip_close(archive.za) != 0) {
    // The text is built while the handle is still open, because zip_text reads the error from it.
    std::string text = stop.stop_requested() ? std::string("Stopped before the bundle was written")
                                             : fmt::format("Could not write {}: {}", path.string(), zip_text(archive.za));
    return fail(std::move(text));
  }
  // A successful zip_close has freed the handle; left set, the destructor would free it again.
  archive.za = nullptr;
  // Synced before the rename, so the chosen name doesn't come to stand for data that hasn't
  // reached the disk.
  if (auto synced = ov_core::sys::sync_file(temp); !synced)
    return fail(fmt::format("Could not write {}: {}", path.string(), synced.error().message()));
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return fail(fmt::format("Could not write {}: {}", path.string(), ec.message()));
  (void)ov_core::sys::sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

}  // namespace ov_interchange
