#pragma once
// HTTP for the providers: every request is a child process of the system's
// curl program, started from an argument list.
//
// The command itself (secrets and bodies on curl's standard input, "-q",
// restricted protocols) is the shared one of ov_core::sys; here the protocols
// are https (plus http for local-server packs). curl never follows a redirect
// by itself: downloads follow them here, one hop at a time, each hop checked
// against the pack's allow-list again.
//
// The key travels only to a host the pack declares (and, for a pack that takes
// the id of a built-in pack, one the built-in pack declares as well), never to
// a media-delivery host.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/curl.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/provider_spec/pack.hpp"
#include "ov/providers/executor/job_output.hpp"

namespace ov_providers::executor {

using ov_core::json::Value;
using ov_provider_spec::ProviderPack;

// How curl is started (test-only host mappings and CA, a stop request).
using CurlOptions = ov_core::sys::CurlOptions;

// A curl command for a request on a pack's behalf: plain http only for a
// local-server pack, and the URL as the allow-list parsed it.
class CurlCommand : public ov_core::sys::CurlCommand {
 public:
  CurlCommand(const ProviderPack& pack, CurlOptions options = {});

  std::vector<std::string> argv(std::string_view url) const;
  std::expected<ov_core::sys::ProcessResult, std::string> run(std::string_view url,
                                                              std::chrono::seconds max_time) const;
};

// Hosts that serve generated media; they never receive the key, even when the
// pack allows them: fal's media domain and its sub-domains, and sunra's CDN,
// media, assets and storage hosts. `host` is lower-cased.
bool is_media_delivery_host(std::string_view host);

// The header that carries `api_key` on a request to `url`, or none: no usable
// key, a URL whose host the pack (or its built-in namesake) does not declare,
// a media-delivery host, or a pack without key authentication.
std::optional<std::pair<std::string, std::string>> auth_header_for_url(const ProviderPack& pack,
                                                                       const std::optional<std::string>& api_key,
                                                                       std::string_view url);

// Adds the key's header line, when `auth_header_for_url` gives one.
void apply_auth_headers(CurlCommand& command, const ProviderPack& pack, const std::optional<std::string>& api_key,
                        std::string_view url);

// One request whose reply is JSON (45 s). An HTTP error status with a JSON
// body is an ordinary value for the caller to judge.
std::expected<Value, std::string> curl_json_request(const ProviderPack& pack, std::string_view method,
                                                    std::string_view url, const std::optional<std::string>& api_key,
                                                    const std::optional<Value>& body,
                                                    const CurlOptions& options = {});

// One POST whose reply body is written to `output` (90 s); an HTTP status of
// 400 or above fails. The body is written under a hidden temporary name beside `output` and
// takes its name only once whole and synced; a failure leaves nothing. The named file stays
// locked through the descriptor returned, until the caller, having recorded it, lets it go.
std::expected<ov_core::sys::UniqueFd, std::string> curl_post_to_file(const ProviderPack& pack, std::string_view url,
                                                                     const Value& body,
                                                                     const std::filesystem::path& output,
                                                                     const std::optional<std::string>& api_key,
                                                                     const std::optional<std::string>& accept,
                                                                     const CurlOptions& options = {});

// Where a response sends the download next: none when it is no redirect, the
// next URL (resolved and allowed), or the reason the download must stop.
std::expected<std::optional<std::string>, std::string> resolve_and_validate_redirect(const ProviderPack& pack,
                                                                                     std::string_view current_url,
                                                                                     uint16_t status,
                                                                                     std::string_view header_text,
                                                                                     bool approved);

// Whether `job_id` can name the files of a job: letters, digits, '-', '_'
// and '.', not starting with a dot.
bool job_id_is_file_name(std::string_view job_id);

// Fetches a result URL into "media/generated/<job id>.<ext>" under
// `project_root` (the folder must exist), following at most 5 redirects by
// hand (120 s per hop). The file is fetched under a hidden temporary name and takes its name
// only once the last hop succeeded; a failure leaves nothing. The named file stays locked
// through the output's `lock` (see job_output.hpp).
std::expected<ProviderJobOutput, std::string> download_media_output(const ProviderPack& pack, std::string_view url,
                                                                    const std::filesystem::path& project_root,
                                                                    std::string_view job_id,
                                                                    const std::optional<std::string>& api_key,
                                                                    bool approved, const CurlOptions& options = {});

// The same download with the file's extension and kind given, for a URL whose
// path does not name the file (a ComfyUI view URL names it in its query).
std::expected<ProviderJobOutput, std::string> download_media_output_as(
    const ProviderPack& pack, std::string_view url, std::string_view ext, ov_core::model::MediaKind kind,
    const std::filesystem::path& project_root, std::string_view job_id, const std::optional<std::string>& api_key,
    bool approved, const CurlOptions& options = {});

}  // namespace ov_providers::executor
