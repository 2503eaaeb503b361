// The command line. CLI11 is slow to compile, so it stays in this one file.
#include "cli.hpp"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ov/core/text.hpp"
#include "ov/delivery/node_commands.hpp"

namespace orvane {

namespace {

constexpr const char* kVersion = "0.1.0";

// Text arguments must be UTF-8; paths are taken as the system gives them.
const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string {
      return ov_core::text::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "", "UTF-8");

// An option or positional of a farm node's command, as the job's scripts pass it.
template <class T>
CLI::Option* add_node_argument(CLI::App& command, const ov_delivery::farm::NodeArgument& argument, T& value) {
  // CLI11 keeps a reference to value and writes to it during the parse, so the bound variable must
  // stay in place until the parse is over.
  CLI::Option* option = command.add_option(std::string(argument.name), value, std::string(argument.help))
                            ->type_name(std::string(argument.type_name));
  if (argument.required) option->required();
  // Reads the bound variable at this moment, so the default shown in the help is whatever the
  // command's struct starts with, such as 1 for the status of SegmentFailed.
  if (argument.shows_default) option->capture_default_str();
  return option;
}

// A command the farm's nodes run: its job folder, then its options in the table's order, each
// bound to the value given in the same place.
template <class... T>
CLI::App* add_node_command(CLI::App& app, const ov_delivery::farm::NodeCommand& command, std::filesystem::path& job,
                           T&... options) {
  CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.help));
  add_node_argument(*sub, command.job, job);
  // Checked before the table is indexed below. All subcommands are built on every start, so a
  // table that gains or loses an option without its bound value throws out of Cli::parse whatever
  // command was asked for, not only on a farm's node.
  if (sizeof...(T) != command.options.size())
    throw std::logic_error(std::string("The values bound do not match the options of ") + std::string(command.name));
  // The comma fold runs left to right, so i++ pairs options[0] with the first value, options[1]
  // with the second, and so on. With no values the fold is empty and i goes unread, as for
  // kJoinSegments.
  [[maybe_unused]] std::size_t i = 0;
  (add_node_argument(*sub, command.options[i++], options), ...);
  return sub;
}

}  // namespace

