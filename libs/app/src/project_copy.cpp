// Applying the hub's reads to the open project's copy: each changed row replaces, joins or
// leaves its list at the place a full read would give it, and only the texts read are noted
// for the fonts.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <malloc.h>

#include "ov/app/open_project.hpp"
#include "ov/core/json_value.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/glyphs.hpp"

// Copied jobs are listed as their records are.
template <>
struct ov_core::storage::ListOrder<ov_app::CopiedJob> : ov_core::storage::ListOrder<ov_core::model::AsyncJob> {};

namespace ov_app {

namespace json = ov_core::json;
namespace model = ov_core::model;
namespace storage = ov_core::storage;

namespace {

using json::detail::is_id;
using json::detail::is_vector;

// Where this thread notes letters: the fonts' own set on the UI thread; a whole read's own set
// on its worker (the fonts' set is the UI thread's alone), handed over with the read.
thread_local ui::GlyphSet* worker_letters = nullptr;

void note_text(std::string_view text) {
  if (worker_letters) worker_letters->note(text);
  else ov_app::ui::note_text(text);
}

void note_value_texts(const json::Value& value) {
  if (value.is_string()) {
    note_text(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const json::Value& item : value) note_value_texts(item);
  }
}

// Every text a record holds (the texts its JSON form would carry as values), so that the fonts
// hold their letters when a view draws them.
template <class T>
void note_texts(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    note_text(v);
  } else if constexpr (is_id<T>::value) {
    note_text(v.str());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    note_value_texts(v);
  } else if constexpr (std::is_same_v<T, CopiedJob>) {
    // Its inputs are never drawn.
    note_texts(static_cast<const model::AsyncJob&>(v));
  } else if constexpr (std::is_same_v<T, model::Actor>) {
    if (v.agent_id) note_text(*v.agent_id);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, ov_core::Instant> || json::UnitEnum<T>) {
    // Digits and names of our own: letters every font holds.
  } else if constexpr (json::is_optional<T>::value) {
    if (v) note_texts(*v);
  } else if constexpr (is_vector<T>::value) {
    for (const auto& x : v) note_texts(x);
  } else if constexpr (json::Record<T>) {
    json::detail::for_each_field<T>([&](const auto& f) { note_texts(v.*(f.member)); });
  } else if constexpr (json::Tagged<T>) {
    std::visit([](const auto& alt) { note_texts(alt); }, v);
  } else {
    note_value_texts(json::value_form(v));
  }
}

// The read's jobs as the copy holds them: their inputs kept as the stored text the read gives.
storage::TableRead<CopiedJob> copied_jobs(storage::TableRead<model::AsyncJob>&& read) {
  storage::TableRead<CopiedJob> out{read.whole, std::move(read.asked), {}};
  out.rows.reserve(read.rows.size());
  for (auto& row : read.rows)
    out.rows.push_back(
        {row.rowid, std::move(row.key), std::move(row.group), CopiedJob::from_stored(std::move(row.record))});
  return out;
}

}  // namespace

// Where each held row of one list stands: its timeline (for the per-timeline lists) and sort
// key by rowid, and per list the keys in list order, side by side with the copy's elements.
template <class R>
class ListPlaces {
 public:
  // Every row afresh, in list order, into the lists `list_of` gives (emptied by the caller); a
  // row whose list is none (a timeline not listed) is not held, as a full read leaves it out.
  template <class ListOf>
  void reset(std::vector<storage::KeyedRow<R>>& rows, ListOf&& list_of) {
    held_.clear();
    order_.clear();
    for (auto& row : rows) {
      std::vector<R>* list = list_of(row.group);
      if (!list) continue;
      order_[row.group].push_back(Slot{row.key, row.rowid});
      list->push_back(std::move(row.record));
      held_.emplace(row.rowid, Place{std::move(row.group), std::move(row.key)});
    }
  }

