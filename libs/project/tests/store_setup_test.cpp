// Creating and opening a project folder: layout, settings, schema, migrations.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "ov/project/engine.hpp"
#include "ov/project/schema.hpp"
#include "ov/testing/project_before_levels.hpp"
#include "store_fixture.hpp"

using namespace ov_test;
using namespace ov_core::storage;
using ov_core::CoreError;

namespace {

// Paths are taken relative to `p` and sorted, because directory iteration has no fixed order; two
// listings can then be compared directly. It compares names, not contents.
std::vector<std::string> list_folder(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p))
    out.push_back(std::filesystem::relative(e.path(), p).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The fixture has already run init, so this test just inspects the result: first the folder, then
// the rows through the store and through raw SQL.
TEST_F(StoreTest, InitCreatesLayoutMetadataAndDefaultTimeline) {
  const auto root = dir.path() / "proj";
  for (const char* sub : {"media/imports", "media/generated", "media/cache", "recipes", "agent_files"})
    EXPECT_TRUE(std::filesystem::is_directory(root / sub)) << sub;
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "project.db"));
  EXPECT_TRUE(std::filesystem::is_empty(root / "agent_files"));
  EXPECT_EQ(store->root(), root);

  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM project_meta"), 1);
  auto meta = store->get_meta();
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_TRUE(meta->id.str().starts_with("proj_"));
  // Five characters of prefix and 32 after it, 37 in all.
  EXPECT_EQ(meta->id.str().size(), 5u + 32u);
  EXPECT_EQ(meta->title, "Test Film");
  EXPECT_EQ(meta->logline, "A logline");
  EXPECT_EQ(meta->budget_usd, std::nullopt);
  EXPECT_EQ(meta->spent_usd, 0.0);
  EXPECT_FALSE(meta->review_before_sending);
  // Project and timeline are created with one and the same instant, so these stamps, and the
  // timeline's below, match exactly and not just roughly.
  EXPECT_EQ(meta->created_at, meta->updated_at);
  // typeof shows what is really in the column: an unset budget is NULL, not 0, which would be a
  // budget of nothing.
  EXPECT_EQ(scalar_text("SELECT typeof(budget_usd) FROM project_meta"), "null");

  EXPECT_EQ(timeline.name, "Main Cut");
  // std::tie compares the four fields at once: 24/1 frames per second at 1920 by 1080.
  EXPECT_EQ(std::tie(timeline.fps_num, timeline.fps_den, timeline.width, timeline.height),
            std::make_tuple(24u, 1u, 1920u, 1080u));
  EXPECT_EQ(timeline.created_at, meta->created_at);
  EXPECT_TRUE(timeline.id.str().starts_with("tl_"));

  // The order index equals the position in the list. Other tests lean on this order, such as those
  // that put a clip on tracks[2], the Video track.
  const std::tuple<int32_t, std::string, TrackKind> expected[] = {
      {0, "Plugins", TrackKind::Plugins}, {1, "Titles", TrackKind::Titles},     {2, "Video", TrackKind::Video},
      {3, "3D Rail", TrackKind::ThreeD},  {4, "Dialogue", TrackKind::Dialogue}, {5, "Music", TrackKind::Music},
  };
  ASSERT_EQ(tracks.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracks[i].order_index, std::get<0>(expected[i]));
    EXPECT_EQ(tracks[i].name, std::get<1>(expected[i]));
    EXPECT_EQ(tracks[i].kind, std::get<2>(expected[i]));
    EXPECT_EQ(tracks[i].timeline_id, timeline.id);
    EXPECT_FALSE(tracks[i].muted);
    EXPECT_TRUE(tracks[i].id.str().starts_with("trk_"));
  }
  // The column holds JSON text, so the quotation marks are part of the stored value.
  EXPECT_EQ(scalar_text("SELECT kind_json FROM tracks WHERE order_index = 3"), "\"three_d\"");
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM timelines"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM tracks"), 6);
}

TEST(StoreSetup, InitWithoutLoglineStoresNull) {
  TempDir dir;
  // None of the folders a, b and c exists yet, so init has to create the whole chain.
  auto s = ProjectStore::init(dir / "a/b/c", "T", std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto meta = s->get_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->logline, std::nullopt);
}

