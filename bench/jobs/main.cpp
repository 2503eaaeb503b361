// The Renders tab of the right panel (the job list) as the desktop draws it, in a real window
// (under a private Xvfb when no display is set), over a project with 1 job and one with 20,000
// jobs of every status, and one of 12 jobs (a panel full of cards, so that the frame draws as
// much as the long list's does). Prints, for each: the tab's first frame (its cards measured
// anew), and one wheel step over the list (the list scrolled by one notch of the wheel, then a
// frame), with the whole frame's time and the job list's part of it; then the wheel step's
// ratio of 20,000 jobs over 1 job beside the goal of 1.5x, and over 12 jobs (what the list's
// length alone costs).
//
//   ov_bench_jobs [runs]     (default 60 wheel steps and 15 first frames for each list)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ov/app/job_queue.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "../common/figures.hpp"
#include "../common/window.hpp"
#include "../common/xvfb.hpp"

using Clock = std::chrono::steady_clock;
using ov_app::CopiedJob;
using ov_core::model::JobStatus;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Jobs as a busy project holds them: most finished, some failed with their provider's error,
// a few running and a few waiting for approval, newest first.
std::vector<CopiedJob> make_jobs(size_t n) {
  std::vector<CopiedJob> jobs;
  jobs.reserve(n);
  const JobStatus cycle[] = {JobStatus::Completed, JobStatus::Completed, JobStatus::PendingApproval,
                             JobStatus::Completed, JobStatus::Failed,    JobStatus::Running,
                             JobStatus::Completed, JobStatus::Queued,    JobStatus::Cancelled};
  for (size_t i = 0; i < n; ++i) {
    CopiedJob j;
    j.id = ov_core::ids::JobId::new_id();
    j.provider_id = i % 3 == 0 ? "fal" : "replicate";
    j.model_id = i % 2 == 0 ? "fal-ai/flux-pro/v1.1-ultra" : "kling-video/v2.1/master/image-to-video";
    j.prompt_as_sent = "A rain-soaked street at night, neon reflections, a lone figure under an umbrella, shot " +
                       std::to_string(i);
    j.quoted_cost_usd = 0.04 * static_cast<double>(i % 25 + 1);
    j.status = n == 1 ? JobStatus::PendingApproval : cycle[i % std::size(cycle)];
    j.progress = static_cast<float>(i % 100) / 100.0f;
    if (j.status == JobStatus::Failed) j.error_message = "HTTP 429: rate limit exceeded for this API key";
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// One project's job list and what the panel keeps for it.
struct List {
  std::string name;
  std::vector<CopiedJob> jobs;
  std::map<std::string, std::string> prompts;
  ov_app::JobListLayout layout;
  std::string body_id;  // the panel body's window, one per list so that each keeps its scroll
  ImGuiWindow* body = nullptr;
};

struct FrameTime {
  double total = 0;
  double list = 0;  // the job list's part
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 60;
  if (runs < 1) runs = 60;
  const int first_runs = std::max(3, runs / 4);

  ov_core::sys::ignore_sigpipe();
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;
  auto win = ov_bench::open_window("Orvane jobs bench");
  if (!win) return 1;

  List one{"1 job", make_jobs(1), {}, {}, "##right_body_1"};
  List full{"12 jobs", make_jobs(12), {}, {}, "##right_body_12"};
  List many{"20,000 jobs", make_jobs(20000), {}, {}, "##right_body_20000"};
  ov_core::model::ProjectMeta meta;
  meta.review_before_sending = true;

  // One frame of the program's window with the right panel (340 x 836 at its right edge) showing
  // `list`, its body scrolled by `wheel_notches` notches first when given.
  auto frame = [&](List& list, std::optional<float> wheel_notches) {
    const auto t0 = Clock::now();
    win->begin_frame();
    if (wheel_notches && list.body) {
      // What a notch of the wheel does to the window under the pointer (ImGui's own step),
      // going back to the top once the end is reached.
      ImGuiWindow* body = list.body;
      const float step = std::floor(std::min(5.0f * body->CalcFontSize(), body->InnerRect.GetHeight() * 0.67f));
      float to = body->Scroll.y + *wheel_notches * step;
      if (to > body->ScrollMax.y) to = 0.0f;
      ImGui::SetScrollY(body, to);
    }
    ImGui::SetNextWindowPos(ImVec2(1020, 24));
    ImGui::SetNextWindowSize(ImVec2(340, 836));
    ImGui::Begin("##right", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
    ImGui::BeginChild(list.body_id.c_str(), ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    list.body = ImGui::GetCurrentWindow();
    std::vector<ov_app::Command> commands;
    const auto l0 = Clock::now();
    // The list never changes here: its version stays, as the open project's does between refreshes.
    list.layout.list_version = 1;
    ov_app::draw_job_queue(meta, list.jobs, list.prompts, list.layout, commands);
    const auto l1 = Clock::now();
    ImGui::EndChild();
    ImGui::End();
    win->end_frame(ov_app::theme::COLOR_BG_PANEL);
    return FrameTime{ms(Clock::now() - t0), ms(l1 - l0)};
  };

  // Warm up: fonts, windows and both lists laid out once.
  for (int i = 0; i < 10; ++i)
    for (List* l : {&one, &full, &many}) frame(*l, std::nullopt);

  // The tab's first frame: the cards measured anew, as when the project was just opened.
  std::vector<double> first_one, first_many, first_one_list, first_many_list;
  for (int i = 0; i < first_runs; ++i) {
    for (List* l : {&one, &many}) {
      l->layout = {};
      const FrameTime t = frame(*l, std::nullopt);
      (l == &one ? first_one : first_many).push_back(t.total);
      (l == &one ? first_one_list : first_many_list).push_back(t.list);
    }
  }

  // Wheel steps, taken in turn over the two lists.
  std::vector<double> step_one_list, step_full_list, step_many_list;
  std::vector<ov_bench::Workload> steps = {
      {"wheel step over 1 job", [&] {
         step_one_list.push_back(frame(one, 1.0f).list);
         return true;
       }},
      {"wheel step over 12 jobs", [&] {
         step_full_list.push_back(frame(full, 1.0f).list);
         return true;
       }},
      {"wheel step over 20,000 jobs", [&] {
         step_many_list.push_back(frame(many, 1.0f).list);
         return true;
       }},
  };
  const uint64_t measured_before = many.layout.measured;
  ov_bench::run_interleaved(steps, 5, runs);

  std::printf("Renders tab (right panel 340 x 836), real window, %d wheel steps and %d first frames per list\n", runs,
              first_runs);
  auto line = [](const std::string& what, const std::vector<double>& total, const std::vector<double>& list) {
    const auto s = ov_bench::summarize(total);
    std::printf("%-40s median %8.3f ms  (min %.3f, p90 %.3f; the job list %.3f ms of it)\n", what.c_str(), s.median,
                s.min, s.p90, ov_bench::summarize(list).median);
  };
  line("first frame of the tab, 1 job", first_one, first_one_list);
  line("first frame of the tab, 20,000 jobs", first_many, first_many_list);
  line("wheel step, 1 job", steps[0].ms, step_one_list);
  line("wheel step, 12 jobs (a panel full)", steps[1].ms, step_full_list);
  line("wheel step, 20,000 jobs", steps[2].ms, step_many_list);
  std::printf("cards measured during the wheel steps over 20,000 jobs: %llu\n",
              static_cast<unsigned long long>(many.layout.measured - measured_before));
  const double ratio = steps[2].summary().median / steps[0].summary().median;
  std::printf("wheel step, 20,000 jobs over 1 job: %.2fx   goal <= 1.5x   %s\n", ratio, ratio <= 1.5 ? "ok" : "OVER");
  std::printf("wheel step, 20,000 jobs over 12 jobs: %.2fx  (the list's length alone; the rest is drawing a panel "
              "full of cards instead of one)\n",
              steps[2].summary().median / steps[1].summary().median);
  win.reset();
  ov_bench::stop_xvfb(xvfb);
  ov_bench::print_ratio(ratio);
  return 0;
}
