#pragma once
// The settings file `config.json`: the stored account (kept so that the program works offline
// after one sign-in) and the recently opened project folders.
//
// It lives in $XDG_CONFIG_HOME/Orvane (default ~/.config/Orvane). It is read once at start-up;
// every later change is made on the UI thread and written back at once by the caller:
//
//     config.record_recent_project(folder);
//     (void)config.save_to(AppConfig::config_path());   // a failed save is ignored
//
// Secrets stay out of the file: the account's access and refresh tokens are written as null and
// kept in the Secret Service (ov/app/account_tokens.hpp). Writes replace the file atomically
// with mode 0600, so a failed write leaves the old file whole.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/time.hpp"

namespace ov_app::auth {

// The signed-in account.
struct AccountSession {
  std::string email;
  std::optional<std::string> user_id;
  ov_core::Instant signed_up_at{};
  ov_core::Instant last_opened_at{};
  std::string app_version;
  bool terms_accepted = false;
  std::string offline_token;  // made on this machine at sign-in; stored, never sent
  std::optional<std::string> access_token;   // in memory only; null in the file
  std::optional<std::string> refresh_token;  // in memory only; null in the file
  bool share_friction_signals = true;
  bool is_live_supabase = false;

  static constexpr std::string_view json_name = "AccountSession";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_default;
    return std::tuple{
        field("email", &AccountSession::email),
        field("user_id", &AccountSession::user_id),
        field("signed_up_at", &AccountSession::signed_up_at),
        field("last_opened_at", &AccountSession::last_opened_at),
        field("app_version", &AccountSession::app_version),
        field("terms_accepted", &AccountSession::terms_accepted),
        field("offline_token", &AccountSession::offline_token),
        field("access_token", &AccountSession::access_token),
        field("refresh_token", &AccountSession::refresh_token),
        field_default("share_friction_signals", &AccountSession::share_friction_signals, [] { return true; }),
        field_default("is_live_supabase", &AccountSession::is_live_supabase, [] { return false; }),
    };
  }
  friend bool operator==(const AccountSession&, const AccountSession&) = default;
};

// The prefix of offline tokens (8 characters); the rest is 32 hex digits of a v4 UUID.
inline constexpr std::string_view kOfflineTokenPrefix = "ovoffln_";
std::string new_offline_token();

// At most this many recent projects are kept.
inline constexpr size_t kMaxRecentProjects = 12;

// Why reading the file gave nothing.
struct ConfigReadError {
  enum class Kind { Missing, Unreadable };
  Kind kind = Kind::Missing;
  std::string message;
};

struct AppConfig {
  std::optional<AccountSession> session;
  std::vector<std::string> recent_projects;  // folder paths as opened, newest first
  // The Deliver dialog's render farm: its partition (empty: the farm's default) and how many
  // segments a delivery is split into unless told otherwise. Left out of the file until a farm
  // delivery sets them.
  std::optional<std::string> farm_partition;
  std::optional<std::uint32_t> farm_segments;

  static constexpr std::string_view json_name = "AppConfig";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_omit_absent;
    return std::tuple{field("session", &AppConfig::session), field("recent_projects", &AppConfig::recent_projects),
                      field_omit_absent("farm_partition", &AppConfig::farm_partition),
                      field_omit_absent("farm_segments", &AppConfig::farm_segments)};
  }
  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // <application-data folder>/Orvane/config.json; "./Orvane/config.json" when the platform
  // names no such folder. Creates nothing.
  static std::filesystem::path config_path();
  // The record in the file, or the default for any failure (no file, unreadable, not UTF-8,
  // not JSON, wrong shape, a required key missing, a key given twice, trailing text).
  static AppConfig load_from(const std::filesystem::path& path);
  // The same, telling a missing file apart from one that could not be read.
  static std::expected<AppConfig, ConfigReadError> read(const std::filesystem::path& path);

  // Creates the parent folders and replaces the file with the pretty-printed record (tokens as
  // null, unless `keep_tokens`: a file from an older build keeps the tokens it holds in the
  // clear until the key store has taken them), atomically, mode 0600. On failure the old file is
  // untouched; the error text says why.
  std::expected<void, std::string> save_to(const std::filesystem::path& path, bool keep_tokens = false) const;
  // The exact text save_to writes.
  std::string to_file_text(bool keep_tokens = false) const;

  // Moves `folder` to the front (equal entries, compared component by component, removed) and
  // keeps at most 12. Does not save.
  void record_recent_project(std::string_view folder);
  // Replaces the session with a new live one (both times now, version "0.1.0", a new offline
  // token); the share flag carries over from the previous session, else true. Does not save.
  void sign_in_supabase_session(std::string_view email, std::optional<std::string> user_id, std::string access_token,
                                std::optional<std::string> refresh_token, bool terms_accepted);
};

// Whether two paths have the same components (a trailing or doubled slash makes no difference;
// links are not resolved).
bool same_path_components(std::string_view a, std::string_view b);

// Start-up reading: a file that exists but can't be read is renamed to "config.json.bad" (so the
// stored account and recent projects are not silently lost) before the default is used.
struct LoadedConfig {
  AppConfig config;
  std::optional<std::filesystem::path> set_aside;  // where the unreadable file went
  std::optional<std::string> notice;               // for the status line
  bool keep_file = false;  // it could not be set aside: don't write over it in this run
};
LoadedConfig load_config_keeping_bad(const std::filesystem::path& path);

}  // namespace ov_app::auth
