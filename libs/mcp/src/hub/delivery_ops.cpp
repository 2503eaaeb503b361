// The hub's side of delivery: the open project as delivery reads it, under the hub's own locks,
// and the cut export, the frame sheet and the farm's deliveries asked of delivery and answered as
// the hub's JSON.
#include <optional>
#include <string>
#include <utility>

#include "ov/delivery/deliver.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/delivery/sheet.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace delivery = ov_delivery;
namespace farm = ov_delivery::farm;
using TextResult = std::expected<json::Value, std::string>;

HubDeliveryAccess MultiAgentHub::delivery_access() const { return HubDeliveryAccess(*this); }

const fs::path& HubDeliveryAccess::project_root() const { return hub_.project_root(); }

std::expected<delivery::TimelineData, delivery::DeliveryError> HubDeliveryAccess::read_timeline(
    const std::optional<std::string>& timeline_id) const {
  // Held until the return, so the whole timeline is read at one moment, with no command running in
  // between. Whatever delivery does with the data afterwards runs without this lock.
  auto engine = hub_.engine().lock();
  return delivery::read_timeline(engine->store(), timeline_id);
}

// Lends the plugin registry and, if asked for, a scene to `work`. Both are valid only during that
// call, so `work` must not keep the reference or the pointer; the pointer is null when copy_scene
// is false. Since the plugins lock is held throughout, `work` must not take it again.
void HubDeliveryAccess::with_plugins(bool copy_scene, const PluginWork& work) const {
  // The plugins lock for the whole of the work, then the scene lock only while the scene is
  // copied: the one order in which the two are ever held together.
  auto registry = hub_.plugins().lock();
  std::optional<ov_3d::scene::Scene3D> scene;
  // The scene's guard is a temporary that ends with this statement, so edits to the scene wait for
  // the copy alone and not for the work.
  if (copy_scene) scene.emplace(*hub_.scene_3d().lock());
  work(*registry, scene ? &*scene : nullptr);
}

HubDeliveryAccess::DecoderStarted HubDeliveryAccess::decoder_started() const {
  return hub_.options().on_export_decoder_start;
}

// Fills in a fixed request (H264Mp4, loudness off, mono sound, no range and no destination) and
// passes it through export_cut, so both calls share one path and one form of answer. A size such
// as 1280 by 0 is refused before delivery is asked.
TextResult MultiAgentHub::export_cut_headless(const std::optional<std::string>& timeline_id, uint64_t max_frames,
                                              uint32_t width, uint32_t height, std::stop_token stop,
                                              const ExportProgress& progress) const {
  // This call names both sides: a side of 0 is refused, never taken for the timeline's aspect.
  if (width == 0 || height == 0) return std::unexpected(delivery::render::size_out_of_range(width, height));
  return export_cut(CutExportRequest{.timeline_id = timeline_id,
                                     .range = std::nullopt,
                                     .max_frames = max_frames,
                                     .width = width,
                                     .height = height,
                                     .preset = delivery::Preset::H264Mp4,
                                     .loudness = delivery::Loudness::Off,
                                     .destination = std::nullopt,
                                     .mono_sound = true},
                    std::move(stop), progress);
}

// Only the message of a delivery error goes on to the caller: its kind is dropped here, so a
// stopped export and a refused one differ by their text alone. The frame sheet and the farm
// delivery below do the same.
TextResult MultiAgentHub::export_cut(const CutExportRequest& request, std::stop_token stop,
                                     const ExportProgress& progress) const {
  auto made = delivery::deliver(delivery_access(), request, std::move(stop), progress);
  if (!made) return std::unexpected(std::move(made.error().message));
  return delivery::answer_json(*made);
}

TextResult MultiAgentHub::render_frame_sheet_headless(const std::optional<std::string>& timeline_id, uint64_t samples,
                                                      std::stop_token stop) const {
  auto sheet = delivery::render_frame_sheet(delivery_access(), timeline_id, samples, std::move(stop));
  if (!sheet) return std::unexpected(std::move(sheet.error().message));
  json::Value result = json::Value::object();
  result["abs_path"] = sheet->abs_path.string();
  result["rel_path"] = sheet->rel_path;
  result["tiles"] = sheet->tiles;
  result["timeline_id"] = sheet->timeline_id;
  return result;
}

// Answers with the ticket itself and not with JSON. The state of the delivery is asked for
// separately, by its id, through farm_delivery_state.
std::expected<farm::Ticket, std::string> MultiAgentHub::deliver_on_farm(const CutExportRequest& request,
                                                                        const farm::FarmRequest& farm_request,
                                                                        farm::RenderManager& manager,
                                                                        std::stop_token stop) const {
  auto ticket = farm::deliver_on_farm(delivery_access(), request, farm_request, manager, std::move(stop));
  if (!ticket) return std::unexpected(std::move(ticket.error().message));
  return std::move(*ticket);
}

// Works from the project folder and the id alone and takes none of the hub's locks, so asking
// repeatedly does not hold up commands.
std::expected<json::Value, std::string> MultiAgentHub::farm_delivery_state(std::string_view delivery_id) const {
  std::error_code ec;
  auto report = farm::read_delivery(fs::absolute(project_root_, ec), delivery_id);
  if (!report) return std::unexpected(std::move(report.error()));
  json::Value out = report->state.to_json();
  // The "answer" key exists only once the phase is Done; a caller must look at the state before it
  // reads that key.
  if (report->state.phase == farm::Phase::Done) out["answer"] = farm::delivered_answer(report->ticket);
  return out;
}

}  // namespace ov_mcp::hub