  // A shift of the rows of `group` that `picks` chooses: `move` moves each by `frames` (the
  // list's sort key is that integer, a clip's start), and the list is put back in its order.
  // Returns whether any row moved.
  template <class Picks, class Move>
  bool shift(std::vector<R>& list, const std::string& group, int64_t frames, Picks&& picks, Move&& move) {
    auto o = order_.find(group);
    if (o == order_.end() || o->second.size() != list.size()) return false;
    std::vector<Slot>& order = o->second;
    bool any = false;
    for (size_t k = 0; k < list.size(); ++k) {
      storage::SortKey& key = order[k].key;
      if (key.cls != storage::SortKey::Class::Number || !key.integer || !picks(list[k])) continue;
      move(list[k], frames);
      key.i += frames;
      if (auto h = held_.find(order[k].rowid); h != held_.end()) h->second.key = key;
      any = true;
    }
    if (!any) return false;
    std::vector<size_t> at(list.size());
    for (size_t k = 0; k < at.size(); ++k) at[k] = k;
    std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) {
      return storage::listed_before<R>(order[a].key, order[a].rowid, order[b].key, order[b].rowid);
    });
    std::vector<R> sorted_list;
    std::vector<Slot> sorted_order;
    sorted_list.reserve(list.size());
    sorted_order.reserve(order.size());
    for (size_t k : at) {
      sorted_list.push_back(std::move(list[k]));
      sorted_order.push_back(std::move(order[k]));
    }
    list.swap(sorted_list);
    order.swap(sorted_order);
    return true;
  }

  // The read's rows: a row read replaces its element (in place when its list and key stay),
  // a row asked for and not read leaves. Returns whether any list changed; `regrouped` is set
  // when a held row moved to another list.
  template <class ListOf>
  bool apply(storage::TableRead<R>& read, ListOf&& list_of, bool& regrouped) {
    std::unordered_map<int64_t, storage::KeyedRow<R>*> present;
    for (auto& row : read.rows) present.emplace(row.rowid, &row);
    bool changed = false;
    for (int64_t rowid : read.asked) {
      auto found = present.find(rowid);
      storage::KeyedRow<R>* row = found == present.end() ? nullptr : found->second;
      std::vector<R>* to = row ? list_of(row->group) : nullptr;
      if (auto h = held_.find(rowid); h != held_.end()) {
        std::vector<R>* from = list_of(h->second.group);
        auto& order = order_[h->second.group];
        const size_t at = position(order, h->second.key, rowid);
        const bool there = from && at < order.size() && order[at].rowid == rowid;
        if (row && row->group != h->second.group) regrouped = true;
        if (there && to == from && row->key == h->second.key) {
          if (!((*from)[at] == row->record)) {
            (*from)[at] = std::move(row->record);
            changed = true;
          }
          continue;
        }
        if (there) {
          from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
          order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
        }
        held_.erase(h);
        changed = true;
      }
      if (!row || !to) continue;
      auto& order = order_[row->group];
      const size_t at = position(order, row->key, rowid);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), Slot{row->key, rowid});
      to->insert(to->begin() + static_cast<std::ptrdiff_t>(at), std::move(row->record));
      held_.emplace(rowid, Place{std::move(row->group), std::move(row->key)});
      changed = true;
    }
    return changed;
  }

 private:
  struct Slot {
    storage::SortKey key;
    int64_t rowid = 0;
  };
  struct Place {
    std::string group;
    storage::SortKey key;
  };
  // The first slot not listed before (key, rowid): the row's own slot when it is held.
  static size_t position(const std::vector<Slot>& order, const storage::SortKey& key, int64_t rowid) {
    auto it = std::partition_point(order.begin(), order.end(), [&](const Slot& s) {
      return storage::listed_before<R>(s.key, s.rowid, key, rowid);
    });
    return static_cast<size_t>(it - order.begin());
  }

  std::unordered_map<int64_t, Place> held_;
  std::unordered_map<std::string, std::vector<Slot>> order_;
};

struct CopyPlaces {
  ListPlaces<model::Track> tracks;
  ListPlaces<model::Clip> clips;
  ListPlaces<model::Marker> markers;
  ListPlaces<model::Transition> transitions;
  ListPlaces<model::Container> containers;
  ListPlaces<model::GraphNode> nodes;
  ListPlaces<model::GraphEdge> edges;
  ListPlaces<model::MediaItem> media;
  ListPlaces<CopiedJob> jobs;
};

