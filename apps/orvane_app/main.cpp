// orvane_app: the desktop program.
//
//   orvane_app [--official-recipes DIR] [PROJECT]
//
// PROJECT, when given, is opened as soon as an account is signed in. --official-recipes names
// the folder of the official agent recipes (default: the installed data folder).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "ov/app/run.hpp"
#include "ov/core/sys/process.hpp"

namespace {

constexpr const char* kUsage = "usage: orvane_app [--official-recipes DIR] [PROJECT]\n";

}  // namespace

int main(int argc, char** argv) {
  ov_core::sys::ignore_sigpipe();
  ov_core::sys::limit_heap_arenas();
  ov_app::AppOptions options;
  options.whole_read_wait = ov_app::kWholeReadWait;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--official-recipes" && i + 1 < argc) {
      options.official_recipes = argv[++i];
    } else if (!arg.starts_with("-") && !options.open_folder) {
      options.open_folder = std::filesystem::absolute(std::filesystem::path(arg));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  auto result = ov_app::run_desktop_app(ov_app::Seams::system(), std::move(options));
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
