#pragma once
// HTTP for the providers: every request is a child process of the system's
// curl program, started from an argument list.
//
// What never appears on curl's command line: header lines that carry the
// user's key, and request bodies. Both reach curl through `--config -` on its
// standard input (a body too large for a config line goes through a file of
// mode 0600 that is removed after the run). curl is started with "-q" first,
// so no ~/.curlrc changes what it does, with URL globbing off, and with the
// protocols restricted to https (plus http for local-server packs). curl never
// follows a redirect by itself: downloads follow them here, one hop at a
// time, each hop checked against the pack's allow-list again.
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
#include "ov/core/sys/process.hpp"
#include "ov/provider_spec/pack.hpp"
#include "ov/providers/executor/job_output.hpp"

namespace ov_providers::executor {

using ov_core::json::Value;
using ov_provider_spec::ProviderPack;

// How curl is started. Production uses the defaults.
struct CurlOptions {
  std::filesystem::path program = "/usr/bin/curl";
  // Tests only: each item is one `--connect-to` mapping ("HOST:PORT:ADDR:PORT",
  // or "::127.0.0.1:PORT" for every host) that sends a request to a stand-in
  // server without changing its URL, so the allow-list sees the real host.
  std::vector<std::string> connect_to;
  // Tests only: the CA that signed the stand-in's certificate (`--cacert`),
  // in place of the system's CAs. TLS is verified as always.
  std::optional<std::filesystem::path> ca_file;
  // A stop request kills a running curl; its request then fails. Job runners
  // set it so that closing a project does not wait out a slow transfer.
  std::stop_token stop;
};

// A curl command line under construction. Plain arguments go on the command
// line; secret header lines and the body go to curl's standard input.
class CurlCommand {
 public:
  CurlCommand(const ProviderPack& pack, CurlOptions options = {});

  // Plain arguments, in order.
  CurlCommand& arg(std::string a);
  CurlCommand& args(std::initializer_list<std::string_view> list);
  // A header line that carries a secret.
  CurlCommand& secret_header(std::string_view name, std::string_view value);
  // The request body (sent as is, like "-d" with literal text).
  CurlCommand& body(std::string text);

  // The full argument list for a request to `url` (without the program).
  std::vector<std::string> argv(std::string_view url) const;
  // What curl reads from its standard input: config lines, or nothing.
  std::string config_text() const;

  // Runs curl to its end with `url` as the last argument. The error is the
  // operating system's description of a failed start.
  std::expected<ov_core::sys::ProcessResult, std::string> run(std::string_view url,
                                                              std::chrono::seconds max_time) const;

  const std::vector<std::string>& plain_args() const { return args_; }

 private:
  bool allow_http_ = false;
  CurlOptions options_;
  std::vector<std::string> args_;
  std::vector<std::string> config_lines_;
  std::optional<std::string> body_;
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
// 400 or above fails.
std::expected<void, std::string> curl_post_to_file(const ProviderPack& pack, std::string_view url, const Value& body,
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
// hand (120 s per hop). Every failure after curl has run removes the output.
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
