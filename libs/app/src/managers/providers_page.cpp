// The Providers page: one card per provider pack of the application's own manager, with the
// key row (cloud services) or the local-server approval, and the live-model refresh.
//
// Keys: typed into a masked field, sent to the key store on Save Key, then wiped from memory;
// the page never reads a key back, only whether one is stored (cached, see ProviderKeyStatus).
#include <string.h>  // explicit_bzero

#include <system_error>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "cards.hpp"
#include "ov/app/managers.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::managers {

namespace {

using ov_provider_spec::ProviderKind;
using ov_provider_spec::ProviderPack;

void wipe(std::string& s) {
  if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
  s.clear();
}

// The toolkit keeps its own copy of the text being edited (and its undo buffer) while a field
// is active: overwrite those too and drop the focus.
void wipe_active_field() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) return;
  ImGuiInputTextState& st = ctx->InputTextState;
  if (st.TextW.Size > 0) explicit_bzero(st.TextW.Data, static_cast<size_t>(st.TextW.Size) * sizeof(ImWchar));
  if (st.TextA.Size > 0) explicit_bzero(st.TextA.Data, static_cast<size_t>(st.TextA.Size));
  if (st.InitialTextA.Size > 0) explicit_bzero(st.InitialTextA.Data, static_cast<size_t>(st.InitialTextA.Size));
  explicit_bzero(&st.Stb, sizeof st.Stb);
  st.CurLenA = st.CurLenW = 0;
  if (ctx->ActiveId != 0 && ctx->ActiveId == st.ID) ImGui::ClearActiveID();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr ImU32 kKeyringError = theme::rgba(0xc45252ffu);

}  // namespace

void take_key_changes(const ProvidersPage& page) {
  while (auto change = page.key_status.take_change()) {
    const ProviderPack* pack = page.providers.get_pack(change->provider_id);
    const std::string name = pack ? pack->display_name : change->provider_id;
    if (!change->result) {
      page.status = "Keyring error: " + change->result.error();
    } else if (change->saved) {
      if (auto it = page.key_inputs.find(change->provider_id); it != page.key_inputs.end()) wipe(it->second);
      page.status = "Saved " + name + " key to the system keyring";
    } else {
      page.status = "Removed " + name + " key from the system keyring";
    }
  }
}

void take_refreshed_models(const ProvidersPage& page) {
  while (auto result = page.live_models.take_result()) {
    if (!result->models) {
      page.status = result->models.error();
      continue;
    }
    const ProviderPack* pack = page.providers.get_pack(result->provider_id);
    const std::string name = pack ? pack->display_name : result->provider_id;
    page.status = "Discovered " + std::to_string(result->models->size()) + " live models on " + name;
    page.providers.cache_models(result->provider_id, std::move(*result->models));
  }
}

