#pragma once
// Driving views in tests without a window: an ImGui context of its own with a display size and
// a built font atlas (the theme's fonts, built once per process and shared), frames begun and
// rendered with no renderer, synthetic mouse and keyboard input, items' rectangles recorded by
// name, and whatever the view returned.
//
// A view is any callable drawn once per frame; what it returns each frame is collected:
//
//     ov_app::ui_test::Driver ui;                       // 1360 x 860, theme applied
//     float v = 0.0f;
//     auto draw = [&] { return ov_app::theme::pro_slider("Intensity", v, 0.0f, 1.0f); };
//     ui.frame(draw);                                   // lays out, records rectangles
//     auto changed = ui.click("Intensity", draw);       // hover, press, release: 3 frames
//     ui.drag("Intensity", {0.0f, 0.5f}, {1.0f, 0.5f}, draw);   // fractions of the item
//
// Views that return action lists (std::vector<Action>) get the actions of all frames of a
// gesture concatenated; other results come back as one entry per frame; void views return void.
//
// By default each frame draws inside one undecorated window covering the display ("##driver"),
// so views can lay out as they do inside a panel. `Options::host_window = false` leaves window
// management to the view.
//
// Keys are GLFW key codes (ov/ui/keys.hpp), as in the real program. A click fires on release,
// as in ImGui: three frames. Text goes to the focused field: click it first, then type().
//
// What the frame painted as text is read back from its draw data (texts(), find_text()), so a
// test sees the text a person sees, not only the string a view was given.
//
// Keys, mouse buttons and characters reach ImGui through the same input queue the real window
// uses (ov/ui/input_queue.hpp). The gestures above change the input once per frame; tap_key()
// and quick_double_click_at() feed a whole gesture before one frame, as a person's quick input
// arrives while the program is busy, and then draw until the queue has handed it all over.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <imgui.h>

#include "ov/ui/input_queue.hpp"
#include "ov/ui/item_rects.hpp"

namespace ov_app::ui {
class LiveFonts;  // ov/ui/glyphs.hpp
}  // namespace ov_app::ui

namespace ov_app::ui_test {

struct Options {
  ImVec2 display_size{1360.0f, 860.0f};
  bool apply_theme = true;   // the desktop's style and fonts (else ImGui's defaults)
  // Draw with these fonts' atlas, swapped between frames as the window does, instead of the
  // process's shared one (which never changes). They must outlive the driver.
  ui::LiveFonts* fonts = nullptr;
  bool host_window = true;   // draw each frame inside a full-display window
  float delta_time = 1.0f / 60.0f;
};

// A run of text as a frame painted it: glyphs along one line in one font, size and colour, in
// drawing order, with the blanks between them, and the rectangle the glyphs cover.
struct PaintedText {
  std::string text;
  ImVec2 min;
  ImVec2 max;
  ImU32 color = 0;
};

namespace detail {
template <class T>
concept Appendable = requires(T t, T u) {
  t.insert(t.end(), u.begin(), u.end());
  typename T::value_type;
};
}  // namespace detail

class Driver {
 public:
  explicit Driver(Options options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  ImGuiContext* context() const { return ctx_; }
  ImGuiIO& io();

  // ---- Frames ----
  // One frame: applies the pending input, NewFrame, draw(), Render. Returns draw()'s result.
  template <class F>
  auto frame(F&& draw) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    begin_frame();
    if constexpr (std::is_void_v<R>) {
      draw();
      end_frame();
    } else {
      R result = draw();
      end_frame();
      return result;
    }
  }
  // n frames without new input (lets hover and layout settle); results as for gestures.
  template <class F>
  auto frames(int n, F&& draw) {
    return gesture(n, [](int) {}, draw);
  }

  // ---- Finding items (from the last frame drawn) ----
  std::optional<ui::ItemRect> find(std::string_view name, size_t nth = 0) const;
  // Throws std::out_of_range with the names that were recorded when `name` was not.
  ui::ItemRect item(std::string_view name, size_t nth = 0) const;
  const ui::ItemRecorder& recorded() const { return recorder_; }
  // The draw data of the last frame (vertices, colours, clip rectangles).
  ImDrawData* draw_data() const;

  // ---- Reading painted text (from the last frame drawn) ----
  // Every run of text the last frame painted, read back from its glyphs, in drawing order. A
  // glyph cut by a clip rectangle is not read; blanks are counted from the gaps between glyphs.
  std::vector<PaintedText> texts() const;
  // The first painted run that holds `text`, as a rectangle named by the whole run.
  std::optional<ui::ItemRect> find_text(std::string_view text) const;

  // ---- Mouse ----
  void move_mouse(ImVec2 pos);  // takes effect in the next frame
  ImVec2 mouse() const { return mouse_; }