TEST_F(StoreTest, ReopenSeesTheSameProjectAndWalMode) {
  // WAL mode is recorded in the database file, but foreign_keys and busy_timeout belong to a
  // connection and are lost when it closes. That is why they have to be set on each open, and why
  // the second store is asked again below.
  EXPECT_EQ(scalar_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int("PRAGMA busy_timeout"), 5000);
  // After a write, the log sits beside the database while a connection is open.
  ASSERT_TRUE(store->set_track_muted(tracks[0].id, true).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "proj" / "project.db-wal"));

  auto meta = store->get_meta();
  ASSERT_TRUE(meta.has_value());
  // The first store stays open, so two connections share the project here.
  auto again = ProjectStore::open(dir.path() / "proj");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto meta2 = again->get_meta();
  ASSERT_TRUE(meta2.has_value());
  EXPECT_EQ(*meta2, *meta);
  auto tls = again->list_timelines();
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(*tls, std::vector<Timeline>{timeline});
  auto tr = again->get_track(tracks[0].id);
  ASSERT_TRUE(tr.has_value() && tr->has_value());
  // The mute was written through the first store; seeing it here shows it was committed.
  EXPECT_TRUE((*tr)->muted);
  // Every connection made by the store has the same settings.
  auto fk = again->conn().query_optional<int64_t>("PRAGMA foreign_keys", {}, [](const Row& r) { return r.i64(0); });
  ASSERT_TRUE(fk.has_value() && fk->has_value());
  EXPECT_EQ(**fk, 1);
}

TEST_F(StoreTest, SecondInitIsRefusedAndLeavesTheProjectUntouched) {
  const auto root = dir.path() / "proj";
  // With one folder taken away, an init that rebuilt the layout before noticing the project would
  // put it back, and the two listings would differ.
  std::filesystem::remove(root / "agent_files");
  auto before = list_folder(root);
  auto again = ProjectStore::init(root, "Other", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Validation);
  EXPECT_EQ(again.error().display(), "Validation error: An Orvane project already exists at " + root.string());
  EXPECT_EQ(list_folder(root), before);
  // Counting rows covers what the listing cannot see: a second set of default rows inside the same
  // database file.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM project_meta"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM timelines"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM tracks"), 6);
}

TEST(StoreSetup, OpenWithoutDatabaseIsNotFoundAndCreatesNothing) {
  TempDir dir;
  struct Case {
    std::string what;
    std::filesystem::path root;
  };
  std::filesystem::create_directories(dir / "empty");
  // SQLite creates a missing file when it opens one, so ProjectStore::open has to find out that
  // there is no database before it connects. The message repeats the path as it was given; a
  // relative one is not made absolute.
  const Case cases[] = {
      {"empty folder", dir / "empty"},
      {"missing folder", dir / "missing"},
      {"relative path", std::filesystem::path("no/such/relative/folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = ProjectStore::open(c.root);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), CoreError::Kind::NotFound);
    EXPECT_EQ(s.error().display(), "Not found: No Orvane project found at " + c.root.string());
  }
  // Neither a database in the existing folder nor the missing folder itself may appear as a side
  // effect.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(StoreSetup, InitWithAnEmptyPathIsRefusedAndCreatesNothing) {
  TempDir dir;
  // Run from an empty folder, which an empty path taken as the working folder would fill.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = ProjectStore::init("", "T", std::nullopt);
  // The working folder belongs to the whole process. It is put back before the first assertion, so
  // a failure here cannot leave later tests running in the wrong place.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), CoreError::Kind::Validation);
  EXPECT_EQ(s.error().display(), "Validation error: The project path is empty");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreSetup, OpenOnAFileThatIsNoDatabaseFailsWithSqlite) {
  TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before open.
    // The file needs some content: SQLite accepts one of zero length as an empty database.
    std::ofstream(dir / "project.db") << "this is not a database, just some text that is long enough to matter";
  }
  auto s = ProjectStore::open(dir.path());
  ASSERT_FALSE(s.has_value());
  // The file exists, so this is not NotFound; the error comes from SQLite when it reads the
  // content.
  EXPECT_EQ(s.error().kind(), CoreError::Kind::Sqlite);
}

TEST(StoreSetup, InitFailsWithIoWhenAFolderCannotBeMade) {
  TempDir dir;
  {
    // A plain file named "media" stands in the way of media/imports and its sisters, so creating
    // the folders fails.
    std::ofstream(dir / "media") << "a file where a folder should go";
  }
  auto s = ProjectStore::init(dir.path(), "T", std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), CoreError::Kind::Io);
  // No database is left behind, so the half-made folder does not pass for a project.
  EXPECT_FALSE(std::filesystem::exists(dir / "project.db"));
}

