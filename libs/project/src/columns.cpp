#include "ov/project/columns.hpp"

#include <fmt/format.h>

namespace ov_core::storage {

using namespace ov_core::model;

std::string instant_text(Instant t) { return format_rfc3339_db(t); }

Instant parse_dt(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? *t : now_utc();
}

std::string actor_text(const Actor& a) { return json::to_text(a); }

std::string free_json_text(const json::Value& v) { return json::print(v); }

namespace {

SqlValue text_of(std::string s) { return sql_text(std::move(s)); }
template <class Tag>
SqlValue id_of(const ids::Id<Tag>& id) {
  return sql_text(id.str());
}
SqlValue when(Instant t) { return sql_text(instant_text(t)); }

}  // namespace

// ---- Writers ----

std::vector<SqlValue> meta_values(const ProjectMeta& m) {
  return {id_of(m.id),
          text_of(m.title),
          sql_opt_text(m.logline),
          sql_opt_real(m.budget_usd),
          sql_real(m.spent_usd),
          sql_flag(m.review_before_sending),
          when(m.created_at),
          when(m.updated_at)};
}

std::vector<SqlValue> timeline_values(const Timeline& t) {
  return {id_of(t.id),       text_of(t.name),     sql_int(t.fps_num), sql_int(t.fps_den),
          sql_int(t.width), sql_int(t.height), when(t.created_at)};
}

std::vector<SqlValue> track_values(const Track& t) {
  return {id_of(t.id),           id_of(t.timeline_id),   text_of(t.name),
          text_of(enum_text(t.kind)), sql_int(t.order_index), sql_flag(t.muted)};
}

std::vector<SqlValue> clip_values(const Clip& c) {
  return {id_of(c.id),
          id_of(c.track_id),
          text_of(c.name),
          text_of(json::to_text(c.source)),
          sql_int(c.start_frame),
          sql_int(c.duration_frames),
          sql_int(c.source_in_frame),
          sql_real(c.speed),
          c.grade_json ? text_of(free_json_text(*c.grade_json)) : sql_null(),
          text_of(actor_text(c.created_by))};
}

std::vector<SqlValue> marker_values(const Marker& m) {
  return {id_of(m.id), id_of(m.timeline_id), sql_int(m.frame), text_of(m.label), text_of(m.color), when(m.created_at)};
}

std::vector<SqlValue> container_values(const Container& c) {
  return {id_of(c.id),
          text_of(c.name),
          text_of(enum_text(c.kind)),
          sql_opt_text(c.parent_id),
          sql_opt_text(c.recipe_id),
          text_of(actor_text(c.created_by)),
          when(c.created_at)};
}

std::vector<SqlValue> node_values(const GraphNode& n) {
  return {id_of(n.id),
          sql_opt_text(n.container_id),
          text_of(n.name),
          text_of(json::to_text(n.kind)),
          text_of(free_json_text(n.params)),
          n.provenance ? text_of(json::to_text(*n.provenance)) : sql_null(),
          sql_opt_text(n.output_media_id),
          sql_flag(n.stale),
          text_of(actor_text(n.created_by)),
          when(n.created_at)};
}

std::vector<SqlValue> edge_values(const GraphEdge& e) {
  return {id_of(e.id), id_of(e.from_node), text_of(e.from_port), id_of(e.to_node), text_of(e.to_port)};
}

std::vector<SqlValue> bin_batch_values(const BinBatch& b) {
  return {id_of(b.id), text_of(b.label), text_of(actor_text(b.created_by)), when(b.created_at)};
}

std::vector<SqlValue> media_values(const MediaItem& m) {
  return {id_of(m.id),
          text_of(m.rel_path),
          text_of(enum_text(m.kind)),
          sql_opt_text(m.batch_id),
          sql_flag(m.unseen),
          text_of(enum_text(m.rating)),
          text_of(actor_text(m.created_by)),
          when(m.created_at)};
}

std::vector<SqlValue> review_note_values(const ReviewNote& n) {
  return {id_of(n.id),
          id_of(n.timeline_id),
          sql_int(n.frame),
          text_of(n.text),
          text_of(enum_text(n.status)),
          text_of(actor_text(n.author)),
          sql_opt_text(n.verdict_model),
          when(n.created_at)};
}

std::vector<SqlValue> job_values(const AsyncJob& j) {
  return {id_of(j.id),
          sql_opt_text(j.node_id),
          text_of(j.provider_id),
          text_of(j.model_id),
          sql_opt_text(j.prompt_as_sent),
          text_of(free_json_text(j.inputs_json)),
          sql_real(j.quoted_cost_usd),
          text_of(enum_text(j.status)),
          sql_real(static_cast<double>(j.progress)),
          sql_opt_text(j.output_media_id),
          sql_opt_text(j.error_message),
          text_of(actor_text(j.requested_by)),
          when(j.created_at),
          when(j.updated_at),
          sql_opt_text(j.external_request_id),
          sql_opt_text(j.status_url)};
}

std::vector<SqlValue> feedback_values(const PendingFeedback& f) {
  return {id_of(f.id),      text_of(f.target_kind),  text_of(f.target_id),
          text_of(f.summary), when(f.created_at), f.sent_at ? when(*f.sent_at) : sql_null()};
}

// ---- Readers ----

namespace {

// Reads column by column in order, keeping the first error; the readers below stay flat.
class Cols {
 public:
  explicit Cols(const Row& r) : r_(r) {}

