// OpenTimelineIO JSON: a Timeline.1 whose Stack.1 holds one Track.1 per track (or per lane of a
// track whose clips overlap), bottom to top, as OpenTimelineIO stacks them.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "colors.hpp"
#include "lanes.hpp"
#include "problems.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/interchange/formats.hpp"
#include "urls.hpp"

namespace ov_interchange {

namespace json = ov_core::json;
using json::Node;

namespace {

constexpr std::string_view kMeta = "orvane";
constexpr std::string_view kDefaultMedia = "DEFAULT_MEDIA";
constexpr std::string_view kTitleGenerator = "Title";
constexpr std::string_view kGraphNodeGenerator = "OrvaneGraphNode";
constexpr std::string_view kSceneGenerator = "OrvaneThreeDScene";

// ---- Writing ----

Node rational(double value, double rate) {
  Node n = Node::object();
  n.add("OTIO_SCHEMA", Node::from_string("RationalTime.1"));
  n.add("rate", Node::from_double(rate));
  n.add("value", Node::from_double(value));
  return n;
}

Node time_range(double start, double duration, double rate) {
  Node n = Node::object();
  n.add("OTIO_SCHEMA", Node::from_string("TimeRange.1"));
  n.add("duration", rational(duration, rate));
  n.add("start_time", rational(start, rate));
  return n;
}

Node metadata(Node orvane) {
  Node n = Node::object();
  // With nothing to say the key is left out altogether, and orvane_meta then returns null on
  // reading.
  if (!orvane.members.empty()) n.add(std::string(kMeta), std::move(orvane));
  return n;
}

Node item_common(std::string_view schema, std::string_view name) {
  Node n = Node::object();
  n.add("OTIO_SCHEMA", Node::from_string(std::string(schema)));
  n.add("name", Node::from_string(std::string(name)));
  return n;
}

bool sound_kind(model::TrackKind kind) { return model::is_sound_track(kind); }

// Builds the document as a tree of nodes from timeline() down. It holds the cut by reference, so
// the cut must outlive it. bundle_names runs parallel to cut.media and is filled only for
// MediaUrls::Bundle, the one case that indexes it.
struct Writer {
  const Cut& cut;
  MediaUrls urls;
  std::vector<std::string> bundle_names;

  // The timeline's frames a second, and a file's, as OpenTimelineIO writes a rate.
  double rate() const { return cut.rate.fps(); }
  // A file without a rate of its own is counted in the timeline's rate, which makes at() leave its
  // frame numbers as they are.
  double media_rate(const CutMedia& m) const { return m.rate ? m.rate->fps() : rate(); }
  // Timeline frames as frames of a file at `r` frames a second.
  double at(int64_t frames, double r) const { return static_cast<double>(frames) * r / rate(); }

