// Column encodings and row readers: the texts written, strict reads, fallbacks.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace ov_test;
using namespace ov_core::storage;
using ov_core::CoreError;

// Checks both directions for each case: the instant gives exactly this text, and the text gives
// back the same instant to the nanosecond.
TEST(InstantText, FractionOnlyWhenNeededAndPlusZeroOffset) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The fraction grows in groups of three digits, as many as the value needs: none for 0, three
  // for half a second (.500), six for 1,000 ns (.000001) and nine for 1 ns.
  const Case cases[] = {
      {0, "2025-01-01T00:00:12+00:00"},
      {500'000'000, "2025-01-01T00:00:12.500+00:00"},
      {1'000, "2025-01-01T00:00:12.000001+00:00"},
      {1, "2025-01-01T00:00:12.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instant_text(at(12, c.nanos)), c.text);
    EXPECT_EQ(parse_dt(c.text), at(12, c.nanos));
  }
}

// An offset is taken off to reach UTC: 02:00:12 at +02:00 is 00:00:12. Text that can't be read
// gives the current time instead of an error.
TEST(InstantText, ParseDtConvertsOffsetsAndNeverFails) {
  EXPECT_EQ(parse_dt("2025-01-01T02:00:12+02:00"), at(12));
  EXPECT_EQ(parse_dt("2025-01-01T00:00:12Z"), at(12));
  // The fallback is a clock reading that can't be known beforehand, so it is held between one
  // taken before the loop and one taken after the parse.
  auto before = ov_core::now_utc();
  // A date without a time and a time without an offset count as unreadable too, not as midnight or
  // as UTC.
  for (const char* bad : {"", "yesterday", "2025-01-01", "2025-01-01T00:00:12"}) {
    auto t = parse_dt(bad);
    EXPECT_GE(t, before) << bad;
    EXPECT_LE(t, ov_core::now_utc()) << bad;
  }
}

// Compares the stored text itself rather than the values read back, so the order of keys, the
// spacing and the number forms all count. A change here means that new rows are written
// differently from those in existing projects.
TEST_F(StoreTest, EncodedColumnTextsAreExact) {
  Clip c = make_clip(tracks[2].id, 7);
  ASSERT_TRUE(store->insert_clip(c).has_value());
  EXPECT_EQ(scalar_text("SELECT source_json FROM clips"), R"({"source_kind":"media","media_id":"med_1"})");
  EXPECT_EQ(scalar_text("SELECT grade_json FROM clips"), R"({"gain":[1,2],"lift":0.1})");
  EXPECT_EQ(scalar_text("SELECT created_by_json FROM clips"), R"({"type":"agent","id":"director-bot"})");
  // The speed is stored as a REAL, even where its value is a whole number.
  EXPECT_EQ(scalar_text("SELECT typeof(speed) FROM clips"), "real");

  AsyncJob j = make_job(at(3, 250'000'000));
  ASSERT_TRUE(store->insert_job(j).has_value());
  // The status is stored as a JSON string, so the quotes are part of the column's text.
  EXPECT_EQ(scalar_text("SELECT status_json FROM async_jobs"), "\"running\"");
  EXPECT_EQ(scalar_text("SELECT inputs_json FROM async_jobs"), R"({"n":2,"prompt":"a red door"})");
  EXPECT_EQ(scalar_text("SELECT requested_by_json FROM async_jobs"), R"({"type":"agent","id":"a1"})");
  EXPECT_EQ(scalar_text("SELECT created_at FROM async_jobs"), "2025-01-01T00:00:03.250+00:00");
  // The 32-bit progress widened, not the 64-bit literal.
  std::vector<SqlValue> widened{sql_real(static_cast<double>(0.3f))};
  // Widened to 64 bits, 0.3f is about 0.3000000119, not 0.3. SQLite does the comparison, so it
  // sees the stored number before any reader narrows it; the second half shows that the two values
  // really differ.
  auto same = store->conn().query_optional<bool>("SELECT progress = ?1 AND progress <> 0.3 FROM async_jobs", widened,
                                                 [](const Row& r) { return r.flag(0); });
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_TRUE(**same);
}

TEST_F(StoreTest, ProgressReadsBackAsTheNearest32BitFloat) {
  AsyncJob j = make_job(at(0));
  j.progress = 0.3f;
  ASSERT_TRUE(store->insert_job(j).has_value());
  auto got = store->get_job(j.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->progress, 0.3f);
  // A 64-bit 0.3 put in by hand still narrows to the same float.
  exec("UPDATE async_jobs SET progress = ?1", 0.3);
  // The stored number is now the 64-bit 0.3, and 0.3f is the 32-bit float nearest to it, so an
  // exact comparison holds.
  got = store->get_job(j.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->progress, 0.3f);
}

// Values edited by hand into columns the readers take strictly fail the whole list.
TEST_F(StoreTest, StrictColumnsRejectWrongTypesAndRanges) {
  struct Case {
    const char* what;
    // Takes the case's value as its only parameter, ?1.
    Sql edit;
    ov_core::storage::SqlValue value;
    // Whether reading the timelines must fail. If so, the tracks are not read at all, since
    // finding them takes the id of the first timeline.
    bool timelines_fail;
    bool tracks_fail;
  };
  // The pairs around a limit show where it lies: an unsigned 32-bit column takes 4294967295 and
  // refuses 4294967296, and a signed one takes -2147483648 and refuses 2147483648. The text x24
  // and the number 1.5 can't be turned into integers without loss, so an INTEGER column keeps them
  // as they are and the reader has to refuse them.
  const Case cases[] = {
      {"fps_num -1", "UPDATE timelines SET fps_num = ?1", int64_t{-1}, true, false},
      {"width 2^32", "UPDATE timelines SET width = ?1", int64_t{4294967296}, true, false},
      {"height 2^32-1", "UPDATE timelines SET height = ?1", int64_t{4294967295}, false, false},
      {"fps_den as text", "UPDATE timelines SET fps_den = ?1", std::string("x24"), true, false},
      {"fps_den as real", "UPDATE timelines SET fps_den = ?1", 1.5, true, false},
      // A TEXT column turns numbers into text on the way in; only a BLOB is no text there.
      {"name as blob", "UPDATE timelines SET name = CAST(?1 AS BLOB)", std::string("Main"), true, false},
      {"created_at as blob", "UPDATE timelines SET created_at = CAST(?1 AS BLOB)", std::string("2025"), true, false},
      {"name as number (stored as text)", "UPDATE timelines SET name = ?1", int64_t{5}, false, false},
      {"order_index 2^31", "UPDATE tracks SET order_index = ?1 WHERE order_index = 5", int64_t{2147483648}, false,
       true},
      {"order_index -2^31", "UPDATE tracks SET order_index = ?1 WHERE order_index = 5", int64_t{-2147483648LL}, false,
       false},
      {"muted as text", "UPDATE tracks SET muted = ?1", std::string("yes"), false, true},
      {"muted as real", "UPDATE tracks SET muted = ?1", 1.5, false, true},
      // An INTEGER column stores a whole REAL as an integer.
      {"muted as whole real", "UPDATE tracks SET muted = ?1", 1.0, false, false},
      {"track name as blob", "UPDATE tracks SET name = CAST(?1 AS BLOB)", std::string("V"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh project.
    TempDir d;
    // A bad value left by one case would fail the reads of the next, so the fixture's own store
    // isn't used here.
    auto s = ProjectStore::init(d / "p", "T", std::nullopt);
    ASSERT_TRUE(s.has_value());
    std::vector<SqlValue> p{c.value};
    ASSERT_TRUE(s->conn().execute(c.edit, p).has_value());
    auto tls = s->list_timelines();
    // Checked both ways: a case marked false must read without error, so a reader that became too
    // strict fails as well.
    EXPECT_EQ(!tls.has_value(), c.timelines_fail);
    if (!tls) {
      EXPECT_EQ(tls.error().kind(), CoreError::Kind::Sqlite);
      // Without a list there is no timeline id to ask the tracks for.
      continue;
    }
    auto trs = s->list_tracks_for_timeline(tls->front().id);
    EXPECT_EQ(!trs.has_value(), c.tracks_fail);
    if (!trs) {
      EXPECT_EQ(trs.error().kind(), CoreError::Kind::Sqlite);
    }
  }
}

// The message gives the column's position, its name, the value and the type it didn't fit. The
// position follows the order of the columns read, so a column added before width changes this
// text.
TEST_F(StoreTest, ConversionErrorNamesTheColumn) {
  exec("UPDATE timelines SET width = ?1", int64_t{4294967296});
  auto tls = store->list_timelines();
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().display(), "SQLite error: column 4 (`width`): integer 4294967296 out of range for u32");
}

// 2 and -7 both read as true, so a reader that compared with 1 would fail. The third track is left
// as it was and shows that zero still reads as false. The indexes below rely on the tracks being
// listed by order_index.
TEST_F(StoreTest, FlagsReadAnyNonZeroIntegerAsTrue) {
  exec("UPDATE tracks SET muted = 2 WHERE order_index = ?1", int64_t{0});
  exec("UPDATE tracks SET muted = -7 WHERE order_index = ?1", int64_t{1});
  auto trs = store->list_tracks_for_timeline(timeline.id);
  ASSERT_TRUE(trs.has_value());
  EXPECT_TRUE((*trs)[0].muted);
  EXPECT_TRUE((*trs)[1].muted);
  EXPECT_FALSE((*trs)[2].muted);
}

// Unparsable JSON columns take their fallbacks.
TEST_F(StoreTest, UnreadableJsonColumnsTakeTheirFallbacks) {
  // One row for each kind of record, with values that differ from the fallbacks where it matters:
  // the container is a Prop and falls back to Free, for instance. Otherwise a fallback couldn't be
  // told from a value that was read.
  Clip clip = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  Container ctr{ids::ContainerId::new_id(), "C", ContainerKind::Prop, std::nullopt, std::nullopt, Actor::human(), at(0)};
  ASSERT_TRUE(store->insert_container(ctr).has_value());
  GraphNode node = make_node(at(0));
  // Set here so that the missing provenance checked below comes from the unreadable text and not
  // from a column that was empty all along.
  node.provenance = Provenance{{}, {}, "fal", "flux", std::nullopt, 0.5, std::nullopt};
  ASSERT_TRUE(store->insert_node(node).has_value());
  MediaItem media = make_media(at(0));
  ASSERT_TRUE(store->insert_media(media).has_value());
  AsyncJob job = make_job(at(0));
  ASSERT_TRUE(store->insert_job(job).has_value());

  // Text that is no value of the column's type; trailing text after a value also fails.
  exec("UPDATE tracks SET kind_json = ?1", std::string("\"trumpet\""));
  exec("UPDATE clips SET source_json = ?1, grade_json = ?2", std::string("{\"source_kind\":\"tape\"}"),
       std::string("{not json"));
  // Begins with a valid kind. Reading Free below rather than Prop shows that the whole text has to
  // parse, not just its beginning.
  exec("UPDATE containers SET kind_json = ?1", std::string("\"prop\" x"));
  // Three ways to be unreadable: valid JSON of the wrong shape for a kind, text that is no JSON,
  // and an object in which one field has the wrong type.
  exec("UPDATE graph_nodes SET kind_json = ?1, params_json = ?2, provenance_json = ?3", std::string("[]"),
       std::string("nope"), std::string("{\"input_node_ids\":5}"));
  // Names are matched by exact case, so "Like" with a capital is no rating.
  exec("UPDATE media_items SET kind_json = ?1, rating_json = ?2", std::string("\"movie\""), std::string("\"Like\""));
  exec("UPDATE async_jobs SET inputs_json = ?1, status_json = ?2", std::string(""), std::string("\"done\""));

  auto trs = store->list_tracks_for_timeline(timeline.id);
  ASSERT_TRUE(trs.has_value());
  // The edit had no WHERE clause, so each track of the timeline has lost its kind and falls back
  // to Video.
  for (const auto& t : *trs) EXPECT_EQ(t.kind, TrackKind::Video);

  auto c = store->get_clip(clip.id);
  ASSERT_TRUE(c.has_value() && c->has_value());
  // The fallback is a title with empty text, so the clip still loads and keeps its place in the
  // timeline.
  EXPECT_EQ((*c)->source, ClipSource(clip_source::Title{""}));
  EXPECT_EQ((*c)->grade_json, std::nullopt);

  auto cs = store->list_containers();
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(cs->front().kind, ContainerKind::Free);

  auto ns = store->list_nodes();
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->front().kind, NodeKind(node_kind::MediaInput{}));
  EXPECT_TRUE(ns->front().params.is_null());
  EXPECT_EQ(ns->front().provenance, std::nullopt);

  auto m = store->get_media(media.id);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->kind, MediaKind::Other);
  EXPECT_EQ((*m)->rating, CurationRating::None);

  auto j = store->get_job(job.id);
  ASSERT_TRUE(j.has_value() && j->has_value());
  // Null rather than an empty object: code that uses a job's inputs has to expect a null here.
  EXPECT_TRUE((*j)->inputs_json.is_null());
  EXPECT_EQ((*j)->status, JobStatus::Queued);
}

