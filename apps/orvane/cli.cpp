// The command line. CLI11 is slow to compile, so it stays in this one file.
#include "cli.hpp"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ov/core/text.hpp"

namespace orvane {

namespace {

constexpr const char* kVersion = "0.1.0";

// Text arguments must be UTF-8; paths are taken as the system gives them.
const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string {
      return ov_core::text::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "", "UTF-8");

}  // namespace

std::variant<Cli, int> Cli::parse(int argc, char** argv) {
  CLI::App app("Orvane headless core and MCP agent bridge", "orvane");
  // Set before the subcommands exist, which take the help flag over from their parent.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("orvane ") + kVersion, "Print version");
  app.require_subcommand(1);

  cmd::Init init;
  std::string logline;
  CLI::App* init_app = app.add_subcommand("init", "Create a new self-contained Orvane project folder (R59)");
  init_app->add_option("path", init.path, "Path to the new project folder")->required()->type_name("PATH");
  init_app->add_option("title", init.title)->required()->type_name("TITLE")->check(kUtf8Text);
  CLI::Option* logline_opt = init_app->add_option("logline", logline)->type_name("LOGLINE")->check(kUtf8Text);

  cmd::Mcp mcp;
  std::string official;
  CLI::App* mcp_app = app.add_subcommand("mcp", "Start the stdio MCP server for an agent harness (R5, R62)");
  mcp_app->add_option("project", mcp.project, "Path to the project folder")->required()->type_name("PROJECT");
  mcp_app->add_option("--agent-id", mcp.agent_id, "Optional agent identifier shown in the UI status chip (R40)")
      ->type_name("AGENT_ID")
      ->capture_default_str()
      ->check(kUtf8Text);
  CLI::Option* official_opt =
      mcp_app->add_option("--official-recipes", official, "Optional path to official recipes directory")
          ->type_name("OFFICIAL_RECIPES");

  cmd::Status status;
  CLI::App* status_app = app.add_subcommand("status", "Print JSON status snapshot of a project folder");
  status_app->add_option("project", status.project)->required()->type_name("PROJECT");

  std::vector<std::string> help_topics;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_topics)->type_name("SUBCOMMAND");

  // No arguments at all: the help, as a usage error.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (help_app->parsed()) {
    const CLI::App* topic = &app;
    for (const std::string& name : help_topics) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* s : topic->get_subcommands({}))
        if (s->get_name() == name) sub = s;
      if (!sub) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return 2;
      }
      topic = sub;
    }
    std::cout << topic->help();
    return 0;
  }

  Cli cli;
  if (init_app->parsed()) {
    if (logline_opt->count() > 0) init.logline = logline;
    cli.command = std::move(init);
  } else if (mcp_app->parsed()) {
    if (official_opt->count() > 0) mcp.official_recipes = official;
    cli.command = std::move(mcp);
  } else {
    cli.command = std::move(status);
  }
  return cli;
}

}  // namespace orvane
