/*
 * Checks how a scene is written to JSON and read back, along with its copies and the numbering of
 * its render passes. The written demo scene is first compared with a text typed out by hand. Later
 * tests reuse that written text as their base, swap one fragment and hand the result to the
 * reader, so those fragments must match the writer's spelling exactly. The reader is checked for
 * what it accepts and for the start, and sometimes the full wording, of its errors. Numbers JSON
 * cannot hold are followed through both the plain and the checked writer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ov/scene3d/scene.hpp"

using namespace ov_3d::scene;
using ov_3d::math::Vec3;

namespace {

// Gives a fixed marker for a success, so error() is called only on a result that holds an error. A
// test can then compare or print the outcome without testing it first, and an unexpected success
// shows up as "<ok>" in the mismatch.
std::string err_of(const ov_core::json::Result<Scene3D>& r) { return r ? std::string("<ok>") : r.error().message; }

// Replaces the first occurrence of `from` in `text` (which must hold it).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Which occurrence comes first decides what a case changes. The easing tag hits the first camera
  // key, and an empty "agent_keys" list hits the road, because the demo camera's own list has keys
  // in it.
  auto p = text.find(from);
  // A fragment that is not found must fail loudly. The text would otherwise come back unchanged,
  // and a case that expects success would pass without testing anything. The check below is still
  // needed because this expectation does not stop the function, and replace() throws when given
  // npos.
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

// The zero vector as the writer spells it, with ".0" on whole numbers. Both the demo text and the
// fragments cut out of it use this string.
const std::string kZero = R"({"x":0.0,"y":0.0,"z":0.0})";

// The demo scene's text, written out by hand: key order, number text and list order.
std::string demo_text() {
  // The camera comes out in field order with its three keys in list order. An unset focal override
  // is written as null rather than left out, and it is the last field, which FocalOverrideForms
  // depends on.
  std::string cam =
      R"({"sensor_width_mm":36.0,"f_stop":2.8,"focus_distance_m":4.5,"shutter_angle_deg":180.0,)"
      R"("anamorphic_squeeze":1.0,"distortion_k1":0.0,"agent_keys":[)"
      R"({"time_secs":0.0,"position":{"x":-4.8,"y":1.75,"z":5.2},"target":{"x":0.0,"y":1.1,"z":0.0},"focal_length_mm":50.0,"easing":"ease_in_out"},)"
      R"({"time_secs":4.0,"position":{"x":2.2,"y":1.55,"z":4.4},"target":{"x":0.4,"y":1.1,"z":0.0},"focal_length_mm":50.0,"easing":"ease_in_out"},)"
      R"({"time_secs":8.0,"position":{"x":4.6,"y":2.35,"z":-3.2},"target":{"x":0.2,"y":1.2,"z":0.0},"focal_length_mm":35.0,"easing":"ease_in_out"}],)"
      R"("director_pos_offset":)" + kZero + R"(,"director_target_offset":)" + kZero +
      R"(,"director_focal_override_mm":null})";
  // The end shared by all four objects, including the brace that closes each of them. It starts
  // with a comma because it follows directly on the "agent_keys" list.
  std::string tail = R"(,"director_offset":)" + kZero + R"(,"director_rot_y_offset_deg":0.0})";
  // "shape" appears twice on purpose: the outer one is the object's field, the inner one is the
  // tag that selects the variant.
  std::string road =
      R"({"id":"obj_road","name":"Wet Asphalt Road","shape":{"shape":"plane","width":24.0,"depth":24.0},)"
      R"("base_position":{"x":0.0,"y":-0.02,"z":0.0},"base_rot_y_deg":0.0,"color":[0.14,0.15,0.17],)"
      R"("roughness":0.45,"metallic":0.1,"matte_color":[0.2,0.25,0.35],"agent_keys":[])" + tail;
  // The first piece uses the delimiter j because the name ends in a parenthesis followed by a
  // quote, which would close a plain raw string. The mannequin's name below needs the same.
  std::string car =
      R"j({"id":"obj_car","name":"Vintage Sedan (4.6m)","shape":{"shape":"box","size":{"x":4.6,"y":1.35,"z":1.85}},)j"
      R"("base_position":{"x":-0.8,"y":0.675,"z":-0.4},"base_rot_y_deg":8.0,"color":[0.22,0.34,0.48],)"
      R"("roughness":0.3,"metallic":0.65,"matte_color":[0.2,0.65,1.0],"agent_keys":[)"
      R"({"time_secs":0.0,"position":{"x":-1.8,"y":0.675,"z":-0.4},"rot_y_deg":8.0,"easing":"ease_in_out"},)"
      R"({"time_secs":8.0,"position":{"x":1.8,"y":0.675,"z":-0.2},"rot_y_deg":2.0,"easing":"ease_in_out"}])" + tail;
  std::string mara =
      R"j({"id":"obj_mara","name":"Mara (1.72m Mannequin)","shape":{"shape":"mannequin","height_m":1.72},)j"
      R"("base_position":{"x":1.6,"y":0.86,"z":1.4},"base_rot_y_deg":-25.0,"color":[0.78,0.72,0.66],)"
      R"("roughness":0.65,"metallic":0.0,"matte_color":[1.0,0.38,0.48],"agent_keys":[])" + tail;
  std::string lamp =
      R"({"id":"obj_lamp","name":"Diner Streetlamp","shape":{"shape":"cylinder","radius":0.12,"height":4.5},)"
      R"("base_position":{"x":-3.2,"y":2.25,"z":-2.8},"base_rot_y_deg":0.0,"color":[0.35,0.36,0.38],)"
      R"("roughness":0.5,"metallic":0.8,"matte_color":[0.95,0.78,0.25],"agent_keys":[])" + tail;
  std::string lights =
      R"([{"id":"light_key","name":"Warm Streetlamp Key","kind":"point","position":{"x":-2.8,"y":4.4,"z":-2.2},)"
      R"("direction":{"x":0.4,"y":-0.8,"z":0.4},"color":[1.0,0.76,0.48],"intensity":2.2,"falloff_m":14.0,"casts_shadow":true},)"
      R"({"id":"light_rim","name":"Cool Moonlight Rim","kind":"directional","position":{"x":6.0,"y":7.0,"z":5.0},)"
      R"("direction":{"x":-0.55,"y":-0.65,"z":-0.52},"color":[0.48,0.68,1.0],"intensity":1.15,"falloff_m":100.0,"casts_shadow":true}])";
  // The five top-level fields in the order the writer must keep. Objects and lights stay in list
  // order, not sorted by id.
  return R"({"name":"Night Drive Set","camera":)" + cam + R"(,"objects":[)" + road + "," + car + "," + mara + "," +
         lamp + R"(],"lights":)" + lights + R"(,"previs_seen":false})";
}

// Only the name is set, so everything else has its default value, including empty object, light
// and camera key lists.
Scene3D empty_scene() {
  Scene3D s;
  s.name = "Empty";
  return s;
}

}  // namespace

// Anchors the other tests: the writer must match the hand-made text, the reader must restore an
// equal scene, and writing that scene again must give the same text.
TEST(SceneJson, DemoWritesExactTextAndReadsBackEqual) {
  Scene3D demo = Scene3D::demo_night_drive();
  std::string text = demo.serialize();
  // Compares the text itself, since the reader accepts keys in another order and integers for
  // floats. A round trip alone would not notice a change in the written form.
  EXPECT_EQ(text, demo_text());
  auto back = Scene3D::from_json_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, demo);
  EXPECT_FALSE(back->camera.director_focal_override_mm.has_value());
  EXPECT_EQ(back->serialize(), text);
  // With only finite numbers in the scene, the checked writer must succeed and add nothing of its
  // own to the text.
  ASSERT_TRUE(demo.serialize_checked().has_value());
  EXPECT_EQ(*demo.serialize_checked(), text);
}

// An empty list has to be written as [] and not dropped, because the reader treats a missing list
// as a missing field.
TEST(SceneJson, EmptyListsRoundTrip) {
  Scene3D s = empty_scene();
  std::string text = s.serialize();
  EXPECT_NE(text.find(R"("objects":[],"lights":[],"previs_seen":false})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("agent_keys":[])"), std::string::npos) << text;
  auto back = Scene3D::from_json_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(SceneJson, ShapesRoundTripEveryVariant) {
  Scene3D s = empty_scene();
  // One value of each variant. The path with quotes in it also sends escaped text through a nested
  // field, and the bounds mix whole and fractional numbers, so 1 must come out as 1.0 and 1.5 as
  // it is.
  const ObjectShape shapes[] = {Box{{1, 2, 3}}, Plane{4, 5}, Cylinder{0.5f, 2}, Mannequin{1.8f},
                                GltfRef{"models/car \"x\".glb", {1, 1.5f, 4}}};
  for (const auto& shape : shapes) {
    SceneObject o;
    o.id = "o";
    o.shape = shape;
    s.objects.push_back(o);
  }
  std::string text = s.serialize();
  EXPECT_NE(text.find(R"("shape":{"shape":"gltf_ref","rel_path":"models/car \"x\".glb","bounds_m":{"x":1.0,"y":1.5,"z":4.0}})"),
            std::string::npos)
      << text;
  auto back = Scene3D::from_json_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(SceneJson, TextsAndNumbersAreWrittenShortest) {
  Scene3D s = empty_scene();
  s.name = "a\"b\\c\n\t\x01\x1f\xC3\xA9";
  // Very small and very large values take an exponent, and a number written that way gets no ".0":
  // 1e-10 and 3e+30.
  s.camera.f_stop = 1e-10f;
  s.camera.shutter_angle_deg = 3e30f;
  // Negative zero equals zero when floats are compared, so the check of the text below is what
  // proves that the sign is kept.
  s.camera.distortion_k1 = -0.0f;
  std::string text = s.serialize();
  // The last two bytes sit in an ordinary literal joined to the raw one, because a raw string
  // would keep \xC3 as four characters instead of one byte.
  EXPECT_NE(text.find(R"("name":"a\"b\\c\n\t\u0001\u001f)" "\xC3\xA9\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("f_stop":1e-10)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("shutter_angle_deg":3e+30)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("distortion_k1":-0.0)"), std::string::npos) << text;
  auto back = Scene3D::from_json_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// The override is the one field that may be absent. Null and a missing key both read as no value,
// while 85 and 2.4e1 read as 85 and 24, so a number needs neither a decimal point nor plain
// notation.
TEST(SceneJson, FocalOverrideForms) {
  const std::string base = Scene3D::demo_night_drive().serialize();
  // The leading comma belongs to the fragment, so cutting it out leaves valid JSON with the
  // camera's closing brace right after the previous field.
  const std::string key = R"(,"director_focal_override_mm":null)";
  struct Case {
    std::string text;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {base, std::nullopt},
      {replaced(base, key, ""), std::nullopt},
      {replaced(base, key, R"(,"director_focal_override_mm":85)"), 85.0f},
      {replaced(base, key, R"(,"director_focal_override_mm":2.4e1)"), 24.0f},
  };
  for (const auto& c : cases) {
    auto r = Scene3D::from_json_str(c.text);
    ASSERT_TRUE(r.has_value()) << err_of(r);
    EXPECT_EQ(r->camera.director_focal_override_mm, c.expected);
  }
  Scene3D s = Scene3D::demo_night_drive();
  s.camera.director_focal_override_mm = 85.0f;
  // The brace in the searched text shows that a set override is still the camera's last field, and
  // that 85 is written as 85.0.
  EXPECT_NE(s.serialize().find(R"("director_focal_override_mm":85.0})"), std::string::npos);
}

// Reader rules: each case is a change to the demo text and the start of the error, or
// nullptr when the text must read.
TEST(SceneJson, ReaderRules) {
  const std::string base = Scene3D::demo_night_drive().serialize();
  const std::string easing0 = R"("easing":"ease_in_out")";
  const std::string car_shape = R"({"shape":"box","size":{"x":4.6,"y":1.35,"z":1.85}})";
  const std::string road_color = R"("color":[0.14,0.15,0.17])";
  struct Case {
    std::string text;
    const char* error;
  };
  // A record may also be an array of its fields in order. The override can be missing from an
  // object but not from an array: nine camera elements are refused, ten with null at the end are
  // read. For a shape written as an array the tag is not counted, so ["box"] has length 0. Too few
  // elements give a length error, while too many give "trailing characters" at the first extra
  // one.
  const Case cases[] = {
      // Key order, unknown keys and whitespace do not matter.
      {R"({"previs_seen":false,"lights":[],"objects":[],"camera":)" +
           ov_core::json::to_text(Scene3D::demo_night_drive().camera) + R"(,"name":"n"})",
       nullptr},
      {replaced(base, R"("name":"Night Drive Set",)", R"("name":"Night Drive Set","extra":{"a":[1,{"b":null}]},)"),
       nullptr},
      {" \n\t\r" + replaced(base, R"(,"camera":)", " ,\n \"camera\" :\r\n") + " \n", nullptr},
      // Every field but the override is required; the first missing in table order is named.
      {replaced(base, R"(,"previs_seen":false)", ""), "missing field `previs_seen`"},
      {replaced(replaced(base, R"(,"lights":)", R"(,"lights_":)"), R"("name":"Night Drive Set",)", ""),
       "missing field `name`"},
      {replaced(base, R"("falloff_m":14.0,)", ""), "missing field `falloff_m`"},
      {replaced(base, R"(,"director_target_offset":)" + kZero, ""), "missing field `director_target_offset`"},
      {replaced(base, R"({"x":-4.8,"y":1.75,"z":5.2})", R"({"x":-4.8,"z":5.2})"), "missing field `y`"},
      // Repeated keys.
      {replaced(base, R"("name":"Night Drive Set",)", R"("name":"Night Drive Set","name":"again",)"),
       "duplicate field `name`"},
      {replaced(base, R"("intensity":2.2,)", R"("intensity":2.2,"intensity":2.2,)"), "duplicate field `intensity`"},
      // Enumerations: exact tags, and the one-key object form.
      {replaced(base, easing0, R"("easing":"Ease_in_out")"),
       "unknown variant `Ease_in_out`, expected one of `linear`, `ease_in_out`, `hold`"},
      {replaced(base, easing0, R"("easing":{"linear":null})"), nullptr},
      {replaced(base, R"("kind":"point")", R"("kind":"Point")"),
       "unknown variant `Point`, expected one of `directional`, `point`, `spot`, `area`"},
      {replaced(base, R"("kind":"point")", R"("kind":{"spot":null})"), nullptr},
      // Shapes: the tag anywhere among the keys, integers accepted as floats.
      {replaced(base, car_shape, R"({"size":{"x":1,"y":2,"z":3},"shape":"box"})"), nullptr},
      {replaced(base, car_shape, R"({"size":{"x":1,"y":2,"z":3}})"), "missing field `shape`"},
      {replaced(base, car_shape, R"({"shape":"box","shape":"box","size":{"x":1,"y":2,"z":3}})"),
       "duplicate field `shape`"},
      {replaced(base, car_shape, R"({"shape":"sphere","size":{"x":1,"y":2,"z":3}})"),
       "unknown variant `sphere`, expected one of `box`, `plane`, `cylinder`, `mannequin`, `gltf_ref`"},
      {replaced(base, car_shape, R"({"shape":"box"})"), "missing field `size`"},
      {replaced(base, car_shape, R"({"shape":7,"size":{"x":1,"y":2,"z":3}})"),
       "invalid type: integer `7`, expected variant identifier"},
      {replaced(base, car_shape, R"(["box",{"x":1,"y":2,"z":3}])"), nullptr},
      {replaced(base, car_shape, R"(["box"])"), "invalid length 0, expected struct variant ObjectShape::Box with 1 element"},
      {replaced(base, car_shape, R"("box")"), "invalid type: string \"box\", expected internally tagged enum ObjectShape"},
      // Colours hold exactly three numbers.
      {replaced(base, road_color, R"("color":[0.14,0.15])"), "invalid length 2, expected an array of length 3"},
      {replaced(base, road_color, R"("color":[0.14,0.15,0.17,1.0])"), "trailing characters"},
      {replaced(base, road_color, R"("color":{"r":1})"), "invalid type: map, expected an array of length 3"},
      // Types.
      {replaced(base, R"("intensity":2.2)", R"("intensity":"2.2")"), "invalid type: string \"2.2\", expected f32"},
      {replaced(base, R"("intensity":2.2)", R"("intensity":null)"), "invalid type: null, expected f32"},
      {replaced(base, R"("casts_shadow":true)", R"("casts_shadow":1)"), "invalid type: integer `1`, expected a boolean"},
      {replaced(base, R"("agent_keys":[])", R"("agent_keys":{})"), "invalid type: map, expected a sequence"},
      {replaced(base, R"("name":"Night Drive Set")", R"("name":5)"), "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct Scene3D with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct Scene3D"},
      // Array forms of records.
      {replaced(base, R"({"x":-4.8,"y":1.75,"z":5.2})", "[-4.8,1.75,5.2]"), nullptr},
      {replaced(base, R"({"x":-4.8,"y":1.75,"z":5.2})", "[-4.8,1.75]"), "invalid length 2, expected struct Vec3 with 3 elements"},
      {replaced(base, R"({"x":-4.8,"y":1.75,"z":5.2})", "[-4.8,1.75,5.2,1]"), "trailing characters"},
      {replaced(base, R"({"time_secs":4.0,"position":{"x":2.2,"y":1.55,"z":4.4},"target":{"x":0.4,"y":1.1,"z":0.0},"focal_length_mm":50.0,"easing":"ease_in_out"})",
                "[4,[2.2,1.55,4.4],[0.4,1.1,0],50,\"linear\"]"),
       nullptr},
      {replaced(base, R"({"time_secs":4.0,"position":{"x":2.2,"y":1.55,"z":4.4},"target":{"x":0.4,"y":1.1,"z":0.0},"focal_length_mm":50.0,"easing":"ease_in_out"})",
                "[4,[2.2,1.55,4.4],[0.4,1.1,0],50]"),
       "invalid length 4, expected struct CameraKey with 5 elements"},
      {"[\"n\",[36,2.8,4.5,180,1,0,[],[0,0,0],[0,0,0]],[],[],false]",
       "invalid length 9, expected struct CinemaCamera with 10 elements"},
      {"[\"n\",[36,2.8,4.5,180,1,0,[],[0,0,0],[0,0,0],null],[],[],false]", nullptr},
      {"[\"n\",[36,2.8,4.5,180,1,0,[],[0,0,0],[0,0,0],35],[],[],false]", nullptr},
      // Syntax: text after the value, a text that ends early, an enumeration of another kind.
      {base + " }", "trailing characters"},
      {base + "x", "trailing characters"},
      {base.substr(0, base.size() - 1), "EOF while parsing"},
      {replaced(base, easing0, R"("easing":5)"), ""},
      {replaced(base, easing0, R"("easing":["linear"])"), ""},
  };
  for (const auto& c : cases) {
    auto r = Scene3D::from_json_str(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << "\n -> " << err_of(r);
    } else {
      // This ends the whole test at the first text that is wrongly accepted, so later cases do not
      // run. The branch above records its failure and carries on.
      ASSERT_FALSE(r.has_value()) << c.text;
      // rfind with position 0 can match only at the start, so it returns 0 exactly when the
      // message begins with the expected text. The position that follows is left out of the
      // comparison.
      EXPECT_EQ(err_of(r).rfind(c.error, 0), 0u) << c.text << "\n -> " << err_of(r);
      EXPECT_NE(err_of(r).find(" at line "), std::string::npos) << err_of(r);
    }
  }
}

TEST(SceneJson, ErrorsNameLineAndColumn) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"name\": 5}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"{\"name\":\"n\"}", "missing field `camera` at line 1 column 12"},
      {"{\"name\":\"n\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"n\",", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = Scene3D::from_json_str(c.text);
    // Compares the full message, position included, unlike ReaderRules, which checks only its
    // start.
    EXPECT_EQ(err_of(r), c.error) << c.text;
  }
}

TEST(SceneJson, NonFiniteNumbersAreWrittenAsNullAndRefusedForStorage) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. The value arrives as
    // an argument, which lets the loop apply it to a fresh demo scene.
    void (*change)(Scene3D&, float);
    float value;
    const char* path;
  };
  // The indexes rely on the demo's layout: objects[1] is the sedan, with two keys, the camera has
  // three keys and there are two lights. The paths reach into lists, colour elements, the shape
  // variant and the optional override.
  const Case cases[] = {
      {[](Scene3D& s, float v) { s.lights[0].intensity = v; }, inf, "lights[0].intensity"},
      {[](Scene3D& s, float v) { s.lights[1].color[2] = v; }, nan, "lights[1].color[2]"},
      {[](Scene3D& s, float v) { s.objects[1].shape = Box{{1, v, 1}}; }, -inf, "objects[1].shape.size.y"},
      {[](Scene3D& s, float v) { s.objects[1].agent_keys[1].position.z = v; }, nan,
       "objects[1].agent_keys[1].position.z"},
      {[](Scene3D& s, float v) { s.camera.director_focal_override_mm = v; }, inf, "camera.director_focal_override_mm"},
      {[](Scene3D& s, float v) { s.camera.agent_keys[2].time_secs = v; }, nan, "camera.agent_keys[2].time_secs"},
  };
  for (const auto& c : cases) {
    Scene3D s = Scene3D::demo_night_drive();
    c.change(s, c.value);
    // Just one value is bad in each case, so the first path found must be that one. The checked
    // writer then builds its error from the same path.
    EXPECT_EQ(s.first_non_finite(), std::optional<std::string>(c.path));
    auto checked = s.serialize_checked();
    ASSERT_FALSE(checked.has_value()) << c.path;
    EXPECT_EQ(checked.error().message, std::string(c.path) + " must be a finite number");
  }
  // The plain writer still writes null, which the reader refuses for a required float.
  Scene3D s = Scene3D::demo_night_drive();
  // Shows why the checked writer exists: the plain one turns infinity into null, and the resulting
  // text can no longer be read back as a scene.
  s.lights[0].intensity = inf;
  std::string text = s.serialize();
  EXPECT_NE(text.find(R"("intensity":null)"), std::string::npos);
  auto r = Scene3D::from_json_str(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err_of(r).rfind("invalid type: null, expected f32", 0), 0u) << err_of(r);
  EXPECT_EQ(Scene3D::demo_night_drive().first_non_finite(), std::nullopt);
}

// The changes to the clone reach every level: its name, its lists, a key inside an object, the
// value held by the shape variant and a flag. Storage shared at any of these places would alter
// the original as well.
TEST(SceneCopies, CloneAndDemoShareNothing) {
  Scene3D a = Scene3D::demo_night_drive();
  Scene3D b = Scene3D::demo_night_drive();
  EXPECT_EQ(a, b);
  Scene3D c = a.clone();
  EXPECT_EQ(c, a);
  c.name += "!";
  c.camera.agent_keys.clear();
  c.objects[1].agent_keys[0].position.x = 99;
  // std::get throws if the variant holds another type, so this line also relies on objects[1]
  // being a box.
  std::get<Box>(c.objects[1].shape).size.y = 9;
  c.objects[0].name = "changed";
  c.lights.pop_back();
  c.previs_seen = true;
  // b was built separately and never touched so far, so it serves as the record of what a looked
  // like before the clone was changed.
  EXPECT_EQ(a, b);
  EXPECT_NE(c, a);
  // The same check between two calls of the demo function: emptying one result must not affect the
  // other, nor what a new call returns.
  b.objects.clear();
  EXPECT_EQ(a, Scene3D::demo_night_drive());
}

// Each mode's number must equal its place in the list, so the two can be used interchangeably. The
// loop runs over kRenderPassModes, so a mode added there needs its name added here at the same
// position.
TEST(SceneEnums, RenderPassNumbersAndNames) {
  const char* names[] = {"PbrBeauty", "Clay", "Depth", "ObjectMatte", "Blueprint"};
  for (size_t i = 0; i < kRenderPassModes.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(kRenderPassModes[i]), i);
    EXPECT_EQ(display_name(kRenderPassModes[i]), names[i]);
  }
}
