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
#include "problems.hpp"
#include "ov/core/text.hpp"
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

// The rate a media file is written at: its own when known and one a timebase holds (whole or
// NTSC, as its frames a second read), else the timeline's.
model::FrameRate file_rate(const CutMedia& m, model::FrameRate fallback) {
  if (m.rate)
    if (auto r = model::FrameRate::from_number(m.rate->fps())) return *r;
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
    if (m.kind == model::MediaKind::Audio || m.has_audio || m.channels > 0) {
      auto audio = media_node.append_child("audio");
      if (m.channels > 0) int_child(audio, "channelcount", m.channels);
    }
  }

  // A clip that plays one channel of its file is mono, whatever the file holds.
  bool stereo(const CutClip& c) const {
    return c.media && cut.media[*c.media].channels >= 2 && c.channels != model::SoundChannels::One;
  }

  // A sound clip of a stereo file is one of a linked pair: `channel` is its side (1 or 2),
  // `pair_tracks` the two tracks' numbers among the sequence's sound tracks, `pair_ids` the two
  // items' ids and `index` its place in its track.
  struct Pair {
    int channel = 0;
    std::array<int, 2> tracks{};
    std::array<std::string, 2> ids;
    int index = 0;
  };

  void clipitem(pugi::xml_node track, const CutClip& c, bool sound, const std::optional<Pair>& pair = std::nullopt,
                std::optional<std::string> id = std::nullopt) {
    auto item = track.append_child("clipitem");
    item.append_attribute("id").set_value(id ? id->c_str() : fmt::format("clipitem-{}", ++clip_ids).c_str());
    if (pair) item.append_attribute("premiereChannelType").set_value("stereo");
    text_child(item, "name", c.name);
    text_child(item, "enabled", c.enabled ? "TRUE" : "FALSE");
    const CutMedia& m = cut.media[*c.media];
    // The file's length in the sequence's timebase.
    const int64_t length = m.frames >= 0 && m.rate ? ov_core::model::saturating_cast<int64_t>(std::round(
                                                         static_cast<double>(m.frames) / m.rate->fps() * rate.fps()))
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
      int_child(st, "trackindex", pair ? pair->channel : 1);
    }
    if (pair)
      for (int k = 0; k < 2; ++k) {
        auto link = item.append_child("link");
        text_child(link, "linkclipref", pair->ids[static_cast<size_t>(k)]);
        text_child(link, "mediatype", "audio");
        int_child(link, "trackindex", pair->tracks[static_cast<size_t>(k)]);
        int_child(link, "clipindex", pair->index);
        int_child(link, "groupindex", 1);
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

  int sound_tracks = 0;  // sound track elements written so far

  // One lane of a track: a track element, or for sound with a stereo clip a pair of them as
  // Premiere explodes a stereo track (channel 1 then 2), each stereo clip an item on both.
  // Lanes after the first carry OV.Lane, so that a reader of ours puts them back in the one
  // track; every track element carries the track's name as Premiere does (MZ.TrackName).
  void track(pugi::xml_node parent, const CutTrack& t, const std::vector<size_t>& lane, size_t lane_no, bool sound) {
    const bool pair = sound && std::any_of(lane.begin(), lane.end(), [&](size_t i) { return stereo(t.clips[i]); });
    const int first = sound_tracks + 1;
    std::map<size_t, std::array<std::string, 2>> pair_ids;
    if (pair)
      for (size_t i : lane)
        if (stereo(t.clips[i])) {
          pair_ids[i] = {fmt::format("clipitem-{}", clip_ids + 1), fmt::format("clipitem-{}", clip_ids + 2)};
          clip_ids += 2;
        }
    for (int side = 0; side < (pair ? 2 : 1); ++side) {
      auto node = parent.append_child("track");
      const std::string name = lane_no == 0 ? t.name : fmt::format("{} ({})", t.name, lane_no + 1);
      node.append_attribute("MZ.TrackName").set_value(name.c_str());
      if (lane_no > 0) node.append_attribute("OV.Lane").set_value(static_cast<unsigned>(lane_no));
      if (pair) {
        node.append_attribute("currentExplodedTrackIndex").set_value(side);
        node.append_attribute("totalExplodedTrackCount").set_value(2);
        node.append_attribute("premiereTrackType").set_value("Stereo");
      }
      if (sound) ++sound_tracks;
      int index = 0;
      for (size_t k = 0; k < lane.size(); ++k) {
        const CutClip& c = t.clips[lane[k]];
        if (!c.media) continue;
        const bool two = pair_ids.count(lane[k]) > 0;
        if (side == 1 && !two) continue;  // a mono clip plays on the first channel's track
        if (k > 0)
          if (const CutTransition* tr = detail::transition_between(t, lane[k - 1], lane[k]); tr && tr->duration > 0)
            transitionitem(node, *tr, c.start, sound);
        ++index;
        if (two) {
          const auto& ids = pair_ids[lane[k]];
          clipitem(node, c, sound, Pair{side + 1, {first, first + 1}, ids, index}, ids[static_cast<size_t>(side)]);
        } else {
          clipitem(node, c, sound);
        }
      }
      text_child(node, "enabled", t.muted ? "FALSE" : "TRUE");
      text_child(node, "locked", t.locked ? "TRUE" : "FALSE");
      if (pair) int_child(node, "outputchannelindex", side + 1);
    }
  }
};

}  // namespace

