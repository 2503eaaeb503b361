// Final Cut Pro 7 XML (xmeml version 5), which Premiere and Resolve read: one sequence with its
// picture tracks (bottom first) and sound tracks, clip items naming their files, in and out
// points in the sequence's timebase, speed as a Time Remap filter, dissolves as transition
// items and the timeline's markers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lanes.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/interchange/formats.hpp"
#include "urls.hpp"

namespace ov_interchange {

namespace {

void text_child(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).text().set(std::string(text).c_str());
}
void int_child(pugi::xml_node parent, const char* name, int64_t v) {
  parent.append_child(name).text().set(std::to_string(v).c_str());
}

void rate_node(pugi::xml_node parent, model::FrameRate rate) {
  auto r = parent.append_child("rate");
  int_child(r, "timebase", rate.rounded());
  text_child(r, "ntsc", rate.den == 1001 ? "TRUE" : "FALSE");
}

// The rate a media file is written at: its own when known (whole or NTSC), else the timeline's.
model::FrameRate file_rate(const CutMedia& m, model::FrameRate fallback) {
  if (m.rate > 0.0)
    if (auto r = rate_from_number(m.rate)) return *r;
  return fallback;
}

std::string transition_effect_name(const CutTransition& t, bool sound) {
  if (sound) return t.kind == "constant_gain" ? "Cross Fade (0dB)" : "Cross Fade (+3dB)";
  return t.kind == "dip_to_black" ? "Dip to Color Dissolve" : "Cross Dissolve";
}

std::string_view alignment_text(const CutTransition& t) {
  if (t.alignment == "start_at_cut") return "start";
  if (t.alignment == "end_at_cut") return "end";
  return "center";
}

int64_t before_cut(const CutTransition& t) { return detail::span_of(t).before; }

struct XmlWriter {
  const Cut& cut;
  model::FrameRate rate;
  std::map<size_t, std::string> file_ids;
  int clip_ids = 0;

  void file(pugi::xml_node clipitem, size_t media) {
    auto node = clipitem.append_child("file");
    if (auto it = file_ids.find(media); it != file_ids.end()) {
      node.append_attribute("id").set_value(it->second.c_str());
      return;
    }
    const std::string id = fmt::format("file-{}", file_ids.size() + 1);
    file_ids.emplace(media, id);
    node.append_attribute("id").set_value(id.c_str());
    const CutMedia& m = cut.media[media];
    text_child(node, "name", std::filesystem::path(m.path).filename().string());
    text_child(node, "pathurl", detail::file_url(m.path));
    const model::FrameRate fr = file_rate(m, rate);
    rate_node(node, fr);
    if (m.frames >= 0) int_child(node, "duration", m.frames);
    auto media_node = node.append_child("media");
    if (m.kind == model::MediaKind::Video || m.kind == model::MediaKind::Image) {
      auto sc = media_node.append_child("video").append_child("samplecharacteristics");
      if (m.width > 0) int_child(sc, "width", m.width);
      if (m.height > 0) int_child(sc, "height", m.height);
    }
    if (m.kind == model::MediaKind::Audio || m.has_audio) media_node.append_child("audio");
  }

  void clipitem(pugi::xml_node track, const CutClip& c, bool sound) {
    auto item = track.append_child("clipitem");
    item.append_attribute("id").set_value(fmt::format("clipitem-{}", ++clip_ids).c_str());
    text_child(item, "name", c.name);
    text_child(item, "enabled", "TRUE");
    const CutMedia& m = cut.media[*c.media];
    // The file's length in the sequence's timebase.
    const int64_t length =
        m.frames >= 0 && m.rate > 0.0
            ? ov_core::model::saturating_cast<int64_t>(std::round(static_cast<double>(m.frames) / m.rate * rate.fps()))
            : c.source_in + c.duration;
    int_child(item, "duration", length);
    rate_node(item, rate);
    int_child(item, "start", c.start);
    int_child(item, "end", c.start + c.duration);
    const bool hold = ov_core::model::is_hold(c.speed);
    const int64_t used = hold ? 1
                              : std::max<int64_t>(1, ov_core::model::saturating_cast<int64_t>(std::llround(
                                                         static_cast<double>(c.duration) * c.speed)));
    int_child(item, "in", c.source_in);
    int_child(item, "out", c.source_in + used);
    file(item, *c.media);
    if (sound) {
      auto st = item.append_child("sourcetrack");
      text_child(st, "mediatype", "audio");
      int_child(st, "trackindex", 1);
    }
    if (c.speed != 1.0) {
      auto effect = item.append_child("filter").append_child("effect");
      text_child(effect, "name", "Time Remap");
      text_child(effect, "effectid", "timeremap");
      text_child(effect, "effectcategory", "motion");
      text_child(effect, "effecttype", "motion");
      text_child(effect, "mediatype", "video");
      auto speed = effect.append_child("parameter");
      text_child(speed, "parameterid", "speed");
      text_child(speed, "name", "speed");
      text_child(speed, "valuemin", "-100000");
      text_child(speed, "valuemax", "100000");
      text_child(speed, "value", ov_core::json::format_f64(hold ? 0.0 : c.speed * 100.0));
      auto variable = effect.append_child("parameter");
      text_child(variable, "parameterid", "variablespeed");
      text_child(variable, "name", "variablespeed");
      text_child(variable, "value", hold ? "1" : "0");
    }
  }

