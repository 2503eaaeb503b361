/*
 * Drives and reads an X display for tests: it finds a program's window, fakes mouse and key input
 * through XTest, and grabs pixels. colour_clip_args() builds a video that carries its file and
 * frame number as colours, and read_colour_code() turns two pixels of it back into those numbers.
 * ScreenReader owns a display connection and works relative to the rectangle given to place(),
 * which has to come before code() and grab(). Fake input is synced, so the server has handled it
 * when the call returns.
 */
#include "ov/testing/x_screen.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace ov_testing::x_screen {

namespace {

// The first viewable top-level window wider than 100 pixels, with its attributes.
std::optional<std::pair<Window, XWindowAttributes>> program_window(Display* d) {
  // The server lists children from the bottom of the stack to the top, so the lowest match wins.
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<std::pair<Window, XWindowAttributes>> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 100)
      found = std::pair{children[i], a};
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool window_origin(Display* d, int& x, int& y) {
  const auto w = program_window(d);
  if (!w) return false;
  // A window's position is relative to its parent, here the root, so these are screen coordinates.
  x = w->second.x;
  y = w->second.y;
  return true;
}

// Sends the message a window manager sends for its close button, so the program can run its own
// shutdown. True means the request was sent, not that the window has closed.
bool request_close(Display* d) {
  const auto w = program_window(d);
  if (!w) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w->first;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w->first, False, NoEventMask, &e);
  XSync(d, False);
  return true;
}

bool has_xtest(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &ev, &err, &major, &minor);
}

// The rectangle must lie on the screen, otherwise XGetImage raises an X error. Pixels are read as
// 0xRRGGBB, and alpha keeps the 255 that the buffer was filled with.
std::optional<std::vector<std::uint8_t>> grab_rgba(Display* d, int left, int top, int width, int height) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      o[0] = static_cast<std::uint8_t>((p >> 16) & 255);
      o[1] = static_cast<std::uint8_t>((p >> 8) & 255);
      o[2] = static_cast<std::uint8_t>(p & 255);
    }
  }
  XDestroyImage(img);
  return out;
}

void fake_move(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

void fake_button(Display* d, bool down) {
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XSync(d, False);
}

// Presses only the key that carries the symbol; for a capital letter the caller must hold Shift
// itself.
void fake_key(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
  XSync(d, False);
}

std::string code_text(const std::optional<FrameCode>& code) {
  if (!code) return "no coded frame";
  return "file " + std::to_string(code->file) + " frame " + std::to_string(code->frame);
}

ScreenReader::ScreenReader() : display_(XOpenDisplay(nullptr)) {}

ScreenReader::~ScreenReader() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void ScreenReader::place(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
}

// The corners are fractions of the placed rectangle: at width 200, x0 = 0.25 and x1 = 0.75 start
// 50 pixels in and give w = 100. Each side is at least one pixel, and a failed grab gives zeros of
// the same size.
std::vector<std::uint8_t> ScreenReader::grab(double x0, double y0, double x1, double y1, int& w, int& h) const {
  const int px = left_ + static_cast<int>(x0 * width_), py = top_ + static_cast<int>(y0 * height_);
  w = std::max(1, static_cast<int>((x1 - x0) * width_));
  h = std::max(1, static_cast<int>((y1 - y0) * height_));
  auto pixels = grab_rgba(display_, px, py, w, h);
  if (!pixels) return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0);
  return std::move(*pixels);
}

std::optional<FrameCode> ScreenReader::code() const {
  if (!placed()) return std::nullopt;
  auto rgba = grab_rgba(display_, left_, top_, width_, height_);
  if (!rgba) return std::nullopt;
  return read_code(*rgba, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
}

void ScreenReader::press(int x, int y) {
  fake_move(display_, x, y);
  // Gives the program time to take in the move before the button goes down.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fake_button(display_, true);
}

void ScreenReader::release() { fake_button(display_, false); }

std::vector<std::string> colour_clip_args(int file, int frames, int width, int height,
                                          const std::filesystem::path& out) {
  // The left half shows the frame modulo 64, the right half file * 4 plus the frame's 64s. Frame
  // 70 of file 2 gives 6 and 9. Both must stay below 64, so files go up to 15, and frame numbers
  // repeat after 256.
  const std::string v = "if(lt(X," + std::to_string(width / 2) + "),mod(N,64)," + std::to_string(file * 4) +
                        "+floor(N/64))";
  // Writes the number as three base-4 digits, lowest in red, each times 85: 6 becomes red 170,
  // green 85, blue 0.
  const std::string graph = "format=gbrp,geq=r='mod(" + v + ",4)*85':g='mod(floor((" + v + ")/4),4)*85':b='floor((" +
                            v + ")/16)*85',format=yuv420p";
  return {"-y",     "-v",
          "error",  "-f",
          "lavfi",  "-i",
          "color=c=black:size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=24",
          "-vf",    graph,
          "-frames:v", std::to_string(frames),
          "-c:v",   "libx264",
          "-preset", "ultrafast",
          "-g",     "48",
          out.string()};
}

Seen read_colour_code(unsigned long left, unsigned long right, std::initializer_list<int> files) {
  auto value = [](unsigned long px) {
    // Rounding to the nearest multiple of 85 absorbs the shifts of video coding: 160 still reads
    // as 2.
    auto level = [](unsigned long c) { return static_cast<int>(std::lround(static_cast<double>(c & 0xff) / 85.0)); };
    return level(px >> 16) + 4 * level(px >> 8) + 16 * level(px);
  };
  const int l = value(left), r = value(right);
  Seen s;
  // Two black pixels give file 0 whether or not files lists it, and the frame is not set.
  if (l == 0 && r == 0) {
    s.file = 0;
    return s;
  }
  // Undoes the packing: a right value of 9 is file 2 with one 64, so a left value of 6 makes frame
  // 70. A file that is not listed becomes -1.
  s.file = r / 4;
  if (std::find(files.begin(), files.end(), s.file) == files.end()) {
    s.file = -1;
    return s;
  }
  s.frame = l + 64 * (r % 4);
  return s;
}

// Needs xl <= xr. Both pixels come from one grab, so they belong to the same moment on screen.
std::optional<Seen> read_colour_code_at(Display* d, int xl, int xr, int y, std::initializer_list<int> files) {
  XImage* row = XGetImage(d, DefaultRootWindow(d), xl, y, static_cast<unsigned>(xr - xl + 1), 1, AllPlanes, ZPixmap);
  if (row == nullptr) return std::nullopt;
  Seen s = read_colour_code(XGetPixel(row, 0, 0), XGetPixel(row, xr - xl, 0), files);
  XDestroyImage(row);
  return s;
}

}  // namespace ov_testing::x_screen