TEST_F(StoreTest, NullGradeReadsAsNoGrade) {
  Clip clip = make_clip(tracks[2].id, 0);
  clip.grade_json.reset();
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  // A missing grade is stored as SQL NULL, not as the JSON text null; typeof tells the two apart.
  EXPECT_EQ(scalar_text("SELECT typeof(grade_json) FROM clips"), "null");
  auto c = store->get_clip(clip.id);
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->grade_json, std::nullopt);
}

TEST_F(StoreTest, JobRemoteReferencesAreAbsentWhenUnreadable) {
  AsyncJob job = make_job(at(0));
  job.external_request_id = "req-1";
  job.status_url = "https://example.test/s";
  ASSERT_TRUE(store->insert_job(job).has_value());
  // Stored as BLOBs (a TEXT column would turn numbers into text).
  exec("UPDATE async_jobs SET external_request_id = CAST(?1 AS BLOB), status_url = CAST(?2 AS BLOB)",
       std::string("42"), std::string("u"));
  // These two columns are optional, so a BLOB in them reads as no value. The same BLOB in a
  // required text column, such as a timeline's name, fails the read.
  auto j = store->get_job(job.id);
  ASSERT_TRUE(j.has_value() && j->has_value()) << (j ? "" : j.error().display());
  EXPECT_EQ((*j)->external_request_id, std::nullopt);
  EXPECT_EQ((*j)->status_url, std::nullopt);
}

