#include "ov/ui/outside_text.hpp"

#include <algorithm>

#include <imgui_internal.h>  // RenderTextClippedEx: ImGui's text painting without the "##" rule

#include "ov/ui/glyphs.hpp"

namespace ov_app::ui {

namespace {

ImVec2 text_size(std::string_view text) {
  note_text(text);
  // Measured whole: CalcTextSize only hides text after "##" when asked to.
  return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

// Paints `text` as ImGui paints a label (the current text colour, clipped to `clip`).
void paint(std::string_view text, ImVec2 min, ImVec2 max, ImVec2 size, ImVec2 align, const ImRect* clip) {
  ImGui::RenderTextClippedEx(ImGui::GetWindowDrawList(), min, max, text.data(), text.data() + text.size(), &size,
                             align, clip);
}

}  // namespace

bool selectable_text(std::string_view text, bool selected, ImGuiSelectableFlags flags, ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 ts = text_size(text);
  // Where ImGui's Selectable puts its label.
  ImVec2 pos = window->DC.CursorPos;
  pos.y += window->DC.CurrLineTextBaseOffset;
  if (size.x == 0.0f) {
    // The layout advances by the text (as with a label); the sensing area still spans.
    size.x = std::max(ts.x, 1.0f);
    flags |= ImGuiSelectableFlags_SpanAvailWidth;
  }
  if (size.y == 0.0f) size.y = ts.y;
  const bool clicked = ImGui::Selectable("##selectable_text", selected, flags, size);
  if (!window->SkipItems && ImGui::IsItemVisible()) {
    const ImRect item(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    paint(text, pos, ImVec2(item.Max.x, pos.y + size.y), ts, ImGui::GetStyle().SelectableTextAlign, &item);
  }
  return clicked;
}

bool button_text(std::string_view text, ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 ts = text_size(text);
  if (size.x == 0.0f) size.x = ts.x + style.FramePadding.x * 2.0f;
  if (size.y == 0.0f) size.y = ts.y + style.FramePadding.y * 2.0f;
  const bool clicked = ImGui::Button("##button_text", size);
  if (!window->SkipItems && ImGui::IsItemVisible()) {
    const ImRect item(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const ImVec2 min(item.Min.x + style.FramePadding.x, item.Min.y + style.FramePadding.y);
    const ImVec2 max(item.Max.x - style.FramePadding.x, item.Max.y - style.FramePadding.y);
    paint(text, min, max, ts, style.ButtonTextAlign, &item);
  }
  return clicked;
}

bool begin_combo_text(const char* hidden_id, std::string_view preview, ImGuiComboFlags flags) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The closed box as BeginCombo lays it out; measured first, because an open combo leaves the
  // popup as the current window.
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 at = window->DC.CursorPos;
  const float width = ImGui::CalcItemWidth();
  const ImRect box(at, ImVec2(at.x + width, at.y + ImGui::GetFrameHeight()));
  ImDrawList* draw_list = window->DrawList;
  const bool visible = !window->SkipItems && window->ClipRect.Overlaps(box);
  note_text(preview);
  const bool open = ImGui::BeginCombo(hidden_id, "", flags & ~ImGuiComboFlags_NoPreview);
  if (visible) {
    const float value_right = std::max(box.Min.x, box.Max.x - ImGui::GetFrameHeight());
    const ImVec2 min(box.Min.x + style.FramePadding.x, box.Min.y + style.FramePadding.y);
    // Cut at the arrow, and nowhere else: a glyph reaching a little left of its place stays whole.
    const ImRect clip(box.Min, ImVec2(value_right, box.Max.y));
    ImGui::RenderTextClippedEx(draw_list, min, clip.Max, preview.data(), preview.data() + preview.size(), nullptr,
                               ImVec2(0.0f, 0.0f), &clip);
  }
  return open;
}

void push_id(std::string_view key) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::PushOverrideID(ImHashData(key.data(), key.size(), window->IDStack.back()));
}

}  // namespace ov_app::ui
