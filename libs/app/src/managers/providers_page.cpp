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

void draw_card(const ProvidersPage& page, const ProviderPack& pack) {
  const bool local = pack.kind == ProviderKind::LocalServer;
  using Known = ProviderKeyStatus::Known;
  const Known known = local ? (page.providers.is_configured(pack.id) ? Known::Set : Known::NotSet)
                            : page.key_status.configured(page.providers, pack.id);
  const bool configured = known == Known::Set;
  ImGui::PushID(pack.id.c_str());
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
    }
    ui::record_item(known == Known::Set       ? "provider connected"
                    : known == Known::NotSet ? "provider not set"
                    : known == Known::Checking ? "provider checking"
                                               : "provider unreadable");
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
      if (save && !blank) {
        auto saved = page.providers.save_key(pack.id, typed);
        if (saved) {
          wipe(typed);
          wipe_active_field();
          page.key_status.set(pack.id, true);
          page.status = "Saved " + pack.display_name + " key to the system keyring";
        } else {
          page.status = "Keyring error: " + saved.error();
        }
      }
      if (configured) {
        ImGui::SameLine();
        if (ImGui::Button("Remove")) {
          page.providers.remove_key(pack.id);
          page.key_status.set(pack.id, false);
          page.status = "Removed " + pack.display_name + " key from the system keyring";
        }
        ui::record_item("Remove");
      }
    }

    if (ImGui::SmallButton("Refresh Live Models")) {
      auto models = page.providers.refresh_models(pack.id, std::nullopt);
      if (models) {
        page.status = "Discovered " + std::to_string(models->size()) + " live models on " + pack.display_name;
      } else {
        page.status = models.error();
      }
    }
    ui::record_item("Refresh Live Models");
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

ProviderKeyStatus::Known ProviderKeyStatus::configured(ov_providers::ProviderManager& providers,
                                                       const std::string& provider_id) {
  std::lock_guard lock(mutex_);
  if (auto it = known_.find(provider_id); it != known_.end()) return it->second;
  known_[provider_id] = Known::Checking;
  if (stopped_) return Known::Checking;
  store_ = &providers.key_store();
  queue_.push_back(provider_id);
  if (!thread_.joinable()) {
    try {
      thread_ = starter_([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error& e) {
      // No reader: the answers stay unknown, and the person is told why.
      queue_.clear();
      known_[provider_id] = Known::Unreadable;
      failure_ = "Could not start the keyring worker: " + e.code().message();
      return Known::Unreadable;
    }
  }
  cv_.notify_all();
  return Known::Checking;
}

void ProviderKeyStatus::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    const std::string id = std::move(queue_.front());
    queue_.pop_front();
    ov_providers::keychain::KeyStore* store = store_;
    const auto limit = read_limit_;
    const auto wake = wake_;
    busy_ = true;
    ++lookups_;
    lock.unlock();
    auto has = ov_providers::keychain::has_provider_key(*store, id, stop, limit);
    lock.lock();
    busy_ = false;
    // An answer that forget() or set() overtook is dropped.
    auto it = known_.find(id);
    if (it != known_.end() && it->second == Known::Checking) {
      if (has) {
        it->second = *has ? Known::Set : Known::NotSet;
      } else if (!stop.stop_requested()) {
        it->second = Known::Unreadable;
        failure_ = "Keyring error: " + has.error();
      }
    }
    cv_.notify_all();
    if (wake) {
      lock.unlock();
      wake();
      lock.lock();
    }
  }
}

void ProviderKeyStatus::set(const std::string& provider_id, bool configured) {
  std::lock_guard lock(mutex_);
  known_[provider_id] = configured ? Known::Set : Known::NotSet;
  std::erase(queue_, provider_id);
}

void ProviderKeyStatus::forget() {
  std::lock_guard lock(mutex_);
  known_.clear();
  queue_.clear();
}

std::optional<std::string> ProviderKeyStatus::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void ProviderKeyStatus::stop() {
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

void ProviderKeyStatus::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

size_t ProviderKeyStatus::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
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
  if (auto failed = page.key_status.take_failure()) page.status = *failed;
  ImGui::PushTextWrapPos(0.0f);
  theme::label(
      "Bring your own keys (R3). Keys are stored in the system keyring, never in project files, and never shown to "
      "agents. Models & prices are read live (R9).",
      theme::COLOR_TEXT_DIM);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  const float height = std::min(420.0f, std::max(ImGui::GetContentRegionAvail().y, 1.0f));
  ImGui::BeginChild("##providers_scroll", ImVec2(0.0f, height), false);
  for (const ProviderPack* pack : page.providers.list_packs()) {
    // A copy: a refresh or a save may change the manager while the card is drawn.
    const ProviderPack copy = *pack;
    draw_card(page, copy);
  }
  ImGui::EndChild();
}

}  // namespace ov_app::managers