TEST_F(StoreTest, UnreadableInstantsReadAsTheMomentOfReading) {
  Marker m{ids::MarkerId::new_id(), timeline.id, 1, "m", "#fff", at(0)};
  ASSERT_TRUE(store->insert_marker(m).has_value());
  exec("UPDATE markers SET created_at = ?1", std::string("last tuesday"));
  // The row doesn't fail and the stored text isn't reported: the marker gets the time of this
  // read, so two reads may give two different times.
  auto before = ov_core::now_utc();
  auto ms = store->list_markers(timeline.id);
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(ms->front().created_at, before);
  EXPECT_LE(ms->front().created_at, ov_core::now_utc());
}

// Who made a change is never guessed: an unreadable actor column fails the read.
TEST_F(StoreTest, UnreadableActorColumnsFailTheRow) {
  // One row in each table that has an actor column, so that the reads below fail because of the
  // actor and not because a row is missing.
  Clip clip = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  Container ctr{ids::ContainerId::new_id(), "C", ContainerKind::Prop, std::nullopt, std::nullopt, Actor::human(), at(0)};
  ASSERT_TRUE(store->insert_container(ctr).has_value());
  ASSERT_TRUE(store->insert_node(make_node(at(0))).has_value());
  MediaItem media = make_media(at(0));
  ASSERT_TRUE(store->insert_media(media).has_value());
  AsyncJob job = make_job(at(0));
  ASSERT_TRUE(store->insert_job(job).has_value());
  // The 0 is the sequence number, which the database assigns on insert.
  HistoryEntry h{ids::HistoryEntryId::new_id(), 0, ids::UndoBatchId::new_id(), Actor::agent("a"), "add_clip", "s",
                 nullptr, nullptr, false, at(0)};
  ASSERT_TRUE(store->append_history(h).has_value());

  // Valid JSON with an unknown type; the history row below gets text that isn't JSON at all. Both
  // must end in the same error.
  const std::string bad = R"({"type":"robot"})";
  exec("UPDATE clips SET created_by_json = ?1", bad);
  exec("UPDATE containers SET created_by_json = ?1", bad);
  exec("UPDATE graph_nodes SET created_by_json = ?1", bad);
  exec("UPDATE media_items SET created_by_json = ?1", bad);
  exec("UPDATE async_jobs SET requested_by_json = ?1", bad);
  exec("UPDATE history_entries SET actor_json = ?1", std::string("not json"));

  std::vector<std::pair<std::string, ov_core::CoreResult<void>>> reads;
  // The reads return different types. Keeping only the error or success of each lets one loop
  // check them all.
  auto as_void = [](const auto& r) -> ov_core::CoreResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  reads.emplace_back("clip", as_void(store->get_clip(clip.id)));
  reads.emplace_back("clips", as_void(store->list_clips_for_timeline(timeline.id)));
  reads.emplace_back("containers", as_void(store->list_containers()));
  reads.emplace_back("nodes", as_void(store->list_nodes()));
  reads.emplace_back("media", as_void(store->get_media(media.id)));
  reads.emplace_back("jobs", as_void(store->list_jobs()));
  reads.emplace_back("history", as_void(store->list_history()));
  // Reads history rows as well: the entry was appended as not reverted, so its unreadable actor
  // has to fail this call too.
  reads.emplace_back("undo batch", as_void(store->latest_active_undo_batch()));
  for (const auto& [what, r] : reads) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
    // The kind alone would also fit a wrong table or column name, so the text is checked for the
    // real cause.
    EXPECT_NE(r.error().text().find("unreadable actor"), std::string::npos) << r.error().text();
  }
}

