/*
 * Collects letters that texts bring beyond the theme's fixed ranges and rebuilds the font atlas
 * with them off the UI thread. note_text adds to one shared GlyphSet, whose generation rises with
 * new letters; between_frames compares that number with the atlas in use and queues a job, the
 * worker in run builds it, and a later between_frames swaps the result into the attached contexts.
 * mutex_ guards what both threads touch (job_, building_, done_, counts_); contexts_, atlas_ and
 * incoming_ have no lock and belong to the caller's thread.
 */
#include "ov/ui/glyphs.hpp"

#include <algorithm>
#include <utility>

#include <imgui_internal.h>  // ImGuiContext: its IO and whether it is inside a frame

#include "atlas_build.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::ui {

bool in_fixed_ranges(char32_t c) {
  for (const ImWchar* r = theme::glyph_ranges(); r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

bool GlyphSet::note(std::string_view text) {
  bool added = false;
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {  // ASCII is always in the atlas
      text.remove_prefix(1);
      continue;
    }
    const auto seq = ov_core::text::decode_utf8(text);
    // An invalid sequence costs one byte, so the loop always advances and picks up again at the
    // next valid character.
    text.remove_prefix(seq.valid ? seq.length : 1);
    const char32_t c = seq.code_point;
    if (!seq.valid || c > 0xFFFF || c == 0xFFFD || c < 0xA0 || in_fixed_ranges(c) || added_.test(c)) continue;
    added_.set(c);
    ++count_;
    added = true;
  }
  // Rises once per call, however many letters were new, and stays put for repeated text, so
  // redrawing the same text asks for no build.
  if (added) ++generation_;
  return added;
}

bool GlyphSet::contains(char32_t c) const { return c <= 0xFFFF && added_.test(c); }

// Inclusive first/last pairs closed by a 0: noted U+4E00, U+4E01 and U+4E10 give {4E00, 4E01,
// 4E10, 4E10, 0}.
std::vector<ImWchar> GlyphSet::ranges() const {
  std::vector<ImWchar> out;
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (!added_.test(c)) continue;
    char32_t last = c;
    while (last < 0xFFFF && added_.test(last + 1)) ++last;
    out.push_back(static_cast<ImWchar>(c));
    out.push_back(static_cast<ImWchar>(last));
    c = last;
  }
  out.push_back(0);
  return out;
}

GlyphSet& noted_glyphs() {
  static GlyphSet set;
  return set;
}

void note_text(std::string_view text) {
  if (noted_glyphs().note(text)) request_redraw();
}

}  // namespace ov_app::ui

// ---- LiveFonts ----

namespace ov_app::ui {

struct LiveFonts::Job {
  theme::detail::FontRecipe recipe;
  std::vector<ImWchar> ranges;
  std::uint64_t generation = 0;
};

// The worker starts inside this initialiser, so worker_ must be declared after the members run()
// uses. `wake` is called on the worker thread.
LiveFonts::LiveFonts(std::function<void()> wake)
    : wake_(std::move(wake)), atlas_(std::make_unique<ImFontAtlas>()), worker_([this](std::stop_token stop) {
        run(stop);
      }) {}

LiveFonts::~LiveFonts() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  // Contexts still attached no longer have an atlas (ImGui doesn't touch one it doesn't own).
  for (ImGuiContext* ctx : contexts_) {
    ctx->IO.Fonts = nullptr;
    ctx->IO.FontDefault = nullptr;
  }
  forget_fonts(*atlas_);
}

void LiveFonts::attach(ImGuiContext* ctx) {
  if (ctx == nullptr || std::find(contexts_.begin(), contexts_.end(), ctx) != contexts_.end()) return;
  contexts_.push_back(ctx);
  ctx->IO.Fonts = atlas_.get();
  ctx->IO.FontDefault = atlas_->Fonts.Size > 0 ? atlas_->Fonts[0] : nullptr;
}

