/*
 * Runs the commands for containers, nodes, edges, media, ratings and review notes against a real
 * project database, and checks the walk to a node's downstream nodes. Commands go in through ok()
 * when they must succeed and through run() when a refusal is expected; the tests then compare the
 * outcome with the stored rows, the inverse action in the history and the events sent. Undo and
 * redo follow in many tests, to show that the inverse removes what was made and that a replay
 * keeps the identifiers. Imports also copy a file, which no database rollback can take back, so
 * their tests look into the imports folder too.
 */
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "engine_test_fixture.hpp"
#include "page_reads.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/import.hpp"

namespace fs = std::filesystem;

namespace ov_test {
namespace {

using json::Value;

// Adds helpers that come in two sorts: make_node() and wire() write rows straight into the store,
// while import() runs the real command with its history entry and events.
class GraphCommands : public EngineTest {
 protected:
  // Goes past the engine, so it leaves no history entry and sends no event; ConnectNodes relies on
  // that when it expects no events after its first refusal. The id serves as the name too.
  GraphNode make_node(const std::string& id) {
    GraphNode n;
    n.id = ids::NodeId(id);
    n.name = id;
    n.kind = node_kind::MediaInput{};
    n.params = Value::object();
    n.created_by = Actor::human();
    n.created_at = now_utc();
    EXPECT_TRUE(store().insert_node(n).has_value());
    return n;
  }
  // Each call makes a new edge id, so the same two nodes can be wired twice. A failed ASSERT here
  // leaves only this helper, and the test goes on.
  void wire(const std::string& from, const std::string& to) {
    GraphEdge e{ids::EdgeId::new_id(), ids::NodeId(from), "out", ids::NodeId(to), "in"};
    ASSERT_TRUE(store().insert_edge(e).has_value());
  }
  // Keeps the engine's order, since the tests compare the order of the walk as well as its
  // members.
  std::vector<std::string> downstream(const std::string& start) {
    auto r = engine->downstream_nodes(ids::NodeId(start));
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r)
      for (const auto& n : *r) out.push_back(n.str());
    return out;
  }
  // Puts the file in a folder beside the project, not in it, so that an import has something to
  // copy. Calling it again with the same name replaces the bytes.
  fs::path source_file(const std::string& name, const std::string& bytes = "pixels") {
    fs::path p = dir.path() / "outside" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The kind is Image whatever the name says. The context decides who imports, and with it whether
  // the item starts as unseen.
  MediaItem import(const std::string& name, CommandContext ctx = CommandContext::human()) {
    auto out = ok(cmd::ImportMedia{source_file(name).native(), MediaKind::Image, std::nullopt}, std::move(ctx));
    auto m = json::from_value<MediaItem>(out.data);
    EXPECT_TRUE(m.has_value());
    return m ? *m : MediaItem{};
  }
  // Every name in the imports folder, hidden ones too.
  std::set<std::string> imports_listing() {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that doesn't exist yields an empty set instead of an
    // exception, so this can be called before anything was imported.
    for (const auto& e : fs::directory_iterator(store().root() / "media" / "imports", ec))
      names.insert(e.path().filename().native());
    return names;
  }
  std::vector<PendingFeedback> feedback() {
    auto f = store().list_pending_feedback();
    EXPECT_TRUE(f.has_value());
    return f ? *f : std::vector<PendingFeedback>{};
  }
};

TEST_F(GraphCommands, CreateContainerRecordsItAndItsInverse) {
  // An empty name is accepted here, unlike a timeline's, and the recipe id is stored as given.
  auto out = ok(cmd::CreateContainer{"", ContainerKind::Shot, std::nullopt, std::string("no-such-recipe")});
  EXPECT_EQ(out.summary, "Created container ''");
  auto stored = store().list_containers();
  ASSERT_TRUE(stored.has_value() && stored->size() == 1);
  const Container& c = stored->front();
  EXPECT_EQ(out.data, json::to_value(c));
  EXPECT_TRUE(c.id.str().starts_with("ctr_"));
  EXPECT_EQ(c.recipe_id, "no-such-recipe");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"command_executed"}));

  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(out.history_entry_id, h[0].id);
  // The container and its history entry must carry the same instant, not two readings of the
  // clock.
  EXPECT_EQ(h[0].created_at, c.created_at);
  EXPECT_EQ(h[0].inverse_json, (Value{{"inverse", "delete_container"}, {"id", c.id.str()}}));

  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 0);
}