namespace {

template <class R>
void note_rows(const storage::TableRead<R>& read) {
  for (const auto& row : read.rows) note_texts(row.record);
}

// A plain list: replaced whole, or changed row by row. Moves `version` when it changed.
template <class R>
void apply_list(ListPlaces<R>& places, storage::TableRead<R>& read, std::vector<R>& list, uint64_t& version) {
  note_rows(read);
  auto list_of = [&](const std::string&) { return &list; };
  bool regrouped = false;
  if (read.whole) {
    list.clear();
    list.reserve(read.rows.size());
    places.reset(read.rows, list_of);
    ++version;
  } else if (places.apply(read, list_of, regrouped)) {
    ++version;
  }
}

// A list per timeline: a key for every timeline (an empty list included), rows of no listed
// timeline left out. Returns whether a held row moved to another timeline.
template <class R>
bool apply_by_timeline(ListPlaces<R>& places, storage::TableRead<R>& read,
                       std::map<std::string, std::vector<R>>& lists, const std::vector<model::Timeline>& timelines,
                       uint64_t& version) {
  note_rows(read);
  auto list_of = [&](const std::string& timeline) -> std::vector<R>* {
    auto it = lists.find(timeline);
    return it == lists.end() ? nullptr : &it->second;
  };
  bool regrouped = false;
  if (read.whole) {
    lists.clear();
    for (const auto& t : timelines) lists.try_emplace(t.id.str());
    places.reset(read.rows, list_of);
    ++version;
  } else if (places.apply(read, list_of, regrouped)) {
    ++version;
  }
  return regrouped;
}

// A job awaiting approval gets its editable prompt once, when it is first read.
template <class Job>
void seed_approval(std::map<std::string, std::string>& prompts, const Job& job) {
  if (job.status == model::JobStatus::PendingApproval && !prompts.contains(job.id.str()))
    prompts.emplace(job.id.str(), job.prompt_as_sent.value_or(""));
}

// The agents read with the rows, and the pending feedback when it was read.
void take_agents_and_feedback(MultiAgentHub::CopyRead& read, OpenProject& p) {
  if (read.agents != p.connected_agents) {
    note_texts(read.agents);
    p.connected_agents = std::move(read.agents);
    ++p.versions.agents;
  }
  if (read.rows.feedback) {
    note_texts(*read.rows.feedback);
    // The project keeps what was sent too; count what is still waiting.
    uint64_t waiting = 0;
    for (const auto& f : *read.rows.feedback) waiting += f.sent_at ? 0 : 1;
    if (waiting != p.pending_feedback_count) {
      p.pending_feedback_count = waiting;
      ++p.versions.feedback;
    }
  }
}

}  // namespace

OpenProject::OpenProject(MultiAgentHub h) : hub(std::move(h)), places_(std::make_unique<CopyPlaces>()) {
  static std::atomic<uint64_t> opened{0};
  serial_ = ++opened;
}

OpenProject::~OpenProject() {
  // A whole read on its way finishes first (its worker holds a handle of the hub).
  whole_.reset();
  // The waker first (it holds a receiver of this hub), then the listener with its clients.
  waker_ = EventWaker();
  socket_server.reset();
}

bool OpenProject::apply_copy(MultiAgentHub::CopyRead& read) {
  storage::CopyRead& rows = read.rows;
  records_read += rows.rows_read;
  CopyPlaces& places = *places_;
  if (rows.meta) {
    note_texts(*rows.meta);
    if (*rows.meta != meta) {
      meta = std::move(*rows.meta);
      ++versions.meta;
    }
  }
  if (rows.timelines) {
    note_texts(*rows.timelines);
    if (*rows.timelines != timelines) {
      timelines = std::move(*rows.timelines);
      ++versions.timelines;
    }
  }
  if (!selected_timeline && !timelines.empty()) selected_timeline = timelines.front().id;
  // A track that moved to another timeline takes its clips along, which no clip row tells of.
  const bool moved = apply_by_timeline(places.tracks, rows.tracks, tracks_by_timeline, timelines, versions.tracks);
  // A ripple's shifts move the clips held where they are, before the rows read replace theirs.
  if (!rows.clips.whole) {
    for (const auto& sh : rows.clip_shifts) {
      std::string timeline;
      for (const auto& [tl, tracks] : tracks_by_timeline)
        for (const auto& t : tracks)
          if (t.id.str() == sh.track_id) timeline = tl;
      auto list = clips_by_timeline.find(timeline);
      if (list == clips_by_timeline.end()) continue;  // a track not held holds no clip held
      const bool moved = places.clips.shift(
          list->second, timeline, sh.frames,
          [&](const model::Clip& c) { return c.track_id.str() == sh.track_id && c.start_frame >= sh.from_frame; },
          [](model::Clip& c, int64_t frames) { c.start_frame += frames; });
      if (moved) ++versions.clips;
    }
  }
  apply_by_timeline(places.clips, rows.clips, clips_by_timeline, timelines, versions.clips);
  apply_by_timeline(places.markers, rows.markers, markers_by_timeline, timelines, versions.markers);
  apply_by_timeline(places.transitions, rows.transitions, transitions_by_timeline, timelines, versions.transitions);
  apply_list(places.containers, rows.containers, containers, versions.containers);
  apply_list(places.nodes, rows.nodes, nodes, versions.nodes);
  apply_list(places.edges, rows.edges, edges, versions.edges);
  apply_list(places.media, rows.media, bin_media, versions.media);
  // Only jobs read can be new to the approvals: every other was seen when it was read.
  for (const auto& row : rows.jobs.rows) seed_approval(approval_prompts, row.record);
  auto read_jobs = copied_jobs(std::move(rows.jobs));
  apply_list(places.jobs, read_jobs, jobs, versions.jobs);
  take_agents_and_feedback(read, *this);
  return !moved;
}

