/*
 * Runs curl for the provider jobs: JSON requests, posts whose reply is saved as a file, and media
 * downloads that follow redirects. Each request passes the pack's allow-list first, then gets a
 * fresh command, then the auth header if the target host may have the key. curl is not told to
 * follow redirects: the download loop reads the Location header itself and checks each new address
 * before going there. Replies meant for disk land in a locked temporary, and the still locked
 * descriptor goes back to the caller with the final name.
 */
#include "ov/providers/executor/curl.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "text_util.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/text.hpp"
#include "ov/provider_spec/url.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/providers/executor/reply.hpp"

namespace ov_providers::executor {

using ov_core::text::ascii_lower;

namespace fs = std::filesystem;
using ov_core::text::trim;
using ov_provider_spec::ProviderKind;
namespace auth = ov_provider_spec::auth;

namespace {

bool has_control(std::string_view s) {
  for (char ch : s) {
    // Without the cast, a signed char would make each UTF-8 byte negative and so below 0x20: 0xC3
    // would read as -61 and count as a control character.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// trim gives a view into the temporary string from utf8_lossy, so the copy has to be made within
// this one expression.
std::string trimmed_text(std::string_view bytes) { return std::string(trim(ov_core::text::utf8_lossy(bytes))); }

// Missing, unreadable or not UTF-8: empty.
std::string read_headers_file(const fs::path& p) {
  auto text = ov_core::sys::read_file(p);
  // The empty result matters only for a redirect status, which then ends as a missing Location
  // error; a 2xx download does not need the header text.
  if (!text || !ov_core::text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace

// Keeps a job id to one plain path component, since it is pasted into paths under media/generated.
// Refusing a leading dot rules out "." and ".." as well as hidden names, and the character set has
// no slash: "shot-1.b" passes, "../x" and "a/b" do not.
bool job_id_is_file_name(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// ---- CurlCommand ----

namespace {

// The URL as the allow-list parsed it, so curl reaches the host that was checked.
std::string checked_form(std::string_view url) {
  // A URL that does not parse goes on unchanged, so nothing is refused here; the request functions
  // below call check_url_allowed before they run the command.
  auto parsed = ov_provider_spec::parse_url(url);
  return parsed ? parsed->href : std::string(url);
}

}  // namespace

// The protocol limit is set on curl itself, apart from the URL check: only a local server pack may
// use plain HTTP.
CurlCommand::CurlCommand(const ProviderPack& pack, CurlOptions options)
    : ov_core::sys::CurlCommand(pack.kind == ProviderKind::LocalServer ? ov_core::sys::CurlProtocols::HttpAndHttps
                                                                       : ov_core::sys::CurlProtocols::Https,
                                std::move(options)) {}

// Rewrites the URL just as run does, so the arguments shown here name the same address a run would
// use.
std::vector<std::string> CurlCommand::argv(std::string_view url) const {
  return ov_core::sys::CurlCommand::argv(checked_form(url));
}

std::expected<ov_core::sys::ProcessResult, std::string> CurlCommand::run(std::string_view url,
                                                                         std::chrono::seconds max_time) const {
  return ov_core::sys::CurlCommand::run(checked_form(url), max_time);
}

// ---- Keys ----

bool is_media_delivery_host(std::string_view host) {
  static constexpr std::string_view kFalMedia = "fal.media";
  if (host == kFalMedia) return true;
  // The character before the suffix must be a dot, so that only true subdomains match. For
  // "v3.fal.media" (12 characters, suffix 9) index 2 is the dot; for "notfal.media" index 2 is a
  // "t" and the host is not matched. The size test keeps the index from going below zero.
  if (host.size() > kFalMedia.size() + 1 && host.ends_with(kFalMedia) &&
      host[host.size() - kFalMedia.size() - 1] == '.')
    return true;
  for (std::string_view h : {"cdn.sunra.ai", "media.sunra.ai", "assets.sunra.ai", "storage.sunra.ai"})
    if (host == h) return true;
  return false;
}

// Decides whether the key may go to this URL and in what form. No value means the request is sent
// without a key, not that it fails, so callers get no error from here. It has to be asked anew for
// each redirect hop, since the answer depends on the host.
std::optional<std::pair<std::string, std::string>> auth_header_for_url(const ProviderPack& pack,
                                                                       const std::optional<std::string>& api_key,
                                                                       std::string_view url) {
  if (!api_key) return std::nullopt;
  std::string_view key = trim(*api_key);
  // A line break in a key would start a header of its own.
  if (key.empty() || has_control(key)) return std::nullopt;
  auto host = ov_provider_spec::parse_url_host(url);
  if (!host) return std::nullopt;
  bool declared = false;
  // Whole host names are compared, so a subdomain of a declared host does not count as declared.
  for (const auto& allowed : pack.allowed_hosts)
    if (ascii_lower(allowed) == *host) declared = true;
  if (!declared || !builtin::key_may_be_sent(pack, url)) return std::nullopt;
  // Media hosts get no key even when the pack declares them.
  if (is_media_delivery_host(*host)) return std::nullopt;
  if (std::holds_alternative<auth::BearerHeader>(pack.auth))
    return std::pair<std::string, std::string>{"Authorization", fmt::format("Bearer {}", key)};
  if (const auto* h = std::get_if<auth::ApiKeyHeader>(&pack.auth)) {
    // A colon or control character in the name would change where the header's name ends and its
    // value starts.
    if (h->header_name.empty() || has_control(h->header_name) || h->header_name.find(':') != std::string::npos)
      return std::nullopt;
    // These two packs expect the scheme word inside the value: "abc" becomes "Key abc", while a
    // key saved as "Key abc" is left alone so the word is not doubled.
    bool prefixed = (pack.id == "fal" || pack.id == "sunra") && !key.starts_with("Key ");
    return std::pair<std::string, std::string>{h->header_name,
                                               prefixed ? fmt::format("Key {}", key) : std::string(key)};
  }
  return std::nullopt;
}

void apply_auth_headers(CurlCommand& command, const ProviderPack& pack, const std::optional<std::string>& api_key,
                        std::string_view url) {
  if (auto header = auth_header_for_url(pack, api_key, url)) command.secret_header(header->first, header->second);
}

// ---- Requests ----

std::expected<Value, std::string> curl_json_request(const ProviderPack& pack, std::string_view method,
                                                    std::string_view url, const std::optional<std::string>& api_key,
                                                    const std::optional<Value>& body, const CurlOptions& options) {
  // Callers check the URL with their approval flag; this keeps any request off undeclared hosts.
  if (auto allowed = pack.check_url_allowed(url, true); !allowed) return std::unexpected(allowed.error().display());
  CurlCommand cmd(pack, options);
  // Without -f, curl also succeeds on HTTP error statuses, so a provider's JSON error body comes
  // back as an ordinary value and the caller has to look into it. The 45 seconds here and in the
  // run call below belong together.
  cmd.args({"-sS", "--max-time", "45", "-X"}).arg(std::string(method)).args({"-H", "Accept: application/json"});
  apply_auth_headers(cmd, pack, api_key, url);
  if (body) cmd.args({"-H", "Content-Type: application/json"}).body(ov_core::json::print(*body));
  auto result = cmd.run(url, std::chrono::seconds(45));
  if (!result) return std::unexpected(fmt::format("Failed launching curl: {}", result.error()));
  if (!result->success())
    return std::unexpected(fmt::format("HTTP {} failed for '{}': {}", method, url, trimmed_text(result->stderr_bytes)));
  auto value = ov_core::json::parse_value(result->stdout_bytes);
  if (!value) {
    // The body may be anything, even binary, so it is made valid UTF-8 before a short prefix goes
    // into the message.
    std::string text = ov_core::text::utf8_lossy(result->stdout_bytes);
    return std::unexpected(fmt::format("Invalid JSON from '{}': {} (body: {})", url, value.error().message,
                                       detail::utf8_prefix(text, 200)));
  }
  return std::move(*value);
}

// Posts JSON and saves the raw reply as the output file. On success the caller owns the descriptor
// that holds the file's lock, and should keep it until the result is recorded.
std::expected<ov_core::sys::UniqueFd, std::string> curl_post_to_file(const ProviderPack& pack, std::string_view url,
                                                                     const Value& body, const fs::path& output,
                                                                     const std::optional<std::string>& api_key,
                                                                     const std::optional<std::string>& accept,
                                                                     const CurlOptions& options) {
  if (auto allowed = pack.check_url_allowed(url, true); !allowed) return std::unexpected(allowed.error().display());
  CurlCommand cmd(pack, options);
  // -f turns an HTTP error status into a curl failure; otherwise the error page would be saved
  // under the output's name.
  cmd.args({"-sSf", "--max-time", "90", "-X", "POST", "-H", "Content-Type: application/json"});
  if (accept) cmd.arg("-H").arg(fmt::format("Accept: {}", *accept));
  apply_auth_headers(cmd, pack, api_key, url);
  cmd.body(ov_core::json::print(body));
  // Into a file of ours that takes the output's name only once the reply is whole and synced.
  auto temp = ov_core::sys::OwnedTemp::create_file(output);
  if (!temp) return std::unexpected(fmt::format("Failed creating {}: {}", output.string(), temp.error().message()));
  // curl shares the lock on the temporary, so the file stays claimed for as long as curl can write
  // to it.
  cmd.arg("-o").arg(temp->path().native()).hold(temp->fd());
  auto result = cmd.run(url, std::chrono::seconds(90));
  if (!result) return std::unexpected(fmt::format("Failed launching curl: {}", result.error()));
  if (!result->success())
    return std::unexpected(fmt::format("HTTP POST failed for '{}': {}", url, trimmed_text(result->stderr_bytes)));
  // Must come after the success check: a reply that failed or timed out keeps its temporary name.
  if (auto committed = temp->commit(); !committed)
    return std::unexpected(fmt::format("Failed saving {}: {}", output.string(), committed.error().message()));
  // Named, and still locked until the caller has recorded it.
  return temp->hand_over();
}

// Has three outcomes: no value when the status is not one of the five redirects handled, the next
// absolute URL when the target is allowed, or an error. Other 3xx codes such as 304 also give no
// value, and the caller judges them by status.
std::expected<std::optional<std::string>, std::string> resolve_and_validate_redirect(const ProviderPack& pack,
                                                                                     std::string_view current_url,
                                                                                     uint16_t status,
                                                                                     std::string_view header_text,
                                                                                     bool approved) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  for (size_t start = 0; start < header_text.size();) {
    size_t end = header_text.find('\n', start);
    std::string_view line =
        header_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moved on before any continue below, or a skipped line would be read forever. A last line
    // without a newline sets start to the end and finishes the loop.
    start = end == std::string_view::npos ? header_text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first colon splits, so the one in "https:" stays in the value. A status line such
    // as "HTTP/1.1 302 Found" has none and is skipped.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name.size() != 8 || ascii_lower(name) != "location" || value.empty()) continue;
    // Location may be relative, so it is resolved against the URL that sent it, and the allow-list
    // then sees the full address. The first non-empty Location decides.
    auto next = ov_provider_spec::resolve_redirect_url(current_url, value);
    if (!next)
      return std::unexpected(
          fmt::format("Invalid redirect target '{}' from '{}': {}", value, current_url, next.error().display()));
    if (auto allowed = pack.check_url_allowed(*next, approved); !allowed)
      return std::unexpected(
          fmt::format("Blocked redirect from '{}' to '{}': {}", current_url, *next, allowed.error().display()));
    return std::optional<std::string>(std::move(*next));
  }
  return std::unexpected(fmt::format("HTTP {} redirect from '{}' missing Location header", status, current_url));
}

std::expected<ProviderJobOutput, std::string> download_media_output(const ProviderPack& pack, std::string_view url,
                                                                    const fs::path& project_root,
                                                                    std::string_view job_id,
                                                                    const std::optional<std::string>& api_key,
                                                                    bool approved, const CurlOptions& options) {
  // Extension and kind come from the URL first asked for; a redirect to another path does not
  // change them.
  auto [ext, kind] = ext_and_kind_from_url(url);
  return download_media_output_as(pack, url, ext, kind, project_root, job_id, api_key, approved, options);
}

std::expected<ProviderJobOutput, std::string> download_media_output_as(
    const ProviderPack& pack, std::string_view url, std::string_view ext, ov_core::model::MediaKind kind,
    const fs::path& project_root, std::string_view job_id, const std::optional<std::string>& api_key, bool approved,
    const CurlOptions& options) {
  // The job id names files in the project; it may not name anything else.
  if (!job_id_is_file_name(job_id)) return std::unexpected(fmt::format("Invalid job id '{}'", job_id));
  std::string rel_path = fmt::format("media/generated/{}.{}", job_id, ext);
  fs::path output = project_root / rel_path;
  // curl writes into files of ours (truncating them, which keeps our locks): the download takes
  // its name only once whole and synced, and what a killed run left is swept at the next start.
  auto body = ov_core::sys::OwnedTemp::create_file(output);
  if (!body) return std::unexpected(fmt::format("Failed creating {}: {}", output.string(), body.error().message()));
  // Only a scratch file for curl's header dump: it is never committed, so just the media file gets
  // a lasting name.
  auto headers_file = ov_core::sys::OwnedTemp::create_file(project_root / fmt::format("media/generated/{}.headers", job_id));
  if (!headers_file)
    return std::unexpected(fmt::format("Failed creating {}: {}", output.string(), headers_file.error().message()));
  const fs::path headers = headers_file->path();

  constexpr int kMaxRedirects = 5;
  std::string current(url);
  // Six requests at most: the first and five redirects. If the sixth reply is a redirect too, the
  // loop ends and the error after it is returned.
  for (int request = 0; request <= kMaxRedirects; ++request) {
    if (auto allowed = pack.check_url_allowed(current, approved); !allowed)
      return std::unexpected(allowed.error().display());
    // Built anew for each hop, so a key header meant for one host is not carried over to the next.
    CurlCommand cmd(pack, options);
    cmd.args({"-sS", "--max-time", "120", "-D"}).arg(headers.native());
    // The body goes to the file, which leaves stdout holding just the status code that is parsed
    // below. There is no -f, so error statuses also reach that check.
    cmd.args({"-w", "%{http_code}", "-o"}).arg(body->path().native());
    // curl holds our locks with us: no sweep removes a file it still writes, even once we are gone.
    cmd.hold(body->fd()).hold(headers_file->fd());
    apply_auth_headers(cmd, pack, api_key, current);
    auto result = cmd.run(current, std::chrono::seconds(120));
    if (!result) return std::unexpected(fmt::format("Failed launching curl download: {}", result.error()));
    std::string header_text = read_headers_file(headers);
    if (!result->success()) {
      return std::unexpected(
          fmt::format("Failed downloading output from '{}': {}", current, trimmed_text(result->stderr_bytes)));
    }
    uint16_t status = ov_core::sys::parse_http_status(result->stdout_bytes);
    auto next = resolve_and_validate_redirect(pack, current, status, header_text, approved);
    if (!next) {
      return std::unexpected(next.error());
    }
    if (*next) {
      current = std::move(**next);
      continue;
    }
    // Only here does the body get its final name; bodies of redirects and error replies stay in
    // the temporary.
    if (status >= 200 && status <= 299) {
      if (auto committed = body->commit(); !committed)
        return std::unexpected(fmt::format("Failed saving {}: {}", output.string(), committed.error().message()));
      // Named, and still locked until the caller has recorded it.
      return ProviderJobOutput{rel_path, output, kind, body->hand_over()};
    }
    return std::unexpected(fmt::format("Failed downloading output from '{}': HTTP status {}", current, status));
  }
  return std::unexpected(fmt::format("Too many redirects (>{}) downloading output from '{}'", kMaxRedirects, url));
}

}  // namespace ov_providers::executor
