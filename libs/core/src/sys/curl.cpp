/*
 * Builds curl command lines and runs them as child processes. A CurlCommand collects arguments,
 * secret headers, a body and descriptors; run() then turns them into an argument list and a config
 * text that curl reads from stdin. Secret headers and the body travel in that config, or in a
 * private file when the body is large, and so stay out of the argument list.
 */
#include "ov/core/sys/curl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "ov/core/text.hpp"

namespace ov_core::sys {

namespace fs = std::filesystem;

namespace {

// A config line holds at most 10 MiB in this curl; larger bodies go through a file.
constexpr size_t kMaxInlineBody = 4u << 20;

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
    // From here the object owns the path, so the error returns below also remove the file.
    PrivateFile file(pattern);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // An interrupted write is retried, and a short one continues from where it stopped.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because close() may change errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(std::error_code(err, std::generic_category()).message());
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return file;
  }
  // The source's path is emptied so that only the new owner unlinks the file.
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

}  // namespace

// Escapes what would end the quoted value or the config line early: a"b becomes "a\"b", and a line
// break becomes \n.
std::string curl_config_quote(std::string_view s) {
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

// Returns 0 for text that is not a plain number. Surrounding space and one leading plus are
// accepted, so "+200" gives 200.
uint16_t parse_http_status(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches numbers too large for 16 bits: 70000 gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

CurlCommand::CurlCommand(CurlProtocols protocols, CurlOptions options)
    : protocols_(protocols), options_(std::move(options)) {}

CurlCommand& CurlCommand::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

CurlCommand& CurlCommand::args(std::initializer_list<std::string_view> list) {
  for (auto a : list) args_.emplace_back(a);
  return *this;
}

// Goes into the config text rather than the arguments, since other processes may be able to see a
// command line.
CurlCommand& CurlCommand::secret_header(std::string_view name, std::string_view value) {
  config_lines_.push_back("header = " + curl_config_quote(fmt::format("{}: {}", name, value)));
  return *this;
}

// A second call replaces the first body, and an empty text still counts as a body.
CurlCommand& CurlCommand::body(std::string text) {
  body_ = std::move(text);
  return *this;
}

// Only the number is stored, so the descriptor must still be open when run() starts the child.
CurlCommand& CurlCommand::hold(int fd) {
  held_.push_back(fd);
  return *this;
}

std::vector<std::string> CurlCommand::argv(std::string_view url) const {
  std::vector<std::string> out;
  out.reserve(args_.size() + 12);
  out.emplace_back("-q");  // must come first to keep ~/.curlrc out
  out.insert(out.end(), args_.begin(), args_.end());
  out.emplace_back("--proto");
  // The equals sign makes curl allow just these protocols, replacing any set by the arguments
  // before it.
  out.emplace_back(protocols_ == CurlProtocols::HttpAndHttps ? "=http,https" : "=https");
  // Without this curl would expand brackets and braces in the URL.
  out.emplace_back("--globoff");
  for (const auto& mapping : options_.connect_to) {
    out.emplace_back("--connect-to");
    out.push_back(mapping);
  }
  if (options_.ca_file) {
    out.emplace_back("--cacert");
    out.push_back(options_.ca_file->native());
  }
  // The dash makes curl read its config from stdin. The condition must match the cases in which
  // run() has config text to send, including a body kept in a file.
  if (!config_lines_.empty() || body_) {
    out.emplace_back("--config");
    out.emplace_back("-");
  }
  out.emplace_back(url);
  return out;
}

// Leaves out a body over the inline limit; run() adds a line that points to its file instead.
std::string CurlCommand::config_text() const {
  std::string text;
  for (const auto& line : config_lines_) text += line + '\n';
  // With data-raw a leading @ in the body is sent as it is, not taken as a file name.
  if (body_ && body_->size() <= kMaxInlineBody) text += "data-raw = " + curl_config_quote(*body_) + '\n';
  return text;
}

std::expected<ProcessResult, std::string> CurlCommand::run(std::string_view url, std::chrono::seconds max_time) const {
  std::string config = config_text();
  // Declared at function level so that the file outlives the curl process that reads it.
  std::optional<PrivateFile> body_file;
  if (body_ && body_->size() > kMaxInlineBody) {
    auto file = PrivateFile::write(*body_);
    if (!file) return std::unexpected(file.error());
    body_file.emplace(std::move(*file));
    // Here the @ does name a file, and data-binary keeps its line breaks, which plain data would
    // strip.
    config += "data-binary = " + curl_config_quote("@" + body_file->path().native()) + '\n';
  }
  ProcessSpec spec;
  spec.program = options_.program.native();
  spec.args = argv(url);
  spec.inherit_fds = held_;
  if (!config.empty()) spec.stdin_data = std::move(config);
  // curl's own --max-time ends the transfer; this only guards against a hung child.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(max_time + std::chrono::seconds(15));
  // A stop request kills a running curl at once.
  return ov_core::sys::run(spec, options_.stop);
}

}  // namespace ov_core::sys
