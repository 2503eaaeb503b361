#pragma once
// A place where a test may end the program as a crash, a power cut or the out-of-memory killer
// would: with the environment variable OV_TEST_KILL_AT set to "NAME:N", the Nth pass of the
// point NAME sends the process SIGKILL. Without it (always, outside tests) a pass costs one
// comparison. The variable is read once, at the first pass of any point.
#include <string_view>

namespace ov_core::sys {

inline constexpr std::string_view kKillAtVariable = "OV_TEST_KILL_AT";

void kill_point(std::string_view name);

}  // namespace ov_core::sys
