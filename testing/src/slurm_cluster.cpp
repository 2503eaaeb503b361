/*
 * Runs a private Slurm cluster on the loopback address, as child processes that keep their files
 * in one temporary folder. start() writes a munge key and a slurm.conf, then starts munged, the
 * controller and the nodes in that order, since each needs the one before. Client commands go
 * through run(), whose environment from env() points them at this cluster's configuration. State
 * holds the daemons, and start_node() and kill_node() fill and empty its node slots. The
 * destructor works in reverse: jobs, nodes, controller, munged, then stray processes.
 */
#include "ov/testing/slurm_cluster.hpp"

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_testing {

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

namespace {

// The system folders come before the search path because daemons live in sbin, which a user's PATH
// often leaves out.
std::optional<std::string> program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  if (auto found = sys::find_program(name)) return found->string();
  return std::nullopt;
}

// Binding port 0 lets the kernel choose, and getsockname tells which port it took. The socket is
// closed before returning so that a daemon can bind the number itself.
std::expected<int, std::string> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return std::unexpected(std::string("bind failed"));
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// pid -> parent pid, for every process.
std::map<int, int> parents() {
  std::map<int, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // The two characters skipped are the last parenthesis and the blank after it: "12 (a) b) S 1"
    // leaves "S 1", so state S and parent 1.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// Works on one snapshot of the process table; root itself is not in the result.
std::vector<int> descendants_of(int root) {
  const auto ppid = parents();
  std::vector<int> out;
  std::set<int> in{root};
  bool grew = true;
  // The map runs in pid order and a child can have a lower pid than its parent, so one pass is not
  // enough. With root 100, 300 under 100 and 200 under 300, the first pass meets 200 too early and
  // adds only 300; the second adds 200.
  while (grew) {
    grew = false;
    for (const auto& [pid, parent] : ppid) {
      if (in.contains(parent) && !in.contains(pid)) {
        in.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

// The kernel separates arguments with NUL bytes; blanks let callers search across them as plain
// text. A process that has gone gives an empty string.
std::string cmdline_of(int pid) {
  std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

std::string comm_of(int pid) {
  std::ifstream f(fmt::format("/proc/{}/comm", pid));
  std::string s;
  std::getline(f, s);
  return s;
}

std::string short_host() {
  // Zeroed, and one byte kept back from gethostname, so that a cut-off name still ends in NUL.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string h = name;
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return h.empty() ? std::string("localhost") : h;
}

}  // namespace

// Members are destroyed in reverse order, so the folder, declared before the daemons, goes after
// their Child objects.
struct SlurmCluster::State {
  Options options;
  std::unique_ptr<TempDir> dir;
  fs::path conf;
  std::optional<sys::Child> munged;
  std::optional<sys::Child> slurmctld;
  // Slot i belongs to the node named i + 1, and is empty while that node's daemon is not running.
  std::vector<std::optional<sys::Child>> slurmd;
  // Values as they were before export_env(); an empty string stands for a variable that was not
  // set.
  std::vector<std::pair<std::string, std::string>> saved_env;
  bool exported = false;
};

// Returns the reason a cluster cannot run here, or nullopt when it can.
std::optional<std::string> SlurmCluster::unavailable() {
  if (::geteuid() != 0) return std::string("a Slurm cluster of its own needs root");
  for (const char* p : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo"})
    if (!program(p)) return fmt::format("{} is not installed (slurm-wlm, munge)", p);
  return std::nullopt;
}

SlurmCluster::SlurmCluster(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Each failure comes back as text. Once the cluster object exists, an early return also runs its
// destructor, which stops whatever daemons were already started.
std::expected<std::unique_ptr<SlurmCluster>, std::string> SlurmCluster::start(Options options) {
  if (auto why = unavailable()) return std::unexpected(*why);
  // Job steps are daemons of their own: as this process's orphans they stay within reach.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto st = std::make_unique<State>();
  st->options = options;
  st->dir = std::make_unique<TempDir>();
  const fs::path root = st->dir->path();
  std::error_code ec;
  for (const char* sub : {"munge-key", "munge", "state", "log"}) fs::create_directories(root / sub, ec);
  // mkdtemp creates the folder as 0700; 0755 lets processes of other users pass through to the
  // socket.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  // The key's folder stays closed to group and others, as munged expects of its key.
  fs::permissions(root / "munge-key", fs::perms::owner_all, ec);
  fs::permissions(root / "munge", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec, ec);
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(1024, '\0');
    random.read(key.data(), static_cast<std::streamsize>(key.size()));
    // Leaving the block closes the file, so the whole key is on disk before munged reads it.
    std::ofstream out(root / "munge-key" / "munge.key", std::ios::binary);
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
  }
  fs::permissions(root / "munge-key" / "munge.key", fs::perms::owner_read, ec);

  auto ctld_port = free_port();
  if (!ctld_port) return std::unexpected(ctld_port.error());
  std::vector<int> node_ports;
  // One port more than there are nodes: slot 0 is the general SlurmdPort, slot i + 1 belongs to
  // node i. Two nodes take three ports, and node2 listens on node_ports[2].
  for (std::uint32_t i = 0; i <= options.nodes; ++i) {
    auto p = free_port();
    if (!p) return std::unexpected(p.error());
    node_ports.push_back(*p);
  }
  const std::string host = short_host();
  const fs::path socket = root / "munge" / "munge.socket";
  // Slurm holds a task requeued from a lost node back for cred_expire (two minutes by
  // default) before it runs again: ten seconds here, so that a lost node costs a test little.
  std::string conf = fmt::format(
      "ClusterName=orvanetest\n"
      "SlurmctldHost={host}(127.0.0.1)\n"
      "SlurmctldPort={ctld}\n"
      "SlurmdPort={slurmd}\n"
      "AuthType=auth/munge\n"
      "AuthInfo=socket={socket},cred_expire=10\n"
      "CredType=cred/munge\n"
      "SlurmUser=root\n"
      "SlurmdUser=root\n"
      "StateSaveLocation={root}/state\n"
      "SlurmdSpoolDir={root}/spool-%n\n"
      "SlurmctldPidFile={root}/slurmctld.pid\n"
      "SlurmdPidFile={root}/slurmd-%n.pid\n"
      "SlurmctldLogFile={root}/log/slurmctld.log\n"
      "SlurmdLogFile={root}/log/slurmd-%n.log\n"
      "ProctrackType=proctrack/linuxproc\n"
      "TaskPlugin=task/none\n"
      "SelectType=select/cons_tres\n"
      "SelectTypeParameters=CR_CPU\n"
      "SchedulerType=sched/backfill\n"
      "SchedulerParameters=sched_interval=1\n"
      "MpiDefault=none\n"
      "ReturnToService=2\n"
      "SlurmdTimeout=5\n"
      "SlurmctldTimeout=10\n"
      "MessageTimeout=5\n"
      "InactiveLimit=0\n"
      "KillWait=2\n"
      "MinJobAge=600\n"
      "JobCompType=jobcomp/filetxt\n"
      "JobCompLoc={root}/log/jobcomp.txt\n"
      "JobRequeue=1\n",
      fmt::arg("host", host), fmt::arg("ctld", *ctld_port), fmt::arg("slurmd", node_ports[0]),
      fmt::arg("socket", socket.string()), fmt::arg("root", root.string()));
  std::string nodes;
  for (std::uint32_t i = 0; i < options.nodes; ++i) {
    const std::string name = fmt::format("node{}", i + 1);
    // The nodes share one host name and address; the name and the port are what tell them apart.
    conf += fmt::format("NodeName={} NodeHostname={} NodeAddr=127.0.0.1 CPUs={} Port={} State=UNKNOWN\n", name, host,
                        options.cpus_per_node, node_ports[i + 1]);
    nodes += (nodes.empty() ? "" : ",") + name;
  }
  conf += fmt::format("PartitionName={} Nodes={} Default=YES MaxTime=INFINITE State=UP\n", options.partition, nodes);
  st->conf = root / "slurm.conf";
  {
    // The block closes the file, so the daemons find the configuration complete.
    std::ofstream out(st->conf);
    out << conf;
  }
  // From here the cluster owns the state and st is empty; use s instead.
  auto cluster = std::unique_ptr<SlurmCluster>(new SlurmCluster(std::move(st)));
  State& s = *cluster->state_;
  // start_node() checks its index against this size, so the empty slots must exist first.
  s.slurmd.resize(options.nodes);

  // Dereferencing program() rests on unavailable() having found each daemon at the top of start().
  // Standard error is captured because the failure messages below quote it.
  auto spawn = [&](const std::string& name, std::vector<std::string> args,
                   const fs::path& log) -> std::expected<sys::Child, std::string> {
    sys::ProcessSpec spec;
    spec.program = *program(name);
    spec.args = std::move(args);
    spec.env = cluster->env();
    spec.capture_stdout = false;
    spec.capture_stderr = true;
    (void)log;
    return sys::Child::spawn(spec);
  };
  auto munged = spawn("munged",
                      {"-F", "-f", "--key-file=" + (root / "munge-key" / "munge.key").string(),
                       "--socket=" + socket.string(), "--pid-file=" + (root / "munge" / "munged.pid").string(),
                       "--seed-file=" + (root / "munge" / "munged.seed").string(),
                       "--log-file=" + (root / "log" / "munged.log").string()},
                      root / "log" / "munged.out");
  if (!munged) return std::unexpected("munged: " + munged.error());
  // Stored before the wait, so that the destructor ends munged if no socket appears.
  s.munged.emplace(std::move(*munged));
  // At most 100 waits of 50 ms, five seconds in all. The controller authenticates through this
  // socket, so it must exist first.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(socket)) return std::unexpected("munged made no socket: " + s.munged->stderr_bytes());

  // -D keeps the daemon in the foreground, so that the Child is the daemon itself and kill() and
  // wait() reach it.
  auto ctld = spawn("slurmctld", {"-D", "-i", "-f", s.conf.string()}, root / "log" / "slurmctld.out");
  if (!ctld) return std::unexpected("slurmctld: " + ctld.error());
  s.slurmctld.emplace(std::move(*ctld));
  // All nodes are started before the first wait, so that they come up side by side.
  for (std::uint32_t i = 0; i < options.nodes; ++i)
    if (auto started = cluster->start_node(i); !started) return std::unexpected(started.error());
  for (std::uint32_t i = 0; i < options.nodes; ++i) {
    if (!cluster->wait_node_up(i, std::chrono::seconds(60))) {
      std::string why;
      if (auto info = cluster->run("sinfo", {"-N", "-l"})) why = *info;
      if (s.slurmctld) why += "\nslurmctld: " + s.slurmctld->stderr_bytes();
      return std::unexpected(fmt::format("node {} did not come up: {}", i + 1, why));
    }
  }
  return cluster;
}

SlurmCluster::~SlurmCluster() {
  State& s = *state_;
  // Every job cancelled first, so that the nodes end their steps themselves.
  if (s.slurmctld) {
    // -h drops the header and %A prints job ids, so empty output means no jobs.
    if (auto ids = run("squeue", {"-h", "-o", "%A"}); ids && !ids->empty()) {
      std::vector<std::string> args;
      std::istringstream lines(*ids);
      for (std::string id; lines >> id;) args.push_back(id);
      (void)run("scancel", args);
      // Up to 50 pauses of 100 ms for the jobs to leave the queue; a squeue that fails ends the
      // wait too.
      for (int i = 0; i < 50; ++i) {
        auto left = run("squeue", {"-h", "-o", "%A"});
        if (!left || left->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  // Every node is signalled before any is waited for, so their shutdowns overlap.
  for (auto& d : s.slurmd)
    if (d) {
      d->kill(SIGTERM);
    }
  for (auto& d : s.slurmd)
    if (d) {
      (void)d->wait();
      d.reset();
    }
  if (s.slurmctld) {
    s.slurmctld->kill(SIGTERM);
    (void)s.slurmctld->wait();
    s.slurmctld.reset();
  }
  // munged goes last of the daemons, as the others authenticate through it.
  if (s.munged) {
    s.munged->kill(SIGTERM);
    (void)s.munged->wait();
    s.munged.reset();
  }
  // What the nodes left: job steps and their processes, orphaned to this process.
  for (int round = 0; round < 20; ++round) {
    // Read afresh each round: killing a parent hands its children to this process, where the next
    // round finds them.
    const auto left = descendants_of(::getpid());
    std::vector<int> theirs;
    for (int pid : left) {
      const std::string comm = comm_of(pid);
      const std::string cmd = cmdline_of(pid);
      // The test process may have other children; only those with a Slurm name or this cluster's
      // folder on their command line are killed.
      if (comm.rfind("slurm", 0) == 0 || cmd.find(s.dir->path().string()) != std::string::npos) theirs.push_back(pid);
    }
    if (theirs.empty()) break;
    for (int pid : theirs) ::kill(pid, SIGKILL);
    // Adopted orphans must be reaped here, or they stay in /proc as zombies and match again. One
    // that has not died yet is left for the next round.
    for (int pid : theirs) {
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (s.exported) {
    for (const auto& [k, v] : s.saved_env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<std::pair<std::string, std::string>> SlurmCluster::env() const {
  return {{"SLURM_CONF", state_->conf.string()}};
}

// Changes this process's own environment, so that programs it starts later find the cluster; the
// destructor puts the old values back.
void SlurmCluster::export_env() {
  for (const auto& [k, v] : env()) {
    // Copied into saved_env before setenv, which may invalidate the pointer.
    const char* old = std::getenv(k.c_str());
    state_->saved_env.emplace_back(k, old ? old : "");
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  state_->exported = true;
}

const fs::path& SlurmCluster::folder() const { return state_->dir->path(); }
const std::string& SlurmCluster::partition() const { return state_->options.partition; }
// Indexes count from 0 and names from 1: index 0 is node1, matching the names written to
// slurm.conf.
std::string SlurmCluster::node_name(std::uint32_t index) const { return fmt::format("node{}", index + 1); }

// Also restarts a node: a daemon still in the slot is killed and reaped first, because the new one
// needs its port and spool folder. ReturnToService=2 in slurm.conf lets a node that was marked
// down return once it registers.
std::expected<void, std::string> SlurmCluster::start_node(std::uint32_t index) {
  State& s = *state_;
  if (index >= s.slurmd.size()) return std::unexpected(fmt::format("no node {}", index));
  if (s.slurmd[index]) {
    s.slurmd[index]->kill(SIGKILL);
    (void)s.slurmd[index]->wait();
    s.slurmd[index].reset();
  }
  sys::ProcessSpec spec;
  spec.program = *program("slurmd");
  // -N tells slurmd which node it is, which the shared host name cannot.
  spec.args = {"-D", "-N", node_name(index), "-f", s.conf.string()};
  spec.env = env();
  spec.capture_stdout = false;
  spec.capture_stderr = true;
  auto child = sys::Child::spawn(spec);
  if (!child) return std::unexpected("slurmd: " + child.error());
  s.slurmd[index].emplace(std::move(*child));
  return {};
}

// Imitates a machine that vanishes: SIGKILL gives slurmd no chance to sign off, so the controller
// has to notice the silence itself. The job ids are asked for first, while the controller still
// places them on this node.
void SlurmCluster::kill_node(std::uint32_t index) {
  State& s = *state_;
  std::vector<std::string> jobs;
  if (auto ids = run("squeue", {"-h", "-w", node_name(index), "-o", "%A"})) {
    std::istringstream lines(*ids);
    for (std::string id; lines >> id;) jobs.push_back(id);
  }
  if (index < s.slurmd.size() && s.slurmd[index]) {
    s.slurmd[index]->kill(SIGKILL);
    (void)s.slurmd[index]->wait();
    s.slurmd[index].reset();
  }
  // Job steps outlive slurmd, but start() made this process their subreaper, so they are still
  // among its descendants.
  for (int pid : descendants_of(::getpid())) {
    const std::string cmd = cmdline_of(pid);
    if (cmd.rfind("slurmstepd", 0) != 0) continue;
    for (const std::string& job : jobs) {
      // A step's title holds its job and step, as in "[12.batch]". The bracket and the dot keep
      // job 12 from matching 112 or 120.
      if (cmd.find("[" + job + ".") == std::string::npos) continue;
      // Children before the step itself: once it dies they are no longer found beneath it.
      for (int child : descendants_of(pid)) ::kill(child, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
}

// Polls until the limit. A failed sinfo counts as not up yet, and one slow call can run past the
// limit.
bool SlurmCluster::wait_node_up(std::uint32_t index, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto state = run("sinfo", {"-h", "-n", node_name(index), "-o", "%t"})) {
      const std::string t = *state;
      // A trailing asterisk marks a node that does not respond, so "idle*" is refused while
      // "idle", "mix" and "alloc" pass.
      if ((t.rfind("idle", 0) == 0 || t.rfind("mix", 0) == 0 || t.rfind("alloc", 0) == 0) &&
          t.find('*') == std::string::npos)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Compares the file name of the executable, not the command line, so a script shows up under its
// interpreter. Processes whose link cannot be read are skipped.
std::vector<int> SlurmCluster::processes_named(const std::string& name) const {
  std::vector<int> out;
  for (int pid : descendants_of(::getpid())) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && exe.filename() == name) out.push_back(pid);
  }
  return out;
}

// Returns standard output only when the command exits with success; a non-zero exit becomes an
// error that carries its standard error. The 30 second timeout bounds a client whose controller
// does not answer.
std::expected<std::string, std::string> SlurmCluster::run(const std::string& name, std::vector<std::string> args) const {
  auto p = program(name);
  if (!p) return std::unexpected(name + " is not installed");
  sys::ProcessSpec spec;
  spec.program = *p;
  spec.args = std::move(args);
  spec.env = env();
  spec.timeout = std::chrono::seconds(30);
  auto r = sys::run(spec);
  if (!r) return std::unexpected(r.error());
  if (!r->success()) return std::unexpected(fmt::format("{}: {}", name, r->stderr_bytes));
  return r->stdout_bytes;
}

}  // namespace ov_testing
