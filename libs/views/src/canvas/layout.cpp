/*
 * Works out what one level of the canvas shows, without drawing anything. build_level picks the
 * containers and nodes that sit on the level and gathers the edges crossing its border into
 * portals. compute_auto_layout proposes positions for the cards, and the headings, the outgoing
 * column and the framing are then derived from that Level and a map of positions. Container wires
 * and summary lines go back to the full record lists, because they fold in nodes from deeper
 * levels. A Level keeps pointers into the spans it was built from, so those records must stay in
 * place while it is in use.
 */
#include "ov/views/canvas/layout.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string_view>
#include <unordered_set>

#include "ov/core/text.hpp"

namespace ov_app::canvas_view {

namespace {

using Positions = std::unordered_map<std::string, BoardPos>;

// The keys are views of the ids' own text and the values point at the records, so the map may not
// outlive the span. If an id occurs twice, emplace keeps the first record.
std::unordered_map<std::string_view, const Container*> container_index(std::span<const Container> containers) {
  std::unordered_map<std::string_view, const Container*> m;
  m.reserve(containers.size());
  for (const auto& c : containers) m.emplace(c.id.str(), &c);
  return m;
}

std::unordered_map<std::string_view, const GraphNode*> node_index(std::span<const GraphNode> nodes) {
  std::unordered_map<std::string_view, const GraphNode*> m;
  m.reserve(nodes.size());
  for (const auto& n : nodes) m.emplace(n.id.str(), &n);
  return m;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Yields nothing when params is not an object, the key is missing or the value is not a number. A
// number stored as text therefore counts as absent.
std::optional<double> param_number(const GraphNode& node, std::string_view key) {
  if (!node.params.is_object()) return std::nullopt;
  auto it = node.params.find(key);
  if (it == node.params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += " \u00b7 ";
    out += s;
  }
  return out;
}

// Strips whole characters rather than bytes, so Unicode spaces go too. An ill-formed sequence ends
// the trim and stays in the text.
std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto seq = ov_core::text::decode_utf8(s);
    if (!seq.valid || !ov_core::text::is_white_space(seq.code_point)) break;
    s.remove_prefix(seq.length);
  }
  return s;
}

}  // namespace

// compute_auto_layout and framing_bounds both take the height from here, so the row spacing and
// the framed area agree on how tall a card is.
float node_card_height(const GraphNode& node) { return node.output_media_id ? kNodeCardMediaH : kNodeCardH; }