  // A clip with a medium becomes an ExternalReference.1; any other becomes a GeneratorReference.1
  // made from its source. The generator kinds and parameter names used here are the ones
  // read_reference looks for, so the two have to change together.
  Node media_reference(const CutClip& c) const {
    if (c.media) {
      const CutMedia& m = cut.media[*c.media];
      const double r = media_rate(m);
      const std::string file_name = std::filesystem::path(m.path).filename().string();
      Node ref = item_common("ExternalReference.1", file_name);
      // A bundle's url is relative and uses the name bundle_media_names gave the medium at the
      // same index; otherwise the url is made from the file's own path.
      ref.add("target_url", Node::from_string(urls == MediaUrls::Bundle ? "media/" + bundle_names[*c.media]
                                                                         : detail::file_url(m.path)));
      // A negative count means the length is unknown, and an image has no length, so both get a
      // null range. A known length is counted in the file's own frames, not the timeline's.
      if (m.frames >= 0 && m.kind != model::MediaKind::Image)
        ref.add("available_range", time_range(0.0, static_cast<double>(m.frames), r));
      else
        ref.add("available_range", Node::null());
      ref.add("available_image_bounds", Node::null());
      Node meta = Node::object();
      // The path alone may not tell the kind, so it is written out; medium() prefers it to what it
      // concludes from the url.
      meta.add("kind", Node::from_string(std::string(json::enum_name(m.kind))));
      ref.add("metadata", metadata(std::move(meta)));
      return ref;
    }
    Node ref = Node::object();
    ref.add("OTIO_SCHEMA", Node::from_string("GeneratorReference.1"));
    Node params = Node::object();
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, model::clip_source::Title>) {
            ref.add("name", Node::from_string("Title"));
            ref.add("generator_kind", Node::from_string(std::string(kTitleGenerator)));
            params.add("text", Node::from_string(s.text));
          } else if constexpr (std::is_same_v<S, model::clip_source::GraphNode>) {
            ref.add("name", Node::from_string("Graph node"));
            ref.add("generator_kind", Node::from_string(std::string(kGraphNodeGenerator)));
            params.add("node_id", Node::from_string(s.node_id.str()));
          } else if constexpr (std::is_same_v<S, model::clip_source::ThreeDScene>) {
            ref.add("name", Node::from_string("3D scene"));
            ref.add("generator_kind", Node::from_string(std::string(kSceneGenerator)));
            params.add("scene_name", Node::from_string(s.scene_name));
            params.add("camera_name", Node::from_string(s.camera_name));
          } else {
            // A source of none of the kinds above is written as a title with empty text, and so
            // reads back as a title.
            ref.add("name", Node::from_string("Media"));
            ref.add("generator_kind", Node::from_string(std::string(kTitleGenerator)));
            params.add("text", Node::from_string(""));
          }
        },
        c.source);
    ref.add("parameters", std::move(params));
    ref.add("available_range", Node::null());
    ref.add("available_image_bounds", Node::null());
    ref.add("metadata", Node::object());
    return ref;
  }

  Node effects(const CutClip& c) const {
    Node list = Node::array();
    if (c.speed == 1.0) return list;
    // A hold is written with a scalar of 0, whatever its speed is in the cut, and the reader sets
    // a FreezeFrame.1 clip's speed to 0.0.
    const bool hold = ov_core::model::is_hold(c.speed);
    Node e = item_common(hold ? "FreezeFrame.1" : "LinearTimeWarp.1", "");
    e.add("effect_name", Node::from_string(hold ? "FreezeFrame" : "LinearTimeWarp"));
    e.add("time_scalar", Node::from_double(hold ? 0.0 : c.speed));
    e.add("metadata", Node::object());
    list.push(std::move(e));
    return list;
  }

  Node clip(const CutClip& c) const {
    // Both ends of the source range are stated in the file's rate. On a timeline of 24 frames a
    // second, a clip of 24 frames from source_in 48 of a file at 30 gets start 60 and duration 30.
    // The duration is the clip's length on the timeline; speed doesn't scale it.
    const double r = c.media ? media_rate(cut.media[*c.media]) : rate();
    Node n = item_common("Clip.2", c.name);
    n.add("source_range", time_range(at(c.source_in, r), at(c.duration, r), r));
    n.add("effects", effects(c));
    n.add("markers", Node::array());
    n.add("enabled", Node::from_bool(c.enabled));
    Node refs = Node::object();
    refs.add(std::string(kDefaultMedia), media_reference(c));
    n.add("media_references", std::move(refs));
    n.add("active_media_reference_key", Node::from_string(std::string(kDefaultMedia)));
    // Settings that OpenTimelineIO has no field for go into the metadata. Those at the values
    // tested here are left out, and the reader leaves the clip's field untouched when a member is
    // absent.
    Node meta = Node::object();
    if (c.grade) meta.add("grade", json::to_node(*c.grade));
    if (c.gain_db != 0.0) meta.add("gain_db", Node::from_double(c.gain_db));
    if (c.fade_in != 0) meta.add("fade_in_frames", Node::from_int(c.fade_in));
    if (c.fade_out != 0) meta.add("fade_out_frames", Node::from_int(c.fade_out));
    if (c.effect) meta.add("effect", json::to_node(*c.effect));
    if (c.pan != 0.0) meta.add("pan", Node::from_double(c.pan));
    if (c.channels != model::SoundChannels::Auto)
      meta.add("channels", Node::from_string(std::string(json::enum_name(c.channels))));
    if (c.channel != 0) meta.add("channel", Node::from_int(c.channel));
    n.add("metadata", metadata(std::move(meta)));
    return n;
  }

  // Gaps are always timed in the timeline's rate, unlike clips, which is why first_rate looks to
  // them for it.
  Node gap(int64_t frames) const {
    Node n = item_common("Gap.1", "");
    n.add("source_range", time_range(0.0, static_cast<double>(frames), rate()));
    n.add("effects", Node::array());
    n.add("markers", Node::array());
    n.add("enabled", Node::from_bool(true));
    n.add("metadata", Node::object());
    return n;
  }

  Node transition(const CutTransition& t) const {
    // The span before the cut becomes in_offset and the span after it out_offset. The reader adds
    // the two to get the duration back, so their sum must stay the transition's length.
    const model::TransitionSpan span = detail::span_of(t);
    const int64_t in = span.before, out = span.after;
    Node n = item_common("Transition.1", "");
    // Only these kinds are named as a dissolve to other programs; the rest go out as custom. The
    // reader doesn't look at transition_type: it takes the exact kind from the metadata written
    // below.
    const bool dissolve = t.kind == "cross_dissolve" || t.kind == "equal_power" || t.kind == "constant_gain";
    n.add("transition_type", Node::from_string(dissolve ? "SMPTE_Dissolve" : "Custom_Transition"));
    n.add("in_offset", rational(static_cast<double>(in), rate()));
    n.add("out_offset", rational(static_cast<double>(out), rate()));
    Node meta = Node::object();
    meta.add("kind", Node::from_string(t.kind));
    meta.add("alignment", Node::from_string(t.alignment));
    n.add("metadata", metadata(std::move(meta)));
    return n;
  }

  Node track(const CutTrack& t, size_t index, const std::vector<size_t>& lane, size_t lane_no) const {
    // Lanes after the first get a number behind the name to tell them apart: the second lane of
    // 'V1' is 'V1 (2)'. The plain name goes into the metadata, where the reader finds it.
    Node n = item_common("Track.1", lane_no == 0 ? t.name : fmt::format("{} ({})", t.name, lane_no + 1));
    n.add("kind", Node::from_string(sound_kind(t.kind) ? "Audio" : "Video"));
    n.add("source_range", Node::null());
    n.add("effects", Node::array());
    n.add("markers", Node::array());
    n.add("enabled", Node::from_bool(!t.muted));
    Node children = Node::array();
    // Children carry no position, only a length, so the cursor tracks where the next one would
    // begin, and a gap fills any space before a clip. With a clip at 0 for 24 frames and the next
    // at 30, a gap of 6 goes between them.
    int64_t cursor = 0;
    for (size_t k = 0; k < lane.size(); ++k) {
      const CutClip& c = t.clips[lane[k]];
      if (k > 0) {
        // A transition stands between its two clips in the list, so it is written only when they
        // are neighbours in the lane and the second starts exactly where the first ends. With a
        // gap between them it would have no clip on one side.
        if (const CutTransition* tr = detail::transition_between(t, lane[k - 1], lane[k]);
            tr && c.start == cursor)
          children.push(transition(*tr));
      }
      if (c.start > cursor) children.push(gap(c.start - cursor));
      children.push(clip(c));
      // A negative duration counts as 0 here, as it does in assign_lanes and in the reader, so the
      // cursor never moves back.
      cursor = std::max(cursor, c.start) + std::max<int64_t>(c.duration, 0);
    }
    n.add("children", std::move(children));
    Node meta = Node::object();
    // The track's index in the cut ties its lanes together: the reader merges a track with a lane
    // number above 0 into the track carrying the same index. The first lane gets no lane number
    // and so reads as the track itself.
    meta.add("track", Node::from_uint(index));
    if (lane_no > 0) meta.add("lane", Node::from_uint(lane_no));
    // The track's own kind field only tells sound from picture; the exact kind is kept here.
    meta.add("kind", Node::from_string(std::string(json::enum_name(t.kind))));
    meta.add("name", Node::from_string(t.name));
    meta.add("muted", Node::from_bool(t.muted));
    meta.add("sync_lock", Node::from_bool(t.sync_lock));
    meta.add("locked", Node::from_bool(t.locked));
    meta.add("solo", Node::from_bool(t.solo));
    meta.add("gain_db", Node::from_double(t.gain_db));
    meta.add("pan", Node::from_double(t.pan));
    n.add("metadata", metadata(std::move(meta)));
    return n;
  }

  Node marker(const CutMarker& m) const {
    Node n = item_common("Marker.2", m.label);
    n.add("marked_range", time_range(static_cast<double>(m.frame), 0.0, rate()));
    // The marker's color field takes the name nearest to the color, which loses the exact value;
    // the metadata keeps it for the reader to prefer.
    n.add("color", Node::from_string(std::string(detail::nearest_color(m.color))));
    n.add("comment", Node::from_string(""));
    Node meta = Node::object();
    meta.add("color", Node::from_string(m.color));
    n.add("metadata", metadata(std::move(meta)));
    return n;
  }

  Node timeline() const {
    Node stack = item_common("Stack.1", "tracks");
    stack.add("source_range", Node::null());
    stack.add("effects", Node::array());
    Node markers = Node::array();
    for (const auto& m : cut.markers) markers.push(marker(m));
    stack.add("markers", std::move(markers));
    stack.add("enabled", Node::from_bool(true));
    // OpenTimelineIO stacks bottom to top; the cut's first track is its upper one.
    Node children = Node::array();
    // The test comes before the decrement, so the unsigned index stops at 0 instead of wrapping
    // round, and a cut without tracks runs no round at all.
    for (size_t i = cut.tracks.size(); i-- > 0;) {
      const auto lanes = detail::assign_lanes(cut.tracks[i]);
      // Lanes go in from the first up, so each lies above the one before it. Read from the end of
      // the list, a track's extra lanes therefore come before its first lane.
      for (size_t l = 0; l < lanes.size(); ++l) children.push(track(cut.tracks[i], i, lanes[l], l));
    }
    stack.add("children", std::move(children));
    stack.add("metadata", Node::object());

    Node n = item_common("Timeline.1", cut.name);
    n.add("global_start_time", rational(0.0, rate()));
    n.add("tracks", std::move(stack));
    Node meta = Node::object();
    // The rate is kept as a whole fraction, for instance 30000 over 1001, because the rates in the
    // time values are floating point numbers.
    meta.add("fps_num", Node::from_uint(cut.rate.num));
    meta.add("fps_den", Node::from_uint(cut.rate.den));
    meta.add("width", Node::from_uint(cut.width));
    meta.add("height", Node::from_uint(cut.height));
    if (cut.mark_in) meta.add("mark_in", Node::from_int(*cut.mark_in));
    if (cut.mark_out) meta.add("mark_out", Node::from_int(*cut.mark_out));
    n.add("metadata", metadata(std::move(meta)));
    return n;
  }
};

