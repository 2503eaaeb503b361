#pragma once
// The desktop program's entry: the logger, the 1360 x 860 "Orvane" window (at least 960 x 600),
// the application state built once, then one frame per wake-up until the window is closed.
#include <expected>
#include <string>

#include "ov/app/app.hpp"

namespace ov_app {

// Runs the program with the real seams. An error when the window could not be opened.
std::expected<void, std::string> run_desktop_app();
// The same with given seams and options (the window is real).
std::expected<void, std::string> run_desktop_app(Seams seams, AppOptions options);

}  // namespace ov_app
