#pragma once
// The fill button of a panel header: fills the work area with the panel, or restores the layout
// when it already does.
#include "ov/app/app.hpp"
#include "ov/ui/icons.hpp"

namespace ov_app {

inline void fill_button(OrvaneApp& app, uint8_t panel) {
  const bool filled = app.filled_panel == panel;
  if (icons::icon_button(icons::Icon::FillPanel, filled, "` (grave accent): Fill workspace").clicked)
    app.filled_panel = filled ? kPanelNone : panel;
}

}  // namespace ov_app
