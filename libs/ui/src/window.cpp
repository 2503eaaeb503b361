#include "ov/ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui {

static_assert(keys::Space == GLFW_KEY_SPACE && keys::Z == GLFW_KEY_Z && keys::Escape == GLFW_KEY_ESCAPE &&
              keys::Right == GLFW_KEY_RIGHT && keys::KeypadEnter == GLFW_KEY_KP_ENTER &&
              keys::LeftShift == GLFW_KEY_LEFT_SHIFT && keys::RightSuper == GLFW_KEY_RIGHT_SUPER);

namespace {

using Clock = std::chrono::steady_clock;

// Pacing requests of the UI thread; the window reads them when it waits.
struct Pacing {
  bool redraw = false;
  std::optional<Clock::time_point> deadline;
};
Pacing g_pacing;                       // UI thread only
std::atomic<bool> g_window_alive{false};  // wake_ui() from any thread

// Events go to the ImGui context of the window they came from.
struct ContextSwitch {
  ImGuiContext* saved;
  explicit ContextSwitch(GLFWwindow* w) : saved(ImGui::GetCurrentContext()) {
    if (auto* ctx = static_cast<ImGuiContext*>(glfwGetWindowUserPointer(w))) ImGui::SetCurrentContext(ctx);
  }
  ~ContextSwitch() { ImGui::SetCurrentContext(saved); }
};

void on_focus(GLFWwindow* w, int focused) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_WindowFocusCallback(w, focused);
}
void on_cursor_enter(GLFWwindow* w, int entered) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_CursorEnterCallback(w, entered);
}
void on_mouse_button(GLFWwindow* w, int button, int action, int mods) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
}
void on_scroll(GLFWwindow* w, double x, double y) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_ScrollCallback(w, x, y);
}
void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
}
void on_char(GLFWwindow* w, unsigned int c) {
  ContextSwitch s(w);
  ImGui_ImplGlfw_CharCallback(w, c);
}

// Each window's input goes to the ImGui context stored as its user pointer.
void install_input_callbacks(GLFWwindow* w) {
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetCursorEnterCallback(w, on_cursor_enter);
  glfwSetMouseButtonCallback(w, on_mouse_button);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
}

}  // namespace

void request_redraw() { g_pacing.redraw = true; }

void request_redraw_after(std::chrono::milliseconds delay) {
  auto at = Clock::now() + delay;
  if (!g_pacing.deadline || at < *g_pacing.deadline) g_pacing.deadline = at;
}

