// The hub's 3D scene operations: snapshot, save, reload, staging checks and spatial commands,
// against a real project. The renders are in hub_scene_render_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "hub_fixture.hpp"
#include "ov/scene3d/spatial.hpp"

namespace ov_hub_test {
namespace {

using ov_3d::scene::RenderPassMode;
using ov_3d::scene::Scene3D;
using ov_core::json::Value;
using ::testing::HasSubstr;

// Runs SQL on the project's database through a second connection, as another process would.
void run_sql(const std::filesystem::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "project.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The text is copied before sqlite3_free releases it, and the connection is closed before the
  // result is checked. ASSERT_EQ returns from the function when it fails, so a check placed higher
  // up would skip both.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  // A failure here ends only this helper. The calling test goes on unless it looks for fatal
  // failures itself.
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The tests tell apart three things a scene edit can touch: the shared scene (scene_3d_snapshot),
// the change counter (scene_3d_version, 1 in a fresh hub) and the stored row (stored_scene).
// Failures are judged by which of the three moved.
class HubSceneTest : public HubTest {
 protected:
  // Reads the row through the store and not through the hub, so it shows what was really written.
  // Nullopt means no scene has been stored. A failed read also gives nullopt, but records a test
  // failure first. The streamed r.error() is evaluated only when the expectation fails.
  std::optional<Scene3D> stored_scene() {
    auto r = with_store([](auto& s) { return s.load_scene_3d(); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::nullopt;
  }

  // Every later write of the scene row fails, as a full disk or a locked file would.
  void refuse_scene_writes() {
    // Two triggers are needed because a save may reach the table as an insert or as an update.
    // They are part of the database file, so they also bind the hub's own connection. RAISE(ABORT)
    // fails the statement with the text the tests search for.
    run_sql(root,
            "CREATE TRIGGER no_scene_insert BEFORE INSERT ON scene_3d_state BEGIN SELECT RAISE(ABORT, "
            "'scene writes refused'); END; CREATE TRIGGER no_scene_update BEFORE UPDATE ON scene_3d_state BEGIN "
            "SELECT RAISE(ABORT, 'scene writes refused'); END;");
  }

  // The demo scene with one object's height replaced. An id that matches nothing gives the plain
  // demo scene without any error, so tests must pass an id the demo has.
  Scene3D object_lifted(std::string_view id, float y) {
    Scene3D scene = Scene3D::demo_night_drive();
    for (auto& o : scene.objects)
      if (o.id == id) o.base_position.y = y;
    return scene;
  }

  // An agent's `count` frame_subject commands at 0, 0.05, 0.1 ... s, each of which must be in the
  // shared scene right after it returns, whatever `rival` does meanwhile on another thread (it
  // runs until the agent is done). The time of the last command.
  template <class Rival>
  float race_agent_commands(int count, std::string_view lost, Rival rival) {
    std::atomic<bool> agent_done = false;
    {
      // The inner block exists for its end: the jthreads are joined there in reverse order, the
      // agent first and then the rival, whose loop stops once agent_done is set. The flag is
      // declared outside the block so that it outlives both threads. Nothing captured by reference
      // is in use after the block.
      std::jthread other([&] {
        while (!agent_done) rival();
      });
      std::jthread agent([&] {
        for (int i = 0; i < count; ++i) {
          // Built with the same float arithmetic as the returned time, so both can be compared
          // with == and need no tolerance.
          const float t = static_cast<float>(i) * 0.05f;
          auto r = hub->scene_3d_spatial_command("frame_subject", Value{{"subject_id", "obj_mara"}, {"time_secs", t}});
          // EXPECT and not ASSERT: a failed ASSERT would leave the lambda before agent_done is
          // set, and the rival would then loop for ever.
          EXPECT_TRUE(r.has_value());
          // One snapshot serves both the size check and the time check. Two snapshots could
          // straddle a change made by the rival. The size is tested first so that the index is
          // valid.
          const Scene3D now = hub->scene_3d_snapshot();
          EXPECT_TRUE(now.camera.agent_keys.size() == 1 && now.camera.agent_keys[0].time_secs == t)
              << "command " << i << lost;
        }
        agent_done = true;
      });
    }
    // With 150 commands this is 149 * 0.05f, about 7.45 s, the very value the last pass of the
    // loop sent.
    return static_cast<float>(count - 1) * 0.05f;
  }

  // The reference points into the scene passed in, so that scene must be a named object that
  // outlives it, not a temporary.
  const ov_3d::scene::SceneObject& object_of(const Scene3D& scene, std::string_view id) {
    for (const auto& o : scene.objects)
      if (o.id == id) return o;
    // A reference cannot stand for a missing object, so an unknown id throws, which GoogleTest
    // reports as a failure of the running test.
    throw std::runtime_error("no such object");
  }
};

// ---- Snapshot, save, reload ----

TEST_F(HubSceneTest, SnapshotIsACopyOfTheSharedScene) {
  // A hub on a project without a stored scene starts from the demo scene. Many tests below rely on
  // this as their starting point.
  Scene3D copy = hub->scene_3d_snapshot();
  EXPECT_EQ(copy, Scene3D::demo_night_drive());
  copy.name = "Changed";
  EXPECT_EQ(hub->scene_3d_snapshot().name, Scene3D::demo_night_drive().name);
}

TEST_F(HubSceneTest, SaveSharesAndStoresTheSceneAndMovesTheCounterOnce) {
  Scene3D scene = object_lifted("obj_car", 2.0f);
  scene.name = "Saved Set";
  ASSERT_TRUE(hub->save_scene_3d(scene).has_value());
  // The counter starts at 1, so this save makes it 2 and the second save below makes it 3: one
  // step for a save, although it both shares and stores.
  EXPECT_EQ(hub->scene_3d_version(), 2u);
  EXPECT_EQ(hub->scene_3d_snapshot(), scene);
  EXPECT_EQ(stored_scene(), scene);
  // The stored text is the compact form of the scene.
  EXPECT_EQ(with_store([](auto& s) { return s.load_scene_3d_json(); }).value(), scene.serialize());

  ASSERT_TRUE(hub->save_scene_3d(Scene3D::demo_night_drive()).has_value());
  EXPECT_EQ(hub->scene_3d_version(), 3u);
}

TEST_F(HubSceneTest, SaveRefusesANonFiniteNumberAndChangesNothing) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Scene3D scene = Scene3D::demo_night_drive();
    // One bad number deep inside the scene is enough for a refusal. The error gives the path to
    // the field, with the index of the light.
    scene.lights[0].intensity = bad;
    auto r = hub->save_scene_3d(scene);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(r.error().display(), "JSON error: lights[0].intensity must be a finite number");
  }
  // After two refusals nothing has moved, not even the shared scene. The number check therefore
  // comes before sharing, unlike the store failure in the next test.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(hub->scene_3d_snapshot(), Scene3D::demo_night_drive());
  EXPECT_EQ(stored_scene(), std::nullopt);
}

TEST_F(HubSceneTest, FailedStoreWriteKeepsTheSharedSceneButNotTheCounter) {
  refuse_scene_writes();
  Scene3D scene = object_lifted("obj_car", 2.0f);
  auto r = hub->save_scene_3d(scene);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_THAT(r.error().display(), HasSubstr("scene writes refused"));
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  // The scene is shared before it is written, and a failed write does not take it back. Until a
  // later save succeeds, the snapshot is ahead of the stored row, and a reader that watches only
  // the counter gets no sign of it.
  EXPECT_EQ(hub->scene_3d_snapshot(), scene);
  EXPECT_EQ(stored_scene(), std::nullopt);
}

TEST_F(HubSceneTest, ReloadWithoutAStoredSceneReturnsTheSharedOneAndLeavesTheCounter) {
  auto r = hub->reload_scene_3d_from_store();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // A missing row is not an error. The caller gets the scene already shared, and since nothing was
  // replaced the counter stays at 1.
  EXPECT_EQ(*r, Scene3D::demo_night_drive());
  EXPECT_EQ(hub->scene_3d_version(), 1u);
}

TEST_F(HubSceneTest, ReloadSharesWhatAnotherWriterStored) {
  Scene3D other = object_lifted("obj_lamp", 5.0f);
  other.name = "From Elsewhere";
  // Writes straight to the store, past the hub, so neither the shared scene nor the counter can
  // react.
  ASSERT_TRUE(with_store([&](auto& s) { return s.save_scene_3d(other); }).has_value());
  EXPECT_EQ(hub->scene_3d_snapshot(), Scene3D::demo_night_drive());  // not noticed until reloaded

  auto r = hub->reload_scene_3d_from_store();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, other);
  EXPECT_EQ(hub->scene_3d_snapshot(), other);
  // A reload that brings in a scene counts as a change, just as a save does: 1 becomes 2.
  EXPECT_EQ(hub->scene_3d_version(), 2u);
  // Each reload that finds a scene counts, even the same one.
  ASSERT_TRUE(hub->reload_scene_3d_from_store().has_value());
  EXPECT_EQ(hub->scene_3d_version(), 3u);
}

TEST_F(HubSceneTest, ReloadOfUnreadableTextFailsWithJsonAndChangesNothing) {
  // The store takes the text as it is. It is valid JSON, but the name is a number, so the fault
  // appears only when the reload turns the text into a scene.
  ASSERT_TRUE(with_store([](auto& s) { return s.save_scene_3d_json("{\"name\": 5}"); }).has_value());
  auto r = hub->reload_scene_3d_from_store();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  // The text is parsed in full before anything is shared, so a bad row leaves the scene and the
  // counter as they were.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(hub->scene_3d_snapshot(), Scene3D::demo_night_drive());
}

// ---- Staging facts ----

TEST_F(HubSceneTest, CheckFactsListsTheSceneFactsWithSortedKeysAndChangesNothing) {
  Scene3D floating = object_lifted("obj_mara", 3.0f);
  ASSERT_TRUE(hub->save_scene_3d(floating).has_value());
  // Taken after the save, so the comparison at the end shows that the checks themselves added
  // nothing.
  const uint64_t version = hub->scene_3d_version();

  for (float t : {0.0f, 2.5f}) {
    Value facts = hub->scene_3d_check_facts(t);
    // The expected facts come from the same rules run directly on the same scene. This loop
    // therefore pins how facts are turned into rows, and their order, not which facts the rules
    // find.
    auto expected = ov_3d::spatial::check_staging_facts(floating, t);
    ASSERT_TRUE(facts.is_array());
    ASSERT_EQ(facts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Comparing printed text also pins the key order, which comparing values would not. The
      // doubled braces are fmt's escape for a single brace, and the strings go through json::print
      // so that quotes in a message are escaped alike on both sides.
      EXPECT_EQ(json::print(facts[i]),
                fmt::format(R"({{"category":{},"message":{},"severity":{}}})", json::print(Value(expected[i].category)),
                            json::print(Value(expected[i].message)), json::print(Value(expected[i].severity))));
    }
  }
  // The lifted mannequin is reported.
  EXPECT_THAT(json::print(hub->scene_3d_check_facts(0.0f)), HasSubstr("floor_contact"));
  EXPECT_EQ(hub->scene_3d_version(), version);
  EXPECT_EQ(hub->scene_3d_snapshot(), floating);
}

// ---- Spatial commands ----

TEST_F(HubSceneTest, PlaceOnFloorChangesStoresAndCounts) {
  // The car starts in the air at 3 m so that the command has something to move. This save takes
  // the counter to 2 and the command takes it to 3.
  ASSERT_TRUE(hub->save_scene_3d(object_lifted("obj_car", 3.0f)).has_value());
  auto r = hub->scene_3d_spatial_command("place_on_floor", Value{{"object_id", "obj_car"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The raw string needs its x delimiter because the text itself has a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(json::print(*r), R"x({"summary":"Placed 'Vintage Sedan (4.6m)' flush on floor (y = 0.675m)"})x");
  EXPECT_EQ(hub->scene_3d_version(), 3u);
  auto stored = stored_scene();
  ASSERT_TRUE(stored.has_value());
  EXPECT_FLOAT_EQ(object_of(*stored, "obj_car").base_position.y, 0.675f);
  // The command stores the same scene it shares, so the two must match in full and not just in the
  // car's height.
  EXPECT_EQ(*stored, hub->scene_3d_snapshot());
}

TEST_F(HubSceneTest, SpatialCommandsReadTheirArgumentsWithDefaults) {
  struct Case {
    const char* action;
    const char* arguments;
    const char* summary;
  };
  // The rows run in order on one hub. Without numbers the framing uses 50mm and 3.50m. In the
  // second row the integer 85 is taken, while the distance "9" is text and falls back to 3.50. The
  // third row sets each value, so its numbers are the ones checked at the end.
  const Case cases[] = {
      {"frame_subject", R"({"subject_id":"obj_mara"})", "Framed 'Mara (1.72m Mannequin)' at 50mm from 3.50m"},
      // Integers are numbers too; a number given as text takes the default.
      {"frame_subject", R"({"subject_id":"obj_mara","focal_length_mm":85,"distance_m":"9"})",
       "Framed 'Mara (1.72m Mannequin)' at 85mm from 3.50m"},
      {"frame_subject", R"({"subject_id":"obj_mara","focal_length_mm":35.0,"distance_m":2.25,"time_secs":1})",
       "Framed 'Mara (1.72m Mannequin)' at 35mm from 2.25m"},
      {"place_on_surface", R"({"object_id":"obj_mara","surface_id":"obj_car"})",
       "Placed 'Mara (1.72m Mannequin)' on top of 'Vintage Sedan (4.6m)' (y = 2.210m)"},
  };
  uint64_t version = hub->scene_3d_version();
  for (const Case& c : cases) {
    auto r = hub->scene_3d_spatial_command(c.action, json::parse_value(c.arguments).value());
    ASSERT_TRUE(r.has_value()) << c.arguments << ": " << r.error().message;
    EXPECT_EQ((*r)["summary"], c.summary) << c.arguments;
    // Each accepted command adds exactly one, so the four rows take the counter from 1 to 5.
    EXPECT_EQ(hub->scene_3d_version(), ++version);
  }
  // The framing landed in the stored scene as the camera's one agent key.
  auto stored = stored_scene();
  ASSERT_TRUE(stored.has_value());
  // Three framings ran and the last had a time of its own, yet one key remains: a new framing
  // replaces the agent's earlier key and does not add to it.
  ASSERT_EQ(stored->camera.agent_keys.size(), 1u);
  EXPECT_FLOAT_EQ(stored->camera.agent_keys[0].focal_length_mm, 35.0f);
  EXPECT_FLOAT_EQ(stored->camera.agent_keys[0].time_secs, 1.0f);
}

TEST_F(HubSceneTest, RefusedSpatialCommandsChangeNothing) {
  const double huge = 1e300;  // beyond 32 bits: an infinity, which no scene may hold
  struct Case {
    std::string action;
    Value arguments;
    std::string error;
  };
  // An id that is missing, is not a string, or sits in arguments that are not an object is read as
  // empty, hence the errors naming ''. Action names must match exactly, case included. The last
  // two rows get past the subject lookup and fail on the finite-number check, which names the
  // field the command would have filled.
  const Case cases[] = {
      {"frame_subject", Value::object(), "Subject '' not found"},
      {"frame_subject", Value::array({1, 2}), "Subject '' not found"},
      {"place_on_floor", Value{{"object_id", "ghost"}}, "Object 'ghost' not found"},
      {"place_on_floor", Value{{"object_id", 7}}, "Object '' not found"},
      {"place_on_surface", Value{{"object_id", "obj_mara"}, {"surface_id", "nope"}}, "Surface 'nope' not found"},
      {"place_on_surface", Value{{"object_id", "ghost"}, {"surface_id", "obj_car"}}, "Object 'ghost' not found"},
      {"place_on_wall", Value{{"object_id", "obj_car"}}, "Unknown spatial action 'place_on_wall'"},
      {"Place_On_Floor", Value{{"object_id", "obj_car"}}, "Unknown spatial action 'Place_On_Floor'"},
      {"", Value(), "Unknown spatial action ''"},
      {"frame_subject", Value{{"subject_id", "obj_mara"}, {"focal_length_mm", huge}},
       "camera.agent_keys[0].focal_length_mm must be a finite number"},
      {"frame_subject", Value{{"subject_id", "obj_mara"}, {"time_secs", -huge}},
       "camera.agent_keys[0].time_secs must be a finite number"},
  };
  for (const Case& c : cases) {
    auto r = hub->scene_3d_spatial_command(c.action, c.arguments);
    ASSERT_FALSE(r.has_value()) << c.action << " " << json::print(c.arguments);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Refusals happen before sharing, so the scene, the counter and the row are all untouched after
  // the whole table, including the two rows whose edit would have produced an infinity.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(hub->scene_3d_snapshot(), Scene3D::demo_night_drive());
  EXPECT_EQ(stored_scene(), std::nullopt);
}

TEST_F(HubSceneTest, SpatialCommandWhoseStoreWriteFailsKeepsTheChangeWithoutCounting) {
  refuse_scene_writes();
  auto r = hub->scene_3d_spatial_command("frame_subject", Value{{"subject_id", "obj_mara"}});
  ASSERT_FALSE(r.has_value());
  // Spatial commands report errors as a plain message, so the kind of failure shows only as the
  // prefix of the text.
  EXPECT_THAT(r.error().message, ::testing::StartsWith("SQLite error: "));
  EXPECT_THAT(r.error().message, HasSubstr("scene writes refused"));
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  // The command reports failure, but its framing is already in the shared scene, the same rule as
  // for a plain save whose write fails.
  EXPECT_EQ(hub->scene_3d_snapshot().camera.agent_keys.size(), 1u);
  EXPECT_EQ(stored_scene(), std::nullopt);
}

TEST_F(HubSceneTest, ConcurrentEditsEachCountOnce) {
  constexpr int kPerThread = 10;
  // Each accepted call counts, whether or not the object actually moves, so repeating one
  // placement ten times must add ten.
  auto edit = [&](const char* object) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = hub->scene_3d_spatial_command("place_on_floor", Value{{"object_id", object}});
      EXPECT_TRUE(r.has_value());
    }
  };
  auto save = [&] {
    // A plain save does not check versions, so it can put back a copy older than the other
    // threads' edits. That is why this test looks at the counter alone and not at the final scene.
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(hub->save_scene_3d(hub->scene_3d_snapshot()).has_value());
  };
  {
    // The closing brace joins all three threads, so the counter is read after the last edit.
    std::jthread a(edit, "obj_car"), b(edit, "obj_lamp"), c(save);
  }
  // 1 to start with, plus 3 threads of 10 edits each, gives 31. A lower number would mean that two
  // edits shared one step.
  EXPECT_EQ(hub->scene_3d_version(), 1u + 3 * kPerThread);
}

// ---- Compare-and-save ----

TEST_F(HubSceneTest, CompareAndSaveAtTheReadVersionStoresAndReturnsTheNewVersion) {
  const uint64_t read = hub->scene_3d_version();
  Scene3D edited = hub->scene_3d_snapshot();
  edited.lights[0].intensity = 2.5f;
  auto r = hub->save_scene_3d_if_version(edited, read);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The new version is returned so that the caller can base its next edit on it without asking
  // again, when another writer might already have moved the counter.
  EXPECT_EQ(*r, read + 1);
  EXPECT_EQ(hub->scene_3d_version(), read + 1);
  EXPECT_EQ(hub->scene_3d_snapshot(), edited);
  EXPECT_EQ(stored_scene(), edited);
  // The same read version is stale now.
  edited.lights[0].intensity = 3.0f;
  // The hub is now at read + 1, so the old number no longer matches and the edit is refused as a
  // Validation error.
  auto again = hub->save_scene_3d_if_version(edited, read);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Validation);
  // Still the 2.5 of the accepted save: the refused 3.0 reached neither the shared scene nor the
  // counter.
  EXPECT_EQ(hub->scene_3d_snapshot().lights[0].intensity, 2.5f);
}

TEST_F(HubSceneTest, AnAgentsSpatialCommandBetweenReadAndSaveIsKept) {
  ASSERT_TRUE(hub->save_scene_3d(object_lifted("obj_car", 3.0f)).has_value());
  // The desktop reads its copy...
  const uint64_t read = hub->scene_3d_version();
  Scene3D copy = hub->scene_3d_snapshot();
  // ...an agent moves the car...
  ASSERT_TRUE(hub->scene_3d_spatial_command("place_on_floor", Value{{"object_id", "obj_car"}}).has_value());
  const Scene3D after_agent = hub->scene_3d_snapshot();
  // ...and the desktop's save of its older copy is refused with nothing written.
  copy.lights[0].intensity = 4.0f;
  auto r = hub->save_scene_3d_if_version(copy, read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
  EXPECT_EQ(r.error().display(),
            fmt::format("Validation error: the 3D scene changed in the project since it was read (version {}, now "
                        "{}); this edit was not saved",
                        read, read + 1));
  EXPECT_EQ(hub->scene_3d_version(), read + 1);
  EXPECT_EQ(hub->scene_3d_snapshot(), after_agent);
  // Both the shared and the stored scene are the agent's. The refused copy still had the car at 3
  // m and would have undone the move.
  EXPECT_EQ(stored_scene(), after_agent);
  EXPECT_FLOAT_EQ(object_of(after_agent, "obj_car").base_position.y, 0.675f);
}

TEST_F(HubSceneTest, CompareAndSaveRefusesANonFiniteNumberAndAFailedStoreIsNotCounted) {
  Scene3D bad = Scene3D::demo_night_drive();
  bad.camera.f_stop = std::numeric_limits<float>::quiet_NaN();
  // The current version is passed so that only the bad number can cause the refusal.
  auto r = hub->save_scene_3d_if_version(bad, hub->scene_3d_version());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  EXPECT_EQ(hub->scene_3d_snapshot(), Scene3D::demo_night_drive());

  refuse_scene_writes();
  // The version is still 1 because the refusal above did not count. Passing it gets the call past
  // the version check, so the error is the store's and not a stale version.
  auto failed = hub->save_scene_3d_if_version(object_lifted("obj_car", 2.0f), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(stored_scene(), std::nullopt);
}

// The desktop's read-edit-save loop racing an agent: right after each of the agent's commands
// returns, its change is in the shared scene (no desktop save of an older copy went over it),
// and every save the hub accepted shows in the end.
TEST_F(HubSceneTest, CompareAndSaveRacingAgentCommandsLosesNoUpdate) {
  // A plain int is enough: only the rival thread changes it, and this thread reads it after
  // race_agent_commands has joined both threads.
  int accepted = 0;
  const float last = race_agent_commands(150, " was lost", [&] {
    // The order matters. A command landing between the two reads makes the version stale, and the
    // save is refused. Read the other way round, the old copy would be paired with the new
    // version, and the save would be accepted over the agent's command.
    const uint64_t read = hub->scene_3d_version();  // the version first, then the copy
    Scene3D copy = hub->scene_3d_snapshot();
    // The number moves on only after an accepted save, so refused attempts reuse it and the last
    // accepted name always ends in the value of accepted.
    copy.name = fmt::format("edit {}", accepted + 1);
    if (hub->save_scene_3d_if_version(std::move(copy), read)) ++accepted;
  });
  const Scene3D final_scene = hub->scene_3d_snapshot();
  EXPECT_EQ(final_scene.camera.agent_keys[0].time_secs, last);
  // The agent may win each race, and then no save is accepted and the scene keeps its first name.
  if (accepted > 0) {
    EXPECT_EQ(final_scene.name, fmt::format("edit {}", accepted));
  }
  // Shared and stored must agree at the end as well. If two writers could store in another order
  // than they shared, the row would hold the older scene.
  EXPECT_EQ(stored_scene(), final_scene);
}

TEST_F(HubSceneTest, ReloadRacingAgentCommandsUndoesNoneOfThem) {
  // A reload that read the store just before a command was stored must not share that older
  // copy: the command would vanish from the scene and the next edit would store it away.
  const float last = race_agent_commands(150, " was undone by a reload",
                                         [&] { EXPECT_TRUE(hub->reload_scene_3d_from_store().has_value()); });
  const Scene3D final_scene = hub->scene_3d_snapshot();
  ASSERT_EQ(final_scene.camera.agent_keys.size(), 1u);
  EXPECT_EQ(final_scene.camera.agent_keys[0].time_secs, last);
  // The stored row must have the last command too, since a reload that went back in time could
  // otherwise hide behind a correct shared scene.
  EXPECT_EQ(stored_scene(), final_scene);
  // With nothing of this process in flight, a reload shares what the store holds.
  Scene3D other = object_lifted("obj_lamp", 5.0f);
  // Stored past the hub once both threads have ended. It guards against a cure for the race that
  // simply ignores what the store holds.
  ASSERT_TRUE(with_store([&](auto& s) { return s.save_scene_3d(other); }).has_value());
  auto r = hub->reload_scene_3d_from_store();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(hub->scene_3d_snapshot(), other);
}

// ---- Pure rules ----

TEST(ScenePasses, ModeTextsAreMatchedExactly) {
  struct Case {
    const char* mode;
    RenderPassMode pass;
  };
  // An unknown text is not an error but gives the beauty pass. That covers another case ("Depth"),
  // a trailing space ("clay "), the empty text and "object_matte", because the matte pass answers
  // to "matte" alone.
  const Case cases[] = {
      {"pbr", RenderPassMode::PbrBeauty},   {"clay", RenderPassMode::Clay},
      {"depth", RenderPassMode::Depth},     {"matte", RenderPassMode::ObjectMatte},
      {"blueprint", RenderPassMode::Blueprint}, {"Depth", RenderPassMode::PbrBeauty},
      {"", RenderPassMode::PbrBeauty},      {"object_matte", RenderPassMode::PbrBeauty},
      {"clay ", RenderPassMode::PbrBeauty},
  };
  for (const Case& c : cases) EXPECT_EQ(MultiAgentHub::render_pass_for_mode(c.mode), c.pass) << c.mode;
}

TEST(PrevisTiming, RateAndDurationAreClampedAndFramesRounded) {
  struct Case {
    uint32_t fps;
    float duration;
    uint32_t want_fps;
    float want_duration;
    uint64_t want_frames;
  };
  // The rate is held to 12 to 60 and the duration to 0.5 to 20 s, and the frames come from the
  // clamped values. So 24 fps for 0.1 s becomes 24 * 0.5 = 12 frames, and an infinite duration at
  // 30 fps becomes 30 * 20 = 600. The product is rounded to the nearest frame: 25 * 0.5 = 12.5
  // gives 13, and 12 * 0.54 = 6.48 gives 6.
  const Case cases[] = {
      {24, 4.0f, 24, 4.0f, 96},   {5, 4.0f, 12, 4.0f, 48},     {120, 4.0f, 60, 4.0f, 240},
      {24, 0.1f, 24, 0.5f, 12},   {20, 90.0f, 20, 20.0f, 400}, {25, 0.5f, 25, 0.5f, 13},
      {0, -3.0f, 12, 0.5f, 6},    {12, 0.54f, 12, 0.54f, 6},   {30, std::numeric_limits<float>::infinity(), 30, 20.0f, 600},
  };
  for (const Case& c : cases) {
    auto t = MultiAgentHub::previs_timing(c.fps, c.duration);
    EXPECT_EQ(t.fps, c.want_fps) << c.fps << " " << c.duration;
    EXPECT_FLOAT_EQ(t.duration_secs, c.want_duration) << c.fps << " " << c.duration;
    EXPECT_EQ(t.frames, c.want_frames) << c.fps << " " << c.duration;
  }
  // A duration that is no number gives no frames (and the encoder then refuses).
  EXPECT_EQ(MultiAgentHub::previs_timing(24, std::numeric_limits<float>::quiet_NaN()).frames, 0u);
}

}  // namespace
}  // namespace ov_hub_test
