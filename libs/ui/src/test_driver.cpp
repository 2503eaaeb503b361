#include "ov/ui/test_driver.hpp"

#include <algorithm>
#include <mutex>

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

void Driver::begin_frame() {
  ImGui::SetCurrentContext(ctx_);
  ui::set_item_recorder(&recorder_);
  recorder_.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = options_.display_size;
  io.DeltaTime = options_.delta_time;
  io.MousePos = mouse_;
  for (int i = 0; i < 5; ++i) io.MouseDown[i] = buttons_[i];
  io.MouseWheel = wheel_.y;
  io.MouseWheelH = wheel_.x;
  wheel_ = ImVec2(0.0f, 0.0f);
  for (bool& k : io.KeysDown) k = false;
  for (int k : keys_down_)
    if (k >= 0 && k < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[k] = true;
  io.KeyCtrl = mods_.ctrl;
  io.KeyShift = mods_.shift;
  io.KeyAlt = mods_.alt;
  io.KeySuper = false;
  if (!pending_text_.empty()) {
    io.AddInputCharactersUTF8(pending_text_.c_str());
    pending_text_.clear();
  }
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
