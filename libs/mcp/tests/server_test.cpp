// The MCP request handler, the tool catalogue and tool dispatch, against a real hub.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/args.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/mcp/server.hpp"
#include "ov/project/engine.hpp"
#include "ov/project/events.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

using namespace ov_mcp::server;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_mcp::hub::MultiAgentHub;

// Reads JSON that a test expects to be valid. Bad text marks the test as failed but returns null,
// so the test runs on and reports its other checks too.
Value parse(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Gives each test a new project on disk and a hub opened on it. request() sends any method as
// "agent-7" and returns the whole response; call() wraps a tools/call and returns just the tool
// result, which text_of() and is_error() then take apart. No Subscriptions object is passed, so
// these requests act like a connection that cannot be told of changes.
class ServerTest : public ::testing::Test {
 protected:
  // The order matters: the project and the official recipe folder must exist before the hub is
  // opened on them. A failed ASSERT here ends the set-up, and GoogleTest then skips the test body,
  // so no test reaches an empty hub.
  void SetUp() override {
    root = dir / "proj";
    auto made = ov_core::ProjectEngine::init(root, "Server Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // A new project already holds a timeline; its id is kept because marker commands must name
    // one.
    timeline_id = made->store().list_timelines()->front().id.str();
    std::filesystem::create_directories(dir / "official");
    // The file's stem becomes the recipe's id, and its when: line becomes when_to_use. The stream
    // is a temporary, so the file is flushed and closed at the end of this statement, before the
    // hub opens.
    std::ofstream(dir / "official" / "cut-a-trailer.md") << "---\ntitle: Cut a trailer\nwhen: asked for a trailer\n---\n\nPick the best shots.\n";
    auto opened = MultiAgentHub::open(root, dir / "official");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // The hub is made by open() and can fail, so it lives in an optional that is filled once
    // opening has succeeded.
    hub.emplace(std::move(*opened));
  }

  JsonRpcResponse request(std::string_view method, Value params = Value(), Value id = 1) {
    return handle_request(*hub, "agent-7", std::move(id), method, std::move(params));
  }

  // A tools/call, returning the tool result.
  Value call(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = request("tools/call", std::move(params));
    // Tool failures come back as a result with isError set; an envelope error would mean that
    // dispatch itself failed.
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }

  // Builds an add_marker payload without running it. Each run with it adds one history entry,
  // which makes it a handy step for the undo and history tests.
  Value marker(int64_t frame) {
    return {{"command", "add_marker"}, {"timeline_id", timeline_id}, {"frame", frame}, {"label", "m"}, {"color", "red"}};
  }

  static std::string text_of(const Value& tool_result) { return tool_result["content"][0]["text"].get<std::string>(); }
  // Checks that the key is present and not its value, because successful results do not carry it.
  static bool is_error(const Value& tool_result) { return tool_result.contains("isError"); }

  ov_testing::TempDir dir;
  std::filesystem::path root;
  std::string timeline_id;
  std::optional<MultiAgentHub> hub;
};

// ---- The envelope ----

TEST_F(ServerTest, InitializeAnswersTheFixedDescriptionWhateverTheParams) {
  // The whole line is compared, including the order of its keys. A client that names another
  // protocolVersion, or sends params that are not an object, still gets this same answer, so
  // nothing is negotiated.
  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"resources":{"subscribe":true},"tools":{"listChanged":true}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"orvane","version":"0.1.0"}}})";
  for (const char* params : {"null", "{}", R"({"protocolVersion":"2099-01-01"})", R"("junk")", "[1,2]"})
    EXPECT_EQ(to_line(request("initialize", parse(params))), expected) << params;
}

// Method names are matched exactly: a capital letter or a leading space makes a name unknown. The
// message repeats the name as it was sent, and the empty name leaves nothing after the colon.
TEST_F(ServerTest, UnknownMethodsAreMethodNotFound) {
  // Without a connection to tell of changes, subscribing is not served.
  for (const char* method : {"Initialize", "Ping", "resources/subscribe", "resources/unsubscribe", "", " tools/list"}) {
    auto r = request(method);
    ASSERT_TRUE(r.error.has_value()) << method;
    EXPECT_FALSE(r.result.has_value());
    EXPECT_EQ(r.error->code, -32601);
    EXPECT_EQ(r.error->message, std::string("Method not found: ") + method);
  }
}

// The text id "p" also shows that the id is written back with its own type.
TEST_F(ServerTest, PingAnswersAnEmptyResultWhateverTheParams) {
  for (const char* params : {"null", "{}", R"({"_meta":{"progressToken":1}})", "[1]"})
    EXPECT_EQ(to_line(request("ping", parse(params), "p")), R"({"jsonrpc":"2.0","id":"p","result":{}})") << params;
}

