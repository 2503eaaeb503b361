// A farm delivery's life after its submission: the segments rendered on the nodes, their join,
// a failed task's second run, and the state a watcher reads from the job folder and the manager.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "job.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"
#include "ov/core/time.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/plugins/registry.hpp"

namespace ov_delivery::farm {

namespace fs = std::filesystem;
namespace sys = ov_core::sys;
namespace json = ov_core::json;
namespace delivery = ov_delivery;
namespace video_io = ov_engine::video_io;

// ---- Plans ----

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_frames(std::uint64_t frames, std::uint32_t count) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // Zero frames must leave here: the clamp below would otherwise get an upper bound of 0 under its
  // lower bound of 1, which std::clamp does not allow.
  if (frames == 0) return out;
  const std::uint64_t n = std::clamp<std::uint64_t>(count, 1, frames);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Both ends come from the same formula, so one segment's end is the next one's start, with no
    // gap or overlap. The 128-bit product keeps frames * i from overflowing. 10 frames in 3
    // segments give the bounds 0, 3, 6, 10, so {0, 3}, {3, 3}, {6, 4}.
    const std::uint64_t a = static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * i / n);
    const std::uint64_t b = static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * (i + 1) / n);
    out.emplace_back(a, b - a);
  }
  return out;
}

std::uint32_t segments_for_seconds(std::uint64_t frames, double fps, double seconds) {
  // Written as negated comparisons so that a NaN rate or length also ends up as one segment.
  if (!(seconds > 0.0) || !(fps > 0.0)) return 1;
  // Rounded up, so segments come out no longer than asked on average: at 25 fps and 10 s, 1000
  // frames make 4 segments and 1001 make 5. The clamp turns 0 frames into 1 segment and keeps the
  // cast within 32 bits.
  const double n = std::ceil(static_cast<double>(frames) / (seconds * fps));
  return static_cast<std::uint32_t>(std::clamp(n, 1.0, 100000.0));
}

std::expected<fs::path, std::string> node_program() {
  // A variable set to the empty string counts as unset. A given path is returned without looking
  // whether the file exists.
  if (const char* given = std::getenv("OV_ORVANE_PROGRAM"); given && *given) return fs::path(given);
  if (auto exe = sys::executable_path()) {
    const fs::path beside = exe->parent_path() / "orvane";
    if (fs::is_regular_file(beside)) return beside;
#ifdef OV_BUILD_ORVANE_PROGRAM
    if (sys::runs_in_build_tree(*exe) && fs::is_regular_file(OV_BUILD_ORVANE_PROGRAM))
      return fs::path(OV_BUILD_ORVANE_PROGRAM);
#endif
  }
  if (auto found = sys::find_program("orvane")) return *found;
  return std::unexpected(std::string("Cannot find the orvane program for the farm's nodes: set OV_ORVANE_PROGRAM"));
}

// ---- Tickets ----

fs::path tickets_folder(const fs::path& project_root) { return project_root / "media" / "cache" / "farm"; }
fs::path ticket_path(const fs::path& project_root, std::string_view id) {
  return tickets_folder(project_root) / fmt::format("{}.json", id);
}

std::expected<Ticket, std::string> read_ticket(const fs::path& project_root, std::string_view id) {
  // An id names a file in the project: only the ids this program makes are taken.
  const bool plain = id.size() > 4 && id.substr(0, 4) == "dlv_" &&
                     std::ranges::all_of(id.substr(4), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // The id becomes part of a path, so the check lets no slash or dot through to ticket_path.
  // "dlv_" alone is refused too, as at least one hex digit must follow. A refused id and a missing
  // ticket get the same answer.
  if (!plain) return std::unexpected(fmt::format("No farm delivery {}", id));
  auto text = sys::read_file(ticket_path(project_root, id));
  if (!text) return std::unexpected(fmt::format("No farm delivery {}", id));
  auto ticket = json::from_text<Ticket>(*text);
  if (!ticket) return std::unexpected(fmt::format("The farm delivery {} does not read: {}", id, ticket.error().message));
  return std::move(*ticket);
}

// ---- State ----

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Rendering: return "rendering";
    case Phase::Joining: return "joining";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
    case Phase::Cancelled: return "cancelled";
  }
  return "rendering";
}

