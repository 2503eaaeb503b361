#include "ov/ui/test_driver.hpp"

#include <algorithm>
#include <mutex>

#include <imgui_internal.h>  // ImTextCharFromUtf8

#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui_test {

namespace {

// Building the theme's atlas takes tens of milliseconds: once per process, shared by every
// driver (ImGui lets contexts share an atlas they don't own). Kept for the process's life.
ImFontAtlas* shared_theme_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = IM_NEW(ImFontAtlas)();
    ov_app::theme::build_fonts(*a);
    return a;
  }();
  return atlas;
}

ImFontAtlas* shared_default_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = IM_NEW(ImFontAtlas)();
    a->AddFontDefault();
    a->Build();
    return a;
  }();
  return atlas;
}

}  // namespace

Driver::Driver(Options options) : options_(options) {
  previous_ctx_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext(options_.apply_theme ? shared_theme_atlas() : shared_default_atlas());
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = options_.display_size;
  io.DeltaTime = options_.delta_time;
  io.FontDefault = io.Fonts->Fonts.Size > 0 ? io.Fonts->Fonts[0] : nullptr;
  ov_app::ui::install_key_map(io);
  if (options_.apply_theme) ov_app::theme::apply_style(ImGui::GetStyle());
  previous_recorder_ = ui::set_item_recorder(&recorder_);
}

Driver::~Driver() {
  if (in_frame_) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::EndFrame();
  }
  ui::set_item_recorder(previous_recorder_);
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_ctx_ == ctx_ ? nullptr : previous_ctx_);
}

ImGuiIO& Driver::io() {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetIO();
}

void Driver::set_key(int key, bool down) {
  auto it = std::find(keys_down_.begin(), keys_down_.end(), key);
  if (down && it == keys_down_.end()) keys_down_.push_back(key);
  if (!down && it != keys_down_.end()) keys_down_.erase(it);
}

void Driver::move_mouse(ImVec2 pos) { mouse_ = pos; }

namespace {

constexpr int kModKeys[3] = {ui::keys::LeftControl, ui::keys::LeftShift, ui::keys::LeftAlt};

bool mod_held(const Driver::Mods& m, int i) { return i == 0 ? m.ctrl : i == 1 ? m.shift : m.alt; }

}  // namespace

void Driver::push_tap(int key, Mods mods) {
  for (int i = 0; i < 3; ++i)
    if (mod_held(mods, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], true);
  queue_.key(key, true);
  queue_.key(key, false);
  for (int i = 2; i >= 0; --i)
    if (mod_held(mods, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], false);
}

// The gestures' wanted state becomes transitions in the order a person makes them: modifiers
// down, keys up, keys down, modifiers up; buttons; then the typed text.
void Driver::push_input_changes() {
  for (int i = 0; i < 3; ++i)
    if (mod_held(mods_, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], true);
  for (int k : std::vector<int>(keys_sent_))
    if (std::find(keys_down_.begin(), keys_down_.end(), k) == keys_down_.end()) {
      queue_.key(k, false);
      std::erase(keys_sent_, k);
    }
  for (int k : keys_down_)
    if (std::find(keys_sent_.begin(), keys_sent_.end(), k) == keys_sent_.end()) {
      queue_.key(k, true);
      keys_sent_.push_back(k);
    }
  for (int i = 2; i >= 0; --i)
    if (!mod_held(mods_, i) && mod_held(mods_sent_, i)) queue_.key(kModKeys[i], false);
  mods_sent_ = mods_;
  for (int b = 0; b < 5; ++b)
    if (buttons_[b] != buttons_sent_[b]) {
      queue_.mouse_button(b, buttons_[b], mouse_);
      buttons_sent_[b] = buttons_[b];
    }
  if (!pending_text_.empty()) {
    const char* p = pending_text_.c_str();
    const char* end = p + pending_text_.size();
    while (p < end) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, end);
      if (n <= 0) break;
      queue_.character(c);
      p += n;
    }
    pending_text_.clear();
  }
}

void Driver::begin_frame() {
  ImGui::SetCurrentContext(ctx_);
  ui::set_item_recorder(&recorder_);
  recorder_.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = options_.display_size;
  io.DeltaTime = options_.delta_time;
  // As the window's back end does: the live pointer, then the queued input on top.
  io.MousePos = mouse_;
  io.MouseWheel = wheel_.y;
  io.MouseWheelH = wheel_.x;
  wheel_ = ImVec2(0.0f, 0.0f);
  push_input_changes();
  queue_.apply(io);
  ImGui::NewFrame();
  in_frame_ = true;
  if (options_.host_window) {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(options_.display_size);
    ImGui::Begin("##driver", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
  }
}

void Driver::end_frame() {
  if (options_.host_window) ImGui::End();
  ImGui::Render();
  in_frame_ = false;
}

std::optional<ui::ItemRect> Driver::find(std::string_view name, size_t nth) const { return recorder_.find(name, nth); }

ui::ItemRect Driver::item(std::string_view name, size_t nth) const {
  if (auto r = recorder_.find(name, nth)) return *r;
  std::string known;
  for (const auto& it : recorder_.items()) {
    if (!known.empty()) known += ", ";
    known += "\"" + it.name + "\"";
  }
  throw std::out_of_range("no item \"" + std::string(name) + "\" #" + std::to_string(nth) +
                          " was recorded in the last frame; recorded: " + (known.empty() ? "none" : known));
}

ImDrawData* Driver::draw_data() const {
  ImGuiContext* saved = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  ImDrawData* d = ImGui::GetDrawData();
  ImGui::SetCurrentContext(saved);
  return d;
}

}  // namespace ov_app::ui_test
