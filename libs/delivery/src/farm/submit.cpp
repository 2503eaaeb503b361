// A delivery handed to a render farm: the cut frozen into a job folder, its sound mixed once,
// its segments and their join submitted, a ticket left in the project.
#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "failures.hpp"
#include "job.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/time.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/export_log.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/node_commands.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/delivery_sound.hpp"

namespace ov_delivery::farm {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace sys = ov_core::sys;
namespace delivery = ov_delivery;
namespace render = ov_delivery::render;
namespace audio = ov_engine::audio;
namespace source = ov_core::model::clip_source;

namespace {

// A title whose text starts with this is drawn by a plug-in, and the remainder is the plug-in's
// id: "plugin:glow" names "glow".
constexpr std::string_view kPluginPrefix = "plugin:";

// A text as one word of a POSIX shell, whatever it holds.
std::string sh_quote(std::string_view s) {
  // Within single quotes the shell interprets nothing, so only the quote itself needs care: it
  // closes the word, adds an escaped quote and opens the word again. "it's" becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::expected<void, std::string> write_script(const fs::path& path, std::string_view body) {
  if (auto w = sys::write_file_atomic(path, body, 0755); !w) return w;
  std::error_code ec;
  // The mode is set explicitly once the file exists, so that it ends as 0755 whatever the
  // process's umask took away at creation.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return std::unexpected(fmt::format("Cannot make {} runnable: {}", path.string(), ec.message()));
  return {};
}

// The scripts name the node commands and their options from the table orvane's command line is
// declared from.
std::string segment_script(const fs::path& program, const fs::path& job, std::string_view manager) {
  namespace arg = node_arguments;
  // Doubled braces are fmt's escape for the shell's own, and the arguments fill the single pairs
  // in order, so both lists must change together. SLURM_RESTART_COUNT is unset on a first run,
  // which makes it run 1; after two restarts it is run 3. Rendering is not exec'd because its
  // status is needed afterwards, while the failure command is, so that its exit status becomes the
  // task's.
  return fmt::format(
      "#!/bin/sh\n"
      "# One segment of an Orvane delivery; the farm gives its index. A failed run asks orvane\n"
      "# whether the segment runs again.\n"
      "orvane={}\n"
      "job={}\n"
      "index=\"${{OV_SEGMENT_INDEX:-$SLURM_ARRAY_TASK_ID}}\"\n"
      "run=\"${{OV_SEGMENT_RUN:-$((${{SLURM_RESTART_COUNT:-0}} + 1))}}\"\n"
      "echo \"orvane: segment $index, run $run, on ${{SLURMD_NODENAME:-?}}\"\n"
      "# Below the priority of interactive work: a node that is also someone's workstation keeps\n"
      "# its windows answering, and a node that does nothing else renders as fast.\n"
      "nice -n 10 \"$orvane\" {} \"$job\" {} \"$index\"\n"
      "status=$?\n"
      "if [ \"$status\" -eq 0 ]; then exit 0; fi\n"
      "exec \"$orvane\" {} \"$job\" {} \"$index\" {} \"$status\" {} \"$run\" {} {}\n",
      sh_quote(program.string()), sh_quote(job.string()), kRenderSegment.name, arg::kIndex.name,
      kSegmentFailed.name, arg::kIndex.name, arg::kStatus.name, arg::kRun.name, arg::kFarm.name, sh_quote(manager));
}

std::string join_script(const fs::path& program, const fs::path& job) {
  // With exec the join's exit status is the job's own, and no shell stays behind waiting for it.
  return fmt::format(
      "#!/bin/sh\n"
      "# The join of an Orvane delivery's segments, once every one has ended well.\n"
      "exec {} {} {}\n",
      sh_quote(program.string()), kJoinSegments.name, sh_quote(job.string()));
}

}  // namespace

// Works in a fixed order: check the request, make the folder, freeze the cut, mix the sound, write
// job and scripts, submit, then leave the ticket. Refusals come before anything is written, and
// what the nodes read is on disk before the first submission, since a task may start at once.
std::expected<Ticket, DeliveryError> deliver_on_farm(const ProjectAccess& project, const DeliveryRequest& request,
                                                     const FarmRequest& farm_request, RenderManager& manager,
                                                     std::stop_token stop) {
  if (stop.stop_requested()) return stopped();
  auto read = project.read_timeline(request.timeline_id);
  if (!read) return std::unexpected(read.error());
  const delivery::TimelineData& tl = *read;
  // Nodes run elsewhere, in the job folder: every path the job holds is absolute.
  std::error_code ec;
  const fs::path root = fs::absolute(project.project_root(), ec);

  auto span = render::export_span(tl.timeline, tl.clips, request.range, request.max_frames);
  if (!span) return refused(span.error());
  const auto size = render::export_size(tl.timeline, request.width, request.height);
  const delivery::PresetSpec& preset = delivery::preset_spec(request.preset);
  // The last value is the end of the range, exclusive: a span from frame 100 with 50 frames gives
  // 150.
  render::SoundTrackInputs sound{tl.tracks, tl.clips, tl.media_paths, root, tl.fps, span->first + span->count};
  sound.transitions = tl.transitions;
  if (auto refusal = render::check_export_size(sound, size.width, size.height)) return refused(*refusal);
  if (auto refusal = delivery::check_preset_size(request.preset, size)) return refused(*refusal);
  const ExportLog log(fmt::format("the cut for the farm ({}x{}, {})", size.width, size.height, preset.name));

  auto program = farm_request.program ? std::expected<fs::path, std::string>(*farm_request.program) : farm::node_program();
  if (!program) return failed(program.error());

  // The prefix is four characters long, which the job names below count on: substr(4, 8) takes the
  // first eight hex digits of the id.
  const std::string id = "dlv_" + ov_core::ids::uuid_v4_hex();
  const fs::path job_root = farm_request.job_root ? *farm_request.job_root : farm::tickets_folder(root);
  // job_root may lie outside the project, for instance on storage the nodes share. The ticket
  // still goes under the project root, where read_delivery looks for it.
  const fs::path job_folder = fs::absolute(job_root, ec) / id;
  for (const char* sub : {"segments", "progress", "logs", "failed"}) {
    fs::create_directories(job_folder / sub, ec);
    if (ec) return failed(fmt::format("Cannot make the job folder {}: {}", job_folder.string(), ec.message()));
  }
  // Until the jobs are submitted, a failure takes the folder away again.
  struct Scrap {
    // The destructor runs on each early return below. keep stays false until the ticket is
    // written, so a failure to record the jobs or the ticket removes the folder too. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    fs::path folder;
    bool keep = false;
    ~Scrap() {
      std::error_code e;
      if (!keep) fs::remove_all(folder, e);
    }
  } scrap{job_folder};

  // This generated path counts only when the request names no destination; it is then placed under
  // the project root and repeated in the answer.
  const std::string rel_path = render::new_cache_path("cut", preset.extension);
  const fs::path destination = request.destination ? fs::absolute(*request.destination, ec) : root / rel_path;
  const fs::path ticket_file = farm::ticket_path(root, id);
  fs::create_directories(ticket_file.parent_path(), ec);

  farm::FrozenJob job;
  job.id = id;
  job.project_root = root.string();
  job.ticket = ticket_file.string();
  job.timeline = tl.timeline;
  job.tracks = tl.tracks;
  job.clips = tl.clips;
  job.transitions = tl.transitions;
  for (const auto& [media_id, rel] : tl.media_paths) {
    farm::FrozenMedia m;
    m.rel_path = rel;
    // Media without a recorded kind is still frozen, with the kind left at its default.
    if (auto k = tl.media_kinds.find(media_id); k != tl.media_kinds.end()) m.kind = k->second;
    job.media.emplace(media_id, std::move(m));
  }
  // The bands' plug-ins as they are installed now: a node has neither the packs nor the
  // project's private effects, and a plug-in changed while the farm renders changes nothing.
  auto freeze_plugins = [&](const ov_plugins::PluginRegistry& registry, const ov_3d::scene::Scene3D* scene) {
    // A plug-in used by several clips is frozen once. An id the registry does not know is passed
    // over here without stopping the delivery.
    std::set<std::string> taken;
    for (const auto& clip : tl.clips) {
      const auto* title = std::get_if<source::Title>(&clip.source);
      if (!title || !title->text.starts_with(kPluginPrefix)) continue;
      const std::string plugin_id = title->text.substr(kPluginPrefix.size());
      if (taken.contains(plugin_id)) continue;
      taken.insert(plugin_id);
      // The manifest is copied into the job, as is the scene below, so nothing in the job points
      // back into the registry once with_plugins has returned.
      if (const auto* manifest = registry.get(plugin_id)) job.plugins.push_back(*manifest);
    }
    if (scene) job.scene_3d.emplace(*scene);
  };
  project.with_plugins(render::has_3d_clip(tl.clips), freeze_plugins);
  // The titles' fonts as this machine draws them: a node's own fonts may differ.
  auto fonts = farm::freeze_title_fonts(job_folder, tl.clips);
  if (!fonts) return failed(fonts.error());
  job.fonts = std::move(*fonts);
  job.preset = std::string(preset.name);
  job.width = size.width;
  job.height = size.height;
  job.first_frame = span->first;
  job.frame_count = span->count;
  // A length in seconds takes precedence over a number of segments when the request gives both.
  const std::uint32_t wanted = farm_request.segment_seconds
                                   ? farm::segments_for_seconds(span->count, tl.fps.fps(), *farm_request.segment_seconds)
                                   : farm_request.segments;
  // The position in this list is the segment's index, and the list's size becomes the array's task
  // count, so the order must not change once the job is written.
  for (const auto& [first, count] : farm::split_frames(span->count, wanted)) job.segments.push_back({first, count});
  job.destination = destination.string();

  // The sound is mixed, measured and levelled here, once: the segments carry picture only.
  if (stop.stop_requested()) return stopped();
  // Has no value when loudness is off; the mix is then given no level to reach.
  const auto target = delivery::loudness_spec(request.loudness).target_lufs;
  auto mixed = audio::write_delivery_sound(sound, span->first, target, delivery::kTruePeakCeilingDbtp,
                                           farm::job_files::sound(job_folder), stop, request.mono_sound ? 1 : 2);
  // A stop is looked at before the mixer's error, so a mix cut short by the user is reported as
  // stopped and not as failed.
  if (stop.stop_requested()) return stopped();
  if (!mixed) return failed(mixed.error().text());
  // The WAV takes its place in the job folder only on commit. Without one, has_sound keeps its
  // default, and the mix result is still used for the loudness report below.
  if (mixed->wav) {
    if (auto committed = mixed->wav->commit(); !committed)
      return failed(fmt::format("Cannot write the delivery's sound: {}", committed.error().message()));
    job.has_sound = true;
  }

  if (auto w = farm::write_job(job_folder, job); !w) return failed(w.error());
  const fs::path segment_sh = job_folder / "segment.sh";
  const fs::path join_sh = job_folder / "join.sh";
  if (auto w = write_script(segment_sh, segment_script(*program, job_folder, manager.name())); !w)
    return failed(w.error());
  if (auto w = write_script(join_sh, join_script(*program, job_folder)); !w) return failed(w.error());
  // The last point where a stop is honoured: past it jobs exist on the farm, and the function goes
  // on until the ticket is written or something fails.
  if (stop.stop_requested()) return stopped();

  farm::JobSpec segments;
  segments.name = "orvane-segments-" + id.substr(4, 8);
  segments.script = segment_sh;
  segments.working_dir = job_folder;
  // Slurm replaces %4a with the array index padded to four digits, so task 7 writes seg_0007.log
  // and no two tasks share a log.
  segments.log = job_folder / "logs" / "seg_%4a.log";
  segments.cpus = std::max<std::uint32_t>(farm_request.cpus_per_segment, 1);
  segments.partition = farm_request.partition;
  segments.tasks = static_cast<std::uint32_t>(job.segments.size());
  auto array_job = manager.submit(segments);
  if (!array_job) return failed(array_job.error());

  farm::JobSpec join;
  join.name = "orvane-join-" + id.substr(4, 8);
  join.script = join_sh;
  join.working_dir = job_folder;
  join.log = job_folder / "logs" / "join.log";
  join.cpus = 1;
  join.partition = farm_request.partition;
  // Depending on the array's id covers all of its tasks: the join starts only after each has ended
  // with status zero.
  join.after_ok = {*array_job};
  auto join_job = manager.submit(join);
  if (!join_job) {
    // Without a join the segments would render for nothing, and their folder is about to be
    // removed, so the array is cancelled. The result of cancelling is ignored in favour of the
    // error that led here.
    const std::string jobs[] = {*array_job};
    (void)manager.cancel(jobs);
    return failed(join_job.error());
  }

  {
    // Both ids, the partition and the CPU count actually asked for, after the minimum of one, are
    // kept beside the job for later use.
    farm::FarmJobs jobs{*array_job, *join_job, farm_request.partition, segments.cpus};
    if (auto w = sys::write_file_atomic(farm::job_files::jobs(job_folder), json::to_text(jobs, true) + "\n"); !w) {
      const std::string submitted[] = {*join_job, *array_job};
      (void)manager.cancel(submitted);
      return failed(w.error());
    }
  }

  farm::Ticket ticket;
  ticket.id = id;
  ticket.manager = std::string(manager.name());
  ticket.array_job = *array_job;
  ticket.join_job = *join_job;
  ticket.job_folder = job_folder.string();
  ticket.destination = destination.string();
  // Derived from the ticket's own path and not from the job folder.
  ticket.outcome = farm::job_files::outcome_of_ticket(ticket_file).string();
  ticket.segments = static_cast<std::uint32_t>(job.segments.size());
  ticket.frames = span->count;
  ticket.submitted_at = ov_core::format_rfc3339(ov_core::now_utc());
  // What the one-machine delivery would have answered, but the frames, which the farm is still to
  // render.
  delivery::DeliveryResult answer;
  answer.abs_path = destination;
  // Set only for the generated path. A destination the caller chose may lie outside the project
  // and is answered by its absolute path alone.
  if (!request.destination) answer.rel_path = rel_path;
  answer.first_frame = span->first;
  answer.width = size.width;
  answer.height = size.height;
  answer.fps = tl.fps;
  answer.preset = request.preset;
  // The report can be made already because the sound was measured in the mix above; only the
  // picture is still to come.
  answer.loudness = delivery::loudness_report(*mixed, request.loudness);
  answer.timeline_id = tl.timeline.id.str();
  ticket.answer = delivery::answer_json(answer);
  // The ticket is written last, so one that can be read always names two submitted jobs. If
  // writing it fails, nothing would lead back to those jobs, so both are cancelled.
  if (auto w = sys::write_file_atomic(ticket_file, json::to_text(ticket, true) + "\n"); !w) {
    const std::string jobs[] = {*join_job, *array_job};
    (void)manager.cancel(jobs);
    return failed(w.error());
  }
  // From here the folder belongs to the running jobs and must outlive this call.
  scrap.keep = true;
  return ticket;
}

std::expected<DeliveryReport, std::string> read_delivery(const fs::path& project_root, std::string_view id) {
  auto ticket = farm::read_ticket(project_root, id);
  if (!ticket) return std::unexpected(ticket.error());
  auto manager = farm::manager_named(ticket->manager);
  if (!manager) return std::unexpected(manager.error());
  // The state is worked out before the return moves the ticket away, so these two statements
  // cannot be merged carelessly.
  DeliveryState state = farm::delivery_state(*ticket, **manager);
  return DeliveryReport{std::move(*ticket), std::move(state)};
}

json::Value delivered_answer(const Ticket& ticket) {
  // Works on a copy, so the ticket stays as stored. The frame count is the one planned at
  // submission, which makes the answer meaningful only once the delivery has finished.
  json::Value answer = ticket.answer;
  answer["frames_exported"] = ticket.frames;
  return answer;
}

}  // namespace ov_delivery::farm
