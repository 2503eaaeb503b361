// The open project as delivery reads it through the hub: each of the hub's locks is held only for
// its part (the engine lock while a timeline is read, the plugins lock over the whole of a
// delivery's work, the scene lock only while the scene is copied), always in that order.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub_fixture.hpp"

namespace ov_hub_test {
namespace {

using ov_delivery::DeliveryError;

class DeliveryAccess : public HubTest {};

TEST_F(DeliveryAccess, EachLockIsHeldOnlyForItsPart) {
  const auto access = hub->delivery_access();
  EXPECT_EQ(access.project_root(), root);

  auto read = access.read_timeline(std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->timeline.id, timeline.id);
  EXPECT_EQ(read->tracks.size(), tracks.size());
  EXPECT_FALSE(hub->engine().held_by_this_thread());
  EXPECT_EQ(access.read_timeline("tl_gone").error(), DeliveryError::refused("Timeline tl_gone not found"));

  for (const bool copy_scene : {false, true}) {
    SCOPED_TRACE(copy_scene ? "with the scene" : "without the scene");
    bool ran = false;
    access.with_plugins(copy_scene, [&](const ov_plugins::PluginRegistry&, const ov_3d::scene::Scene3D* scene) {
      ran = true;
      EXPECT_TRUE(hub->plugins().held_by_this_thread());
      EXPECT_FALSE(hub->scene_3d().held_by_this_thread());
      EXPECT_FALSE(hub->engine().held_by_this_thread());
      ASSERT_EQ(scene != nullptr, copy_scene);
      if (scene) {
        EXPECT_EQ(*scene, hub->scene_3d_snapshot());
      }
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(hub->plugins().held_by_this_thread());
  }
}

}  // namespace
}  // namespace ov_hub_test
