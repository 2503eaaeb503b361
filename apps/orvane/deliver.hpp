#pragma once
// `orvane deliver` and what a render farm's nodes run for it.
#include <expected>
#include <filesystem>
#include <stop_token>

#include "cli.hpp"
#include "errors.hpp"

namespace orvane {

// SIGINT and SIGTERM from now on request a stop of the returned token instead of ending the
// program, so that what is being written is taken away first. Called before any thread starts,
// so that every thread leaves the two signals to the one that waits for them.
std::stop_token stop_on_signals();
// The signal that stopped the program; 0 while none has.
int stopping_signal();

std::expected<void, ProgramError> run_deliver(const cmd::Deliver& c, const std::filesystem::path& official_recipes,
                                              std::stop_token stop);
std::expected<void, ProgramError> run_render_segment(const cmd::RenderSegment& c, std::stop_token stop);
std::expected<void, ProgramError> run_join_segments(const cmd::JoinSegments& c, std::stop_token stop);
// The status the failed task ends with.
int run_segment_failed(const cmd::SegmentFailed& c);

}  // namespace orvane
