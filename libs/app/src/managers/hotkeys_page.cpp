// The Hotkeys page: a fixed reference in the monospace font.
#include <imgui.h>

#include "ov/app/managers.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::managers {

void draw_hotkeys_page() {
  ImGui::PushFont(theme::font(theme::FontRole::Mono));
  for (std::string_view line : kHotkeyLines) {
    theme::label(line);
    ui::record_item(line);
  }
  ImGui::PopFont();
}

}  // namespace ov_app::managers