// watch_delivery compares these values to decide whether the state has changed, so a field added
// here also makes on_state fire when it changes.
json::Value DeliveryState::to_json() const {
  json::Value out = json::Value::object();
  out["delivery_id"] = id;
  out["state"] = std::string(phase_name(phase));
  out["segments"] = segments;
  out["segments_done"] = done;
  out["segments_running"] = running;
  out["segments_failed"] = failed;
  out["segments_pending"] = pending;
  out["frames"] = frames;
  out["frames_done"] = frames_done;
  // Rounded to a tenth of a second, so 12.34 is given as 12.3; null means there is no estimate
  // yet.
  out["seconds_left"] = seconds_left ? json::Value(std::round(*seconds_left * 10.0) / 10.0) : json::Value(nullptr);
  out["message"] = message.empty() ? json::Value(nullptr) : json::Value(message);
  out["destination"] = destination.string();
  out["job_folder"] = job_folder.string();
  return out;
}

namespace {

std::optional<std::uint64_t> frames_done_of(const fs::path& job, std::uint32_t index) {
  auto text = sys::read_file(job_files::progress(job, index));
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  // render_segment writes "done of" into this file; only the first number is read. A missing or
  // unreadable file gives nothing, which delivery_state counts as 0 frames.
  if (std::sscanf(text->c_str(), "%lu", &v) != 1) return std::nullopt;
  return v;
}

// The failures recorded in the job folder, the segments' first (by index), then the join's.
std::optional<std::string> recorded_failure(const fs::path& job) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(job_files::failed(job), ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  if (files.empty()) return std::nullopt;
  std::ranges::sort(files);
  auto text = sys::read_file(files.front());
  if (!text) return std::string("A task of the delivery failed");
  auto value = json::parse_value(*text);
  // A record that does not parse, or has no text under "message", still counts as a failure and
  // gets a general message.
  if (!value || !value->is_object() || !(*value)["message"].is_string()) return std::string("A task of the delivery failed");
  return (*value)["message"].get<std::string>();
}

std::optional<double> since(std::string_view rfc3339) {
  auto t = ov_core::parse_rfc3339(rfc3339);
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(ov_core::now_utc() - *t).count();
}

}  // namespace

