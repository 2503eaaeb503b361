// The sign-in screen. Until the account client is built it shows the product's name and what
// signing in will offer; the status line and the token notice already come from the state.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace theme = ov_app::theme;

void draw_sign_in_screen(OrvaneApp& app) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float width = 360.0f;
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - width) * 0.5f),
                             ImGui::GetCursorPosY() + std::max(0.0f, avail.y * 0.28f)));
  ImGui::BeginGroup();
  ImGui::PushFont(theme::font(theme::FontRole::Heading));
  theme::label("Orvane");
  ImGui::PopFont();
  theme::label("Sign in to start", theme::COLOR_TEXT_DIM);
  ImGui::Dummy(ImVec2(width, 8.0f));
  if (app.token_keeping == auth::TokenKeeping::MemoryOnly) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    theme::label(auth::kTokensInMemoryNotice, theme::COLOR_TEXT_FAINT);
    ImGui::PopTextWrapPos();
  }
  if (app.status) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    theme::label(*app.status, theme::COLOR_TEXT_DIM);
    ImGui::PopTextWrapPos();
  }
  ImGui::EndGroup();
  ov_app::ui::record_item("sign-in screen");
}

}  // namespace ov_app
