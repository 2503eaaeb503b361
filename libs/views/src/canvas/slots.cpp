/*
 * Sorts nodes into slots and answers the questions that depend on them: label, place in a row,
 * section, heading and weight as a cover. node_slot comes first, since the other slot functions
 * compare its lower-case result exactly and give a default for anything they do not know. A second
 * group walks the container tree by parent id, downwards to collect descendants and upwards to
 * find the ancestor on a level, and both walks end even if the links form a loop. The text helpers
 * cut only between whole characters.
 */
#include "ov/views/canvas/slots.hpp"

#include <array>
#include <unordered_map>

#include "ov/core/text.hpp"

namespace ov_app::canvas_view {

namespace {

// Rules with fewer than four words leave empty entries in the array. node_slot has to skip those,
// because searching for an empty string succeeds in any name.
struct NameRule {
  std::array<std::string_view, 4> words;
  std::string_view slot;
};

// First match wins, so the order matters ("Hero Wardrobe Look" is a wardrobe).
constexpr std::array<NameRule, 17> kNameRules{{
    {{"headshot"}, "headshot"},
    {{"body", "rotation"}, "body_rotation"},
    {{"detail"}, "detail_sheet"},
    {{"wardrobe", "costume", "coat"}, "wardrobe"},
    {{"hair", "makeup", "state", "look"}, "hair_makeup"},
    {{"stand"}, "stand_in"},
    {{"voice"}, "voice"},
    {{"turnaround"}, "turnaround"},
    {{"size"}, "size_reference"},
    {{"3d", "mesh"}, "model_3d"},
    {{"hero", "establishing"}, "hero_plate"},
    {{"reverse", "view", "master"}, "kept_view"},
    {{"style"}, "styled_pass"},
    {{"profile", "bible"}, "profile"},
    {{"dialogue", "line"}, "dialogue"},
    {{"video", "take"}, "video"},
    {{"still", "shot"}, "still"},
}};

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

const Container* find_container(std::span<const Container> containers, const ContainerId& id) {
  for (const auto& c : containers)
    if (c.id == id) return &c;
  return nullptr;
}

void collect_into(const Container& container, std::span<const Container> containers,
                  const std::unordered_multimap<std::string_view, const Container*>& children,
                  std::unordered_set<std::string>& out) {
  // The set doubles as the visited mark: a container already in it is not entered again, which
  // ends the recursion when parent links form a loop.
  if (!out.insert(container.id.str()).second) return;
  auto [first, last] = children.equal_range(container.id.str());
  for (auto it = first; it != last; ++it) collect_into(*it->second, containers, children, out);
}

}  // namespace

// An explicit slot in params wins and is returned as written, apart from trimming and lower case,
// even if no table here knows it. Otherwise the name decides. "anchor", "state" and "master" are
// in no rule's result, so they can come only from params.
std::string node_slot(const GraphNode& node) {
  if (node.params.is_object()) {
    auto it = node.params.find("slot");
    if (it != node.params.end() && it->is_string()) {
      std::string_view t = ov_core::text::trim(it->get_ref<const std::string&>());
      // A slot of nothing but spaces counts as unset and falls through to the name.
      if (!t.empty()) return ov_core::text::ascii_lower(t);
    }
  }
  const std::string name = ov_core::text::ascii_lower(node.name);
  for (const auto& rule : kNameRules) {
    // Words match anywhere in the name, also inside a longer word: "Market Overview" contains
    // "view" and becomes kept_view.
    for (auto w : rule.words)
      if (!w.empty() && name.find(w) != std::string::npos) return std::string(rule.slot);
  }
  return "general";
}

std::string_view slot_display_label(std::string_view slot) {
  static const std::unordered_map<std::string_view, std::string_view> labels{
      {"profile", "PROFILE & BIBLE"},
      {"headshot", "ANCHOR HEADSHOT"},
      {"body_rotation", "5-VIEW BODY ROTATION"},
      {"detail_sheet", "DETAIL SHEET"},
      {"stand_in", "3D STAND-IN"},
      {"hair_makeup", "HAIR & MAKEUP / STATE"},
      {"state", "HAIR & MAKEUP / STATE"},
      {"wardrobe", "WARDROBE"},
      {"voice", "VOICE"},
      {"anchor", "PROP ANCHOR"},
      {"turnaround", "5-VIEW TURNAROUND"},
      {"size_reference", "1.80M SIZE REF"},
      {"model_3d", "3D MODEL"},
      {"hero_plate", "NEUTRAL HERO PLATE"},
      {"kept_view", "KEPT VIEW / MASTER"},
      {"master", "KEPT VIEW / MASTER"},
      {"styled_pass", "STYLED PASS"},
      {"still", "SHOT STILL"},
      {"video", "VIDEO TAKE"},
      {"dialogue", "DIALOGUE"},
  };
  auto it = labels.find(slot);
  return it == labels.end() ? std::string_view("NODE") : it->second;
}

// The band orders nodes from left to right within a section in compute_auto_layout: lower bands
// come first, and unknown slots get 5 and go last.
uint8_t slot_band(std::string_view slot) {
  if (slot == "profile") return 0;
  if (one_of(slot, {"headshot", "anchor", "hero_plate", "hair_makeup", "state", "still"})) return 1;
  if (one_of(slot, {"model_3d", "wardrobe", "turnaround", "body_rotation", "video"})) return 2;
  if (one_of(slot, {"voice", "master", "dialogue", "kept_view", "detail_sheet"})) return 3;
  if (one_of(slot, {"stand_in", "styled_pass", "size_reference"})) return 4;
  return 5;
}

// The result must stay 0 or 1, because compute_auto_layout uses it as an index into arrays of two.
// Unknown slots go to the second section in characters, places and props, but to the first
// elsewhere: "general" gives 1 in a character and 0 in a shot.
uint8_t slot_section(ContainerKind kind, std::string_view slot) {
  switch (kind) {
    case ContainerKind::Character:
      return one_of(slot, {"profile", "headshot", "stand_in", "detail_sheet", "body_rotation"}) ? 0 : 1;
    case ContainerKind::Place:
      return one_of(slot, {"profile", "model_3d", "hero_plate"}) ? 0 : 1;
    case ContainerKind::Prop:
      return one_of(slot, {"profile", "anchor", "turnaround", "detail_sheet"}) ? 0 : 1;
    case ContainerKind::Scene:
    case ContainerKind::Shot:
    case ContainerKind::Free:
      break;
  }
  return one_of(slot, {"voice", "dialogue"}) ? 1 : 0;
}

std::string_view slot_section_heading(ContainerKind kind, uint8_t section) {
  const bool first = section == 0;
  switch (kind) {
    case ContainerKind::Character:
      return first ? "BASE IDENTITY" : "HAIR & MAKEUP \u00b7 WARDROBES \u00b7 VOICE";
    case ContainerKind::Place:
      return first ? "SURVEY MASTER & 3D" : "KEPT VIEWS & STYLE";
    case ContainerKind::Prop:
      return first ? "PROP IDENTITY" : "3D & SCALE";
    case ContainerKind::Scene:
    case ContainerKind::Shot:
      return first ? "PICTURE PIPELINE" : "SOUND & DIALOGUE";
    case ContainerKind::Free:
      break;
  }
  return "NODES";
}

// Unknown slots weigh 40, above voice and dialogue, so a sound node supplies the cover only when
// nothing better has media.
int slot_cover_weight(std::string_view slot) {
  if (one_of(slot, {"still", "anchor", "headshot", "hero_plate"})) return 100;
  if (one_of(slot, {"video", "styled_pass"})) return 90;
  if (one_of(slot, {"kept_view", "turnaround", "body_rotation"})) return 70;
  if (one_of(slot, {"wardrobe", "hair_makeup", "detail_sheet"})) return 60;
  if (one_of(slot, {"voice", "dialogue"})) return 10;
  return 40;
}

// Only a JSON boolean true counts; the number 1 or the text "true" does not.
bool is_anchor(const GraphNode& node) {
  if (!node.params.is_object()) return false;
  auto it = node.params.find("is_anchor");
  return it != node.params.end() && it->is_boolean() && it->get<bool>();
}

// The result includes the container itself. Children are indexed by parent first, so the walk does
// not scan the whole list again for each container. `out` is not cleared, and a container already
// in it is not descended into.
void collect_descendant_containers(const Container& container, std::span<const Container> containers,
                                   std::unordered_set<std::string>& out) {
  std::unordered_multimap<std::string_view, const Container*> children;
  children.reserve(containers.size());
  for (const auto& c : containers)
    if (c.parent_id) children.emplace(c.parent_id->str(), &c);
  collect_into(container, containers, children, out);
}

std::optional<MediaId> container_cover_media(const Container& container, std::span<const Container> containers,
                                             std::span<const GraphNode> nodes) {
  std::unordered_set<std::string> set;
  collect_descendant_containers(container, containers, set);
  const GraphNode* best = nullptr;
  int best_score = 0;
  for (const auto& n : nodes) {
    if (!n.container_id || !n.output_media_id || !set.contains(n.container_id->str())) continue;
    // The anchor bonus can lift a node past a heavier slot: an anchored video scores 110 and beats
    // a plain still at 100, while an anchored kept view reaches only 90.
    const int score = slot_cover_weight(node_slot(n)) + (is_anchor(n) ? 20 : 0);
    if (!best || score >= best_score) {  // a later node wins a tie
      best = &n;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return best->output_media_id;
}

// Returns the container directly below `level` on the way up from `start`, which may be `start`
// itself; without a level that is the outermost one. If B lies in A and A in S, then B on level S
// gives A. Starting from S itself finds nothing on level S, and so does a chain with a missing
// record.
std::optional<ContainerId> ancestor_at_level(const ContainerId& start, const std::optional<ContainerId>& level,
                                             std::span<const Container> containers) {
  ContainerId current = start;
  // The bound ends the climb when parent links form a loop; a chain that needs more than 32 steps
  // also gives no result.
  for (int step = 0; step < 32; ++step) {
    const Container* c = find_container(containers, current);
    if (!c) return std::nullopt;
    if (!level) {
      if (!c->parent_id) return c->id;
    } else {
      if (c->parent_id == level) return c->id;
      if (!c->parent_id) return std::nullopt;
    }
    current = *c->parent_id;
  }
  return std::nullopt;
}

std::string truncate_str(std::string_view text, size_t limit) {
  // Character boundaries as the decoder sees them, so an ill-formed byte run counts as one
  // character and is never cut through.
  size_t count = 0;
  size_t cut = 0;  // byte offset after limit - 1 characters
  for (size_t i = 0; i < text.size();) {
    if (limit > 0 && count == limit - 1) cut = i;
    // A step of at least one byte guarantees that the loop moves on.
    i += std::max<size_t>(ov_core::text::decode_utf8(text.substr(i)).length, 1);
    ++count;
  }
  if (count <= limit) return std::string(text);
  if (limit == 0) return {};
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::pair<std::string_view, std::string_view> split_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return {text, {}};
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = std::max<size_t>(ov_core::text::decode_utf8(text.substr(i)).length, 1);
    if (i + len > max_bytes) break;
    i += len;
    end = i;
  }
  return {text.substr(0, end), text.substr(end)};
}

std::string_view container_kind_label(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Free: return "GROUP";
    case ContainerKind::Character: return "CHARACTER";
    case ContainerKind::Place: return "PLACE";
    case ContainerKind::Prop: return "PROP";
    case ContainerKind::Scene: return "SCENE";
    case ContainerKind::Shot: return "SHOT";
  }
  return "GROUP";
}

// Falls back to "Free" when the enum has no display text, so the default names built by
// create_container_command never start with a blank.
std::string_view container_kind_name(ContainerKind kind) {
  auto s = ov_core::json::enum_display(kind);
  return s.empty() ? std::string_view("Free") : s;
}

}  // namespace ov_app::canvas_view
