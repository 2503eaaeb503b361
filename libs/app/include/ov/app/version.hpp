#pragma once
// The desktop program's version, as stored in the settings file's account record.
#include <string_view>

namespace ov_app {

inline constexpr std::string_view kAppVersion = "0.1.0";

// The version text as a value (for code that needs an object, not a constant).
std::string_view app_version();

}  // namespace ov_app
