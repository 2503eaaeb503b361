#include "ov/ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "ov/ui/glyphs.hpp"
#include "ov/ui/input_queue.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui {

struct WindowInput {
  ImGuiContext* ctx = nullptr;
  InputQueue queue;
  std::optional<ImVec2> pointer;  // where the last motion event put the pointer
};

static_assert(keys::GraveAccent == GLFW_KEY_GRAVE_ACCENT && keys::Semicolon == GLFW_KEY_SEMICOLON &&
              keys::F9 == GLFW_KEY_F9 && keys::F10 == GLFW_KEY_F10 && keys::Space == GLFW_KEY_SPACE && keys::Z == GLFW_KEY_Z && keys::Escape == GLFW_KEY_ESCAPE &&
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
std::optional<double> g_present_secs;  // UI thread only: the main window's last frame, start to swap
std::atomic<bool> g_window_alive{false};  // wake_ui() from any thread

// Windows whose queues the loop checks before it sleeps.
std::vector<WindowInput*> g_inputs;  // UI thread only

WindowInput* input_of(GLFWwindow* w) { return static_cast<WindowInput*>(glfwGetWindowUserPointer(w)); }

// Events go to the ImGui context of the window they came from.
struct ContextSwitch {
  ImGuiContext* saved;
  explicit ContextSwitch(GLFWwindow* w) : saved(ImGui::GetCurrentContext()) {
    if (WindowInput* in = input_of(w); in != nullptr && in->ctx != nullptr) ImGui::SetCurrentContext(in->ctx);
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
void on_cursor_pos(GLFWwindow* w, double x, double y) {
  if (WindowInput* in = input_of(w)) in->pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
}
ImVec2 pointer_of(GLFWwindow* w, WindowInput& in) {
  if (!in.pointer) {  // no motion seen yet: ask where it is
    double x = 0.0, y = 0.0;
    glfwGetCursorPos(w, &x, &y);
    in.pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
  }
  return *in.pointer;
}
void on_mouse_button(GLFWwindow* w, int button, int action, int) {
  WindowInput* in = input_of(w);
  if (in == nullptr || (action != GLFW_PRESS && action != GLFW_RELEASE)) return;
  in->queue.mouse_button(button, action == GLFW_PRESS, pointer_of(w, *in));
}
// The wheel waits its turn behind the clicks queued before it.
void on_scroll(GLFWwindow* w, double x, double y) {
  if (WindowInput* in = input_of(w))
    in->queue.wheel(static_cast<float>(x), static_cast<float>(y), pointer_of(w, *in));
}
void on_key(GLFWwindow* w, int key, int, int action, int) {
  WindowInput* in = input_of(w);
  if (in == nullptr || (action != GLFW_PRESS && action != GLFW_RELEASE)) return;  // repeats: ImGui makes its own
  in->queue.key(key, action == GLFW_PRESS);
}
void on_char(GLFWwindow* w, unsigned int c) {
  if (WindowInput* in = input_of(w)) in->queue.character(c);
}

// Each window's input goes to its own queue and ImGui context.
void install_input_callbacks(GLFWwindow* w, WindowInput* input) {
  glfwSetWindowUserPointer(w, input);
  g_inputs.push_back(input);
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetCursorEnterCallback(w, on_cursor_enter);
  glfwSetCursorPosCallback(w, on_cursor_pos);
  glfwSetMouseButtonCallback(w, on_mouse_button);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
}

void forget_input(GLFWwindow* w, WindowInput* input) {
  if (w != nullptr) glfwSetWindowUserPointer(w, nullptr);
  std::erase(g_inputs, input);
}

bool input_pending() {
  return std::any_of(g_inputs.begin(), g_inputs.end(), [](const WindowInput* in) { return in->queue.pending(); });
}

// The main window's fonts, which the second window shares (UI thread only).
LiveFonts* g_fonts = nullptr;

GLuint gl_texture(ImTextureID id) { return static_cast<GLuint>(reinterpret_cast<uintptr_t>(id)); }

// A font texture holds one channel, the atlas's coverage, which the shader reads as white with
// that coverage for alpha.
void set_font_texture_parameters() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint white_with_coverage[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
}

// Gives `atlas` a one-channel texture of its size, filled with `pixels` (none: left for
// upload_band to fill).
void make_font_texture(ImFontAtlas& atlas, const unsigned char* pixels) {
  GLint last_texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  set_font_texture_parameters();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas.TexWidth, atlas.TexHeight, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex)));
}

