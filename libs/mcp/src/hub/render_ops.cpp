// The frame sheet of a timeline: frames composed the way the cut export's are, laid out as a PNG
// contact sheet, on the caller's thread; the engine lock is held only while the timeline is read.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/delivery/plan.hpp"
#include "ov/delivery/timeline.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/mcp/hub.hpp"
#include "log.hpp"
#include "stopped.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace fs = std::filesystem;
namespace video_io = ov_engine::video_io;
namespace render = ov_delivery::render;

namespace {

using TextResult = std::expected<json::Value, std::string>;

constexpr uint32_t kTileWidth = 320;
constexpr uint32_t kTileHeight = 180;
constexpr uint32_t kSheetColumns = 4;

}  // namespace

TextResult MultiAgentHub::render_frame_sheet_headless(const std::optional<std::string>& timeline_id,
                                                      uint64_t samples, std::stop_token stop) const {
  if (stop.stop_requested()) return program_closed();
  const ExportLog log("a frame sheet");
  auto read = delivery_access().read_timeline(timeline_id);
  if (!read) return std::unexpected(std::move(read.error().message));
  const ov_delivery::TimelineData& tl = *read;

  std::vector<video_io::SheetFrame> tiles;
  const ov_engine::compose::CutRecords records = ov_delivery::records_of(project_root_, tl);
  // The sheet's tiles are composed as the export's frames are, on a picture engine of its own,
  // started only when a tile is graded, keyed or under a band (without a GPU, nothing is).
  ov_engine::compose::OnDemandPictureOps ops;
  auto registry = plugins().lock();
  for (int64_t f : render::sheet_sample_frames(tl.clips, samples)) {
    if (stop.stop_requested()) return program_closed();
    tiles.push_back(video_io::SheetFrame{
        kTileWidth, kTileHeight,
        ov_engine::compose::sheet_tile(records, f, kTileWidth, kTileHeight, &ops, &*registry, stop)});
  }
  // The sheet is written in one go below: stopping before it leaves no file.
  if (stop.stop_requested()) return program_closed();

  const std::string rel_path = render::new_cache_path("sheet", "png");
  const fs::path abs_path = project_root_ / rel_path;
  auto written = video_io::render_frame_sheet(tiles, kSheetColumns, kTileWidth, kTileHeight, abs_path);
  if (!written) return std::unexpected(written.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["rel_path"] = rel_path;
  result["tiles"] = static_cast<uint64_t>(tiles.size());
  result["timeline_id"] = tl.timeline.id.str();
  return result;
}

}  // namespace ov_mcp::hub