// The exact column layout of every table: name, declared type, NOT NULL, default, key.
TEST_F(StoreTest, SchemaColumnsAreInTheirFixedOrder) {
  using Col = std::tuple<std::string, std::string, int64_t, std::optional<std::string>, int64_t>;
  // Stands for a column without a default. Defaults come back as SQL source text, so a number is
  // the string "0.0" and a text default keeps its quotes, as in '"auto"'.
  const std::optional<std::string> no;
  // The id columns show NOT NULL as 0 because SQLite does not imply it for a TEXT primary key.
  // Order matters as much as content: ALTER TABLE adds columns at the end, so a column that a
  // migration adds must also come last in a new table, or old and new databases would differ.
  // external_request_id and status_url in async_jobs are such a pair.
  const std::vector<std::pair<std::string, std::vector<Col>>> expected = {
      {"project_meta",
       {{"id", "TEXT", 0, no, 1},
        {"title", "TEXT", 1, no, 0},
        {"logline", "TEXT", 0, no, 0},
        {"budget_usd", "REAL", 0, no, 0},
        {"spent_usd", "REAL", 1, "0.0", 0},
        {"review_before_sending", "INTEGER", 1, "0", 0},
        {"created_at", "TEXT", 1, no, 0},
        {"updated_at", "TEXT", 1, no, 0}}},
      {"timelines",
       {{"id", "TEXT", 0, no, 1},
        {"name", "TEXT", 1, no, 0},
        {"fps_num", "INTEGER", 1, no, 0},
        {"fps_den", "INTEGER", 1, no, 0},
        {"width", "INTEGER", 1, no, 0},
        {"height", "INTEGER", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0},
        {"mark_in", "INTEGER", 0, no, 0},
        {"mark_out", "INTEGER", 0, no, 0}}},
      {"tracks",
       {{"id", "TEXT", 0, no, 1},
        {"timeline_id", "TEXT", 1, no, 0},
        {"name", "TEXT", 1, no, 0},
        {"kind_json", "TEXT", 1, no, 0},
        {"order_index", "INTEGER", 1, no, 0},
        {"muted", "INTEGER", 1, "0", 0},
        {"sync_lock", "INTEGER", 1, "1", 0},
        {"locked", "INTEGER", 1, "0", 0},
        {"gain_db", "REAL", 1, "0.0", 0},
        {"solo", "INTEGER", 1, "0", 0},
        {"pan", "REAL", 1, "0.0", 0}}},
      {"clips",
       {{"id", "TEXT", 0, no, 1},
        {"track_id", "TEXT", 1, no, 0},
        {"name", "TEXT", 1, no, 0},
        {"source_json", "TEXT", 1, no, 0},
        {"start_frame", "INTEGER", 1, no, 0},
        {"duration_frames", "INTEGER", 1, no, 0},
        {"source_in_frame", "INTEGER", 1, no, 0},
        {"speed", "REAL", 1, "1.0", 0},
        {"grade_json", "TEXT", 0, no, 0},
        {"created_by_json", "TEXT", 1, no, 0},
        {"gain_db", "REAL", 1, "0.0", 0},
        {"fade_in_frames", "INTEGER", 1, "0", 0},
        {"fade_out_frames", "INTEGER", 1, "0", 0},
        {"effect_json", "TEXT", 0, no, 0},
        {"enabled", "INTEGER", 1, "1", 0},
        {"pan", "REAL", 1, "0.0", 0},
        {"channels_json", "TEXT", 1, "'\"auto\"'", 0},
        {"channel", "INTEGER", 1, "0", 0}}},
      {"markers",
       {{"id", "TEXT", 0, no, 1},
        {"timeline_id", "TEXT", 1, no, 0},
        {"frame", "INTEGER", 1, no, 0},
        {"label", "TEXT", 1, no, 0},
        {"color", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"containers",
       {{"id", "TEXT", 0, no, 1},
        {"name", "TEXT", 1, no, 0},
        {"kind_json", "TEXT", 1, no, 0},
        {"parent_id", "TEXT", 0, no, 0},
        {"recipe_id", "TEXT", 0, no, 0},
        {"created_by_json", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"graph_nodes",
       {{"id", "TEXT", 0, no, 1},
        {"container_id", "TEXT", 0, no, 0},
        {"name", "TEXT", 1, no, 0},
        {"kind_json", "TEXT", 1, no, 0},
        {"params_json", "TEXT", 1, no, 0},
        {"provenance_json", "TEXT", 0, no, 0},
        {"output_media_id", "TEXT", 0, no, 0},
        {"stale", "INTEGER", 1, "0", 0},
        {"created_by_json", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"graph_edges",
       {{"id", "TEXT", 0, no, 1},
        {"from_node", "TEXT", 1, no, 0},
        {"from_port", "TEXT", 1, no, 0},
        {"to_node", "TEXT", 1, no, 0},
        {"to_port", "TEXT", 1, no, 0}}},
      {"bin_batches",
       {{"id", "TEXT", 0, no, 1},
        {"label", "TEXT", 1, no, 0},
        {"created_by_json", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"media_items",
       {{"id", "TEXT", 0, no, 1},
        {"rel_path", "TEXT", 1, no, 0},
        {"kind_json", "TEXT", 1, no, 0},
        {"batch_id", "TEXT", 0, no, 0},
        {"unseen", "INTEGER", 1, "1", 0},
        {"rating_json", "TEXT", 1, no, 0},
        {"created_by_json", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"review_notes",
       {{"id", "TEXT", 0, no, 1},
        {"timeline_id", "TEXT", 1, no, 0},
        {"frame", "INTEGER", 1, no, 0},
        {"text", "TEXT", 1, no, 0},
        {"status_json", "TEXT", 1, no, 0},
        {"author_json", "TEXT", 1, no, 0},
        {"verdict_model", "TEXT", 0, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
      {"async_jobs",
       {{"id", "TEXT", 0, no, 1},
        {"node_id", "TEXT", 0, no, 0},
        {"provider_id", "TEXT", 1, no, 0},
        {"model_id", "TEXT", 1, no, 0},
        {"prompt_as_sent", "TEXT", 0, no, 0},
        {"inputs_json", "TEXT", 1, no, 0},
        {"quoted_cost_usd", "REAL", 1, "0.0", 0},
        {"status_json", "TEXT", 1, no, 0},
        {"progress", "REAL", 1, "0.0", 0},
        {"output_media_id", "TEXT", 0, no, 0},
        {"error_message", "TEXT", 0, no, 0},
        {"requested_by_json", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0},
        {"updated_at", "TEXT", 1, no, 0},
        {"external_request_id", "TEXT", 0, no, 0},
        {"status_url", "TEXT", 0, no, 0}}},
      {"pending_feedback",
       {{"id", "TEXT", 0, no, 1},
        {"target_kind", "TEXT", 1, no, 0},
        {"target_id", "TEXT", 1, no, 0},
        {"summary", "TEXT", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0},
        {"sent_at", "TEXT", 0, no, 0}}},
      {"history_entries",
       {{"seq", "INTEGER", 0, no, 1},
        {"id", "TEXT", 1, no, 0},
        {"undo_batch_id", "TEXT", 1, no, 0},
        {"actor_json", "TEXT", 1, no, 0},
        {"command_name", "TEXT", 1, no, 0},
        {"summary", "TEXT", 1, no, 0},
        {"forward_json", "TEXT", 1, no, 0},
        {"inverse_json", "TEXT", 1, no, 0},
        {"reverted", "INTEGER", 1, "0", 0},
        {"created_at", "TEXT", 1, no, 0},
        {"undone_order", "INTEGER", 0, no, 0}}},
      {"scene_3d_state", {{"id", "TEXT", 0, no, 1}, {"scene_json", "TEXT", 1, no, 0}, {"updated_at", "TEXT", 1, no, 0}}},
      {"transitions",
       {{"id", "TEXT", 0, no, 1},
        {"track_id", "TEXT", 1, no, 0},
        {"from_clip_id", "TEXT", 1, no, 0},
        {"to_clip_id", "TEXT", 1, no, 0},
        {"kind_json", "TEXT", 1, no, 0},
        {"alignment_json", "TEXT", 1, no, 0},
        {"duration_frames", "INTEGER", 1, no, 0},
        {"created_at", "TEXT", 1, no, 0}}},
  };
  // Sixteen tables in creation order, plus SQLite's own sequence table.
  auto tables = store->conn().query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", {}, [](const Row& r) { return r.text(0); });
  // A new row in sqlite_master gets the next rowid, so the query's order is the order of creation.
  ASSERT_TRUE(tables.has_value());
  std::vector<std::string> want_tables;
  for (const auto& [t, cols] : expected) want_tables.push_back(t);
  std::vector<std::string> got_tables;
  // SQLite makes sqlite_sequence by itself because history_entries uses AUTOINCREMENT, so it is
  // left out of the comparison.
  for (const auto& t : *tables)
    if (t != "sqlite_sequence") got_tables.push_back(t);
  EXPECT_EQ(got_tables, want_tables);

  for (const auto& [table, cols] : expected) {
    SCOPED_TRACE(table);
    std::vector<SqlValue> p{sql_text(table)};
    auto got = store->conn().query_all<Col>(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid", p,
        [](const Row& r) -> ov_core::CoreResult<Col> {
          auto n = r.text(0);
          auto t = r.text(1);
          auto nn = r.i64(2);
          // opt_text, because a column without a default gives NULL here. That still counts as a
          // successful read, so `!d` below is true only for a value of the wrong type.
          auto d = r.opt_text(3);
          auto pk = r.i64(4);
          if (!n || !t || !nn || !d || !pk) return std::unexpected(ov_core::CoreError::sqlite("bad table_info row"));
          return Col{*n, *t, *nn, *d, *pk};
        });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Whole vectors are compared, so an extra, missing or moved column fails too.
    EXPECT_EQ(*got, cols);
  }
  // table_info does not report AUTOINCREMENT, so the table's own SQL is searched. The keyword
  // keeps SQLite from reusing the seq of a deleted row, so a higher seq is a later entry.
  EXPECT_EQ(scalar_text("SELECT sql FROM sqlite_master WHERE name = 'history_entries'").find("AUTOINCREMENT") !=
                std::string::npos,
            true);
}

// The foreign keys: cascades and SET NULL as the engine's deletes rely on.
TEST_F(StoreTest, ForeignKeysCascadeAndClear) {
  // The clip hangs on the timeline through its track, so deleting the timeline has to cascade over
  // two levels to reach it.
  Clip clip = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  Marker m{ids::MarkerId::new_id(), timeline.id, 10, "m", "#fff", at(0)};
  ASSERT_TRUE(store->insert_marker(m).has_value());
  ReviewNote note{ids::ReviewNoteId::new_id(), timeline.id, 5, "too dark", ReviewNoteStatus::Open, Actor::human(),
                  std::nullopt, at(0)};
  ASSERT_TRUE(store->insert_review_note(note).has_value());

  Container parent{ids::ContainerId::new_id(), "Act 1", ContainerKind::Scene, std::nullopt, std::nullopt,
                   Actor::human(), at(0)};
  Container child{ids::ContainerId::new_id(), "Shot 1", ContainerKind::Shot, parent.id, "recipe.x", Actor::human(),
                  at(1)};
  // Parent before child: foreign keys are checked on insert, so the child's parent_id must already
  // exist. The same goes for the nodes before the edge and the job.
  ASSERT_TRUE(store->insert_container(parent).has_value());
  ASSERT_TRUE(store->insert_container(child).has_value());
  GraphNode a = make_node(at(0), "a");
  a.container_id = parent.id;
  GraphNode b = make_node(at(1), "b");
  ASSERT_TRUE(store->insert_node(a).has_value());
  ASSERT_TRUE(store->insert_node(b).has_value());
  GraphEdge e{ids::EdgeId::new_id(), a.id, "out", b.id, "in"};
  ASSERT_TRUE(store->insert_edge(e).has_value());
  AsyncJob job = make_job(at(0));
  job.node_id = a.id;
  ASSERT_TRUE(store->insert_job(job).has_value());

  // Raw DELETE statements are used from here on, so that nothing but the foreign keys can remove
  // or clear the dependent rows.
  exec("DELETE FROM timelines WHERE id = ?1", timeline.id.str());
  for (ov_core::storage::Sql count : {Sql("SELECT COUNT(*) FROM tracks"), Sql("SELECT COUNT(*) FROM clips"),
                                      Sql("SELECT COUNT(*) FROM markers"), Sql("SELECT COUNT(*) FROM review_notes")})
    EXPECT_EQ(scalar_int(count), 0) << count.text();

  // This deletion clears references instead of cascading: the child container and the node in it
  // survive without a parent.
  exec("DELETE FROM containers WHERE id = ?1", parent.id.str());
  auto containers = store->list_containers();
  ASSERT_TRUE(containers.has_value());
  ASSERT_EQ(containers->size(), 1u);
  EXPECT_EQ(containers->front().parent_id, std::nullopt);
  auto nodes = store->list_nodes();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->front().container_id, std::nullopt);

  // One deletion shows both rules. The edge cannot exist without its end and goes; the job stays
  // and just loses its node_id.
  exec("DELETE FROM graph_nodes WHERE id = ?1", a.id.str());
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM graph_edges"), 0);
  auto j = store->get_job(job.id);
  ASSERT_TRUE(j.has_value() && j->has_value());
  EXPECT_EQ((*j)->node_id, std::nullopt);
}

// A database from before the remote-reference columns of jobs.
TEST(StoreSetup, OpenMigratesAnOlderDatabase) {
  TempDir dir;
  {
    // The inner block closes this connection before the store opens the file.
    auto c = Connection::open(dir / "project.db");
    ASSERT_TRUE(c.has_value());
    // Just two tables are made, and async_jobs has 14 columns, so open has to add both the missing
    // tables and the missing columns.
    ASSERT_TRUE(c->exec_script(R"SQL(
      CREATE TABLE project_meta (id TEXT PRIMARY KEY, title TEXT NOT NULL, logline TEXT, budget_usd REAL,
        spent_usd REAL NOT NULL DEFAULT 0.0, review_before_sending INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE async_jobs (id TEXT PRIMARY KEY, node_id TEXT, provider_id TEXT NOT NULL,
        model_id TEXT NOT NULL, prompt_as_sent TEXT, inputs_json TEXT NOT NULL,
        quoted_cost_usd REAL NOT NULL DEFAULT 0.0, status_json TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0.0,
        output_media_id TEXT, error_message TEXT, requested_by_json TEXT NOT NULL, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL);
      INSERT INTO project_meta VALUES ('proj_old', 'Old', NULL, 12.5, 1.0, 1,
        '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00');
      INSERT INTO async_jobs VALUES ('job_old', NULL, 'fal', 'flux', NULL, '{}', 0.5, '"completed"', 1.0,
        NULL, NULL, '{"type":"human"}', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00');
    )SQL")
                    .has_value());
  }
  auto opened = ProjectStore::open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // Held in an optional so that the reset() further down can close the project before it is opened
  // again.
  std::optional<ProjectStore> s(std::move(*opened));
  auto cols = s->conn().query_all<std::string>("SELECT name FROM pragma_table_info('async_jobs') ORDER BY cid", {},
                                               [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(cols.has_value());
  // 14 old columns plus two added ones. They sit at indexes 14 and 15, the same places as in a new
  // database.
  ASSERT_EQ(cols->size(), 16u);
  EXPECT_EQ((*cols)[14], "external_request_id");
  EXPECT_EQ((*cols)[15], "status_url");

  auto job = s->get_job(ids::JobId("job_old"));
  ASSERT_TRUE(job.has_value() && job->has_value()) << (job ? "" : job.error().display());
  EXPECT_EQ((*job)->status, JobStatus::Completed);
  // The old row gets NULL in the added columns, which reads as no value.
  EXPECT_EQ((*job)->external_request_id, std::nullopt);
  // The missing tables were created; existing rows were not rewritten.
  auto tls = s->list_timelines();
  ASSERT_TRUE(tls.has_value());
  // Opening creates tables but no default rows: the Main Cut timeline and its tracks come from
  // init alone.
  EXPECT_TRUE(tls->empty());
  auto meta = s->get_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->budget_usd, 12.5);
  EXPECT_TRUE(meta->review_before_sending);

  // Opening the now current database again: both migrations fail quietly.
  s.reset();
  auto again = ProjectStore::open(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().display();
}

// A project made by the build before levels, fades, flags, marks and transitions: its rows read
// with the defaults, the new columns are written like the others, and the undo record the old
// build wrote still takes its change back.
TEST(StoreSetup, AProjectFromBeforeLevelsAndTransitionsOpensWithTheirDefaults) {
  using Old = ov_testing::ProjectBeforeLevels;
  TempDir dir;
  ASSERT_TRUE(ov_testing::write_project_before_levels(dir.path()).has_value());
  // The second pass runs against the database the first one migrated, so it repeats every check
  // with no columns left to add.
  for (int opening = 0; opening < 2; ++opening) {  // migrated, then already current
    auto opened = ov_core::ProjectEngine::open(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ProjectStore& s = opened->store();
    auto tl = s.get_timeline(ids::TimelineId(Old::kTimeline));
    ASSERT_TRUE(tl.has_value() && tl->has_value()) << (tl ? "" : tl.error().display());
    EXPECT_EQ((*tl)->mark_in, std::nullopt);
    EXPECT_EQ((*tl)->mark_out, std::nullopt);
    auto tracks = s.list_tracks_for_timeline(ids::TimelineId(Old::kTimeline));
    ASSERT_TRUE(tracks.has_value());
    ASSERT_EQ(tracks->size(), 2u);
    for (const auto& t : *tracks) {
      // The odd one out: its column default is 1, so old tracks read as true, while the other
      // flags read as false. `enabled` on the clips below works the same way.
      EXPECT_TRUE(t.sync_lock) << t.name;
      EXPECT_FALSE(t.locked) << t.name;
      EXPECT_EQ(t.gain_db, 0.0) << t.name;
      EXPECT_FALSE(t.solo) << t.name;
    }
    // Written by the old build, so this shows that migrating keeps existing values besides filling
    // in new ones.
    EXPECT_TRUE(tracks->back().muted);
    auto clips = s.list_clips_for_timeline(ids::TimelineId(Old::kTimeline));
    ASSERT_TRUE(clips.has_value());
    ASSERT_EQ(clips->size(), 2u);
    for (const auto& c : *clips) {
      EXPECT_EQ(c.gain_db, 0.0) << c.name;
      EXPECT_EQ(c.fade_in_frames, 0) << c.name;
      EXPECT_EQ(c.fade_out_frames, 0) << c.name;
      EXPECT_EQ(c.effect_json, std::nullopt) << c.name;
      EXPECT_TRUE(c.enabled) << c.name;
    }
    auto transitions = s.list_transitions_for_timeline(ids::TimelineId(Old::kTimeline));
    ASSERT_TRUE(transitions.has_value());
    EXPECT_TRUE(transitions->empty());
    // The new columns are written like the others.
    Clip louder = clips->back();
    // The four values all differ from their defaults, so a column that update_clip left out would
    // show in the comparison below.
    louder.gain_db = 3.0;
    louder.fade_out_frames = 12;
    louder.effect_json = ov_core::json::Value{{"values", {{"amount", 0.5}}}};
    louder.enabled = false;
    ASSERT_TRUE(s.update_clip(louder).has_value());
    auto back = s.get_clip(louder.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, louder);
    // Puts the clip back as it was, so the second pass finds the defaults again and the undo below
    // starts from the old build's state.
    ASSERT_TRUE(s.update_clip(clips->back()).has_value());
  }
  auto engine = ov_core::ProjectEngine::open(dir.path());
  ASSERT_TRUE(engine.has_value());
  // The loop's engines are closed by now, so the change to undo can come only from the history
  // stored in the database.
  auto undone = engine->undo_last();
  ASSERT_TRUE(undone.has_value()) << undone.error().display();
  auto shot = engine->store().get_clip(ids::ClipId(Old::kShot));
  ASSERT_TRUE(shot.has_value() && shot->has_value());
  // Frame 0 is where the clip stood before the recorded change. Its level must still be the
  // default, not something the older record brought back.
  EXPECT_EQ((*shot)->start_frame, 0);
  EXPECT_EQ((*shot)->gain_db, 0.0);
}

TEST(StoreSetup, ConfigureAndSchemaOnAFreshConnection) {
  TempDir dir;
  auto c = Connection::open(dir / "x.db");
  ASSERT_TRUE(c.has_value());
  // Must come before the insert below: SQLite normally leaves foreign keys off on a new
  // connection, and the bad timeline_id would then be accepted.
  ASSERT_TRUE(configure_sqlite(*c).has_value());
  ASSERT_TRUE(init_schema(*c).has_value());
  ASSERT_TRUE(init_schema(*c).has_value());  // idempotent
  // The columns left out, such as sync_lock and pan, take their defaults, so the unknown timeline
  // is the one thing wrong with this row.
  auto fk = c->execute("INSERT INTO tracks (id, timeline_id, name, kind_json, order_index, muted) "
                       "VALUES ('t', 'no_such_timeline', 'x', '\"video\"', 0, 0)");
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().display(), "SQLite error: FOREIGN KEY constraint failed");
}

// Programs that open one project at the same moment as others close it (the last one's close
// checkpoints the log and deletes it, a first reader recovers the log) all open it: none gives
// up on "database is locked". Each process opens, reads and closes the project again and again.
TEST(StoreSetup, ManyProcessesOpeningAndClosingOneProjectAllOpenIt) {
  TempDir dir;
  const auto root = dir / "proj";
  // The store returned by init is a temporary that closes at the end of this statement. No
  // connection is therefore open at the fork, which matters because SQLite connections must not be
  // carried into a child process.
  ASSERT_TRUE(ProjectStore::init(root, "Shared", std::nullopt).has_value());
  constexpr int kProcesses = 8;
  // Each child reports its failures as its exit status, which holds 8 bits. 40 fits; with more
  // than 255 openings the count could wrap, and 256 failures would read as 0.
  constexpr int kOpenings = 40;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failed = 0;
      for (int n = 0; n < kOpenings; ++n) {
        // The store is destroyed at the end of each round, so every opening is followed by a
        // close, and the project keeps going from no connections to some and back while the others
        // run.
        auto store = ProjectStore::open(root);
        // Opening is not enough: the read must work too. get_meta is tried only when the open
        // succeeded.
        if (!store || !store->get_meta()) ++failed;
      }
      // _Exit ends the child without running destructors or GoogleTest's reporting, so it neither
      // cleans up the folder the other processes still use nor runs the remaining tests a second
      // time.
      std::_Exit(failed);
    }
    // Reached by the parent alone, since the child has exited above. A pid of -1 means the fork
    // failed.
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : pids) {
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // A child killed by a signal has no exit status to read, so it must count as a failure here
    // before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(raw));
    failed += WEXITSTATUS(raw);
  }
  // The total covers 8 * 40 = 320 openings, and a single failed one is enough to fail the test.
  EXPECT_EQ(failed, 0) << "openings of " << kProcesses * kOpenings << " failed";
}
