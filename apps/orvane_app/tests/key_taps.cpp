// ov_key_taps: quick key taps (and clicks) on the X display through the XTest extension, as a
// person's keyboard (and mouse) sends them.
//
//   ov_key_taps DISPLAY GAP_MS CHORD...
//
// Waits for a mapped top-level window (up to 30 s) and moves the pointer over its middle (with
// no window manager the keyboard focus follows the pointer). Then each CHORD ("ctrl+z",
// "ctrl+shift+z", "space", "escape", "return", "backspace" or any X key name joined with "+")
// is tapped: its modifiers pressed, its key pressed and released, its modifiers released, every
// event GAP_MS milliseconds after the one before, so a whole tap is shorter than a frame.
// Other words, for sequences a chord can't make (keys rolled over one another):
//   +KEY     press KEY (a name as in a chord), -KEY release it;
//   @MS      wait MS milliseconds (the program draws frames in between);
//   click:X,Y  move the pointer to X,Y inside the window and click the left button there.
//   drag:X1,Y1,X2,Y2  press the left button at X1,Y1, move to X2,Y2 in eight steps 40 ms apart
//              (a frame or more each), and let go there.
//   close    ask the window to close as a window manager's close button does (WM_DELETE_WINDOW).
// Exit status: 0 sent, 2 failure (no display, no XTest, no window, unknown key).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chord {
  std::vector<KeyCode> mods;
  KeyCode key = 0;
  bool click = false;  // a left click at (x, y) instead of a key
  bool close = false;  // the window manager's close request instead of a key
  int x = 0, y = 0;
};

// One word of the command line.
struct Step {
  enum Kind { Tap, Press, Release, Wait, Click, Drag } kind = Tap;
  Chord chord;     // Tap; Press and Release use chord.key
  int amount = 0;  // Wait: milliseconds
  int x = 0, y = 0;
  int to_x = 0, to_y = 0;  // Drag: where it lets go
};

bool parse_chord(Display* d, const std::string& text, Chord& out) {
  if (text == "close") {
    out.close = true;
    return true;
  }
  if (text.rfind("click:", 0) == 0) {
    out.click = true;
    return std::sscanf(text.c_str() + 6, "%d,%d", &out.x, &out.y) == 2;
  }
  size_t at = 0;
  std::vector<std::string> parts;
  while (true) {
    const size_t plus = text.find('+', at);
    parts.push_back(text.substr(at, plus == std::string::npos ? std::string::npos : plus - at));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    KeySym sym = NoSymbol;
    if (p == "ctrl") sym = XK_Control_L;
    else if (p == "shift") sym = XK_Shift_L;
    else if (p == "alt") sym = XK_Alt_L;
    else if (p == "space") sym = XK_space;
    else if (p == "escape") sym = XK_Escape;
    else if (p == "return") sym = XK_Return;
    else if (p == "backspace") sym = XK_BackSpace;
    else sym = XStringToKeysym(p.c_str());
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    if (i + 1 < parts.size()) out.mods.push_back(code);
    else out.key = code;
  }
  return out.key != 0;
}

bool find_window(Display* d, Window& found_window, int& x, int& y, int& w, int& h) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 100) {
      x = a.x;
      y = a.y;
      w = a.width;
      h = a.height;
      found_window = children[i];
      found = true;
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ov_key_taps DISPLAY GAP_MS CHORD...\n");
    return 2;
  }
  Display* d = XOpenDisplay(argv[1]);
  if (d == nullptr) {
    std::fprintf(stderr, "ov_key_taps: cannot open display %s\n", argv[1]);
    return 2;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "ov_key_taps: the display has no XTest extension\n");
    return 2;
  }
  const auto gap = std::chrono::milliseconds(std::atoi(argv[2]));
  std::vector<Step> steps;
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    Step step;
    bool ok = true;
    if (word.size() > 1 && word[0] == '@') {
      step.kind = Step::Wait;
      step.amount = std::atoi(word.c_str() + 1);
    } else if (word.rfind("click:", 0) == 0) {
      step.kind = Step::Click;
      ok = std::sscanf(word.c_str() + 6, "%d,%d", &step.x, &step.y) == 2;
    } else if (word.rfind("drag:", 0) == 0) {
      step.kind = Step::Drag;
      ok = std::sscanf(word.c_str() + 5, "%d,%d,%d,%d", &step.x, &step.y, &step.to_x, &step.to_y) == 4;
    } else if (word.size() > 1 && (word[0] == '+' || word[0] == '-')) {
      step.kind = word[0] == '+' ? Step::Press : Step::Release;
      ok = parse_chord(d, word.substr(1), step.chord) && step.chord.mods.empty();
    } else {
      ok = parse_chord(d, word, step.chord);
    }
    if (!ok) {
      std::fprintf(stderr, "ov_key_taps: cannot read \"%s\"\n", argv[i]);
      return 2;
    }
    steps.push_back(step);
  }
  Window window = 0;
  int x = 0, y = 0, w = 0, h = 0;
  bool found = false;
  for (int i = 0; i < 300 && !(found = find_window(d, window, x, y, w, h)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!found) {
    std::fprintf(stderr, "ov_key_taps: no window on %s\n", argv[1]);
    return 2;
  }
  XTestFakeMotionEvent(d, DefaultScreen(d), x + w / 2, y + h / 2, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the window takes the focus
  auto send = [&](KeyCode code, bool down) {
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(gap);
  };
  for (const Step& step : steps) {
    const Chord& c = step.chord;
    switch (step.kind) {
      case Step::Tap:
        if (c.close) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = window;
          e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          e.xclient.format = 32;
          e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
          e.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, window, False, NoEventMask, &e);
          XSync(d, False);
          break;
        }
        for (KeyCode m : c.mods) send(m, true);
        send(c.key, true);
        send(c.key, false);
        for (auto it = c.mods.rbegin(); it != c.mods.rend(); ++it) send(*it, false);
        break;
      case Step::Press:
      case Step::Release:
        send(c.key, step.kind == Step::Press);
        break;
      case Step::Wait:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.amount));
        break;
      case Step::Drag: {
        auto move_to = [&](int px, int py, int ms) {
          XTestFakeMotionEvent(d, DefaultScreen(d), x + px, y + py, CurrentTime);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        auto button = [&](bool down) {
          XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        move_to(step.x, step.y, 100);  // hovered before the press
        button(true);
        constexpr int kSteps = 8;
        for (int i = 1; i <= kSteps; ++i)
          move_to(step.x + (step.to_x - step.x) * i / kSteps, step.y + (step.to_y - step.y) * i / kSteps, 40);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        button(false);
        break;
      }
      case Step::Click:
        XTestFakeMotionEvent(d, DefaultScreen(d), x + step.x, y + step.y, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // hovered before the press
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