void LiveFonts::detach(ImGuiContext* ctx) {
  std::erase(contexts_, ctx);
  wait_until_idle();
}

// Returns the replaced atlas, now owned by the caller, or null when nothing was swapped. When
// `prepare` refuses, the build stays in incoming_ and is offered again on the next call.
std::unique_ptr<ImFontAtlas> LiveFonts::between_frames(const std::function<bool(ImFontAtlas&)>& prepare) {
  for (const ImGuiContext* ctx : contexts_) {
    if (ctx->WithinFrameScope) return nullptr;
  }
  if (!incoming_) {
    std::lock_guard lock(mutex_);
    incoming_ = std::move(done_);
    incoming_generation_ = done_generation_;
  }
  std::unique_ptr<ImFontAtlas> old;
  const theme::detail::BuiltFonts* built = theme::detail::built_fonts(*atlas_);
  std::unique_ptr<ImFontAtlas> fresh;
  if (incoming_ && (!prepare || prepare(*incoming_))) fresh = std::move(incoming_);
  if (fresh && built != nullptr && fresh->IsBuilt()) {
    // A copy, because forget_fonts below drops the record `built` points to.
    theme::detail::BuiltFonts next = *built;
    next.generation = incoming_generation_;
    theme::detail::remember_fonts(*fresh, next);
    forget_fonts(*atlas_);
    old = std::exchange(atlas_, std::move(fresh));
    for (ImGuiContext* ctx : contexts_) {
      ctx->IO.Fonts = atlas_.get();
      ctx->IO.FontDefault = atlas_->Fonts.Size > 0 ? atlas_->Fonts[0] : nullptr;
    }
    built = theme::detail::built_fonts(*atlas_);
    std::lock_guard lock(mutex_);
    ++counts_.swapped;
  }
  fresh.reset();  // a build the atlas in use can't take (none made by the theme): dropped

  if (built == nullptr || built->extra == nullptr) return old;
  const std::uint64_t wanted = built->extra->generation();
  // With an atlas of generation 3 and 5 already asked for, a wanted 5 queues nothing, even if that
  // build was dropped; the next new letter makes it 6 and does.
  if (wanted == std::max(built->generation, asked_generation_) || incoming_) return old;
  {
    std::lock_guard lock(mutex_);
    if (building_ || done_) return old;  // the next call asks again, once this build is in
  }
  // The ranges are copied out here, so the worker never reads the GlyphSet while note changes it.
  auto job = std::make_unique<Job>(Job{built->recipe, built->extra->ranges(), wanted});
  asked_generation_ = wanted;
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    // Set together with job_, so wait_until_idle also covers a job the worker hasn't picked up
    // yet.
    building_ = true;
    ++counts_.started;
  }
  changed_.notify_all();
  return old;
}

LiveFonts::Counts LiveFonts::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool LiveFonts::pending() const {
  if (incoming_) return true;
  std::lock_guard lock(mutex_);
  return building_ || done_ != nullptr;
}

void LiveFonts::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !building_; });
}

void LiveFonts::run(std::stop_token stop) {
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      // False only when stopping with no job queued; a queued job is still taken, so building_
      // gets cleared below.
      if (!changed_.wait(lock, stop, [this] { return job_ != nullptr; })) return;
      job = std::move(job_);
    }
    // Built without the lock, so the other thread's calls don't wait out a slow build.
    auto fresh = std::make_unique<ImFontAtlas>();
    const bool built = theme::detail::build_atlas(*fresh, job->recipe, job->ranges, stop).has_value();
    {
      std::lock_guard lock(mutex_);
      building_ = false;
      if (built && !stop.stop_requested()) {
        done_ = std::move(fresh);
        done_generation_ = job->generation;
        ++counts_.finished;
        counts_.builder = std::this_thread::get_id();
      }
    }
    changed_.notify_all();
    if (!built || stop.stop_requested()) return;
    if (wake_) wake_();
  }
}

}  // namespace ov_app::ui
