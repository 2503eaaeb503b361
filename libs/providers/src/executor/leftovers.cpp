#include "ov/providers/executor/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "job_common.hpp"
#include "ov/core/model/generated.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/text.hpp"

namespace ov_providers::executor {

namespace fs = std::filesystem;
using ov_core::sys::UniqueFd;

namespace {

constexpr std::string_view kGeneratedFolder = "media/generated";
constexpr int kMaxRedirects = 5;

struct Leftover {
  fs::path path;
  UniqueFd lock;
  // The name it has or will have: a temporary's final name.
  std::string meant_name;
  uint64_t size = 0;
};

// Every file of `dir` that belongs to `job_id` by its name and that no writer holds, locked.
std::vector<Leftover> take_leftovers(const fs::path& dir, std::string_view job_id) {
  std::vector<Leftover> taken;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (ov_core::model::job_of_generated_file(name) != job_id) continue;
    auto lock = ov_core::sys::try_lock_abandoned(it->path());
    if (!lock) continue;
    struct stat st {};
    if (::fstat(lock->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string meant = name;
    if (ov_core::sys::is_owned_temp_name(name)) meant = name.substr(1, name.find(".tmp-", 1) - 1);
    taken.push_back(Leftover{it->path(), std::move(*lock), std::move(meant), static_cast<uint64_t>(st.st_size)});
  }
  return taken;
}

// Removes each leftover but the one at `keep` (none: all), while its lock is held.
void remove_all_but(std::vector<Leftover>& left, std::optional<size_t> keep) {
  for (size_t i = 0; i < left.size(); ++i) {
    if (keep && *keep == i) continue;
    std::error_code ignored;
    fs::remove(left[i].path, ignored);
    left[i].lock.reset();
  }
}

// The last header block of a HEAD reply as curl prints it: status code and header text.
std::pair<uint16_t, std::string_view> last_head(std::string_view out) {
  while (out.ends_with("\r\n\r\n")) out.remove_suffix(2);
  if (const size_t gap = out.rfind("\r\n\r\n"); gap != std::string_view::npos) out.remove_prefix(gap + 4);
  const std::string_view status_line = out.substr(0, out.find("\r\n"));
  const size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return {0, out};
  return {ov_core::sys::parse_http_status(status_line.substr(space + 1, 3)), out};
}

std::optional<uint64_t> content_length(std::string_view head) {
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? head.size() : end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ov_core::text::ascii_lower(ov_core::text::trim(line.substr(0, colon))) != "content-length") continue;
    const std::string_view value = ov_core::text::trim(line.substr(colon + 1));
    uint64_t length = 0;
    auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (err != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> remote_content_length(const ProviderPack& pack, std::string_view url,
                                              const std::optional<std::string>& api_key, bool approved,
                                              const CurlOptions& options) {
  std::string current(url);
  for (int request = 0; request <= kMaxRedirects; ++request) {
    if (!pack.check_url_allowed(current, approved)) return std::nullopt;
    CurlCommand cmd(pack, options);
    // Only the reply's own headers: none of a proxy's tunnel.
    cmd.args({"-sS", "--max-time", "45", "--head", "--suppress-connect-headers"});
    apply_auth_headers(cmd, pack, api_key, current);
    auto result = cmd.run(current, std::chrono::seconds(45));
    if (!result || !result->success()) return std::nullopt;
    const auto [status, head] = last_head(result->stdout_bytes);
    auto next = resolve_and_validate_redirect(pack, current, status, head, approved);
    if (!next) return std::nullopt;
    if (*next) {
      current = std::move(**next);
      continue;
    }
    if (status < 200 || status > 299) return std::nullopt;
    return content_length(head);
  }
  return std::nullopt;
}

std::optional<ProviderJobOutput> adopt_job_leftover(const JobRun& run, std::string_view url, std::string_view ext,
                                                    ov_core::model::MediaKind kind) {
  const fs::path dir = run.project_root / kGeneratedFolder;
  std::vector<Leftover> left = take_leftovers(dir, run.job_id);
  if (left.empty()) return std::nullopt;
  const std::string name = fmt::format("{}.{}", run.job_id, ext);
  const fs::path final_path = dir / name;

  std::optional<size_t> chosen;
  bool any_result = false;
  for (const Leftover& l : left) any_result = any_result || (l.meant_name == name && l.size > 0);
  if (any_result) {
    // Only the provider can tell a whole result from one cut short.
    const auto length = remote_content_length(run.pack, url, run.api_key, run.local_approved,
                                              detail::curl_options(run.settings));
    for (size_t i = 0; length && i < left.size(); ++i) {
      if (left[i].meant_name != name || left[i].size != *length || *length == 0) continue;
      // The named one first: it needs no new name.
      if (!chosen || left[i].path == final_path) chosen = i;
    }
  }
  // A run stopped meanwhile judged nothing: what was left stays for the next one.
  if (run.settings.stop.stop_requested()) return std::nullopt;
  // The rest goes first, so that the adopted one can take a name one of them held.
  remove_all_but(left, chosen);
  if (!chosen) return std::nullopt;
  Leftover& kept = left[*chosen];
  // Its data reaches the disk before its name does, as a fresh download's would.
  int synced = 0;
  do synced = ::fdatasync(kept.lock.get());
  while (synced != 0 && errno == EINTR);
  std::error_code ignored;
  if (synced != 0) {
    fs::remove(kept.path, ignored);
    return std::nullopt;
  }
  if (kept.path != final_path) {
    if (::rename(kept.path.c_str(), final_path.c_str()) != 0) {
      fs::remove(kept.path, ignored);
      return std::nullopt;
    }
    // A name that may not last is no result to record.
    if (!ov_core::sys::sync_dir(dir)) {
      fs::remove(final_path, ignored);
      return std::nullopt;
    }
  }
  return ProviderJobOutput{fmt::format("{}/{}", kGeneratedFolder, name), final_path, kind, std::move(kept.lock)};
}

void discard_job_leftovers(const fs::path& project_root, std::string_view job_id) {
  std::vector<Leftover> left = take_leftovers(project_root / kGeneratedFolder, job_id);
  remove_all_but(left, std::nullopt);
}

}  // namespace ov_providers::executor