// ---- Reading ----

using json::Value;

// Returns null both for a missing key and for a value that is no object, so lookups can be chained
// on malformed input. The pointer leads into the parsed document and is valid only as long as that
// is.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string schema_of(const Value& v) {
  const Value* s = member(v, "OTIO_SCHEMA");
  return s && s->is_string() ? s->get<std::string>() : std::string();
}

// A missing member and one that isn't a string both come back empty, so callers treat an empty
// text as not given.
std::string text_of(const Value& v, std::string_view key) {
  const Value* s = member(v, key);
  return s && s->is_string() ? s->get<std::string>() : std::string();
}

const Value* orvane_meta(const Value& v) {
  const Value* meta = member(v, "metadata");
  return meta ? member(*meta, kMeta) : nullptr;
}

std::optional<double> number_of(const Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // The parser is told to let non-finite words through, so a rate, gain or pan could be one; here
  // such a value counts as absent.
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

struct Time {
  double value = 0.0;
  double rate = 0.0;
};

// Turns a parsed document into a Cut, noting problems and going on where it can. read_timeline is
// the way in: it settles cut.rate first, because frames() converts by it and nearly everything
// else goes through frames().
struct Reader {
  detail::Problems problems;
  Cut cut;
  std::map<std::string, size_t> media_by_url;
  // Whether the document is a timeline at all: without one there is no cut to go on with.
  bool is_timeline = false;

  void problem(std::string text) { problems.add(std::move(text)); }

  std::optional<Time> read_time(const Value* v, std::string_view where) {
    if (!v || schema_of(*v) != "RationalTime.1") {
      problem(fmt::format("{} is not a RationalTime.1", where));
      return std::nullopt;
    }
    // A value may be Inf (an unbounded range) or NaN: whoever uses it decides; a rate must be a
    // number above 0.
    const Value* value = member(*v, "value");
    // The rate goes through number_of, which refuses Inf and NaN, and must be above 0 because
    // frames() divides by it. The value is only checked for being a number.
    auto r = number_of(member(*v, "rate"));
    if (!value || !value->is_number() || !r || *r <= 0.0) {
      problem(fmt::format("{} has no usable value and rate", where));
      return std::nullopt;
    }
    return Time{value->get<double>(), *r};
  }

  std::optional<std::pair<Time, Time>> read_range(const Value* v, std::string_view where) {
    if (!v || schema_of(*v) != "TimeRange.1") {
      problem(fmt::format("{} is not a TimeRange.1", where));
      return std::nullopt;
    }
    // Both times are read before either is tested, so that a range with two bad times reports
    // both.
    auto start = read_time(member(*v, "start_time"), fmt::format("{} start_time", where));
    auto duration = read_time(member(*v, "duration"), fmt::format("{} duration", where));
    if (!start || !duration) return std::nullopt;
    return std::pair{*start, *duration};
  }

  // A time as timeline frames, rounded half away from zero; kept within ±kMaxFrame (a time
  // beyond is a problem), so that sums of them never overflow.
  int64_t frames(const Time& t) {
    // The value is turned into seconds and then into timeline frames: 45 at 30 frames a second is
    // 1.5 seconds, or 36 frames on a timeline at 24.
    const double f = std::round(t.value / t.rate * cut.rate.fps());
    // Written as a negated test because a comparison with NaN is false: NaN lands in this branch
    // along with Inf and times too large, and never reaches the cast, where it would be undefined
    // behaviour.
    if (!(std::abs(f) <= static_cast<double>(kMaxFrame))) {
      problem(fmt::format("a time of {} at {} frames a second is further than a timeline reaches",
                          json::format_f64(t.value), json::format_f64(t.rate)));
      return 0;
    }
    return static_cast<int64_t>(f);
  }

  size_t medium(const std::string& url, const Value& ref) {
    // Clips that name the same url share one medium. The first reference met sets its kind, rate
    // and length; later ones don't change them. Urls are compared as plain text, and the url
    // itself is kept as the path.
    if (auto it = media_by_url.find(url); it != media_by_url.end()) return it->second;
    CutMedia m;
    m.path = url;
    m.kind = media_kind_for_path(url);
    if (const Value* meta = orvane_meta(ref)) {
      if (auto kind = json::enum_from_name<model::MediaKind>(text_of(*meta, "kind"))) m.kind = *kind;
    }
    if (const Value* range = member(ref, "available_range"); range && !range->is_null()) {
      if (auto r = read_range(range, "a media reference's available_range")) {
        // The rate comes from the range's duration, and the frames are counted at that rate: 90 at
        // 30 frames a second stays 90, whatever the timeline's rate.
        m.rate = model::FrameRate::from_number(r->second.rate);
        // An unbounded range (Inf) says nothing of the file's length.
        m.frames = std::isfinite(r->second.value) && r->second.value >= 0.0
                       ? ov_core::model::saturating_cast<int64_t>(std::round(r->second.value))
                       : -1;
      }
    }
    cut.media.push_back(std::move(m));
    media_by_url.emplace(url, cut.media.size() - 1);
    return cut.media.size() - 1;
  }

  // The clip's source from its active media reference; false when it has none to play.
  bool read_reference(const Value& clip, const std::string& schema, CutClip& out, const std::string& track) {
    // Clip.1 has a single reference; Clip.2 has a map of them and names the active one, with
    // DEFAULT_MEDIA standing in when no key is given. read_track picks the reference the same way
    // for a clip without a source range.
    const Value* ref = nullptr;
    if (schema == "Clip.1") {
      ref = member(clip, "media_reference");
    } else {
      const Value* refs = member(clip, "media_references");
      std::string key = text_of(clip, "active_media_reference_key");
      if (key.empty()) key = std::string(kDefaultMedia);
      if (refs) ref = member(*refs, key);
    }
    const std::string name = fmt::format("'{}' on track '{}'", text_of(clip, "name"), track);
    if (!ref || ref->is_null()) {
      problem(fmt::format("clip {} has no media reference", name));
      return false;
    }
    const std::string ref_schema = schema_of(*ref);
    if (ref_schema == "ExternalReference.1") {
      const std::string url = text_of(*ref, "target_url");
      if (url.empty()) {
        problem(fmt::format("clip {} names no file (its target_url is empty)", name));
        return false;
      }
      out.media = medium(url, *ref);
      return true;
    }
    if (ref_schema == "GeneratorReference.1") {
      const std::string kind = text_of(*ref, "generator_kind");
      const Value* params = member(*ref, "parameters");
      // Stands in for missing parameters, so that the lookups below give empty texts. It is
      // declared at this level because params may point to it until the function returns.
      const Value empty = Value::object();
      if (!params) params = &empty;
      if (kind == kTitleGenerator) {
        out.source = model::clip_source::Title{text_of(*params, "text")};
        return true;
      }
      if (kind == kGraphNodeGenerator) {
        out.source = model::clip_source::GraphNode{ov_core::ids::NodeId(text_of(*params, "node_id"))};
        return true;
      }
      if (kind == kSceneGenerator) {
        out.source = model::clip_source::ThreeDScene{text_of(*params, "scene_name"), text_of(*params, "camera_name")};
        return true;
      }
      // A generator kind other than the three above has no source to stand for it, so the clip
      // counts as not playable.
      problem(fmt::format("clip {} is made by a generator of kind '{}', which Orvane doesn't make", name, kind));
      return false;
    }
    if (ref_schema == "MissingReference.1") {
      problem(fmt::format("clip {} has a MissingReference: its media is missing", name));
      return false;
    }
    if (ref_schema.empty()) problem(fmt::format("clip {} has a media reference without OTIO_SCHEMA", name));
    else problem(fmt::format("clip {} has a media reference of schema {}, which Orvane can't import", name, ref_schema));
    return false;
  }

  void read_markers(const Value& owner, int64_t offset, std::optional<Time> source_start) {
    const Value* markers = member(owner, "markers");
    if (!markers || !markers->is_array()) return;
    for (const auto& m : *markers) {
      const std::string schema = schema_of(m);
      if (schema != "Marker.2" && schema != "Marker.1") {
        problem(fmt::format("unknown schema {} among markers", schema.empty() ? "(none)" : schema));
        continue;
      }
      const Value* marked = member(m, "marked_range");
      if (!marked) marked = member(m, "range");  // as the older Marker.1 names it
      auto range = read_range(marked, "a marker's marked_range");
      if (!range) continue;
      // A clip's markers are placed in its source's time, so the start of its source range is
      // taken off before its place on the timeline is added. A marker at source frame 110 of a
      // clip that starts from 100 and lies at 50 comes out at 60. Markers of a track or of the
      // stack come without a source start and keep their frame.
      int64_t frame = frames(range->first);
      if (source_start) frame -= frames(*source_start);
      CutMarker out;
      out.frame = offset + frame;
      out.label = text_of(m, "name");
      // The color's name gives a hex value, or the default marker color when it has none. A color
      // in the metadata then replaces it, bringing back the exact one.
      out.color = detail::hex_of_color(text_of(m, "color")).value_or(std::string(model::kDefaultMarkerColor));
      if (const Value* meta = orvane_meta(m)) {
        if (auto c = text_of(*meta, "color"); !c.empty()) out.color = c;
      }
      cut.markers.push_back(std::move(out));
    }
  }

  // Walks the children in order with a cursor for the position, adding up lengths, and builds the
  // track aside. Only at the end does it become a track of the cut or get merged into one already
  // read.
  void read_track(const Value& t, size_t position) {
    CutTrack track;
    track.name = text_of(t, "name");
    const std::string kind = text_of(t, "kind");
    track.kind = kind == "Audio" ? model::TrackKind::Audio : model::TrackKind::Video;
    const Value* enabled = member(t, "enabled");
    track.muted = enabled && enabled->is_boolean() && !enabled->get<bool>();
    std::optional<uint64_t> merge_into;
    if (const Value* meta = orvane_meta(t)) {
      // The exact kind is taken only if it agrees with the track's own kind on being sound.
      // Metadata that says otherwise is passed over, and the track stays plain Audio or Video.
      if (auto k = json::enum_from_name<model::TrackKind>(text_of(*meta, "kind")); k && model::is_sound_track(*k) == (kind == "Audio"))
        track.kind = *k;
      // Takes the place of the name read above, which for an extra lane has its number behind it.
      if (auto n = member(*meta, "name"); n && n->is_string()) track.name = n->get<std::string>();
      auto flag = [&](std::string_view key, bool& out) {
        if (const Value* v = member(*meta, key); v && v->is_boolean()) out = v->get<bool>();
      };
      flag("muted", track.muted);
      flag("sync_lock", track.sync_lock);
      flag("locked", track.locked);
      flag("solo", track.solo);
      if (auto g = number_of(member(*meta, "gain_db"))) track.gain_db = *g;
      if (auto p = number_of(member(*meta, "pan"))) track.pan = *p;
      const Value* lane = member(*meta, "lane");
      const Value* index = member(*meta, "track");
      // Both a lane number above 0 and the index of the track are needed for a merge; with either
      // missing, the track stands by itself.
      if (lane && lane->is_number_unsigned() && lane->get<uint64_t>() > 0 && index && index->is_number_unsigned())
        merge_into = index->get<uint64_t>();
    }
    const Value* children = member(t, "children");
    if (!children || !children->is_array()) {
      problem(fmt::format("track '{}' has no children list", track.name));
      return;
    }
    int64_t cursor = 0;
    // A transition read and waiting for its incoming clip: its in and out offsets. (Plain
    // values: g++ 12 takes optionals here for unset.)
    bool pending = false;
    int64_t pending_in = 0, pending_out = 0;
    bool has_previous = false;
    size_t previous_clip = 0;
    std::string pending_kind, pending_alignment;
    for (const auto& child : *children) {
      const std::string schema = schema_of(child);
      if (schema == "Gap.1" || schema == "Filler.1") {
        auto range = read_range(member(child, "source_range"), fmt::format("a gap in track '{}'", track.name));
        if (range) cursor += frames(range->second);
        // A gap parts the clips around it, so a transition waiting for its incoming clip is
        // dropped and the next clip has no outgoing one. This holds even for a gap whose range
        // can't be read, though that one takes up no time.
        has_previous = false;
        pending = false;
        continue;
      }
      if (schema == "Transition.1") {
        auto in = read_time(member(child, "in_offset"), "a transition's in_offset");
        auto out = read_time(member(child, "out_offset"), "a transition's out_offset");
        if (!in || !out) continue;
        // A transition takes up no time, as it lies over its neighbours, so the cursor stays put.
        // It is only remembered until the next clip, since its incoming clip has no index yet.
        pending = true;
        pending_in = frames(*in);
        pending_out = frames(*out);
        // These texts outlive one child, so they are cleared lest an earlier transition's kind or
        // alignment pass to this one.
        pending_kind.clear();
        pending_alignment.clear();
        if (const Value* meta = orvane_meta(child)) {
          pending_kind = text_of(*meta, "kind");
          pending_alignment = text_of(*meta, "alignment");
        }
        if (pending_kind.empty())
          pending_kind = model::is_sound_track(track.kind) ? "equal_power" : "cross_dissolve";
        continue;
      }
      if (schema == "Clip.1" || schema == "Clip.2") {
        CutClip c;
        c.name = text_of(child, "name");
        // The answer is kept until further down: a clip without a usable source is left out, but
        // its range is still read, so that the clips after it keep their place and its markers are
        // kept.
        const bool playable = read_reference(child, schema, c, track.name);
        if (const Value* on = member(child, "enabled"); on && on->is_boolean()) c.enabled = on->get<bool>();
        // Without a source range a clip plays its media's whole available range.
        const Value* source_range = member(child, "source_range");
        if ((!source_range || source_range->is_null()) && c.media) {
          const Value* refs = member(child, "media_references");
          const Value* ref = schema == "Clip.1" ? member(child, "media_reference")
                                                : (refs ? member(*refs, text_of(child, "active_media_reference_key").empty()
                                                                            ? std::string(kDefaultMedia)
                                                                            : text_of(child, "active_media_reference_key"))
                                                        : nullptr);
          if (ref) source_range = member(*ref, "available_range");
        }
        auto range = read_range(source_range, fmt::format("clip '{}' on track '{}': its source_range", c.name, track.name));
        // Without a range the length is unknown, so the clip is left out and the cursor doesn't
        // move for it.
        if (!range) continue;
        c.start = cursor;
        c.duration = frames(range->second);
        c.source_in = frames(range->first);
        if (const Value* effects = member(child, "effects"); effects && effects->is_array()) {
          // Each effect that sets a speed replaces the one before, so the last in the list
          // decides. Other effects are passed over without a problem being noted.
          for (const auto& e : *effects) {
            const std::string es = schema_of(e);
            if (es == "FreezeFrame.1") c.speed = 0.0;
            else if (es == "LinearTimeWarp.1") {
              if (auto s = number_of(member(e, "time_scalar"))) c.speed = *s;
            }
          }
        }
        if (const Value* meta = orvane_meta(child)) {
          // Members of the wrong type are ignored without a problem, leaving the clip's field as
          // it was.
          if (const Value* g = member(*meta, "grade"); g && !g->is_null()) c.grade = *g;
          if (auto g = number_of(member(*meta, "gain_db"))) c.gain_db = *g;
          if (const Value* f = member(*meta, "fade_in_frames"); f && f->is_number_integer()) c.fade_in = f->get<int64_t>();
          if (const Value* f = member(*meta, "fade_out_frames"); f && f->is_number_integer()) c.fade_out = f->get<int64_t>();
          if (const Value* e = member(*meta, "effect"); e && !e->is_null()) c.effect = *e;
          if (auto p = number_of(member(*meta, "pan"))) c.pan = *p;
          if (const Value* ch = member(*meta, "channels"); ch && ch->is_string())
            if (auto k = json::enum_from_name<model::SoundChannels>(ch->get<std::string>())) c.channels = *k;
          if (const Value* ch = member(*meta, "channel"); ch && ch->is_number_integer()) c.channel = ch->get<int64_t>();
        }
        // The clip is reported but still goes into the track if it is playable; it just takes up
        // no time, by the max below.
        if (c.duration < 1) problem(fmt::format("clip '{}' on track '{}' is {} frames long", c.name, track.name, c.duration));
        read_markers(child, c.start, range->first);
        cursor += std::max<int64_t>(c.duration, 0);
        if (!playable) continue;
        track.clips.push_back(std::move(c));
        const size_t here = track.clips.size() - 1;
        // A transition needs a clip on both sides. One at the head of the track or right after a
        // gap has no outgoing clip and is not kept.
        if (pending && has_previous) {
          CutTransition tr;
          tr.from = previous_clip;
          tr.to = here;
          tr.kind = pending_kind;
          tr.duration = pending_in + pending_out;
          tr.alignment = pending_alignment;
          if (tr.alignment.empty())
            tr.alignment = pending_in == 0 ? "start_at_cut" : pending_out == 0 ? "end_at_cut" : "center";
          track.transitions.push_back(std::move(tr));
        }
        pending = false;
        has_previous = true;
        previous_clip = here;
        continue;
      }
      if (schema == "Stack.1" || schema == "Track.1")
        problem(fmt::format("track '{}' nests a {}, which Orvane can't import", track.name, schema));
      else
        problem(fmt::format("unknown schema {} in track '{}'", schema.empty() ? "(none)" : schema, track.name));
    }
    read_markers(t, 0, std::nullopt);

    if (merge_into) {
      for (auto& [at, index] : lane_tracks)
        if (index == *merge_into) {
          CutTrack& into = cut.tracks[at];
          // The lane's transitions count clips from the lane's own start, so they shift by the
          // number of clips already in the track: with 3 there, a transition from 0 to 1 becomes
          // one from 3 to 4. The count has to be taken before the clips are moved in.
          const size_t base = into.clips.size();
          for (auto& c : track.clips) into.clips.push_back(std::move(c));
          for (auto tr : track.transitions) {
            tr.from += base;
            tr.to += base;
            into.transitions.push_back(tr);
          }
          // Only the lane's clips and transitions are carried over; the name, flags, gain and pan
          // stay those of the track it joins.
          return;
        }
    }
    (void)position;
    // Reached by ordinary tracks and by a lane whose index matches no track read so far. Such a
    // lane becomes a track itself and is registered below, so that further lanes with its index
    // join it.
    cut.tracks.push_back(std::move(track));
    if (const Value* meta = orvane_meta(t)) {
      if (const Value* index = member(*meta, "track"); index && index->is_number_unsigned())
        lane_tracks.emplace_back(cut.tracks.size() - 1, index->get<uint64_t>());
    }
  }

  // Tracks read so far that carry the index of the track they were written from.
  std::vector<std::pair<size_t, uint64_t>> lane_tracks;

  // The order matters: the rate first, then the stack's markers, then tracks, then extra lanes,
  // and the sorting last. A return on the way leaves the cut with what was read up to there.
  void read_timeline(const Value& root) {
    const std::string schema = schema_of(root);
    if (schema != "Timeline.1") {
      problem(schema.empty() ? std::string("the file is not an OpenTimelineIO document (no OTIO_SCHEMA)")
                             : fmt::format("the file holds a {}, not a Timeline.1", schema));
      return;
    }
    // Set before anything else can fail, so that a timeline with a bad rate or no stack still
    // hands on its cut along with the problems.
    is_timeline = true;
    cut.name = text_of(root, "name");
    const Value* meta = orvane_meta(root);
    std::optional<model::FrameRate> fr;
    if (meta) {
      const Value* num = member(*meta, "fps_num");
      const Value* den = member(*meta, "fps_den");
      // Both parts must be above 0 and fit 32 bits; otherwise the fraction is passed over and the
      // rate is worked out from the time values below.
      if (num && den && num->is_number_unsigned() && den->is_number_unsigned() && num->get<uint64_t>() > 0 &&
          den->get<uint64_t>() > 0 && num->get<uint64_t>() <= UINT32_MAX && den->get<uint64_t>() <= UINT32_MAX)
        fr = model::FrameRate(static_cast<uint32_t>(num->get<uint64_t>()), static_cast<uint32_t>(den->get<uint64_t>()));
      auto size = [&](std::string_view key, uint32_t& out) {
        if (const Value* v = member(*meta, key); v && v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX)
          out = static_cast<uint32_t>(v->get<uint64_t>());
      };
      size("width", cut.width);
      size("height", cut.height);
      if (const Value* v = member(*meta, "mark_in"); v && v->is_number_integer()) cut.mark_in = v->get<int64_t>();
      if (const Value* v = member(*meta, "mark_out"); v && v->is_number_integer()) cut.mark_out = v->get<int64_t>();
    }
    if (!fr) {
      // The timeline's rate: its start time's, else the first rate a track's item gives.
      std::optional<double> r;
      if (const Value* start = member(root, "global_start_time"); start && !start->is_null())
        if (auto t = read_time(start, "the timeline's global_start_time")) r = t->rate;
      // Only gaps are asked, since a clip's range may be in its file's rate. Without any, 24
      // frames a second is taken.
      if (!r) r = first_rate(root);
      if (!r) r = 24.0;
      fr = model::FrameRate::from_number(*r);
      // No time can be turned into frames without a rate, so reading ends before any marker or
      // track.
      if (!fr) {
        problem(fmt::format("the timeline's rate of {} frames a second can't be held (whole rates and the "
                            "1000/1001 rates such as 23.976 and 29.97 can)",
                            json::format_f64(*r)));
        return;
      }
    }
    cut.rate = *fr;

    const Value* stack = member(root, "tracks");
    if (!stack || schema_of(*stack) != "Stack.1") {
      problem("the timeline has no Stack.1 of tracks");
      return;
    }
    read_markers(*stack, 0, std::nullopt);
    const Value* children = member(*stack, "children");
    if (!children || !children->is_array()) {
      problem("the timeline's stack has no children list");
      return;
    }
    // Bottom to top in the file; the cut lists its upper track first. A track's extra lanes
    // are read once every track they may belong to is.
    std::vector<size_t> lanes;
    for (size_t i = children->size(); i-- > 0;) {
      const Value& t = (*children)[i];
      const std::string s = schema_of(t);
      if (s != "Track.1") {
        problem(s == "Stack.1" ? std::string("the timeline nests a Stack.1 among its tracks, which Orvane can't import")
                               : fmt::format("unknown schema {} among the timeline's tracks", s.empty() ? "(none)" : s));
        continue;
      }
      const Value* meta = orvane_meta(t);
      const Value* lane = meta ? member(*meta, "lane") : nullptr;
      if (lane && lane->is_number_unsigned() && lane->get<uint64_t>() > 0) {
        // Reading runs from the end of the list, where a track's extra lanes come before its first
        // one. Read at once, they would find no track to join, so their positions are set aside.
        lanes.push_back(i);
        continue;
      }
      read_track(t, i);
    }
    for (size_t i : lanes) read_track((*children)[i], i);
    // Lanes merged into a track leave its clips out of order; transitions follow them.
    for (auto& t : cut.tracks) detail::sort_clips_by_start(t);
    // The stable sort keeps markers on the same frame in the order they were read: the stack's
    // first, then each track's.
    std::stable_sort(cut.markers.begin(), cut.markers.end(),
                     [](const CutMarker& a, const CutMarker& b) { return a.frame < b.frame; });
  }

  std::optional<double> first_rate(const Value& root) {
    const Value* stack = member(root, "tracks");
    const Value* tracks = stack ? member(*stack, "children") : nullptr;
    if (!tracks || !tracks->is_array()) return std::nullopt;
    for (const auto& t : *tracks) {
      const Value* children = member(t, "children");
      if (!children || !children->is_array()) continue;
      for (const auto& c : *children) {
        const Value* range = member(c, "source_range");
        const Value* d = range ? member(*range, "duration") : nullptr;
        if (auto r = d ? number_of(member(*d, "rate")) : std::nullopt; r && schema_of(c) == "Gap.1") return r;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

// Gives one name for each medium, at the same index as in cut.media. The names depend on nothing
// but the paths and their order, so another call on the same cut gives the same ones.
std::vector<std::string> bundle_media_names(const Cut& cut) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (size_t i = 0; i < cut.media.size(); ++i) {
    const std::filesystem::path p(cut.media[i].path);
    std::string name = p.filename().string();
    // A path without a usable file name gets one from its place in the list, counted from 1: the
    // first medium becomes media_1.
    if (name.empty() || name == "." || name == "..") name = fmt::format("media_{}", i + 1);
    std::string candidate = name;
    // Files of the same name from different folders would collide in the bundle. Two of 'shot.mov'
    // become 'shot.mov' and 'shot_2.mov'; if 'shot_2.mov' is already taken, the count goes on to
    // 'shot_3.mov'.
    for (int k = 2; taken.count(candidate); ++k)
      candidate = fmt::format("{}_{}{}", p.stem().string(), k, p.extension().string());
    taken.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

std::string write_otio(const Cut& cut, MediaUrls urls) {
  // The members are filled in the order the struct declares them, so reordering its fields means
  // changing this line too.
  Writer w{cut, urls, urls == MediaUrls::Bundle ? bundle_media_names(cut) : std::vector<std::string>{}};
  std::string text = json::print(w.timeline(), true);
  text += '\n';
  return text;
}

Reading read_otio_reading(std::string_view text) {
  Reading out;
  // Plain JSON has no words for Inf and NaN, but an unbounded range can hold one. They are let
  // through here and handled where the values are used, in number_of, frames() and medium().
  auto parsed = json::parse_value(text, json::Leniency{.non_finite_words = true});
  if (!parsed) {
    out.problems.push_back("the file is not JSON: " + parsed.error().message);
    return out;
  }
  Reader r;
  r.read_timeline(*parsed);
  // A cut is handed on only for a document that is a timeline; the problems go out either way, so
  // a caller can have both a cut and a list of what went wrong in it.
  if (r.is_timeline) out.cut = std::move(r.cut);
  out.problems = r.problems.take();
  return out;
}

ReadResult<Cut> read_otio(std::string_view text) { return read_otio_reading(text).result(); }

}  // namespace ov_interchange
