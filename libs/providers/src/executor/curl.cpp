#include "ov/providers/executor/curl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "../text_util.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/text.hpp"
#include "ov/provider_spec/url.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/providers/executor/reply.hpp"

namespace ov_providers::executor {

namespace fs = std::filesystem;
using ov_core::text::trim;
using ov_provider_spec::ProviderKind;
namespace auth = ov_provider_spec::auth;

namespace {

// A config line holds at most 10 MiB in this curl; larger bodies go through a file.
constexpr size_t kMaxInlineBody = 4u << 20;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_control(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A parameter of a curl config line: in double quotes, with the escapes curl reads back.
std::string config_quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\v': out += "\\v"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim(detail::utf8_lossy(bytes))); }

// A file of mode 0600 in the temp folder, removed when the object goes.
class PrivateFile {
 public:
  static std::expected<PrivateFile, std::string> write(std::string_view bytes) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string pattern = (dir / "ov-curl-XXXXXX").native();
    int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    PrivateFile file(pattern);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(std::error_code(err, std::generic_category()).message());
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return file;
  }
  PrivateFile(PrivateFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFile(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Missing, unreadable or not UTF-8: empty.
std::string read_headers_file(const fs::path& p) {
  auto text = ov_core::sys::read_file(p);
  if (!text || !ov_core::text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

uint16_t parse_status(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// sys::run for a child that a stop request must end early: the child is
// killed when `stop` is requested, and also when it outlives `spec.timeout`.
std::expected<ov_core::sys::ProcessResult, std::string> run_stoppable(ov_core::sys::ProcessSpec spec,
                                                                      std::stop_token stop) {
  std::optional<std::string> input = std::move(spec.stdin_data);
  spec.stdin_data.reset();
  spec.stdin_pipe = input.has_value();
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout.value_or(std::chrono::hours(24));
  spec.timeout.reset();
  auto child = ov_core::sys::Child::spawn(spec);
  if (!child) return std::unexpected(child.error());

  ov_core::sys::ProcessResult result;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(mutex);
    wake.notify_all();
  });
  std::jthread watchdog([&](std::stop_token finished) {
    std::unique_lock lock(mutex);
    bool stopped = wake.wait_until(lock, finished, deadline, [&] { return stop.stop_requested(); });
    if (finished.stop_requested() && !stopped) return;
    if (!stopped) result.timed_out = true;
    child->kill();
  });

  if (input) (void)child->write_stdin(*input);  // a child that stopped reading has failed anyway
  child->close_stdin();
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = child->read_stdout(buffer);
    if (!n) break;
    result.stdout_bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  // The watchdog ends before the child is reaped, so it can never signal a reused pid.
  watchdog.request_stop();
  watchdog.join();
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  result.stderr_bytes = child->stderr_bytes();
  return result;
}

}  // namespace

bool job_id_is_file_name(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// ---- CurlCommand ----

CurlCommand::CurlCommand(const ProviderPack& pack, CurlOptions options)
    : allow_http_(pack.kind == ProviderKind::LocalServer), options_(std::move(options)) {}

CurlCommand& CurlCommand::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

CurlCommand& CurlCommand::args(std::initializer_list<std::string_view> list) {
  for (auto a : list) args_.emplace_back(a);
  return *this;
}

CurlCommand& CurlCommand::secret_header(std::string_view name, std::string_view value) {
  config_lines_.push_back("header = " + config_quote(fmt::format("{}: {}", name, value)));
  return *this;
}

CurlCommand& CurlCommand::body(std::string text) {
  body_ = std::move(text);
  return *this;
}

std::vector<std::string> CurlCommand::argv(std::string_view url) const {
  std::vector<std::string> out;
  out.reserve(args_.size() + 12);
  out.emplace_back("-q");  // must come first to keep ~/.curlrc out
  out.insert(out.end(), args_.begin(), args_.end());
  out.emplace_back("--proto");
  out.emplace_back(allow_http_ ? "=http,https" : "=https");
  out.emplace_back("--globoff");
  for (const auto& mapping : options_.connect_to) {
    out.emplace_back("--connect-to");
    out.push_back(mapping);
  }
  if (options_.ca_file) {
    out.emplace_back("--cacert");
    out.push_back(options_.ca_file->native());
  }
  if (!config_lines_.empty() || body_) {
    out.emplace_back("--config");
    out.emplace_back("-");
  }
  // The URL as the allow-list parsed it, so curl reaches the host that was checked.
  auto parsed = ov_provider_spec::parse_url(url);
  out.push_back(parsed ? parsed->href : std::string(url));
  return out;
}

std::string CurlCommand::config_text() const {
  std::string text;
  for (const auto& line : config_lines_) text += line + '\n';
  if (body_ && body_->size() <= kMaxInlineBody) text += "data-raw = " + config_quote(*body_) + '\n';
  return text;
}

std::expected<ov_core::sys::ProcessResult, std::string> CurlCommand::run(std::string_view url,
                                                                         std::chrono::seconds max_time) const {
  std::string config = config_text();
  std::optional<PrivateFile> body_file;
  if (body_ && body_->size() > kMaxInlineBody) {
    auto file = PrivateFile::write(*body_);
    if (!file) return std::unexpected(file.error());
    body_file.emplace(std::move(*file));
    config += "data-binary = " + config_quote("@" + body_file->path().native()) + '\n';
  }
  ov_core::sys::ProcessSpec spec;
  spec.program = options_.program.native();
  spec.args = argv(url);
  if (!config.empty()) spec.stdin_data = std::move(config);
  // curl's own --max-time ends the transfer; this only guards against a hung child.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(max_time + std::chrono::seconds(15));
  if (options_.stop.stop_possible()) return run_stoppable(std::move(spec), options_.stop);
  return ov_core::sys::run(spec);
}

// ---- Keys ----

bool is_media_delivery_host(std::string_view host) {
  static constexpr std::string_view kFalMedia = "fal.media";
  if (host == kFalMedia) return true;
  if (host.size() > kFalMedia.size() + 1 && host.ends_with(kFalMedia) &&
      host[host.size() - kFalMedia.size() - 1] == '.')
    return true;
  for (std::string_view h : {"cdn.sunra.ai", "media.sunra.ai", "assets.sunra.ai", "storage.sunra.ai"})
    if (host == h) return true;
  return false;
}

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
  for (const auto& allowed : pack.allowed_hosts)
    if (ascii_lower(allowed) == *host) declared = true;
  if (!declared || !builtin::key_may_be_sent(pack, url)) return std::nullopt;
  if (is_media_delivery_host(*host)) return std::nullopt;
  if (std::holds_alternative<auth::BearerHeader>(pack.auth))
    return std::pair<std::string, std::string>{"Authorization", fmt::format("Bearer {}", key)};
  if (const auto* h = std::get_if<auth::ApiKeyHeader>(&pack.auth)) {
    if (h->header_name.empty() || has_control(h->header_name) || h->header_name.find(':') != std::string::npos)
      return std::nullopt;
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
  cmd.args({"-sS", "--max-time", "45", "-X"}).arg(std::string(method)).args({"-H", "Accept: application/json"});
  apply_auth_headers(cmd, pack, api_key, url);
  if (body) cmd.args({"-H", "Content-Type: application/json"}).body(ov_core::json::print(*body));
  auto result = cmd.run(url, std::chrono::seconds(45));
  if (!result) return std::unexpected(fmt::format("Failed launching curl: {}", result.error()));
  if (!result->success())
    return std::unexpected(fmt::format("HTTP {} failed for '{}': {}", method, url, trimmed_text(result->stderr_bytes)));
  auto value = ov_core::json::parse_value(result->stdout_bytes);
  if (!value) {
    std::string text = detail::utf8_lossy(result->stdout_bytes);
    return std::unexpected(fmt::format("Invalid JSON from '{}': {} (body: {})", url, value.error().message,
                                       detail::utf8_prefix(text, 200)));
  }
  return std::move(*value);
}

std::expected<void, std::string> curl_post_to_file(const ProviderPack& pack, std::string_view url, const Value& body,
                                                   const fs::path& output, const std::optional<std::string>& api_key,
                                                   const std::optional<std::string>& accept,
                                                   const CurlOptions& options) {
  if (auto allowed = pack.check_url_allowed(url, true); !allowed) return std::unexpected(allowed.error().display());
  CurlCommand cmd(pack, options);
  cmd.args({"-sSf", "--max-time", "90", "-X", "POST", "-H", "Content-Type: application/json"});
  if (accept) cmd.arg("-H").arg(fmt::format("Accept: {}", *accept));
  apply_auth_headers(cmd, pack, api_key, url);
  cmd.body(ov_core::json::print(body));
  cmd.arg("-o").arg(output.native());
  auto result = cmd.run(url, std::chrono::seconds(90));
  if (!result) return std::unexpected(fmt::format("Failed launching curl: {}", result.error()));
  if (!result->success())
    return std::unexpected(fmt::format("HTTP POST failed for '{}': {}", url, trimmed_text(result->stderr_bytes)));
  return {};
}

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
    start = end == std::string_view::npos ? header_text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name.size() != 8 || ascii_lower(name) != "location" || value.empty()) continue;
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
  fs::path headers = project_root / fmt::format("media/generated/.{}.headers.tmp", job_id);

  constexpr int kMaxRedirects = 5;
  std::string current(url);
  for (int request = 0; request <= kMaxRedirects; ++request) {
    if (auto allowed = pack.check_url_allowed(current, approved); !allowed)
      return std::unexpected(allowed.error().display());
    CurlCommand cmd(pack, options);
    cmd.args({"-sS", "--max-time", "120", "-D"}).arg(headers.native());
    cmd.args({"-w", "%{http_code}", "-o"}).arg(output.native());
    apply_auth_headers(cmd, pack, api_key, current);
    auto result = cmd.run(current, std::chrono::seconds(120));
    if (!result) return std::unexpected(fmt::format("Failed launching curl download: {}", result.error()));
    std::string header_text = read_headers_file(headers);
    remove_quietly(headers);
    if (!result->success()) {
      remove_quietly(output);
      return std::unexpected(
          fmt::format("Failed downloading output from '{}': {}", current, trimmed_text(result->stderr_bytes)));
    }
    uint16_t status = parse_status(result->stdout_bytes);
    auto next = resolve_and_validate_redirect(pack, current, status, header_text, approved);
    if (!next) {
      remove_quietly(output);
      return std::unexpected(next.error());
    }
    if (*next) {
      current = std::move(**next);
      continue;
    }
    if (status >= 200 && status <= 299) return ProviderJobOutput{rel_path, output, kind};
    remove_quietly(output);
    return std::unexpected(fmt::format("Failed downloading output from '{}': HTTP status {}", current, status));
  }
  remove_quietly(output);
  return std::unexpected(fmt::format("Too many redirects (>{}) downloading output from '{}'", kMaxRedirects, url));
}

}  // namespace ov_providers::executor
