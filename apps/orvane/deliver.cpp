// `orvane deliver`: a master of a timeline, on this computer or on a render farm (the job frozen
// and submitted, then watched to its end by this program), made by delivery through the hub's
// access to the project.
// Progress goes to a terminal as a bar with the time left, or as JSON lines with --json.
#include "deliver.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ov/core/json.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/mcp/hub.hpp"

namespace orvane {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace delivery = ov_delivery;
namespace farm = ov_delivery::farm;
using ov_mcp::hub::MultiAgentHub;

namespace {

std::atomic<int> g_signal{0};

ProgramError text_error(std::string text) { return ProgramError{TextError{std::move(text)}}; }

void print_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Rounds to the nearest second and shows hours only from 3600 up: 89.6 gives 1:30 and 3725 gives
// 1:02:05.
std::string clock_text(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// What the person sees on a terminal (a bar redrawn in place on standard error), or what a
// script reads (one JSON object a line on standard output).
class Progress {
 public:
  explicit Progress(bool json) : json_(json), bar_(!json && ::isatty(STDERR_FILENO) == 1) {}

  void frames(std::uint64_t done, std::uint64_t of) {
    const auto now = std::chrono::steady_clock::now();
    // At most one report each 200 ms, except that the last, with done equal to of, always passes,
    // so the display ends at 100 percent.
    if (done < of && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::optional<double> left;
    // Assumes the rest goes at the average pace so far: 50 of 200 frames in 10 seconds leaves 10 *
    // 150 / 50 = 30 seconds. Before the first frame there is no pace and so no estimate. The
    // subtraction is unsigned, so done must not pass of.
    if (done > 0) left = elapsed * static_cast<double>(of - done) / static_cast<double>(done);
    if (json_) {
      json::Value line = json::Value::object();
      line["event"] = "progress";
      line["frames"] = of;
      line["frames_done"] = done;
      line["seconds_left"] = left ? json::Value(std::round(*left * 10.0) / 10.0) : json::Value(nullptr);
      print_line(stdout, json::print(line) + "\n");
    } else if (bar_) {
      draw(of == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(of), left, "");
    }
  }

  // Unlike frames, this has no time limit of its own: it prints as often as watch_delivery calls
  // back, and the estimate comes ready in the state.
  void farm_state(const farm::DeliveryState& st) {
    if (json_) {
      json::Value line = st.to_json();
      line["event"] = "state";
      print_line(stdout, json::print(line) + "\n");
    } else if (bar_) {
      const double share = st.frames == 0 ? 0.0 : static_cast<double>(st.frames_done) / static_cast<double>(st.frames);
      draw(share, st.seconds_left,
           fmt::format("  segments {}/{} done, {} running, {} failed{}", st.done, st.segments, st.running, st.failed,
                       st.phase == farm::Phase::Joining ? ", joining" : ""));
    }
  }

  // Ends the bar's line so that what is printed next starts on a fresh one. Clearing drawn_ makes
  // a second call do nothing.
  void end() {
    if (bar_ && drawn_) print_line(stderr, "\n");
    drawn_ = false;
  }

 private:
  void draw(double share, std::optional<double> left, const std::string& extra) {
    constexpr int kWidth = 30;
    // Keeps filled within 0 to 30; a share above 1 would make kWidth - filled negative and its
    // cast to size_t huge.
    share = std::clamp(share, 0.0, 1.0);
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '-');
    // The carriage return draws over the previous bar, and the escape sequence clears what a
    // longer one left to the right. A share of 0.5 gives 15 marks, 15 dashes and 50%.
    print_line(stderr, fmt::format("\r[{}] {:3}%{}{}\x1b[K", bar, static_cast<int>(share * 100.0),
                                   left ? fmt::format("  {} left", clock_text(*left)) : std::string(), extra));
    drawn_ = true;
  }

  bool json_;
  bool bar_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

void print_outcome(bool as_json, json::Value outcome) {
  if (as_json) {
    outcome["event"] = "delivered";
    print_line(stdout, json::print(outcome) + "\n");
  } else {
    print_line(stdout, json::print(outcome, true) + "\n");
  }
}

ProgramError stopped_error() { return text_error("Cancelled: no file was written"); }

}  // namespace

std::stop_token stop_on_signals() {
  // Static, so every call hands out a token of the same source, and the source is still there for
  // the detached thread after this function returns.
  static std::stop_source source;
  static std::once_flag once;
  std::call_once(once, [] {
    // sigwait needs the two signals blocked in every thread, or one of them could take the default
    // action and end the program. New threads inherit the mask, so blocking before they start
    // covers them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The thread ends after one signal while both signals stay blocked, so a second Ctrl+C has no
    // effect as the run winds down.
    std::thread([set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      // Stored before the stop is requested, so that whoever sees the stop also finds the signal's
      // number. The program's exit status is built from it, 130 for SIGINT.
      g_signal = sig;
      source.request_stop();
    }).detach();
  });
  return source.get_token();
}

int stopping_signal() { return g_signal.load(); }

// Names and paths are checked before the project is opened. After that the run goes one of two
// ways: the master is made here, or the job is submitted to the farm and watched until it ends.
std::expected<void, ProgramError> run_deliver(const cmd::Deliver& c, const fs::path& official_recipes,
                                              std::stop_token stop) {
  const auto preset = delivery::preset_named(c.preset);
  if (!preset) return std::unexpected(text_error(fmt::format("Unknown preset '{}': use {}", c.preset, delivery::preset_names_quoted())));
  const auto range = delivery::range_named(c.range);
  if (!range) return std::unexpected(text_error(fmt::format("Unknown range '{}': use {}", c.range, delivery::range_names_quoted())));
  const auto loudness = delivery::loudness_named(c.loudness);
  if (!loudness)
    return std::unexpected(
        text_error(fmt::format("Unknown loudness '{}': use {}", c.loudness, delivery::loudness_names_quoted())));
  std::optional<fs::path> out;
  if (c.out) {
    std::error_code ec;
    // Made absolute so that a bare name such as cut.mp4 gains a parent folder to test; its own
    // parent path is empty. A path ending in a slash still has no file name and is turned down
    // next.
    out = fs::absolute(*c.out, ec);
    if (out->filename().empty()) return std::unexpected(text_error(fmt::format("--out {} names no file", c.out->string())));
    if (!fs::is_directory(out->parent_path(), ec))
      return std::unexpected(text_error(fmt::format("The folder {} does not exist", out->parent_path().string())));
  }
  std::error_code ec;
  if (!fs::is_regular_file(c.project / "project.db", ec))
    return std::unexpected(text_error(fmt::format("No Orvane project found at {}", c.project.string())));

  std::unique_ptr<farm::RenderManager> manager;
  if (c.farm) {
    auto made = farm::manager_named(*c.farm);
    if (!made) return std::unexpected(text_error(made.error()));
    manager = std::move(*made);
    if (c.segments == 0) return std::unexpected(text_error("--segments must be at least 1"));
    // Written as "not above zero" so that NaN is refused too: comparisons such as > and <= are
    // false for NaN, and a test for <= 0 would let it by.
    if (c.segment_seconds && !(*c.segment_seconds > 0.0))
      return std::unexpected(text_error("--segment-seconds must be above 0"));
  }

  const delivery::DeliveryRequest request{.timeline_id = c.timeline,
                                          .range = *range,
                                          .max_frames = UINT64_MAX,
                                          .width = c.width,
                                          .height = std::nullopt,
                                          .preset = *preset,
                                          .loudness = *loudness,
                                          .destination = out,
                                          .mono_sound = false};
  Progress progress(c.json);

  // No manager means that --farm was not given; the segment, partition and job folder options then
  // go unused.
  if (!manager) {
    auto hub = MultiAgentHub::open(c.project, official_recipes);
    if (!hub) return std::unexpected(ProgramError{hub.error()});
    auto made = delivery::deliver(hub->delivery_access(), request, stop,
                                  [&](std::uint64_t done, std::uint64_t of) { progress.frames(done, of); });
    progress.end();
    // Tested before the result, so that a failure brought on by the stop is told as a cancellation
    // and not as an error.
    if (stop.stop_requested()) return std::unexpected(stopped_error());
    if (!made) return std::unexpected(text_error(made.error().message));
    print_outcome(c.json, delivery::answer_json(*made));
    return {};
  }

  farm::FarmRequest farm_request;
  farm_request.manager = *c.farm;
  farm_request.segments = c.segments;
  farm_request.segment_seconds = c.segment_seconds;
  farm_request.partition = c.partition;
  farm_request.job_root = c.job_folder;
  // Declared outside the block because the ticket must outlive the hub, which is closed at the
  // block's end.
  std::optional<farm::Ticket> ticket;
  {
    // The project is open only while the job is frozen and submitted: editing goes on without
    // this program while the farm renders.
    auto hub = MultiAgentHub::open(c.project, official_recipes);
    if (!hub) return std::unexpected(ProgramError{hub.error()});
    auto submitted = farm::deliver_on_farm(hub->delivery_access(), request, farm_request, *manager, stop);
    // Here a stop counts only when nothing was submitted. With a ticket in hand the run goes on to
    // watch_delivery, which gets the same token and so learns of the stop.
    if (stop.stop_requested() && !submitted) return std::unexpected(stopped_error());
    if (!submitted) return std::unexpected(text_error(submitted.error().message));
    ticket = std::move(*submitted);
  }
  if (c.json) {
    json::Value line = json::Value::object();
    line["event"] = "submitted";
    line["delivery_id"] = ticket->id;
    line["array_job"] = ticket->array_job;
    line["join_job"] = ticket->join_job;
    line["job_folder"] = ticket->job_folder;
    line["segments"] = ticket->segments;
    print_line(stdout, json::print(line) + "\n");
  }
  const farm::DeliveryState last =
      farm::watch_delivery(*ticket, *manager, [&](const farm::DeliveryState& st) { progress.farm_state(st); }, stop);
  progress.end();
  switch (last.phase) {
    case farm::Phase::Done: {
      json::Value outcome = farm::delivered_answer(*ticket);
      outcome["delivery_id"] = ticket->id;
      outcome["segments"] = ticket->segments;
      print_outcome(c.json, std::move(outcome));
      return {};
    }
    case farm::Phase::Cancelled:
      // Without a stop requested here, the cancellation did not come from this program's signals,
      // so the state's own message is told instead.
      if (stop.stop_requested()) return std::unexpected(stopped_error());
      return std::unexpected(text_error(last.message));
    default: return std::unexpected(text_error(last.message.empty() ? std::string("The delivery failed") : last.message));
  }
}

std::expected<void, ProgramError> run_render_segment(const cmd::RenderSegment& c, std::stop_token stop) {
  auto done = farm::render_segment(c.job, c.index, stop);
  if (stop.stop_requested()) return std::unexpected(stopped_error());
  if (!done) return std::unexpected(text_error(done.error()));
  return {};
}

std::expected<void, ProgramError> run_join_segments(const cmd::JoinSegments& c, std::stop_token stop) {
  auto done = farm::join_segments(c.job, stop);
  if (stop.stop_requested()) return std::unexpected(stopped_error());
  if (!done) return std::unexpected(text_error(done.error()));
  return {};
}

int run_segment_failed(const cmd::SegmentFailed& c) {
  auto manager = farm::manager_named(c.farm);
  if (!manager) {
    std::fprintf(stderr, "Error: %s\n", manager.error().c_str());
    // The failed task must not end as a success, so a status of 0 becomes 1, while 3 stays 3.
    return c.status == 0 ? 1 : c.status;
  }
  return farm::segment_failed(c.job, c.index, c.status, c.run, **manager);
}

}  // namespace orvane
