// The Bin tab of a project whose agents made 1,000 pictures of 1024 x 1024 (PNG), as the
// desktop draws it: a real window (under a private Xvfb when no display is set), OpenGL
// textures, the program's thumbnail loader. Prints, each beside its goal: the Bin tab's first
// frame, the worst frame while the thumbnails in view arrive, the worst frame while the grid
// scrolls from end to end and back a row a frame, and the thumbnails' memory, at most, over
// the run, which ends by browsing the whole bin a screen at a time, each screen waiting for
// its pictures.
//
//   ov_bench_bin [--pictures DIR] [--bound-mb N] [--no-browse]
//
// The pictures are made once and kept (default: $TMPDIR/orvane_bench_bin, 1000 PNG files).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ov/app/bin_view.hpp"
#include "ov/app/workers.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/image.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "../common/memory.hpp"
#include "../common/window.hpp"
#include "../common/xvfb.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ov_app::canvas_view::ThumbnailLoader;
using ov_core::model::MediaItem;
using ov_core::model::MediaKind;

namespace {

constexpr int kPictures = 1000;
constexpr uint32_t kSide = 1024;

std::string picture_name(int i) { return fmt::format("gen_{:04}.png", i); }

// A generated picture: soft gradients that differ from one picture to the next, with some
// grain, so that it compresses and decodes like a rendered image rather than a flat fill.
std::vector<uint8_t> make_picture(int index) {
  std::vector<uint8_t> px(size_t{kSide} * kSide * 4);
  uint32_t state = 2463534242u + static_cast<uint32_t>(index) * 7919u;
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      const int grain = static_cast<int>(state & 15) - 8;
      uint8_t* p = &px[(size_t{y} * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>((x + index * 37) % 256) + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>((y * 3 / 4 + index * 11) % 256) + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(((x + y) / 8 + index) % 256) + grain, 0, 255));
      p[3] = 255;
    }
  return px;
}

// Makes the pictures that are missing, on a few threads.
bool ensure_pictures(const fs::path& dir) {
  fs::create_directories(dir / "media");
  std::vector<int> missing;
  for (int i = 0; i < kPictures; ++i)
    if (!fs::exists(dir / "media" / picture_name(i))) missing.push_back(i);
  if (missing.empty()) return true;
  std::printf("making %zu pictures of %ux%u in %s ...\n", missing.size(), kSide, kSide, dir.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t k = next++; k < missing.size(); k = next++) {
        const int i = missing[k];
        const fs::path final_path = dir / "media" / picture_name(i);
        const fs::path part = final_path.string() + ".part.png";
        auto px = make_picture(i);
        if (!ov_engine::image::save_rgba8(part, kSide, kSide, px)) ok = false;
        else fs::rename(part, final_path);
      }
    });
  for (auto& t : threads) t.join();
  std::printf("made in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  return ok;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

ImGuiWindow* grid_window() {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("##bin_grid") != std::string_view::npos) return w;
  return nullptr;
}

// One frame's time, and the part of it the bin view itself took (the rest is ImGui's frame,
// rendering and presenting).
struct FrameTime {
  double total = 0;
  double bin = 0;
};

struct Worst {
  double max = 0;
  double max_bin = 0;  // the bin view's part of the worst frame
  double worst_bin = 0;
  size_t frames = 0;
  size_t over = 0;  // frames over the goal
  std::vector<double> all;
  void add(FrameTime t, double goal) {
    if (t.total > max) max = t.total, max_bin = t.bin;
    worst_bin = std::max(worst_bin, t.bin);
    ++frames;
    over += t.total > goal ? 1 : 0;
    all.push_back(t.total);
  }
  double median() const {
    std::vector<double> v = all;
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path pictures;
  uint64_t bound_mb = ThumbnailLoader::kDefaultMemoryBound >> 20;
  bool browse = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pictures" && i + 1 < argc) pictures = argv[++i];
    else if (a == "--bound-mb" && i + 1 < argc) bound_mb = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--no-browse") browse = false;
    else {
      std::fprintf(stderr, "usage: ov_bench_bin [--pictures DIR] [--bound-mb N] [--no-browse]\n");
      return 2;
    }
  }
  if (pictures.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    pictures = fs::path(tmp && *tmp ? tmp : "/tmp") / "orvane_bench_bin";
  }
  if (!ensure_pictures(pictures)) {
    std::fprintf(stderr, "could not write the pictures\n");
    return 1;
  }
  std::vector<MediaItem> media;
  for (int i = kPictures - 1; i >= 0; --i) {  // newest first
    MediaItem m;
    m.id = ov_core::ids::MediaId::new_id();
    m.rel_path = "media/" + picture_name(i);
    m.kind = MediaKind::Image;
    m.unseen = i % 3 == 0;
    m.created_by = ov_core::model::Actor::agent("painter");
    media.push_back(std::move(m));
  }

  ov_core::sys::ignore_sigpipe();
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;
  auto win = ov_bench::open_window("Orvane bin bench");
  if (!win) return 1;

