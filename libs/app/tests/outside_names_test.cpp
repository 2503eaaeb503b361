// Names from outside the program (timelines, containers and nodes named by agents, plug-in
// presets, recent project folders) painted whole wherever a widget shows them, "##" and "###"
// included, and items named alike still acting on their own record.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov/core/model/effect.hpp"
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/slots.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using ov_app::Command;
using ov_app::testing::PanelWorkspace;
using ov_app::ui_test::Driver;

namespace {

// Whether a run painted exactly `text` inside `r` (other windows may paint beneath a popup).
bool painted_in(const Driver& d, const std::string& text, const ov_app::ui::ItemRect& r) {
  // The text must match exactly and its box must lie inside the item's, with half a pixel of slack
  // on each side for rounding. A name cut at "##" or "###" is a different string, so it fails here
  // even though something was painted in the right place.
  for (auto& t : d.texts())
    if (t.text == text && t.min.x >= r.min.x - 0.5f && t.max.x <= r.max.x + 0.5f && t.min.y >= r.min.y - 0.5f &&
        t.max.y <= r.max.y + 0.5f)
      return true;
  return false;
}

}  // namespace

// Goes through the picker twice, closed and open, because the two paint different labels: name and
// frame rate when closed, name and frame size in the list.
TEST(OutsideNames, TheTimelinePickerShowsTimelineNamesWholeAndTellsAlikeNamesApart) {
  PanelWorkspace w;
  for (const char* name : {"Ana##v2", "Car ### chase", "Car ### chase"})
    w.app->run_human_command(Command{cmd::CreateTimeline{name, 24, 1, 1920, 1080}});
  // The fresh project already has a timeline, so three more make four. The new ones stand at
  // indexes 1 to 3, and the repeated name is accepted as a record of its own.
  ASSERT_EQ(w.p().timelines.size(), 4u) << w.status();
  w.p().selected_timeline = w.p().timelines[1].id;
  auto d = w.drawer();
  w.ui.frames(2, d);
  // The closed picker.
  EXPECT_TRUE(painted_in(w.ui, "Ana##v2 \xC2\xB7 24fps", w.ui.item("timeline_picker")));

  w.ui.click("timeline_picker", d);
  w.ui.frames(1, d);  // a new popup is placed once its size is known
  ASSERT_EQ(w.ui.recorded().count("timeline item"), 4u);
  // The literals are split after \x97 because a hex escape takes every hex digit that follows, so
  // the 1080 would be read as part of it. Slot 0 is the project's first timeline, whose label is
  // not checked, hence the loop from 1.
  const char* shown[] = {nullptr, "Ana##v2 (1920\xC3\x97" "1080)", "Car ### chase (1920\xC3\x97" "1080)",
                         "Car ### chase (1920\xC3\x97" "1080)"};
  for (size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(painted_in(w.ui, shown[i], w.ui.item("timeline item", i))) << i;
  // The second of the two alike is the second.
  w.ui.click("timeline item", d, 3);
  // Compared by id, since timelines 2 and 3 have the same name and size and no painted text could
  // tell which one was chosen.
  EXPECT_EQ(*w.p().selected_timeline, w.p().timelines[3].id);
  w.ui.frames(1, d);
  EXPECT_TRUE(painted_in(w.ui, "Car ### chase \xC2\xB7 24fps", w.ui.item("timeline_picker")));
}

namespace {

// Finds the new container as the one whose id was not there before the command. A search by name
// would return the first of two alike.
ov_core::ids::ContainerId add_container(PanelWorkspace& w, const std::string& name) {
  std::set<std::string> before;
  for (const auto& c : w.p().containers) before.insert(c.id.str());
  w.app->run_human_command(Command{cmd::CreateContainer{name, ov_core::model::ContainerKind::Scene, std::nullopt, std::nullopt}});
  for (const auto& c : w.p().containers)
    if (!before.contains(c.id.str())) return c.id;
  // A non-fatal failure, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. The caller goes on with an empty id.
  ADD_FAILURE() << "no container " << name << ": " << w.status();
  return {};
}

// Tells the new node by its id as add_container does, which matters here because the test adds two
// nodes with the same name to one container.
ov_core::ids::NodeId add_node(PanelWorkspace& w, const ov_core::ids::ContainerId& in, const std::string& name) {
  std::set<std::string> before;
  for (const auto& x : w.p().nodes) before.insert(x.id.str());
  cmd::AddNode n;
  n.container_id = in;
  n.name = name;
  n.kind = ov_core::model::node_kind::MediaInput{};
  n.params = ov_core::json::Value::object();
  w.app->run_human_command(Command{n});
  for (const auto& x : w.p().nodes)
    if (!before.contains(x.id.str())) return x.id;
  ADD_FAILURE() << "no node " << name << ": " << w.status();
  return {};
}

// The inspector alone in a panel-sized window at the right of the display, as in the program.
struct Inspector {
  PanelWorkspace& w;
  // Kept between draws, so a selection made by a click in one frame decides which page the next
  // frame shows. The test also writes it directly to choose a page.
  ov_app::canvas_view::CanvasState canvas;
  std::vector<Command> draw() {
    std::vector<Command> commands;
    // Position and size apply to the next window begun, so both calls must come before Begin and
    // be repeated for each frame.
    ImGui::SetNextWindowPos(ImVec2(1000, 0));
    ImGui::SetNextWindowSize(ImVec2(360, 850));
    ImGui::Begin("##inspector_host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    std::optional<ov_core::ids::ClipId> no_clip;
    ov_app::inspectors::InspectorContext ctx{*w.app, no_clip, 0.0, canvas};
    ov_app::inspectors::draw_inspector(ctx, commands);
    // ImGui needs End for every Begin, whatever Begin returned.
    ImGui::End();
    return commands;
  }
};

}  // namespace

TEST(OutsideNames, TheSelectionInspectorShowsNodeAndContainerNamesWhole) {
  PanelWorkspace w;
  Inspector in{w};
  const auto depot = add_container(w, "Bus ### depot");
  const auto chase = add_container(w, "Car ### chase");
  const auto ana = add_node(w, depot, "Ana##v2");
  const auto first = add_node(w, depot, "Car ### chase");
  const auto second = add_node(w, depot, "Car ### chase");
  const auto outside = add_node(w, chase, "Street");
  // The edge runs from Street in the chase container to a node in the depot container, so the
  // depot's page has an incoming link that carries the other container's name.
  cmd::ConnectNodes c;
  c.from_node = outside;
  c.to_node = ana;
  w.app->run_human_command(Command{c});
  ASSERT_EQ(w.p().edges.size(), 1u) << w.status();

  w.app->lower_view = ov_app::kLowerCanvas;
  in.canvas.selection = depot;
  auto d = [&] { return in.draw(); };
  w.ui.frames(2, d);
  // Street lives in the other container and is not listed, which leaves three rows.
  ASSERT_EQ(w.ui.recorded().count("inside node"), 3u);
  // Builds the expected row from the node's own record, slot label in brackets and then the name,
  // and looks for it within the i-th row only. Rows 1 and 2 expect the same text, so the click
  // further down is what tells them apart.
  auto row = [&](size_t i, const ov_core::ids::NodeId& id) {
    const auto& nodes = w.p().nodes;
    const auto n = std::find_if(nodes.begin(), nodes.end(), [&](const auto& x) { return x.id == id; });
    const std::string label =
        "[" + std::string(ov_app::canvas_view::slot_display_label(ov_app::canvas_view::node_slot(*n))) + "] " + n->name;
    return painted_in(w.ui, label, w.ui.item("inside node", i));
  };
  EXPECT_TRUE(row(0, ana));
  EXPECT_TRUE(row(1, first));
  EXPECT_TRUE(row(2, second));
  EXPECT_TRUE(painted_in(w.ui, "\xE2\x86\x90 Car ### chase", w.ui.item("\xE2\x86\x90 link")));
  EXPECT_TRUE(w.ui.find_text("Bus ### depot"));  // the Name row

  // The second of the two alike is the second.
  w.ui.click("inside node", d, 2);
  EXPECT_TRUE(in.canvas.selection == ov_app::canvas_view::CanvasSelection{second});
  // A node's own page shows its name whole too.
  w.ui.frames(1, d);
  EXPECT_TRUE(w.ui.find_text("Car ### chase"));
  // With the list gone, the name found just above comes from the node's page and not from a row of
  // the container's page.
  EXPECT_FALSE(w.ui.find("inside node"));

  // The connection goes to the container of that name.
  in.canvas.selection = depot;
  // The link belongs to the container's page, so that page has to be drawn again before it can be
  // clicked.
  w.ui.frames(1, d);
  w.ui.click("\xE2\x86\x90 link", d);
  EXPECT_EQ(in.canvas.current_container, chase);
}

TEST(OutsideNames, APlugInsPresetsShowTheirNamesWholeAndApplyTheirOwnValues) {
  ov_testing::TempDir dir;
  const fs::path pack = dir / "packs" / "names";
  fs::create_directories(pack / "shaders");
  // The shader's main is empty: the test needs a tool that loads and offers presets, not a
  // picture.
  std::ofstream(pack / "shaders" / "fx.wgsl") << "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
                                                  "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
                                                  "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
                                                  "@compute @workgroup_size(8, 8, 1)\nfn main() {}\n";
  // The three presets hold 0.1, 0.2 and 0.3 and the default is 0.5, so the stored amount alone
  // tells which preset was applied.
  std::ofstream(pack / "pack.json") << R"({"id":"pack.names","name":"Names","description":"d","author":"Tester",)"
                                       R"("version":"1.0.0","pack_api":1,"kind":"workflow_pack","category":"looks",)"
                                       R"("tools":[{"id":"names.fx","name":"Names FX","description":"d",)"
                                       R"("kind":"gpu_shader","shader_file":"shaders/fx.wgsl",)"
                                       R"("params":[{"key":"amount","label":"Amount","slot":0,"min":0,"max":1,"default":0.5}],)"
                                       R"("presets":[{"name":"Ana##v2","values":{"amount":0.1}},)"
                                       R"({"name":"Car ### chase","values":{"amount":0.2}},)"
                                       R"({"name":"Car ### chase","values":{"amount":0.3}}]}]})";
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {dir / "packs"}, std::nullopt);
  // Stops here if the pack did not load, since without the tool there would be no presets to look
  // for.
  ASSERT_TRUE(registry.get("names.fx"));

  ov_core::model::Clip band;
  band.id = ov_core::ids::ClipId::new_id();
  // The band refers to the tool by the id given in pack.json, after the "plugin:" prefix.
  band.source = ov_core::model::clip_source::Title{"plugin:names.fx"};
  ov_app::inspectors::BandInspector state;
  std::vector<ov_core::commands::Command> commands;
  bool bypass = false;
  Driver ui;
  auto d = [&] { ov_app::inspectors::draw_plugin_band_inspector(band, registry, state, bypass, commands); };
  ui.frames(2, d);
  EXPECT_TRUE(painted_in(ui, "Ana##v2", ui.item("preset:Ana##v2")));
  ASSERT_EQ(ui.recorded().count("preset:Car ### chase"), 2u);
  EXPECT_TRUE(painted_in(ui, "Car ### chase", ui.item("preset:Car ### chase", 0)));
  EXPECT_TRUE(painted_in(ui, "Car ### chase", ui.item("preset:Car ### chase", 1)));
  // Each preset of the same name stores its own values with the band.
  auto stored_amount = [&]() -> float {
    // Reads the newest command only, as the list is never cleared between clicks. No command, one
    // of another kind or an unreadable effect gives -1, which lies outside the parameter's range
    // of 0 to 1 and so matches no preset.
    const auto* set = commands.empty() ? nullptr : std::get_if<ov_core::commands::cmd::SetClipEffect>(&commands.back());
    if (set == nullptr) return -1.0f;
    auto effect = ov_core::model::read_effect(set->effect_json);
    return effect ? effect->values["amount"] : -1.0f;
  };
  // The second preset is clicked before the first. If both buttons acted on one record, one of the
  // two checks would fail: 0.3 if the first always won, 0.2 if the last did.
  ui.click("preset:Car ### chase", d, 1);
  EXPECT_FLOAT_EQ(stored_amount(), 0.3f);
  ui.click("preset:Car ### chase", d, 0);
  EXPECT_FLOAT_EQ(stored_amount(), 0.2f);
}

TEST(OutsideNames, RecentProjectsShowFolderNamesWholeAndOpenTheirOwnFolder) {
  ov_testing::TempDir dir;
  Driver ui{{.host_window = false}};  // outlives the app, which lets its textures go
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  ov_app::AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = false;
  auto app = ov_app::OrvaneApp::create(fakes.seams, o);
  app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  // Two folders of one name in two places, and one whose name holds "##".
  const fs::path a = dir / "a" / "Car ### chase";
  const fs::path b = dir / "b" / "Car ### chase";
  const fs::path c = dir / "c" / "Ana##v2";
  // These are real projects, so a click can open one. All three are titled "Film", so the names
  // expected below can only come from the folders.
  for (const auto& p : {a, b, c}) ASSERT_TRUE(ov_core::ProjectEngine::init(p, "Film", std::nullopt));
  // The rows are expected in this order, so row 1 is the folder under "b".
  app->config.recent_projects = {a.string(), b.string(), c.string()};

  auto d = [&] { app->ui_frame(); };
  ui.frames(2, d);
  ASSERT_EQ(ui.recorded().count("recent project"), 3u);
  EXPECT_TRUE(painted_in(ui, "Car ### chase", ui.item("recent project", 0)));
  EXPECT_TRUE(painted_in(ui, "Car ### chase", ui.item("recent project", 1)));
  EXPECT_TRUE(painted_in(ui, "Ana##v2", ui.item("recent project", 2)));
  ui.click("recent project", d, 1);
  ASSERT_TRUE(app->project_open()) << app->status.value_or("");
  // Both folders end in the same name and differ only in their parent, so the whole path is
  // compared.
  EXPECT_EQ(app->project->root, b);
}