namespace {

void draw_card(const ProvidersPage& page, const ProviderPack& pack) {
  const bool local = pack.kind == ProviderKind::LocalServer;
  using Known = ProviderKeyStatus::Known;
  const Known known = local ? (page.providers.is_configured(pack.id) ? Known::Set : Known::NotSet)
                            : page.key_status.configured(page.providers, pack.id);
  const bool configured = known == Known::Set;
  ui::push_id(pack.id);
  card(theme::COLOR_BG_PANEL, configured ? theme::COLOR_READY : theme::COLOR_LINE, 10.0f, [&](float inner) {
    const float right = ImGui::GetCursorScreenPos().x + inner;
    ImGui::PushFont(theme::font(theme::FontRole::HeadingBold));
    theme::label(pack.display_name, theme::COLOR_TEXT);
    ImGui::PopFont();
    ImGui::SameLine();
    // Until the keyring answers (a locked one waits for its owner) the card says so rather than
    // guessing.
    switch (known) {
      case Known::Set: theme::label("● Connected", theme::COLOR_READY); break;
      case Known::NotSet: theme::label("Not set", theme::COLOR_TEXT_FAINT); break;
      case Known::Checking: theme::label("Checking keyring…", theme::COLOR_TEXT_FAINT); break;
      case Known::Unreadable: theme::label("Keyring not readable", theme::COLOR_TEXT_FAINT); break;
      case Known::Saving: theme::label("Saving to keyring…", theme::COLOR_TEXT_FAINT); break;
      case Known::Removing: theme::label("Removing from keyring…", theme::COLOR_TEXT_FAINT); break;
    }
    ui::record_item(known == Known::Set          ? "provider connected"
                    : known == Known::NotSet     ? "provider not set"
                    : known == Known::Checking   ? "provider checking"
                    : known == Known::Unreadable ? "provider unreadable"
                    : known == Known::Saving     ? "provider saving"
                                                 : "provider removing");
    right_align(right, ImGui::CalcTextSize(pack.author.c_str()).x);
    theme::label(pack.author, theme::COLOR_TEXT_FAINT);

    theme::label("Allowed hosts: " + join(pack.allowed_hosts, ", "), theme::COLOR_TEXT_FAINT);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));

    if (local) {
      bool approved = page.providers.is_local_approved(pack.id);
      if (theme::pro_toggle("Approve local/LAN server ($0 cost · R65)", approved)) {
        page.providers.set_local_approved(pack.id, approved);
        if (page.approve_in_project) page.approve_in_project(pack.id, approved);
      }
    } else {
      auto [it, fresh] = page.key_inputs.try_emplace(pack.id);
      std::string& typed = it->second;
      // Room for any real key up front, so typing does not leave copies in freed buffers.
      if (fresh) typed.reserve(256);
      // While the keyring takes a write (a locked one asks its owner first) the row waits for it.
      const bool writing = known == Known::Saving || known == Known::Removing;
      ImGui::BeginDisabled(writing);
      ImGui::SetNextItemWidth(240.0f);
      ImGui::InputTextWithHint("##key", "Paste API key → system keyring", &typed, ImGuiInputTextFlags_Password);
      ui::record_item("API key");
      ImGui::SameLine();
      // A blank key would erase the stored one while reporting a save.
      const bool blank = ov_core::text::trim(typed).empty();
      ImGui::BeginDisabled(blank);
      const bool save = ImGui::Button("Save Key");
      ImGui::EndDisabled();
      ui::record_item("Save Key");
      ImGui::EndDisabled();
      if (save && !blank && !writing) {
        // The field keeps the text until the keyring took it (a failed save leaves it for another
        // try); the toolkit's own copies go now.
        page.key_status.save(page.providers, pack.id, typed);
        wipe_active_field();
      }
      if (configured) {
        ImGui::SameLine();
        if (ImGui::Button("Remove")) page.key_status.remove(page.providers, pack.id);
        ui::record_item("Remove");
      }
      if (auto failed = page.key_status.write_error(pack.id)) {
        ImGui::PushTextWrapPos(0.0f);
        theme::label(*failed, kKeyringError);
        ImGui::PopTextWrapPos();
        ui::record_item("provider key error");
      }
    }

    // The key read (a locked keyring asks its owner) and the service's answer come on the
    // refresh worker; the button waits for them.
    const bool refreshing = page.live_models.running(pack.id);
    ImGui::BeginDisabled(refreshing);
    const bool refresh = ImGui::SmallButton("Refresh Live Models");
    ImGui::EndDisabled();
    ui::record_item("Refresh Live Models");
    if (refreshing) ui::record_item("live models refreshing");
    if (refresh && !refreshing)
      if (auto started = page.live_models.start(page.providers, pack.id); !started) page.status = started.error();
    const size_t cached = page.providers.cached_models(pack.id).size();
    if (cached > 0) {
      ImGui::SameLine();
      theme::label(std::to_string(cached) + " live models ready", theme::COLOR_ACCENT);
      ui::record_item("live models ready");
    }
  });
  ui::record_rect("provider card", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::PopID();
}

}  // namespace

ProviderKeyStatus::ProviderKeyStatus(std::chrono::milliseconds read_limit, std::function<void()> wake,
                                     WorkerThreads::Starter starter)
    : read_limit_(read_limit), wake_(std::move(wake)), starter_(std::move(starter)) {}

ProviderKeyStatus::~ProviderKeyStatus() { stop(); }

void ProviderKeyStatus::configure(std::chrono::milliseconds read_limit, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  read_limit_ = read_limit;
  wake_ = std::move(wake);
}

bool ProviderKeyStatus::queue_locked(Job job) {
  if (stopped_) {
    wipe(job.key);
    return false;
  }
  queue_.push_back(std::move(job));
  if (!thread_.joinable()) {
    auto started = start_worker_thread(starter_, "keyring", [this](std::stop_token stop) { run(stop); });
    if (!started) {
      // No worker: nothing is read or written, and the person is told why.
      for (Job& j : queue_) wipe(j.key);
      queue_.clear();
      failure_ = std::move(started.error());
      return false;
    }
    thread_ = std::move(*started);
  }
  cv_.notify_all();
  return true;
}

