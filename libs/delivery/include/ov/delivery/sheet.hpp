#pragma once
// The frame sheet of a timeline: up to 16 evenly spaced frames of the cut, composed as a
// delivery's frames are (raw where nothing needs the GPU), laid out as a PNG contact sheet.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "ov/delivery/access.hpp"
#include "ov/delivery/error.hpp"

namespace ov_delivery {

// The sheet written.
struct FrameSheet {
  std::filesystem::path abs_path;
  std::string rel_path;  // media/cache/sheet_<uuid>.png in the project
  std::uint64_t tiles = 0;
  std::string timeline_id;
};

// The sheet of the timeline named (the project's first without one) with `samples` frames (see
// render::sheet_sample_frames), as 320 x 180 tiles in 4 columns, on the caller's thread: the
// timeline is read at one moment, then the tiles are composed and the sheet written with the
// plug-in registry held. A stop ends it between tiles with no file left (DeliveryError::stopped()).
std::expected<FrameSheet, DeliveryError> render_frame_sheet(const ProjectAccess& project,
                                                            const std::optional<std::string>& timeline_id,
                                                            std::uint64_t samples, std::stop_token stop = {});

}  // namespace ov_delivery
