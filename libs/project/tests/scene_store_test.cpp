// The stored 3D scene.
#include <gtest/gtest.h>

#include <limits>

#include "store_fixture.hpp"

using namespace ov_test;
using namespace ov_core::storage;
using ov_core::CoreError;
using ov_3d::scene::Scene3D;

TEST_F(StoreTest, NewProjectHasNoStoredScene) {
  // Two layers: the outer value says whether the read worked, the inner one whether a row exists.
  // A project without a scene is a success with an empty inner value.
  auto text = store->load_scene_3d_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
  auto scene = store->load_scene_3d();
  ASSERT_TRUE(scene.has_value());
  EXPECT_FALSE(scene->has_value());
}

TEST_F(StoreTest, SceneRoundTripsAndASecondSaveReplacesTheRow) {
  Scene3D first = Scene3D::demo_night_drive();
  ASSERT_TRUE(store->save_scene_3d(first).has_value());
  // Read before the second save, which overwrites it.
  auto first_time = scalar_text("SELECT updated_at FROM scene_3d_state");
  EXPECT_EQ(scalar_text("SELECT scene_json FROM scene_3d_state WHERE id = 'default'"), first.serialize());

  Scene3D second = first.clone();
  second.name = "Second Set";
  second.previs_seen = true;
  ASSERT_TRUE(store->save_scene_3d(second).has_value());
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM scene_3d_state"), 1);
  // The stamps are compared as text. Equal is allowed, since both saves may get the same time.
  EXPECT_GE(scalar_text("SELECT updated_at FROM scene_3d_state"), first_time);
  auto loaded = store->load_scene_3d();
  // error() is read only when the load itself failed; a load that worked but found no row holds no
  // error to show.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error().display());
  EXPECT_EQ(**loaded, second);

  // Another connection (a reopened store) sees it too.
  auto other = ProjectStore::open(dir.path() / "proj");
  ASSERT_TRUE(other.has_value());
  auto text = other->load_scene_3d_json();
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ(**text, second.serialize());
}

TEST_F(StoreTest, TextThatIsNoSceneIsStoredButDoesNotLoad) {
  // Saving text does not parse it, so the failure first shows in load_scene_3d, with kind Json.
  ASSERT_TRUE(store->save_scene_3d_json("not json at all").has_value());
  auto text = store->load_scene_3d_json();
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ(**text, "not json at all");
  auto scene = store->load_scene_3d();
  ASSERT_FALSE(scene.has_value());
  EXPECT_EQ(scene.error().kind(), CoreError::Kind::Json);
}

TEST_F(StoreTest, SceneWithANonFiniteNumberIsRefused) {
  ASSERT_TRUE(store->save_scene_3d(Scene3D::demo_night_drive()).has_value());
  Scene3D bad = Scene3D::demo_night_drive();
  // The name differs from the first scene's, so the last check can tell which of the two is
  // stored.
  bad.name = "bad";
  ASSERT_FALSE(bad.lights.empty());
  // JSON has no notation for NaN, so this scene has no valid text and the save must fail without
  // touching the row.
  bad.lights[0].intensity = std::numeric_limits<float>::quiet_NaN();
  auto r = store->save_scene_3d(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  // The stored scene is the earlier one, still loadable.
  auto loaded = store->load_scene_3d();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->name, Scene3D::demo_night_drive().name);
}
