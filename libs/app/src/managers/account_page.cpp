// The Account page: the stored account, the one privacy choice and Sign Out; and the worker that
// sends the share choice to the account service.
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include <imgui.h>

#include "ov/app/account/client.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::managers {

// ---- ProfileSync ----

ProfileSync::ProfileSync(Send send, ReadToken read_token, std::function<void()> wake, WorkerThreads::Starter starter)
    : send_(std::move(send)), read_token_(std::move(read_token)), wake_(std::move(wake)), starter_(std::move(starter)) {}

// Updates not yet started are dropped, then the worker is stopped and joined before any member
// that run() uses goes away.
ProfileSync::~ProfileSync() {
  {
    // The lock ends with this block: run() has to take mutex_ again after a request, so joining
    // while holding it would hang.
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();  // kills a running read or request
    thread_.join();
  }
}

// Returns once the update is queued. An error here means only that the worker could not start, and
// then nothing is queued; a failed read or request shows up later through take_failure().
std::expected<void, std::string> ProfileSync::push(std::string user_id, std::string email,
                                                   std::optional<std::string> access_token, bool share) {
  std::lock_guard lock(mutex_);
  // The first push starts the worker and later ones reuse it. A failed start leaves thread_ empty,
  // so the next push tries again. The new thread's first step is to lock mutex_, so it waits until
  // this call has queued its update.
  if (!thread_.joinable()) {
    auto started = start_worker_thread(starter_, "profile update", [this](std::stop_token stop) { run(stop); });
    if (!started) return std::unexpected(std::move(started.error()));
    thread_ = std::move(*started);
  }
  queue_.push_back(Update{std::move(user_id), std::move(email), std::move(access_token), share});
  cv_.notify_all();
  return {};
}

std::optional<std::string> ProfileSync::take_failure() {
  std::lock_guard lock(mutex_);
  // Taking the failure clears it, so it is reported once. Until it is taken, a newer failure
  // replaces it.
  return std::exchange(failure_, std::nullopt);
}

void ProfileSync::wait_idle() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: run() removes an update before sending it, and busy_ covers that
  // time.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// Tries the update's own token, then the cached one, then the key store. It runs on the worker
// without mutex_, so the cache must stay the worker's alone.
std::expected<std::string, std::string> ProfileSync::token_for(const Update& u, std::stop_token stop) {
  if (u.access_token) return *u.access_token;
  if (read_token_cache_ && read_token_cache_->first == u.email) return read_token_cache_->second;
  if (!read_token_) return std::unexpected(std::string("no sign-in token is at hand"));
  auto read = read_token_(u.email, stop);
  if (!read) return std::unexpected("the keyring could not be read: " + read.error());
  // A missing entry and an empty token both end here uncached, so the next update reads the key
  // store again.
  if (!*read || (*read)->empty()) return std::unexpected(std::string("the keyring holds no sign-in token for this account"));
  // The cache holds one account, checked by email. It takes a copy because the next line moves the
  // string out.
  read_token_cache_.emplace(u.email, **read);
  return std::move(**read);
}

// Sends updates one at a time in the order they were pushed. The lock is released around the slow
// read and request, so push() and take_failure() do not hold up the caller meanwhile.
void ProfileSync::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    // A stop also ends the wait, possibly with an empty queue, so this check must come before
    // front().
    if (stop.stop_requested()) return;
    Update u = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    std::expected<void, std::string> sent;
    auto token = token_for(u, stop);
    if (token) sent = send_(u.user_id, *token, u.share, stop);
    else sent = std::unexpected(token.error());
    lock.lock();
    busy_ = false;
    // A request cut off by closing is not a failure to report.
    if (!sent && !stop.stop_requested()) failure_ = sent.error();
    cv_.notify_all();
    if (!sent && wake_) {
      // The callback runs unlocked, so it may call take_failure() without deadlock. Success wakes
      // nobody, as there is nothing new to show.
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
}

// ---- The page ----

std::string last_opened_text(ov_core::Instant t) {
  // floor also rounds down before the epoch: half a second before it gives -1, where a plain cast
  // would give 0.
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// The choice is saved locally first and stays saved even if the update cannot be queued. Local
// sessions and those without a user id stop there.
void set_share_choice(OrvaneApp& app, bool share) {
  if (!app.config.session) return;
  auth::AccountSession& s = *app.config.session;
  s.share_friction_signals = share;
  app.save_config();
  // The access token is read from the key store by the worker, when this update needs it: a
  // token this run already holds (a sign-in just now) goes as it is.
  if (!s.is_live_supabase || !s.user_id) return;
  if (!app.profile_sync) {
    // These are copied so that the callbacks, which run on the worker, do not reach into app while
    // the interface thread changes it.
    auto clock = app.seams.clock;
    auto backend = app.seams.account_backend;
    auto tokens = app.seams.account_tokens;
    const auto limit = app.keyring_read_limit();
    app.profile_sync = std::make_unique<ProfileSync>(
        [clock, backend](const std::string& user_id, const std::string& token, bool value, std::stop_token stop) {
          auth::AccountBackend b = backend ? backend() : auth::AccountBackend::from_environment();
          b.curl.stop = std::move(stop);  // closing kills a running request
          return auth::sync_profile_metadata(b, user_id, token, true, value, clock->now_utc());
        },
        [tokens, limit](const std::string& email, std::stop_token stop) {
          return auth::read_access_token(*tokens, email, std::move(stop), limit);
        },
        [] { ui::wake_ui(); });
  }
  auto queued = app.profile_sync->push(*s.user_id, s.email, s.access_token, share);
  if (!queued) app.status = queued.error();
}

// The email must be handed to the removal worker before the session is reset. If that worker
// cannot start, the sign-out still goes through.
void sign_out(OrvaneApp& app) {
  if (app.config.session) {
    // The tokens are secrets of this account: they leave the key store with it, on a worker (a
    // locked keyring asks its owner first); a removal that fails is said on the status line.
    auto started = auth::start_forget_tokens_worker(app.workers, app.token_failure, app.token_writes,
                                                    app.config.session->email);
    if (!started) app.status = started.error();
  }
  app.config.session.reset();
  app.token_keeping = auth::TokenKeeping::NoTokens;
  app.code_sent_to.reset();
  app.sign_in_code.clear();
  app.sign_in_message.reset();
  app.save_config();
  app.manager_window = kManagerNone;
}

void draw_account_page(OrvaneApp& app) {
  if (!app.config.session) return;
  const auth::AccountSession& s = *app.config.session;
  theme::label("Signed in as: " + s.email);
  if (s.is_live_supabase) {
    theme::label("● Connected to Orvane Account (offline-cached)", theme::COLOR_READY);
  } else {
    theme::label("○ Local Dev Session (offline-only)", theme::COLOR_TEXT_FAINT);
  }
  theme::label("App version: " + s.app_version);
  theme::label("Last opened: " + last_opened_text(s.last_opened_at));
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  // The checkbox flips this copy; set_share_choice() writes the session and saves it.
  bool share = s.share_friction_signals;
  const std::string label(kShareLabel);
  if (ImGui::Checkbox(label.c_str(), &share)) set_share_choice(app, share);
  ui::record_item("Share");
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  // This ends the session that s refers to, so nothing after it may read s.
  if (ImGui::Button("Sign Out")) sign_out(app);
  ui::record_item("Sign Out");
}

}  // namespace ov_app::managers