// Uploads an atlas that has no texture yet in one go (a quarter of the RGBA copy the back end
// would make), then drops the atlas's own pixels: nothing reads them again, each new set of
// letters comes in a new atlas.
void upload_font_texture(ImFontAtlas& atlas) {
  if (atlas.TexID != nullptr) return;
  if (!atlas.IsBuilt()) {  // a window whose caller never installed the theme: ImGui's own font
    if (atlas.Fonts.Size == 0) atlas.AddFontDefault();
    atlas.Build();
  }
  if (atlas.TexPixelsAlpha8 == nullptr) return;
  make_font_texture(atlas, atlas.TexPixelsAlpha8);
  atlas.ClearTexData();
}

void release_font_texture(ImFontAtlas& atlas) {
  if (atlas.TexID == nullptr) return;
  const GLuint tex = gl_texture(atlas.TexID);
  glDeleteTextures(1, &tex);
  atlas.SetTexID(nullptr);
}

// The OpenGL back end makes its objects on its first frame, and among them a font texture: an
// RGBA copy of the current atlas, which it would build first if it had no pixels. The atlas is
// uploaded by the window instead (upload_font_texture), so the back end makes its objects now,
// over a small stand-in atlas whose texture it drops at once.
void make_renderer_objects() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* ours = io.Fonts;
  ImFontAtlas stand_in;
  stand_in.AddFontDefault();
  io.Fonts = &stand_in;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts = ours;
}

// A finished atlas's texture goes up a band of rows per frame while the old one still draws:
// the software rasteriser takes around a hundred milliseconds for a whole 2048 x 2048 atlas.
constexpr int kUploadRowsPerFrame = 128;
struct Upload {
  const ImFontAtlas* atlas = nullptr;
  int rows = 0;
};
Upload g_upload;  // UI thread only

bool upload_band(ImFontAtlas& atlas) {
  if (atlas.TexPixelsAlpha8 == nullptr) return true;
  if (g_upload.atlas != &atlas) {
    g_upload = Upload{&atlas, 0};
    make_font_texture(atlas, nullptr);
  }
  const int rows = std::min(kUploadRowsPerFrame, atlas.TexHeight - g_upload.rows);
  GLint last_texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  glBindTexture(GL_TEXTURE_2D, gl_texture(atlas.TexID));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, g_upload.rows, atlas.TexWidth, rows, GL_RED, GL_UNSIGNED_BYTE,
                  atlas.TexPixelsAlpha8 + static_cast<size_t>(g_upload.rows) * atlas.TexWidth);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
  g_upload.rows += rows;
  request_redraw();  // the next band, or the swap, in the next frame
  if (g_upload.rows < atlas.TexHeight) return false;
  atlas.ClearTexData();
  g_upload = Upload{};
  return true;
}

// Between frames: an atlas the font worker finished replaces the one in use, in both windows,
// once its texture is up.
void swap_fonts(LiveFonts& fonts) {
  if (auto old = fonts.between_frames(upload_band)) {
    release_font_texture(*old);
    request_redraw();  // text widths changed: lay out once more
  }
  upload_font_texture(*fonts.atlas());  // the first atlas, at start: all at once
}

// Hands this frame's share of the queued input to the current context, after the GLFW back
// end's NewFrame (which sets the pointer and the buttons from the live state) and before
// ImGui::NewFrame.
void apply_input(WindowInput& input) { input.queue.apply(ImGui::GetIO()); }

}  // namespace

void request_redraw() { g_pacing.redraw = true; }

void request_redraw_after(std::chrono::milliseconds delay) { request_redraw_at(Clock::now() + delay); }

void request_redraw_at(Clock::time_point at) {
  if (!g_pacing.deadline || at < *g_pacing.deadline) g_pacing.deadline = at;
}

std::optional<double> last_present_secs() { return g_present_secs; }

namespace {
std::atomic<std::uint64_t> g_wakes{0};
}  // namespace

