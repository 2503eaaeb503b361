#pragma once
// What the desktop program's screen tests share under Xvfb: where the program's window stands,
// pixels read off the X screen, a person's mouse and keys sent through the XTest extension, and
// the two kinds of self-describing frames read back from the screen (coded_frames.hpp's blocks,
// and two flat halves whose colours name the file and the frame).
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "ov/testing/coded_frames.hpp"

namespace ov_testing::x_screen {

// The top-left corner on the screen of the first viewable top-level window wider than 100 pixels
// (the program's own under a bare Xvfb); false while there is none.
bool window_origin(Display* d, int& x, int& y);

// Asks the program's window (as window_origin finds it) to close, as a window manager's close
// button does (WM_DELETE_WINDOW); false while there is no such window.
bool request_close(Display* d);

// Whether the display offers the XTest extension.
bool has_xtest(Display* d);

// The screen's pixels in the rectangle as RGBA8 rows (alpha 255); none when X gives no picture.
std::optional<std::vector<std::uint8_t>> grab_rgba(Display* d, int left, int top, int width, int height);

// A person's input, sent through XTest and flushed at once (no pause after it: the tests pace
// their own gestures). Positions are screen pixels.
void fake_move(Display* d, int x, int y);
void fake_button(Display* d, bool down);
void fake_key(Display* d, KeySym sym, bool down);

// "file F frame N", or "no coded frame".
std::string code_text(const std::optional<FrameCode>& code);

// The viewer's picture as the X screen shows it, on a display connection of its own.
class ScreenReader {
 public:
  ScreenReader();
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The picture's rectangle in screen pixels.
  void place(int left, int top, int width, int height);
  bool placed() const { return width_ > 40 && height_ > 40; }

  // The picture, or part of it (fractions of its size), as RGBA rows of w x h (zeros when X gives
  // no picture).
  std::vector<std::uint8_t> grab(double x0, double y0, double x1, double y1, int& w, int& h) const;

  // The coded frame the picture shows, if it reads as one.
  std::optional<FrameCode> code() const;

  // A real click of the left button at a point of the screen, pressed now and released at
  // `release` (a later frame, so that the program sees both).
  void press(int x, int y);
  void release();

 private:
  Display* display_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

// Frames of two flat halves. Frame N of file F: the left half's colour says N mod 64, the right
// half's F * 4 + N / 64; a value v of 0..63 is red mod(v, 4), green mod(v / 4, 4) and blue
// v / 16, each level * 85.
//
// ffmpeg's arguments for `frames` such frames of file `file` at 24 a second, width x height,
// H.264 (ultrafast, a key frame every 48 frames), written to `out`.
std::vector<std::string> colour_clip_args(int file, int frames, int width, int height,
                                          const std::filesystem::path& out);

// What one screen read showed: the file and frame of the viewer's picture (file 0: a dark
// picture; -1: not a picture of `files`).
struct Seen {
  double t = 0;  // seconds since the test's start, set by the reader
  int file = -1;
  int frame = -1;
};

// The file and frame named by the pixels at the middle of the left and the right half.
Seen read_colour_code(unsigned long left, unsigned long right, std::initializer_list<int> files);

// The same read off the screen, from the pixels at (xl, y) and (xr, y); none when X gives no
// picture.
std::optional<Seen> read_colour_code_at(Display* d, int xl, int xr, int y, std::initializer_list<int> files);

}  // namespace ov_testing::x_screen
