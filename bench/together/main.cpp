// Agents' programs started together on one project: rounds of `orvane mcp` programs started at
// once, each round's programs ending as the next round's start, so that their closes (which
// checkpoint the log) meet the new ones' openings. A program has served when it answered a
// ping and ended well. Prints "N of M served" beside the goal: all.
// Usage: ov_bench_together [orvane binary] [rounds] [programs per round] (defaults: the one
// built beside this program, 40, 8).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ov/core/sys/process.hpp"
#include "ov/project/engine.hpp"

namespace sys = ov_core::sys;

namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":8,"result":{}})";

std::string answer_line(sys::Child& child) {
  std::string line;
  char c = 0;
  std::span<std::byte> one(reinterpret_cast<std::byte*>(&c), 1);
  while (child.read_stdout(one).value_or(0) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // A program that ended at once (the failure measured here) closes its input under our ping.
  sys::ignore_sigpipe();
#ifdef ORVANE_EXE
  const std::string orvane = argc > 1 ? argv[1] : ORVANE_EXE;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: ov_bench_together ORVANE_BINARY [rounds] [programs]\n");
    return 2;
  }
  const std::string orvane = argv[1];
#endif
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  const int together = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov_bench_together_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = std::filesystem::path(tmpl) / "project";
  if (!ov_core::ProjectEngine::init(root, "Together", std::nullopt)) {
    std::fprintf(stderr, "could not make the project\n");
    return 1;
  }

  int served = 0;
  int failed_starts = 0;
  std::vector<sys::Child> ending;
  std::vector<bool> ending_answered;
  // Waiting closes a program's input: it ends as the next round's programs open the project.
  auto end_all = [&] {
    for (std::size_t i = 0; i < ending.size(); ++i) {
      auto status = ending[i].wait();
      if (status && status->success() && ending_answered[i]) {
        ++served;
      } else {
        std::string text = ending[i].stderr_bytes();
        std::fprintf(stderr, "not served (exit %d): %s\n", status ? status->exit_code : -1, text.c_str());
      }
    }
    ending.clear();
    ending_answered.clear();
  };
  for (int round = 0; round < rounds; ++round) {
    std::vector<sys::Child> starting;
    for (int i = 0; i < together; ++i) {
      auto child = sys::Child::spawn({.program = orvane, .args = {"mcp", root.string()}, .stdin_pipe = true});
      if (child) starting.push_back(std::move(*child));
      else ++failed_starts;
    }
    end_all();
    for (auto& child : starting) {
      const bool answered = child.write_stdin(kPing + "\n").has_value() && answer_line(child) == kPong;
      ending_answered.push_back(answered);
    }
    ending = std::move(starting);
  }
  end_all();
  std::filesystem::remove_all(tmpl);
  const int total = rounds * together;
  std::printf("%d rounds of %d `orvane mcp` programs started at once on one project\n", rounds, together);
  std::printf("served: %d of %d (goal: all)\n", served, total);
  if (failed_starts > 0) std::printf("could not start: %d\n", failed_starts);
  return 0;
}