// ---- Whole reads, on a worker ----

struct WholeCopy {
  // The read's small tables, agents and mark; its lists are moved into the fields below.
  MultiAgentHub::CopyRead read;
  decltype(OpenProject::tracks_by_timeline) tracks_by_timeline;
  decltype(OpenProject::clips_by_timeline) clips_by_timeline;
  decltype(OpenProject::markers_by_timeline) markers_by_timeline;
  decltype(OpenProject::transitions_by_timeline) transitions_by_timeline;
  decltype(OpenProject::containers) containers;
  decltype(OpenProject::nodes) nodes;
  decltype(OpenProject::edges) edges;
  decltype(OpenProject::bin_media) bin_media;
  decltype(OpenProject::jobs) jobs;
  CopyPlaces places;
  // The letters of every text read, as UTF-8, for the fonts.
  std::string letters;
};

namespace {

// The whole read made into the copy's lists, its texts noted, all on the worker: the UI thread
// then only swaps the lists in.
void build_whole(WholeCopy& w) {
  ui::GlyphSet letters;
  worker_letters = &letters;
  storage::CopyRead& rows = w.read.rows;
  if (rows.meta) note_texts(*rows.meta);
  if (rows.timelines) note_texts(*rows.timelines);
  if (rows.feedback) note_texts(*rows.feedback);
  note_texts(w.read.agents);
  static const std::vector<model::Timeline> kNoTimelines;
  const auto& timelines = rows.timelines ? *rows.timelines : kNoTimelines;
  uint64_t moved = 0;
  apply_by_timeline(w.places.tracks, rows.tracks, w.tracks_by_timeline, timelines, moved);
  apply_by_timeline(w.places.clips, rows.clips, w.clips_by_timeline, timelines, moved);
  apply_by_timeline(w.places.markers, rows.markers, w.markers_by_timeline, timelines, moved);
  apply_by_timeline(w.places.transitions, rows.transitions, w.transitions_by_timeline, timelines, moved);
  apply_list(w.places.containers, rows.containers, w.containers, moved);
  apply_list(w.places.nodes, rows.nodes, w.nodes, moved);
  apply_list(w.places.edges, rows.edges, w.edges, moved);
  apply_list(w.places.media, rows.media, w.bin_media, moved);
  auto read_jobs = copied_jobs(std::move(rows.jobs));
  apply_list(w.places.jobs, read_jobs, w.jobs, moved);
  worker_letters = nullptr;
  const auto ranges = letters.ranges();
  for (size_t i = 0; i + 1 < ranges.size(); i += 2)
    for (char32_t c = ranges[i]; c <= ranges[i + 1]; ++c) ov_core::text::append_utf8(w.letters, c);
}

}  // namespace