  void transitionitem(pugi::xml_node track, const CutTransition& t, int64_t cut_at, bool sound) {
    auto item = track.append_child("transitionitem");
    const int64_t from = cut_at - before_cut(t);
    int_child(item, "start", from);
    int_child(item, "end", from + t.duration);
    text_child(item, "alignment", alignment_text(t));
    rate_node(item, rate);
    auto effect = item.append_child("effect");
    const std::string name = transition_effect_name(t, sound);
    text_child(effect, "name", name);
    text_child(effect, "effectid", name);
    text_child(effect, "effectcategory", sound ? "Audio Transitions" : "Dissolve");
    text_child(effect, "effecttype", "transition");
    text_child(effect, "mediatype", sound ? "audio" : "video");
  }

  void track(pugi::xml_node parent, const CutTrack& t, const std::vector<size_t>& lane, bool sound) {
    auto node = parent.append_child("track");
    for (size_t k = 0; k < lane.size(); ++k) {
      const CutClip& c = t.clips[lane[k]];
      if (!c.media) continue;
      if (k > 0)
        if (const CutTransition* tr = detail::transition_between(t, lane[k - 1], lane[k]); tr && tr->duration > 0)
          transitionitem(node, *tr, c.start, sound);
      clipitem(node, c, sound);
    }
    text_child(node, "enabled", t.muted ? "FALSE" : "TRUE");
    text_child(node, "locked", t.locked ? "TRUE" : "FALSE");
  }
};

}  // namespace

