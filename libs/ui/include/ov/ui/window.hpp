#pragma once
// Window glue: one GLFW window with an OpenGL 3.3 core context and its own ImGui context, the
// frame pacing of the desktop program, and the wake-up call for other threads.
//
//     auto win = ov_app::ui::Window::create({.title = "Orvane"});
//     if (!win) return error;
//     while (!(*win)->should_close()) {
//       (*win)->wait_for_next_frame();        // sleeps until input, a wake-up or a redraw request
//       (*win)->begin_frame();
//       ... draw ...
//       (*win)->end_frame(theme::COLOR_BG_PANEL);
//     }
//
// Pacing: the loop sleeps in glfwWaitEventsTimeout. A view that animates calls
// request_redraw(); one waiting for a result calls request_redraw_after(ms). Threads that
// deliver something (project events, a finished sign-in, decoded frames) call wake_ui(), which
// is safe from any thread and does nothing when no window exists.
//
// The ImGui back end's own GLFW callbacks are not installed: ours switch to the context of the
// window the event came from (ImGui 1.86's callbacks use the current context, which breaks a
// second window). Keys, mouse buttons and characters go through each window's InputQueue
// (ov/ui/input_queue.hpp), so a tap shorter than a frame is still seen; while a window's queue
// holds events, the loop draws frames without waiting for input.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

struct GLFWwindow;

namespace ov_app::ui {

struct WindowInput;  // a window's ImGui context and input queue (window.cpp)
class LiveFonts;     // ov/ui/glyphs.hpp

struct WindowOptions {
  std::string title = "Orvane";
  int width = 1360;
  int height = 860;
  int min_width = 960;
  int min_height = 600;
  // Longest sleep without any event; a safety net for a missed wake-up.
  std::chrono::milliseconds idle_timeout{1000};
};

class Window {
 public:
  // Initialises GLFW, opens the window and makes its context current, creates the ImGui
  // context (no .ini file) and initialises the GLFW and OpenGL 3 back ends. An error text when
  // there is no display or no OpenGL 3.3 context.
  static std::expected<std::unique_ptr<Window>, std::string> create(const WindowOptions& options = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GLFWwindow* native() const { return window_; }
  ImGuiContext* imgui() const { return ctx_; }
  // The fonts of this window and of a second window: a new atlas is built off the UI thread
  // when texts bring new letters, and swapped in by begin_frame, before the frame.
  LiveFonts& fonts() const { return *fonts_; }
  bool should_close() const;
  void set_should_close(bool close);

  // Blocks until the next frame is due (see Pacing above).
  void wait_for_next_frame();
  // Makes the context current and starts an ImGui frame.
  void begin_frame();
  // Renders the frame over `clear_color` and presents it.
  void end_frame(ImU32 clear_color);

 private:
  Window() = default;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<WindowInput> input_;
  std::unique_ptr<LiveFonts> fonts_;
  WindowOptions options_;
  bool backends_ready_ = false;
  int settle_frames_ = 2;
  std::chrono::steady_clock::time_point frame_began_{};
};

// A second native window drawn within the main window's frame (the second monitor). Its GL
// context shares the current one's objects, so the main window's textures draw in it; it has
// its own ImGui context, which draws with the main window's font atlas, and input reaches it
// through the same context-switching callbacks as the main window. It never waits for the
// display's refresh, so two windows don't halve the frame rate.
//
//     if (!second) second = SecondWindow::create("Title", 960, 540);
//     if (*second) { (*second)->draw([&] { ... ImGui calls ... }); if ((*second)->close_requested()) ... }
class SecondWindow {
 public:
  // Needs a current GL context (the main window's) to share with, and the main Window alive.
  static std::expected<std::unique_ptr<SecondWindow>, std::string> create(const std::string& title, int width,
                                                                          int height);
  ~SecondWindow();
  SecondWindow(const SecondWindow&) = delete;
  SecondWindow& operator=(const SecondWindow&) = delete;

  // One frame of this window: its context current, an ImGui frame around `contents`, rendered
  // and presented; then the caller's GL and ImGui contexts are current again.
  void draw(const std::function<void()>& contents, ImU32 clear_color);
  // The person clicked the window's close button.
  bool close_requested() const;
  ImGuiContext* imgui() const { return ctx_; }

 private:
  SecondWindow() = default;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<WindowInput> input_;
  bool backends_ready_ = false;
};

// Asks for another frame right after this one (animation, playback).
void request_redraw();
// Asks for a frame within `delay` (a result being waited for).
void request_redraw_after(std::chrono::milliseconds delay);
// Asks for a frame at `at` at the latest (the next picture of a cut that plays).
void request_redraw_at(std::chrono::steady_clock::time_point at);
// How long the main window's last frame took from its start to the end of its swap: the time a
// picture drawn takes to reach the screen. None before the first frame, or with no window.
std::optional<double> last_present_secs();
// Wakes the UI thread's sleep; callable from any thread.
void wake_ui();
// How many wake-ups were asked for since the program started, window or not (tests).
std::uint64_t wakes_asked();

}  // namespace ov_app::ui