TEST_F(GraphCommands, CreateContainerUnderAMissingParentIsRefusedByTheDatabase) {
  auto r = run(cmd::CreateContainer{"Child", ContainerKind::Free, ids::ContainerId("ctr_missing"), std::nullopt});
  ASSERT_FALSE(r.has_value());
  // The kind is Sqlite and not NotFound because the refusal comes from the foreign key when the
  // row is inserted. The transaction has then already begun, so the checks below make sure that it
  // left nothing.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 0);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(event_names().empty());

  auto parent = ok(cmd::CreateContainer{"Parent", ContainerKind::Scene, std::nullopt, std::nullopt});
  ids::ContainerId pid(parent.data["id"].get<std::string>());
  auto child = ok(cmd::CreateContainer{"Child", ContainerKind::Shot, pid, std::nullopt});
  EXPECT_EQ(child.data["parent_id"], pid.str());
}

TEST_F(GraphCommands, AddNodeTakesItsMediaLinkFromParams) {
  struct Case {
    Value params;
    std::optional<std::string> link;
  };
  // A link is taken only when params is an object whose media_id is a string with at least one
  // character that isn't white space. The test for white space doesn't trim the value: "  med_2 "
  // is kept with its spaces. The array row holds the same word as a plain element, which is not a
  // key.
  const Case cases[] = {
      {Value{{"media_id", "med_1"}}, "med_1"},
      {Value{{"media_id", "  med_2 "}, {"other", 1}}, "  med_2 "},
      {Value{{"media_id", "   "}}, std::nullopt},
      {Value{{"media_id", "\u3000\u00a0"}}, std::nullopt},  // Unicode white space only
      {Value{{"media_id", ""}}, std::nullopt},
      {Value{{"media_id", 5}}, std::nullopt},
      {Value{{"media_id", nullptr}}, std::nullopt},
      {Value::object(), std::nullopt},
      {Value::array({"media_id", "med_3"}), std::nullopt},
      {Value("med_4"), std::nullopt},
      {Value(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    // No media row exists for the ids used here and the command still succeeds, so the link may
    // name media that isn't in the project.
    auto out = ok(cmd::AddNode{std::nullopt, "Gen", node_kind::AiGenerate{"fal", "flux"}, c.params, std::nullopt});
    auto node = json::from_value<GraphNode>(out.data);
    ASSERT_TRUE(node.has_value()) << c.params.dump();
    std::optional<std::string> link;
    if (node->output_media_id) link = node->output_media_id->str();
    EXPECT_EQ(link, c.link) << c.params.dump();
    EXPECT_FALSE(node->stale);
    // Params are stored as they came, even when they are an array, a string or null.
    EXPECT_EQ(node->params, c.params);
  }
  auto nodes = store().list_nodes();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->size(), std::size(cases));
}

TEST_F(GraphCommands, AddNodeStoresWhatItReportsAndUndoRemovesIt) {
  auto ctr = ok(cmd::CreateContainer{"Shot 1", ContainerKind::Shot, std::nullopt, std::nullopt});
  ids::ContainerId cid(ctr.data["id"].get<std::string>());
  // Provenance is optional. It is filled in here so that the comparison with the stored row covers
  // its fields as well.
  Provenance prov;
  prov.provider_id = "fal";
  prov.model_id = "flux";
  prov.quoted_cost_usd = 0.5;
  auto out = ok(cmd::AddNode{cid, "Plate", node_kind::GpuVfx{"blur"}, Value{{"radius", 2}}, prov}, agent("bot"));
  EXPECT_EQ(out.summary, "Added node 'Plate'");
  auto nodes = store().list_nodes();
  ASSERT_TRUE(nodes.has_value() && nodes->size() == 1);
  EXPECT_EQ(out.data, json::to_value(nodes->front()));
  // The author comes from the command's context; AddNode has no field for it.
  EXPECT_EQ(nodes->front().created_by, Actor::agent("bot"));
  EXPECT_TRUE(nodes->front().id.str().starts_with("node_"));
  EXPECT_EQ(last_inverse(), (Value{{"inverse", "delete_node"}, {"id", nodes->front().id.str()}}));

  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes"), 0);

  // As with a missing parent container, the database's foreign key does the refusing.
  auto missing = run(cmd::AddNode{ids::ContainerId("ctr_missing"), "X", node_kind::CompositeOut{}, Value::object(),
                                  std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Sqlite);
}

// Undoing an agent's add_node deletes the node, and the database sets the node of every job
// that pointed at it to NULL: in a project of thousands of jobs, that must not mean reading
// every job's row.
TEST_F(GraphCommands, UndoingAnAddedNodeReadsNoneOfManyJobs) {
  // Each job holds this text twice, in prompt_as_sent and in inputs_json: 1500 jobs of about 6000
  // bytes make some 9 MB, enough for a full read of the table to stand out clearly in the page
  // count.
  const std::string prompt(3000, 'p');
  {
    // One transaction around all the inserts; otherwise each would be a commit of its own, and
    // 1500 of those are slow.
    auto tx = store().conn().begin_immediate();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 1500; ++i) {
      AsyncJob j;
      j.id = ids::JobId::new_id();
      j.provider_id = "fal";
      j.model_id = "flux";
      j.prompt_as_sent = prompt;
      j.inputs_json = Value{{"prompt", prompt}};
      j.status = JobStatus::Completed;
      j.progress = 1.0f;
      j.requested_by = Actor::agent("bot");
      ASSERT_TRUE(store().insert_job(j).has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto out = ok(cmd::AddNode{std::nullopt, "Frame", node_kind::AiGenerate{"fal", "flux"}, Value::object(), std::nullopt},
                agent("bot"));
  const ids::NodeId node(out.data["id"].get<std::string>());
  AsyncJob of_node;
  of_node.id = ids::JobId::new_id();
  // The only job that points at the node, so the delete has exactly one row to change.
  of_node.node_id = node;
  of_node.provider_id = "fal";
  of_node.model_id = "flux";
  of_node.inputs_json = Value::object();
  of_node.status = JobStatus::Completed;
  of_node.requested_by = Actor::agent("bot");
  ASSERT_TRUE(store().insert_job(of_node).has_value());

  // A fresh connection, as the program that opens the project next has.
  rx.reset();
  engine.reset();
  auto reopened = ProjectEngine::open(dir.path() / "proj");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  engine.emplace(std::move(*reopened));
  rx.emplace(engine->subscribe());
  // The ASSERT inside the lambda ends only the lambda, so the checks after it still run if the
  // undo fails and show the node as still there.
  const int pages = pages_read_by(store().conn(), [&] { ASSERT_TRUE(engine->undo_last().has_value()); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes"), 0);
  auto job = store().get_job(of_node.id);
  ASSERT_TRUE(job.has_value() && job->has_value());
  EXPECT_FALSE((*job)->node_id.has_value());
  // The jobs' rows alone take over a thousand pages.
  EXPECT_LT(pages, 100);
}

TEST_F(GraphCommands, ConnectNodes) {
  make_node("node_a");
  make_node("node_A");
  make_node("node_b");

  // This refusal is a Validation error with its own text, whereas the missing node below is left
  // to the foreign key and comes back as Sqlite.
  auto self = run(cmd::ConnectNodes{ids::NodeId("node_a"), "out", ids::NodeId("node_a"), "in"});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error(), CoreError::validation("Cannot connect a node to itself"));
  EXPECT_TRUE(event_names().empty());

  auto missing = run(cmd::ConnectNodes{ids::NodeId("node_a"), "out", ids::NodeId("node_gone"), "in"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges"), 0);

  // Identifiers compare byte for byte.
  auto cased = ok(cmd::ConnectNodes{ids::NodeId("node_a"), "out", ids::NodeId("node_A"), "in"});
  EXPECT_EQ(cased.summary, "Connected node_a -> node_A");

  // The same wire may be made twice. Ports are not checked for duplicates, and each edge gets an
  // id of its own, which is what the inverse uses to tell them apart.
  auto e1 = ok(cmd::ConnectNodes{ids::NodeId("node_a"), "rgb", ids::NodeId("node_b"), "mask"});
  auto e2 = ok(cmd::ConnectNodes{ids::NodeId("node_a"), "rgb", ids::NodeId("node_b"), "mask"});
  EXPECT_NE(e1.data["id"], e2.data["id"]);
  EXPECT_EQ(e1.data, (Value{{"id", e1.data["id"]}, {"from_node", "node_a"}, {"from_port", "rgb"},
                             {"to_node", "node_b"}, {"to_port", "mask"}}));
  EXPECT_TRUE(e1.data["id"].get<std::string>().starts_with("edge_"));
  // The edge to node_A and the two equal ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges"), 3);
  EXPECT_EQ(last_inverse(), (Value{{"inverse", "delete_edge"}, {"id", e2.data["id"]}}));

  // Must remove e2 alone. An inverse that matched on nodes and ports would take e1 with it and
  // leave 1.
  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges"), 2);
}

TEST_F(GraphCommands, ImportMediaByTheHuman) {
  fs::path src = source_file("shot.png", "abc");
  auto out = ok(cmd::ImportMedia{src.native(), MediaKind::Image, std::nullopt});
  EXPECT_EQ(out.summary, "Imported 'media/imports/shot.png'");
  auto events = take_events();
  // The order is part of the contract: the arrival, carrying the whole item, comes before the
  // report that the command was executed.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<commands::ev::MediaArrived>(events[0]));
  EXPECT_TRUE(std::holds_alternative<commands::ev::CommandExecuted>(events[1]));
  const MediaItem& arrived = std::get<commands::ev::MediaArrived>(events[0]).media;

  auto stored = store().get_media(arrived.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, arrived);
  EXPECT_EQ(out.data, json::to_value(arrived));
  EXPECT_EQ(arrived.rel_path, "media/imports/shot.png");
  // What the human imports counts as already seen; an agent's import starts as unseen, as the next
  // test shows.
  EXPECT_FALSE(arrived.unseen);
  EXPECT_EQ(arrived.rating, CurationRating::None);
  EXPECT_FALSE(arrived.batch_id.has_value());
  EXPECT_EQ(arrived.created_by, Actor::human());
  EXPECT_EQ(history().front().created_at, arrived.created_at);
  EXPECT_EQ(last_inverse(), (Value{{"inverse", "delete_media"}, {"id", arrived.id.str()}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);

  // Undo takes the row back and leaves the copied file.
  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_TRUE(fs::exists(store().root() / "media/imports/shot.png"));
}

TEST_F(GraphCommands, ImportMediaByAnAgentWithABatchAndTheSameFileTwice) {
  fs::path src = source_file("clip.mov");
  // The empty label still asks for a bin batch, which leaving it out does not. agent() makes a new
  // undo batch on each call, so the two imports undo separately even though the agent is the same.
  auto first = ok(cmd::ImportMedia{src.native(), MediaKind::Video, std::string("")}, agent("a1"));
  auto second = ok(cmd::ImportMedia{src.native(), MediaKind::Video, std::string("")}, agent("a1"));
  auto m1 = json::from_value<MediaItem>(first.data);
  auto m2 = json::from_value<MediaItem>(second.data);
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->unseen);
  EXPECT_EQ(m1->created_by, Actor::agent("a1"));
  EXPECT_NE(m1->id, m2->id);
  // The first copy already has the plain name, so the second must get another one and must not
  // overwrite it.
  EXPECT_NE(m1->rel_path, m2->rel_path);
  EXPECT_TRUE(fs::exists(store().root() / m2->rel_path));
  ASSERT_TRUE(m1->batch_id && m2->batch_id);
  EXPECT_NE(*m1->batch_id, *m2->batch_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches WHERE label = ''"), 2);

  // The bin batch outlives the undo of its import.
  ASSERT_TRUE(engine->undo_last().has_value());
  // Only the second import was undone. Its media row is gone, but both batch rows remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 2);
}

TEST_F(GraphCommands, ImportMediaFailuresWriteNothing) {
  fs::path missing = dir.path() / "outside" / "nope.png";
  // A batch label is given on purpose: the count of bin_batches below shows that a failed import
  // doesn't leave an empty batch behind.
  auto r = run(cmd::ImportMedia{missing.native(), MediaKind::Image, std::string("batch")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::not_found("Source media not found: " + missing.native()));

  fs::create_directories(dir.path() / "outside" / "folder");
  auto folder = run(cmd::ImportMedia{(dir.path() / "outside" / "folder").native(), MediaKind::Other, std::nullopt});
  ASSERT_FALSE(folder.has_value());
  // A folder exists, so it isn't NotFound; it is refused as the wrong sort of source.
  EXPECT_EQ(folder.error().kind(), CoreError::Kind::Validation);

  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(event_names().empty());
}

TEST_F(GraphCommands, RedoOfAnImportTakesItsCopyWhenUnchanged) {
  // What happens to the source or the copy between the undo and the redo, and whether the
  // redo then copies again (under a new name, since the first copy's name is taken).
  struct Case {
    const char* what;
    std::function<void(const fs::path& source, const fs::path& copy)> change;
    bool copies_again;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"source rewritten, same size",
       [](const fs::path& source, const fs::path&) {
         std::ofstream(source, std::ios::binary) << "PIXELS";
         // Moves the time on by 3 seconds so that the rewrite can't share a timestamp with the
         // first write. "PIXELS" is as long as "pixels", so the size gives nothing away.
         fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(3));
       },
       true},
      {"source grown", [](const fs::path& source, const fs::path&) { std::ofstream(source, std::ios::app) << "+"; },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, because copies stay in the folder after an undo. With a repeated
    // name the first import would get a changed name and the rel_path check below would fail.
    const std::string name = "shot" + std::to_string(n++) + ".png";
    const fs::path src = source_file(name);
    auto first = json::from_value<MediaItem>(ok(cmd::ImportMedia{src.native(), MediaKind::Image, std::nullopt}).data);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->rel_path, "media/imports/" + name);
    const fs::path copy = store().root() / first->rel_path;
    ASSERT_TRUE(engine->undo_last().has_value());
    c.change(src, copy);
    // Counted after the undo, which leaves the first copy in place. In the first case that is 1
    // file before the redo and still 1 after it.
    const size_t files_before = imports_listing().size();

    auto redone = engine->redo_last();
    ASSERT_TRUE(redone.has_value()) << c.what << ": " << redone.error().display();
    // The item is looked up by its first id: the redo must keep that id whether or not it copies
    // the file again.
    auto item = store().get_media(first->id);
    ASSERT_TRUE(item.has_value() && item->has_value()) << c.what;
    if (c.copies_again) {
      EXPECT_NE((*item)->rel_path, first->rel_path) << c.what;
      EXPECT_EQ(imports_listing().size(), files_before + 1) << c.what;
      // Compares the new copy with the source as it is now, so a redo that merely duplicated the
      // old copy under a new name would fail.
      std::ifstream in(store().root() / (*item)->rel_path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream src_in(src, std::ios::binary);
      std::string want((std::istreambuf_iterator<char>(src_in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, want) << c.what;
    } else {
      EXPECT_EQ((*item)->rel_path, first->rel_path) << c.what;
      EXPECT_EQ(imports_listing().size(), files_before) << c.what;
    }
    // The summary names the path in use after the redo, so it has to change along with the path
    // when the file is copied again.
    EXPECT_EQ(history().front().summary, "Imported '" + (*item)->rel_path + "'") << c.what;
  }
}

TEST_F(GraphCommands, AnImportThatFailsAfterItsCopyLeavesNoFile) {
  const fs::path src = source_file("shot.png");
  // The media row cannot be written: the command fails after the copy has its name.
  ASSERT_TRUE(store().conn().execute(
      "CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The trigger stays in force to the end of the test, so it refuses the second import as well.
  auto r = run(cmd::ImportMedia{src.native(), MediaKind::Image, std::string("batch")});
  ASSERT_FALSE(r.has_value());
  // The rollback covers only rows; the engine has to delete the copied file itself.
  EXPECT_TRUE(imports_listing().empty());

  // The same with a copy staged beforehand.
  auto staged = storage::stage_import(store().root(), src);
  ASSERT_TRUE(staged.has_value());
  // The staged copy is handed over for good. The engine must clear it away when the command fails,
  // since the caller no longer holds it.
  auto with_staged = engine->execute(cmd::ImportMedia{src.native(), MediaKind::Image, std::nullopt},
                                     CommandContext::human(), std::move(*staged));
  ASSERT_FALSE(with_staged.has_value());
  EXPECT_TRUE(imports_listing().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM bin_batches"), 0);
  EXPECT_TRUE(history().empty());
}

TEST_F(GraphCommands, AnImportPlacesTheCopyStagedForItsSource) {
  const fs::path src = source_file("shot.png", "staged bytes");
  auto staged = storage::stage_import(store().root(), src);
  ASSERT_TRUE(staged.has_value());
  // Read before the move, because staged has given up its contents by the time the check needs the
  // path.
  const fs::path temp = staged->temp_path();
  auto out = engine->execute(cmd::ImportMedia{src.native(), MediaKind::Image, std::nullopt}, CommandContext::human(),
                             std::move(*staged));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->summary, "Imported 'media/imports/shot.png'");
  // The staged file has become the import, so its temporary path is empty again and the folder
  // holds nothing but the final name.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(imports_listing(), (std::set<std::string>{"shot.png"}));

  // A copy staged for another file is not taken for this one, and goes.
  const fs::path other = source_file("other.png", "other bytes");
  // Staged from other.png, while the command below names shot.png. The engine has to notice the
  // mismatch and make its own copy of the source named in the command.
  auto wrong = storage::stage_import(store().root(), other);
  ASSERT_TRUE(wrong.has_value());
  auto again = engine->execute(cmd::ImportMedia{src.native(), MediaKind::Image, std::nullopt}, CommandContext::human(),
                               std::move(*wrong));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto m = json::from_value<MediaItem>(again->data);
  ASSERT_TRUE(m.has_value());
  // shot.png is already taken by the import above, so the name gets an underscore and eight hex
  // digits before the extension.
  EXPECT_TRUE(std::regex_match(m->rel_path, std::regex("media/imports/shot_[0-9a-f]{8}\\.png"))) << m->rel_path;
  std::ifstream in(store().root() / m->rel_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "staged bytes");
  // The two copies of shot.png. A third name would mean that the unused staged file had been left
  // lying there.
  EXPECT_EQ(imports_listing().size(), 2u);
}

TEST_F(GraphCommands, RateMediaByTheHumanLeavesFeedbackAndUndoRestores) {
  // Imported by an agent so that the item starts as unseen; a human's import would give the rating
  // nothing to clear.
  MediaItem m = import("a.png", agent());
  ASSERT_TRUE(m.unseen);
  take_events();

  auto out = ok(cmd::RateMedia{m.id, CurationRating::Pick});
  const std::string summary = "Rated " + m.id.str() + " as Pick";
  EXPECT_EQ(out.summary, summary);
  EXPECT_EQ(out.data, (Value{{"media_id", m.id.str()}, {"rating", "pick"}}));
  EXPECT_FALSE(out.history_entry_id == std::nullopt);
  // Rating changes two fields, the rating and the unseen mark, so the inverse must hold the old
  // value of both.
  EXPECT_EQ(last_inverse(),
            (Value{{"inverse", "restore_media_rating"}, {"id", m.id.str()}, {"rating", "none"}, {"unseen", true}}));
  auto after = store().get_media(m.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->rating, CurationRating::Pick);
  EXPECT_FALSE((*after)->unseen);

  auto fb = feedback();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].target_kind, "media_item");
  EXPECT_EQ(fb[0].target_id, m.id.str());
  EXPECT_EQ(fb[0].summary, summary);
  EXPECT_FALSE(fb[0].sent_at.has_value());
  // Feedback and history entry share one instant.
  EXPECT_EQ(fb[0].created_at, history().front().created_at);

  // The same rating again is no error and leaves another item.
  auto again = ok(cmd::RateMedia{m.id, CurationRating::Pick});
  EXPECT_EQ(last_inverse()["rating"], "pick");
  EXPECT_EQ(last_inverse()["unseen"], false);
  EXPECT_EQ(feedback().size(), 2u);

  // The two undos step back through the stored values: the second rating's inverse gives pick and
  // seen, then the first one's gives none and unseen. In the other order the item would end as
  // pick.
  ASSERT_TRUE(engine->undo_last().has_value());
  ASSERT_TRUE(engine->undo_last().has_value());
  after = store().get_media(m.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->rating, CurationRating::None);
  EXPECT_TRUE((*after)->unseen);
  // Undo doesn't take feedback back; both items stay.
  EXPECT_EQ(feedback().size(), 2u);
}

TEST_F(GraphCommands, RateMediaByAnAgentLeavesNoFeedback) {
  MediaItem m = import("a.png", agent());
  auto out = ok(cmd::RateMedia{m.id, CurationRating::Dislike}, agent());
  EXPECT_EQ(out.summary, "Rated " + m.id.str() + " as Dislike");
  auto after = store().get_media(m.id);
  ASSERT_TRUE(after && *after);
  // Any rating clears the unseen mark, the agent's too. Only the feedback depends on who gave it.
  EXPECT_FALSE((*after)->unseen);
  EXPECT_TRUE(feedback().empty());
}

TEST_F(GraphCommands, RateMissingMediaIsNotFound) {
  auto r = run(cmd::RateMedia{ids::MediaId("med_nope"), CurationRating::Like});
  ASSERT_FALSE(r.has_value());
  // The engine looks the item up before it writes, so this is NotFound with the id in the text and
  // not a database error.
  EXPECT_EQ(r.error(), CoreError::not_found("Media med_nope"));
  EXPECT_EQ(r.error().display(), "Not found: Media med_nope");
  EXPECT_TRUE(feedback().empty());
  EXPECT_TRUE(history().empty());
}

TEST_F(GraphCommands, AddReviewNote) {
  auto out = ok(cmd::AddReviewNote{timeline.id, 120, "Too dark, lift the shadows", std::string("judge-1")});
  EXPECT_EQ(out.summary, "Added review note at frame 120");
  auto note = json::from_value<ReviewNote>(out.data);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->id.str().starts_with("note_"));
  EXPECT_EQ(note->status, ReviewNoteStatus::Open);
  EXPECT_EQ(note->author, Actor::human());
  EXPECT_EQ(note->verdict_model, "judge-1");
  EXPECT_EQ(last_inverse(), (Value{{"inverse", "delete_review_note"}, {"id", note->id.str()}}));

  auto fb = feedback();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].target_kind, "review_note");
  EXPECT_EQ(fb[0].target_id, note->id.str());
  // The feedback summary carries the note's text, which the command's own summary leaves out.
  EXPECT_EQ(fb[0].summary, "Review note at frame 120: Too dark, lift the shadows");

  // Any frame and any text; an agent's note leaves no feedback.
  auto by_agent = ok(cmd::AddReviewNote{timeline.id, -5, "", std::nullopt}, agent());
  EXPECT_EQ(by_agent.summary, "Added review note at frame -5");
  EXPECT_EQ(feedback().size(), 1u);

  // The two notes came from separate contexts, so each takes an undo of its own. The feedback from
  // the human's note stays.
  ASSERT_TRUE(engine->undo_last().has_value());
  ASSERT_TRUE(engine->undo_last().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_notes"), 0);
  EXPECT_EQ(feedback().size(), 1u);

  auto missing = run(cmd::AddReviewNote{ids::TimelineId("tl_missing"), 1, "x", std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Sqlite);
  // The human's note on a missing timeline fails at its insert, and no feedback may tell of a note
  // that was never stored.
  EXPECT_EQ(feedback().size(), 1u);
}

TEST_F(GraphCommands, RedoMakesTheSameRecordsAgain) {
  // One context copied into every command below gives them all the same undo batch id, which is
  // why a single undo takes the whole set.
  CommandContext batch = agent();
  auto ctr = ok(cmd::CreateContainer{"Scene", ContainerKind::Scene, std::nullopt, std::nullopt}, batch);
  ids::ContainerId cid(ctr.data["id"].get<std::string>());
  auto n1 = ok(cmd::AddNode{cid, "A", node_kind::MediaInput{}, Value::object(), std::nullopt}, batch);
  auto n2 = ok(cmd::AddNode{cid, "B", node_kind::CompositeOut{}, Value::object(), std::nullopt}, batch);
  auto edge = ok(cmd::ConnectNodes{ids::NodeId(n1.data["id"].get<std::string>()), "out",
                                   ids::NodeId(n2.data["id"].get<std::string>()), "in"},
                 batch);
  ok(cmd::AddReviewNote{timeline.id, 3, "n", std::nullopt}, batch);
  MediaItem media = import("m.png", batch);

  auto undone = engine->undo_last();
  ASSERT_TRUE(undone.has_value()) << undone.error().display();
  // One container, two nodes, one edge, one review note and one media item.
  EXPECT_EQ(*undone, 6u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 0);
  auto redone = engine->redo_last();
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  EXPECT_EQ(*redone, 6u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 1);
  // The nodes name this container and the edge names the nodes, so the replay works only if each
  // record comes back under its first id.
  EXPECT_EQ(store().list_containers()->front().id, cid);
  auto nodes = store().list_nodes();
  ASSERT_TRUE(nodes.has_value() && nodes->size() == 2);
  EXPECT_EQ(store().list_edges()->front().id.str(), edge.data["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_notes"), 1);
  EXPECT_TRUE(store().get_media(media.id)->has_value());
  // Finds the second node through the edge, which shows that the restored edge really joins the
  // restored nodes.
  EXPECT_EQ(engine->downstream_nodes(ids::NodeId(n1.data["id"].get<std::string>()))->size(), 1u);
}

TEST_F(GraphCommands, DownstreamNodesBreadthFirst) {
  for (const char* n : {"a", "b", "c", "d", "x", "lonely"}) make_node(n);
  // A diamond a->b, a->c, b->d, c->d, an edge into a, and a repeated wire.
  wire("a", "b");
  wire("a", "c");
  wire("b", "d");
  wire("c", "d");
  wire("x", "a");
  wire("a", "b");
  using V = std::vector<std::string>;
  // Nodes come out level by level, and within a level in the order they were wired: b and c first,
  // then d. d can be reached by two ways and b by two equal edges, yet each is listed once.
  EXPECT_EQ(downstream("a"), (V{"b", "c", "d"}));
  EXPECT_EQ(downstream("x"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(downstream("d"), V{});
  EXPECT_EQ(downstream("lonely"), V{});
  // A start that isn't in the graph gives an empty list and not an error; downstream() would
  // report one.
  EXPECT_EQ(downstream("no-such-node"), V{});
}

TEST_F(GraphCommands, DownstreamNodesThroughACycleLeaveOutTheStart) {
  for (const char* n : {"a", "b", "c"}) make_node(n);
  wire("a", "b");
  wire("b", "a");
  wire("b", "c");
  wire("c", "b");
  using V = std::vector<std::string>;
  // From a the walk meets b, then b's edges lead back to a and on to c. The start counts as
  // visited from the outset, so it is neither listed nor walked again, and the cycle ends.
  EXPECT_EQ(downstream("a"), (V{"b", "c"}));
  // b was wired to a before it was wired to c, so a comes first.
  EXPECT_EQ(downstream("b"), (V{"a", "c"}));
  EXPECT_EQ(downstream("c"), (V{"b", "a"}));
}

}  // namespace
}  // namespace ov_test