class OpenProject::WholeRead {
 public:
  WholeRead(MultiAgentHub hub, std::function<void()> wake, std::function<void()> gate)
      : thread_([this, hub = std::move(hub), wake = std::move(wake), gate = std::move(gate)]() mutable {
          if (gate) gate();
          auto out = [&]() -> ov_core::CoreResult<std::unique_ptr<WholeCopy>> {
            auto read = hub.read_copy(std::nullopt);
            if (!read) return std::unexpected(read.error());
            auto whole = std::make_unique<WholeCopy>();
            whole->read = std::move(*read);
            build_whole(*whole);
            return whole;
          }();
          {
            std::lock_guard lock(mutex_);
            result_ = std::move(out);
          }
          landed_.store(true, std::memory_order_release);
          cv_.notify_all();
          if (wake) wake();
        }) {}
  ~WholeRead() = default;  // joins: a read in progress finishes first
  WholeRead(const WholeRead&) = delete;
  WholeRead& operator=(const WholeRead&) = delete;

  bool landed() const { return landed_.load(std::memory_order_acquire); }
  // Waits `limit` at most (none: until it lands); whether it landed.
  bool wait(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    if (!limit) {
      cv_.wait(lock, [&] { return result_.has_value(); });
      return true;
    }
    return cv_.wait_for(lock, *limit, [&] { return result_.has_value(); });
  }
  ov_core::CoreResult<std::unique_ptr<WholeCopy>> take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> landed_{false};
  std::optional<ov_core::CoreResult<std::unique_ptr<WholeCopy>>> result_;
  // Last: the thread starts once the rest is made.
  std::jthread thread_;
};

bool OpenProject::whole_read_landed() const { return whole_ && whole_->landed(); }

bool OpenProject::read_whole() {
  if (!whole_) whole_ = std::make_unique<WholeRead>(hub, wake_, whole_gate_);
  if (!whole_->wait(whole_wait_)) return false;
  return take_whole();
}

std::optional<std::string> OpenProject::first_read() {
  whole_ = std::make_unique<WholeRead>(hub, wake_, whole_gate_);
  if (!whole_->wait(whole_wait_)) return std::nullopt;
  auto landed = whole_->take();
  whole_.reset();
  if (!landed) return "Failed reading project: " + landed.error().display();
  if (!(*landed)->read.rows.meta) return "Corrupt project metadata: missing field `meta`";
  install_whole(std::move(*landed));
  return std::nullopt;
}

bool OpenProject::take_whole() {
  auto landed = whole_->take();
  whole_.reset();
  if (!landed) {
    // The next refresh reads everything again.
    copy_mark_.reset();
    return false;
  }
  install_whole(std::move(*landed));
  return true;
}

void OpenProject::install_whole(std::unique_ptr<WholeCopy> landed) {
  WholeCopy& w = *landed;
  copy_mark_ = w.read.rows.mark;
  storage::CopyRead& rows = w.read.rows;
  records_read += rows.rows_read;
  ui::note_text(w.letters);
  if (rows.meta && *rows.meta != meta) {
    meta = std::move(*rows.meta);
    ++versions.meta;
  }
  if (rows.timelines && *rows.timelines != timelines) {
    timelines = std::move(*rows.timelines);
    ++versions.timelines;
  }
  if (!selected_timeline && !timelines.empty()) selected_timeline = timelines.front().id;
  // Every list is replaced, as a whole read on this thread would.
  std::swap(tracks_by_timeline, w.tracks_by_timeline);
  std::swap(clips_by_timeline, w.clips_by_timeline);
  std::swap(markers_by_timeline, w.markers_by_timeline);
  std::swap(transitions_by_timeline, w.transitions_by_timeline);
  std::swap(containers, w.containers);
  std::swap(nodes, w.nodes);
  std::swap(edges, w.edges);
  std::swap(bin_media, w.bin_media);
  std::swap(jobs, w.jobs);
  *places_ = std::move(w.places);
  for (uint64_t* v : {&versions.tracks, &versions.clips, &versions.markers, &versions.transitions,
                      &versions.containers, &versions.nodes, &versions.edges, &versions.media, &versions.jobs})
    ++*v;
  for (const auto& job : jobs) seed_approval(approval_prompts, job);
  take_agents_and_feedback(w.read, *this);
  // What was swapped out, and the read's freed temporaries (row texts, parse trees): tens of
  // megabytes for a large project, which malloc would otherwise keep for the program's life.
  landed.reset();
  malloc_trim(0);
}

}  // namespace ov_app
