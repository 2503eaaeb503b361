// Slurm as the farm's render manager: sbatch submits (an array, or a job that waits on one),
// scontrol reads states and runs a failed task again, scancel cancels. Each is a child process
// started from an argv vector; the cluster is the one their configuration names (SLURM_CONF).
// Without slurmdbd there is no accounting to ask: a finished job is known to scontrol for the
// cluster's MinJobAge only, and the job folder tells the rest.
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/delivery/farm.hpp"

namespace ov_delivery::farm {

namespace sys = ov_core::sys;

namespace {

// Newlines and carriage returns are dropped from the end only, while spaces go from both ends. The
// submit path needs this: sbatch ends its answer with a newline, and parse_u32 rejects a text with
// anything after the digits.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

// The fallback stands in only for an unset variable; one that is set but empty comes back as an
// empty string.
std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The whole text must be one decimal number. An empty text, " 7", "-1", "12a" and 4294967296 (one
// past the range) all give nullopt, so callers can use this as a validity check as well as a
// conversion.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "3", "0-7", "0,2-5%4": the indices a record of scontrol stands for.
std::vector<std::uint32_t> expand_indices(std::string_view text) {
  std::vector<std::uint32_t> out;
  // What follows '%' is Slurm's limit on tasks running at once, not an index, so it is cut before
  // the list is split. "0,2-5%4" becomes "0,2-5" and yields 0, 2, 3, 4, 5.
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    if (const std::size_t dash = part.find('-'); dash != std::string_view::npos) {
      auto a = parse_u32(part.substr(0, dash));
      auto b = parse_u32(part.substr(dash + 1));
      // The order of these tests matters: the unsigned difference is taken only once b is known
      // not to be below a. A reversed range such as "7-3", or one spanning more than a million
      // indices, adds nothing, and the rest of the list is still read.
      if (a && b && *b >= *a && *b - *a < 1'000'000)
        for (std::uint32_t i = *a; i <= *b; ++i) out.push_back(i);
    } else if (auto a = parse_u32(part)) {
      out.push_back(*a);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

// The match is on the exact state word. A task that is requeued or held counts as pending, since
// it may still run, and a state not named here falls through to Failed.
TaskPhase phase_of(std::string_view state) {
  if (state == "PENDING" || state == "REQUEUED" || state == "REQUEUE_FED" || state == "REQUEUE_HOLD" ||
      state == "CONFIGURING" || state == "SUSPENDED" || state == "RESV_DEL_HOLD" || state == "STOPPED")
    return TaskPhase::Pending;
  if (state == "RUNNING" || state == "COMPLETING" || state == "SIGNALING" || state == "STAGE_OUT")
    return TaskPhase::Running;
  if (state == "COMPLETED") return TaskPhase::Done;
  if (state == "CANCELLED" || state == "DEADLINE" || state == "PREEMPTED") return TaskPhase::Cancelled;
  return TaskPhase::Failed;  // FAILED, TIMEOUT, NODE_FAIL, OUT_OF_MEMORY, BOOT_FAIL, ...
}

// Holds no record of the jobs it submitted: each question goes to the cluster's commands anew, so
// an object made later, from the manager's name alone, can answer for jobs another one submitted.
class Slurm final : public RenderManager {
 public:
  explicit Slurm(SlurmOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "slurm"; }

  std::expected<std::string, std::string> submit(const JobSpec& spec) override {
    // --parsable reduces sbatch's answer to the id, which is read back below. Append mode keeps
    // the log of an earlier run when a task is requeued into the same file.
    std::vector<std::string> args = {"--parsable",
                                     "--job-name=" + spec.name,
                                     "--chdir=" + spec.working_dir.string(),
                                     "--output=" + spec.log.string(),
                                     "--open-mode=append",
                                     fmt::format("--cpus-per-task={}", std::max<std::uint32_t>(spec.cpus, 1)),
                                     "--ntasks=1",
                                     "--nodes=1"};
    // One of the two flags is passed in either case, so the cluster's own default for requeueing
    // does not decide.
    args.push_back(spec.requeue ? "--requeue" : "--no-requeue");
    if (!spec.partition.empty()) args.push_back("--partition=" + spec.partition);
    if (spec.tasks) {
      // Zero is refused before the subtraction, which would wrap around on an unsigned count.
      // Eight tasks become --array=0-7.
      if (*spec.tasks == 0) return std::unexpected(std::string("A job array needs at least one task"));
      args.push_back(fmt::format("--array=0-{}", *spec.tasks - 1));
    }
    if (!spec.after_ok.empty()) {
      // Slurm leaves a job pending when its dependency can no longer be met; the second flag has
      // it cancelled instead, so a failed array does not leave its join in the queue.
      args.push_back("--dependency=" + dependency(spec.after_ok));
      args.push_back("--kill-on-invalid-dep=yes");
    }
    // The node is excluded only if another one could take the job. Excluding the only node that is
    // up would leave the job waiting.
    if (!spec.avoid_node.empty() && other_node_up(spec.avoid_node, spec.partition))
      args.push_back("--exclude=" + spec.avoid_node);
    if (!spec.env.empty()) {
      // ALL comes first because a list of names alone would keep the rest of the submitter's
      // environment from the job.
      std::string exported = "--export=ALL";
      for (const auto& [k, v] : spec.env) exported += "," + k + "=" + v;
      args.push_back(exported);
    }
    // The script goes last: sbatch hands whatever follows it to the script as arguments.
    args.push_back(spec.script.string());
    auto r = run("sbatch", std::move(args));
    if (!r) return std::unexpected(r.error());
    // "<id>" or "<id>;<cluster>".
    std::string id = trimmed(r->stdout_bytes);
    // "812;alpha" is cut to "812". The id stays text, since it is only put back into command
    // lines, but it must read as a number to be accepted.
    if (auto semi = id.find(';'); semi != std::string::npos) id.resize(semi);
    if (id.empty() || !parse_u32(id)) return std::unexpected(fmt::format("sbatch answered no job id: {}", r->stdout_bytes));
    return id;
  }

  std::expected<std::vector<TaskState>, std::string> states(const std::string& job) override {
    // This goes to sys::run directly rather than through run(), because the raw stderr is needed
    // to tell a forgotten job, answered with an empty list, from a real failure. The -o option
    // puts each record on one line, which the loop below relies on.
    sys::ProcessSpec spec = spec_for("scontrol", {"-o", "show", "job", job});
    auto r = sys::run(spec);
    if (!r) return std::unexpected(fmt::format("Cannot run scontrol: {}", r.error()));
    if (!r->success()) {
      // A job the controller no longer holds (finished longer ago than MinJobAge).
      if (r->stderr_bytes.find("Invalid job id") != std::string::npos) return std::vector<TaskState>{};
      return std::unexpected(fmt::format("scontrol show job {} failed: {}", job, trimmed(r->stderr_bytes)));
    }
    std::vector<TaskState> out;
    std::istringstream lines(r->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
      std::map<std::string, std::string> fields;
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        // The split is at the first '=', so a value may itself contain one. Words without '=' are
        // passed over, and emplace keeps the first value if a key comes twice.
        if (auto eq = word.find('='); eq != std::string::npos) fields.emplace(word.substr(0, eq), word.substr(eq + 1));
      }
      if (!fields.contains("JobState")) continue;
      TaskState st;
      st.phase = phase_of(fields["JobState"]);
      // An absent NodeList reads as an empty string here, because operator[] inserts one. "(null)"
      // is what scontrol prints before a node is assigned, and it leaves the node at its default.
      const std::string& nodes = fields["NodeList"];
      if (nodes != "(null)") st.node = nodes;
      st.restarts = parse_u32(fields["Restarts"]).value_or(0);
      const auto task = fields.find("ArrayTaskId");
      // A record without ArrayTaskId is a plain job, such as the join, and gives one state whose
      // index is left as constructed.
      if (task == fields.end()) {
        out.push_back(st);
        continue;
      }
      // Slurm keeps array tasks that have not started in a single record. "ArrayTaskId=0-2"
      // therefore gives three states that share phase, node and restarts and differ only in index.
      for (std::uint32_t i : expand_indices(task->second)) {
        st.index = i;
        out.push_back(st);
      }
    }
    return out;
  }

  std::expected<void, std::string> cancel(std::span<const std::string> jobs) override {
    std::vector<std::string> args;
    // Empty ids are left out, and if none remain the call succeeds without starting scancel. The
    // others go to one scancel process.
    for (const auto& j : jobs)
      if (!j.empty()) args.push_back(j);
    if (args.empty()) return {};
    auto r = run("scancel", std::move(args));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::expected<void, std::string> set_after_ok(const std::string& job, std::span<const std::string> after) override {
    auto r = run("scontrol", {"update", "JobId=" + job, "Dependency=" + dependency({after.begin(), after.end()})});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::string this_node() const override { return env_or("SLURMD_NODENAME"); }
  std::string this_partition() const override { return env_or("SLURM_JOB_PARTITION"); }

 private:
  // {"41", "42"} becomes "afterok:41:42": the waiting job starts only once both have ended with
  // exit status zero.
  static std::string dependency(const std::vector<std::string>& jobs) {
    std::string out = "afterok";
    for (const auto& j : jobs) out += ":" + j;
    return out;
  }

  // Whether the partition has a node up besides `node`.
  bool other_node_up(const std::string& node, const std::string& partition) const {
    // No header, one line per node, and just its name and compact state, so the loop below can
    // read the output as pairs of words.
    std::vector<std::string> args = {"-h", "-N", "-o", "%N %t"};
    if (!partition.empty()) args.push_back("--partition=" + partition);
    auto nodes = run("sinfo", std::move(args));
    // A failing sinfo counts as no other node. The submission then goes ahead without --exclude
    // instead of failing over a preference.
    if (!nodes) return false;
    std::istringstream lines(nodes->stdout_bytes);
    for (std::string name, state; lines >> name >> state;) {
      // States are compared by prefix because sinfo may add a suffix to the word. A '*' suffix
      // marks a node that does not respond, so "idle*" is not counted as up.
      const bool up = state.rfind("idle", 0) == 0 || state.rfind("mix", 0) == 0 || state.rfind("alloc", 0) == 0;
      if (name != node && up && state.find('*') == std::string::npos) return true;
    }
    return false;
  }

  sys::ProcessSpec spec_for(const std::string& program, std::vector<std::string> args) const {
    sys::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env = options_.env;
    // A command that hangs, for instance on an unreachable controller, is bounded to a minute.
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }

  // Folds both kinds of failure into one error text: the program could not be run, or it ended
  // unsuccessfully. The message takes stderr, or stdout when stderr is empty.
  std::expected<sys::ProcessResult, std::string> run(const std::string& program, std::vector<std::string> args) const {
    const std::string shown = fmt::format("{} {}", program, args.empty() ? std::string() : args.front());
    auto r = sys::run(spec_for(program, std::move(args)));
    if (!r) return std::unexpected(fmt::format("Cannot run {}: {}", program, r.error()));
    if (!r->success())
      return std::unexpected(fmt::format("{} failed: {}", program,
                                         trimmed(r->stderr_bytes.empty() ? r->stdout_bytes : r->stderr_bytes)));
    return std::move(*r);
  }

  SlurmOptions options_;
};

}  // namespace

std::unique_ptr<RenderManager> slurm_manager(SlurmOptions options) { return std::make_unique<Slurm>(std::move(options)); }

std::expected<std::unique_ptr<RenderManager>, std::string> manager_named(std::string_view name) {
  // The name is compared exactly. read_delivery comes through here with the name stored in a
  // ticket, so renaming a manager would make existing tickets unreadable.
  if (name == "slurm") return slurm_manager();
  return std::unexpected(fmt::format("Unknown render farm '{}': use \"slurm\"", name));
}

}  // namespace ov_delivery::farm