std::string write_fcp7_xml(const Cut& cut) {
  const model::FrameRate rate = cut.rate();
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  doc.append_child(pugi::node_doctype).set_value("xmeml");
  auto root = doc.append_child("xmeml");
  root.append_attribute("version").set_value("5");
  auto seq = root.append_child("sequence");
  seq.append_attribute("id").set_value("sequence-1");
  text_child(seq, "name", cut.name);
  int_child(seq, "duration", cut.end_frame());
  rate_node(seq, rate);
  auto tc = seq.append_child("timecode");
  rate_node(tc, rate);
  const int64_t fps = std::max<int64_t>(rate.rounded(), 1);
  const int64_t hour = is_drop_frame(rate) ? fps * 3600 - (fps / 15) * 54 : fps * 3600;
  text_child(tc, "string", timecode(hour, rate));
  int_child(tc, "frame", hour);
  text_child(tc, "displayformat", is_drop_frame(rate) ? "DF" : "NDF");

  XmlWriter w{cut, rate, {}, 0};
  auto media = seq.append_child("media");
  auto video = media.append_child("video");
  auto sc = video.append_child("format").append_child("samplecharacteristics");
  rate_node(sc, rate);
  int_child(sc, "width", cut.width);
  int_child(sc, "height", cut.height);
  // Picture tracks bottom first, as FCP numbers them; sound tracks in the cut's order.
  for (size_t i = cut.tracks.size(); i-- > 0;) {
    const auto& t = cut.tracks[i];
    if (model::is_sound_track(t.kind)) continue;
    if (std::none_of(t.clips.begin(), t.clips.end(), [](const CutClip& c) { return c.media.has_value(); })) continue;
    for (const auto& lane : detail::assign_lanes(t)) w.track(video, t, lane, false);
  }
  auto audio = media.append_child("audio");
  for (const auto& t : cut.tracks) {
    if (!model::is_sound_track(t.kind)) continue;
    if (std::none_of(t.clips.begin(), t.clips.end(), [](const CutClip& c) { return c.media.has_value(); })) continue;
    for (const auto& lane : detail::assign_lanes(t)) w.track(audio, t, lane, true);
  }
  for (const auto& m : cut.markers) {
    auto node = seq.append_child("marker");
    text_child(node, "name", m.label);
    text_child(node, "comment", "");
    int_child(node, "in", m.frame);
    int_child(node, "out", -1);
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// ---- Reading ----

namespace {

std::optional<int64_t> int_of(pugi::xml_node n) {
  if (!n) return std::nullopt;
  const std::string s = n.text().as_string();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  // Further than a timeline reaches: read as no value, so sums of frames never overflow.
  if (v > kMaxFrame || v < -kMaxFrame) return std::nullopt;
  return v;
}

std::optional<model::FrameRate> read_rate(pugi::xml_node rate) {
  auto timebase = int_of(rate.child("timebase"));
  if (!timebase || *timebase < 1 || *timebase > 1000) return std::nullopt;
  const std::string ntsc = rate.child("ntsc").text().as_string();
  if (ntsc == "TRUE" || ntsc == "true") return model::FrameRate(static_cast<uint32_t>(*timebase) * 1000u, 1001u);
  return model::FrameRate(static_cast<uint32_t>(*timebase), 1u);
}

struct XmlReader {
  Cut cut;
  std::vector<std::string> problems;
  std::map<std::string, size_t> media_by_file_id;
  std::map<std::string, size_t> media_by_url;
  std::map<std::string, pugi::xml_node> described;  // each file's description by its id

  void problem(std::string text) {
    if (problems.size() < 20) problems.push_back(std::move(text));
  }

  std::optional<size_t> medium(pugi::xml_node file, const std::string& clip_name) {
    const std::string id = file.attribute("id").as_string();
    if (!id.empty())
      if (auto it = media_by_file_id.find(id); it != media_by_file_id.end()) return it->second;
    if (!file.child("pathurl") && !id.empty())
      if (auto it = described.find(id); it != described.end()) file = it->second;
    const std::string url = file.child("pathurl").text().as_string();
    if (url.empty()) {
      problem(fmt::format("clip '{}' names a file without a pathurl", clip_name));
      return std::nullopt;
    }
    size_t index = 0;
    if (auto it = media_by_url.find(url); it != media_by_url.end()) {
      index = it->second;
    } else {
      CutMedia m;
      m.path = url;
      m.kind = media_kind_for_path(url);
      if (auto fr = read_rate(file.child("rate"))) m.rate = fr->fps();
      if (auto d = int_of(file.child("duration"))) m.frames = *d;
      cut.media.push_back(std::move(m));
      index = cut.media.size() - 1;
      media_by_url.emplace(url, index);
    }
    if (!id.empty()) media_by_file_id.emplace(id, index);
    return index;
  }

  void read_track(pugi::xml_node node, bool sound, size_t number) {
    CutTrack track;
    track.kind = sound ? model::TrackKind::Audio : model::TrackKind::Video;
    track.name = fmt::format("{}{}", sound ? "A" : "V", number);
    track.muted = std::string_view(node.child("enabled").text().as_string()) == "FALSE";
    track.locked = std::string_view(node.child("locked").text().as_string()) == "TRUE";
    struct PendingTransition {
      int64_t start = 0, end = 0;
      std::string alignment, kind;
    };
    std::optional<PendingTransition> pending;
    std::optional<size_t> previous;
    for (auto child : node.children()) {
      const std::string_view tag = child.name();
      if (tag == "transitionitem") {
        PendingTransition t;
        t.start = int_of(child.child("start")).value_or(0);
        t.end = int_of(child.child("end")).value_or(t.start);
        const std::string a = child.child("alignment").text().as_string();
        t.alignment = a == "start" || a == "start-black" ? "start_at_cut" : a == "end" || a == "end-black" ? "end_at_cut" : "center";
        const std::string effect = child.child("effect").child("name").text().as_string();
        if (sound) t.kind = effect.find("0dB") != std::string::npos ? "constant_gain" : "equal_power";
        else t.kind = effect.find("Dip") != std::string::npos ? "dip_to_black" : "cross_dissolve";
        if (t.end <= t.start) problem(fmt::format("a transition in track {} has no length", track.name));
        pending = t;
        continue;
      }
      if (tag != "clipitem") continue;
      CutClip c;
      c.name = child.child("name").text().as_string();
      auto start = int_of(child.child("start"));
      auto end = int_of(child.child("end"));
      auto in = int_of(child.child("in"));
      auto out = int_of(child.child("out"));
      // A clip whose edge a transition covers leaves the edge at -1: the cut is the
      // transition's own point.
      auto cut_point = [](const PendingTransition& t) {
        if (t.alignment == "start_at_cut") return t.start;
        if (t.alignment == "end_at_cut") return t.end;
        return t.start + (t.end - t.start) / 2;
      };
      if (start && *start == -1 && pending) start = cut_point(*pending);
      if (end && *end == -1) {
        auto next = child.next_sibling("transitionitem");
        if (next) {
          PendingTransition t;
          t.start = int_of(next.child("start")).value_or(0);
          t.end = int_of(next.child("end")).value_or(t.start);
          const std::string a = next.child("alignment").text().as_string();
          t.alignment = a == "start" ? "start_at_cut" : a == "end" ? "end_at_cut" : "center";
          end = cut_point(t);
        }
      }
      if (!start || !end || !in || *start < 0 || *end <= *start) {
        problem(fmt::format("clip '{}' in track {} has no usable start and end", c.name, track.name));
        continue;
      }
      c.start = *start;
      c.duration = *end - *start;
      c.source_in = std::max<int64_t>(0, *in);
      for (auto effect : child.child("filter").children("effect")) {
        if (std::string_view(effect.child("effectid").text().as_string()) != "timeremap") continue;
        for (auto p : effect.children("parameter"))
          if (std::string_view(p.child("parameterid").text().as_string()) == "speed")
            c.speed = p.child("value").text().as_double(100.0) / 100.0;
      }
      (void)out;
      auto file = child.child("file");
      if (!file) {
        // A generator (a slug, a text): kept as a title of its name.
        c.source = model::clip_source::Title{c.name};
      } else {
        auto m = medium(file, c.name);
        if (!m) continue;
        c.media = *m;
      }
      track.clips.push_back(std::move(c));
      const size_t here = track.clips.size() - 1;
      if (pending && previous && pending->end > pending->start) {
        CutTransition tr;
        tr.from = *previous;
        tr.to = here;
        tr.kind = pending->kind;
        tr.alignment = pending->alignment;
        tr.duration = pending->end - pending->start;
        track.transitions.push_back(std::move(tr));
      }
      pending.reset();
      previous = here;
    }
    cut.tracks.push_back(std::move(track));
  }
};

}  // namespace

ReadResult<Cut> read_fcp7_xml(std::string_view text) {
  pugi::xml_document doc;
  // No entities beyond XML's own are expanded: pugixml reads no DTD.
  const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(ReadError{{fmt::format("the file is not XML: {} at byte {}", parsed.description(),
                                                             parsed.offset)}});
  auto root = doc.child("xmeml");
  if (!root) return std::unexpected(ReadError{{"the file is not Final Cut Pro XML (no xmeml element)"}});
  auto seq = root.child("sequence");
  if (!seq) seq = doc.select_node("//sequence").node();
  if (!seq) return std::unexpected(ReadError{{"the file holds no sequence"}});

  XmlReader r;
  // A file is described once and named by its id after; the tracks are read bottom last, so
  // every description is taken first.
  for (auto f : seq.select_nodes(".//file[pathurl]")) r.described.emplace(f.node().attribute("id").as_string(), f.node());
  r.cut.name = seq.child("name").text().as_string();
  auto rate = read_rate(seq.child("rate"));
  if (!rate) {
    return std::unexpected(ReadError{{fmt::format("the sequence's rate (timebase '{}') can't be held",
                                                  seq.child("rate").child("timebase").text().as_string())}});
  }
  r.cut.fps_num = rate->num;
  r.cut.fps_den = rate->den;
  auto sc = seq.child("media").child("video").child("format").child("samplecharacteristics");
  if (auto w = int_of(sc.child("width")); w && *w > 0 && *w <= 65536) r.cut.width = static_cast<uint32_t>(*w);
  if (auto h = int_of(sc.child("height")); h && *h > 0 && *h <= 65536) r.cut.height = static_cast<uint32_t>(*h);

  std::vector<pugi::xml_node> video;
  for (auto t : seq.child("media").child("video").children("track")) video.push_back(t);
  // FCP's first picture track is the bottom one; the cut lists its upper track first.
  for (size_t i = video.size(); i-- > 0;) r.read_track(video[i], false, i + 1);
  size_t n = 0;
  for (auto t : seq.child("media").child("audio").children("track")) r.read_track(t, true, ++n);
  for (auto m : seq.children("marker")) {
    CutMarker marker;
    marker.label = m.child("name").text().as_string();
    marker.frame = int_of(m.child("in")).value_or(0);
    r.cut.markers.push_back(std::move(marker));
  }
  if (!r.problems.empty()) return std::unexpected(ReadError{std::move(r.problems)});
  return std::move(r.cut);
}

}  // namespace ov_interchange
