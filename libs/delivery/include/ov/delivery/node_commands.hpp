#pragma once
// The commands a farm's node runs, as `orvane` takes them: their names, their one positional (the
// job folder) and their options, with the help texts the command line prints. The job's scripts
// are written from the same entries the command line is declared from, so a script never asks
// for a command or an option the program does not know.
#include <array>
#include <span>
#include <string_view>

namespace ov_delivery::farm {

struct NodeArgument {
  std::string_view name;       // "--index", or the positional's own name
  std::string_view type_name;  // shown in the help: "I"
  std::string_view help;
  bool required = false;
  bool shows_default = false;  // the help shows the value it has when not given
};

struct NodeCommand {
  std::string_view name;  // "render-segment"
  std::string_view help;
  NodeArgument job;
  std::span<const NodeArgument> options;  // in the order the help lists them
};

namespace node_arguments {

inline constexpr NodeArgument kJob{"job", "JOB_FOLDER", "The job folder", true};
inline constexpr NodeArgument kIndex{"--index", "I", "The segment", true};
inline constexpr NodeArgument kStatus{"--status", "STATUS", "The failed run's exit status"};
inline constexpr NodeArgument kRun{"--run", "RUN", "Which run of the segment failed (1 or 2)"};
inline constexpr NodeArgument kFarm{"--farm", "FARM", "The farm", false, true};

inline constexpr std::array kRenderSegmentOptions{kIndex};
inline constexpr std::array kSegmentFailedOptions{kIndex, kStatus, kRun, kFarm};

}  // namespace node_arguments

// Every node command, in the order the command line lists them.
inline constexpr std::array<NodeCommand, 3> kNodeCommands{{
    {"render-segment", "Render one segment of a farm delivery's job folder (run by the farm)", node_arguments::kJob,
     node_arguments::kRenderSegmentOptions},
    {"join-segments", "Join a farm delivery's segments into its master (run by the farm)", node_arguments::kJob, {}},
    {"segment-failed", "Run a failed segment again once, or record its failure (run by the farm)",
     node_arguments::kJob, node_arguments::kSegmentFailedOptions},
}};

inline constexpr const NodeCommand& kRenderSegment = kNodeCommands[0];
inline constexpr const NodeCommand& kJoinSegments = kNodeCommands[1];
inline constexpr const NodeCommand& kSegmentFailed = kNodeCommands[2];

}  // namespace ov_delivery::farm