void wake_ui() {
  if (g_window_alive.load()) glfwPostEmptyEvent();
}

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowOptions& options) {
  glfwSetErrorCallback(nullptr);
  if (!glfwInit()) {
    const char* why = nullptr;
    glfwGetError(&why);
    return std::unexpected(std::string("could not start the window system: ") + (why ? why : "no display"));
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (w == nullptr) {
    const char* why = nullptr;
    glfwGetError(&why);
    std::string text = std::string("could not open the window: ") + (why ? why : "unknown reason");
    glfwTerminate();
    return std::unexpected(text);
  }
  glfwSetWindowSizeLimits(w, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(w);
  glfwSwapInterval(1);

  std::unique_ptr<Window> win(new Window());
  win->window_ = w;
  win->options_ = options;
  win->ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(win->ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window's layout is kept between runs
  io.LogFilename = nullptr;
  glfwSetWindowUserPointer(w, win->ctx_);
  if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 150")) {
    return std::unexpected(std::string("could not start the user-interface back end"));
  }
  win->backends_ready_ = true;
  install_input_callbacks(w);
  g_window_alive.store(true);
  return win;
}

Window::~Window() {
  g_window_alive.store(false);
  if (window_ != nullptr) glfwMakeContextCurrent(window_);
  if (ctx_ != nullptr) {
    ImGui::SetCurrentContext(ctx_);
    if (backends_ready_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(ctx_);
  }
  if (window_ != nullptr) glfwDestroyWindow(window_);
  glfwTerminate();
}

bool Window::should_close() const { return glfwWindowShouldClose(window_) != 0; }

void Window::set_should_close(bool close) { glfwSetWindowShouldClose(window_, close ? GLFW_TRUE : GLFW_FALSE); }

void Window::wait_for_next_frame() {
  Pacing p = g_pacing;
  g_pacing = Pacing{};
  if (p.redraw || settle_frames_ > 0) {
    if (settle_frames_ > 0) --settle_frames_;
    glfwPollEvents();
    return;
  }
  double timeout = std::chrono::duration<double>(options_.idle_timeout).count();
  if (p.deadline) {
    double until = std::chrono::duration<double>(*p.deadline - Clock::now()).count();
    timeout = std::clamp(until, 0.0, timeout);
  }
  glfwWaitEventsTimeout(timeout);
  // ImGui shows the effect of some input a frame late (hover after a move, release after a
  // press): draw one more frame after anything woke us.
  settle_frames_ = 1;
}

void Window::begin_frame() {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(ctx_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

// Both windows end a frame alike: the current context's draw data over a cleared framebuffer.
static void render_and_present(GLFWwindow* window, ImU32 clear_color) {
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  glViewport(0, 0, w, h);
  ImVec4 c = ImGui::ColorConvertU32ToFloat4(clear_color);
  glClearColor(c.x, c.y, c.z, c.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void Window::end_frame(ImU32 clear_color) {
  render_and_present(window_, clear_color);
}

// ---- Second window ----

namespace {

// Makes a window's GL and ImGui contexts current for a scope, then puts back the caller's.
struct ScopedContexts {
  GLFWwindow* saved_gl;
  ImGuiContext* saved_ui;
  ScopedContexts(GLFWwindow* w, ImGuiContext* ctx) : saved_gl(glfwGetCurrentContext()), saved_ui(ImGui::GetCurrentContext()) {
    glfwMakeContextCurrent(w);
    if (ctx != nullptr) ImGui::SetCurrentContext(ctx);
  }
  ~ScopedContexts() {
    glfwMakeContextCurrent(saved_gl);
    ImGui::SetCurrentContext(saved_ui);
  }
};

}  // namespace

std::expected<std::unique_ptr<SecondWindow>, std::string> SecondWindow::create(const std::string& title, int width,
                                                                               int height) {
  GLFWwindow* share = glfwGetCurrentContext();
  if (share == nullptr) return std::unexpected(std::string("no window to share pictures with"));
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(width, height, title.c_str(), nullptr, share);
  if (w == nullptr) {
    const char* why = nullptr;
    glfwGetError(&why);
    return std::unexpected(std::string("could not open the second window: ") + (why ? why : "unknown reason"));
  }
  std::unique_ptr<SecondWindow> win(new SecondWindow());
  win->window_ = w;
  // An ImGui context of its own, with its own font atlas, in the desktop's look.
  win->ctx_ = ImGui::CreateContext();
  ScopedContexts scope(w, win->ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  theme::apply_modern_cinema_theme();
  glfwSwapInterval(0);  // the main window paces the loop
  glfwSetWindowUserPointer(w, win->ctx_);
  if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 150"))
    return std::unexpected(std::string("could not start the second window's user-interface back end"));
  win->backends_ready_ = true;
  install_input_callbacks(w);
  return win;
}

SecondWindow::~SecondWindow() {
  if (window_ == nullptr) return;
  {
    ScopedContexts scope(window_, ctx_);
    if (ctx_ != nullptr) {
      if (backends_ready_) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
      }
    }
  }
  if (ctx_ != nullptr) {
    ImGuiContext* saved = ImGui::GetCurrentContext();
    ImGui::DestroyContext(ctx_);  // makes no context current when it was current
    if (saved != ctx_) ImGui::SetCurrentContext(saved);
  }
  glfwDestroyWindow(window_);
}

void SecondWindow::draw(const std::function<void()>& contents, ImU32 clear_color) {
  ScopedContexts scope(window_, ctx_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  if (contents) contents();
  render_and_present(window_, clear_color);
}

bool SecondWindow::close_requested() const { return glfwWindowShouldClose(window_) != 0; }

}  // namespace ov_app::ui