// A record belongs to the level when its parent id equals `current`; at the top both are empty, so
// the same comparison finds the parentless ones. The top level returns early without portals.
// Inside a container, each edge with exactly one end on the level is a candidate for a portal.
Level build_level(const std::optional<ContainerId>& current, std::span<const Container> containers,
                  std::span<const GraphNode> nodes, std::span<const GraphEdge> edges) {
  Level level;
  level.current = current;
  for (const auto& c : containers) {
    if (current && c.id == *current) level.current_record = &c;
    if (c.parent_id == current) level.containers.push_back(&c);
  }
  // An id that matches no record leaves current_record unset, and the level is then treated as
  // Free.
  level.kind = level.current_record ? level.current_record->kind : ContainerKind::Free;
  std::unordered_set<std::string_view> visible;
  for (const auto& n : nodes) {
    if (n.container_id == current) {
      level.nodes.push_back(&n);
      visible.insert(n.id.str());
    }
  }
  if (!current) return level;

  const auto cindex = container_index(containers);
  const auto nindex = node_index(nodes);
  // Ordered maps keyed by id make the portals come out in id order, whatever order the edges
  // arrive in.
  std::map<std::string, IncomingPortal> incoming;
  std::map<std::string, OutgoingPortal> outgoing;
  auto push_once = [](std::vector<NodeId>& list, const NodeId& id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  for (const auto& e : edges) {
    const bool from_in = visible.contains(e.from_node.str());
    const bool to_in = visible.contains(e.to_node.str());
    // Incoming portals are grouped by source node: one outside node feeding three nodes here gives
    // one portal with three targets. An edge whose source has no record is skipped.
    if (to_in && !from_in) {
      auto it = incoming.find(e.from_node.str());
      if (it == incoming.end()) {
        auto src = nindex.find(e.from_node.str());
        if (src == nindex.end()) continue;
        // "Root" remains the name when the source has no container, or when its container has no
        // record.
        IncomingPortal p{*src->second, "Root", {}, std::nullopt};
        if (src->second->container_id) {
          auto c = cindex.find(src->second->container_id->str());
          if (c != cindex.end()) {
            p.container_name = c->second->name;
            p.container_id = c->second->id;
          }
        }
        it = incoming.emplace(e.from_node.str(), std::move(p)).first;
      }
      push_once(it->second.targets, e.to_node);
    } else if (from_in && !to_in) {
      // Outgoing portals are grouped by the container that receives the wire, not by node. A
      // target outside any container gets no portal, as there is no container to name.
      auto t = nindex.find(e.to_node.str());
      if (t == nindex.end() || !t->second->container_id || *t->second->container_id == *current) continue;
      const std::string& key = t->second->container_id->str();
      auto it = outgoing.find(key);
      if (it == outgoing.end()) {
        auto c = cindex.find(key);
        if (c == cindex.end()) continue;
        it = outgoing.emplace(key, OutgoingPortal{c->second->id, c->second->name, {}, 0, c->second->kind}).first;
      }
      push_once(it->second.sources, e.from_node);
      // Wires counts edges while sources holds distinct nodes: one node wired to two nodes in the
      // same container gives one source and two wires.
      it->second.wires += 1;
    }
  }
  for (auto& [k, p] : incoming) level.incoming.push_back(std::move(p));
  for (auto& [k, p] : outgoing) level.outgoing.push_back(std::move(p));
  return level;
}

// Climbs from the open container to its outermost parent, then reverses, so the outermost comes
// first and the open one last. A parent id without a record ends the climb, and the part found so
// far is returned.
std::vector<const Container*> breadcrumb_chain(const std::optional<ContainerId>& current,
                                               std::span<const Container> containers) {
  std::vector<const Container*> chain;
  if (!current) return chain;
  const auto index = container_index(containers);
  std::optional<ContainerId> id = current;
  // The cap ends the climb if the parent links form a loop. In a chain deeper than 16 the
  // outermost containers are the ones left out.
  while (id && chain.size() < 16) {
    auto it = index.find(id->str());
    if (it == index.end()) break;
    chain.push_back(it->second);
    id = it->second->parent_id;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// An empty result stands for the top level. It is returned for a container with no parent, for an
// id without a record and when already at the top, so a stale id leads back to the top.
std::optional<ContainerId> parent_level(const std::optional<ContainerId>& current,
                                        std::span<const Container> containers) {
  if (!current) return std::nullopt;
  for (const auto& c : containers)
    if (c.id == *current) return c.parent_id;
  return std::nullopt;
}

ProjectColumns project_columns(const Level& level) {
  ProjectColumns cols;
  for (const Container* c : level.containers) {
    switch (c->kind) {
      case ContainerKind::Character:
      case ContainerKind::Prop:
      case ContainerKind::Place: cols.cast.push_back(c); break;
      case ContainerKind::Scene: cols.scenes.push_back(c); break;
      case ContainerKind::Shot:
      case ContainerKind::Free: cols.shots.push_back(c); break;
    }
  }
  // Characters come first, then props, then places. The sort is stable, so within one kind the
  // containers keep their incoming order.
  auto rank = [](ContainerKind k) {
    return k == ContainerKind::Character ? 0 : k == ContainerKind::Prop ? 1 : 2;
  };
  std::stable_sort(cols.cast.begin(), cols.cast.end(),
                   [&](const Container* a, const Container* b) { return rank(a->kind) < rank(b->kind); });
  return cols;
}

// Proposes a position for each container and node on the level, containers first. The top level
// uses three columns of containers with the loose nodes in a grid below; inside a container the
// child cards form a grid and the nodes follow in up to two rows, one per section.
std::vector<std::pair<std::string, BoardPos>> compute_auto_layout(const Level& level) {
  std::vector<std::pair<std::string, BoardPos>> out;
  out.reserve(level.containers.size() + level.nodes.size());
  if (!level.current) {
    const ProjectColumns cols = project_columns(level);
    // Without scenes the shots move left into the scenes' column. level_headings repeats this
    // choice with x values 2 further right, so the two must change together.
    const float shots_x = cols.scenes.empty() ? 449.0f : 886.0f;
    auto column = [&](const std::vector<const Container*>& list, float x) {
      for (size_t i = 0; i < list.size(); ++i)
        out.emplace_back(list[i]->id.str(), BoardPos{x, 28.0f + 162.0f * static_cast<float>(i)});
    };
    column(cols.cast, 12.0f);
    column(cols.scenes, 449.0f);
    column(cols.shots, shots_x);
    const size_t longest = std::max({cols.cast.size(), cols.scenes.size(), cols.shots.size()});
    // The node grid starts below the longest column. With three cards the last one sits at 28 + 2
    // * 162 = 352 and the grid starts at 52 + 3 * 162 = 538. Node 5 then lands in column 1, row 1,
    // at x 262 and y 716.
    const float base = longest == 0 ? 28.0f : 52.0f + 162.0f * static_cast<float>(longest);
    for (size_t i = 0; i < level.nodes.size(); ++i)
      out.emplace_back(level.nodes[i]->id.str(), BoardPos{12.0f + 250.0f * static_cast<float>(i % 4),
                                                          base + 178.0f * static_cast<float>(i / 4)});
    return out;
  }
  // Incoming portals occupy the left edge of the level, so the cards start further right when
  // there are some.
  const float x0 = level.incoming.empty() ? 16.0f : 284.0f;
  const size_t n = level.containers.size();
  for (size_t i = 0; i < n; ++i)
    out.emplace_back(level.containers[i]->id.str(), BoardPos{x0 + 296.0f * static_cast<float>(i % 3),
                                                             32.0f + 164.0f * static_cast<float>(i / 3)});
  // Two parallel lists per section: bands[s][i] is the band of sections[s][i]. Indexing by
  // slot_section relies on it returning only 0 or 1.
  std::vector<const GraphNode*> sections[2];
  std::vector<uint8_t> bands[2];
  for (const GraphNode* node : level.nodes) {
    const std::string slot = node_slot(*node);
    const uint8_t s = slot_section(level.kind, slot);
    sections[s].push_back(node);
    bands[s].push_back(slot_band(slot));
  }
  // (n + 2) / 3 rounds up to whole rows of three: four containers take two rows, so the nodes
  // start at 52 + 328 = 380.
  float y = n == 0 ? 36.0f : 52.0f + 164.0f * static_cast<float>((n + 2) / 3);
  for (int s = 0; s < 2; ++s) {
    // An empty section takes no height, so the second one moves up into its place.
    if (sections[s].empty()) continue;
    std::vector<size_t> order(sections[s].size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices instead of the nodes so that the two parallel lists stay in step. Equal bands
    // keep the level's order. In a shot, a video (band 2) listed before a still (band 1) ends up
    // to the right of it.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bands[s][a] < bands[s][b]; });
    float tallest = kNodeCardH;
    for (size_t j = 0; j < order.size(); ++j) {
      const GraphNode* node = sections[s][order[j]];
      out.emplace_back(node->id.str(), BoardPos{x0 + 258.0f * static_cast<float>(j), y});
      tallest = std::max(tallest, node_card_height(*node));
    }
    // The next row clears the tallest card of this one by 44. Since tallest starts at kNodeCardH,
    // a row is never counted as lower than a plain card.
    y += 44.0f + tallest;
  }
  return out;
}

// The column stands 96 to the right of the right-most placed node card. With no card reaching past
// 240 it stands at 336. Nodes without a position are ignored.
float outgoing_column_x(const Level& level, const Positions& positions) {
  float right = 240.0f;
  for (const GraphNode* node : level.nodes) {
    auto it = positions.find(node->id.str());
    if (it != positions.end()) right = std::max(right, it->second.x + kNodeCardW);
  }
  return 96.0f + right;
}

void Bounds::add(float x0, float y0, float x1, float y1) {
  // The first rectangle replaces the corners instead of being merged with them; otherwise the
  // initial corner values would become part of the bounds.
  if (empty) {
    min_x = x0, min_y = y0, max_x = x1, max_y = y1;
    empty = false;
    return;
  }
  min_x = std::min(min_x, x0);
  min_y = std::min(min_y, y0);
  max_x = std::max(max_x, x1);
  max_y = std::max(max_y, y1);
}

// Covers the placed cards, with 22 extra above each, and both portal columns. Cards missing from
// positions are left out; if nothing is placed and there are no portals, the result stays empty
// and fit_framing returns nothing.
Bounds framing_bounds(const Level& level, const Positions& positions) {
  Bounds b;
  for (const Container* c : level.containers) {
    auto it = positions.find(c->id.str());
    if (it == positions.end()) continue;
    const BoardPos p = it->second;
    b.add(p.x, p.y - 22.0f, p.x + kContainerCardW, p.y + kContainerCardH);
  }
  for (const GraphNode* node : level.nodes) {
    auto it = positions.find(node->id.str());
    if (it == positions.end()) continue;
    const BoardPos p = it->second;
    b.add(p.x, p.y - 22.0f, p.x + kNodeCardW, p.y + node_card_height(*node));
  }
  if (!level.incoming.empty()) {
    // Portals are counted at 78 each below a start of 36, so two of them reach down to 192.
    const float bottom = 36.0f + 78.0f * static_cast<float>(level.incoming.size());
    if (b.empty) {
      // With nothing else on the level this box has no width. The minimum width in fit_framing
      // keeps the zoom sensible for it.
      b.add(14.0f, 14.0f, 14.0f, bottom);
    } else {
      b.min_x = std::min(b.min_x, 14.0f);
      b.min_y = std::min(b.min_y, 14.0f);
      b.max_y = std::max(b.max_y, bottom);
    }
  }
  if (!level.outgoing.empty()) {
    const float right = outgoing_column_x(level, positions) + kPortalW;
    const float bottom = 36.0f + 78.0f * static_cast<float>(level.outgoing.size());
    if (b.empty) {
      // Only the column's extent is known: it starts at its own left edge.
      b.add(right - kPortalW, 36.0f, right, bottom);
    } else {
      b.max_x = std::max(b.max_x, right);
      b.max_y = std::max(b.max_y, bottom);
    }
  }
  return b;
}

// Fits the bounds plus a margin into the area, with the zoom held between 0.68 and 1. The pan puts
// the top left corner of the bounds at (22, 18) in the area, so content too large for the lowest
// zoom runs off the right and bottom. Bounds of 1000 by 500 in an area of 800 by 600 give min(800
// / 1048, 600 / 540), about 0.76; at 2000 wide the ratio is 0.39 and the zoom stops at 0.68.
std::optional<Framing> fit_framing(const Bounds& bounds, float area_w, float area_h) {
  if (bounds.empty) return std::nullopt;
  const float w = (bounds.max_x - bounds.min_x) + 48.0f;
  const float h = (bounds.max_y - bounds.min_y) + 40.0f;
  float zoom = std::min(area_w / std::max(w, 200.0f), area_h / std::max(h, 160.0f));
  if (!(zoom >= 0.68f)) zoom = 0.68f;  // also catches NaN from a degenerate area
  if (zoom > 1.0f) zoom = 1.0f;
  return Framing{{22.0f - bounds.min_x * zoom, 18.0f - bounds.min_y * zoom}, zoom};
}

// Each point scrolled changes the zoom by 0.0015, so 100 points take 1.0 to 1.15. The negated
// comparison also sends a NaN scroll to the early return, which hands the zoom back unchanged and
// unclamped.
float zoom_after_scroll(float zoom, float dy_points) {
  if (!(std::fabs(dy_points) > 0.1f)) return zoom;
  return std::clamp(zoom + dy_points * 0.0015f, 0.45f, 2.0f);
}

Grid grid_for(BoardPos pan, float zoom) {
  Grid g;
  // The step follows the zoom only within these limits: at zoom 0.45 it would be 10.8 and is held
  // at 12. The lower limit also keeps the divisor of fmod above zero.
  g.step = std::clamp(24.0f * zoom, 12.0f, 48.0f);
  auto first = [&](float p) {
    float r = std::fmod(p, g.step);
    // fmod keeps the sign of the pan, so a negative remainder is moved up by one step. A pan of
    // -10 with a step of 24 starts the grid at 14.
    if (r < 0.0f) r += g.step;
    return r;
  };
  g.first_x = first(pan.x);
  g.first_y = first(pan.y);
  return g;
}

// At the top level the headings stand at fixed places above the automatic columns and ignore
// positions. Inside a container they follow the cards: each row of nodes gets a heading 18 above
// its highest card, starting at its left-most one.
std::vector<BoardText> level_headings(const Level& level, const Positions& positions) {
  std::vector<BoardText> out;
  if (!level.current) {
    const ProjectColumns cols = project_columns(level);
    if (!cols.cast.empty()) out.push_back({"CAST & WORLD", {14.0f, 6.0f}});
    if (!cols.scenes.empty()) out.push_back({"SCENES", {451.0f, 6.0f}});
    if (!cols.shots.empty()) out.push_back({"SHOTS & SEQUENCES", {cols.scenes.empty() ? 451.0f : 888.0f, 6.0f}});
    return out;
  }
  struct Row {
    float min_x = 0, min_y = 0;
    uint8_t section = 0;
  };
  std::map<long, Row> rows;
  for (const GraphNode* node : level.nodes) {
    auto it = positions.find(node->id.str());
    if (it == positions.end()) continue;
    const BoardPos p = it->second;
    // Cards whose y rounds to the same multiple of 10 form one row, so small differences in height
    // do not split it. Cards at 36 and 44 both give key 4, while one at 46 gives 5 and gets a
    // heading of its own.
    const long key = std::lround(p.y / 10.0f);
    auto [row, fresh] = rows.try_emplace(key, Row{p.x, p.y, 0});
    if (fresh) {
      // The first node met in the row, in level order, decides which heading it gets. Later nodes
      // only widen the row's corner.
      row->second.section = slot_section(level.kind, node_slot(*node));
    } else {
      row->second.min_x = std::min(row->second.min_x, p.x);
      row->second.min_y = std::min(row->second.min_y, p.y);
    }
  }
  for (const auto& [key, row] : rows)
    out.push_back({std::string(slot_section_heading(level.kind, row.section)), {row.min_x, row.min_y - 18.0f}});
  if (!level.incoming.empty()) out.push_back({"INCOMING REFS", {14.0f, 14.0f}});
  return out;
}

// Finds the wires to show between the container cards of this level. Each end of an edge is lifted
// to the child container of the level that holds it, however deep the node lies, and edges with
// the same source and target card merge into one pair. Direction matters: A to B and B to A are
// two pairs.
ContainerWires container_wires(const Level& level, std::span<const Container> containers,
                               std::span<const GraphNode> nodes, std::span<const GraphEdge> edges) {
  ContainerWires w;
  if (level.containers.empty()) return w;
  const auto nindex = node_index(nodes);
  // The child of the level that holds each container, worked out once per container.
  std::unordered_map<std::string_view, std::optional<ContainerId>> child_of;
  auto child = [&](const ContainerId& id) -> const std::optional<ContainerId>& {
    auto it = child_of.find(id.str());
    if (it == child_of.end()) it = child_of.emplace(id.str(), ancestor_at_level(id, level.current, containers)).first;
    return it->second;
  };
  // Maps a source and target to an index in w.pairs, not a pointer, because the vector may
  // reallocate as it grows. The pairs keep the order in which the edges first produced them.
  std::map<std::pair<std::string, std::string>, size_t> pair_index;
  for (const auto& e : edges) {
    auto f = nindex.find(e.from_node.str());
    auto t = nindex.find(e.to_node.str());
    if (f == nindex.end() || t == nindex.end()) continue;
    if (!f->second->container_id || !t->second->container_id) continue;
    const auto source = child(*f->second->container_id);
    const auto target = child(*t->second->container_id);
    // An end has no child here when its node sits directly on the open level or lies outside it.
    // When both ends fall in the same child, the wire is internal to that card.
    if (!source || !target || *source == *target) continue;
    auto key = std::make_pair(source->str(), target->str());
    auto it = pair_index.find(key);
    if (it == pair_index.end()) {
      it = pair_index.emplace(key, w.pairs.size()).first;
      w.pairs.push_back({*source, *target, {}});
    }
    auto& names = w.pairs[it->second].names;
    // Names are those of the source nodes, each listed once per pair, so repeated edges or two
    // sources of the same name do not raise the count.
    if (std::find(names.begin(), names.end(), f->second->name) == names.end()) names.push_back(f->second->name);
  }
  // The two counts measure different things: out_count is the number of cards a container feeds,
  // in_count the number of names it receives. If A sends two names to B and one to C, A has 2 out,
  // B has 2 in and C has 1 in.
  for (const auto& p : w.pairs) {
    w.out_count[p.source.str()] += 1;
    w.in_count[p.target.str()] += static_cast<uint32_t>(p.names.size());
  }
  return w;
}

std::string pair_label(const ContainerPair& pair) {
  if (pair.names.size() > 1) return fmt::format("{} refs \u00b7 {}", pair.names.size(), truncate_str(pair.names[0], 14));
  return pair.names.empty() ? std::string() : truncate_str(pair.names[0], 20);
}

// Describes a container by the slots of the nodes in it and in all its descendants. Each kind
// reports only the slots it knows; if none of them gives a line, the total node count is shown
// instead.
std::vector<std::string> container_summary_lines(const Container& container, std::span<const Container> containers,
                                                 std::span<const GraphNode> nodes) {
  std::unordered_set<std::string> set;
  collect_descendant_containers(container, containers, set);
  std::unordered_map<std::string, uint32_t> slots;
  uint32_t count = 0;
  std::optional<double> real_size;
  for (const auto& n : nodes) {
    if (!n.container_id || !set.contains(n.container_id->str())) continue;
    ++count;
    const std::string slot = node_slot(n);
    slots[slot] += 1;
    // The first node in list order with a numeric real_size_m supplies the size; later ones are
    // not looked at.
    if (!real_size) real_size = param_number(n, "real_size_m");
  }
  auto has = [&](std::string_view s) { return slots.contains(std::string(s)); };
  auto num = [&](std::string_view s) -> uint32_t {
    auto it = slots.find(std::string(s));
    return it == slots.end() ? 0 : it->second;
  };
  std::vector<std::string> lines;
  // Empty groups add no line, which is what lets the fallback at the end see that nothing was
  // found.
  auto push = [&](const std::vector<std::string>& items) {
    if (!items.empty()) lines.push_back(join(items));
  };
  switch (container.kind) {
    case ContainerKind::Character: {
      std::vector<std::string> tags;
      if (has("headshot")) tags.push_back("Headshot");
      if (has("body_rotation")) tags.push_back("Body 5-View");
      if (has("detail_sheet")) tags.push_back("Detail");
      push(tags);
      std::vector<std::string> items;
      // A count of zero makes the condition false, so the entry is left out rather than shown as
      // 0.
      if (auto w = num("wardrobe")) items.push_back(fmt::format("{} Wardrobe{}", w, plural(w)));
      if (auto l = num("hair_makeup") + num("state")) items.push_back(fmt::format("{} Look{}", l, plural(l)));
      if (has("voice")) items.push_back("Voice");
      push(items);
      break;
    }
    case ContainerKind::Place: {
      std::vector<std::string> tags;
      if (has("hero_plate")) tags.push_back("Neutral Hero");
      const uint32_t kept = num("kept_view") + num("master");
      if (kept == 1) tags.push_back("Kept View");
      if (kept > 1) tags.push_back("Kept Views");
      if (has("styled_pass")) tags.push_back("Styled Pass");
      if (has("model_3d")) tags.push_back("3D Set");
      push(tags);
      break;
    }
    case ContainerKind::Prop: {
      std::vector<std::string> tags;
      if (has("anchor") || has("headshot")) tags.push_back("Anchor");
      if (has("turnaround") || has("body_rotation")) tags.push_back("Turnaround");
      if (has("detail_sheet")) tags.push_back("Detail");
      if (has("model_3d")) tags.push_back("3D");
      if (has("size_reference")) tags.push_back("Size Ref");
      push(tags);
      if (real_size) lines.push_back(fmt::format("Real size: {:.3f} m", *real_size));
      break;
    }
    case ContainerKind::Free:
    case ContainerKind::Scene:
    case ContainerKind::Shot: {
      std::vector<std::string> items;
      if (auto s = num("still")) items.push_back(fmt::format("{} Still{}", s, plural(s)));
      if (auto v = num("video")) items.push_back(fmt::format("{} Video", v));
      if (auto d = num("dialogue")) items.push_back(fmt::format("{} Dialogue", d));
      push(items);
      break;
    }
  }
  if (lines.empty()) {
    const bool asset = container.kind == ContainerKind::Character || container.kind == ContainerKind::Place ||
                       container.kind == ContainerKind::Prop;
    lines.push_back(fmt::format("{} {}{}", count, asset ? "node" : "item", plural(count)));
  }
  return lines;
}

std::string container_count_line(uint32_t in_count, uint32_t out_count) {
  if (in_count > 0 && out_count > 0) return fmt::format("\u2190 {} refs \u00b7 \u2192 {} out", in_count, out_count);
  if (out_count > 0) return fmt::format("\u2192 {} shot{} \u00b7 2\u00d7 click", out_count, plural(out_count));
  if (in_count > 0) return fmt::format("\u2190 {} ref{} \u00b7 2\u00d7 click", in_count, plural(in_count));
  return "Double-click to open \u2192";
}

std::pair<std::string, std::string> node_description_lines(const GraphNode& node) {
  std::string text = "Click to inspect in Options";
  if (node.params.is_object()) {
    // The first key that exists ends the search, even if its value is not a string; the default
    // text then stays and the later keys are not tried.
    for (const char* key : {"summary", "description", "prompt"}) {
      auto it = node.params.find(key);
      if (it == node.params.end()) continue;
      if (it->is_string()) text = it->get<std::string>();
      break;
    }
  }
  // The limits use different units: 58 characters for the whole text, then 30 bytes for the first
  // line. Seventy ASCII characters become 57 and an ellipsis, split into 30 and the remainder.
  // Accented or non-Latin text fits fewer characters on the first line.
  const std::string cut = truncate_str(text, 58);
  auto [first, rest] = split_at_char_boundary(cut, 30);
  // Both parts are views into the local `cut`, so they must be copied into strings before it goes
  // away.
  return {std::string(first), std::string(trim_start(rest))};
}

// A real size takes precedence over a height; with neither the line is empty.
std::string node_size_line(const GraphNode& node) {
  if (auto v = param_number(node, "real_size_m")) return fmt::format("Real size: {:.3f} m", *v);
  if (auto v = param_number(node, "height_m")) return fmt::format("Height: {:.2f} m", *v);
  return {};
}

// The first source that applies wins: a quoted cost, then scene bindings stored as a string, then
// the agent mark, then the plain hint. The cost is tested for presence, so a quote of zero still
// shows as $0.000.
std::string node_footer_line(const GraphNode& node) {
  std::string text;
  if (node.provenance && node.provenance->quoted_cost_usd) {
    text = fmt::format("${:.3f}", *node.provenance->quoted_cost_usd);
  } else if (node.params.is_object() && node.params.contains("scene_bindings") &&
             node.params["scene_bindings"].is_string()) {
    text = "Scenes: " + node.params["scene_bindings"].get<std::string>();
  } else if (node.created_by.is_agent()) {
    text = "\u25cf Agent \u00b7 click to view";
  } else {
    text = "Click to view";
  }
  return truncate_str(text, 28);
}

std::string outgoing_wires_line(uint32_t wires) {
  return fmt::format("{} wire{} \u00b7 click to open \u2192", wires, plural(wires));
}

// The new container goes into the open one, or to the top level when none is open. A name that is
// blank after trimming is replaced by the kind and the next number: with three containers counted,
// a scene becomes "Scene 4". The number comes from the count alone and is not compared with
// existing names.
Command create_container_command(const CanvasState& state, size_t container_count) {
  ov_core::commands::cmd::CreateContainer c;
  std::string_view typed = ov_core::text::trim(state.new_container_name);
  c.name = typed.empty() ? fmt::format("{} {}", container_kind_name(state.new_container_kind), container_count + 1)
                         : std::string(typed);
  c.kind = state.new_container_kind;
  c.parent_id = state.current_container;
  return c;
}

// Numbered from the count passed in, like a new container. The operation is written twice, in the
// node kind and in params, and both should name the same one.
Command add_gpu_vfx_command(const CanvasState& state, size_t node_count) {
  ov_core::commands::cmd::AddNode c;
  c.container_id = state.current_container;
  c.name = fmt::format("GPU Key {}", node_count + 1);
  c.kind = ov_core::model::node_kind::GpuVfx{"chroma_key"};
  c.params = ov_core::json::Value::object();
  c.params["op"] = "chroma_key";
  return c;
}

Command add_ai_step_command(const CanvasState& state, size_t node_count) {
  ov_core::commands::cmd::AddNode c;
  c.container_id = state.current_container;
  c.name = fmt::format("AI Generate {}", node_count + 1);
  c.kind = ov_core::model::node_kind::AiGenerate{"sunra", "live-selected"};
  c.params = ov_core::json::Value::object();
  c.params["prompt"] = "";
  return c;
}

// Items are expected in drawing order, so the search runs from the back and the item drawn last
// wins where two overlap. A point on no item gives an empty result.
std::optional<PressTarget> top_most_hit(std::span<const HitItem> items, float x, float y) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->rect.contains(x, y)) return it->target;
  return std::nullopt;
}

}  // namespace ov_app::canvas_view
