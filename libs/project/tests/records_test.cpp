// Record operations: round trips, list orders and limits, updates, feedback flushing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "page_reads.hpp"
#include "store_fixture.hpp"

using namespace ov_test;
using namespace ov_core::storage;
using ov_core::CoreError;

TEST_F(StoreTest, EveryRecordRoundTrips) {
  // Timeline and track beyond the defaults, with extreme 32-bit values.
  Timeline tl{ids::TimelineId::new_id(), "Alt", 4294967295u, 1001, 0, 7,
              timeline.created_at + std::chrono::nanoseconds(1'123'456'789)};
  // Marks may lie before frame 0, and 2^40 does not fit into 32 bits, so a narrower column or
  // conversion would show here.
  tl.mark_in = -3;
  tl.mark_out = int64_t{1} << 40;
  ASSERT_TRUE(store->insert_timeline(tl).has_value());
  // The lowest 32-bit integer is written as a subtraction because 2147483648 does not fit into an
  // int before the minus sign is applied.
  Track tr{ids::TrackId::new_id(), tl.id, "Low", TrackKind::Captions, -2147483647 - 1, true};
  tr.sync_lock = false;
  tr.locked = true;
  tr.gain_db = -12.25;
  tr.solo = true;
  ASSERT_TRUE(store->insert_track(tr).has_value());
  auto tls = store->list_timelines();
  ASSERT_TRUE(tls.has_value());
  // The second timeline was created 1.123456789 seconds after the first, so equality also needs
  // the stored time to keep its nanoseconds.
  EXPECT_EQ(*tls, (std::vector<Timeline>{timeline, tl}));
  auto trs = store->list_tracks_for_timeline(tl.id);
  ASSERT_TRUE(trs.has_value());
  EXPECT_EQ(*trs, std::vector<Track>{tr});

  // Every clip source variant.
  std::vector<Clip> clips;
  // The media and the node named here have no rows: a clip's source is stored without checking
  // that its target exists.
  const ClipSource sources[] = {clip_source::Media{ids::MediaId("med_x")}, clip_source::GraphNode{ids::NodeId("n")},
                                clip_source::ThreeDScene{"default", "cam A"}, clip_source::Title{"plugin:blur"}};
  int64_t start = 0;
  for (const auto& src : sources) {
    // The start grows before each use, giving 10, 20, 30 and 40. The list comes back by start
    // frame, so this keeps it in the order in which `clips` was filled.
    Clip c = make_clip(tracks[2].id, start += 10);
    c.source = src;
    // Zero is a valid stored speed; only values that are not finite are refused.
    c.speed = 0.0;
    c.gain_db = -60.0 + static_cast<double>(start);
    c.fade_in_frames = start;
    c.fade_out_frames = start / 2;
    clips.push_back(c);
    ASSERT_TRUE(store->insert_clip(c).has_value());
  }
  clips.back().created_by = Actor::human();
  clips.back().grade_json = ov_core::json::Value(nullptr);  // a null grade is no grade
  // Written by SQL so that the column holds the JSON text `null`, which differs from an SQL NULL.
  // Reading it must still give an empty grade, as the reset below expects.
  ASSERT_TRUE(store->conn()
                  .execute("UPDATE clips SET created_by_json = ?1, grade_json = 'null' WHERE id = ?2",
                           {sql_text(actor_text(Actor::human())), sql_text(clips.back().id.str())})
                  .has_value());
  clips.back().grade_json.reset();
  auto got_clips = store->list_clips_for_timeline(timeline.id);
  ASSERT_TRUE(got_clips.has_value());
  EXPECT_EQ(*got_clips, clips);

  // A marker may stand before frame 0.
  Marker mk{ids::MarkerId::new_id(), timeline.id, -5, "Start", "#4a9eff", at(1)};
  ASSERT_TRUE(store->insert_marker(mk).has_value());
  auto mks = store->list_markers(timeline.id);
  ASSERT_TRUE(mks.has_value());
  EXPECT_EQ(*mks, std::vector<Marker>{mk});

  Container ctr{ids::ContainerId::new_id(), "Hero", ContainerKind::Character, std::nullopt, "recipe.hero",
                Actor::agent(""), at(2)};
  ASSERT_TRUE(store->insert_container(ctr).has_value());
  auto ctrs = store->list_containers();
  ASSERT_TRUE(ctrs.has_value());
  EXPECT_EQ(*ctrs, std::vector<Container>{ctr});

  GraphNode node = make_node(at(3));
  node.container_id = ctr.id;
  node.provenance =
      Provenance{{ids::NodeId("node_a")}, {ids::MediaId("med_b")}, "fal", "flux", "prompt", 0.125, "prev.png"};
  // No media row has this id and the insert still succeeds, so the node's output is not held to an
  // existing item.
  node.output_media_id = ids::MediaId("med_out");
  node.stale = true;
  GraphNode plain = make_node(at(4), "plain");
  plain.kind = node_kind::CompositeOut{};
  // Unlike a clip's grade, a node's null params are a value of their own and come back as null.
  plain.params = ov_core::json::Value(nullptr);
  ASSERT_TRUE(store->insert_node(node).has_value());
  ASSERT_TRUE(store->insert_node(plain).has_value());
  auto nodes = store->list_nodes();
  ASSERT_TRUE(nodes.has_value());
  // The nodes are listed oldest first; their creation times, 3 and 4 seconds, fit the order of
  // insertion.
  EXPECT_EQ(*nodes, (std::vector<GraphNode>{node, plain}));

  GraphEdge edge{ids::EdgeId::new_id(), node.id, "out", plain.id, "in"};
  ASSERT_TRUE(store->insert_edge(edge).has_value());
  auto edges = store->list_edges();
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(*edges, std::vector<GraphEdge>{edge});

  BinBatch batch{ids::BatchId::new_id(), "Batch 1", Actor::agent("a1"), at(5)};
  ASSERT_TRUE(store->insert_bin_batch(batch).has_value());
  // The batch is checked as raw column text, which pins the stored format: a whole second has no
  // fraction, the zone is written +00:00, and the actor's type precedes its id.
  EXPECT_EQ(scalar_text("SELECT label || '|' || created_by_json || '|' || created_at FROM bin_batches"),
            "Batch 1|{\"type\":\"agent\",\"id\":\"a1\"}|2025-01-01T00:00:05+00:00");
  MediaItem media = make_media(at(6));
  // The batch row had to be inserted first, since media naming an unknown batch is refused by a
  // foreign key.
  media.batch_id = batch.id;
  media.kind = MediaKind::Model3D;
  ASSERT_TRUE(store->insert_media(media).has_value());
  auto got_media = store->get_media(media.id);
  ASSERT_TRUE(got_media.has_value() && got_media->has_value());
  EXPECT_EQ(**got_media, media);
  // Pins the exact spelling kept in the database. Writing this kind differently would no longer
  // match the rows of existing projects.
  EXPECT_EQ(scalar_text("SELECT kind_json FROM media_items"), "\"model3_d\"");

  ReviewNote note{ids::ReviewNoteId::new_id(), timeline.id, 12, "Too dark", ReviewNoteStatus::Addressed,
                  Actor::agent("critic"), "gpt-x", at(7)};
  ASSERT_TRUE(store->insert_review_note(note).has_value());
  // The note too is compared column by column as text, so its status and author are checked in
  // their stored JSON form.
  EXPECT_EQ(scalar_text("SELECT id || '|' || timeline_id || '|' || frame || '|' || text || '|' || status_json || '|' || "
                        "author_json || '|' || verdict_model || '|' || created_at FROM review_notes"),
            note.id.str() + "|" + timeline.id.str() +
                "|12|Too dark|\"addressed\"|{\"type\":\"agent\",\"id\":\"critic\"}|gpt-x|2025-01-01T00:00:07+00:00");

  AsyncJob job = make_job(at(8));
  job.node_id = node.id;
  job.output_media_id = media.id;
  job.error_message = "none";
  job.external_request_id = "req";
  job.status_url = "https://x.test/s";
  job.status = JobStatus::PendingApproval;
  ASSERT_TRUE(store->insert_job(job).has_value());
  auto got_job = store->get_job(job.id);
  ASSERT_TRUE(got_job.has_value() && got_job->has_value());
  // The whole job is equal, `updated_at` included: inserting keeps the given time, while
  // update_job puts in its own.
  EXPECT_EQ(**got_job, job);

  // The sending time carries 5 nanoseconds, so a store that cut off fractions would fail the
  // comparison.
  PendingFeedback fb{ids::FeedbackId::new_id(), "media_item", media.id.str(), "Liked it", at(9), at(10, 5)};
  ASSERT_TRUE(store->insert_pending_feedback(fb).has_value());
  auto fbs = store->list_pending_feedback();
  ASSERT_TRUE(fbs.has_value());
  EXPECT_EQ(*fbs, std::vector<PendingFeedback>{fb});
}

TEST_F(StoreTest, ListOrders) {
  // Inserted out of order; each list has its own order.
  for (int64_t f : {30, 10, 20}) {
    ASSERT_TRUE(store->insert_marker({ids::MarkerId::new_id(), timeline.id, f, "m", "#fff", at(0)}).has_value());
  }
  auto mks = store->list_markers(timeline.id);
  ASSERT_TRUE(mks.has_value());
  ASSERT_EQ(mks->size(), 3u);
  EXPECT_EQ(std::make_tuple((*mks)[0].frame, (*mks)[1].frame, (*mks)[2].frame), std::make_tuple(10, 20, 30));

  // Clips across tracks come in one list by start frame; another timeline's clips stay out.
  ASSERT_TRUE(store->insert_clip(make_clip(tracks[0].id, 50, "c50")).has_value());
  ASSERT_TRUE(store->insert_clip(make_clip(tracks[5].id, 5, "c5")).has_value());
  ASSERT_TRUE(store->insert_clip(make_clip(tracks[2].id, 25, "c25")).has_value());
  Timeline other{ids::TimelineId::new_id(), "Other", 24, 1, 10, 10, at(0)};
  ASSERT_TRUE(store->insert_timeline(other).has_value());
  Track ot{ids::TrackId::new_id(), other.id, "V", TrackKind::Video, 0, false};
  ASSERT_TRUE(store->insert_track(ot).has_value());
  // At frame 1 this clip would head the list if the query did not keep to the one timeline.
  ASSERT_TRUE(store->insert_clip(make_clip(ot.id, 1, "other")).has_value());
  auto clips = store->list_clips_for_timeline(timeline.id);
  ASSERT_TRUE(clips.has_value());
  std::vector<std::string> names;
  for (const auto& c : *clips) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c5", "c25", "c50"}));

  // Text order of stored instants is time order, fractions included.
  const Instant times[] = {at(5, 500'000'000), at(5), at(4, 999'999'999), at(6)};
  // A whole second is stored without a fraction, as in `05+00:00`, and `+` sorts before `.` in
  // text, so 5 s comes before 5.5 s. The list mixes such neighbours out of order.
  std::vector<ids::MediaId> media_ids;
  for (Instant t : times) {
    MediaItem m = make_media(t);
    media_ids.push_back(m.id);
    ASSERT_TRUE(store->insert_media(m).has_value());
    // Media, job and node share each instant, so the three lists below differ only in their
    // direction.
    ASSERT_TRUE(store->insert_job(make_job(t)).has_value());
    ASSERT_TRUE(store->insert_node(make_node(t)).has_value());
  }
  auto media = store->list_media_newest_first();
  ASSERT_TRUE(media.has_value());
  std::vector<Instant> got;
  for (const auto& m : *media) got.push_back(m.created_at);
  EXPECT_EQ(got, (std::vector<Instant>{at(6), at(5, 500'000'000), at(5), at(4, 999'999'999)}));
  // Jobs, like media, come newest first.
  auto jobs = store->list_jobs();
  ASSERT_TRUE(jobs.has_value());
  got.clear();
  for (const auto& j : *jobs) got.push_back(j.created_at);
  EXPECT_EQ(got, (std::vector<Instant>{at(6), at(5, 500'000'000), at(5), at(4, 999'999'999)}));
  // Nodes run the other way, oldest first.
  auto nodes = store->list_nodes();
  ASSERT_TRUE(nodes.has_value());
  got.clear();
  for (const auto& n : *nodes) got.push_back(n.created_at);
  EXPECT_EQ(got, (std::vector<Instant>{at(4, 999'999'999), at(5), at(5, 500'000'000), at(6)}));
}

// A project that has lived holds thousands of finished jobs, each with its prompt and inputs;
// the take-up of jobs left behind asks for the few unfinished ones at every opening and every
// ten seconds after, under the engine lock.
TEST_F(StoreTest, UnfinishedJobsAreFoundWithoutReadingTheFinishedOnes) {
  // 1500 prompts of 3000 bytes make about 4.5 MB, so reading the finished rows would show clearly
  // in the page count.
  const std::string prompt(3000, 'p');
  {
    // One transaction for all the inserts; otherwise each would commit on its own and the setup
    // would be slow.
    auto tx = store->conn().begin_immediate();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 1500; ++i) {
      // The finished jobs span seconds 100 to 1599. The two unfinished ones lie outside, at 50 and
      // 2000, so neither end of the list can be skipped.
      AsyncJob j = make_job(at(100 + i));
      j.status = i % 2 ? JobStatus::Completed : JobStatus::Failed;
      j.prompt_as_sent = prompt;
      ASSERT_TRUE(store->insert_job(j).has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  AsyncJob running = make_job(at(50));
  AsyncJob queued = make_job(at(2000));
  queued.status = JobStatus::Queued;
  // The newer job goes in first, so the order checked below can only come from the creation time.
  ASSERT_TRUE(store->insert_job(queued).has_value());
  ASSERT_TRUE(store->insert_job(running).has_value());

  // A fresh connection, as a program opening the project has: nothing is in its cache.
  store.reset();
  auto reopened = ProjectStore::open(dir.path() / "proj");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  store.emplace(std::move(*reopened));
  // Declared outside the measured call so that the list can be examined afterwards without its
  // checks adding to the page count.
  ov_core::CoreResult<std::vector<AsyncJob>> unfinished;
  // Only the listing itself runs inside the measurement. The count is of cache misses, which is
  // why the connection must be fresh.
  const int pages = pages_read_by(store->conn(), [&] { unfinished = store->list_unfinished_jobs(); });
  ASSERT_TRUE(unfinished.has_value());
  ASSERT_EQ(unfinished->size(), 2u);
  // Oldest first, the reverse of what list_jobs gives.
  EXPECT_EQ((*unfinished)[0].id, running.id);  // oldest first
  EXPECT_EQ((*unfinished)[1].id, queued.id);
  // The finished jobs' rows alone take over a thousand pages.
  EXPECT_LT(pages, 40);
}

TEST_F(StoreTest, GetsOfUnknownIdsGiveNothing) {
  auto t = store->get_track(ids::TrackId("trk_none"));
  auto c = store->get_clip(ids::ClipId("clip_none"));
  auto m = store->get_media(ids::MediaId("med_none"));
  auto j = store->get_job(ids::JobId("job_none"));
  auto h = store->get_history_entry(ids::HistoryEntryId("hist_none"));
  // An unknown id is no error: the call succeeds and the optional inside it is empty. Callers have
  // to check both.
  ASSERT_TRUE(t && c && m && j && h);
  EXPECT_FALSE(t->has_value() || c->has_value() || m->has_value() || j->has_value() || h->has_value());
  // A list for an unknown timeline likewise succeeds and is simply empty.
  auto empty = store->list_tracks_for_timeline(ids::TimelineId("tl_none"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, WritesToUnknownIdsSucceedAndChangeNothing) {
  // One clip, media item and job are stored first: in SQLite, joining text with NULL gives NULL,
  // so an empty table would wipe out the whole snapshot below.
  ASSERT_TRUE(store->insert_clip(make_clip(tracks[2].id, 0)).has_value());
  MediaItem media = make_media(at(0));
  ASSERT_TRUE(store->insert_media(media).has_value());
  AsyncJob job = make_job(at(0));
  ASSERT_TRUE(store->insert_job(job).has_value());

  auto changes_before = scalar_text(
      "SELECT (SELECT group_concat(muted) FROM tracks) || (SELECT name || start_frame FROM clips) || "
      "(SELECT unseen || rating_json FROM media_items) || (SELECT status_json || updated_at FROM async_jobs) || "
      "(SELECT title || updated_at FROM project_meta)");
  Clip ghost = make_clip(tracks[2].id, 99, "ghost");
  AsyncJob ghost_job = make_job(at(1));
  auto meta = store->get_meta();
  ASSERT_TRUE(meta.has_value());
  ProjectMeta ghost_meta = *meta;
  // update_meta picks its row by id, so under another id the new title must reach nothing.
  ghost_meta.id = ids::ProjectId("proj_none");
  ghost_meta.title = "ghost";
  // The writes run while this array is being built, from top to bottom; the loop below only looks
  // at their results.
  const std::pair<const char*, ov_core::CoreResult<void>> writes[] = {
      {"update_clip", store->update_clip(ghost)},
      {"delete_clip", store->delete_clip(ghost.id)},
      {"set_track_muted", store->set_track_muted(ids::TrackId("trk_none"), true)},
      {"mark_media_seen", store->mark_media_seen(ids::MediaId("med_none"))},
      {"update_media_rating", store->update_media_rating(ids::MediaId("med_none"), CurationRating::Pick, false)},
      {"update_job", store->update_job(ghost_job)},
      {"update_meta", store->update_meta(ghost_meta)},
  };
  for (const auto& [what, r] : writes) EXPECT_TRUE(r.has_value()) << what;
  // The snapshot includes the `updated_at` of job and meta, so a stray time stamp would be noticed
  // as well as a changed value.
  EXPECT_EQ(scalar_text("SELECT (SELECT group_concat(muted) FROM tracks) || (SELECT name || start_frame FROM clips) || "
                        "(SELECT unseen || rating_json FROM media_items) || (SELECT status_json || updated_at FROM "
                        "async_jobs) || (SELECT title || updated_at FROM project_meta)"),
            changes_before);
}

TEST_F(StoreTest, UpdateClipWritesOnlyItsColumns) {
  Clip c = make_clip(tracks[2].id, 0);
  ASSERT_TRUE(store->insert_clip(c).has_value());
  Clip changed = c;
  changed.name = "renamed";
  changed.start_frame = 100;
  changed.duration_frames = 12;
  changed.source_in_frame = -4;
  changed.speed = 2.0;
  // Clearing the optional is itself an update: the clip ends up without a grade, rather than
  // keeping the old one.
  changed.grade_json.reset();
  changed.gain_db = 6.5;
  changed.fade_in_frames = 4;
  changed.fade_out_frames = 8;
  // The target track exists, so nothing but update_clip's own choice of columns keeps the clip
  // where it is. The same holds for source and creator below.
  changed.track_id = tracks[3].id;
  changed.source = clip_source::Title{"x"};
  changed.created_by = Actor::human();
  ASSERT_TRUE(store->update_clip(changed).has_value());
  auto got = store->get_clip(c.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The expected clip is the changed one with track, source and creator put back, so any other
  // column that was not written would fail the comparison.
  Clip expect = changed;
  expect.track_id = c.track_id;
  expect.source = c.source;
  expect.created_by = c.created_by;
  EXPECT_EQ(**got, expect);

  ASSERT_TRUE(store->delete_clip(c.id).has_value());
  got = store->get_clip(c.id);
  ASSERT_TRUE(got.has_value());
  // Once deleted, a clip reads like an unknown id: a successful call with nothing in it.
  EXPECT_FALSE(got->has_value());
}

TEST_F(StoreTest, TrackFlagsAndTimelineMarksAreWrittenAlone) {
  Track t = tracks[2];
  Track changed = t;
  changed.name = "renamed";  // not written
  changed.muted = true;
  changed.sync_lock = false;
  changed.locked = true;
  changed.gain_db = -3.0;
  changed.solo = true;
  // update_track writes the flags and the gain but not the name, so a renamed copy passed here
  // does not rename the track.
  ASSERT_TRUE(store->update_track(changed).has_value());
  auto got = store->get_track(t.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  Track expect = changed;
  expect.name = t.name;
  EXPECT_EQ(**got, expect);
  // The gain is checked before anything is written, and the message names the field at fault.
  changed.gain_db = NAN;
  auto refused = store->update_track(changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Validation error: gain_db must be a finite number");

  ASSERT_TRUE(store->set_timeline_marks(timeline.id, 24, 72).has_value());
  auto tl = store->get_timeline(timeline.id);
  ASSERT_TRUE(tl.has_value() && tl->has_value());
  EXPECT_EQ((*tl)->mark_in, 24);
  EXPECT_EQ((*tl)->mark_out, 72);
  // Every call writes both marks, and a missing one clears what was stored. To move one mark, pass
  // the other again, as 72 is here.
  ASSERT_TRUE(store->set_timeline_marks(timeline.id, std::nullopt, 72).has_value());
  tl = store->get_timeline(timeline.id);
  ASSERT_TRUE(tl.has_value() && tl->has_value());
  EXPECT_EQ((*tl)->mark_in, std::nullopt);
  EXPECT_EQ((*tl)->mark_out, 72);
  auto none = store->get_timeline(ids::TimelineId("tl_none"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A transition lives while both its clips do: deleting either clip, or the track, takes it.
TEST_F(StoreTest, TransitionsRoundTripAndGoWithTheirClips) {
  // Three clips on one track give two cuts, at 48 and 96; the other track gives one more. All are
  // stored first because a transition may only name existing clips.
  Clip a = make_clip(tracks[2].id, 0, "a");
  Clip b = make_clip(tracks[2].id, 48, "b");
  Clip c = make_clip(tracks[2].id, 96, "c");
  Clip s = make_clip(tracks[5].id, 0, "s");
  Clip u = make_clip(tracks[5].id, 48, "u");
  for (const Clip* x : {&a, &b, &c, &s, &u}) ASSERT_TRUE(store->insert_clip(*x).has_value());
  Transition ab{ids::TransitionId::new_id(), tracks[2].id, a.id, b.id, TransitionKind::CrossDissolve,
                TransitionAlignment::Center, 12, at(3)};
  Transition bc{ids::TransitionId::new_id(), tracks[2].id, b.id, c.id, TransitionKind::DipToBlack,
                TransitionAlignment::StartAtCut, 6, at(4)};
  Transition su{ids::TransitionId::new_id(), tracks[5].id, s.id, u.id, TransitionKind::EqualPower,
                TransitionAlignment::EndAtCut, 24, at(5)};
  // Inserted in an order that matches neither the tracks nor the cuts, so the listing below has to
  // show its own.
  for (const Transition* x : {&su, &bc, &ab}) ASSERT_TRUE(store->insert_transition(*x).has_value());

  auto got = store->get_transition(ab.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, ab);
  // By track order, then as stored.
  auto listed = store->list_transitions_for_timeline(timeline.id);
  ASSERT_TRUE(listed.has_value());
  // The track decides first, so `su` comes last though it was stored first. Within a track the
  // order of insertion counts, not the cut: `bc` stays ahead of `ab`.
  EXPECT_EQ(*listed, (std::vector<Transition>{bc, ab, su}));

  Transition changed = ab;
  changed.track_id = tracks[5].id;  // not written
  changed.created_at = at(99);      // not written
  // The clips at the ends may be changed, even so that the transition runs from `c` back to `a`;
  // the store does not compare their positions.
  changed.from_clip_id = c.id;
  changed.to_clip_id = a.id;
  changed.kind = TransitionKind::DipToBlack;
  changed.alignment = TransitionAlignment::EndAtCut;
  changed.duration_frames = 30;
  ASSERT_TRUE(store->update_transition(changed).has_value());
  got = store->get_transition(ab.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  Transition expect = changed;
  expect.track_id = ab.track_id;
  expect.created_at = ab.created_at;
  EXPECT_EQ(**got, expect);

  ASSERT_TRUE(store->delete_clip(b.id).has_value());  // the outgoing clip of one, incoming of another
  // The update made `ab` run from `c` to `a`, so it no longer depends on `b`. Only `bc` goes with
  // the clip, leaving 3 - 1 = 2.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM transitions"), 2);
  ASSERT_TRUE(store->delete_transition(ab.id).has_value());
  // After `ab` is deleted by itself, `su` is the last one left, and removing its track takes it
  // along.
  exec("DELETE FROM tracks WHERE id = ?1", tracks[5].id.str());
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM transitions"), 0);
  auto gone = store->get_transition(su.id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // A transition naming a clip that does not exist is refused.
  Transition dangling = ab;
  dangling.id = ids::TransitionId::new_id();
  dangling.from_clip_id = ids::ClipId("clip_none");
  auto refused = store->insert_transition(dangling);
  ASSERT_FALSE(refused.has_value());
  // The refusal is SQLite's own foreign key check; the store passes its message on behind a
  // prefix.
  EXPECT_EQ(refused.error().display(), "SQLite error: FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, MediaSeenAndRating) {
  MediaItem m = make_media(at(0));
  ASSERT_TRUE(store->insert_media(m).has_value());
  ASSERT_TRUE(store->mark_media_seen(m.id).has_value());
  auto got = store->get_media(m.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->unseen);
  // One call writes both the rating and the unseen flag, so passing true marks a seen item as
  // unseen again. A caller that only rates must pass the flag it wants kept.
  ASSERT_TRUE(store->update_media_rating(m.id, CurationRating::Dislike, true).has_value());
  got = store->get_media(m.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->unseen);
  EXPECT_EQ((*got)->rating, CurationRating::Dislike);
  // The rating is stored as JSON, so the quotes are part of the column's text and a query must
  // include them.
  EXPECT_EQ(scalar_text("SELECT rating_json FROM media_items"), "\"dislike\"");
}

TEST_F(StoreTest, UpdateJobAndMetaStampTheTimeOfTheCall) {
  AsyncJob job = make_job(at(0));
  ASSERT_TRUE(store->insert_job(job).has_value());
  AsyncJob changed = job;
  changed.status = JobStatus::Completed;
  changed.progress = 1.0f;
  changed.output_media_id = ids::MediaId("med_r");
  changed.error_message = "warn";
  changed.prompt_as_sent = "edited";
  changed.external_request_id = "r1";
  changed.status_url = "https://s.test";
  // A time far in the past, to show that update_job ignores the caller's `updated_at` and stamps
  // its own.
  changed.updated_at = at(-1000);
  // Columns update_job does not name stay as stored.
  changed.provider_id = "other";
  changed.inputs_json = nullptr;
  changed.quoted_cost_usd = 9.0;
  changed.requested_by = Actor::human();
  changed.created_at = at(-5);
  // The stamp must fall between two clock readings around the call. That only holds because the
  // store keeps full precision: a shortened stamp could lie before the first.
  auto before = ov_core::now_utc();
  ASSERT_TRUE(store->update_job(changed).has_value());
  auto after = ov_core::now_utc();
  auto got = store->get_job(job.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Starts from the job as first inserted, so provider, inputs, cost, requester and creation time
  // must all have stayed as they were.
  AsyncJob expect = job;
  expect.status = changed.status;
  expect.progress = changed.progress;
  expect.output_media_id = changed.output_media_id;
  expect.error_message = changed.error_message;
  expect.prompt_as_sent = changed.prompt_as_sent;
  expect.external_request_id = changed.external_request_id;
  expect.status_url = changed.status_url;
  // The stamp cannot be known beforehand, so it is taken over from the row here and checked
  // against the two readings below.
  expect.updated_at = (*got)->updated_at;
  EXPECT_EQ(**got, expect);
  EXPECT_GE((*got)->updated_at, before);
  EXPECT_LE((*got)->updated_at, after);

  auto meta = store->get_meta();
  ASSERT_TRUE(meta.has_value());
  ProjectMeta m = *meta;
  m.title = "New";
  // Clearing an optional removes the stored value; for update_meta a missing logline does not mean
  // "leave as it is".
  m.logline.reset();
  m.budget_usd = 100.0;
  m.spent_usd = 12.5;
  m.review_before_sending = true;
  // Both times are wrong on purpose: the creation time must stay as stored, and the update time
  // must be the store's own.
  m.created_at = at(-99);
  m.updated_at = at(-99);
  before = ov_core::now_utc();
  ASSERT_TRUE(store->update_meta(m).has_value());
  after = ov_core::now_utc();
  auto got_meta = store->get_meta();
  ASSERT_TRUE(got_meta.has_value());
  EXPECT_EQ(got_meta->title, "New");
  EXPECT_EQ(got_meta->logline, std::nullopt);
  EXPECT_EQ(got_meta->budget_usd, 100.0);
  EXPECT_EQ(got_meta->spent_usd, 12.5);
  EXPECT_TRUE(got_meta->review_before_sending);
  EXPECT_EQ(got_meta->created_at, meta->created_at);
  EXPECT_GE(got_meta->updated_at, before);
  EXPECT_LE(got_meta->updated_at, after);
}

TEST_F(StoreTest, NonFiniteAmountsAreRefusedBeforeWriting) {
  // SQLite stores NaN as NULL: a budget would vanish, a clip's speed would break its row.
  auto meta = store->get_meta();
  ASSERT_TRUE(meta.has_value());
  ProjectMeta m = *meta;
  m.budget_usd = std::nan("");
  auto r = store->update_meta(m);
  ASSERT_FALSE(r.has_value());
  // The kind is Validation and not Sqlite, which shows that the check came before the statement.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
  Clip c = make_clip(tracks[2].id, 0);
  // Infinity is refused like NaN: the rule asks for finite numbers, not merely for values SQLite
  // can store.
  c.speed = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(store->insert_clip(c).has_value());
  AsyncJob j = make_job(at(0));
  j.progress = std::nanf("");
  EXPECT_FALSE(store->insert_job(j).has_value());
  // Counts cannot be negative, so a sum of 0 means that neither the clip nor the job was written.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM clips") + scalar_int("SELECT COUNT(*) FROM async_jobs"), 0);
}

TEST(StoreMeta, GetMetaWithoutARowFails) {
  // The folder is declared before the store and thus destroyed after it, so the database is closed
  // before its files are removed.
  TempDir dir;
  auto s = ProjectStore::init(dir.path(), "T", std::nullopt);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->conn().execute("DELETE FROM project_meta").has_value());
  // A project must have its meta row, so a missing one is an error here, while get_clip or get_job
  // would return an empty optional.
  auto m = s->get_meta();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(m.error().display(), "SQLite error: query returned no rows");
}

TEST_F(StoreTest, ConstraintFailuresAreSqliteErrors) {
  struct Case {
    const char* what;
    // The write is kept as a function and run only in the loop, so a failure is reported under its
    // own case. The lambdas refer to the records below, which must outlive the table.
    std::function<ov_core::CoreResult<void>()> write;
    const char* message;
  };
  Track orphan{ids::TrackId::new_id(), ids::TimelineId("tl_none"), "x", TrackKind::Video, 0, false};
  MediaItem unbatched = make_media(at(0));
  unbatched.batch_id = ids::BatchId("batch_none");
  Clip dup = make_clip(tracks[2].id, 0);
  // The first insert has to succeed; the case further down repeats it with the same id to break
  // uniqueness.
  ASSERT_TRUE(store->insert_clip(dup).has_value());
  const Case cases[] = {
      {"track without timeline", [&] { return store->insert_track(orphan); }, "FOREIGN KEY constraint failed"},
      {"media without batch", [&] { return store->insert_media(unbatched); }, "FOREIGN KEY constraint failed"},
      {"duplicate clip id", [&] { return store->insert_clip(dup); }, "UNIQUE constraint failed: clips.id"},
      {"clip on missing track",
       [&] {
         Clip c = make_clip(ids::TrackId("trk_none"), 0);
         return store->insert_clip(c);
       },
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.write();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
    // `text` is SQLite's bare message; `display` would put "SQLite error: " in front of it.
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST_F(StoreTest, PendingFeedbackListAndFlush) {
  std::vector<PendingFeedback> items;
  for (int i = 0; i < 60; ++i) {
    // The running number goes into the target id, from which the last loop recovers whether the
    // item was already sent.
    PendingFeedback f{ids::FeedbackId::new_id(), "media_item", "med_" + std::to_string(i), "s", at(i),
                      std::nullopt};
    // Every fourth item was already sent.
    if (i % 4 == 0) f.sent_at = at(100);
    items.push_back(f);
  }
  // Inserted shuffled: order comes from created_at.
  std::vector<PendingFeedback> shuffled = items;
  // Only the first thirty are turned round, so the table holds one half newest first and the other
  // oldest first, and insertion order fits neither direction.
  std::reverse(shuffled.begin(), shuffled.begin() + 30);
  for (const auto& f : shuffled) ASSERT_TRUE(store->insert_pending_feedback(f).has_value());

  auto listed = store->list_pending_feedback();
  ASSERT_TRUE(listed.has_value());
  // The list stops at 50 of the 60 items.
  ASSERT_EQ(listed->size(), 50u);
  // Newest first: k = 0 is item 59 and k = 49 is item 10, so the ten oldest are the ones left out.
  for (size_t k = 0; k < 50; ++k) EXPECT_EQ((*listed)[k], items[59 - k]) << k;

  auto before = ov_core::now_utc();
  // The flush is not bound to the fifty listed items: it also hands over older unsent ones, such
  // as items 1 to 3.
  auto flushed = store->flush_pending_feedback();
  ASSERT_TRUE(flushed.has_value());
  std::vector<PendingFeedback> unsent;
  for (const auto& f : items)
    if (!f.sent_at) unsent.push_back(f);
  // Oldest first; each handed-over item says when it was sent, as its row now does.
  ASSERT_EQ(flushed->size(), unsent.size());
  // Every fourth of the 60 was sent before, which leaves 60 - 15 = 45 items to hand over.
  for (size_t k = 0; k < unsent.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE((*flushed)[k].sent_at.has_value());
    EXPECT_GE(*(*flushed)[k].sent_at, before);
    // All items of one flush share a single time, so they can be told apart as one sending.
    EXPECT_EQ(*(*flushed)[k].sent_at, *flushed->front().sent_at);
    PendingFeedback expect = unsent[k];
    expect.sent_at = (*flushed)[k].sent_at;
    EXPECT_EQ((*flushed)[k], expect);
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pending_feedback WHERE sent_at IS NULL"), 0);
  // Items sent before keep their time; the others carry the flush's time.
  listed = store->list_pending_feedback();
  ASSERT_TRUE(listed.has_value());
  for (const auto& f : *listed) {
    ASSERT_TRUE(f.sent_at.has_value());
    // Drops the "med_" in front and reads the number: "med_12" gives 12, which divides by 4, so
    // that item was sent before the flush.
    bool was_sent = std::stoi(f.target_id.substr(4)) % 4 == 0;
    if (was_sent) {
      EXPECT_EQ(*f.sent_at, at(100));
    } else {
      EXPECT_GE(*f.sent_at, before);
    }
  }

  // The sending time set by the first flush keeps the items out of the second, so each is handed
  // over once.
  auto second = store->flush_pending_feedback();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
}