// Actor texts read to the same actor whichever way they are written, including forms other
// than the one this program writes; text that does not parse still fails the row.
TEST_F(StoreTest, ActorColumnsReadEveryWrittenForm) {
  Clip clip = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  struct Case {
    std::string text;
    std::optional<Actor> actor;  // none: the row fails
  };
  // The first forms vary the spaces, escapes and order of keys, and give the fields as an array by
  // position. Two of the failing texts begin and end like the usual form: in one a quote closes
  // the id early, and in the other a single quote would have to both open and close the id. A
  // reader that only compared the beginning and the end would accept them.
  const Case cases[] = {
      {R"({"type":"human"})", Actor::human()},
      {R"({"type":"human"} )", Actor::human()},
      {R"({"type":"agent","id":"bench"})", Actor::agent("bench")},
      {R"({"type":"agent","id":""})", Actor::agent("")},
      {R"({"type":"agent","id":"a\"b\\c"})", Actor::agent("a\"b\\c")},
      {R"({"type":"agent","id":"\u00e9"})", Actor::agent("\u00e9")},
      {"{\"type\":\"agent\",\"id\":\"\u00e9t\u00e9\"}", Actor::agent("\u00e9t\u00e9")},
      {R"({"id":"x","type":"agent"})", Actor::agent("x")},
      {R"({ "type": "agent", "id": "x" })", Actor::agent("x")},
      {R"(["agent","x"])", Actor::agent("x")},
      {R"({"type":"agent","id":"a"}"})", std::nullopt},
      {R"({"type":"agent","id":"})", std::nullopt},
      {R"({"type":"agent"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    exec("UPDATE clips SET created_by_json = ?1", c.text);
    auto read = store->get_clip(clip.id);
    // An actor that can't be read fails the clip; no default actor takes its place.
    if (!c.actor) {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().text().find("unreadable actor"), std::string::npos) << read.error().text();
      continue;
    }
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->created_by, *c.actor);
  }
}

