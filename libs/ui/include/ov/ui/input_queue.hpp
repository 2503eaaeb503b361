#pragma once
// Keyboard, mouse-button and character input of one window, kept in arrival order and handed to
// ImGui a few events per frame.
//
// ImGui 1.86 reads keys and buttons as a down flag per frame, so a key pressed and released
// between two frames (a quick tap while a frame was busy) never shows as pressed, and a second
// click within one frame is lost. The queue holds every transition and applies, each frame, the
// events up to the first one that would undo or blur something already applied in that frame:
//  - a second transition of the same key or mouse button (so every press is down for at least
//    one frame and its release is seen in a later one);
//  - while a text field has the keyboard, a character after an editing key's press (Backspace,
//    Enter, arrows, Ctrl+letter ...) in this frame, or such a press after a character, so text
//    and edits keep their order;
//  - a character after a mouse-button change in this frame (text typed after a click goes to the
//    field the click chose).
//  - a modifier change (Ctrl, Shift, Alt, Super) after another key's or a button's change or a
//    wheel turn in this frame: ImGui reads one modifier state per frame, so a key, click or turn
//    keeps the modifiers held when it was made (Shift let go before Z's release does not turn
//    Ctrl+Shift+Z into Ctrl+Z, nor Ctrl pressed after "z" into Undo);
//  - a wheel turn after a button change in this frame, or a button change after a turn: a click
//    lands on what was under the pointer when it was made, not on what scrolled there.
// Modifiers are derived from the keys applied, so a modifier pressed before a key is held in the
// frame that key is pressed.
//
// The window glue fills one queue per window from its GLFW callbacks and applies it between
// ImGui_ImplGlfw_NewFrame and ImGui::NewFrame; the UI test driver feeds one the same way.
// UI thread only.
#include <cstdint>
#include <deque>

#include <imgui.h>

namespace ov_app::ui {

class InputQueue {
 public:
  // A key (GLFW key code) went down or up. Auto-repeat events are not transitions: ImGui makes
  // its own repeats from how long a key is held.
  void key(int key, bool down);
  // A mouse button went down or up with the pointer at `pos`.
  void mouse_button(int button, bool down, ImVec2 pos);
  // A typed character (a Unicode code point).
  void character(unsigned int c);
  // The wheel turned by (dx, dy) notches (positive dy scrolls up) with the pointer at `pos`.
  void wheel(float dx, float dy, ImVec2 pos);

  // Applies what this frame may take to `io` (the current context's, before ImGui::NewFrame):
  // keys and modifiers, characters, wheel turns (added to io.MouseWheel/MouseWheelH), the mouse
  // buttons' state (always written, since the GLFW back end overwrites io.MouseDown each frame)
  // and, when a button changed or the wheel turned, the pointer position of the last such event
  // applied. `text_field_active` is whether a text field had
  // the keyboard in the previous frame (io.WantTextInput).
  void apply(ImGuiIO& io, bool text_field_active);
  void apply(ImGuiIO& io) { apply(io, io.WantTextInput); }

  // Events are waiting for a later frame: the loop should draw one without waiting for input.
  bool pending() const { return !events_.empty(); }

 private:
  enum class Kind : uint8_t { Key, Button, Char, Wheel };
  struct Event {
    Kind kind;
    bool down = false;
    int code = 0;  // key, button or character
    ImVec2 pos{};
    ImVec2 turn{};  // wheel notches (x, y)
  };
  std::deque<Event> events_;
  bool buttons_[5] = {};
};

}  // namespace ov_app::ui
