// Proxy solids: boxes and upright cylinders built on the processor for every render.
#include <cmath>
#include <string>
#include <variant>

#include "ov/core/text.hpp"
#include "ov/render3d/renderer.hpp"

namespace ov_3d::renderer {

namespace {

// One full turn in radians; push_cylinder cuts it into equal steps.
constexpr float kTwoPi = 6.2831855f;

std::array<float, 3> arr(Vec3 v) { return {v.x, v.y, v.z}; }

// Fills the fields in the order ProxyVertex declares them, so a reordering there must be repeated
// here. The roughness and metallic values travel as one pair.
ProxyVertex vertex(Vec3 pos, Vec3 normal, const Rgb& color, const Rgb& matte, Material material) {
  return ProxyVertex{arr(pos), arr(normal), color, matte, {material.roughness, material.metallic}};
}

// One side of a box before scaling and turning. Corners are -1 or 1 on each axis, so push_box only
// multiplies them by the half sizes.
struct Face {
  Vec3 normal;
  std::array<Vec3, 4> corners;  // as multiples of the half sizes
};

// Corners counter-clockwise seen from outside; each face is (c0, c1, c2) and (c0, c2, c3).
constexpr std::array<Face, 6> kBoxFaces{{
    {{0, 0, 1}, {{{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}}},        // front
    {{0, 0, -1}, {{{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}}}},   // back
    {{1, 0, 0}, {{{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}}}},        // right
    {{-1, 0, 0}, {{{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}}}},   // left
    {{0, 1, 0}, {{{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}}}},        // top
    {{0, -1, 0}, {{{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}}}},   // bottom
}};

// One box of the mannequin: its offset from the point between the feet and its full size, both in
// metres before scaling and turning.
struct BoxPart {
  Vec3 offset;
  Vec3 size;
};

void push_car(const SceneObject& object, Vec3 size, Vec3 center, float angle, std::vector<ProxyVertex>& out) {
  const float l = size.x;
  const float w = size.z;
  const Vec3 base{center.x, center.y - size.y / 2.0f, center.z};
  const Rgb& own = object.color;
  const Material own_mat{object.roughness, object.metallic};
  const Rgb glass{0.1f, 0.14f, 0.2f};
  const Rgb headlight{1.0f, 0.92f, 0.72f};
  const Rgb tail{0.95f, 0.15f, 0.12f};
  const Rgb tyre{0.08f, 0.08f, 0.09f};
  const Material glass_mat{0.12f, 0.8f};
  const Material lamp_mat{0.1f, 0.0f};
  const Material tyre_mat{0.85f, 0.05f};
  struct CarPart {
    Vec3 offset;
    Vec3 size;
    const Rgb& color;
    Material material;
  };
  // The front faces +x before turning.
  const CarPart parts[] = {
      {{0.0f, 0.52f, 0.0f}, {l, 0.58f, w}, own, own_mat},                                // body
      {{-0.25f, 1.04f, 0.0f}, {0.5f * l, 0.48f, 0.86f * w}, glass, glass_mat},           // cabin
      {{-0.25f, 1.3f, 0.0f}, {0.46f * l, 0.06f, 0.84f * w}, own, own_mat},               // roof
      {{0.5f * l + 0.02f, 0.56f, -0.34f * w}, {0.06f, 0.14f, 0.28f}, headlight, lamp_mat},
      {{-0.5f * l - 0.02f, 0.58f, -0.34f * w}, {0.06f, 0.12f, 0.32f}, tail, lamp_mat},
      {{0.5f * l + 0.02f, 0.56f, 0.34f * w}, {0.06f, 0.14f, 0.28f}, headlight, lamp_mat},
      {{-0.5f * l - 0.02f, 0.58f, 0.34f * w}, {0.06f, 0.12f, 0.32f}, tail, lamp_mat},
      {{-0.31f * l, 0.34f, -0.48f * w}, {0.68f, 0.68f, 0.24f}, tyre, tyre_mat},         // wheels
      {{-0.31f * l, 0.34f, 0.48f * w}, {0.68f, 0.68f, 0.24f}, tyre, tyre_mat},
      {{0.31f * l, 0.34f, -0.48f * w}, {0.68f, 0.68f, 0.24f}, tyre, tyre_mat},
      {{0.31f * l, 0.34f, 0.48f * w}, {0.68f, 0.68f, 0.24f}, tyre, tyre_mat},
  };
  // The offset is turned about the car's middle and the box about its own, both by the same angle,
  // so the parts keep their places relative to each other. All parts share the object's matte
  // colour, whatever their own colour is.
  for (const CarPart& p : parts)
    push_box(base + turn_y(p.offset, angle), p.size, p.color, object.matte_color, p.material, out, angle);
}

// Builds a standing figure of nine boxes and a cylinder for the head, with the object's one colour
// and material throughout. The pose position is the middle of the height, so the feet lie half the
// height below it.
void push_mannequin(const SceneObject& object, float height_m, Vec3 center, float angle,
                    std::vector<ProxyVertex>& out) {
  // Scales the whole figure evenly. A height of 0.86 m gives s = 0.5, which puts the torso centre
  // 0.59 m above the feet instead of 1.18 m.
  const float s = height_m / 1.72f;
  const Vec3 feet{center.x, center.y - height_m / 2.0f, center.z};
  const Material material{object.roughness, object.metallic};
  // Offsets and sizes for a 1.72 m figure.
  constexpr BoxPart kParts[] = {
      {{-0.10f, 0.22f, 0.0f}, {0.11f, 0.44f, 0.12f}},   // lower legs
      {{0.10f, 0.22f, 0.0f}, {0.11f, 0.44f, 0.12f}},
      {{-0.10f, 0.64f, 0.0f}, {0.13f, 0.40f, 0.15f}},   // thighs
      {{0.10f, 0.64f, 0.0f}, {0.13f, 0.40f, 0.15f}},
      {{0.0f, 0.90f, 0.0f}, {0.32f, 0.16f, 0.20f}},     // hips
      {{0.0f, 1.18f, 0.0f}, {0.38f, 0.42f, 0.22f}},     // torso
      {{-0.26f, 1.12f, 0.0f}, {0.095f, 0.54f, 0.10f}},  // arms
      {{0.26f, 1.12f, 0.0f}, {0.095f, 0.54f, 0.10f}},
      {{0.0f, 1.43f, 0.0f}, {0.10f, 0.09f, 0.10f}},     // neck
  };
  // Offsets are scaled along with the sizes, otherwise the limbs of a figure of another height
  // would come apart or sink into each other.
  for (const BoxPart& p : kParts)
    push_box(feet + turn_y(p.offset * s, angle), p.size * s, object.color, object.matte_color, material, out, angle);
  // The head sits on the vertical axis through the centre, so its place needs no turning. It spans
  // 1.47 to 1.69 m before scaling and overlaps the neck, which ends at 1.475 m.
  push_cylinder({center.x, feet.y + 1.58f * s, center.z}, 16, object.color, object.matte_color, material, out,
                0.105f * s, 0.22f * s);
}

// A cylinder of 3 m or more is a street lamp: an arm and a warm head, always reaching to +x.
void push_lamp_head(const SceneObject& object, Vec3 center, float height, std::vector<ProxyVertex>& out) {
  // Both boxes hang from the top of the pole, so they follow its height while keeping their own
  // size.
  const float top = center.y + height / 2.0f;
  // The arm starts at the pole's axis and ends 1.1 m out. The angle is a fixed 0, so the object's
  // own turn has no effect on it.
  push_box({center.x + 0.55f, top - 0.08f, center.z}, {1.1f, 0.08f, 0.08f}, object.color, object.matte_color,
           {object.roughness, object.metallic}, out, 0.0f);
  // The head spans 0.86 to 1.24 m out, past the end of the arm, and overlaps the arm's underside
  // by 3 cm so that no gap shows.
  push_box({center.x + 1.05f, top - 0.16f, center.z}, {0.38f, 0.14f, 0.24f}, {1.0f, 0.88f, 0.65f},
           object.matte_color, {0.15f, 0.0f}, out, 0.0f);
}

}  // namespace

// A turn of 90 degrees takes (1, 0, 0) to (0, 0, -1), so a car facing +x then faces -z. Lengths
// and heights are unchanged.
Vec3 turn_y(Vec3 o, float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {o.x * c + o.z * s, o.y, o.z * c - o.x * s};
}

// Scales each corner by the half sizes first, then turns it, then moves it to the centre. Turning
// before scaling would skew a box whose sides differ.
void push_box(Vec3 center, Vec3 size, Rgb color, Rgb matte, Material material, std::vector<ProxyVertex>& out,
              float angle) {
  const Vec3 half = size * 0.5f;
  out.reserve(out.size() + 36);
  for (const Face& face : kBoxFaces) {
    // The normal gets the same turn as the corners. It keeps length 1, so it needs no normalising.
    const Vec3 normal = turn_y(face.normal, angle);
    std::array<Vec3, 4> p;
    for (size_t i = 0; i < 4; ++i) {
      const Vec3 c = face.corners[i];
      p[i] = center + turn_y({c.x * half.x, c.y * half.y, c.z * half.z}, angle);
    }
    // There is no index buffer, so the two corners on the shared diagonal are written twice: six
    // vertices a face, 36 a box.
    for (size_t i : {0, 1, 2, 0, 2, 3}) out.push_back(vertex(p[i], normal, color, matte, material));
  }
}

// Writes two side triangles and one cap triangle per segment; 20 segments make 180 vertices, each
// segment covering 18 degrees. Zero segments add nothing.
void push_cylinder(Vec3 center, uint32_t segments, Rgb color, Rgb matte, Material material,
                   std::vector<ProxyVertex>& out, float radius, float height) {
  const float bottom = center.y - height / 2.0f;
  const float top = center.y + height / 2.0f;
  const float n = static_cast<float>(segments);
  out.reserve(out.size() + size_t{segments} * 9);
  // A point on the rim at angle a and height y, going from +x towards +z.
  auto rim = [&](float a, float y) { return Vec3{center.x + radius * std::cos(a), y, center.z + radius * std::sin(a)}; };
  auto side_normal = [](float a) { return Vec3{std::cos(a), 0.0f, std::sin(a)}; };
  const Vec3 up{0.0f, 1.0f, 0.0f};
  for (uint32_t i = 0; i < segments; ++i) {
    // The end angle of one segment is computed by the same expression as the start angle of the
    // next, so neighbours meet without a crack.
    const float a0 = static_cast<float>(i) / n * kTwoPi;
    const float a1 = static_cast<float>(i + 1) / n * kTwoPi;
    const ProxyVertex b0 = vertex(rim(a0, bottom), side_normal(a0), color, matte, material);
    const ProxyVertex b1 = vertex(rim(a1, bottom), side_normal(a1), color, matte, material);
    const ProxyVertex t0 = vertex(rim(a0, top), side_normal(a0), color, matte, material);
    const ProxyVertex t1 = vertex(rim(a1, top), side_normal(a1), color, matte, material);
    // Side normals belong to the rim angle, not to the flat face, which is what lets the shading
    // run smoothly across segments.
    out.insert(out.end(), {b0, b1, t1, b0, t1, t0});
    // The cap repeats the top rim points with an upward normal; sharing the side vertices would
    // round off the edge.
    out.push_back(vertex({center.x, top, center.z}, up, color, matte, material));
    out.push_back(vertex(rim(a0, top), up, color, matte, material));
    out.push_back(vertex(rim(a1, top), up, color, matte, material));
  }
}

// Shapes other than a box are never cars, whatever their name. A box of exactly 3.5 m without the
// name stays a box.
bool drawn_as_car(const SceneObject& object) {
  const auto* box = std::get_if<scene::Box>(&object.shape);
  if (box == nullptr) return false;
  return ov_core::text::ascii_lower(object.name).find("sedan") != std::string::npos || box->size.x > 3.5f;
}

// Picks the solids by shape, using the pose at the given time for place and turn. The pose
// position is the middle of the solid, not its base.
void push_object(const SceneObject& object, float time_secs, std::vector<ProxyVertex>& out) {
  const scene::ObjectPose pose = object.evaluate_pose(time_secs);
  const Vec3 center = pose.position;
  const float angle = pose.rot_y_deg * kDegToRad;
  const Material material{object.roughness, object.metallic};
  const Rgb& color = object.color;
  const Rgb& matte = object.matte_color;
  std::visit(
      [&](const auto& shape) {
        using S = std::decay_t<decltype(shape)>;
        if constexpr (std::is_same_v<S, scene::Box>) {
          if (drawn_as_car(object))
            push_car(object, shape.size, center, angle, out);
          else
            push_box(center, shape.size, color, matte, material, out, angle);
        } else if constexpr (std::is_same_v<S, scene::Plane>) {
          // A slab 4 cm thick whose top lies 2 cm above the centre.
          push_box(center, {shape.width, 0.04f, shape.depth}, color, matte, material, out, angle);
        } else if constexpr (std::is_same_v<S, scene::Cylinder>) {
          // A cylinder looks the same from every side, so the angle is not passed on.
          push_cylinder(center, 20, color, matte, material, out, shape.radius, shape.height);
          if (shape.height >= 3.0f) push_lamp_head(object, center, shape.height, out);
        } else if constexpr (std::is_same_v<S, scene::Mannequin>) {
          push_mannequin(object, shape.height_m, center, angle, out);
        } else {
          // Stops the build if a new shape type joins the variant without a branch of its own,
          // instead of drawing it as a model's bounds.
          static_assert(std::is_same_v<S, scene::GltfRef>);
          // The model file is never opened: its bounds stand in for it.
          push_box(center, shape.bounds_m, color, matte, material, out, angle);
        }
      },
      object.shape);
}

// Puts all solids into one list without marks between objects, since they are drawn together and
// each vertex carries its own colours and material. A scene without objects gives an empty list,
// for which the renderer only clears the image.
std::vector<ProxyVertex> scene_vertices(const Scene3D& scene, float time_secs) {
  std::vector<ProxyVertex> out;
  for (const SceneObject& object : scene.objects) push_object(object, time_secs, out);
  return out;
}

}  // namespace ov_3d::renderer