  FrameTime first_frame;
  Worst arriving, scrolling, browsing, held_scrolling;
  size_t arrived_in_view = 0;
  double arrive_ms = 0, browse_s = 0;
  uint64_t peak_memory = 0;
  size_t resident_at_end = 0;
  {
    ov_app::ui::GlTextureStore textures;
    ThumbnailLoader loader(ov_app::canvas_view::decode_thumbnail, ov_app::ui::wake_ui, bound_mb << 20);
    ov_app::WorkerThreads workers;
    std::optional<std::string> status;
    ov_app::BinState state;
    const ov_app::bin_view::BinEnv env{textures, loader, nullptr, workers, status};
    bool show_bin = false;
    std::optional<float> scroll_to;

    // One frame of the lower panel (1360 x 340 at the window's foot), the bin in it once shown.
    auto frame = [&] {
      const auto t0 = Clock::now();
      win->begin_frame();
      if (scroll_to)
        if (ImGuiWindow* g = grid_window()) ImGui::SetScrollY(g, *scroll_to);
      ImGui::SetNextWindowPos(ImVec2(0, 520));
      ImGui::SetNextWindowSize(ImVec2(1360, 340));
      ImGui::Begin("##lower", nullptr, ImGuiWindowFlags_NoDecoration);
      const auto b0 = Clock::now();
      if (show_bin) ov_app::bin_view::draw_bin_view(ImVec2(1360, 340), env, state, pictures, media);
      else ImGui::TextUnformatted("Timeline");
      const auto b1 = Clock::now();
      // What the frame holds once its thumbnails are collected.
      peak_memory = std::max(peak_memory, loader.memory_bytes());
      ImGui::End();
      win->end_frame(ov_app::theme::COLOR_BG_PANEL);
      return FrameTime{ms(Clock::now() - t0), ms(b1 - b0)};
    };
    auto in_flight_any = [&](size_t from, size_t to) {
      for (size_t i = from; i < std::min(to, media.size()); ++i)
        if (loader.in_flight(ov_app::bin_view::thumbnail_name(media[i]))) return true;
      return false;
    };
    auto held = [&](size_t from, size_t to) {
      size_t n = 0;
      for (size_t i = from; i < std::min(to, media.size()); ++i)
        n += loader.find(ov_app::bin_view::thumbnail_name(media[i])) ? 1 : 0;
      return n;
    };

    for (int i = 0; i < 30; ++i) frame();  // the program before the tab is clicked
    show_bin = true;
    first_frame = frame();

    // The first screen's pictures arrive (at most 3 rows of 7 are in view).
    const auto arrive_start = Clock::now();
    while (in_flight_any(0, 21)) arriving.add(frame(), 33.0);
    arriving.add(frame(), 33.0);
    arrive_ms = ms(Clock::now() - arrive_start);
    arrived_in_view = held(0, 21);

    ImGuiWindow* grid = grid_window();
    const float max_scroll = grid ? grid->ScrollMax.y : 0.0f;
    const float row = 157.0f;
    for (float y = 0; y <= max_scroll + row; y += row) {
      scroll_to = std::min(y, max_scroll);
      scrolling.add(frame(), 33.0);
    }
    for (float y = max_scroll; y >= -row; y -= row) {
      scroll_to = std::max(y, 0.0f);
      scrolling.add(frame(), 33.0);
    }

    if (browse) {
      const auto start = Clock::now();
      const float page = grid ? grid->InnerRect.GetHeight() : 200.0f;
      for (float y = 0; y <= max_scroll + page; y += page) {
        scroll_to = std::min(y, max_scroll);
        browsing.add(frame(), 33.0);
        loader.wait_idle();
        browsing.add(frame(), 33.0);
        while (loader.memory_bytes() > 0 && in_flight_any(0, media.size())) browsing.add(frame(), 33.0);
      }
      browse_s = std::chrono::duration<double>(Clock::now() - start).count();
      // The same scroll again: with every picture held (when the bound allows it), the frames
      // without any decoding beside them.
      for (float y = 0; y <= max_scroll + row; y += row) {
        scroll_to = std::min(y, max_scroll);
        held_scrolling.add(frame(), 33.0);
      }
    }
    resident_at_end = loader.resident_count();
    scroll_to.reset();
  }
  const auto rss = ov_bench::resident_set();

  auto verdict = [](bool ok) { return ok ? "ok" : "OVER"; };
  const double bound = static_cast<double>(bound_mb);
  std::printf("bin of %d pictures of %ux%u PNG, lower panel 1360x340, thumbnail bound %llu MB\n", kPictures, kSide,
              kSide, static_cast<unsigned long long>(bound_mb));
  std::printf("first frame of the Bin tab          %8.2f ms   goal <= 50 ms   %s  (bin view %.2f ms)\n",
              first_frame.total, verdict(first_frame.total <= 50.0), first_frame.bin);
  auto worst = [&](const char* what, const Worst& w, const std::string& more) {
    std::printf("%-36s%8.2f ms   goal <= 33 ms   %s  (bin view %.2f ms of it; median frame %.2f ms, %zu of %zu "
                "frames over; bin view at most %.2f ms; %s)\n",
                what, w.max, verdict(w.max <= 33.0), w.max_bin, w.median(), w.over, w.frames, w.worst_bin,
                more.c_str());
  };
  worst("worst frame while thumbnails arrive", arriving,
        fmt::format("{} in view arrived in {:.0f} ms", arrived_in_view, arrive_ms));
  worst("worst frame scrolling end to end", scrolling, "down and back a row a frame");
  if (browse)
    worst("worst frame browsing every screen", browsing,
          fmt::format("{:.1f} s, {} thumbnails held at the end", browse_s, resident_at_end));
  if (browse)
    worst("worst frame scrolling after browsing", held_scrolling,
          "down a row a frame; nothing to decode when every picture is held");
  const double peak_mb = static_cast<double>(peak_memory) / (1 << 20);
  std::printf("thumbnail memory, at most           %8.1f MB   goal <= %.0f MB  %s  (textures and decoded pictures "
              "waiting, at each frame)\n", peak_mb, bound,
              verdict(peak_mb <= bound));
  std::printf("process resident memory at most     %8.1f MB\n", static_cast<double>(rss.peak) / (1 << 20));
  win.reset();
  ov_bench::stop_xvfb(xvfb);
  return 0;
}
