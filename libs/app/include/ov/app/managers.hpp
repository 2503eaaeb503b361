#pragma once
// The manager window's pages: Plugins and Workflow Packs (one page, told apart by the pack kind),
// Providers, Account and Hotkeys. Each page draws into the current window and reads its
// registries every frame; what the frame loop must do afterwards (reload, install, add a band)
// goes into ManagerResults (ov/app/screens.hpp). draw_manager_contents picks the page.
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ov/app/screens.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/providers/manager.hpp"

namespace ov_app {
class OrvaneApp;
}

namespace ov_app::managers {

// ---- Hotkeys ----
// The lines of the Hotkeys page, in the monospace font; the runs of spaces line the dashes up.
inline constexpr std::string_view kHotkeyLines[] = {
    "Spacebar (hover panel)  — Fill / restore panel (Nuke)",
    "Ctrl+Z                  — Undo last batch (agent or human)",
    "Ctrl+Shift+Z            — Redo last undone batch",
    "Esc                     — Drill back up one Canvas container",
    "Double-click container  — Open container chain",
    "Drag node right dot     — Wire to another node (or click dot → click target)",
};
void draw_hotkeys_page();

// ---- Providers ----
// Whether each cloud provider has a key stored. Asking the key store starts a child process,
// so the answer is kept here: read once per provider, then changed only by this page's Save
// and Remove (and dropped with `forget`).
class ProviderKeyStatus {
 public:
  bool configured(ov_providers::ProviderManager& providers, const std::string& provider_id);
  void set(const std::string& provider_id, bool configured) { known_[provider_id] = configured; }
  void forget() { known_.clear(); }
  // How many times the key store was asked (for tests).
  size_t lookups() const { return lookups_; }

 private:
  std::map<std::string, bool> known_;
  size_t lookups_ = 0;
};

struct ProvidersPage {
  ov_providers::ProviderManager& providers;
  // The typed keys by provider id (shown masked; wiped once saved and when the window closes).
  std::map<std::string, std::string>& key_inputs;
  ProviderKeyStatus& key_status;
  std::optional<std::string>& status;
  // Passes a local-server approval to the open project's hub; empty without a project.
  std::function<void(std::string_view provider_id, bool approved)> approve_in_project;
};
void draw_providers_page(const ProvidersPage& page);

// Overwrites and empties every typed key, and the text field's own copy in the toolkit.
void wipe_key_inputs(std::map<std::string, std::string>& key_inputs);

// ---- Plugins and Workflow Packs ----
// "Cinema Looks", "Editing Suite", ...
std::string_view category_name(ov_plugins::workflow_pack::PackCategory category);
// "{} starter recipe(s)" and "Local model: ..." joined by "  ·  "; empty when neither applies.
std::string pack_details(const ov_plugins::workflow_pack::LoadedWorkflowPack& pack);
void draw_packs_page(const ov_plugins::PluginRegistry& registry, ov_plugins::PackKind kind, ManagerResults& results);

// ---- Account ----
// Sends the share choice to the account service on one worker thread, in the order the person
// chose: quick toggles can't overtake each other, so the last one sent is the last one made.
// A failure is kept for the status line.
class ProfileSync {
 public:
  // Sends one value (user id, access token, share); the error text on failure.
  using Send = std::function<std::expected<void, std::string>(const std::string& user_id,
                                                              const std::string& access_token, bool share)>;
  explicit ProfileSync(Send send, std::function<void()> wake = {});
  ~ProfileSync();  // sends what is queued, then joins
  ProfileSync(const ProfileSync&) = delete;
  ProfileSync& operator=(const ProfileSync&) = delete;

  void push(std::string user_id, std::string access_token, bool share);
  // The newest failure not yet taken.
  std::optional<std::string> take_failure();
  // Blocks until everything queued was sent (tests).
  void wait_idle();

 private:
  struct Update {
    std::string user_id;
    std::string access_token;
    bool share = true;
  };
  void run();

  Send send_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Update> queue_;
  std::optional<std::string> failure_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

inline constexpr std::string_view kShareLabel =
    "Help improve Orvane by sharing anonymous workflow friction signals (never projects, scripts, or media)";
// "2026-03-01 09:05 UTC".
std::string last_opened_text(ov_core::Instant t);
void draw_account_page(OrvaneApp& app);
// The toggle's effect: the file saved, and for a live account with both ids the update queued.
void set_share_choice(OrvaneApp& app, bool share);
// Sign Out: the session and its stored tokens go, the sign-in fields reset, the window closes.
void sign_out(OrvaneApp& app);

}  // namespace ov_app::managers
