/*
 * Gives each test a new project on disk and short ways to fill and query it. GoogleTest runs SetUp
 * before each StoreTest body; that creates the project, keeps it open as `store`, and copies out
 * its one timeline and six tracks for the test to refer to. exec and the scalar readers go round
 * the store's record methods and run SQL on its own connection, so a test can check or change raw
 * rows. The make_ builders only fill records in memory; the test has to insert them.
 */
#pragma once
// A fresh project in a temporary folder, and small builders of records for the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ov/core/model/records.hpp"
#include "ov/project/columns.hpp"
#include "ov/project/store.hpp"
#include "temp_dir.hpp"

namespace ov_test {

using namespace ov_core::model;
namespace ids = ov_core::ids;
using ov_core::Instant;
using ov_core::storage::ProjectStore;
using ov_core::storage::Row;

// 2025-01-01T00:00:00Z plus `sec` seconds.
inline Instant at(int64_t sec, int64_t nanos = 0) {
  using namespace std::chrono;
  return Instant(seconds(1735689600 + sec) + nanoseconds(nanos));
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests may use `store` and
  // `tracks` without checking them.
  void SetUp() override { make_project("proj"); }

  // A new project in the sub-folder `name` of the test's folder becomes `store`.
  void make_project(const std::string& name) {
    // The previous store closes before the next one is made, and `store` stays empty if init
    // fails.
    store.reset();
    auto s = ProjectStore::init(dir.path() / name, "Test Film", std::string("A logline"));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store.emplace(std::move(*s));
    auto tls = store->list_timelines();
    ASSERT_TRUE(tls.has_value() && tls->size() == 1);
    timeline = tls->front();
    auto trs = store->list_tracks_for_timeline(timeline.id);
    ASSERT_TRUE(trs.has_value() && trs->size() == 6);
    // Copies from the time of setup: later writes to the database do not show in them.
    tracks = *trs;
  }

  // Runs a fixed statement on the store's connection, failing the test on error.
  template <class... V>
  void exec(ov_core::storage::Sql sql, V... params) {
    auto r = store->conn().execute(sql, {ov_core::storage::SqlValue(params)...});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The text of column 0 of the first row.
  std::string scalar_text(ov_core::storage::Sql sql) {
    // Takes no parameters. A missing row or a NULL fails the test but still returns an empty
    // string, so the caller can go on.
    auto v = store->conn().query_optional<std::string>(sql, {}, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(v.has_value() && v->has_value());
    return v && *v ? **v : std::string{};
  }
  int64_t scalar_int(ov_core::storage::Sql sql) {
    auto v = store->conn().query_optional<int64_t>(sql, {}, [](const Row& r) { return r.i64(0); });
    EXPECT_TRUE(v.has_value() && v->has_value());
    // -1 cannot be mistaken for a row count.
    return v && *v ? **v : -1;
  }

  Clip make_clip(const ids::TrackId& track, int64_t start, std::string name = "clip") {
    Clip c;
    c.id = ids::ClipId::new_id();
    c.track_id = track;
    c.name = std::move(name);
    c.source = clip_source::Media{ids::MediaId("med_1")};
    c.start_frame = start;
    c.duration_frames = 48;
    // Start offset and speed differ from the plain 0 and 1.0, so a value lost on the way to the
    // database shows up in a comparison.
    c.source_in_frame = 3;
    c.speed = 1.5;
    c.grade_json = ov_core::json::Value{{"lift", 0.1}, {"gain", {1, 2}}};
    c.created_by = Actor::agent("director-bot");
    return c;
  }

  GraphNode make_node(Instant created, std::string name = "node") {
    GraphNode n;
    n.id = ids::NodeId::new_id();
    n.name = std::move(name);
    n.kind = node_kind::AiGenerate{"fal", "flux"};
    n.params = ov_core::json::Value{{"z", 1}, {"a", "b"}};
    n.created_by = Actor::human();
    n.created_at = created;
    return n;
  }

  AsyncJob make_job(Instant created) {
    AsyncJob j;
    j.id = ids::JobId::new_id();
    j.provider_id = "fal";
    j.model_id = "flux";
    j.prompt_as_sent = "a red door";
    j.inputs_json = ov_core::json::Value{{"prompt", "a red door"}, {"n", 2}};
    j.quoted_cost_usd = 0.25;
    j.status = JobStatus::Running;
    j.progress = 0.3f;
    j.requested_by = Actor::agent("a1");
    j.created_at = created;
    // Both stamps are equal, as for a job that has not changed since it was made.
    j.updated_at = created;
    return j;
  }

  MediaItem make_media(Instant created, std::string path = "media/imports/a.png") {
    MediaItem m;
    m.id = ids::MediaId::new_id();
    m.rel_path = std::move(path);
    m.kind = MediaKind::Image;
    m.unseen = true;
    m.rating = CurationRating::Like;
    m.created_by = Actor::agent("a1");
    m.created_at = created;
    return m;
  }

  // Declared before `store` on purpose of order: members are destroyed in reverse, so the store
  // closes its files before `dir` goes.
  TempDir dir;
  std::optional<ProjectStore> store;
  Timeline timeline;
  std::vector<Track> tracks;
};

}  // namespace ov_test