std::string write_fcp7_xml(const Cut& cut) {
  const model::FrameRate rate = cut.rate;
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
  const int64_t hour = detail::one_hour(rate);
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
    const auto lanes = detail::assign_lanes(t);
    for (size_t l = 0; l < lanes.size(); ++l) w.track(video, t, lanes[l], l, false);
  }
  auto audio = media.append_child("audio");
  for (const auto& t : cut.tracks) {
    if (!model::is_sound_track(t.kind)) continue;
    if (std::none_of(t.clips.begin(), t.clips.end(), [](const CutClip& c) { return c.media.has_value(); })) continue;
    const auto lanes = detail::assign_lanes(t);
    for (size_t l = 0; l < lanes.size(); ++l) w.track(audio, t, lanes[l], l, true);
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

std::string trimmed(pugi::xml_node n) { return std::string(ov_core::text::trim(n.text().as_string())); }

// A number as FCP XML writes it: whole ("48"), or with a fraction as Hiero writes in and out
// points ("1055.0"), rounded to the frame. None for no number, or one further than a timeline
// reaches (so sums of frames never overflow).
std::optional<int64_t> int_of(pugi::xml_node n) {
  if (!n) return std::nullopt;
  const std::string s = trimmed(n);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() && *end == '\0' && errno != ERANGE) {
    if (v > kMaxFrame || v < -kMaxFrame) return std::nullopt;
    return v;
  }
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  if (!(std::abs(d) <= static_cast<double>(kMaxFrame))) return std::nullopt;
  return static_cast<int64_t>(std::llround(d));
}

bool flag_false(pugi::xml_node n) {
  std::string t = trimmed(n);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "false";
}

std::optional<model::FrameRate> read_rate(pugi::xml_node rate) {
  auto timebase = int_of(rate.child("timebase"));
  if (!timebase || *timebase < 1 || *timebase > 1000) return std::nullopt;
  const std::string ntsc = trimmed(rate.child("ntsc"));
  if (ntsc == "TRUE" || ntsc == "true") return model::FrameRate(static_cast<uint32_t>(*timebase) * 1000u, 1001u);
  return model::FrameRate(static_cast<uint32_t>(*timebase), 1u);
}