// Clip sources read to what the JSON reader makes of their text, whichever way it is written;
// text it refuses takes the fallback.
TEST_F(StoreTest, ClipSourceColumnsReadAsTheJsonReaderReadsThem) {
  Clip clip = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(clip).has_value());
  // Besides the usual forms: escapes, keys in another order, a key given twice, a field that
  // belongs to another kind, a value of the wrong type, an unknown kind, and text after the end,
  // where a space and an extra brace are to be told apart.
  const std::string texts[] = {
      R"({"source_kind":"media","media_id":"med_1"})",
      R"({"source_kind":"graph_node","node_id":"node_1"})",
      R"({"source_kind":"title","text":"Hello there"})",
      R"({"source_kind":"title","text":""})",
      R"({"source_kind":"title","text":"a\"b\\c\n"})",
      R"({"source_kind":"title","text":"\u00e9"})",
      "{\"source_kind\":\"title\",\"text\":\"\u00e9t\u00e9\"}",
      R"({"source_kind":"three_d_scene","scene_name":"s","camera_name":"c"})",
      R"({"media_id":"med_2","source_kind":"media"})",
      R"({ "source_kind": "media", "media_id": "med_3" })",
      R"({"source_kind":"media","node_id":"node_1"})",
      R"({"source_kind":"title","text":"x","text":"y"})",
      R"({"source_kind":"title","text":"x"} )",
      R"({"source_kind":"title","text":"x"}})",
      R"({"source_kind":"title","text":7})",
      R"({"source_kind":"film","text":"x"})",
      R"(["media","med_4"])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    exec("UPDATE clips SET source_json = ?1", text);
    auto read = store->get_clip(clip.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    // The expected value comes from the JSON reader itself and not from a list, so the column
    // reader is held to the same answer even for odd texts such as the repeated key. A new text
    // needs no expected value beside it.
    auto parsed = ov_core::json::from_text<ClipSource>(text);
    const ClipSource expected = parsed ? *parsed : ClipSource(clip_source::Title{});
    EXPECT_EQ((*read)->source, expected);
  }
}