  // Hover, press, release at `pos`: three frames.
  template <class F>
  auto click_at(ImVec2 pos, F&& draw, int button = 0) {
    return gesture(3, [this, pos, button](int i) {
      mouse_ = pos;
      buttons_[button] = (i == 1);
    }, draw);
  }
  // Click on the centre of the recorded item (the item must have been drawn in a frame before).
  template <class F>
  auto click(std::string_view name, F&& draw, size_t nth = 0) {
    return click_at(item(name, nth).center(), draw);
  }
  // Two quick clicks (the second within ImGui's double-click time): six frames.
  template <class F>
  auto double_click(std::string_view name, F&& draw, size_t nth = 0) {
    ImVec2 pos = item(name, nth).center();
    return gesture(6, [this, pos](int i) {
      mouse_ = pos;
      buttons_[0] = (i == 1 || i == 4);
    }, draw);
  }
  // Press at `from`, move to `to` in `steps` frames, release there. Positions are fractions of
  // the named item's rectangle (0,0 top left; 1,1 bottom right; outside values are allowed).
  template <class F>
  auto drag(std::string_view name, ImVec2 from, ImVec2 to, F&& draw, int steps = 4, size_t nth = 0) {
    ui::ItemRect r = item(name, nth);
    auto at = [&r](ImVec2 f) { return ImVec2(r.min.x + f.x * r.width(), r.min.y + f.y * r.height()); };
    return drag_between(at(from), at(to), draw, steps);
  }
  // The same with display positions.
  template <class F>
  auto drag_between(ImVec2 from, ImVec2 to, F&& draw, int steps = 4) {
    // frame 0 hover, 1 press, 2..steps+1 move, steps+2 release
    return gesture(steps + 3, [this, from, to, steps](int i) {
      if (i <= 1) {
        mouse_ = from;
      } else if (i <= steps + 1) {
        float t = static_cast<float>(i - 1) / static_cast<float>(steps);
        mouse_ = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      } else {
        mouse_ = to;
      }
      buttons_[0] = (i >= 1 && i <= steps + 1);
    }, draw);
  }
  // Mouse wheel (positive y scrolls up) over the current position, one frame; through the input
  // queue, after any click fed before it.
  template <class F>
  auto scroll(float wheel_y, F&& draw, float wheel_x = 0.0f) {
    return gesture(1, [this, wheel_y, wheel_x](int) {
      wheel_ = ImVec2(wheel_x, wheel_y);
    }, draw);
  }

  // ---- Keyboard ----
  struct Mods {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
  };
  // Modifiers held from the next frame on, through the gestures that follow, until changed.
  void hold_mods(Mods mods) { mods_ = mods; }
  // Key down in one frame, up in the next (GLFW key code); then frames until the queue has
  // handed all of it to ImGui, since modifiers let go after the key wait for a frame of their
  // own and would otherwise come first in the next gesture.
  template <class F>
  auto press_key(int key, F&& draw, Mods mods = {}) {
    int i = 0;
    auto more = [this, &i, key, mods] {
      if (i >= 2) return queue_.pending();
      set_key(key, i == 0);
      mods_ = i == 0 ? mods : Mods{};
      ++i;
      return true;
    };
    return gesture_while(more, draw);
  }
  // Characters to the focused text field, one frame.
  template <class F>
  auto type(std::string_view utf8, F&& draw) {
    std::string text(utf8);
    return gesture(1, [this, text](int) { pending_text_ = text; }, draw);
  }
  // The modifiers' presses, the key's press and release, then the modifiers' releases, all
  // before one frame; then frames until all of it was handed to ImGui (at least one frame).
  template <class F>
  auto tap_key(int key, F&& draw, Mods mods = {}) {
    push_tap(key, mods);
    return until_input_handled(draw);
  }
  // Press, release, press, release at `pos` before one frame; then frames as for tap_key.
  template <class F>
  auto quick_double_click_at(ImVec2 pos, F&& draw, int button = 0) {
    mouse_ = pos;
    for (int i = 0; i < 4; ++i) queue_.mouse_button(button, i % 2 == 0, pos);
    return until_input_handled(draw);
  }

  // Input fed but not yet handed to ImGui.
  bool input_pending() const { return queue_.pending(); }
  // The queue itself, for raw event sequences; they reach ImGui from the next frame on.
  ui::InputQueue& queue() { return queue_; }

 private:
  void begin_frame();
  void end_frame();
  void set_key(int key, bool down);
  void push_tap(int key, Mods mods);
  void push_input_changes();

  template <class F>
  auto until_input_handled(F& draw) {
    int n = 0;
    // Frames are drawn one by one, so the count is only known at the end: run them through a
    // gesture whose length grows while input is pending.
    auto more = [this, &n] { return n++ == 0 || queue_.pending(); };
    return gesture_while(more, draw);
  }
  template <class More, class F>
  auto gesture_while(More&& more, F& draw) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      while (more()) frame(draw);
    } else if constexpr (detail::Appendable<R>) {
      R all{};
      while (more()) {
        R one = frame(draw);
        all.insert(all.end(), one.begin(), one.end());
      }
      return all;
    } else {
      std::vector<R> all;
      while (more()) all.push_back(frame(draw));
      return all;
    }
  }

  template <class Setup, class F>
  auto gesture(int n, Setup&& setup, F& draw) {
    int i = 0;
    auto more = [&] {
      if (i >= n) return false;
      setup(i++);
      return true;
    };
    return gesture_while(more, draw);
  }

  Options options_;
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ctx_ = nullptr;
  ui::ItemRecorder recorder_;
  ui::ItemRecorder* previous_recorder_ = nullptr;
  ImVec2 mouse_{-1.0e6f, -1.0e6f};
  bool buttons_[5] = {};
  ImVec2 wheel_{0.0f, 0.0f};
  Mods mods_{};
  std::string pending_text_;
  std::vector<int> keys_down_;
  // What the queue was last told is down.
  ui::InputQueue queue_;
  std::vector<int> keys_sent_;
  Mods mods_sent_{};
  bool buttons_sent_[5] = {};
  bool in_frame_ = false;
};

// True when any of `results` (one per frame) is true: for gestures on widgets returning bool.
inline bool any(const std::vector<bool>& results) {
  for (bool b : results)
    if (b) return true;
  return false;
}

}  // namespace ov_app::ui_test
