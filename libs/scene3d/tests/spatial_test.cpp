/*
 * Checks the operations that edit a scene in place, framing a subject and putting an object on the
 * floor or on another object, and the check that reports staging problems at a given time. The
 * editing calls return a summary or an error text. Their tests usually copy the scene or object
 * first, write the expected fields into the copy and compare the whole, so a stray change
 * elsewhere fails too. The staging tests build small scenes and compare the returned facts, which
 * hold exact wording and rounding.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ov/scene3d/spatial.hpp"

using namespace ov_3d::scene;
using namespace ov_3d::spatial;
using ov_3d::math::Vec3;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Positions are centres, so a box of height 1 stands on the floor at y = 0.5. The object has no
// keys, and its pose therefore comes from the base position unless a test adds some.
SceneObject make_object(std::string id, std::string name, ObjectShape shape, Vec3 base) {
  SceneObject o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.shape = std::move(shape);
  o.base_position = base;
  return o;
}

// The camera keeps its defaults and has no keys, which puts it at (0, 1.7, 5). Several expected
// messages and the collision cases rely on that point.
Scene3D scene_of(std::vector<SceneObject> objects) {
  Scene3D s;
  s.name = "fixture";
  s.objects = std::move(objects);
  return s;
}

// Joins each fact into one string, so a whole list, its order included, is compared in one
// assertion and can be read when it fails.
std::vector<std::string> messages(const std::vector<StagingFact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.severity + "|" + f.category + "|" + f.message);
  return out;
}

}  // namespace

// Framing drops the existing camera keys and leaves a single one, 0.35 above the subject's centre
// and in front of it along +z, aimed at that centre.
TEST(FrameSubject, ReplacesKeysWithOneKeyInFrontOfTheSubject) {
  struct Case {
    const char* id;
    float focal;
    float distance;
    float time;
    CameraKey key;
    float focus;
    const char* summary;
  };
  // Short distances are raised, with separate minimums: 0.3 puts the camera 1.0 away and the focus
  // at 0.5, while 0.7 gives 1.0 and 0.7. The summary still quotes the distance asked for. Expected
  // positions are written as sums because keys are compared exactly, and 0.86f + 0.35f need not
  // equal 1.21f. The tie 6.125 prints as 6.12.
  const Case cases[] = {
      {"obj_mara", 35, 0.3f, 0, {0, {1.6f, 0.86f + 0.35f, 1.4f + 1.0f}, {1.6f, 0.86f, 1.4f}, 35, Easing::EaseInOut}, 0.5f,
       "Framed 'Mara (1.72m Mannequin)' at 35mm from 0.30m"},
      {"obj_mara", 50.4f, 3, 2, {2, {1.6f, 0.86f + 0.35f, 1.4f + 3.0f}, {1.6f, 0.86f, 1.4f}, 50.4f, Easing::EaseInOut}, 3,
       "Framed 'Mara (1.72m Mannequin)' at 50mm from 3.00m"},
      {"obj_mara", 85, 0.7f, 0, {0, {1.6f, 0.86f + 0.35f, 1.4f + 1.0f}, {1.6f, 0.86f, 1.4f}, 85, Easing::EaseInOut}, 0.7f,
       "Framed 'Mara (1.72m Mannequin)' at 85mm from 0.70m"},
      // The subject is taken at the given time: the sedan at its last key.
      {"obj_car", 24, 6.125f, 8, {8, {1.8f, 0.675f + 0.35f, -0.2f + 6.125f}, {1.8f, 0.675f, -0.2f}, 24, Easing::EaseInOut},
       6.125f, "Framed 'Vintage Sedan (4.6m)' at 24mm from 6.12m"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    auto r = frame_subject(s, c.id, c.focal, c.distance, c.time);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.summary);
    // Checked with ASSERT because the next line reads element 0. The demo camera starts with three
    // keys, so a size of 1 proves they were replaced and not added to.
    ASSERT_EQ(s.camera.agent_keys.size(), 1u);
    EXPECT_EQ(s.camera.agent_keys[0], c.key) << c.summary;
    EXPECT_EQ(s.camera.focus_distance_m, c.focus);
    // Everything else of the scene is as built.
    Scene3D expected = Scene3D::demo_night_drive();
    // Both fields were checked above, so they are copied over and the comparison covers only the
    // rest of the scene.
    expected.camera.agent_keys = s.camera.agent_keys;
    expected.camera.focus_distance_m = s.camera.focus_distance_m;
    EXPECT_EQ(s, expected);
  }
}

// Framing writes the key beneath the director's changes and leaves those in place. The subject at
// x 1.6 plus the offset 1 gives 2.6, z is 1.4 + 2 = 3.4, and the override of 85 wins over the 35
// asked for.
TEST(FrameSubject, DirectorLayerStillAppliesAfterFraming) {
  Scene3D s = Scene3D::demo_night_drive();
  s.camera.director_pos_offset = {1, 0, 0};
  s.camera.director_focal_override_mm = 85.0f;
  ASSERT_TRUE(frame_subject(s, "obj_mara", 35, 2, 0).has_value());
  CameraPose p = s.camera.evaluate(0);
  EXPECT_EQ(p.position, (Vec3{2.6f, 0.86f + 0.35f, 3.4f}));
  EXPECT_EQ(p.lens.focal_length_mm, 85.0f);
  EXPECT_EQ(s.camera.director_pos_offset, (Vec3{1, 0, 0}));
}

TEST(FrameSubject, FailuresLeaveTheSceneUnchanged) {
  struct Case {
    const char* id;
    float focal;
    float distance;
    float time;
    const char* error;
  };
  // Ids are case-sensitive. Zero, negative zero and negative infinity count as not positive,
  // whereas positive infinity and NaN get past that test and are reported by the path of the key
  // field they would have spoiled. An infinite distance therefore shows up as position.z.
  const Case cases[] = {
      {"nope", 35, 2, 0, "Subject 'nope' not found"},
      {"OBJ_MARA", 35, 2, 0, "Subject 'OBJ_MARA' not found"},
      {"obj_mara", kInf, 2, 0, "camera.agent_keys[0].focal_length_mm must be a finite number"},
      {"obj_mara", 35, kInf, 0, "camera.agent_keys[0].position.z must be a finite number"},
      {"obj_mara", 35, 2, kNaN, "camera.agent_keys[0].time_secs must be a finite number"},
      // A lens of no length and a camera at or behind the subject frame nothing.
      {"obj_mara", 0, 2, 0, "focal_length_mm must be positive"},
      {"obj_mara", -35, 2, 0, "focal_length_mm must be positive"},
      {"obj_mara", -kInf, 2, 0, "focal_length_mm must be positive"},
      {"obj_mara", 35, 0, 0, "distance_m must be positive"},
      {"obj_mara", 35, -0.0f, 0, "distance_m must be positive"},
      {"obj_mara", 35, -3, 0, "distance_m must be positive"},
      {"obj_mara", kNaN, 2, 0, "camera.agent_keys[0].focal_length_mm must be a finite number"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    auto r = frame_subject(s, c.id, c.focal, c.distance, c.time);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // The whole scene is compared, so a refused call may leave behind neither a replaced key list
    // nor a changed focus distance.
    EXPECT_EQ(s, Scene3D::demo_night_drive());
  }
}

// Ids are not required to be unique. With duplicates the earlier object in the list wins, for the
// summary and for the camera target alike.
TEST(FrameSubject, FirstObjectWithTheIdIsUsed) {
  Scene3D s = scene_of({make_object("a", "First", Mannequin{2}, {1, 1, 1}), make_object("a", "Second", Mannequin{2}, {9, 1, 9})});
  EXPECT_EQ(frame_subject(s, "a", 35, 2, 0).value(), "Framed 'First' at 35mm from 2.00m");
  EXPECT_EQ(s.camera.agent_keys[0].target, (Vec3{1, 1, 1}));
}

// The new y is half the object's height: 1.35 gives 0.675 for the sedan and 4.5 gives 2.25 for the
// lamp. A plane has no height of its own and is treated as having a half height of 0.02.
TEST(PlaceOnFloor, SetsHalfHeightAndClearsVerticalOffset) {
  struct Case {
    const char* id;
    size_t index;
    float y;
    const char* summary;
  };
  const Case cases[] = {
      {"obj_car", 1, 0.675f, "Placed 'Vintage Sedan (4.6m)' flush on floor (y = 0.675m)"},
      {"obj_road", 0, 0.02f, "Placed 'Wet Asphalt Road' flush on floor (y = 0.020m)"},
      {"obj_mara", 2, 0.86f, "Placed 'Mara (1.72m Mannequin)' flush on floor (y = 0.860m)"},
      {"obj_lamp", 3, 2.25f, "Placed 'Diner Streetlamp' flush on floor (y = 2.250m)"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    SceneObject& o = s.objects[c.index];
    // Moves the object off the floor and gives it a vertical offset first, because the demo's
    // sedan, mannequin and lamp already stand at the right height and a call that did nothing
    // would pass.
    o.base_position.y = 7;
    o.director_offset = {0.25f, -3, 0.5f};
    SceneObject before = o;
    auto r = place_on_floor(s, c.id);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.summary);
    before.base_position.y = c.y;
    // Only the vertical part of the offset is cleared. The sideways parts stay, so the object
    // keeps its place on the floor.
    before.director_offset = {0.25f, 0, 0.5f};
    EXPECT_EQ(s.objects[c.index], before) << c.id;
  }
  Scene3D s = scene_of({make_object("g", "Model", GltfRef{"m.glb", {1, 3, 1}}, {0, 0, 0})});
  EXPECT_EQ(place_on_floor(s, "g").value(), "Placed 'Model' flush on floor (y = 1.500m)");
}

// Only the base position is set, and the keys are left alone. At time 8 the pose is the last
// key's; had the offset of 0.5 survived, y would be 1.175 instead of 0.675.
TEST(PlaceOnFloor, KeyedObjectKeepsFollowingItsKeys) {
  Scene3D s = Scene3D::demo_night_drive();
  s.objects[1].director_offset = {0, 0.5f, 0};
  ASSERT_TRUE(place_on_floor(s, "obj_car").has_value());
  EXPECT_EQ(s.objects[1].agent_keys, Scene3D::demo_night_drive().objects[1].agent_keys);
  EXPECT_EQ(s.objects[1].evaluate_pose(8).position, (Vec3{1.8f, 0.675f, -0.2f}));
}

TEST(PlaceOnFloor, Failures) {
  Scene3D s = Scene3D::demo_night_drive();
  EXPECT_EQ(place_on_floor(s, "Obj_car").error(), "Object 'Obj_car' not found");
  // An infinite height makes half the height infinite too. The error names the field that would
  // have received it, not the shape it came from, and the base position must keep its old value.
  s.objects[1].shape = Box{{1, kInf, 1}};
  Scene3D before = s;
  EXPECT_EQ(place_on_floor(s, "obj_car").error(), "objects[1].base_position.y must be a finite number");
  EXPECT_EQ(s.objects[1].base_position, before.objects[1].base_position);
}

TEST(PlaceOnSurface, StandsOnTheSurfaceAsPosedAtTimeZero) {
  struct Case {
    const char* object;
    const char* surface;
    size_t index;
    Vec3 base;
    const char* summary;
  };
  // The height is the surface's centre plus both half heights: 0.675 + 0.675 + 0.86 = 2.21 for the
  // mannequin on the sedan. x and z are taken from the surface, so the object ends up at its
  // middle.
  const Case cases[] = {
      // The sedan's pose at time 0 is its first key, not its base position.
      {"obj_mara", "obj_car", 2, {-1.8f, 0.675f + 0.675f + 0.86f, -0.4f},
       "Placed 'Mara (1.72m Mannequin)' on top of 'Vintage Sedan (4.6m)' (y = 2.210m)"},
      {"obj_car", "obj_road", 1, {0, -0.02f + 0.02f + 0.675f, 0},
       "Placed 'Vintage Sedan (4.6m)' on top of 'Wet Asphalt Road' (y = 0.675m)"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    // Unlike placing on the floor, this call clears the offset on all three axes; any part left
    // over would shift the object away from the surface's centre.
    s.objects[c.index].director_offset = {1, 1, 1};
    SceneObject before = s.objects[c.index];
    auto r = place_on_surface(s, c.object, c.surface);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.summary);
    before.base_position = c.base;
    before.director_offset = {0, 0, 0};
    EXPECT_EQ(s.objects[c.index], before) << c.summary;
  }
}

TEST(PlaceOnSurface, SurfaceDirectorOffsetCountsAndLaterMotionDoesNot) {
  Scene3D s = scene_of({make_object("table", "Table", Box{{2, 1, 2}}, {0, 0.5f, 0}),
                        make_object("cup", "Cup", Cylinder{0.05f, 0.1f}, {3, 3, 3})});
  s.objects[0].agent_keys = {TransformKey{0, {4, 0.5f, 4}, 0, Easing::Linear},
                             TransformKey{5, {-4, 2.5f, -4}, 0, Easing::Linear}};
  s.objects[0].director_offset = {0, 0.25f, 0};
  EXPECT_EQ(place_on_surface(s, "cup", "table").value(), "Placed 'Cup' on top of 'Table' (y = 1.300m)");
  EXPECT_EQ(s.objects[1].base_position, (Vec3{4, 0.75f + 0.5f + 0.05f, 4}));
}

TEST(PlaceOnSurface, Failures) {
  struct Case {
    const char* object;
    const char* surface;
    const char* error;
  };
  // Shows the order of the checks: the surface is looked up first, so when both ids are unknown
  // the surface is the one named.
  const Case cases[] = {
      {"nope", "none", "Surface 'none' not found"},
      {"obj_mara", "none", "Surface 'none' not found"},
      {"nope", "obj_car", "Object 'nope' not found"},
      // An object is never its own surface.
      {"obj_mara", "obj_mara", "Object 'obj_mara' cannot be placed on itself"},
      {"obj_road", "obj_road", "Object 'obj_road' cannot be placed on itself"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    EXPECT_EQ(place_on_surface(s, c.object, c.surface).error(), c.error);
    EXPECT_EQ(s, Scene3D::demo_night_drive());
  }
}

// A clean scene gives one "ok" fact rather than an empty list. Its count includes planes, although
// these skip the floor check, and its camera position includes the director offset: -1.234 prints
// as -1.23.
TEST(StagingCheck, AllClearTexts) {
  struct Case {
    const char* what;
    Scene3D scene;
    float time;
    const char* message;
  };
  Scene3D plane_only = scene_of({make_object("p", "Floor", Plane{10, 10}, {0, 5, 0})});
  Scene3D moved_camera = scene_of({});
  moved_camera.camera.director_pos_offset = {-1.234f, 0.005f, 0.0f};
  const Case cases[] = {
      {"demo at its start", Scene3D::demo_night_drive(), 0,
       "All 4 object(s) grounded cleanly; camera clear at (-4.80, 1.75, 5.20)m"},
      {"demo at its end", Scene3D::demo_night_drive(), 8,
       "All 4 object(s) grounded cleanly; camera clear at (4.60, 2.35, -3.20)m"},
      {"no objects", scene_of({}), 0, "All 0 object(s) grounded cleanly; camera clear at (0.00, 1.70, 5.00)m"},
      {"a floating plane is skipped but counted", plane_only, 0,
       "All 1 object(s) grounded cleanly; camera clear at (0.00, 1.70, 5.00)m"},
      {"camera offsets", moved_camera, 3, "All 0 object(s) grounded cleanly; camera clear at (-1.23, 1.71, 5.00)m"},
  };
  for (const auto& c : cases) {
    auto facts = check_staging_facts(c.scene, c.time);
    ASSERT_EQ(facts.size(), 1u) << c.what;
    EXPECT_EQ(facts[0], (StagingFact{"ok", "staging", c.message})) << c.what;
  }
}

TEST(StagingCheck, FloorContact) {
  struct Case {
    ObjectShape shape;
    float y;
    const char* finding;  // nullptr: none
  };
  const Case cases[] = {
      {Box{{1, 1, 1}}, 0.52f, nullptr},
      {Box{{1, 1, 1}}, 0.54f, "'B' is floating 0.04m above the floor (y=0)"},
      {Box{{1, 1, 1}}, 0.45f, "'B' is sunk 0.05m below the floor (y=0)"},
      {Box{{1, 0, 1}}, 0.03f, nullptr},   // exactly at the limit: fine
      {Box{{1, 0, 1}}, -0.03f, nullptr},  // exactly at the limit: fine
      {Cylinder{0.1f, 2}, 1.5f, "'B' is floating 0.50m above the floor (y=0)"},
      {Mannequin{1.8f}, 0.0f, "'B' is sunk 0.90m below the floor (y=0)"},
      {GltfRef{"b.glb", {1, 2, 1}}, 1.125f, "'B' is floating 0.12m above the floor (y=0)"},
  };
  for (const auto& c : cases) {
    // Placed well away from the camera at (0, 1.7, 5), so a collision cannot add a second fact.
    Scene3D s = scene_of({make_object("b", "B", c.shape, {3, c.y, -3})});
    auto facts = check_staging_facts(s, 0);
    ASSERT_EQ(facts.size(), 1u);
    if (!c.finding) {
      EXPECT_EQ(facts[0].severity, "ok") << facts[0].message;
    } else {
      EXPECT_EQ(facts[0], (StagingFact{"warning", "floor_contact", c.finding}));
    }
  }
}

TEST(StagingCheck, CameraCollisionPerAxis) {
  // The camera without keys stands at (0, 1.7, 5); each box's bottom is on the floor.
  struct Case {
    ObjectShape shape;
    float rot;
    Vec3 camera_offset;
    bool collides;
  };
  // The camera collides a little outside the object as well: with a half width of 0.5, an offset
  // of 0.6 still hits and 0.7 does not. One axis beyond its limit is enough to be clear. The
  // mannequin reaches further along x than along z. For the box turned by 90 degrees, 1.5 hits
  // along x and misses along z; turned extents would give the opposite.
  const Case cases[] = {
      {Box{{1, 3.4f, 1}}, 0, {0, 0, 0}, true},
      {Box{{1, 3.4f, 1}}, 0, {0.6f, 0, 0}, true},
      {Box{{1, 3.4f, 1}}, 0, {0.7f, 0, 0}, false},
      {Box{{1, 3.4f, 1}}, 0, {-0.7f, 0, 0}, false},
      {Box{{1, 3.4f, 1}}, 0, {0, 1.8f, 0}, true},
      {Box{{1, 3.4f, 1}}, 0, {0, 1.9f, 0}, false},
      {Box{{1, 3.4f, 1}}, 0, {0, 0, -0.6f}, true},
      {Box{{1, 3.4f, 1}}, 0, {0, 0, 0.7f}, false},
      // A turned object keeps its unturned extents.
      {Box{{4, 3.4f, 0.4f}}, 90, {1.5f, 0, 0}, true},
      {Box{{4, 3.4f, 0.4f}}, 90, {0, 0, 1.5f}, false},
      {Cylinder{1, 3.4f}, 0, {1.1f, 0, 0}, true},
      {Cylinder{1, 3.4f}, 0, {0, 0, 1.2f}, false},
      {Mannequin{3.4f}, 0, {0.35f, 0, 0}, true},
      {Mannequin{3.4f}, 0, {0.45f, 0, 0}, false},
      {Mannequin{3.4f}, 0, {0, 0, 0.25f}, true},
      {Mannequin{3.4f}, 0, {0, 0, 0.35f}, false},
      {GltfRef{"x.glb", {0.2f, 3.4f, 0.2f}}, 0, {0.2f, 0, 0}, true},
      {GltfRef{"x.glb", {0.2f, 3.4f, 0.2f}}, 0, {0.3f, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // The shapes are 3.4 tall and centred at 1.7, so they stand exactly on the floor and the only
    // possible warning is the collision.
    Scene3D s = scene_of({make_object("b", "B", c.shape, {0, 1.7f, 5})});
    s.objects[0].base_rot_y_deg = c.rot;
    // Moves the camera, not the object, through the director offset, so the floor contact is the
    // same in every case.
    s.camera.director_pos_offset = c.camera_offset;
    auto facts = check_staging_facts(s, 0);
    ASSERT_EQ(facts.size(), 1u);
    if (c.collides) {
      EXPECT_EQ(facts[0], (StagingFact{"warning", "camera_collision", "Camera is inside or clipping through 'B'"}))
          << c.camera_offset.x << "," << c.camera_offset.y << "," << c.camera_offset.z;
    } else {
      EXPECT_EQ(facts[0].severity, "ok") << c.camera_offset.x << "," << c.camera_offset.y << "," << c.camera_offset.z;
    }
  }
}

TEST(StagingCheck, FindingsInObjectOrderFloorBeforeCamera) {
  Scene3D s = scene_of({
      make_object("a", "Sunk", Box{{1, 1, 1}}, {9, 0, 9}),
      make_object("p", "Plane", Plane{1, 1}, {0, 1.7f, 5}),  // the camera is inside it, but planes are skipped
      make_object("c", "Cube", Box{{1, 1, 1}}, {0, 1.7f, 5}),
      make_object("m", "Mover", Mannequin{1}, {0, 0.5f, 0}),
  });
  // The mover floats only at the time checked.
  s.objects[3].agent_keys = {TransformKey{0, {0, 0.5f, 0}, 0, Easing::Linear},
                             TransformKey{2, {0, 1.5f, 0}, 0, Easing::Linear}};
  // Facts follow the object list, and an object's floor finding comes before its collision. At
  // time 1 the mover is halfway between 0.5 and 1.5, so its centre is at 1.0 and its underside 0.5
  // above the floor.
  EXPECT_EQ(messages(check_staging_facts(s, 1)),
            (std::vector<std::string>{"warning|floor_contact|'Sunk' is sunk 0.50m below the floor (y=0)",
                                      "warning|floor_contact|'Cube' is floating 1.20m above the floor (y=0)",
                                      "warning|camera_collision|Camera is inside or clipping through 'Cube'",
                                      "warning|floor_contact|'Mover' is floating 0.50m above the floor (y=0)"}));
  // At time 0 the mover stands on the floor, which leaves the other three findings.
  EXPECT_EQ(check_staging_facts(s, 0).size(), 3u);
}

// Fixes the key names and their order in the written facts. The delimiter j is needed because the
// message ends in a parenthesis followed by a quote.
TEST(StagingCheck, FactJsonForm) {
  StagingFact f{"warning", "floor_contact", "'B' is sunk 0.05m below the floor (y=0)"};
  EXPECT_EQ(ov_core::json::to_text(std::vector<StagingFact>{f}),
            R"j([{"severity":"warning","category":"floor_contact","message":"'B' is sunk 0.05m below the floor (y=0)"}])j");
}