// Status and free-value columns, however their text is written, read to what the JSON reader
// makes of it (common texts are read without the parser); text it refuses takes the fallback.
TEST_F(StoreTest, EnumAndFreeValueColumnsReadAsTheJsonReaderReadsThem) {
  AsyncJob job = make_job(at(0));
  ASSERT_TRUE(store->insert_job(job).has_value());
  const std::string statuses[] = {
      R"("completed")", R"("pending_approval")", R"("running")", R"("Completed")", R"("complet\u0065d")",
      R"( "failed")",   R"("failed" )",          R"("failed"x)",  R"({"cancelled":null})", R"("")",
      R"(")",           R"("x)",                 "\"caf\u00e9\"",  "5",                     "",
  };
  for (const auto& text : statuses) {
    SCOPED_TRACE(text);
    exec("UPDATE async_jobs SET status_json = ?1", text);
    auto read = store->get_job(job.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto parsed = ov_core::json::from_text<JobStatus>(text);
    // Queued is the same fallback as for a status with an unknown name.
    EXPECT_EQ((*read)->status, parsed ? *parsed : JobStatus::Queued);
  }
  // Aimed at what a quicker reader could get wrong: 2.0 must stay a real number,
  // 18446744073709551615 is the largest unsigned 64-bit integer, the key a comes twice with values
  // of different types, and the comma before the closing brace makes the text invalid.
  const std::string inputs[] = {
      R"({"prompt":"a \"b\"\n","n":2,"f":2.0,"neg":-3,"big":18446744073709551615})",
      R"({"a":1,"a":{"b":[1,2,{"c":null}]}})",
      R"([true,false,null,"\u00e9",1e3,-0.5])",
      R"("just text")",
      R"({"a":1,})",
      "{}",
  };
  for (const auto& text : inputs) {
    SCOPED_TRACE(text);
    exec("UPDATE async_jobs SET inputs_json = ?1", text);
    auto read = store->get_job(job.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto parsed = ov_core::json::from_text<ov_core::json::Value>(text);
    const ov_core::json::Value expected = parsed ? *parsed : ov_core::json::Value();
    EXPECT_EQ((*read)->inputs_json, expected);
    // The printed texts are compared as well, because values may count as equal although their
    // number forms differ, as 2 and 2.0 do.
    EXPECT_EQ((*read)->inputs_json.dump(), expected.dump());
  }
}

TEST_F(StoreTest, UnreadableHistoryJsonReadsAsNull) {
  // Both JSON values are set to objects, so a null read back can only come from the edit below.
  HistoryEntry h{ids::HistoryEntryId::new_id(), 0, ids::UndoBatchId::new_id(), Actor::human(), "add_marker", "s",
                 ov_core::json::Value{{"command", "add_marker"}}, ov_core::json::Value{{"inverse", "delete_marker"}},
                 false, at(0)};
  ASSERT_TRUE(store->append_history(h).has_value());
  // An object cut short and an array with a comma too many. The entry still loads with both values
  // null, whereas an unreadable actor in the same row would fail it.
  exec("UPDATE history_entries SET forward_json = ?1, inverse_json = ?2", std::string("{"), std::string("[1,]"));
  auto got = store->get_history_entry(h.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->forward_json.is_null());
  EXPECT_TRUE((*got)->inverse_json.is_null());
}
