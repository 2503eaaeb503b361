#pragma once
// The manager window's pages: Plugins and Workflow Packs (one page, told apart by the pack kind),
// Providers, Account and Hotkeys. Each page draws into the current window and reads its
// registries every frame; what the frame loop must do afterwards (reload, install, add a band)
// goes into ManagerResults (ov/app/screens.hpp). draw_manager_contents picks the page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ov/app/screens.hpp"
#include "ov/app/workers.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/providers/manager.hpp"

namespace ov_app {
class OrvaneApp;
}

namespace ov_app::managers {

// ---- Hotkeys ----
// The lines of the Hotkeys page, in the monospace font; the runs of spaces line the dashes up.
inline constexpr std::string_view kHotkeyLines[] = {
    "Space                   — Play / pause",
    "L                       — Play forwards; again: 2x, 4x, 8x",
    "J                       — Play backwards; again: 2x, 4x, 8x",
    "K                       — Stop",
    "K held + J / L          — One frame back / on",
    "Left / Right            — One frame back / on (Shift: one second)",
    "Up / Down               — Previous / next edit point (synced tracks)",
    "Home / End              — Start / end of the cut",
    "I / O                   — Mark In / Out (bin item shown: its own)",
    "Alt+X                   — Clear In and Out",
    "F9 or ,                 — Insert bin item at In mark or playhead",
    "F10 or .                — Overwrite with bin item at In or playhead",
    ";                       — Lift marked stretch (leaves a gap)",
    "'                       — Extract marked stretch (closes up)",
    "Delete                  — Delete selected clips (leaves a gap)",
    "Shift+Delete            — Ripple-delete selected clips",
    "B or Ctrl+B             — Split at the playhead",
    "Shift+E                 — Switch the selected clip off / on",
    "` (hover panel)         — Fill / restore panel",
    "Ctrl+Z                  — Undo last batch (agent or human)",
    "Ctrl+Shift+Z            — Redo last undone batch",
    "Esc                     — Drill back up one Canvas container",
    "Double-click container  — Open container chain",
    "Drag node right dot     — Wire to another node (or click dot → click target)",
};
void draw_hotkeys_page();

// ---- Providers ----
// How long a read or write of the keyring may wait: its owner may have to answer an unlock prompt.
inline constexpr std::chrono::milliseconds kKeyringReadLimit = ov_providers::keychain::kKeyReadLimit;

// Whether each cloud provider has a key stored, and the page's Save and Remove. Asking the key
// store starts a child process that a locked keyring holds until its owner answers, so reads and
// writes run on a worker thread of this object, one after another in the order asked, and the
// answers are kept: read once per provider, read again after each Save or Remove and whenever
// the page is opened again (`forget`), so a key changed by another program shows then. The
// frame loop never waits: a provider whose answer is not there yet shows as being checked, one
// whose key is being written as being saved or removed.
class ProviderKeyStatus {
 public:
  enum class Known { Checking, Set, NotSet, Unreadable, Saving, Removing };
  // What a Save or Remove came to, taken once by the page for the status line.
  struct Change {
    std::string provider_id;
    bool saved = true;  // Save Key; false: Remove
    std::expected<void, std::string> result;
  };

  explicit ProviderKeyStatus(std::chrono::milliseconds read_limit = kKeyringReadLimit,
                             std::function<void()> wake = {},
                             WorkerThreads::Starter starter = WorkerThreads::default_starter());
  ~ProviderKeyStatus();  // stop()
  // Before the first read: its time limit and how the frame loop is woken when an answer comes.
  void configure(std::chrono::milliseconds read_limit, std::function<void()> wake);
  ProviderKeyStatus(const ProviderKeyStatus&) = delete;
  ProviderKeyStatus& operator=(const ProviderKeyStatus&) = delete;

  // The answer so far; the first ask about a provider queues its read in `providers`' key store
  // (which must outlive this object or its stop()).
  Known configured(ov_providers::ProviderManager& providers, const std::string& provider_id);
  // Queues the saving of `key` (trimmed; blank removes the stored key) or the removal of the
  // provider's key; its copy of the key is wiped once written. The result comes as a Change.
  void save(ov_providers::ProviderManager& providers, const std::string& provider_id, std::string_view key);
  void remove(ov_providers::ProviderManager& providers, const std::string& provider_id);
  std::optional<Change> take_change();
  // Why the provider's last Save or Remove failed ("Keyring error: ..."); cleared by the next one.
  std::optional<std::string> write_error(const std::string& provider_id) const;
  // The page is drawn in `frame`: true when it was not drawn in the frame before (it was just
  // opened), and then every answer is dropped so that the keyring is read again.
  bool drawn_in(int frame);
  // Drops every answer (and reads not started yet; a read running is not taken): the next asks
  // read again. Writes queued or running go on.
  void forget();
  // Why a read failed (the keyring could not be read, the worker could not start), once.
  std::optional<std::string> take_failure();
  // Stops a running read or write (its child is killed) and joins the worker; nothing is read or
  // written after. Writes not started are dropped.
  void stop();
  // Blocks until no read or write is queued or running (tests).
  void wait_idle();
  // How many times the key store was asked (for tests).
  size_t lookups() const;

 private:
  enum class Task { Read, Save, Remove };
  struct Job {
    Task task = Task::Read;
    std::string provider_id;
    ov_providers::keychain::KeyStore* store = nullptr;
    std::string key;  // Save only; wiped once written
    uint64_t generation = 0;
  };
  void run(std::stop_token stop);
  // Queues a job and starts the worker when none runs; false (with failure_ set) when it can't start.
  bool queue_locked(Job job);
  void queue_write(ov_providers::ProviderManager& providers, const std::string& provider_id, Task task,
                   std::string_view key);

