#pragma once
// What a delivery reads of an open project, through whoever holds it open (the hub, with its
// locks): the timeline, read at one moment, and the plug-in registry and 3D scene the frames are
// composed with. Delivery never takes a project's locks itself, so the holder keeps its own lock
// order and spans.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ov/delivery/error.hpp"
#include "ov/delivery/timeline.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_delivery {

class ProjectAccess {
 public:
  virtual ~ProjectAccess() = default;

  // The project's folder, as it was opened.
  virtual const std::filesystem::path& project_root() const = 0;

  // The timeline named (the project's first without one) and its records, as read_timeline
  // reads them, under the project's lock, which is released before this returns.
  virtual std::expected<TimelineData, DeliveryError> read_timeline(
      const std::optional<std::string>& timeline_id) const = 0;

  // Runs `work` with the project's plug-in registry held for the whole of it (plug-in listings,
  // private effects and other exports wait meanwhile) and, with `copy_scene`, a copy of the
  // project's 3D scene, taken once the registry is held (null without).
  using PluginWork = std::function<void(const ov_plugins::PluginRegistry& plugins, const ov_3d::scene::Scene3D* scene)>;
  virtual void with_plugins(bool copy_scene, const PluginWork& work) const = 0;

  // Told, on the delivery's thread, each time it starts the decoder of a shot's video file, with
  // the frames composed by then (tests watch when decoders start); empty: nobody is told.
  using DecoderStarted = std::function<void(const std::filesystem::path& file, std::uint64_t frames_composed)>;
  virtual DecoderStarted decoder_started() const { return {}; }
};

}  // namespace ov_delivery
