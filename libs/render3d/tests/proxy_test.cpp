// Proxy solids and the rules that turn each shape into them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "ov/render3d/renderer.hpp"

namespace ov_3d::renderer {
namespace {

using scene::Box;
using scene::Cylinder;
using scene::GltfRef;
using scene::Mannequin;
using scene::Plane;

// Vertices store plain float arrays; as a Vec3 they can go through the vector operators and math
// functions.
Vec3 v3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }

// The box starts inside out, so the first vertex replaces both corners. An empty span leaves it
// inside out, which is why callers check the vertex count first.
struct Bounds {
  Vec3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  // The negated max is needed here: numeric_limits<float>::min() is the smallest positive normal
  // value and would give a wrong high corner for solids lying wholly at negative coordinates.
  Vec3 hi{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
};

Bounds bounds_of(std::span<const ProxyVertex> vs) {
  Bounds b;
  for (const ProxyVertex& v : vs) {
    b.lo = {std::min(b.lo.x, v.pos[0]), std::min(b.lo.y, v.pos[1]), std::min(b.lo.z, v.pos[2])};
    b.hi = {std::max(b.hi.x, v.pos[0]), std::max(b.hi.y, v.pos[1]), std::max(b.hi.z, v.pos[2])};
  }
  return b;
}

// The mean of a box's 36 vertices is its centre (each face holds c0 and c2 twice, c1 and c3 once).
Vec3 centroid(std::span<const ProxyVertex> vs) {
  Vec3 sum;
  for (const ProxyVertex& v : vs) sum = sum + v3(v.pos);
  // Opposite corners of a face add up to twice its centre, so (2(c0 + c2) + c1 + c3) / 6 is the
  // face centre despite the uneven repeats, and the six face centres average to the box centre.
  // The span must not be empty, or the division yields no usable number.
  return sum * (1.0f / static_cast<float>(vs.size()));
}

// The tolerance applies to each axis separately, not to the distance. A failure is reported at
// these lines, so the text in what is needed to tell which check it came from.
void expect_vec_near(Vec3 got, Vec3 want, float tol, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, tol) << what;
  EXPECT_NEAR(got.y, want.y, tol) << what;
  EXPECT_NEAR(got.z, want.z, tol) << what;
}

// Colour, matte and material values all differ from one another, so a field copied into the wrong
// vertex slot shows up. The position is the middle of the shape: something standing on the floor
// is given half its height, as the 1.35 m car is given y = 0.675.
SceneObject object(std::string name, scene::ObjectShape shape, Vec3 position = {}, float rot_deg = 0.0f) {
  SceneObject o;
  o.id = "obj";
  o.name = std::move(name);
  o.shape = std::move(shape);
  o.base_position = position;
  o.base_rot_y_deg = rot_deg;
  o.color = {0.3f, 0.4f, 0.5f};
  o.roughness = 0.4f;
  o.metallic = 0.2f;
  o.matte_color = {0.9f, 0.1f, 0.6f};
  return o;
}

// push_object appends, so starting from an empty vector makes index 0 the object's own first
// vertex. The part offsets used in the tests below rely on that.
std::vector<ProxyVertex> solids(const SceneObject& o, float time = 0.0f) {
  std::vector<ProxyVertex> out;
  push_object(o, time, out);
  return out;
}

// The turns include a negative and an oblique angle, because a turn applied to positions but not
// to normals, or the other way round, would still pass at 0 degrees.
TEST(ProxyBox, SixFlatFacesWoundCounterClockwiseFromOutside) {
  for (float deg : {0.0f, 37.0f, 90.0f, -120.0f}) {
    std::vector<ProxyVertex> out(3);  // appended to, never replaced
    const Vec3 center{1.0f, 2.0f, -3.0f};
    push_box(center, {2.0f, 1.0f, 4.0f}, {0.1f, 0.2f, 0.3f}, {0.7f, 0.8f, 0.9f}, {0.25f, 0.75f}, out, deg * kDegToRad);
    // Three vertices were there before and a box adds 6 faces x 2 triangles x 3 = 36. This has to
    // be an ASSERT, since the span and the indexing below run past the end if the count is short.
    ASSERT_EQ(out.size(), 39u);
    std::span<const ProxyVertex> box(out.begin() + 3, out.end());
    for (size_t f = 0; f < 6; ++f) {
      const Vec3 n = v3(box[f * 6].normal);
      EXPECT_NEAR(math::dot(n, n), 1.0f, 1e-5f);
      for (size_t t = 0; t < 2; ++t) {
        const Vec3 a = v3(box[f * 6 + t * 3].pos);
        const Vec3 b = v3(box[f * 6 + t * 3 + 1].pos);
        const Vec3 c = v3(box[f * 6 + t * 3 + 2].pos);
        // The cross product of two edges points to the side from which a, b, c run
        // counter-clockwise. A positive dot product with the stored normal therefore proves that
        // winding and normal agree.
        const Vec3 face_normal = math::cross(b - a, c - a);
        EXPECT_GT(math::dot(face_normal, n), 0.0f) << "face " << f << " triangle " << t << " at " << deg;
        // The face lies on the side its normal points to.
        EXPECT_GT(math::dot(a - center, n), 0.0f);
      }
      for (size_t i = 0; i < 6; ++i) {
        // Exact equality is intended: the six vertices of a face carry one shared normal, not
        // normals averaged with the neighbouring faces.
        EXPECT_EQ(v3(box[f * 6 + i].normal), n) << "flat shading";
        EXPECT_EQ(box[f * 6 + i].color, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
        EXPECT_EQ(box[f * 6 + i].matte, (std::array<float, 3>{0.7f, 0.8f, 0.9f}));
        EXPECT_EQ(box[f * 6 + i].mat_props, (std::array<float, 2>{0.25f, 0.75f}));
      }
    }
    expect_vec_near(centroid(box), center, 1e-5f, "centre");
  }
  // The face order: front, back, right, left, top, bottom.
  std::vector<ProxyVertex> out;
  // At angle 0 the sine and cosine are exactly 0 and 1, so the normals can be compared without a
  // tolerance.
  push_box({}, {1, 1, 1}, {}, {}, {}, out, 0.0f);
  const Vec3 normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (size_t f = 0; f < 6; ++f) EXPECT_EQ(v3(out[f * 6].normal), normals[f]) << f;
}

TEST(ProxyBox, TurningSwapsTheHorizontalExtentsAtNinetyDegrees) {
  std::vector<ProxyVertex> out;
  // The half extents are (1, 0.5, 2). At 90 degrees the new x is the old z and the new z is minus
  // the old x, so x now spans -2 to 2 and z spans -1 to 1, with y untouched.
  push_box({0, 0, 0}, {2.0f, 1.0f, 4.0f}, {}, {}, {}, out, 90.0f * kDegToRad);
  const Bounds b = bounds_of(out);
  expect_vec_near(b.lo, {-2.0f, -0.5f, -1.0f}, 1e-5f, "low corner");
  expect_vec_near(b.hi, {2.0f, 0.5f, 1.0f}, 1e-5f, "high corner");
  // The front normal (0, 0, 1) turns to +x: (ox cos + oz sin, oy, oz cos - ox sin).
  expect_vec_near(v3(out[0].normal), {1.0f, 0.0f, 0.0f}, 1e-6f, "front normal");
  expect_vec_near(turn_y({1.0f, 2.0f, 0.0f}, 90.0f * kDegToRad), {0.0f, 2.0f, -1.0f}, 1e-6f, "+x turns to -z");
}

// A segment is two side triangles (6 vertices) followed by one triangle of the top cap (3
// vertices). The bottom has no cap, so the counts below leave none for it.
TEST(ProxyCylinder, NineVerticesPerSegmentSmoothSideAndTopCapOnly) {
  for (uint32_t segments : {0u, 3u, 20u}) {
    std::vector<ProxyVertex> out;
    push_cylinder({1.0f, 2.0f, 3.0f}, segments, {0.5f, 0.5f, 0.5f}, {1, 0, 0}, {0.3f, 0.0f}, out, 0.5f, 4.0f);
    ASSERT_EQ(out.size(), segments * 9u);
    // No segments means no vertices: the bounds would stay inside out and out[0] would not exist.
    if (segments == 0) continue;
    const Bounds b = bounds_of(out);
    // The given centre is the middle of the axis, so a height of 4 around y = 2 runs from 0 to 4.
    EXPECT_FLOAT_EQ(b.lo.y, 0.0f);
    EXPECT_FLOAT_EQ(b.hi.y, 4.0f);
    for (uint32_t i = 0; i < segments; ++i) {
      const ProxyVertex* seg = &out[i * 9];
      for (size_t k = 0; k < 6; ++k) {
        // Side normals are horizontal and point from the axis to the vertex.
        const Vec3 n = v3(seg[k].normal);
        // Multiplying by 2 divides by the radius of 0.5, which turns the offset from the axis into
        // a unit vector. Its y part is left out of the comparison, as the vertices lie at both
        // ends of the side.
        const Vec3 radial = (v3(seg[k].pos) - Vec3{1.0f, 0.0f, 3.0f}) * 2.0f;
        EXPECT_NEAR(n.y, 0.0f, 1e-6f);
        EXPECT_NEAR(n.x, radial.x, 1e-5f);
        EXPECT_NEAR(n.z, radial.z, 1e-5f);
      }
      for (size_t k = 6; k < 9; ++k) {
        EXPECT_EQ(v3(seg[k].normal), (Vec3{0, 1, 0})) << "top cap";
        EXPECT_FLOAT_EQ(seg[k].pos[1], 4.0f);
      }
      expect_vec_near(v3(seg[6].pos), {1.0f, 4.0f, 3.0f}, 1e-6f, "cap centre");
    }
    // The first segment starts at angle 0, on the +x side.
    expect_vec_near(v3(out[0].pos), {1.5f, 0.0f, 3.0f}, 1e-6f, "B(0)");
  }
}

// A box is 36 vertices and a 20-segment cylinder 180. A lamp is that cylinder plus two boxes
// (252), a car is 11 boxes (396), and a mannequin is 9 boxes plus a 16-segment cylinder (324 + 144
// = 468).
TEST(ProxyObjects, VertexCountsOfEachKind) {
  struct Case {
    const char* what;
    SceneObject o;
    size_t count;
  };
  // The cases sit close to the choices between shapes: 2.99 m against 3 m for a lamp, a 4 m box
  // that becomes a car without a name against a 3.5 m one that does not, and a name match that
  // ignores case but needs the letters together.
  const Case cases[] = {
      {"box", object("Crate", Box{{1, 1, 1}}), 36},
      {"plane", object("Floor", Plane{10, 10}), 36},
      {"model bounds", object("Chair", GltfRef{"models/chair.glb", {0.5f, 1, 0.5f}}), 36},
      {"cylinder below 3 m", object("Post", Cylinder{0.1f, 2.99f}), 180},
      {"cylinder of 3 m is a lamp", object("Lamp", Cylinder{0.1f, 3.0f}), 252},
      {"sedan in the name", object("old SeDaN, blue", Box{{1, 1, 1}}), 396},
      {"unnamed 4 m box", object("", Box{{4.0f, 1.0f, 2.0f}}), 396},
      {"3.5 m box without the word", object("Bus stop", Box{{3.5f, 1.0f, 2.0f}}), 36},
      {"letters apart", object("S-E-D-A-N", Box{{1, 1, 1}}), 36},
      {"mannequin", object("Mara", Mannequin{1.72f}), 468},
  };
  for (const Case& c : cases) EXPECT_EQ(solids(c.o).size(), c.count) << c.what;

  // The demo: road 36, sedan 396, figure 468, lamp 252, in list order.
  const Scene3D demo = Scene3D::demo_night_drive();
  const std::vector<ProxyVertex> all = scene_vertices(demo, 0.0f);
  // The sum is 1152, and the objects start at 0, 36, 432 and 900. The matte colours read at the
  // borders show that the vertices follow the list order with no gap or mixing.
  ASSERT_EQ(all.size(), 36u + 396u + 468u + 252u);
  EXPECT_EQ(all[0].matte, demo.objects[0].matte_color);
  EXPECT_EQ(all[36].matte, demo.objects[1].matte_color);
  EXPECT_EQ(all[36 + 396].matte, demo.objects[2].matte_color);
  EXPECT_EQ(all.back().matte, demo.objects[3].matte_color);
  EXPECT_TRUE(scene_vertices(Scene3D{}, 0.0f).empty());
}

// Unturned, the car points along +x. A quarter turn about y takes +x to -z, so the front ends up
// at low z.
TEST(ProxyObjects, CarTurnedNinetyDegreesFacesNegativeZ) {
  const float l = 4.6f;
  const float w = 1.85f;
  const SceneObject car = object("Sedan", Box{{l, 1.35f, w}}, {2.0f, 0.675f, -1.0f}, 90.0f);
  const std::vector<ProxyVertex> vs = solids(car);
  ASSERT_EQ(vs.size(), 11u * 36u);
  // The index here is a box number, multiplied by 36, so the tests below depend on the order in
  // which the car's parts are pushed.
  auto part = [&](size_t i) { return std::span<const ProxyVertex>(vs).subspan(i * 36, 36); };
  const std::array<float, 3> headlight{1.0f, 0.92f, 0.72f};
  const std::array<float, 3> tail{0.95f, 0.15f, 0.12f};
  for (size_t i : {3u, 5u}) {
    EXPECT_EQ(part(i)[0].color, headlight);
    const Vec3 c = centroid(part(i));
    // With l = 4.6 the offset is 2.3 + 0.02 = 2.32, which puts the headlights at z = -3.32 and the
    // tail lights at z = 1.32.
    EXPECT_NEAR(c.z, -1.0f - (0.5f * l + 0.02f), 1e-5f) << "headlights at the -z end";
    // The lamps sit 0.34 x 1.85 = 0.629 m from the middle line, and the absolute value lets one
    // check serve both headlights.
    EXPECT_NEAR(std::abs(c.x - 2.0f), 0.34f * w, 1e-5f);
    EXPECT_NEAR(c.y, 0.56f, 1e-5f);
  }
  for (size_t i : {4u, 6u}) {
    EXPECT_EQ(part(i)[0].color, tail);
    EXPECT_NEAR(centroid(part(i)).z, -1.0f + (0.5f * l + 0.02f), 1e-5f) << "tail lights at the +z end";
  }
  EXPECT_EQ(part(1)[0].color, (std::array<float, 3>{0.1f, 0.14f, 0.2f}));
  EXPECT_EQ(part(1)[0].mat_props, (std::array<float, 2>{0.12f, 0.8f}));
  EXPECT_EQ(part(7)[0].mat_props, (std::array<float, 2>{0.85f, 0.05f}));
  EXPECT_EQ(part(0)[0].color, car.color);
  // The parts reach 1.33 m above the base point whatever the box's height.
  const Bounds b = bounds_of(vs);
  // The base is the object's y less half its height, 0.675 - 0.675 = 0.
  EXPECT_NEAR(b.lo.y, 0.0f, 1e-5f);
  EXPECT_NEAR(b.hi.y, 1.33f, 1e-5f);
  // The matte colour is on every vertex; the beauty colours differ by part.
  std::set<std::array<float, 3>> colors;
  for (const ProxyVertex& v : vs) {
    EXPECT_EQ(v.matte, car.matte_color);
    colors.insert(v.color);
  }
  // The set drops repeats, so the eleven parts share five distinct colours between them.
  EXPECT_EQ(colors.size(), 5u);
}

// The post's 180 vertices come first, then the arm at 180 and the head at 216.
TEST(ProxyObjects, LampArmAlwaysReachesToPositiveX) {
  for (float deg : {0.0f, 90.0f, 200.0f}) {
    const SceneObject lamp = object("Lamp", Cylinder{0.12f, 4.5f}, {-3.2f, 2.25f, -2.8f}, deg);
    const std::vector<ProxyVertex> vs = solids(lamp);
    ASSERT_EQ(vs.size(), 252u);
    // Unlike the helper in the car test, this one takes a vertex index, because the cylinder in
    // front is not a multiple of one box.
    auto part = [&](size_t start) { return std::span<const ProxyVertex>(vs).subspan(start, 36); };
    expect_vec_near(centroid(part(180)), {-3.2f + 0.55f, 4.5f - 0.08f, -2.8f}, 1e-5f, "arm");
    expect_vec_near(centroid(part(216)), {-3.2f + 1.05f, 4.5f - 0.16f, -2.8f}, 1e-5f, "head");
    EXPECT_EQ(part(180)[0].color, lamp.color);
    EXPECT_EQ(part(216)[0].color, (std::array<float, 3>{1.0f, 0.88f, 0.65f}));
    EXPECT_EQ(part(216)[0].mat_props, (std::array<float, 2>{0.15f, 0.0f}));
    for (const ProxyVertex& v : vs) EXPECT_EQ(v.matte, lamp.matte_color);
    const Bounds arm = bounds_of(part(180));
    // A turned arm would show here: at 90 degrees its 1.1 m length would lie along z and the x
    // extent would shrink to its thickness.
    EXPECT_NEAR(arm.hi.x - arm.lo.x, 1.1f, 1e-5f) << "the arm is never turned";
  }
}

// The figure is laid out for a height of 1.72 m, where its top is at 1.69 m, and scales in
// proportion. At 0.86 m the factor is 0.5 and the top is at 0.845 m.
TEST(ProxyObjects, MannequinStandsOnItsFeetAndReachesOnePointSixNineScaled) {
  for (float height : {1.72f, 0.86f}) {
    const SceneObject figure = object("Mara", Mannequin{height}, {1.6f, height / 2.0f, 1.4f}, -25.0f);
    const std::vector<ProxyVertex> vs = solids(figure);
    ASSERT_EQ(vs.size(), 468u);
    const Bounds b = bounds_of(vs);
    const float s = height / 1.72f;
    EXPECT_NEAR(b.lo.y, 0.0f, 1e-5f);
    EXPECT_NEAR(b.hi.y, 1.69f * s, 1e-5f);
    // The head is a 16-segment cylinder on the figure's axis.
    const std::span<const ProxyVertex> head = std::span<const ProxyVertex>(vs).subspan(9 * 36);
    // Vertex 6 of a cylinder segment is the centre of the top cap, after six side vertices. It
    // lies on the turning axis, so the -25 degree turn must not move it.
    expect_vec_near(v3(head[6].pos), {1.6f, 1.69f * s, 1.4f}, 1e-5f, "top of the head");
    for (const ProxyVertex& v : vs) {
      EXPECT_EQ(v.color, figure.color);
      EXPECT_EQ(v.matte, figure.matte_color);
    }
  }
}

TEST(ProxyObjects, PlaneIsAFourCentimetreSlabAndModelsAreTheirTurnedBounds) {
  const std::vector<ProxyVertex> road = solids(object("Road", Plane{24.0f, 10.0f}, {0.0f, -0.02f, 0.0f}));
  const Bounds rb = bounds_of(road);
  // The slab is centred on y = -0.02 and 0.04 thick, so its upper face is exactly at floor level
  // 0.
  EXPECT_NEAR(rb.lo.y, -0.04f, 1e-6f);
  EXPECT_NEAR(rb.hi.y, 0.0f, 1e-6f);
  EXPECT_NEAR(rb.hi.x - rb.lo.x, 24.0f, 1e-5f);
  EXPECT_NEAR(rb.hi.z - rb.lo.z, 10.0f, 1e-5f);

  const std::vector<ProxyVertex> model =
      solids(object("Chair", GltfRef{"chair.glb", {2.0f, 1.0f, 0.5f}}, {1.0f, 0.5f, 2.0f}, 90.0f));
  const Bounds mb = bounds_of(model);
  // The bounds (2, 1, 0.5) turned by 90 degrees give half extents of 0.25 in x and 1 in z. Around
  // (1, 0.5, 2) that is x from 0.75 to 1.25 and z from 1 to 3.
  expect_vec_near(mb.lo, {0.75f, 0.0f, 1.0f}, 1e-5f, "model low corner");
  expect_vec_near(mb.hi, {1.25f, 1.0f, 3.0f}, 1e-5f, "model high corner");
}

TEST(ProxyObjects, SolidsFollowThePoseAtTheRenderTime) {
  const Scene3D demo = Scene3D::demo_night_drive();
  const SceneObject& car = demo.objects[1];
  for (float t : {0.0f, 8.0f}) {
    // The expected place comes from evaluate_pose, so this checks that push_object passes the time
    // on, not the motion itself. The body's height of 0.52 stays fixed while x and z follow the
    // pose.
    const scene::ObjectPose pose = car.evaluate_pose(t);
    const std::vector<ProxyVertex> vs = solids(car, t);
    const Vec3 body = centroid(std::span<const ProxyVertex>(vs).first(36));
    expect_vec_near(body, {pose.position.x, 0.52f, pose.position.z}, 1e-5f, "car body");
  }
}

}  // namespace
}  // namespace ov_3d::renderer