void wake_ui() {
  g_wakes.fetch_add(1, std::memory_order_relaxed);
  if (g_window_alive.load()) glfwPostEmptyEvent();
}

std::uint64_t wakes_asked() { return g_wakes.load(std::memory_order_relaxed); }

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
  // The atlas is the fonts' own, so that a new one can be swapped in between frames.
  win->fonts_ = std::make_unique<LiveFonts>(wake_ui);
  win->ctx_ = ImGui::CreateContext(win->fonts_->atlas());
  win->fonts_->attach(win->ctx_);
  ImGui::SetCurrentContext(win->ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window's layout is kept between runs
  io.LogFilename = nullptr;
  win->input_ = std::make_unique<WindowInput>();
  win->input_->ctx = win->ctx_;
  if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 150")) {
    return std::unexpected(std::string("could not start the user-interface back end"));
  }
  make_renderer_objects();
  win->backends_ready_ = true;
  install_input_callbacks(w, win->input_.get());
  g_fonts = win->fonts_.get();
  g_window_alive.store(true);
  return win;
}

Window::~Window() {
  g_window_alive.store(false);
  g_present_secs.reset();
  if (input_) forget_input(window_, input_.get());
  if (window_ != nullptr) glfwMakeContextCurrent(window_);
  if (ctx_ != nullptr) {
    ImGui::SetCurrentContext(ctx_);
    if (backends_ready_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    if (g_fonts == fonts_.get()) g_fonts = nullptr;
    if (fonts_) {
      release_font_texture(*fonts_->atlas());
      fonts_.reset();  // its worker ends before the context it may count allocations in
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
  if (p.redraw || settle_frames_ > 0 || input_pending()) {
    if (settle_frames_ > 0) --settle_frames_;
    // Queued input is handed over frame by frame; the frame after the last of it shows its effect.
    if (input_pending()) settle_frames_ = 1;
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
  // press): draw one more frame after anything woke us. A frame asked for a time (the next
  // picture of a cut that plays) needs none: drawing it twice would double what playing costs.
  const bool timed = p.deadline && Clock::now() >= *p.deadline && !input_pending();
  settle_frames_ = timed ? 0 : 1;
}

void Window::begin_frame() {
  frame_began_ = Clock::now();
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(ctx_);
  // Before either window's frame: the second window draws inside this one's.
  swap_fonts(*fonts_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  apply_input(*input_);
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
  g_present_secs = std::chrono::duration<double>(Clock::now() - frame_began_).count();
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
  if (share == nullptr || g_fonts == nullptr) return std::unexpected(std::string("no window to share pictures with"));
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
  // An ImGui context of its own, drawing with the main window's atlas and texture, in the
  // desktop's look.
  win->ctx_ = ImGui::CreateContext(g_fonts->atlas());
  g_fonts->attach(win->ctx_);
  ScopedContexts scope(w, win->ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  theme::apply_modern_cinema_theme();
  glfwSwapInterval(0);  // the main window paces the loop
  win->input_ = std::make_unique<WindowInput>();
  win->input_->ctx = win->ctx_;
  if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 150"))
    return std::unexpected(std::string("could not start the second window's user-interface back end"));
  make_renderer_objects();
  win->backends_ready_ = true;
  install_input_callbacks(w, win->input_.get());
  return win;
}

SecondWindow::~SecondWindow() {
  if (window_ == nullptr) return;
  if (input_) forget_input(window_, input_.get());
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
    ImGui::SetCurrentContext(ctx_);
    if (g_fonts != nullptr) g_fonts->detach(ctx_);
    ImGui::DestroyContext(ctx_);  // makes no context current when it was current
    if (saved != ctx_) ImGui::SetCurrentContext(saved);
  }
  glfwDestroyWindow(window_);
}

void SecondWindow::draw(const std::function<void()>& contents, ImU32 clear_color) {
  ScopedContexts scope(window_, ctx_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  apply_input(*input_);
  ImGui::NewFrame();
  if (contents) contents();
  render_and_present(window_, clear_color);
}

bool SecondWindow::close_requested() const { return glfwWindowShouldClose(window_) != 0; }

}  // namespace ov_app::ui