  const std::optional<CoreError>& error() const { return err_; }

  std::string text() { return take(r_.text(next()), std::string{}); }
  template <class IdT>
  IdT id() {
    return IdT(text());
  }
  std::optional<std::string> opt_text() { return take(r_.opt_text(next()), std::optional<std::string>{}); }
  template <class IdT>
  std::optional<IdT> opt_id() {
    auto t = opt_text();
    if (!t) return std::nullopt;
    return IdT(std::move(*t));
  }
  int64_t i64() { return take(r_.i64(next()), int64_t{0}); }
  int32_t i32() { return take(r_.i32(next()), int32_t{0}); }
  uint32_t u32() { return take(r_.u32(next()), uint32_t{0}); }
  double f64() { return take(r_.f64(next()), 0.0); }
  std::optional<double> opt_f64() { return take(r_.opt_f64(next()), std::optional<double>{}); }
  bool flag() { return take(r_.flag(next()), false); }
  Instant instant() {
    std::string t = text();
    return err_ ? Instant{} : parse_dt(t);
  }
  std::optional<Instant> opt_instant() {
    auto t = opt_text();
    if (err_ || !t) return std::nullopt;
    return parse_dt(*t);
  }

  // A JSON column of type T: strict text, then parsed; unparsable text gives `fallback`.
  template <class T>
  T json_or(T fallback) {
    std::string t = text();
    if (err_) return fallback;
    auto v = json::from_text<T>(t);
    return v ? std::move(*v) : std::move(fallback);
  }
  // An optional JSON column: NULL and unparsable text are both absent.
  template <class T>
  std::optional<T> opt_json() {
    auto t = opt_text();
    if (err_ || !t) return std::nullopt;
    auto v = json::from_text<std::optional<T>>(*t);
    return v ? std::move(*v) : std::nullopt;
  }
  // An actor column: never guessed.
  Actor actor() {
    int at = pos_;
    std::string t = text();
    if (err_) return Actor::human();
    auto v = json::from_text<Actor>(t);
    if (!v) {
      err_ = r_.conversion_error(at, fmt::format("unreadable actor: {}", v.error().message));
      return Actor::human();
    }
    return std::move(*v);
  }
  // Optional text that is absent whenever it cannot be read as optional text.
  std::optional<std::string> lenient_opt_text() {
    int at = next();
    if (err_) return std::nullopt;
    auto v = r_.opt_text(at);
    return v ? std::move(*v) : std::nullopt;
  }

  template <class T>
  CoreResult<T> finish(T value) {
    if (err_) return std::unexpected(*err_);
    return value;
  }

 private:
  int next() { return pos_++; }
  template <class T>
  T take(CoreResult<T> r, T otherwise) {
    if (err_) return otherwise;
    if (!r) {
      err_ = r.error();
      return otherwise;
    }
    return std::move(*r);
  }

