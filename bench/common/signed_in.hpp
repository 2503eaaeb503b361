#pragma once
// A settings folder whose file holds a stored session, so that the desktop program started with
// it as its home shows the workspace, not the sign-in screen.
#include <filesystem>
#include <fstream>

namespace ov_bench {

inline void write_signed_in_config(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".config" / "Orvane");
  std::ofstream(home / ".config" / "Orvane" / "config.json") << R"({"session":{"email":"director@example.com",
    "user_id":null,"signed_up_at":"2026-01-02T03:04:05Z","last_opened_at":"2026-01-02T03:04:05Z",
    "app_version":"0.1.0","terms_accepted":true,"offline_token":"ovoffln_0123456789abcdef0123456789abcdef",
    "access_token":null,"refresh_token":null,"share_friction_signals":true,"is_live_supabase":false},
    "recent_projects":[]})";
}

}  // namespace ov_bench
