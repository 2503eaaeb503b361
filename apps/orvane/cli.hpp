#pragma once
// The parsed command line of `orvane`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace orvane {

namespace cmd {

struct Init {
  std::filesystem::path path;
  std::string title;
  std::optional<std::string> logline;  // none: the project has no logline
};

struct Mcp {
  std::filesystem::path project;
  std::string agent_id = "harness";
  std::optional<std::filesystem::path> official_recipes;
};

struct Status {
  std::filesystem::path project;
};

// A master of a timeline, made here or on a render farm.
struct Deliver {
  std::filesystem::path project;
  std::optional<std::string> timeline;  // none: the project's first
  std::string preset = "H.264 MP4";
  std::string range = "whole_cut";
  std::uint32_t width = 0;  // 0: the timeline's own size; else this wide, the height by its aspect
  std::string loudness = "off";
  std::optional<std::filesystem::path> out;  // none: media/cache in the project
  bool json = false;                         // progress and outcome as JSON lines
  std::optional<std::string> farm;           // "slurm"
  std::uint32_t segments = 8;
  std::optional<double> segment_seconds;
  std::string partition;
  std::optional<std::filesystem::path> job_folder;
};

// What a farm's node runs for a delivery.
struct RenderSegment {
  std::filesystem::path job;
  std::uint32_t index = 0;
};
struct JoinSegments {
  std::filesystem::path job;
};
struct SegmentFailed {
  std::filesystem::path job;
  std::uint32_t index = 0;
  int status = 1;
  std::uint32_t run = 1;  // the segment's first run, or its second
  std::string farm = "slurm";
};

}  // namespace cmd

using CliCommand = std::variant<cmd::Init, cmd::Mcp, cmd::Status, cmd::Deliver, cmd::RenderSegment,
                                cmd::JoinSegments, cmd::SegmentFailed>;

struct Cli {
  CliCommand command;

  // Reads the process arguments. Help and version requests and command-line errors are
  // printed here and give the exit status to end with (0 for help and version, 2 for errors).
  static std::variant<Cli, int> parse(int argc, char** argv);
};

}  // namespace orvane