bool contains(std::string_view text, std::string_view part) {
  std::string a(text), b(part);
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

// What a generator makes, told by its effect id or (Premiere's synthetic media) its name.
enum class Made { Gap, Title, Refused };
struct Generator {
  Made made = Made::Refused;
  std::string what;  // for a refusal: "a colour matte", "bars", ...
};
Generator generator_of(std::string_view id, std::string_view name) {
  auto any = [&](std::string_view part) { return contains(id, part) || contains(name, part); };
  if (any("bars")) return {Made::Refused, "bars"};
  if (any("leader")) return {Made::Refused, "a counting leader"};
  if (any("matte") || any("color") || any("colour")) return {Made::Refused, "a colour matte"};
  if (any("text") || any("title") || any("graphic") || any("crawl") || any("lower 3rd"))
    return {Made::Title, "text"};
  if (any("slug") || any("black video") || any("transparent video")) return {Made::Gap, "a slug"};
  return {Made::Refused, "a generator"};
}

struct PendingTransition {
  int64_t start = 0, end = 0;
  std::string alignment, kind;
};

PendingTransition transition_of(pugi::xml_node item, bool sound) {
  PendingTransition t;
  t.start = int_of(item.child("start")).value_or(0);
  t.end = int_of(item.child("end")).value_or(t.start);
  const std::string a = trimmed(item.child("alignment"));
  t.alignment = a == "start" || a == "start-black" ? "start_at_cut" : a == "end" || a == "end-black" ? "end_at_cut" : "center";
  const std::string effect = trimmed(item.child("effect").child("name"));
  if (sound) t.kind = effect.find("0dB") != std::string::npos ? "constant_gain" : "equal_power";
  else t.kind = effect.find("Dip") != std::string::npos ? "dip_to_black" : "cross_dissolve";
  return t;
}

// Where a transition cuts from one clip to the next, as FCP places it by its alignment.
int64_t cut_point(const PendingTransition& t) {
  if (t.alignment == "start_at_cut") return t.start;
  if (t.alignment == "end_at_cut") return t.end;
  return t.start + (t.end - t.start) / 2;
}

struct XmlReader {
  Cut cut;
  detail::Problems problems;
  model::FrameRate rate{24, 1};
  std::map<std::string, size_t> media_by_file_id;
  std::map<std::string, size_t> media_by_url;
  std::map<std::string, pugi::xml_node> described;  // each file's description by its id

  void problem(std::string text) { problems.add(std::move(text)); }

  pugi::xml_node described_file(pugi::xml_node file) {
    const std::string id = file.attribute("id").as_string();
    if (!file.child("pathurl") && !file.child("mediaSource") && !id.empty())
      if (auto it = described.find(id); it != described.end()) return it->second;
    return file;
  }

  size_t medium(pugi::xml_node file, const std::string& url) {
    const std::string id = file.attribute("id").as_string();
    if (!id.empty())
      if (auto it = media_by_file_id.find(id); it != media_by_file_id.end()) return it->second;
    size_t index = 0;
    if (auto it = media_by_url.find(url); it != media_by_url.end()) {
      index = it->second;
    } else {
      CutMedia m;
      m.path = url;
      m.kind = media_kind_for_path(url);
      m.rate = read_rate(file.child("rate"));
      if (auto d = int_of(file.child("duration"))) m.frames = *d;
      if (auto ch = int_of(file.child("media").child("audio").child("channelcount")); ch && *ch > 0 && *ch < 64)
        m.channels = static_cast<uint32_t>(*ch);
      cut.media.push_back(std::move(m));
      index = cut.media.size() - 1;
      media_by_url.emplace(url, index);
    }
    if (!id.empty()) media_by_file_id.emplace(id, index);
    return index;
  }

  // The text of a title: an FCP text generator's "str" parameter, Premiere's graphic's effect
  // name (its text, lines parted by carriage returns), else the clip's name.
  static std::string title_text(pugi::xml_node item, const std::string& fallback) {
    for (auto effect : item.select_nodes(".//effect")) {
      for (auto p : effect.node().children("parameter")) {
        const std::string id = trimmed(p.child("parameterid"));
        if (id == "str" || id == "text") return trimmed(p.child("value"));
      }
      if (trimmed(effect.node().child("effectid")) == "GraphicAndType") {
        std::string text = trimmed(effect.node().child("name"));
        std::replace(text.begin(), text.end(), '\r', '\n');
        if (!text.empty()) return text;
      }
    }
    return fallback;
  }

  // A track element read into a track of the cut; its clips are placed from `cursor` on.
  CutTrack read_track(pugi::xml_node node, bool sound, size_t number, bool pair) {
    CutTrack track;
    track.kind = sound ? model::TrackKind::Audio : model::TrackKind::Video;
    track.name = node.attribute("MZ.TrackName").as_string();
    if (track.name.empty()) track.name = trimmed(node.child("name"));
    if (track.name.empty()) track.name = fmt::format("{}{}", sound ? "A" : "V", number);
    track.muted = flag_false(node.child("enabled"));
    track.locked = trimmed(node.child("locked")) == "TRUE";
    // (Plain values, not optionals: g++ 12 takes optionals here for unset.)
    bool has_pending = false;
    PendingTransition pending;
    bool has_previous = false;
    size_t previous = 0;
    int64_t cursor = 0;
    for (auto child : node.children()) {
      const std::string_view tag = child.name();
      if (tag == "transitionitem") {
        PendingTransition t = transition_of(child, sound);
        if (t.end <= t.start) problem(fmt::format("a transition on track '{}' has no length", track.name));
        cursor = std::max(cursor, t.end);
        pending = t;
        has_pending = true;
        continue;
      }
      if (tag != "clipitem" && tag != "generatoritem") continue;
      CutClip c;
      c.name = trimmed(child.child("name"));
      const std::string where = fmt::format("clip '{}' on track '{}'", c.name, track.name);
      c.enabled = !flag_false(child.child("enabled"));
      const auto read = [](pugi::xml_node n, bool& has, int64_t& v) {
        auto x = int_of(n);
        has = x.has_value();
        v = x.value_or(0);
      };
      bool has_start = false, has_end = false, has_in = false, has_out = false;
      int64_t start = 0, end = 0, in = 0, out = 0;
      read(child.child("start"), has_start, start);
      read(child.child("end"), has_end, end);
      read(child.child("in"), has_in, in);
      read(child.child("out"), has_out, out);
      // The clip's own rate, its in and out points counted in it.
      const model::FrameRate clip_rate = read_rate(child.child("rate")).value_or(rate);
      auto to_timeline = [&](int64_t v) {
        if (clip_rate == rate) return v;
        return static_cast<int64_t>(std::llround(static_cast<double>(v) * rate.fps() / clip_rate.fps()));
      };
      int64_t start_offset = 0;
      // An edge under a transition is -1: the cut is the transition's own point, and the clip's
      // in point is where the transition starts.
      if (has_start && start == -1) {
        if (has_pending) {
          start = cut_point(pending);
          start_offset = start - pending.start;
        } else {
          has_start = false;
        }
      }
      if (has_end && end == -1) {
        auto next = child.next_sibling();
        while (next && std::string_view(next.name()) != "transitionitem" && std::string_view(next.name()) != "clipitem" &&
               std::string_view(next.name()) != "generatoritem")
          next = next.next_sibling();
        if (next && std::string_view(next.name()) == "transitionitem") end = cut_point(transition_of(next, sound));
        else has_end = false;
      }
      // Without start and end (as Hiero may write them), the item follows what came before it
      // on its track, for its in-to-out length.
      if (!has_start && !has_end && has_in && has_out && out > in) {
        start = cursor;
        end = cursor + to_timeline(out - in);
        has_start = has_end = true;
      }
      if (!has_start || !has_end || start < 0 || end <= start) {
        problem(fmt::format("{} has no usable start and end", where));
        continue;
      }
      c.start = start;
      c.duration = end - start;
      cursor = std::max(cursor, end);
      c.source_in = std::max<int64_t>(0, to_timeline(in) + start_offset);

      for (auto effect : child.select_nodes("filter/effect")) {
        if (trimmed(effect.node().child("effectid")) != "timeremap") continue;
        for (auto p : effect.node().children("parameter"))
          if (trimmed(p.child("parameterid")) == "speed") {
            const double value = p.child("value").text().as_double(100.0) / 100.0;
            c.speed = std::isfinite(value) ? value : 1.0;
          }
        // A speed its in and out points don't bear out (Hiero writes a fraction, not a
        // percentage) is the one they do bear out.
        if (c.speed > 0.0 && has_in && has_out && out > in && !(start_offset > 0)) {
          const double spans = static_cast<double>(to_timeline(out - in)) / static_cast<double>(c.duration);
          if (std::abs(spans - c.speed) > 0.05 + 1.0 / static_cast<double>(c.duration)) c.speed = spans;
        }
      }

      auto file = child.child("file");
      pugi::xml_node gen_effect;
      if (tag == "generatoritem")
        for (auto e : child.children("effect"))
          if (trimmed(e.child("effecttype")) == "generator") gen_effect = e;
      if (child.child("sequence")) {
        problem(fmt::format("{} nests a sequence, which Orvane can't import", where));
        continue;
      }
      std::optional<Generator> made;
      std::string made_by;
      if (file) {
        file = described_file(file);
        const std::string url = trimmed(file.child("pathurl"));
        const std::string source = trimmed(file.child("mediaSource"));
        if (!url.empty()) {
          c.media = medium(file, url);
          if (pair) cut.media[*c.media].channels = std::max<uint32_t>(cut.media[*c.media].channels, 2);
        } else if (!source.empty()) {
          const std::string file_name = trimmed(file.child("name"));
          made = generator_of(source, file_name.empty() ? c.name : file_name);
          made_by = file_name.empty() ? source : file_name;
        } else {
          problem(fmt::format("{} names a file without a pathurl: its media is missing", where));
          continue;
        }
      } else if (gen_effect) {
        const std::string id = trimmed(gen_effect.child("effectid"));
        const std::string name = trimmed(gen_effect.child("name"));
        made = generator_of(id, name);
        made_by = name.empty() ? id : name;
      } else {
        problem(fmt::format("{} names no file and no generator", where));
        continue;
      }
      if (made) {
        if (made->made == Made::Refused) {
          problem(fmt::format("{} is {} (generator '{}'), which Orvane doesn't make", where, made->what, made_by));
          continue;
        }
        if (made->made == Made::Gap) {
          // A slug is empty picture: the track shows nothing there.
          has_pending = has_previous = false;
          continue;
        }
        c.source = model::clip_source::Title{title_text(child, c.name)};
        c.speed = 1.0;
        c.source_in = 0;
      }
      track.clips.push_back(std::move(c));
      const size_t here = track.clips.size() - 1;
      if (has_pending && has_previous && pending.end > pending.start) {
        CutTransition tr;
        tr.from = previous;
        tr.to = here;
        tr.kind = pending.kind;
        tr.alignment = pending.alignment;
        tr.duration = pending.end - pending.start;
        track.transitions.push_back(std::move(tr));
      }
      has_pending = false;
      has_previous = true;
      previous = here;
    }
    return track;
  }

  // The tracks of one kind in document order: the second track of each Premiere stereo pair is
  // the first's other channel (left out: the clips of the first play both), and a lane our
  // writer made joins the track before it.
  std::vector<CutTrack> read_tracks(pugi::xml_node parent, bool sound) {
    std::vector<CutTrack> tracks;
    size_t number = 0;
    for (auto t : parent.children("track")) {
      ++number;
      const std::string exploded = t.attribute("currentExplodedTrackIndex").as_string();
      const std::string count = t.attribute("totalExplodedTrackCount").as_string();
      const bool exploded_pair = sound && !count.empty() && count != "1";
      if (sound && exploded_pair && !exploded.empty() && exploded != "0") continue;
      CutTrack track = read_track(t, sound, number, exploded_pair && count == "2");
      if (t.attribute("OV.Lane").as_uint() > 0 && !tracks.empty()) {
        CutTrack& into = tracks.back();
        const size_t base = into.clips.size();
        for (auto& c : track.clips) into.clips.push_back(std::move(c));
        for (auto tr : track.transitions) {
          tr.from += base;
          tr.to += base;
          into.transitions.push_back(tr);
        }
        continue;
      }
      tracks.push_back(std::move(track));
    }
    // Lanes joined a track out of order; transitions follow their clips.
    for (auto& t : tracks) detail::sort_clips_by_start(t);
    return tracks;
  }
};

}  // namespace