  const Row& r_;
  int pos_ = 0;
  std::optional<CoreError> err_;
};

}  // namespace

CoreResult<ProjectMeta> row_to_meta(const Row& r) {
  Cols c(r);
  ProjectMeta m;
  m.id = c.id<ids::ProjectId>();
  m.title = c.text();
  m.logline = c.opt_text();
  m.budget_usd = c.opt_f64();
  m.spent_usd = c.f64();
  m.review_before_sending = c.flag();
  m.created_at = c.instant();
  m.updated_at = c.instant();
  return c.finish(std::move(m));
}

CoreResult<Timeline> row_to_timeline(const Row& r) {
  Cols c(r);
  Timeline t;
  t.id = c.id<ids::TimelineId>();
  t.name = c.text();
  t.fps_num = c.u32();
  t.fps_den = c.u32();
  t.width = c.u32();
  t.height = c.u32();
  t.created_at = c.instant();
  return c.finish(std::move(t));
}

CoreResult<Track> row_to_track(const Row& r) {
  Cols c(r);
  Track t;
  t.id = c.id<ids::TrackId>();
  t.timeline_id = c.id<ids::TimelineId>();
  t.name = c.text();
  t.kind = c.json_or(TrackKind::Video);
  t.order_index = c.i32();
  t.muted = c.flag();
  return c.finish(std::move(t));
}

CoreResult<Clip> row_to_clip(const Row& r) {
  Cols c(r);
  Clip k;
  k.id = c.id<ids::ClipId>();
  k.track_id = c.id<ids::TrackId>();
  k.name = c.text();
  k.source = c.json_or(ClipSource(clip_source::Title{}));
  k.start_frame = c.i64();
  k.duration_frames = c.i64();
  k.source_in_frame = c.i64();
  k.speed = c.f64();
  k.grade_json = c.opt_json<json::Value>();
  k.created_by = c.actor();
  return c.finish(std::move(k));
}

CoreResult<Marker> row_to_marker(const Row& r) {
  Cols c(r);
  Marker m;
  m.id = c.id<ids::MarkerId>();
  m.timeline_id = c.id<ids::TimelineId>();
  m.frame = c.i64();
  m.label = c.text();
  m.color = c.text();
  m.created_at = c.instant();
  return c.finish(std::move(m));
}

CoreResult<Container> row_to_container(const Row& r) {
  Cols c(r);
  Container k;
  k.id = c.id<ids::ContainerId>();
  k.name = c.text();
  k.kind = c.json_or(ContainerKind::Free);
  k.parent_id = c.opt_id<ids::ContainerId>();
  k.recipe_id = c.opt_text();
  k.created_by = c.actor();
  k.created_at = c.instant();
  return c.finish(std::move(k));
}

CoreResult<GraphNode> row_to_node(const Row& r) {
  Cols c(r);
  GraphNode n;
  n.id = c.id<ids::NodeId>();
  n.container_id = c.opt_id<ids::ContainerId>();
  n.name = c.text();
  n.kind = c.json_or(NodeKind(node_kind::MediaInput{}));
  n.params = c.json_or(json::Value());
  n.provenance = c.opt_json<Provenance>();
  n.output_media_id = c.opt_id<ids::MediaId>();
  n.stale = c.flag();
  n.created_by = c.actor();
  n.created_at = c.instant();
  return c.finish(std::move(n));
}

CoreResult<GraphEdge> row_to_edge(const Row& r) {
  Cols c(r);
  GraphEdge e;
  e.id = c.id<ids::EdgeId>();
  e.from_node = c.id<ids::NodeId>();
  e.from_port = c.text();
  e.to_node = c.id<ids::NodeId>();
  e.to_port = c.text();
  return c.finish(std::move(e));
}

CoreResult<MediaItem> row_to_media(const Row& r) {
  Cols c(r);
  MediaItem m;
  m.id = c.id<ids::MediaId>();
  m.rel_path = c.text();
  m.kind = c.json_or(MediaKind::Other);
  m.batch_id = c.opt_id<ids::BatchId>();
  m.unseen = c.flag();
  m.rating = c.json_or(CurationRating::None);
  m.created_by = c.actor();
  m.created_at = c.instant();
  return c.finish(std::move(m));
}

CoreResult<AsyncJob> row_to_job(const Row& r) {
  Cols c(r);
  AsyncJob j;
  j.id = c.id<ids::JobId>();
  j.node_id = c.opt_id<ids::NodeId>();
  j.provider_id = c.text();
  j.model_id = c.text();
  j.prompt_as_sent = c.opt_text();
  j.inputs_json = c.json_or(json::Value());
  j.quoted_cost_usd = c.f64();
  j.status = c.json_or(JobStatus::Queued);
  j.progress = static_cast<float>(c.f64());
  j.output_media_id = c.opt_id<ids::MediaId>();
  j.error_message = c.opt_text();
  j.requested_by = c.actor();
  j.created_at = c.instant();
  j.updated_at = c.instant();
  j.external_request_id = c.lenient_opt_text();
  j.status_url = c.lenient_opt_text();
  return c.finish(std::move(j));
}

CoreResult<PendingFeedback> row_to_feedback(const Row& r) {
  Cols c(r);
  PendingFeedback f;
  f.id = c.id<ids::FeedbackId>();
  f.target_kind = c.text();
  f.target_id = c.text();
  f.summary = c.text();
  f.created_at = c.instant();
  f.sent_at = c.opt_instant();
  return c.finish(std::move(f));
}

CoreResult<HistoryEntry> row_to_history(const Row& r) {
  Cols c(r);
  HistoryEntry h;
  h.id = c.id<ids::HistoryEntryId>();
  h.seq = c.i64();
  h.undo_batch_id = c.id<ids::UndoBatchId>();
  h.actor = c.actor();
  h.command_name = c.text();
  h.summary = c.text();
  h.forward_json = c.json_or(json::Value());
  h.inverse_json = c.json_or(json::Value());
  h.reverted = c.flag();
  h.created_at = c.instant();
  return c.finish(std::move(h));
}

}  // namespace ov_core::storage