  std::chrono::milliseconds read_limit_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<std::string, Known> known_;
  std::map<std::string, std::string> write_errors_;
  std::deque<Job> queue_;
  std::deque<Change> changes_;
  std::optional<std::string> failure_;
  uint64_t generation_ = 0;
  int last_drawn_frame_ = -2;
  bool busy_ = false;
  bool stopped_ = false;
  size_t lookups_ = 0;
  WorkerThreads::Starter starter_;
  std::jthread thread_;
};

// "Refresh Live Models" off the frame loop: the provider's key is read from the key store (a
// locked keyring waits for its owner) and the service asked through curl on a worker thread of
// this object, one refresh after another in the order asked. The manager itself is touched only
// by the caller's thread: what discovery needs is copied when the refresh is asked for, and the
// models found go into the manager's cache when the caller takes the result. Closing stops a
// running refresh (its key read given up, its curl killed) and drops the queued ones.
class LiveModelRefresh {
 public:
  struct Result {
    std::string provider_id;
    std::expected<std::vector<ov_providers::DiscoveredModel>, std::string> models;
  };

  explicit LiveModelRefresh(std::chrono::milliseconds key_limit = kKeyringReadLimit, std::function<void()> wake = {},
                            WorkerThreads::Starter starter = WorkerThreads::default_starter());
  ~LiveModelRefresh();  // stop()
  LiveModelRefresh(const LiveModelRefresh&) = delete;
  LiveModelRefresh& operator=(const LiveModelRefresh&) = delete;
  // Before the first refresh: the key read's time limit and how the frame loop is woken.
  void configure(std::chrono::milliseconds key_limit, std::function<void()> wake);

  // Queues a refresh of the provider (nothing when one is queued or running already); the error
  // is the status line's: no such provider, or no worker thread.
  std::expected<void, std::string> start(const ov_providers::ProviderManager& providers,
                                         const std::string& provider_id);
  // A refresh of the provider is queued or running.
  bool running(const std::string& provider_id) const;
  // A finished refresh, once (a stopped one gives none).
  std::optional<Result> take_result();
  // Stops the running refresh and joins the worker; queued ones are dropped.
  void stop();
  // Blocks until nothing is queued or running (tests).
  void wait_idle();

 private:
  struct Job {
    std::string provider_id;
    ov_providers::ProviderManager::PreparedRefresh prepared;
  };
  void run(std::stop_token stop);

  std::chrono::milliseconds key_limit_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::optional<std::string> current_;  // the provider whose refresh runs
  std::deque<Result> results_;
  bool stopped_ = false;
  WorkerThreads::Starter starter_;
  std::jthread thread_;
};

struct ProvidersPage {
  ov_providers::ProviderManager& providers;
  // The typed keys by provider id (shown masked; wiped once saved and when the window closes).
  std::map<std::string, std::string>& key_inputs;
  ProviderKeyStatus& key_status;
  LiveModelRefresh& live_models;
  std::optional<std::string>& status;
  // Passes a local-server approval to the open project's hub; empty without a project.
  std::function<void(std::string_view provider_id, bool approved)> approve_in_project;
};
void draw_providers_page(const ProvidersPage& page);
// What finished Saves and Removes came to, on the status line (a saved key leaves its field).
// The page does it when drawn; the frame loop every frame, so a result shows with the window closed.
void take_key_changes(const ProvidersPage& page);
// What finished refreshes came to, on the status line (the models into the manager's cache);
// called as take_key_changes is.
void take_refreshed_models(const ProvidersPage& page);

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
// The account's access token is read from the key store there, when an update needs it (a
// locked keyring never holds the window), within a time limit. A failure is kept for the status
// line. Closing drops what is still queued (the next sign-in or share change sends the current
// choice) and kills a running request.
class ProfileSync {
 public:
  // Sends one value (user id, access token, share); the error text on failure. A stop request
  // must end it at once.
  using Send = std::function<std::expected<void, std::string>(const std::string& user_id, const std::string& access_token,
                                                              bool share, std::stop_token stop)>;
  // Reads the account's access token (by e-mail) from the key store: none when none is stored.
  using ReadToken = std::function<ov_providers::keychain::LookupResult(const std::string& email, std::stop_token stop)>;
  // `starter` starts the worker thread (tests make it refuse, as a system out of threads would).
  ProfileSync(Send send, ReadToken read_token, std::function<void()> wake = {},
              WorkerThreads::Starter starter = WorkerThreads::default_starter());
  ~ProfileSync();  // drops what is queued, stops what runs, joins
  ProfileSync(const ProfileSync&) = delete;
  ProfileSync& operator=(const ProfileSync&) = delete;

  // Queues one update; `access_token` none: read it from the key store first. The error: the
  // worker thread could not be started (nothing is queued then).
  std::expected<void, std::string> push(std::string user_id, std::string email, std::optional<std::string> access_token,
                                        bool share);
  // The newest failure not yet taken.
  std::optional<std::string> take_failure();
  // Blocks until everything queued was sent (tests).
  void wait_idle();

 private:
  struct Update {
    std::string user_id;
    std::string email;
    std::optional<std::string> access_token;
    bool share = true;
  };
  void run(std::stop_token stop);
  std::expected<std::string, std::string> token_for(const Update& u, std::stop_token stop);

  Send send_;
  ReadToken read_token_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Update> queue_;
  std::optional<std::string> failure_;
  bool busy_ = false;
  // The token read last, by e-mail (worker thread only): one unlock prompt per run, not one per toggle.
  std::optional<std::pair<std::string, std::string>> read_token_cache_;
  WorkerThreads::Starter starter_;
  std::jthread thread_;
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
