/*
 * Fills ImGui's KeyMap so that its navigation, editing and shortcut keys point at the codes in
 * keys.
 */
#include "ov/ui/keys.hpp"

namespace ov_app::ui {

// ImGui looks in KeysDown at the index stored here, so input must be written under the same codes.
// The map lives in the io of one context, so each context needs its own call.
void install_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = keys::Tab;
  io.KeyMap[ImGuiKey_LeftArrow] = keys::Left;
  io.KeyMap[ImGuiKey_RightArrow] = keys::Right;
  io.KeyMap[ImGuiKey_UpArrow] = keys::Up;
  io.KeyMap[ImGuiKey_DownArrow] = keys::Down;
  io.KeyMap[ImGuiKey_PageUp] = keys::PageUp;
  io.KeyMap[ImGuiKey_PageDown] = keys::PageDown;
  io.KeyMap[ImGuiKey_Home] = keys::Home;
  io.KeyMap[ImGuiKey_End] = keys::End;
  io.KeyMap[ImGuiKey_Insert] = keys::Insert;
  io.KeyMap[ImGuiKey_Delete] = keys::Delete;
  io.KeyMap[ImGuiKey_Backspace] = keys::Backspace;
  io.KeyMap[ImGuiKey_Space] = keys::Space;
  io.KeyMap[ImGuiKey_Enter] = keys::Enter;
  io.KeyMap[ImGuiKey_Escape] = keys::Escape;
  io.KeyMap[ImGuiKey_KeyPadEnter] = keys::KeypadEnter;
  // Text fields use these letters for select all, copy, paste, cut, redo and undo.
  io.KeyMap[ImGuiKey_A] = keys::letter('A');
  io.KeyMap[ImGuiKey_C] = keys::letter('C');
  io.KeyMap[ImGuiKey_V] = keys::letter('V');
  io.KeyMap[ImGuiKey_X] = keys::letter('X');
  io.KeyMap[ImGuiKey_Y] = keys::letter('Y');
  io.KeyMap[ImGuiKey_Z] = keys::letter('Z');
}

}  // namespace ov_app::ui