// Reads the files of the delivery before asking the manager, because the manager forgets finished
// jobs after a while. The outcome has to be tested before the job folder: a finished join removes
// the folder as well, and its absence alone would read as a cancel.
DeliveryState delivery_state(const Ticket& ticket, RenderManager& manager) {
  DeliveryState st;
  st.id = ticket.id;
  st.segments = ticket.segments;
  st.frames = ticket.frames;
  st.destination = ticket.destination;
  st.job_folder = ticket.job_folder;
  const fs::path job = ticket.job_folder;
  std::error_code ec;
  const bool job_there = fs::exists(job, ec);

  // The join writes its outcome beside the ticket once the master has its name, and then
  // removes the job folder; a cancel removes the folder and writes nothing.
  if (fs::exists(ticket.outcome, ec)) {
    st.phase = Phase::Done;
    st.done = st.segments;
    st.frames_done = st.frames;
    st.seconds_left = 0.0;
    return st;
  }
  if (!job_there) {
    st.phase = Phase::Cancelled;
    st.message = "The delivery was cancelled";
    return st;
  }
  // There is no return here, so a failed delivery still gets its segment and frame counts below.
  // The phase set now also keeps the later checks from replacing it.
  if (auto failure = recorded_failure(job)) {
    st.phase = Phase::Failed;
    st.message = *failure;
  }

  auto tasks = manager.states(ticket.array_job);
  auto join = manager.states(ticket.join_job);
  // Segments the manager says nothing about stay Pending, which is also what happens when the
  // query itself fails.
  std::vector<TaskPhase> phase_of(st.segments, TaskPhase::Pending);
  std::vector<bool> known(st.segments, false);
  if (tasks) {
    for (const TaskState& t : *tasks) {
      // The index comes from the manager and is used to index both vectors, so one past the
      // ticket's segment count is dropped.
      if (t.index >= st.segments) continue;
      phase_of[t.index] = t.phase;
      known[t.index] = true;
    }
  }
  // A segment run again as a job of its own is as far as that job is.
  for (const auto& [i, retry] : read_retries(job)) {
    if (i >= st.segments) continue;
    ++st.failed;
    auto again = manager.states(retry);
    if (again && !again->empty()) {
      // Replaces the array task's phase: segment_failed ends that task well once a retry is
      // submitted, so the array alone would show the segment as done before its file exists.
      phase_of[i] = again->front().phase;
      known[i] = true;
    }
  }
  std::uint64_t frames_done = 0;
  for (std::uint32_t i = 0; i < st.segments; ++i) {
    // A segment whose file has its name is done, whatever the manager still says.
    const bool file_done = fs::exists(job_files::segment(job, i), ec);
    TaskPhase p = file_done ? TaskPhase::Done : phase_of[i];
    if (!known[i] && !file_done && tasks && tasks->empty()) p = TaskPhase::Pending;
    switch (p) {
      case TaskPhase::Done: ++st.done; break;
      case TaskPhase::Running: ++st.running; break;
      // Failed and cancelled tasks add to none of the three counts here; st.failed was counted
      // from the retries above.
      case TaskPhase::Failed: break;
      case TaskPhase::Cancelled: break;
      case TaskPhase::Pending: ++st.pending; break;
    }
    // A finished segment adds 0 here because its whole length is added from the plan below; adding
    // its progress too would count it twice.
    frames_done += file_done ? 0 : frames_done_of(job, i).value_or(0);
  }
  // Done segments count whole.
  {
    const auto plan = split_frames(st.frames, st.segments);
    // The second bound matters when the ticket has more segments than frames: split_frames then
    // returns fewer entries than st.segments.
    for (std::uint32_t i = 0; i < st.segments && i < plan.size(); ++i)
      if (fs::exists(job_files::segment(job, i), ec)) frames_done += plan[i].second;
  }
  // A segment may get its file between the two loops and be counted by both. The cap keeps the
  // total within the master's length, so the unsigned subtraction in the estimate below cannot
  // wrap.
  st.frames_done = std::min(frames_done, st.frames);

  if (st.phase != Phase::Failed) {
    // One cancelled array task is enough to call the delivery cancelled, and this is tested before
    // the join's failure and before the done count.
    const bool cancelled = (tasks && std::ranges::any_of(*tasks, [](const TaskState& t) {
                             return t.phase == TaskPhase::Cancelled;
                           })) ||
                           (join && !join->empty() && join->front().phase == TaskPhase::Cancelled);
    if (cancelled) {
      st.phase = Phase::Cancelled;
      st.message = "The delivery was cancelled";
    } else if (join && !join->empty() && join->front().phase == TaskPhase::Failed) {
      st.phase = Phase::Failed;
      st.message = "The join of the segments failed";
    } else if (st.done == st.segments) {
      st.phase = Phase::Joining;
    }
  }
  if (st.phase == Phase::Rendering || st.phase == Phase::Joining) {
    if (auto elapsed = since(ticket.submitted_at); elapsed && st.frames_done > 0) {
      // Assumes the remaining frames take as long as those done: 300 of 1200 frames after 120 s
      // leave 120 * 900 / 300 = 360 s. Time is counted from submission, so waiting in the queue
      // makes the estimate longer. No frames done means no estimate, which also avoids a division
      // by zero.
      st.seconds_left = *elapsed * static_cast<double>(st.frames - st.frames_done) / static_cast<double>(st.frames_done);
    }
  }
  return st;
}

