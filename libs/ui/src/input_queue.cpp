#include "ov/ui/input_queue.hpp"

#include <algorithm>
#include <cmath>

#include "ov/ui/keys.hpp"

namespace ov_app::ui {

namespace {

constexpr int kKeyCount = IM_ARRAYSIZE(ImGuiIO{}.KeysDown);
constexpr int kButtonCount = 5;

// ImGui marks an unknown pointer position with -FLT_MAX.
bool known(ImVec2 p) { return p.x > -256000.0f && p.y > -256000.0f; }

bool down(const ImGuiIO& io, int key) { return key >= 0 && key < kKeyCount && io.KeysDown[key]; }

bool is_modifier(int key) {
  switch (key) {
    case keys::LeftShift: case keys::RightShift: case keys::LeftControl: case keys::RightControl:
    case keys::LeftAlt: case keys::RightAlt: case keys::LeftSuper: case keys::RightSuper:
      return true;
    default:
      return false;
  }
}

// Keys a focused text field acts on (beyond the characters they type): their order against the
// characters around them changes the text.
bool edits_text(const ImGuiIO& io, int key) {
  switch (key) {
    case keys::Tab: case keys::Left: case keys::Right: case keys::Up: case keys::Down:
    case keys::PageUp: case keys::PageDown: case keys::Home: case keys::End: case keys::Insert:
    case keys::Delete: case keys::Backspace: case keys::Enter: case keys::KeypadEnter: case keys::Escape:
      return true;
    default:
      // Letters are edits only as shortcuts (select all, copy, paste, undo ...).
      return key >= keys::A && key <= keys::Z &&
             (down(io, keys::LeftControl) || down(io, keys::RightControl) || down(io, keys::LeftSuper) ||
              down(io, keys::RightSuper));
  }
}

}  // namespace

void InputQueue::key(int key, bool is_down) {
  if (key < 0 || key >= kKeyCount) return;
  events_.push_back({Kind::Key, is_down, key, {}});
}

void InputQueue::mouse_button(int button, bool is_down, ImVec2 pos) {
  if (button < 0 || button >= kButtonCount) return;
  events_.push_back({Kind::Button, is_down, button, pos});
}

void InputQueue::character(unsigned int c) {
  if (c == 0) return;
  events_.push_back({Kind::Char, false, static_cast<int>(c), {}});
}

void InputQueue::wheel(float dx, float dy, ImVec2 pos) {
  if (dx == 0.0f && dy == 0.0f) return;
  events_.push_back({Kind::Wheel, false, 0, pos, ImVec2(dx, dy)});
}

void InputQueue::apply(ImGuiIO& io, bool text_field_active) {
  // What changed in this frame so far.
  bool key_changed[kKeyCount] = {};
  unsigned buttons_changed = 0;
  bool edit_pressed = false;
  bool typed = false;
  bool turned = false;
  // A key other than a modifier, a button or the wheel acted: the modifiers are fixed for it.
  bool acted = false;
  const Event* last_pointer = nullptr;
  size_t taken = 0;
  for (; taken < events_.size(); ++taken) {
    const Event& e = events_[taken];
    if (e.kind == Kind::Key) {
      if (io.KeysDown[e.code] == e.down) continue;  // no change (focus loss already released it)
      if (key_changed[e.code]) break;
      const bool modifier = is_modifier(e.code);
      if (modifier && acted) break;
      const bool edit = e.down && text_field_active && edits_text(io, e.code);
      if (edit && typed) break;
      io.KeysDown[e.code] = e.down;
      key_changed[e.code] = true;
      edit_pressed = edit_pressed || edit;
      acted = acted || !modifier;
    } else if (e.kind == Kind::Button) {
      if (buttons_[e.code] == e.down) continue;
      const unsigned bit = 1u << e.code;
      if ((buttons_changed & bit) != 0 || turned) break;
      // A slow frame can receive a drag's last movement and its release together. Released in
      // that frame, the dragged item lets go before it sees the movement, which is lost: the
      // pointer arrives where it was let go in this frame and the release in the next. ImGui
      // keeps whole points (cut towards zero), so a movement within the last point is no movement.
      if (!e.down && known(e.pos) && known(io.MousePosPrev) &&
          (std::trunc(e.pos.x) != io.MousePosPrev.x || std::trunc(e.pos.y) != io.MousePosPrev.y)) {
        last_pointer = &e;
        break;
      }
      buttons_[e.code] = e.down;
      buttons_changed |= bit;
      last_pointer = &e;
      acted = true;
    } else if (e.kind == Kind::Wheel) {
      if (buttons_changed != 0) break;
      io.MouseWheelH += e.turn.x;
      io.MouseWheel += e.turn.y;
      turned = true;
      last_pointer = &e;
      acted = true;
    } else {
      if (buttons_changed != 0 || (edit_pressed && text_field_active)) break;
      io.AddInputCharacter(static_cast<unsigned int>(e.code));
      typed = true;
    }
  }
  io.KeyCtrl = io.KeysDown[keys::LeftControl] || io.KeysDown[keys::RightControl];
  io.KeyShift = io.KeysDown[keys::LeftShift] || io.KeysDown[keys::RightShift];
  io.KeyAlt = io.KeysDown[keys::LeftAlt] || io.KeysDown[keys::RightAlt];
  io.KeySuper = io.KeysDown[keys::LeftSuper] || io.KeysDown[keys::RightSuper];
  for (int b = 0; b < kButtonCount; ++b) io.MouseDown[b] = buttons_[b];
  // A press, release or turn counts where it happened, not where the pointer is by the time the
  // frame is drawn: a quick click on a button still lands on it.
  if (last_pointer != nullptr) io.MousePos = last_pointer->pos;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace ov_app::ui
