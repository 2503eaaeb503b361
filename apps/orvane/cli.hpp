#pragma once
// The parsed command line of `orvane`.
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

}  // namespace cmd

using CliCommand = std::variant<cmd::Init, cmd::Mcp, cmd::Status>;

struct Cli {
  CliCommand command;

  // Reads the process arguments. Help and version requests and command-line errors are
  // printed here and give the exit status to end with (0 for help and version, 2 for errors).
  static std::variant<Cli, int> parse(int argc, char** argv);
};

}  // namespace orvane