std::expected<void, std::string> cancel_delivery(const Ticket& ticket, RenderManager& manager,
                                                 std::chrono::milliseconds wait) {
  std::vector<std::string> jobs = {ticket.join_job, ticket.array_job};
  // The retries are listed in the job folder, so they have to be read before it is removed below.
  for (const auto& [i, retry] : read_retries(ticket.job_folder)) jobs.push_back(retry);
  auto cancelled = manager.cancel(jobs);
  // Once no task runs any more, nothing writes into the job folder.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool running = false;
    for (const std::string& j : jobs) {
      auto st = manager.states(j);
      if (st && std::ranges::any_of(*st, [](const TaskState& t) {
            // Pending counts as live too, since a queued task could still start and write into the
            // folder.
            return t.phase == TaskPhase::Running || t.phase == TaskPhase::Pending;
          }))
        running = true;
    }
    // The wait is bounded: once `wait` has passed, the folder is removed whatever the manager
    // still lists.
    if (!running || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  // With the folder gone and no outcome written, delivery_state reports the delivery as cancelled.
  // An error from the manager's cancel is returned only after this.
  fs::remove_all(ticket.job_folder, ec);
  if (!cancelled) return std::unexpected(cancelled.error());
  return {};
}

DeliveryState watch_delivery(const Ticket& ticket, RenderManager& manager,
                             const std::function<void(const DeliveryState&)>& on_state, std::stop_token stop,
                             std::chrono::milliseconds every) {
  std::optional<json::Value> last;
  for (;;) {
    // Checked at the top of each round, so a stop that ends the wait below is handled before
    // another state is read. cancel_delivery runs with its default wait, so this can block for up
    // to about 30 s.
    if (stop.stop_requested()) {
      (void)cancel_delivery(ticket, manager);
      DeliveryState st = delivery_state(ticket, manager);
      st.phase = Phase::Cancelled;
      st.message = "The delivery was cancelled";
      if (on_state) on_state(st);
      return st;
    }
    DeliveryState st = delivery_state(ticket, manager);
    json::Value now = st.to_json();
    // The first state is told as well, since `last` is still empty. The estimate is part of the
    // comparison, so on_state may fire on a poll where no frame was added.
    if (!last || *last != now) {
      if (on_state) on_state(st);
      last = std::move(now);
    }
    if (st.phase == Phase::Done || st.phase == Phase::Failed || st.phase == Phase::Cancelled) {
      // A failed segment leaves a join that can never start: the manager cancels it, and so
      // do we, so nothing of the delivery stays queued.
      if (st.phase == Phase::Failed) {
        // Stops the remaining array tasks and retries too, as their segments can no longer become
        // a master. The folder is left in place, with the failure recorded in it.
        std::vector<std::string> jobs = {ticket.join_job, ticket.array_job};
        for (const auto& [i, retry] : read_retries(ticket.job_folder)) jobs.push_back(retry);
        (void)manager.cancel(jobs);
      }
      return st;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so the wait ends either after `every` or at once on a stop
    // request. The mutex guards no data; it is there because the wait needs a lock.
    cv.wait_for(lock, stop, every, [] { return false; });
  }
}

// ---- On the nodes ----

namespace {

// Null when the job names a preset this program does not have; both callers check for it before
// use.
const delivery::PresetSpec* preset_of(const FrozenJob& job) {
  auto p = delivery::preset_named(job.preset);
  return p ? &delivery::preset_spec(*p) : nullptr;
}

}  // namespace

std::expected<void, std::string> render_segment(const fs::path& job_folder, std::uint32_t index, std::stop_token stop,
                                                const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  auto job = read_job(job_folder);
  if (!job) return std::unexpected(job.error());
  // Checked before the index is used for the frozen segment and for the file names.
  if (index >= job->segments.size())
    return std::unexpected(fmt::format("The job has {} segments: there is no segment {}", job->segments.size(), index));
  const delivery::PresetSpec* preset = preset_of(*job);
  if (!preset) return std::unexpected(fmt::format("Unknown preset '{}' in the job", job->preset));
  const FrozenSegment seg = job->segments[index];
  const ov_engine::compose::CutRecords records = cut_records(*job);
  // The registry and the title font are lent to the picture job by pointer, so both have to live
  // until encode_pictures has returned.
  const auto registry = ov_plugins::PluginRegistry::of_plugins(job->plugins);
  auto title_font = job_title_font(job_folder, *job);
  if (!title_font) return std::unexpected(title_font.error());

  const auto fps = ov_core::model::FrameRate::of(job->timeline);
  // Every segment declares the colour of the whole cut, as a delivery on one machine does.
  video_io::EncodeSettings settings{job->width, job->height, fps, video_io::VideoCodec::H264,
                                    segment_video_args(*preset), {}, ov_engine::compose::delivery_colour(records)};
  auto writer = video_io::FrameWriter::start(settings, std::nullopt, job_files::segment(job_folder, index));
  if (!writer) return std::unexpected(writer.error().display());

  ov_engine::compose::PictureJob pictures;
  // A segment counts from the start of the delivery, while the compositor is given frames of the
  // timeline: for an export starting at frame 100, a segment whose first is 48 starts at frame
  // 148.
  pictures.first_frame = job->first_frame + seg.first;
  pictures.frame_count = seg.count;
  pictures.width = job->width;
  pictures.height = job->height;
  pictures.plugins = &registry;
  pictures.title_font = title_font->font.get();
  auto last_report = std::chrono::steady_clock::now();
  const fs::path progress_file = job_files::progress(job_folder, index);
  std::error_code ec;
  fs::create_directories(progress_file.parent_path(), ec);
  auto report = [&](std::uint64_t done, std::uint64_t of) {
    if (progress) progress(done, of);
    const auto now = std::chrono::steady_clock::now();
    // The callback hears every report, but the file is written at most about twice a second, plus
    // once for the last frame, to spare the shared storage. A failed write is ignored: progress is
    // only information and must not end the render.
    if (done == of || now - last_report >= std::chrono::milliseconds(500)) {
      last_report = now;
      (void)sys::write_file_atomic(progress_file, fmt::format("{} {}\n", done, of));
    }
  };
  auto encoded = ov_delivery::render::encode_pictures(records, std::move(pictures), job->scene_3d ? &*job->scene_3d : nullptr,
                                                       *writer, report, stop);
  if (!encoded) return std::unexpected(encoded.error());
  // encode_pictures may come back without an error after a stop, so the stop is tested before
  // finish, which would complete a segment that is cut short.
  if (stop.stop_requested()) return std::unexpected(std::string("Stopped"));
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error().display());
  // Checked per segment so the error names the one that is short; the join's own count could only
  // tell that the total is wrong.
  if (writer->frames_written() != seg.count)
    return std::unexpected(fmt::format("Segment {} has {} frames where {} were due", index, writer->frames_written(), seg.count));
  return {};
}

namespace {

std::expected<std::uint64_t, std::string> count_video_frames(const fs::path& file) {
  sys::ProcessSpec spec;
  spec.program = video_io::find_bin("ffprobe");
  // Counts the packets of the first video stream, which reads the file but decodes nothing, so it
  // stays quick for a long master. The csv form with p=0 prints the bare number that sscanf takes
  // below.
  spec.args = {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets",
               "-of", "csv=p=0", video_io::detail::tool_path(file)};
  auto r = sys::run(spec);
  if (!r) return std::unexpected(r.error());
  if (!r->success()) return std::unexpected(fmt::format("ffprobe could not read the master: {}", r->stderr_bytes));
  std::uint64_t n = 0;
  if (std::sscanf(r->stdout_bytes.c_str(), "%lu", &n) != 1)
    return std::unexpected(fmt::format("ffprobe counted no frames: {}", r->stdout_bytes));
  return n;
}

// Once such a file exists, delivery_state reports the delivery as failed. recorded_failure looks
// for the .json extension and a text under "message", so callers have to supply that key.
void record_failure(const fs::path& job_folder, const std::string& name, json::Value what) {
  std::error_code ec;
  fs::create_directories(job_files::failed(job_folder), ec);
  (void)sys::write_file_atomic(job_files::failed(job_folder) / (name + ".json"), json::print(what, true) + "\n");
}

std::string last_lines(const fs::path& file, std::size_t lines) {
  auto text = sys::read_file(file);
  if (!text) return {};
  // A log can hold bytes that are not UTF-8, and this text goes into a JSON record.
  std::string t = ov_core::text::utf8_lossy(*text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::size_t at = t.size();
  // Each pass steps back to the newline before the last one found. For "a\nb\nc" and 2 lines, `at`
  // goes from 5 to 3 to 1, and the text after it is "b\nc". With fewer lines than asked, rfind
  // gives npos and the whole text is returned.
  for (std::size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = t.rfind('\n', at - 1);
  return at == std::string::npos ? t : t.substr(at + 1);
}

}  // namespace

// Builds the master in a temporary and gives it its name only after ffmpeg has succeeded and the
// frame count matches. The order at the end matters: commit, then outcome, then removal of the job
// folder.
std::expected<void, std::string> join_segments(const fs::path& job_folder, std::stop_token stop) {
  auto job = read_job(job_folder);
  if (!job) return std::unexpected(job.error());
  // Records the reason in the job folder, where delivery_state finds it, as well as returning it.
  // A stop below returns directly instead, so it leaves no failure record.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    json::Value what = json::Value::object();
    what["message"] = "The join of the segments failed: " + message;
    record_failure(job_folder, "join", std::move(what));
    return std::unexpected(std::move(message));
  };
  const delivery::PresetSpec* preset = preset_of(*job);
  if (!preset) return fail(fmt::format("unknown preset '{}'", job->preset));
  std::string list;
  for (std::uint32_t i = 0; i < job->segments.size(); ++i) {
    const fs::path seg = job_files::segment(job_folder, i);
    std::error_code ec;
    if (!fs::is_regular_file(seg, ec)) return fail(fmt::format("segment {} has no file", i));
    // ffmpeg's concat reader resolves relative names against the list's own folder, so bare file
    // names work as long as the list sits beside the segments. The order of the lines is the order
    // of the picture.
    list += fmt::format("file '{}'\n", seg.filename().string());
  }
  const fs::path list_file = job_folder / "segments" / "list.txt";
  if (auto w = sys::write_file_atomic(list_file, list); !w) return fail(w.error());

  const fs::path destination = job->destination;
  // The muxer is worked out from the destination's name and passed with -f, so the format does not
  // depend on what the temporary is called.
  const auto muxer = video_io::detail::muxer_for(destination);
  if (!muxer) return fail(fmt::format("cannot tell the format from the name {}", destination.filename().string()));
  auto temp = sys::OwnedTemp::create_file(destination);
  if (!temp) return fail(fmt::format("cannot write beside {}: {}", destination.string(), temp.error().message()));

  // ffmpeg applies options to the file that follows them, so both inputs come before the maps,
  // codecs and output. The segment list is input 0 and the sound, when there is one, input 1, as
  // the maps below expect.
  std::vector<std::string> args = {"-y", "-v", "error", "-f", "concat", "-i", video_io::detail::tool_path(list_file)};
  if (job->has_sound) {
    args.push_back("-i");
    args.push_back(video_io::detail::tool_path(job_files::sound(job_folder)));
  }
  args.insert(args.end(), {"-map", "0:v:0"});
  if (job->has_sound) args.insert(args.end(), {"-map", "1:a:0"});
  // The picture is copied, not encoded again, so the join costs little and loses no quality; only
  // the sound is encoded here.
  args.insert(args.end(), {"-c:v", "copy"});
  if (job->has_sound) {
    // The mix is exactly as long as the delivered frames. -shortest is left out: beside a
    // copied stream it ends the sound a few packets early.
    args.insert(args.end(), preset->audio_args.begin(), preset->audio_args.end());
  }
  for (auto& a : container_args(*preset)) args.push_back(std::move(a));
  args.insert(args.end(), {"-f", *muxer, video_io::detail::tool_path(temp->path())});
  sys::ProcessSpec spec;
  spec.program = video_io::find_bin("ffmpeg");
  spec.args = std::move(args);
  spec.inherit_fds = {temp->fd()};
  auto r = sys::run(spec, stop);
  if (!r) return fail(r.error());
  if (r->stopped) return std::unexpected(std::string("Stopped"));
  if (!r->success()) return fail(fmt::format("ffmpeg: {}", ov_core::text::utf8_lossy(r->stderr_bytes)));

  auto frames = count_video_frames(temp->path());
  if (!frames) return fail(frames.error());
  // Tested on the temporary, before the commit, so a master with missing or extra frames does not
  // get the destination's name.
  if (*frames != job->frame_count)
    return fail(fmt::format("the joined master has {} frames where the cut has {}", *frames, job->frame_count));
  if (auto committed = temp->commit(); !committed) return fail(committed.error().message());

  // The outcome beside the ticket, for whoever asks after the job folder has gone.
  if (!job->ticket.empty()) {
    // Has to be written before the folder is removed: a watcher that finds neither the folder nor
    // this file takes the delivery for cancelled. A job without a ticket path writes none.
    json::Value outcome = json::Value::object();
    outcome["abs_path"] = destination.string();
    outcome["frames_exported"] = *frames;
    (void)sys::write_file_atomic(job_files::outcome_of_ticket(job->ticket), json::print(outcome, true) + "\n");
  }
  std::error_code ec;
  fs::remove_all(job_folder, ec);
  return {};
}

namespace {

// The second run of a failed segment: a job of its own, kept off the failed node where the
// partition has another, which the join then waits for as well. Its id, or why it could not be.
std::expected<std::string, std::string> submit_retry(const fs::path& job_folder, std::uint32_t index,
                                                     RenderManager& manager) {
  auto jobs_text = sys::read_file(job_files::jobs(job_folder));
  if (!jobs_text) return std::unexpected("the job folder names no jobs: " + jobs_text.error());
  auto jobs = json::from_text<FarmJobs>(*jobs_text);
  if (!jobs) return std::unexpected("the job folder's jobs do not read: " + jobs.error().message);
  JobSpec spec;
  spec.name = fmt::format("orvane-retry-{}", index);
  spec.script = job_folder / "segment.sh";
  spec.working_dir = job_folder;
  spec.log = job_files::log(job_folder, index);
  spec.cpus = jobs->cpus;
  // Without a partition in the job's record, the retry goes to the one the failed task is running
  // in.
  spec.partition = jobs->partition.empty() ? manager.this_partition() : jobs->partition;
  spec.avoid_node = manager.this_node();
  // The retry is a single job without an array index, so the environment tells the script which
  // segment to render and that this is run 2. A failure there reaches segment_failed as a second
  // run.
  spec.env = {{"OV_SEGMENT_INDEX", std::to_string(index)}, {"OV_SEGMENT_RUN", "2"}};
  std::error_code ec;
  fs::create_directories(job_files::retries(job_folder), ec);
  // Segments failing at once each add their retry to the join's wait: one at a time.
  const fs::path lock_path = job_files::retries(job_folder) / ".lock";
  // A flock lasts while any copy of the descriptor is open. Close-on-exec keeps a program started
  // in the meantime from inheriting one and holding the lock on.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // Closing the descriptor releases the lock, on whichever return is taken below.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  auto retry = manager.submit(spec);
  if (!retry) return std::unexpected(retry.error());
  // Written before read_retries so the list below includes this retry. The wait is replaced as a
  // whole: if segments 3 and 5 failed together without the lock, each could set a list lacking the
  // other's job, and the join might start too early.
  if (auto w = sys::write_file_atomic(job_files::retry(job_folder, index), *retry + "\n"); !w) return std::unexpected(w.error());
  std::vector<std::string> after = {jobs->array_job};
  for (const auto& [i, id] : read_retries(job_folder)) after.push_back(id);
  // If the join cannot be made to wait for the retry, the retry is cancelled, and segment_failed
  // then records the failure.
  if (auto waits = manager.set_after_ok(jobs->join_job, after); !waits) {
    const std::string cancel[] = {*retry};
    (void)manager.cancel(cancel);
    return std::unexpected(waits.error());
  }
  return *retry;
}

}  // namespace

int segment_failed(const fs::path& job_folder, std::uint32_t index, int status, std::uint32_t run,
                   RenderManager& manager) {
  const std::string node = manager.this_node();
  std::string why_not_again;
  if (run <= 1) {
    auto retry = submit_retry(job_folder, index, manager);
    // Ending with 0 lets the array job end well. The join still waits for that array, so a failing
    // status here would keep it from starting even if the retry succeeds.
    if (retry) return 0;
    why_not_again = fmt::format(" (it could not run again: {})", retry.error());
  }
  const std::string tail = last_lines(job_files::log(job_folder, index), 12);
  json::Value what = json::Value::object();
  what["segment"] = index;
  what["node"] = node;
  what["status"] = status;
  what["log_tail"] = tail;
  what["message"] = fmt::format("Segment {} failed{}, last on node {} (status {}){}; its log ends:\n{}", index,
                                run <= 1 ? "" : " twice", node.empty() ? std::string("?") : node, status,
                                why_not_again, tail);
  // Four digits keep the segments' records in index order when sorted by name, up to segment 9999.
  record_failure(job_folder, fmt::format("seg_{:04}", index), std::move(what));
  // A recorded failure must not end the task well, or the join could start without this segment,
  // so status 0 becomes 1.
  return status == 0 ? 1 : status;
}

}  // namespace ov_delivery::farm
