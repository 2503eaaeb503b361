#pragma once
// The ids of the shared widgets (slider, switch, header tab, header bar, icon button).
//
// A shared widget is keyed by its text and by how many widgets of that text came before it in
// the same id scope in this frame, never by its place: a row that moves while the person drags
// (a status line appears above, a list scrolls) keeps the drag, and two widgets of one text in
// one scope (a caller that forgot PushID) still stay apart.
#include <string_view>

namespace ov_app::ui::detail {

// Pushes two ids: the text's and the count of earlier same-text widgets in this scope and frame.
void push_shared_widget_id(std::string_view text);
void pop_shared_widget_id();

}  // namespace ov_app::ui::detail
