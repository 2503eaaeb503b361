// The Account page: the stored account, the one privacy choice and Sign Out; and the worker that
// sends the share choice to the account service.
#include <chrono>
#include <ctime>

#include <imgui.h>

#include "ov/app/account/client.hpp"
#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::managers {

// ---- ProfileSync ----

ProfileSync::ProfileSync(Send send, std::function<void()> wake) : send_(std::move(send)), wake_(std::move(wake)) {
  thread_ = std::thread([this] { run(); });
}

ProfileSync::~ProfileSync() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProfileSync::push(std::string user_id, std::string access_token, bool share) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Update{std::move(user_id), std::move(access_token), share});
  }
  cv_.notify_all();
}

std::optional<std::string> ProfileSync::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void ProfileSync::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void ProfileSync::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left to send
    Update u = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto sent = send_(u.user_id, u.access_token, u.share);
    lock.lock();
    busy_ = false;
    if (!sent) failure_ = sent.error();
    cv_.notify_all();
    if (!sent && wake_) {
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
}

// ---- The page ----

std::string last_opened_text(ov_core::Instant t) {
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

void set_share_choice(OrvaneApp& app, bool share) {
  if (!app.config.session) return;
  auth::AccountSession& s = *app.config.session;
  s.share_friction_signals = share;
  app.save_config();
  if (!s.is_live_supabase || !s.user_id || !s.access_token) return;
  if (!app.profile_sync) {
    auto clock = app.seams.clock;
    auto backend = app.seams.account_backend;
    app.profile_sync = std::make_unique<ProfileSync>(
        [clock, backend](const std::string& user_id, const std::string& token, bool value) {
          return auth::sync_profile_metadata(backend ? backend() : auth::AccountBackend::from_environment(), user_id,
                                             token, true, value, clock->now_utc());
        },
        [] { ui::wake_ui(); });
  }
  app.profile_sync->push(*s.user_id, *s.access_token, share);
}

void sign_out(OrvaneApp& app) {
  if (app.config.session) {
    // The tokens are secrets of this account: they leave the key store with it.
    auth::forget_session_tokens(*app.seams.account_tokens, app.config.session->email);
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
  bool share = s.share_friction_signals;
  const std::string label(kShareLabel);
  if (ImGui::Checkbox(label.c_str(), &share)) set_share_choice(app, share);
  ui::record_item("Share");
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (ImGui::Button("Sign Out")) sign_out(app);
  ui::record_item("Sign Out");
}

}  // namespace ov_app::managers
