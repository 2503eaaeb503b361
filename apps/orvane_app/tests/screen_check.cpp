// ov_screen_check: waits until the X display shows a settled picture, saves it as PNG and
// compares it with a reference picture within a tolerance.
//
//   ov_screen_check DISPLAY ACTUAL.png REFERENCE.png [--update] [--timeout-ms N] [--region X,Y,W,H]...
//
// "Settled": a mapped top-level window shows more than one colour (a window that is mapped but
// not drawn yet is black) and three grabs 250 ms apart are identical. A settled picture that
// differs is watched until the time-out, in case the window draws again.
// Tolerance: a pixel differs when one channel differs by more than 40; at most 0.5 % of the
// pixels may differ and the mean channel difference must stay under 1.5. Each --region (in
// pixels) must also pass that rule on its own, so a strip whose whole content is a few hundred
// pixels (a panel's header) can't hide inside the whole screen's allowance. --update writes the
// grab as the new reference instead (after a deliberate change of the screen).
// Exit status: 0 match (or updated), 1 mismatch, 2 failure (no display, no window, bad files).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  bool operator==(const Picture&) const = default;
};

bool has_mapped_window(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 100) found = true;
  }
  if (children) XFree(children);
  return found;
}

bool uniform(const Picture& p) {
  for (size_t i = 4; i < p.rgba.size(); i += 4)
    if (std::memcmp(&p.rgba[i], &p.rgba[0], 3) != 0) return false;
  return true;
}

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The tolerance rule over one area of two pictures of the same size; prints its figures.
bool within_tolerance(const unsigned char* ref, const Picture& now, Area a, const char* what, bool quiet = false) {
  size_t bad = 0;
  double sum = 0.0;
  for (int y = a.y; y < a.y + a.height; ++y) {
    for (int x = a.x; x < a.x + a.width; ++x) {
      const size_t i = static_cast<size_t>(y) * now.width + x;
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        int diff = std::abs(int(ref[i * 4 + c]) - int(now.rgba[i * 4 + c]));
        sum += diff;
        if (diff > worst) worst = diff;
      }
      if (worst > 40) ++bad;
    }
  }
  const size_t pixels = static_cast<size_t>(a.width) * a.height;
  const double bad_fraction = double(bad) / double(pixels);
  const double mean = sum / double(pixels * 3);
  if (!quiet) std::printf("%sdiffering pixels %.4f %%, mean difference %.3f\n", what, bad_fraction * 100.0, mean);
  return bad_fraction <= 0.005 && mean < 1.5;
}

bool grab(Display* d, Picture& out) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, root, &a)) return false;
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  out.width = a.width;
  out.height = a.height;
  out.rgba.resize(static_cast<size_t>(a.width) * a.height * 4);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char* o = &out.rgba[(static_cast<size_t>(y) * a.width + x) * 4];
      o[0] = static_cast<unsigned char>((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      o[1] = static_cast<unsigned char>((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      o[2] = static_cast<unsigned char>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: ov_screen_check DISPLAY ACTUAL.png REFERENCE.png [--update] [--timeout-ms N] "
                 "[--region X,Y,W,H]...\n");
    return 2;
  }
  const std::string display = argv[1], actual = argv[2], reference = argv[3];
  bool update = false;
  long timeout_ms = 30000;
  std::vector<Area> regions;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--update") == 0) update = true;
    else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) timeout_ms = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--region") == 0 && i + 1 < argc) {
      Area a;
      if (std::sscanf(argv[++i], "%d,%d,%d,%d", &a.x, &a.y, &a.width, &a.height) != 4 || a.x < 0 || a.y < 0 ||
          a.width <= 0 || a.height <= 0) {
        std::fprintf(stderr, "bad region %s (X,Y,W,H)\n", argv[i]);
        return 2;
      }
      regions.push_back(a);
    }
  }
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 2;
  }
  // The reference is read first, so that a settled picture that still differs can be watched
  // until the deadline: on a loaded machine a window may rest for a moment on a frame it is
  // about to draw again (new letters reach the fonts a frame after they are first drawn).
  int w = 0, h = 0, n = 0;
  unsigned char* ref = nullptr;
  if (!update) {
    ref = stbi_load(reference.c_str(), &w, &h, &n, 4);
    if (!ref) {
      std::fprintf(stderr, "cannot read reference %s\n", reference.c_str());
      XCloseDisplay(d);
      return 2;
    }
  }
  // Every area the picture must match in: the whole screen, then each region on its own.
  auto matches = [&](const Picture& pic, bool quiet) -> int {
    if (w != pic.width || h != pic.height) {
      if (!quiet) std::fprintf(stderr, "size %dx%d, reference %dx%d\n", pic.width, pic.height, w, h);
      return 1;
    }
    bool ok = within_tolerance(ref, pic, Area{0, 0, w, h}, "", quiet);
    for (const Area& a : regions) {
      if (a.x + a.width > w || a.y + a.height > h) {
        std::fprintf(stderr, "region %d,%d,%d,%d lies outside the %dx%d screen\n", a.x, a.y, a.width, a.height, w, h);
        return 2;
      }
      const std::string what = "region " + std::to_string(a.x) + "," + std::to_string(a.y) + "," +
                               std::to_string(a.width) + "," + std::to_string(a.height) + ": ";
      ok = within_tolerance(ref, pic, a, what.c_str(), quiet) && ok;
    }
    return ok ? 0 : 1;
  };

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  Picture last, now;
  bool settled = false;
  int same = 0;
  int result = 1;
  while (clock::now() < deadline) {
    if (has_mapped_window(d) && grab(d, now) && !uniform(now)) {
      same = (!last.rgba.empty() && now == last) ? same + 1 : 0;
      if (same >= 2) {
        settled = true;
        if (update) break;
        result = matches(now, true);
        if (result != 1) break;
      }
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  XCloseDisplay(d);
  if (!settled) {
    std::fprintf(stderr, "no settled window on %s within %ld ms\n", display.c_str(), timeout_ms);
    if (ref) stbi_image_free(ref);
    return 2;
  }
  if (!stbi_write_png(actual.c_str(), now.width, now.height, 4, now.rgba.data(), now.width * 4)) {
    std::fprintf(stderr, "cannot write %s\n", actual.c_str());
    if (ref) stbi_image_free(ref);
    return 2;
  }
  if (update) {
    if (!stbi_write_png(reference.c_str(), now.width, now.height, 4, now.rgba.data(), now.width * 4)) return 2;
    std::printf("updated %s\n", reference.c_str());
    return 0;
  }
  // Said in full for the picture kept.
  result = matches(now, false);
  stbi_image_free(ref);
  return result;
}
