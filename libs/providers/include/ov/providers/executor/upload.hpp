#pragma once
// Local media in a job's inputs: before a job goes to a marketplace, every
// input string that names a file of the project is uploaded to the
// marketplace's storage (initiate, then PUT) and replaced by the URL the
// storage serves it under.
//
// Only files inside the project folder are ever read: a job's inputs come from
// agents, and a path that leaves the project (absolute or through a symbolic
// link) would hand any file of the user's to an outside service.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/provider_spec/pack.hpp"
#include "ov/providers/executor/curl.hpp"

namespace ov_providers::executor {

// An input string exactly as the inputs hold it, and the file it names.
struct LocalFileRef {
  std::string text;
  std::filesystem::path path;

  friend bool operator==(const LocalFileRef&, const LocalFileRef&) = default;
};

// The content type a file is uploaded with, from its extension; "image/png"
// for anything unknown.
std::string mime_from_path(const std::filesystem::path& path);

// Appends, depth first (object members in key order, "prompt" members left
// out), every string that names an existing regular file inside
// `project_root`: a relative path under it, or an absolute path into it. URLs
// and data: texts are never files.
void collect_local_file_strings(const Value& value, const std::filesystem::path& project_root,
                                std::vector<LocalFileRef>& out);

// Replaces every string (at any depth, "prompt" members included) that equals
// a key of `replacements` by its value. Object keys never change.
void replace_strings_in_json(Value& value, const std::map<std::string, std::string, std::less<>>& replacements);

// Uploads each local file of `inputs` once and puts the storage's file URLs in
// place of their strings, all at once after the last upload succeeded. No
// local file: nothing happens at all.
std::expected<void, std::string> upload_local_media_refs_2step(const ProviderPack& pack,
                                                               const std::optional<std::string>& api_key,
                                                               const std::filesystem::path& project_root,
                                                               std::string_view initiate_url, bool approved,
                                                               Value& inputs, const CurlOptions& options = {});

}  // namespace ov_providers::executor
