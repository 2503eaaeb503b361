#pragma once
// The headless render tools: each reads its arguments, calls one hub render and answers its
// value, or the text of its failure (which the caller marks as an error result).
#include <expected>
#include <stop_token>
#include <string>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::server::render_tools {

using ov_core::json::Value;
using ov_mcp::hub::MultiAgentHub;
using Answer = std::expected<Value, std::string>;

// `export_cut`: timeline_id (optional), max_frames (240 without a range, else the whole range),
// width (1280), height (720), preset ("H.264 MP4"), range (none: from frame 0; "whole_cut",
// "in_out"), loudness ("off", "ebu_r128", "streaming"). A preset, range or loudness of another
// name is refused with the names it may have.
// With farm ("slurm"), segments (8), segment_seconds, partition and job_folder (inside the
// project), the delivery goes to a render farm and the answer, with its delivery_id, comes at once.
Answer export_cut(MultiAgentHub& hub, const Value& args, std::stop_token stop);
// `farm_delivery_state`: delivery_id.
Answer farm_delivery_state(MultiAgentHub& hub, const Value& args, std::stop_token stop);
// `render_frame_sheet`: timeline_id (optional), samples (8).
Answer render_frame_sheet(MultiAgentHub& hub, const Value& args, std::stop_token stop);
// The loudness of the timeline's sound, whole or (`in_out`) its In-Out stretch.
Answer measure_loudness(MultiAgentHub& hub, const Value& args, std::stop_token stop);

}  // namespace ov_mcp::server::render_tools