TEST_F(ServerTest, SubscribingTakesTheListedResourcesOnly) {
  Subscriptions subs;
  // Calls handle_request directly in order to pass the Subscriptions object; the fixture's
  // request() leaves it out, and subscribing is then not served.
  auto sub = [&](std::string_view method, const char* params) {
    return to_line(handle_request(*hub, "agent-7", 1, method, parse(params), &subs));
  };
  EXPECT_EQ(sub("resources/subscribe", R"({"uri":"orvane://recipes"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The URI must match a listed one exactly, including its case. A missing or non-text uri is
  // treated as empty. Just the start of the message is searched for, since what follows the colon
  // differs from case to case.
  for (const char* params : {"null", "{}", R"({"uri":5})", R"({"uri":"ORVANE://history"})", R"({"uri":"orvane://nope"})"})
    EXPECT_NE(sub("resources/subscribe", params).find(R"("code":-32602,"message":"Unknown resource URI: )"),
              std::string::npos)
        << params;
  // History was never subscribed to here, and giving it up still succeeds, so a client may
  // unsubscribe without keeping track.
  EXPECT_EQ(sub("resources/unsubscribe", R"({"uri":"orvane://history"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(Subscriptions, LibraryChangesOweOneLinePerSubscribedResource) {
  using ov_mcp::hub::LibraryChange;
  // The channel keeps 4 changes, fewer than the 9 sent in one go further down, so that the
  // receiver there falls behind and loses some.
  ov_core::sys::BroadcastSender<LibraryChange> sender(4);
  // The receiver must exist before the first send for that change to be waiting in it.
  auto changes = sender.subscribe();
  Subscriptions subs;
  sender.send(LibraryChange::Recipes);
  // Not subscribed: the change is taken and nothing is owed.
  EXPECT_TRUE(library_change_notifications(changes, subs).empty());
  // Subscribing to history must not bring news of recipes, so the next change still owes nothing.
  subs.add(kHistoryUri);
  sender.send(LibraryChange::Recipes);
  EXPECT_TRUE(library_change_notifications(changes, subs).empty());
  subs.add(kRecipesUri);
  const std::vector<std::string> one{
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://recipes"}})"};
  // Several saves between two looks, or more than the receiver keeps, owe one line.
  for (int i = 0; i < 2; ++i) sender.send(LibraryChange::Recipes);
  // Looking empties the receiver, so the two saves are merged into one line and the next look
  // starts afresh.
  EXPECT_EQ(library_change_notifications(changes, subs), one);
  // Nine changes overrun the four that are kept. Having missed some must still count as a change:
  // the client is told once and can read the catalogue again.
  for (int i = 0; i < 9; ++i) sender.send(LibraryChange::Recipes);
  EXPECT_EQ(library_change_notifications(changes, subs), one);
  // Nothing was sent since the last look, so the line is not repeated.
  EXPECT_TRUE(library_change_notifications(changes, subs).empty());
  // A connection without a receiver owes nothing.
  ov_mcp::hub::MultiAgentHub::LibraryChangeReceiver none;
  EXPECT_TRUE(library_change_notifications(none, subs).empty());
}

// Checks the map from project events to resource URIs. Project state is touched by all the events
// in the table, history by undo and by commands that leave an entry, and recipes by none of them,
// since their changes arrive through the separate library channel.
TEST(Subscriptions, EachEventChangesTheResourcesItTouches) {
  namespace ev = ov_core::commands::ev;
  const auto agent = ov_core::model::Actor::agent("a");
  struct Case {
    const char* label;
    ov_core::CoreEvent event;
    std::vector<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"a command with history", ev::CommandExecuted{"add_marker", agent, "s"},
       {std::string(kStateUri), std::string(kHistoryUri)}},
      {"a command without history", ev::CommandExecuted{"approve_job", agent, "s"}, {std::string(kStateUri)}},
      {"feedback sent", ev::CommandExecuted{"send_feedback_to_agent", agent, "s"}, {std::string(kStateUri)}},
      {"an undo", ev::UndoApplied{2}, {std::string(kStateUri), std::string(kHistoryUri)}},
      {"job progress", ev::JobUpdated{}, {std::string(kStateUri)}},
      {"media arrived", ev::MediaArrived{}, {std::string(kStateUri)}},
  };
  Subscriptions subs;
  // With no subscription the same events must owe nothing, whatever they touch.
  for (const auto& c : cases) EXPECT_TRUE(subs.changed_by(c.event).empty()) << c.label;
  // The URIs are added in the reverse of the order expected in the table, where state comes before
  // history. The order of the answer therefore does not depend on the order of subscribing.
  for (auto uri : {kRecipesUri, kHistoryUri, kStateUri}) subs.add(uri);
  subs.add(kStateUri);  // twice: still told once
  for (const auto& c : cases) EXPECT_EQ(subs.changed_by(c.event), c.changed) << c.label;
  // State was added twice and one remove is enough, so subscriptions form a set and are not
  // counted.
  subs.remove(kStateUri);
  EXPECT_EQ(subs.changed_by(ev::UndoApplied{1}), (std::vector<std::string>{std::string(kHistoryUri)}));
  EXPECT_EQ(resource_updated_notification(kHistoryUri),
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://history"}})");
}

TEST_F(ServerTest, TheIdComesBackUnchanged) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit number and not exact as a
  // double, so it would come back altered if the id were narrowed. An object is accepted as an id
  // too.
  for (const char* id : {R"("abc")", "7", "18446744073709551615", "-3", "2.5", R"({"k":[1]})", "null"}) {
    auto r = request("initialize", Value(), parse(id));
    // Compared as printed text, which also catches a change of number type such as 7 turning into
    // 7.0.
    EXPECT_EQ(print(r.id), id);
    // ...in tools/call and in errors as well.
    EXPECT_EQ(print(request("tools/call", Value(), parse(id)).id), id);
    EXPECT_EQ(print(request("nope", Value(), parse(id)).id), id);
  }
}

// The envelope runs jsonrpc, id, then result or error, which is not alphabetical, so it cannot
// simply be printed as a sorted object. The result inside it is sorted: z is given first and a is
// written first.
TEST_F(ServerTest, ResponsesWriteTheEnvelopeInItsOwnOrder) {
  EXPECT_EQ(to_line(JsonRpcResponse::failure(Value(), -32700, "Parse error: x")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: x"}})");
  EXPECT_EQ(to_line(JsonRpcResponse::success("a", Value{{"z", 1}, {"a", 2}})),
            R"({"jsonrpc":"2.0","id":"a","result":{"a":2,"z":1}})");
}

// The full text is pinned because clients read these descriptions and URIs; a change of wording or
// order has to be made here as well.
TEST_F(ServerTest, ResourcesListHasTheThreeResourcesInOrder) {
  auto r = request("resources/list");
  EXPECT_EQ(print(*r.result),
            R"({"resources":[)"
            R"({"description":"Timelines, unified VFX/AI graph, containers, Bin media, async jobs, and connected agents","mimeType":"application/json","name":"Project State","uri":"orvane://project/state"},)"
            R"({"description":"Titles and one-line descriptions of active official and user recipes","mimeType":"application/json","name":"Recipe Catalog","uri":"orvane://recipes"},)"
            R"({"description":"Shared chronological command history across human and agents","mimeType":"application/json","name":"Project History","uri":"orvane://history"}]})");
}

TEST_F(ServerTest, ResourceReadsOfUnknownUrisAreInvalidParams) {
  struct Case {
    const char* params;
    const char* message;
  };
  // A uri that is text is repeated in the message, while one that is missing, misspelt as a key or
  // not text leaves it empty. Matching is exact, so a trailing slash or capital letters make a
  // known URI unknown.
  const Case cases[] = {
      {"null", "Unknown resource URI: "},
      {R"(["orvane://history"])", "Unknown resource URI: "},
      {R"({"uri":5})", "Unknown resource URI: "},
      {R"({"url":"orvane://history"})", "Unknown resource URI: "},
      {R"({"uri":"orvane://project/state/"})", "Unknown resource URI: orvane://project/state/"},
      {R"({"uri":"ORVANE://history"})", "Unknown resource URI: ORVANE://history"},
  };
  // Unlike a failing tool, a failed read is an error in the envelope, with the code JSON-RPC gives
  // to invalid params.
  for (const Case& c : cases) {
    auto r = request("resources/read", parse(c.params));
    ASSERT_TRUE(r.error.has_value()) << c.params;
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_EQ(r.error->message, c.message);
  }
}

TEST_F(ServerTest, ResourceReadsOfStateAndHistoryCarryCompactSortedJson) {
  // Runs one command first so that the history has something to show.
  call("execute_command", Value{{"payload", marker(3)}});

  auto state = request("resources/read", Value{{"uri", "orvane://project/state"}});
  ASSERT_TRUE(state.result.has_value());
  // Refers into the response held by state, so state must outlive it.
  const Value& content = (*state.result)["contents"][0];
  EXPECT_EQ(content["uri"], "orvane://project/state");
  EXPECT_EQ(content["mimeType"], "application/json");
  std::string text = content["text"].get<std::string>();
  // Compact, and written exactly as the sorted value prints.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Parsing and printing again gives the same text just when the keys were already sorted and no
  // spaces were written.
  EXPECT_EQ(print(parse(text)), text);
  // Counts the top-level sections of the project state; adding or dropping a section means
  // changing this number.
  EXPECT_EQ(parse(text).size(), 14u);

  auto history = request("resources/read", Value{{"uri", "orvane://history"}});
  ASSERT_TRUE(history.result.has_value());
  Value entries = parse((*history.result)["contents"][0]["text"].get<std::string>());
  ASSERT_TRUE(entries.is_array());
  // Creating the project also made a timeline, but that leaves no entry: the marker is the sole
  // one.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["command_name"], "add_marker");
}

// ---- The catalogue ----

TEST(ToolCatalogue, HoldsTheEighteenFirstThenTheEditingThenTheInterchangeThenTheLoudnessAndFarmTools) {
  // Pins the catalogue by position: 0 to 17 hold the first tools, 18 to 44 the editing tools, 45
  // and 46 the interchange, 47 the loudness and 48 the farm tool. A tool inserted in the middle
  // shifts all the positions after it, so these checks then need renumbering.
  Value all = tool_definitions();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front()["name"], "execute_command");
  EXPECT_EQ(all[17]["name"], "submit_generation_job");
  EXPECT_EQ(all[18]["name"], "set_clip_gain");
  EXPECT_EQ(all[39]["name"], "delete_clips");
  EXPECT_EQ(all[40]["name"], "set_clip_effect");
  EXPECT_EQ(all[41]["name"], "set_clip_enabled");
  EXPECT_EQ(all[42]["name"], "set_clip_pan");
  EXPECT_EQ(all[43]["name"], "set_track_pan");
  EXPECT_EQ(all[44]["name"], "set_clip_channels");
  EXPECT_EQ(all[45]["name"], "export_timeline");
  EXPECT_EQ(all[46]["name"], "import_timeline");
  EXPECT_EQ(all[47]["name"], "measure_loudness");
  EXPECT_EQ(all.back()["name"], "farm_delivery_state");
  // The previs export can be called but must stay out of the catalogue.
  for (const auto& t : all) EXPECT_NE(t["name"], "scene_3d_export_previs");
}

TEST(ToolCatalogue, SchemasLeaveOutRequiredWhenNothingIsRequired) {
  Value all = tool_definitions();
  for (const auto& t : all) {
    const Value& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    std::string name = t["name"].get<std::string>();
    // A tool that requires nothing must be named in one of these two lists: here if it takes no
    // arguments, below if its arguments are all optional. Otherwise the last check expects a
    // required list from it.
    bool no_args = name == "get_project_state" || name == "undo_last" || name == "list_recipes" ||
                   name == "list_plugins" || name == "list_providers";
    bool optional_args = name == "export_cut" || name == "measure_loudness" || name == "render_frame_sheet" || name == "scene_3d_check_facts" ||
                         name == "scene_3d_render_view";
    if (no_args) {
      EXPECT_EQ(print(schema["properties"]), "{}") << name;
    }
    // The key has to be absent, so an empty required list would fail too.
    EXPECT_EQ(schema.contains("required"), !(no_args || optional_args)) << name;
  }
}

TEST(ToolCatalogue, WrittenFormsOfSelectedTools) {
  Value all = tool_definitions();
  // Returns a copy of the definition, or null when no tool has the name, in which case the
  // comparison that follows fails.
  auto find = [&](std::string_view name) {
    for (const auto& t : all)
      if (t["name"] == name) return t;
    return Value();
  };
  // Properties sorted by name, `required` in the declared order.
  EXPECT_EQ(print(find("save_recipe")["inputSchema"]),
            R"({"properties":{"body":{"type":"string"},"id":{"type":"string"},"title":{"type":"string"},)"
            R"("when_to_use":{"type":"string"}},"required":["id","title","when_to_use","body"],"type":"object"})");
  // The raw strings use the delimiter x because the text itself contains a closing bracket
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(print(find("execute_command")["inputSchema"]),
            R"x({"properties":{"payload":{"description":"Tagged Command JSON (e.g. {\"command\":\"create_timeline\",)x"
            R"x(\"name\":\"VFX Shot 1\"})","type":"object"},"undo_batch_id":{"type":"string"}},)x"
            R"x("required":["payload"],"type":"object"})x");
  EXPECT_NE(find("export_cut")["description"].get<std::string>().find("through the unified webgpu picture engine to"),
            std::string::npos);
  // The em dashes are U+2014 in UTF-8.
  for (const char* name : {"scene_3d_check_facts", "list_providers", "discover_models"})
    EXPECT_NE(find(name)["description"].get<std::string>().find("\xE2\x80\x94"), std::string::npos) << name;
  // The declared order puts provider before model and cost last, where sorting would put model_id
  // first.
  EXPECT_EQ(print(find("submit_generation_job")["inputSchema"]["required"]),
            R"(["provider_id","model_id","quoted_cost_usd"])");
}

// Lists all the names in order, where the catalogue test checks selected positions, so a new tool
// must be added in both places.
TEST_F(ServerTest, ToolsListOffersTheServedToolsInCatalogueOrder) {
  auto r = request("tools/list", parse("{}"));
  std::vector<std::string> names;
  for (const auto& t : (*r.result)["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"execute_command", "get_project_state", "undo_last",
                                             "revert_history_entry", "get_downstream_nodes", "list_recipes",
                                             "read_recipe", "save_recipe", "export_cut", "render_frame_sheet",
                                             "list_plugins", "create_private_effect", "scene_3d_check_facts",
                                             "scene_3d_spatial_command", "scene_3d_render_view", "list_providers",
                                             "discover_models", "submit_generation_job", "set_clip_gain",
                                             "set_clip_fades", "set_track_gain", "set_track_solo", "set_track_sync_lock",
                                             "set_track_locked", "set_timeline_marks", "add_transition", "set_transition",
                                             "remove_transition", "ripple_trim", "roll_edit", "slip_clip", "slide_clip",
                                             "ripple_delete", "close_gap", "insert_edit", "overwrite_edit", "lift",
                                             "extract", "move_clips", "delete_clips", "set_clip_effect",
                                             "set_clip_enabled", "set_clip_pan", "set_track_pan", "set_clip_channels",
                                             "export_timeline", "import_timeline", "measure_loudness",
                                             "farm_delivery_state"}));
  // Whatever is offered must also be callable. The reverse does not hold, as the previs export
  // shows.
  for (const auto& t : (*r.result)["tools"]) EXPECT_TRUE(tool_is_served(t["name"].get<std::string>()));
}

TEST_F(ServerTest, ToolDescriptionsNameThisPlatformsKeyringAndKeys) {
  auto r = request("tools/list", parse("{}"));
  std::map<std::string, std::string> descriptions;
  for (const auto& t : (*r.result)["tools"])
    descriptions[t["name"].get<std::string>()] = t["description"].get<std::string>();
  // No description may speak of another platform's key store or keys. The escaped bytes are
  // U+2318, the Command key sign, in UTF-8.
  for (const auto& [name, text] : descriptions)
    for (const char* word : {"Keychain", "keychain", "Cmd", "\xE2\x8C\x98", "macOS"})
      EXPECT_EQ(text.find(word), std::string::npos) << name << " says " << word;
  // If the tool were missing, the map would give an empty description and the search would fail,
  // so these two checks also prove that the tools are listed.
  EXPECT_NE(descriptions["list_providers"].find(
                "and whether keys are configured in the system keyring (never returns actual keys)."),
            std::string::npos);
  EXPECT_NE(descriptions["execute_command"].find("group a multi-step agent task into one Ctrl+Z undo step."),
            std::string::npos);
}

// ---- Tool calls ----

TEST_F(ServerTest, UnknownToolsAreErrorResults) {
  struct Case {
    const char* params;
    const char* text;
  };
  const Case cases[] = {
      {"null", "Unknown tool: "},
      {"{}", "Unknown tool: "},
      {R"({"name":7})", "Unknown tool: "},
      {R"({"name":"Execute_Command"})", "Unknown tool: Execute_Command"},
      {R"({"name":"Scene_3d_render_view","arguments":{}})", "Unknown tool: Scene_3d_render_view"},
  };
  for (const Case& c : cases) {
    auto r = request("tools/call", parse(c.params), "q");
    ASSERT_TRUE(r.result.has_value()) << c.params;
    EXPECT_FALSE(r.error.has_value());
    // Prints both sides, so the result must hold exactly one text item and the flag.
    EXPECT_EQ(print(*r.result),
              print(Value{{"content", {{{"text", c.text}, {"type", "text"}}}}, {"isError", true}}))
        << c.params;
  }
}

TEST_F(ServerTest, ExecuteCommandReadsThePayloadOrTheWholeArguments) {
  Value with_payload = call("execute_command", Value{{"payload", marker(10)}});
  ASSERT_FALSE(is_error(with_payload)) << text_of(with_payload);
  Value outcome = parse(text_of(with_payload));
  EXPECT_EQ(outcome["summary"], "Added marker 'm' at frame 10");
  EXPECT_TRUE(outcome["history_entry_id"].is_string());
  // The text is the outcome written pretty.
  EXPECT_EQ(text_of(with_payload), print(outcome, true));

  // Here the command's fields are the arguments themselves, with no payload around them.
  Value bare = call("execute_command", marker(11));
  ASSERT_FALSE(is_error(bare)) << text_of(bare);
  EXPECT_EQ(parse(text_of(bare))["data"]["frame"], 11);

  // Both ran as this agent.
  auto history = hub->list_history();
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  // The actor comes from the agent name handed to handle_request, not from the payload, which does
  // not name one.
  for (const auto& e : *history) EXPECT_EQ(print(e["actor"]), R"({"id":"agent-7","type":"agent"})");
}

TEST_F(ServerTest, BadPayloadsAreErrorResultsWithTheReadersMessage) {
  struct Case {
    const char* arguments;
    const char* text;
  };
  // An explicit null payload is read as the command and does not fall back to the whole arguments:
  // the fallback would complain of a missing `command` field instead. A list is read with its
  // first element as the command's name, so [1,2] fails on the integer 1.
  const Case cases[] = {
      {"null", "Invalid command payload: invalid type: null, expected internally tagged enum Command"},
      {R"({"payload":null})", "Invalid command payload: invalid type: null, expected internally tagged enum Command"},
      {R"([1,2])", "Invalid command payload: invalid type: integer `1`, expected variant identifier"},
      {R"("add_marker")",
       "Invalid command payload: invalid type: string \"add_marker\", expected internally tagged enum Command"},
      {R"({"payload":{"label":"x"}})", "Invalid command payload: missing field `command`"},
      {R"({"payload":{"command":"add_marker","frame":1}})", "Invalid command payload: missing field `timeline_id`"},
  };
  for (const Case& c : cases) {
    Value result = call("execute_command", parse(c.arguments));
    // The reader's own message goes to the agent behind a fixed prefix, which tells it the field
    // to correct.
    EXPECT_TRUE(is_error(result)) << c.arguments;
    EXPECT_EQ(text_of(result), c.text) << c.arguments;
  }
}

TEST_F(ServerTest, UndoBatchIdGroupsStepsAndANonTextIdIsIgnored) {
  for (int f : {1, 2})
    call("execute_command", Value{{"undo_batch_id", "task-1"}, {"payload", marker(f)}});
  // The id 5 is not text, so it counts as no id and this step does not join task-1.
  call("execute_command", Value{{"undo_batch_id", 5}, {"payload", marker(3)}});
  // The last step ran in a batch of its own; the first two undo together.
  EXPECT_EQ(text_of(call("undo_last", Value::object())), "{\n  \"reverted_entries\": 1\n}");
  // Undoes markers 1 and 2 in one call, since they share a batch. The null arguments show that the
  // tool does not need an object.
  EXPECT_EQ(text_of(call("undo_last", Value())), "{\n  \"reverted_entries\": 2\n}");
  Value nothing = call("undo_last", Value::object());
  EXPECT_TRUE(is_error(nothing));
  // Running out of steps is an error result, not a success with zero entries.
  EXPECT_EQ(text_of(nothing), "Nothing to undo");
}

TEST_F(ServerTest, RevertHistoryEntryAnswersTheIdAsPassed) {
  Value done = parse(text_of(call("execute_command", Value{{"payload", marker(4)}})));
  // The outcome of a command carries the id of its history entry, which is what the revert tool
  // takes.
  std::string entry = done["history_entry_id"].get<std::string>();
  EXPECT_EQ(parse(text_of(call("revert_history_entry", Value{{"entry_id", entry}}))), (Value{{"reverted", entry}}));
  // Missing or mistyped: the empty id, which the hub does not know.
  for (const char* args : {"{}", R"({"entry_id":12})"}) {
    Value r = call("revert_history_entry", parse(args));
    EXPECT_TRUE(is_error(r)) << args;
    // Searching backwards from position 0 can match just at the start, so this tests for the
    // prefix.
    EXPECT_EQ(text_of(r).rfind("Not found: ", 0), 0u) << text_of(r);
  }
}

TEST_F(ServerTest, DownstreamNodesAndProjectState) {
  // Adds a node and returns its new id. container_id and provenance are passed as explicit nulls,
  // which the command accepts.
  auto add_node = [&](const char* name) {
    Value cmd = {{"command", "add_node"}, {"container_id", nullptr}, {"name", name},
                 {"kind", {{"kind", "media_input"}}}, {"params", Value::object()}, {"provenance", nullptr}};
    Value r = call("execute_command", Value{{"payload", cmd}});
    EXPECT_FALSE(is_error(r)) << text_of(r);
    return parse(text_of(r))["data"]["id"].get<std::string>();
  };
  std::string a = add_node("a"), b = add_node("b");
  // The edge runs from a to b, so b is downstream of a, and b itself has nothing after it.
  Value connect = {{"command", "connect_nodes"}, {"from_node", a}, {"to_node", b}};
  ASSERT_FALSE(is_error(call("execute_command", Value{{"payload", connect}})));

  EXPECT_EQ(parse(text_of(call("get_downstream_nodes", Value{{"node_id", a}}))),
            (Value{{"downstream_nodes", {b}}}));
  // A node without followers gives an empty list and not an error.
  EXPECT_EQ(text_of(call("get_downstream_nodes", Value{{"node_id", b}})), "{\n  \"downstream_nodes\": []\n}");

  Value state = parse(text_of(call("get_project_state", Value::object())));
  // Confirms that both nodes and the edge between them reached the project state and not just the
  // graph query.
  EXPECT_EQ(state["nodes"].size(), 2u);
  EXPECT_EQ(state["edges"].size(), 1u);
}

TEST_F(ServerTest, RecipeToolsAndTheRecipeCatalog) {
  Value listed = parse(text_of(call("list_recipes", Value::object())));
  // Before anything is saved, the catalogue holds just the official recipe written in SetUp.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "cut-a-trailer");

  Value saved = call("save_recipe", Value{{"id", "grade-night"}, {"title", "Grade night"},
                                          {"when_to_use", "night scenes"}, {"body", "Cool the shadows."}});
  ASSERT_FALSE(is_error(saved)) << text_of(saved);
  Value read = parse(text_of(call("read_recipe", Value{{"id", "grade-night"}})));
  EXPECT_EQ(read["body"], "Cool the shadows.");
  // A recipe saved through the tool is marked as the user's own, apart from the official ones.
  EXPECT_EQ(read["source"], "user");
  // The value form: keys sorted.
  EXPECT_EQ(text_of(call("read_recipe", Value{{"id", "grade-night"}})).find("{\n  \"body\""), 0u);

  // A missing id reads as the empty id, which matches no recipe, so the message ends after the
  // colon.
  Value missing = call("read_recipe", Value::object());
  EXPECT_TRUE(is_error(missing));
  EXPECT_EQ(text_of(missing), "Recipe not found: ");

  // The catalog resource keeps each summary's field order.
  auto catalog = request("resources/read", Value{{"uri", "orvane://recipes"}});
  ASSERT_TRUE(catalog.result.has_value()) << catalog.error->message;
  std::string text = (*catalog.result)["contents"][0]["text"].get<std::string>();
  // The order id, title, when_to_use is also the sorted one as far as it goes, so the tail is left
  // open; the official recipe comes first although a user recipe has been saved by now.
  EXPECT_EQ(text.find(R"([{"id":"cut-a-trailer","title":"Cut a trailer","when_to_use":"asked for a trailer",)"), 0u)
      << text;
}

TEST_F(ServerTest, PluginAndProviderTools) {
  Value plugins = parse(text_of(call("list_plugins", Value::object())));
  EXPECT_TRUE(plugins.contains("plugins"));
  // Null arguments are enough for a tool that takes none.
  Value providers = call("list_providers", Value());
  EXPECT_FALSE(is_error(providers));

  // A small compute shader with a source texture, a target texture and the uniforms bound at 0, 1
  // and 2, and an entry point that does nothing. It is there to be accepted, not to draw.
  const std::string wgsl =
      "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
      "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
      "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
      "@compute @workgroup_size(8, 8, 1)\n"
      "fn main(@builtin(global_invocation_id) gid: vec3<u32>) {}\n";
  // Parameters that are not an array leave the effect without parameters.
  Value made = call("create_private_effect",
                    Value{{"id", "flat"}, {"name", "Flat"}, {"wgsl_source", wgsl}, {"params", {{"x", 1}}}});
  ASSERT_FALSE(is_error(made)) << text_of(made);
  EXPECT_EQ(parse(text_of(made))["params"], Value::array());
  // The plug-in's own failure text comes back as the tool's output.
  Value refused = call("create_private_effect", Value{{"id", "empty"}, {"name", "Empty"}});
  EXPECT_TRUE(is_error(refused));
  EXPECT_EQ(text_of(refused), "Private pixel shader validation failed: WGSL source is empty");

  Value unknown = call("discover_models", Value{{"provider_id", "no-such-provider"}});
  EXPECT_TRUE(is_error(unknown));
  // The wording is left open; the agent just has to be given some reason.
  EXPECT_FALSE(text_of(unknown).empty());
}

// ---- Reading a request ----

TEST(JsonRpcRequestReader, AcceptedForms) {
  struct Case {
    const char* line;
    std::optional<std::string> jsonrpc;
    const char* id;  // printed, or nullptr for none
    const char* method;
    const char* params;
  };
  // A null jsonrpc or id counts as absent, the same as leaving it out, and missing params become
  // null. In the positional form [null,7,"tools/list"] the 7 is therefore the id and there is no
  // version.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"a":1}})", "2.0", "1", "tools/list", R"({"a":1})"},
      {R"({"id":1,"method":"tools/list"})", std::nullopt, "1", "tools/list", "null"},
      {R"({"method":"x","extra":[1,{"deep":true}],"jsonrpc":null})", std::nullopt, nullptr, "x", "null"},
      {R"({"jsonrpc":"1.0","id":null,"method":"x"})", "1.0", nullptr, "x", "null"},
      {R"([null,7,"tools/list"])", std::nullopt, "7", "tools/list", "null"},
      {R"(["2.0","a","m",[1]])", "2.0", R"("a")", "m", "[1]"},
      {"  {\"id\":2,\"method\":\"m\"}\t ", std::nullopt, "2", "m", "null"},
  };
  for (const Case& c : cases) {
    auto r = read_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->jsonrpc, c.jsonrpc) << c.line;
    if (c.id) {
      // An ASSERT, because the next line dereferences the id.
      ASSERT_TRUE(r->id.has_value()) << c.line;
      EXPECT_EQ(print(*r->id), c.id);
    } else {
      EXPECT_FALSE(r->id.has_value()) << c.line;
    }
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(print(r->params), c.params);
  }
}

// Checks the reader's messages to the letter, with the column where reading stopped, since they
// are what a client gets back to find its mistake.
TEST(JsonRpcRequestReader, RefusedForms) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Columns count from 1. In the first case the closing brace is character 8, the point at which
  // method is known to be missing. A repeated field is reported at the end of its second value,
  // column 14 where that is a 2 and column 20 where it is null. A repeated null id is refused
  // although a single one counts as absent. A list holding a request object fails, because its
  // first place is for the version text.
  const Case cases[] = {
      {R"({"id":5})", "missing field `method` at line 1 column 8"},
      {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"id":null,"method":"m"})", "duplicate field `id` at line 1 column 20"},
      {R"({"id":1,"method":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"jsonrpc":{},"id":1,"method":"m"})", "invalid type: map, expected a string at line 1 column 13"},
      {R"([null,1])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 8"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
       "invalid type: map, expected a string at line 1 column 38"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {"hello", "expected value at line 1 column 1"},
      {R"({"id":1,"method":"m"} x)", "trailing characters at line 1 column 23"},
  };
  for (const Case& c : cases) {
    auto r = read_request(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message, c.message) << c.line;
  }
  // Five elements are refused too.
  EXPECT_FALSE(read_request(R"([null,1,"m",null,0])").has_value());
}

// ---- Argument kinds ----

TEST(ToolArguments, EachKindTakesItsDefaultForAnythingElse) {
  namespace a = ov_mcp::server::args;
  // The numbers sit at the edges of the types: big is 2^32 + 1, max is 2^64 - 1, and huge is
  // beyond the largest float. f has the same value as n but is written as a float.
  Value args = parse(R"({"s":"x","n":1920,"f":1920.0,"neg":-5,"str":"1920","big":4294967297,"null":null,)"
                     R"("max":18446744073709551615,"t":2.5,"huge":1e300,"yes":true,"one":1})");
  EXPECT_EQ(a::text(args, "s", "d"), "x");
  // A number is not turned into text; the default is used.
  EXPECT_EQ(a::text(args, "n", "d"), "d");
  EXPECT_EQ(a::text(args, "missing"), "");
  EXPECT_EQ(a::optional_text(args, "s"), "x");
  // Null reads as no text at all, which a caller can tell from an empty string.
  EXPECT_EQ(a::optional_text(args, "null"), std::nullopt);

  EXPECT_EQ(a::count(args, "n", 240), 1920u);
  // The full unsigned 64-bit range is kept; passing through a signed number or a double would
  // alter this value.
  EXPECT_EQ(a::count(args, "max", 240), 18446744073709551615u);
  // A float, a negative number, text, null and a missing key all count as not given, even 1920.0
  // and "1920", whose meaning would be clear.
  for (const char* key : {"f", "neg", "str", "null", "missing"}) {
    EXPECT_EQ(a::count(args, key, 240), 240u) << key;
    EXPECT_EQ(a::size(args, key, 1280), 1280u) << key;
  }
  // A size keeps the low 32 bits: 2^32 + 1 becomes 1, not the default and not an error, so a range
  // check has to come later.
  EXPECT_EQ(a::size(args, "big", 1280), 1u);
  EXPECT_EQ(a::size(args, "n", 1280), 1920u);

  EXPECT_EQ(a::seconds(args, "t", 0.f), 2.5f);
  // Unlike a count, a time may be negative, and a whole number is accepted and converted.
  EXPECT_EQ(a::seconds(args, "neg", 0.f), -5.f);
  EXPECT_EQ(a::seconds(args, "str", 0.f), 0.f);
  // 1e300 fits a double but not a float, so it arrives as infinity; code that uses the time has to
  // expect a value that is not finite.
  EXPECT_TRUE(std::isinf(a::seconds(args, "huge", 0.f)));

  EXPECT_TRUE(a::flag(args, "yes"));
  // Just a JSON true sets a flag; the number 1 leaves it off.
  EXPECT_FALSE(a::flag(args, "one"));
  EXPECT_FALSE(a::flag(args, "missing"));
  // Arguments that are not an object: every argument takes its default.
  EXPECT_EQ(a::count(parse("[1]"), "n", 8), 8u);
}

}  // namespace
