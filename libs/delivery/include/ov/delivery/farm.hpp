#pragma once
// Deliveries rendered on a render farm: the cut frozen into a job folder, its picture split into
// segments that the farm's nodes render as tasks of one job array, and a join job that starts
// once every segment has ended well, joins them by stream copy, lays the sound under them and
// gives the master its name.
//
//   delivering program (orvane deliver --farm, the desktop, an agent's export_cut)
//     reads the timeline once, writes JOB/job.json (the cut as the compositor reads it, the
//     band plug-ins, the 3D scene, the preset and the segments), mixes and levels the sound once
//     into JOB/sound.wav, submits the array and the join, and writes a ticket in the project
//   node, one task a segment:  orvane render-segment JOB --index I   -> JOB/segments/seg_I.mkv
//   node, after every task:    orvane join-segments JOB              -> the master; JOB removed
//
// Nodes never open the project's database: the job folder holds all they read besides the
// media files, which it names by path. The project folder and the job folder must therefore be
// on storage that every node sees at the same path.
//
// The farm's render manager is a seam (RenderManager): Slurm is the one built.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/delivery/access.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/error.hpp"

namespace ov_delivery::farm {

// ---- The render manager seam ----

// One batch job: a script run once, or once for each index of an array.
struct JobSpec {
  std::string name;
  std::filesystem::path script;       // an executable file the node runs
  std::filesystem::path working_dir;  // where it runs
  // Where its output goes; in an array "%a" stands for the task's index. Appended to, so a task
  // run again keeps the lines of its first run.
  std::filesystem::path log;
  std::uint32_t cpus = 1;
  std::string partition;  // empty: the manager's default
  // An array of this many tasks, 0 to tasks - 1; none: a single job.
  std::optional<std::uint32_t> tasks;
  // Starts only once these jobs (every task of each) have ended well; cancelled by the manager
  // when that can no longer happen.
  std::vector<std::string> after_ok;
  // A task whose node is lost runs again elsewhere.
  bool requeue = true;
  // Kept off this node when the partition has another one up.
  std::string avoid_node;
  // Set in the job's environment, on top of the submitter's.
  std::vector<std::pair<std::string, std::string>> env;
};

enum class TaskPhase : std::uint8_t { Pending, Running, Done, Failed, Cancelled };

struct TaskState {
  std::uint32_t index = 0;  // the array index; 0 for a single job
  TaskPhase phase = TaskPhase::Pending;
  std::string node;         // where it runs or ran; empty while pending
  std::uint32_t restarts = 0;
};

class RenderManager {
 public:
  virtual ~RenderManager() = default;
  // "slurm".
  virtual std::string_view name() const = 0;
  // The job's id.
  virtual std::expected<std::string, std::string> submit(const JobSpec& spec) = 0;
  // Each task the manager still knows of; empty once it has forgotten the job (a finished job
  // is kept for a while only).
  virtual std::expected<std::vector<TaskState>, std::string> states(const std::string& job) = 0;
  virtual std::expected<void, std::string> cancel(std::span<const std::string> jobs) = 0;
  // A job not yet started waits for these jobs instead (all of them to end well).
  virtual std::expected<void, std::string> set_after_ok(const std::string& job, std::span<const std::string> after) = 0;
  // The node a task runs on, read from its environment on the node.
  virtual std::string this_node() const = 0;
  // The partition a task runs in, read on the node.
  virtual std::string this_partition() const = 0;
};

struct SlurmOptions {
  // Set for each Slurm program run (a cluster's SLURM_CONF, for one).
  std::vector<std::pair<std::string, std::string>> env;
};
std::unique_ptr<RenderManager> slurm_manager(SlurmOptions options = {});

// The manager named `name` ("slurm"); an error naming those there are for any other.
std::expected<std::unique_ptr<RenderManager>, std::string> manager_named(std::string_view name);

// ---- What a farm delivery is asked ----

struct FarmRequest {
  std::string manager = "slurm";
  // How many segments the picture is split into; with segment_seconds, as many as make
  // segments of about that length. At least 1, at most the frame count.
  std::uint32_t segments = 8;
  std::optional<double> segment_seconds;
  std::string partition;  // empty: the manager's default
  // Where the job folder is made (a folder of its own inside it); none: the project's
  // media/cache/farm. Every node must see it at the same path.
  std::optional<std::filesystem::path> job_root;
  std::uint32_t cpus_per_segment = 2;
  // The program the nodes run (orvane); none: the one beside this program.
  std::optional<std::filesystem::path> program;
};

// The frames of each segment: `count` segments (at least 1, at most `frames`) as even as whole
// frames allow, each as {first, count} from 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_frames(std::uint64_t frames, std::uint32_t count);
// The segment count for segments of about `seconds` at `fps`.
std::uint32_t segments_for_seconds(std::uint64_t frames, double fps, double seconds);

// The `orvane` program a node runs: OV_ORVANE_PROGRAM when set, else `orvane` beside this
// program's executable (or in the build tree's apps/orvane), else the one on the search path.
std::expected<std::filesystem::path, std::string> node_program();

// ---- A delivery's state, as the delivering program, an agent or a script sees it ----

enum class Phase : std::uint8_t { Rendering, Joining, Done, Failed, Cancelled };
std::string_view phase_name(Phase phase);

struct DeliveryState {
  std::string id;
  Phase phase = Phase::Rendering;
  std::uint32_t segments = 0;
  std::uint32_t done = 0;
  std::uint32_t running = 0;
  std::uint32_t failed = 0;   // failed at least once (a task run again counts until it ends well)
  std::uint32_t pending = 0;
  std::uint64_t frames = 0;        // of the master
  std::uint64_t frames_done = 0;   // rendered so far, over every segment
  std::optional<double> seconds_left;
  std::string message;             // why it failed
  std::filesystem::path destination;
  std::filesystem::path job_folder;
  ov_core::json::Value to_json() const;
};

// The ticket of a delivery: what its delivering program wrote in the project, so that whoever
// asks later (an agent, the desktop after a restart) finds the job.
struct Ticket {
  std::string id;
  std::string manager;
  std::string array_job;
  std::string join_job;
  std::string job_folder;
  std::string destination;
  std::string outcome;  // the join's outcome, written beside the ticket once the master is whole
  std::uint32_t segments = 0;
  std::uint64_t frames = 0;
  std::string submitted_at;  // RFC 3339
  ov_core::json::Value answer;  // what the one-machine export would have answered, but the frames