Reading read_fcp7_xml_reading(std::string_view text) {
  Reading out;
  pugi::xml_document doc;
  // No entities beyond XML's own are expanded: pugixml reads no DTD.
  const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    out.problems.push_back(fmt::format("the file is not XML: {} at byte {}", parsed.description(), parsed.offset));
    return out;
  }
  auto root = doc.child("xmeml");
  if (!root) {
    out.problems.push_back("the file is not Final Cut Pro XML (no xmeml element)");
    return out;
  }
  auto seq = root.child("sequence");
  if (!seq) seq = doc.select_node("//sequence").node();
  if (!seq) {
    out.problems.push_back("the file holds no sequence");
    return out;
  }

  XmlReader r;
  // A file is described once and named by its id after; the tracks are read bottom last, so
  // every description is taken first.
  for (auto f : seq.select_nodes(".//file[pathurl or mediaSource]"))
    r.described.emplace(f.node().attribute("id").as_string(), f.node());
  r.cut.name = trimmed(seq.child("name"));
  auto rate = read_rate(seq.child("rate"));
  if (!rate) {
    out.problems.push_back(fmt::format("the sequence's rate (timebase '{}') can't be held",
                                       trimmed(seq.child("rate").child("timebase"))));
    return out;
  }
  r.rate = *rate;
  r.cut.rate = *rate;
  auto sc = seq.child("media").child("video").child("format").child("samplecharacteristics");
  if (auto w = int_of(sc.child("width")); w && *w > 0 && *w <= 65536) r.cut.width = static_cast<uint32_t>(*w);
  if (auto h = int_of(sc.child("height")); h && *h > 0 && *h <= 65536) r.cut.height = static_cast<uint32_t>(*h);

  // FCP's first picture track is the bottom one; the cut lists its upper track first.
  std::vector<CutTrack> video = r.read_tracks(seq.child("media").child("video"), false);
  for (size_t i = video.size(); i-- > 0;) r.cut.tracks.push_back(std::move(video[i]));
  for (auto& t : r.read_tracks(seq.child("media").child("audio"), true)) r.cut.tracks.push_back(std::move(t));
  for (auto m : seq.children("marker")) {
    CutMarker marker;
    marker.label = trimmed(m.child("name"));
    marker.frame = int_of(m.child("in")).value_or(0);
    r.cut.markers.push_back(std::move(marker));
  }
  out.cut = std::move(r.cut);
  out.problems = r.problems.take();
  return out;
}

ReadResult<Cut> read_fcp7_xml(std::string_view text) { return read_fcp7_xml_reading(text).result(); }

}  // namespace ov_interchange
