/*
 * Uploads the local media files named in a job's inputs and puts their storage URLs in their
 * place. upload_local_media_refs_2step collects the strings that name such files, asks the
 * provider for a pair of URLs for each distinct string, sends the bytes with curl and rewrites the
 * inputs after the last upload. local_file decides which strings count, and what it refuses stays
 * in the inputs as it was. An error on the way leaves the inputs unchanged, though files sent
 * before it may already be stored.
 */
#include "ov/providers/executor/upload.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/providers/executor/reply.hpp"

namespace ov_providers::executor {

namespace fs = std::filesystem;

namespace {

// The regular file `text` names inside the project's media folder, with every link resolved;
// none for anything else (a URL, a folder, a missing file, the project's database, log,
// recipes or agent files, a path that leads out of the media folder). Only media may leave
// the machine.
std::optional<fs::path> local_file(const std::string& text, const fs::path& project_root) {
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:")) return std::nullopt;
  // A JSON string can hold a zero byte, where the system calls would end the path, so the file
  // they reach would not be the one the text spells out.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // canonical fails for a path that does not exist, so a project without a media folder has
  // nothing to upload.
  fs::path root = fs::canonical(project_root / "media", ec);
  if (ec) return std::nullopt;
  fs::path candidate(text);
  // Relative names start at the project root, not at the media folder: "media/a.png" is found,
  // while a plain "a.png" beside that folder is refused below.
  if (!candidate.is_absolute()) candidate = project_root / candidate;
  // Links and ".." must be resolved before the containment test. Otherwise "media/../x", or a link
  // in the media folder that points elsewhere, would still look as if it lay inside.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec || !ov_core::sys::is_within(root, resolved) || resolved == root) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

// The result goes both into the initiate request and into the PUT header, so the two agree. An
// unknown or absent extension counts as PNG.
std::string mime_from_path(const fs::path& path) {
  const std::string ext = ov_core::sys::lowercase_extension(path).value_or("");
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "mp4") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "webm") return "video/webm";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  return "image/png";
}

// Appends to out and keeps duplicates. Each entry holds the string exactly as it stands in the
// inputs, because the later replacement looks it up by that text and not by the resolved path.
void collect_local_file_strings(const Value& value, const fs::path& project_root, std::vector<LocalFileRef>& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto path = local_file(text, project_root)) out.push_back(LocalFileRef{text, std::move(*path)});
  } else if (value.is_array()) {
    for (const auto& item : value) collect_local_file_strings(item, project_root, out);
  } else if (value.is_object()) {
    // Members named "prompt" are skipped at every depth, so free text that happens to match a file
    // name does not cause an upload.
    for (const auto& [key, item] : value.items())
      if (key != "prompt") collect_local_file_strings(item, project_root, out);
  }
}

// Replaces a string only when all of it matches an entry: "media/a.png" changes, "see media/a.png"
// does not. Object keys stay as they are, and a value put in is not looked up again.
void replace_strings_in_json(Value& value, const std::map<std::string, std::string, std::less<>>& replacements) {
  if (value.is_string()) {
    if (auto it = replacements.find(value.get_ref<const std::string&>()); it != replacements.end())
      value = it->second;
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) replace_strings_in_json(item, replacements);
  }
}

std::expected<void, std::string> upload_local_media_refs_2step(const ProviderPack& pack,
                                                               const std::optional<std::string>& api_key,
                                                               const fs::path& project_root,
                                                               std::string_view initiate_url, bool approved,
                                                               Value& inputs, const CurlOptions& options) {
  std::vector<LocalFileRef> refs;
  collect_local_file_strings(inputs, project_root, refs);
  // Inputs without local files succeed here, before the initiate URL is checked or any request is
  // made.
  if (refs.empty()) return {};
  if (auto allowed = pack.check_url_allowed(initiate_url, approved); !allowed)
    return std::unexpected(allowed.error().display());

  std::map<std::string, std::string, std::less<>> uploaded;
  for (const auto& ref : refs) {
    // A file named twice with the same text is sent once. Two spellings of one path are separate
    // entries, since each needs its own replacement.
    if (uploaded.contains(ref.text)) continue;
    std::string content_type = mime_from_path(ref.path);
    std::string file_name = ref.path.filename().string();
    // JSON text has to be UTF-8, while a file name on Linux may hold any bytes. The substitute
    // affects only the announced name; the file is still read from its real path.
    if (!ov_core::text::is_valid_utf8(file_name)) file_name = "asset.png";
    Value body = Value::object();
    body["content_type"] = content_type;
    body["file_name"] = file_name;

    auto reply = curl_json_request(pack, "POST", initiate_url, api_key, body, options);
    if (!reply) return std::unexpected(reply.error());
    // Gives none for a reply that is not an object, an absent key or a value that is not a string,
    // so each of these ends in one of the two messages below.
    auto string_member = [&](const char* key) -> std::optional<std::string> {
      if (!reply->is_object()) return std::nullopt;
      auto it = reply->find(key);
      if (it == reply->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto upload_url = string_member("upload_url");
    if (!upload_url)
      return std::unexpected(fmt::format("{} upload initiate missing upload_url: {}", pack.display_name,
                                         truncate_json(*reply, 200)));
    // Asked for before the PUT, so no bytes are sent when there would be no URL to put into the
    // inputs.
    auto file_url = string_member("file_url");
    if (!file_url)
      return std::unexpected(
          fmt::format("{} upload initiate missing file_url: {}", pack.display_name, truncate_json(*reply, 200)));
    // The target comes out of the provider's reply, so it must pass the pack's check before a file
    // is sent to it.
    if (auto allowed = pack.check_url_allowed(*upload_url, approved); !allowed)
      return std::unexpected(fmt::format("Blocked {} upload_url '{}': {}", pack.display_name, *upload_url,
                                         allowed.error().display()));

    // The storage URL is signed for this upload: the PUT carries no key.
    CurlCommand put(pack, options);
    // With -f curl exits with an error on an HTTP failure status, which the success test below
    // depends on. -sS hides the progress meter but keeps the error message that is read from
    // stderr.
    put.args({"-sSf", "--max-time", "90", "-X", "PUT", "-H"}).arg(fmt::format("Content-Type: {}", content_type));
    // The '@' makes curl read the body from the file, and --data-binary sends it byte for byte,
    // where plain --data would strip line breaks and damage the media.
    put.arg("--data-binary").arg("@" + ref.path.string());
    auto result = put.run(*upload_url, std::chrono::seconds(90));
    if (!result) return std::unexpected(fmt::format("Failed uploading to {} storage: {}", pack.display_name, result.error()));
    if (!result->success())
      return std::unexpected(fmt::format("{} storage PUT failed: {}", pack.display_name,
                                         ov_core::text::trim(ov_core::text::utf8_lossy(result->stderr_bytes))));
    uploaded.emplace(ref.text, std::move(*file_url));
  }
  // Runs after the loop, so the inputs never hold a mix of uploaded and local references after an
  // error.
  replace_strings_in_json(inputs, uploaded);
  return {};
}

}  // namespace ov_providers::executor