  static constexpr std::string_view json_name = "Ticket";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("id", &Ticket::id),
                      field("manager", &Ticket::manager),
                      field("array_job", &Ticket::array_job),
                      field("join_job", &Ticket::join_job),
                      field("job_folder", &Ticket::job_folder),
                      field("destination", &Ticket::destination),
                      field("outcome", &Ticket::outcome),
                      field("segments", &Ticket::segments),
                      field("frames", &Ticket::frames),
                      field("submitted_at", &Ticket::submitted_at),
                      field("answer", &Ticket::answer)};
  }
};

// Where a project keeps its tickets, and one ticket's file.
std::filesystem::path tickets_folder(const std::filesystem::path& project_root);
std::filesystem::path ticket_path(const std::filesystem::path& project_root, std::string_view id);
std::expected<Ticket, std::string> read_ticket(const std::filesystem::path& project_root, std::string_view id);

// ---- Sending a delivery to the farm ----

// The delivery the request asks for (as ov_delivery::deliver makes it on one machine) rendered on
// the farm `manager` runs: the timeline read once through `project`, the cut frozen into a job
// folder (records, band plug-ins, 3D scene, title fonts, preset), its sound mixed and levelled
// once into it, its picture submitted as segments with a join after them, and a ticket written in
// the project (read back by read_ticket). Answers as soon as the jobs are submitted; the farm goes
// on without this program. The request's destination is where the master goes (none:
// media/cache/cut_<uuid>.<extension>).
std::expected<Ticket, DeliveryError> deliver_on_farm(const ProjectAccess& project, const DeliveryRequest& request,
                                                     const FarmRequest& farm_request, RenderManager& manager,
                                                     std::stop_token stop = {});

// The state of the delivery `ticket` names, from its job folder and its manager.
DeliveryState delivery_state(const Ticket& ticket, RenderManager& manager);

// A delivery's ticket, and its state as its job folder and its manager tell it now.
struct DeliveryReport {
  Ticket ticket;
  DeliveryState state;
};
// The delivery `id` of the project in `project_root` (an absolute path), read from its ticket and
// its manager; or why it can't be ("No farm delivery <id>", a ticket that does not read, a
// manager this program does not know).
std::expected<DeliveryReport, std::string> read_delivery(const std::filesystem::path& project_root,
                                                         std::string_view id);

// The answer of a delivery the farm has made: its ticket's, with the frames of the master.
ov_core::json::Value delivered_answer(const Ticket& ticket);

// Cancels both jobs and, once they have ended (waiting up to `wait`), removes the job folder.
// Nothing is ever left under the master's name: the join names the master only when whole.
std::expected<void, std::string> cancel_delivery(const Ticket& ticket, RenderManager& manager,
                                                 std::chrono::milliseconds wait = std::chrono::seconds(30));

// Watches the delivery until it has ended (done, failed or cancelled), telling `on_state` of each
// change, polling every `every`. A stop cancels the delivery.
DeliveryState watch_delivery(const Ticket& ticket, RenderManager& manager,
                             const std::function<void(const DeliveryState&)>& on_state, std::stop_token stop,
                             std::chrono::milliseconds every = std::chrono::milliseconds(500));

// ---- On the nodes ----

// Renders segment `index` of the job in JOB_FOLDER into its file, through the same compositor
// and encoder path as a delivery on one machine. `progress` hears of each frame.
std::expected<void, std::string> render_segment(const std::filesystem::path& job_folder, std::uint32_t index,
                                                std::stop_token stop = {},
                                                const std::function<void(std::uint64_t done, std::uint64_t of)>&
                                                    progress = {});

// Joins the segments by stream copy with the sound, checks the frame count, names the master
// and removes the job folder. On a failure the job folder stays, with the reason in it.
std::expected<void, std::string> join_segments(const std::filesystem::path& job_folder, std::stop_token stop = {});

// Run by a task whose segment failed with `status` in its `run`: the first failure submits the
// segment again as a job of its own (on another node where there is one), which the join then
// waits for too, and ends the task well; a second one records the failure, naming the segment,
// the node and the last lines of its log, and gives the status to end the task with.
int segment_failed(const std::filesystem::path& job_folder, std::uint32_t index, int status, std::uint32_t run,
                   RenderManager& manager);

}  // namespace ov_delivery::farm
