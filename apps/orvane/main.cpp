// orvane: creates projects, prints a project's state, and serves an agent harness's MCP
// traffic on standard input and output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "deliver.hpp"
#include "errors.hpp"
#include "ov/core/json.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/stdio.hpp"
#include "ov/project/engine.hpp"

namespace orvane {

namespace fs = std::filesystem;
using ov_mcp::hub::MultiAgentHub;

namespace {

// Logs go to standard error; SPDLOG_LEVEL chooses what passes, errors only by default.
void install_logger() {
  auto logger = spdlog::stderr_color_mt("orvane");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
}

// Writes the whole text to standard output; a reader that has gone is an error.
std::expected<void, ProgramError> print_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return std::unexpected(ProgramError{ov_mcp::server::IoError::from_errno(errno)});
  return {};
}

// Official recipes are instructions that agents follow, so they come only from the installed
// data folder or the build's own source tree, never from the working folder or a project.
fs::path default_official_recipes() { return ov_core::sys::resources_dir("recipes/official"); }

// A desktop program that has the project open serves this agent on its project socket;
// only when none accepts a connection does this run serve the project itself.
std::expected<bool, ProgramError> try_forward_to_live_app(const fs::path& project, const std::string& agent_id) {
  auto forwarded = ov_mcp::ipc::try_proxy_stdio_to_live_app(project, agent_id);
  if (!forwarded) return std::unexpected(ProgramError{forwarded.error()});
  return *forwarded;
}

// The server builds every answer afresh, and one answer (a project's state) runs to megabytes.
// By default malloc gives such memory back to the system when it is freed and the next answer
// faults it in again page by page, which costs more than building the answer on a virtual
// machine. Blocks below 32 MiB come from the heap, and up to 128 MiB freed at its top stays.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

std::expected<void, ProgramError> run_init(const cmd::Init& c) {
  auto engine = ov_core::ProjectEngine::init(c.path, c.title, c.logline);
  if (!engine) return std::unexpected(ProgramError{engine.error()});
  auto meta = engine->store().get_meta();
  if (!meta) return std::unexpected(ProgramError{meta.error()});
  return print_stdout(ov_core::json::to_text(*meta, true) + "\n");
}

std::expected<void, ProgramError> run_status(const cmd::Status& c) {
  // Only reads: the jobs other programs left are not taken up, and none is started.
  auto hub = MultiAgentHub::open(c.project, default_official_recipes());
  if (!hub) return std::unexpected(ProgramError{hub.error()});
  auto snapshot = hub->project_snapshot_text(true);
  if (!snapshot) return std::unexpected(ProgramError{snapshot.error()});
  *snapshot += '\n';
  return print_stdout(*snapshot);
}

std::expected<void, ProgramError> run_mcp(const cmd::Mcp& c) {
  auto forwarded = try_forward_to_live_app(c.project, c.agent_id);
  if (!forwarded) return std::unexpected(forwarded.error());
  if (*forwarded) return {};
  auto hub = MultiAgentHub::open(c.project, c.official_recipes ? *c.official_recipes : default_official_recipes());
  if (!hub) return std::unexpected(ProgramError{hub.error()});
  // This program stays to serve the project, so it takes up the jobs stopped programs left,
  // and clears away the files that killed ones left.
  hub->take_up_jobs();
  hub->sweep_temporaries();
  keep_freed_memory();
  auto served = ov_mcp::server::run_stdio_server(std::move(*hub), c.agent_id);
  if (!served) return std::unexpected(ProgramError{served.error()});
  return {};
}

std::expected<void, ProgramError> run(const Cli& cli) {
  return std::visit(
      [](const auto& c) -> std::expected<void, ProgramError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Init>) return run_init(c);
        else if constexpr (std::is_same_v<C, cmd::Status>) return run_status(c);
        else if constexpr (std::is_same_v<C, cmd::Deliver>) return run_deliver(c, default_official_recipes(), stop_on_signals());
        else if constexpr (std::is_same_v<C, cmd::RenderSegment>) return run_render_segment(c, stop_on_signals());
        else if constexpr (std::is_same_v<C, cmd::JoinSegments>) return run_join_segments(c, stop_on_signals());
        else if constexpr (std::is_same_v<C, cmd::SegmentFailed>) {
          const int status = run_segment_failed(c);
          if (status != 0) std::exit(status);
          return {};
        } else return run_mcp(c);
      },
      cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  ov_core::sys::ignore_sigpipe();
  install_logger();
  auto parsed = Cli::parse(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto result = run(std::get<Cli>(parsed));
  if (!result) {
    std::string message = fmt::format("Error: {}\n", debug_form(result.error()));
    std::fwrite(message.data(), 1, message.size(), stderr);
    // A delivery stopped by a signal ends as that signal's convention says.
    if (const int sig = stopping_signal(); sig != 0) return 128 + sig;
    return 1;
  }
  return 0;
}

}  // namespace orvane

int main(int argc, char** argv) { return orvane::main(argc, argv); }
