/*
 * Reads and writes the settings file, and keeps the signed-in session and the list of recent
 * projects. Reading tells a missing file from an unreadable one, and load_config_keeping_bad
 * builds on that to move a damaged file aside before empty settings are used. Saving first builds
 * a reduced copy as text, then writes it. Sign-in and the recent list change only memory, so a
 * caller must save afterwards.
 */
#include "ov/app/config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ov/app/version.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

namespace ov_app::auth {

std::string new_offline_token() { return std::string(kOfflineTokenPrefix) + ov_core::ids::uuid_v4_hex(); }

fs::path AppConfig::config_path() {
  auto base = ov_core::sys::xdg_config_home();
  // With no config home the settings land under the working directory, as ./Orvane/config.json.
  fs::path dir = base ? *base : fs::path(".");
  return dir / "Orvane" / "config.json";
}

std::expected<AppConfig, ConfigReadError> AppConfig::read(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is not reported as Missing but goes
  // on to the read below.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    return std::unexpected(ConfigReadError{ConfigReadError::Kind::Missing, "no settings file"});
  auto text = ov_core::sys::read_file(path);
  if (!text) return std::unexpected(ConfigReadError{ConfigReadError::Kind::Unreadable, text.error()});
  if (!ov_core::text::is_valid_utf8(*text))
    return std::unexpected(ConfigReadError{ConfigReadError::Kind::Unreadable, "not UTF-8 text"});
  auto parsed = ov_core::json::from_text<AppConfig>(*text);
  if (!parsed) return std::unexpected(ConfigReadError{ConfigReadError::Kind::Unreadable, parsed.error().message});
  return std::move(*parsed);
}

AppConfig AppConfig::load_from(const fs::path& path) {
  auto r = read(path);
  // Missing and unreadable files both end as default settings here, and the caller cannot tell
  // which it was; load_config_keeping_bad keeps that difference.
  return r ? std::move(*r) : AppConfig{};
}

std::string AppConfig::to_file_text(bool keep_tokens) const {
  AppConfig copy;
  copy.session = session;
  if (copy.session && !keep_tokens) {
    // Tokens are secrets: they live in the Secret Service, never in this file.
    copy.session->access_token.reset();
    copy.session->refresh_token.reset();
  }
  // A path that is not UTF-8 has no JSON text; it stays in memory but is not written.
  for (const auto& p : recent_projects)
    if (ov_core::text::is_valid_utf8(p)) copy.recent_projects.push_back(p);
  return ov_core::json::to_text(copy, true);
}

std::expected<void, std::string> AppConfig::save_to(const fs::path& path, bool keep_tokens) const {
  std::error_code ec;
  if (path.has_parent_path()) {
    // A folder that already exists is not an error here, so ec is set only when the path cannot be
    // made.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().native(), ec.message()));
  }
  // Mode 0600 lets only the owner read and write the file, which matters most when keep_tokens
  // leaves the session tokens in the text.
  return ov_core::sys::write_file_atomic(path, to_file_text(keep_tokens), 0600);
}

namespace {

// The parts are views into p and last only as long as its text. "/a//b/./c/" gives "/", "a", "b",
// "c", while "./a" keeps its leading "." and so differs from "a".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // Empty parts (doubled or trailing slashes) and "." after the start are no components.
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Only the text is compared, without touching the disk: ".." is not resolved and a link differs
// from its target.
bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

void AppConfig::record_recent_project(std::string_view folder) {
  // Erasing first moves a reopened folder to the front instead of listing it twice. The argument
  // must not view a string inside recent_projects, since this step may move or destroy it before
  // it is copied.
  std::erase_if(recent_projects, [folder](const std::string& p) { return same_path_components(p, folder); });
  recent_projects.insert(recent_projects.begin(), std::string(folder));
  if (recent_projects.size() > kMaxRecentProjects) recent_projects.resize(kMaxRecentProjects);
}

void AppConfig::sign_in_supabase_session(std::string_view email, std::optional<std::string> user_id,
                                         std::string access_token, std::optional<std::string> refresh_token,
                                         bool terms_accepted) {
  const auto now = ov_core::now_utc();
  AccountSession s;
  s.email = std::string(email);
  s.user_id = std::move(user_id);
  s.signed_up_at = now;
  s.last_opened_at = now;
  s.app_version = std::string(kAppVersion);
  s.terms_accepted = terms_accepted;
  s.offline_token = new_offline_token();
  s.access_token = std::move(access_token);
  s.refresh_token = std::move(refresh_token);
  // The earlier choice is read from the old session, so this must come before the session is
  // replaced below.
  s.share_friction_signals = session ? session->share_friction_signals : true;
  s.is_live_supabase = true;
  session = std::move(s);
}

LoadedConfig load_config_keeping_bad(const fs::path& path) {
  LoadedConfig out;
  auto r = AppConfig::read(path);
  if (r) {
    out.config = std::move(*r);
    return out;
  }
  // A missing file is an ordinary first start: empty settings and no notice.
  if (r.error().kind == ConfigReadError::Kind::Missing) return out;
  fs::path aside = path;
  aside += ".bad";
  std::error_code ec;
  // config.json becomes config.json.bad, replacing an earlier file of that name.
  fs::rename(path, aside, ec);
  // The reader's message can quote the file's text, which may hold a secret: not shown.
  if (!ec) {
    out.set_aside = aside;
    out.notice = fmt::format("Settings file could not be read; it was kept as {} and empty settings are used",
                             aside.filename().native());
  } else {
    // The unreadable file is still at its path, where a save would replace it; this flag tells the
    // caller so.
    out.keep_file = true;
    out.notice = "Settings file could not be read and could not be set aside; it is left as it is";
  }
  return out;
}

}  // namespace ov_app::auth
