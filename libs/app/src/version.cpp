/*
 * Hands out the program's version constant as a string view.
 */
#include "ov/app/version.hpp"

namespace ov_app {

std::string_view app_version() { return kAppVersion; }

}  // namespace ov_app