ProviderKeyStatus::Known ProviderKeyStatus::configured(ov_providers::ProviderManager& providers,
                                                       const std::string& provider_id) {
  std::lock_guard lock(mutex_);
  if (auto it = known_.find(provider_id); it != known_.end()) return it->second;
  known_[provider_id] = Known::Checking;
  if (stopped_) return Known::Checking;
  if (!queue_locked(Job{Task::Read, provider_id, &providers.key_store(), {}, generation_})) {
    known_[provider_id] = Known::Unreadable;
    return Known::Unreadable;
  }
  return Known::Checking;
}

void ProviderKeyStatus::queue_write(ov_providers::ProviderManager& providers, const std::string& provider_id,
                                    Task task, std::string_view key) {
  std::lock_guard lock(mutex_);
  write_errors_.erase(provider_id);
  // A read of this provider still queued would only be overtaken: the write is followed by one.
  std::erase_if(queue_, [&](const Job& j) { return j.task == Task::Read && j.provider_id == provider_id; });
  known_[provider_id] = task == Task::Save ? Known::Saving : Known::Removing;
  Job job{task, provider_id, &providers.key_store(), {}, generation_};
  if (task == Task::Save) {
    // One allocation of the right size, so that no partial copy is left in a freed buffer.
    job.key.reserve(key.size());
    job.key.assign(key);
  }
  if (!queue_locked(std::move(job))) {
    known_[provider_id] = Known::Unreadable;
    changes_.push_back(Change{provider_id, task == Task::Save,
                              std::unexpected(failure_.value_or("the keyring worker has stopped"))});
    failure_.reset();
  }
}

void ProviderKeyStatus::save(ov_providers::ProviderManager& providers, const std::string& provider_id,
                             std::string_view key) {
  queue_write(providers, provider_id, Task::Save, key);
}

void ProviderKeyStatus::remove(ov_providers::ProviderManager& providers, const std::string& provider_id) {
  queue_write(providers, provider_id, Task::Remove, {});
}

void ProviderKeyStatus::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const auto limit = read_limit_;
    const auto wake = wake_;
    busy_ = true;
    if (job.task == Task::Read) {
      ++lookups_;
      lock.unlock();
      auto has = ov_providers::keychain::has_provider_key(*job.store, job.provider_id, stop, limit);
      lock.lock();
      // An answer that forget() or a write overtook is dropped.
      auto it = known_.find(job.provider_id);
      if (job.generation == generation_ && it != known_.end() && it->second == Known::Checking) {
        if (has) {
          it->second = *has ? Known::Set : Known::NotSet;
        } else if (!stop.stop_requested()) {
          it->second = Known::Unreadable;
          // After a failed write the status line keeps the write's error, which says more.
          if (!write_errors_.contains(job.provider_id)) failure_ = "Keyring error: " + has.error();
        }
      }
    } else {
      lock.unlock();
      auto written = job.task == Task::Save
                         ? ov_providers::keychain::set_provider_key(*job.store, job.provider_id, job.key, stop, limit)
                         : ov_providers::keychain::delete_provider_key(*job.store, job.provider_id, stop, limit);
      wipe(job.key);
      lock.lock();
      if (!written) write_errors_[job.provider_id] = "Keyring error: " + written.error();
      changes_.push_back(Change{job.provider_id, job.task == Task::Save, std::move(written)});
      // What the keyring holds now, whatever the write came to (a failed removal may have left
      // the key, a failed save an older one): read it next.
      known_[job.provider_id] = Known::Checking;
      if (!stop.stop_requested())
        queue_.push_front(Job{Task::Read, job.provider_id, job.store, {}, generation_});
    }
    busy_ = false;
    cv_.notify_all();
    if (wake) {
      lock.unlock();
      wake();
      lock.lock();
    }
  }
}

std::optional<ProviderKeyStatus::Change> ProviderKeyStatus::take_change() {
  std::lock_guard lock(mutex_);
  if (changes_.empty()) return std::nullopt;
  Change c = std::move(changes_.front());
  changes_.pop_front();
  return c;
}

std::optional<std::string> ProviderKeyStatus::write_error(const std::string& provider_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = write_errors_.find(provider_id); it != write_errors_.end()) return it->second;
  return std::nullopt;
}

bool ProviderKeyStatus::drawn_in(int frame) {
  const bool opened = frame != last_drawn_frame_ + 1 && frame != last_drawn_frame_;
  last_drawn_frame_ = frame;
  if (opened) forget();
  return opened;
}