// Every subcommand is declared first and bound to local structs; then the arguments are parsed
// once and the struct of the chosen subcommand is moved into the result. Options whose absence
// matters are bound to plain locals and copied into their optional field only when given.
std::variant<Cli, int> Cli::parse(int argc, char** argv) {
  CLI::App app("Orvane headless core and MCP agent bridge", "orvane");
  // Set before the subcommands exist, which take the help flag over from their parent.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("orvane ") + kVersion, "Print version");
  // Exactly one subcommand must be given; the chain of branches at the end relies on it.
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

  cmd::Deliver deliver;
  std::string timeline, out, job_folder, farm;
  // The 0.0 never reaches the delivery: the field is set from this variable only when
  // --segment-seconds was given.
  double segment_seconds = 0.0;
  CLI::App* deliver_app =
      app.add_subcommand("deliver", "Deliver a master of a timeline, on this computer or on a render farm");
  deliver_app->add_option("project", deliver.project, "Path to the project folder")->required()->type_name("PROJECT");
  CLI::Option* timeline_opt =
      deliver_app->add_option("--timeline", timeline, "The timeline's id (default: the project's first)")
          ->type_name("TIMELINE_ID");
  deliver_app
      ->add_option("--preset", deliver.preset,
                   "\"H.264 MP4\", \"HEVC MP4\", \"ProRes 422 HQ MOV\", \"DNxHR HQ MOV\" or \"DNxHR HQX MOV\"")
      ->type_name("PRESET")
      ->capture_default_str()
      ->check(kUtf8Text);
  deliver_app->add_option("--range", deliver.range, "whole_cut, or in_out for the timeline's In to Out")
      ->type_name("RANGE")
      ->capture_default_str()
      ->check(kUtf8Text);
  deliver_app->add_option("--width", deliver.width, "Width in pixels, the height following the timeline's aspect (default: the timeline's own size)")
      ->type_name("PIXELS");
  deliver_app->add_option("--loudness", deliver.loudness, "off, ebu_r128 (-23 LUFS) or streaming (-14 LUFS)")
      ->type_name("LOUDNESS")
      ->capture_default_str()
      ->check(kUtf8Text);
  CLI::Option* out_opt =
      deliver_app->add_option("--out", out, "The file to write (default: media/cache in the project)")->type_name("FILE");
  deliver_app->add_flag("--json", deliver.json, "Progress and outcome as JSON lines on standard output");
  CLI::Option* farm_opt =
      deliver_app->add_option("--farm", farm, "Render on a farm: slurm")->type_name("FARM")->check(kUtf8Text);
  deliver_app->add_option("--segments", deliver.segments, "Segments the farm renders the picture in")
      ->type_name("N")
      ->capture_default_str();
  CLI::Option* seconds_opt =
      deliver_app->add_option("--segment-seconds", segment_seconds, "Segments of about this many seconds instead")
          ->type_name("SECONDS");
  deliver_app->add_option("--partition", deliver.partition, "The farm's partition (default: its own)")
      ->type_name("PARTITION")
      ->check(kUtf8Text);
  CLI::Option* job_opt =
      deliver_app
          ->add_option("--job-folder", job_folder,
                       "Where the farm's job folder is made, on storage every node sees (default: the project's "
                       "media/cache/farm)")
          ->type_name("DIR");

  cmd::RenderSegment segment;
  CLI::App* segment_app = add_node_command(app, ov_delivery::farm::kRenderSegment, segment.job, segment.index);

  cmd::JoinSegments join;
  CLI::App* join_app = add_node_command(app, ov_delivery::farm::kJoinSegments, join.job);

  cmd::SegmentFailed failed;
  // The values must stand in the table's order. The count check cannot see a swap, and index and
  // run have the same type, so exchanging them would still compile and fill the wrong fields.
  CLI::App* failed_app = add_node_command(app, ov_delivery::farm::kSegmentFailed, failed.job, failed.index,
                                          failed.status, failed.run, failed.farm);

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
    // Help and version requests arrive as exceptions too, with code 0. CLI11 gives other kinds of
    // error their own codes, 106 for a missing required option for instance, and all of them
    // become 2.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (help_app->parsed()) {
    const CLI::App* topic = &app;
    // Each name goes one level deeper than the one before. "help status" ends at status; "help
    // status x" then looks for x among the subcommands of status, finds none and fails.
    for (const std::string& name : help_topics) {
      const CLI::App* sub = nullptr;
      // The empty filter lists all declared subcommands; the call without an argument would list
      // only the parsed ones.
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
    // The count tells an option that was left out from one given with an empty value, which the
    // string alone could not.
    if (logline_opt->count() > 0) init.logline = logline;
    cli.command = std::move(init);
  } else if (mcp_app->parsed()) {
    if (official_opt->count() > 0) mcp.official_recipes = official;
    cli.command = std::move(mcp);
  } else if (deliver_app->parsed()) {
    if (timeline_opt->count() > 0) deliver.timeline = timeline;
    if (out_opt->count() > 0) deliver.out = out;
    if (farm_opt->count() > 0) deliver.farm = farm;
    if (seconds_opt->count() > 0) deliver.segment_seconds = segment_seconds;
    if (job_opt->count() > 0) deliver.job_folder = job_folder;
    cli.command = std::move(deliver);
  } else if (segment_app->parsed()) {
    cli.command = std::move(segment);
  } else if (join_app->parsed()) {
    cli.command = std::move(join);
  } else if (failed_app->parsed()) {
    cli.command = std::move(failed);
  } else {
    // Only status is left here, since one subcommand is required and help has returned above. A
    // new subcommand needs its own branch before this one, or it would run as status with an empty
    // project path.
    cli.command = std::move(status);
  }
  return cli;
}

}  // namespace orvane
