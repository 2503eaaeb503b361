#pragma once
// A Slurm cluster of its own on this one host, for tests and benchmarks: munged with its own
// key and socket, slurmctld and one slurmd per node (slurmd -N, each on its own port) under a
// generated slurm.conf in a scratch folder, on free ports. Everything it starts, the job steps
// the nodes start included, is stopped when the object goes, also when a test failed: this
// process is made the subreaper of its descendants, so a step that a node leaves behind comes
// back to it and is ended with the rest.
//
// Needs root (slurmd runs jobs as their user, and the daemons run as root here) and Debian's
// slurm-wlm and munge.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov_testing {

class SlurmCluster {
 public:
  struct Options {
    std::uint32_t nodes = 1;
    std::uint32_t cpus_per_node = 2;
    std::string partition = "ov";
  };

  // Why a cluster cannot be had here (not root, programs missing); none when it can.
  static std::optional<std::string> unavailable();

  // Starts the cluster and waits until every node is idle.
  static std::expected<std::unique_ptr<SlurmCluster>, std::string> start(Options options);
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // What a Slurm program (sbatch, squeue, ...) needs in its environment to reach this cluster.
  std::vector<std::pair<std::string, std::string>> env() const;
  // The same, set in this process's own environment (for code that starts Slurm's programs
  // without being told of the cluster), until the object goes.
  void export_env();
  const std::filesystem::path& folder() const;
  const std::string& partition() const;
  std::string node_name(std::uint32_t index) const;

  // A node lost as a machine is: its slurmd and every process of the jobs it runs killed.
  void kill_node(std::uint32_t index);
  // slurmd of that node started again (after kill_node, or to replace a running one).
  std::expected<void, std::string> start_node(std::uint32_t index);
  // Waits until the node is up and idle (or mixed, or allocated) again.
  bool wait_node_up(std::uint32_t index, std::chrono::milliseconds limit);

  // The pids of the processes running `program` (by its file name) below this process.
  std::vector<int> processes_named(const std::string& program) const;

  // Runs a Slurm program against the cluster; its standard output.
  std::expected<std::string, std::string> run(const std::string& program, std::vector<std::string> args) const;

  struct State;

 private:
  explicit SlurmCluster(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ov_testing