void ProviderKeyStatus::forget() {
  std::lock_guard lock(mutex_);
  ++generation_;
  std::erase_if(queue_, [](const Job& j) { return j.task == Task::Read; });
  std::erase_if(known_, [](const auto& entry) {
    return entry.second != Known::Saving && entry.second != Known::Removing;
  });
}

std::optional<std::string> ProviderKeyStatus::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void ProviderKeyStatus::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Job& j : queue_) wipe(j.key);
    queue_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ProviderKeyStatus::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

size_t ProviderKeyStatus::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

LiveModelRefresh::LiveModelRefresh(std::chrono::milliseconds key_limit, std::function<void()> wake,
                                   WorkerThreads::Starter starter)
    : key_limit_(key_limit), wake_(std::move(wake)), starter_(std::move(starter)) {}

LiveModelRefresh::~LiveModelRefresh() { stop(); }

void LiveModelRefresh::configure(std::chrono::milliseconds key_limit, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  key_limit_ = key_limit;
  wake_ = std::move(wake);
}

std::expected<void, std::string> LiveModelRefresh::start(const ov_providers::ProviderManager& providers,
                                                         const std::string& provider_id) {
  auto prepared = providers.prepare_refresh(provider_id);
  if (!prepared) return std::unexpected(prepared.error());
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(std::string("the live model worker has stopped"));
  if (current_ == provider_id) return {};
  for (const Job& j : queue_)
    if (j.provider_id == provider_id) return {};
  queue_.push_back(Job{provider_id, std::move(*prepared)});
  if (!thread_.joinable()) {
    auto started = start_worker_thread(starter_, "live model", [this](std::stop_token stop) { run(stop); });
    if (!started) {
      queue_.clear();
      return std::unexpected(std::move(started.error()));
    }
    thread_ = std::move(*started);
  }
  cv_.notify_all();
  return {};
}

bool LiveModelRefresh::running(const std::string& provider_id) const {
  std::lock_guard lock(mutex_);
  if (current_ == provider_id) return true;
  for (const Job& j : queue_)
    if (j.provider_id == provider_id) return true;
  return false;
}

void LiveModelRefresh::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    current_ = job.provider_id;
    const auto limit = key_limit_;
    const auto wake = wake_;
    lock.unlock();
    auto models = ov_providers::ProviderManager::discover(job.prepared, std::nullopt, stop, limit);
    lock.lock();
    current_.reset();
    // Stopped: the program is closing and nobody takes it.
    if (!stop.stop_requested()) results_.push_back(Result{std::move(job.provider_id), std::move(models)});
    cv_.notify_all();
    if (wake) {
      lock.unlock();
      wake();
      lock.lock();
    }
  }
}

std::optional<LiveModelRefresh::Result> LiveModelRefresh::take_result() {
  std::lock_guard lock(mutex_);
  if (results_.empty()) return std::nullopt;
  Result r = std::move(results_.front());
  results_.pop_front();
  return r;
}

void LiveModelRefresh::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void LiveModelRefresh::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queue_.empty() && !current_; });
}

void wipe_key_inputs(std::map<std::string, std::string>& key_inputs) {
  bool any = false;
  for (auto& [id, text] : key_inputs) {
    any = any || !text.empty();
    wipe(text);
  }
  key_inputs.clear();
  if (any) wipe_active_field();
}

void draw_providers_page(const ProvidersPage& page) {
  // Opened (again): the keyring is read afresh, so keys changed meanwhile, here or by another
  // program, show as they are.
  page.key_status.drawn_in(ImGui::GetFrameCount());
  take_key_changes(page);
  take_refreshed_models(page);
  if (auto failed = page.key_status.take_failure()) page.status = *failed;
  ImGui::PushTextWrapPos(0.0f);
  theme::label(
      "Bring your own keys (R3). Keys are stored in the system keyring, never in project files, and never shown to "
      "agents. Models & prices are read live (R9).",
      theme::COLOR_TEXT_DIM);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  // The cards fill the window, however tall the person makes it.
  const float height = std::max(ImGui::GetContentRegionAvail().y, 1.0f);
  ImGui::BeginChild("##providers_scroll", ImVec2(0.0f, height), false);
  for (const ProviderPack* pack : page.providers.list_packs()) {
    // A copy: a refresh or a save may change the manager while the card is drawn.
    const ProviderPack copy = *pack;
    draw_card(page, copy);
  }
  ImGui::EndChild();
  ui::record_rect("providers list", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace ov_app::managers
