// Reading a CMX 3600 EDL: its events become clips on the tracks their channels name, with their
// speeds, holds, dissolves and markers; its sources become media named by reel, clip name and
// (when a comment gives one) file, matched to bin items afterwards.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "colors.hpp"
#include "lanes.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/core/text.hpp"
#include "ov/interchange/formats.hpp"
#include "problems.hpp"

namespace ov_interchange {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HH:MM:SS:FF" (";" or "." before the frames in drop-frame) as its four numbers.
std::optional<std::array<int64_t, 4>> timecode_parts(std::string_view tc) {
  std::array<int64_t, 4> parts{};
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t start = at;
    while (at < tc.size() && tc[at] >= '0' && tc[at] <= '9') ++at;
    if (at == start || at - start > 3) return std::nullopt;
    std::from_chars(tc.data() + start, tc.data() + at, parts[static_cast<size_t>(k)]);
    if (k < 3) {
      if (at >= tc.size() || (tc[at] != ':' && tc[at] != ';' && tc[at] != '.' && tc[at] != ',')) return std::nullopt;
      ++at;
    }
  }
  if (at != tc.size()) return std::nullopt;
  return parts;
}

bool is_timecode(std::string_view s) { return timecode_parts(s).has_value() || all_digits(s); }

// The frame a timecode names at `rate` (drop-frame counting at 29.97 and 59.94); a bare
// number is a frame count. None for a timecode the rate can't have.
std::optional<int64_t> frame_of(std::string_view tc, model::FrameRate rate) {
  if (all_digits(tc)) {
    int64_t v = 0;
    auto r = std::from_chars(tc.data(), tc.data() + tc.size(), v);
    if (r.ec != std::errc() || v > kMaxFrame) return std::nullopt;
    return v;
  }
  auto p = timecode_parts(tc);
  if (!p) return std::nullopt;
  const int64_t fps = rate.timecode_base();
  const auto [hh, mm, ss, ff] = *p;
  if (mm > 59 || ss > 59 || ff >= fps) return std::nullopt;
  const int64_t minutes = hh * 60 + mm;
  int64_t frame = (minutes * 60 + ss) * fps + ff;
  if (is_drop_frame(rate)) {
    const int64_t dropped = fps / 15;
    frame -= dropped * (minutes - minutes / 10);
  }
  return frame;
}

// The channels an event's channel field names: "V"; "A" (channel 1), "A2" ... ; "AA" (1 and
// 2); "B" (V and 1); "A2/V", "AA/V". Empty for a field that names none of these.
struct Channels {
  bool picture = false;
  std::vector<int> sound;  // 1-based
};
Channels channels_of(std::string_view field) {
  Channels c;
  std::string f(field);
  for (char& ch : f) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (f == "V") c.picture = true;
  else if (f == "A" || f == "A1") c.sound = {1};
  else if (f == "AA") c.sound = {1, 2};
  else if (f == "B") c = Channels{true, {1}};
  else if (f == "A2/V") c = Channels{true, {2}};
  else if (f == "AA/V") c = Channels{true, {1, 2}};
  else if (f.size() >= 2 && f[0] == 'A' && all_digits(std::string_view(f).substr(1))) {
    int n = 0;
    std::from_chars(f.data() + 1, f.data() + f.size(), n);
    if (n >= 1 && n <= 99) c.sound = {n};
  }
  return c;
}

bool is_black(std::string_view reel) { return reel == "BL" || reel == "BLACK"; }

// One standard line of an event.
struct Statement {
  std::string reel;
  Channels channels;
  std::string channel_text;
  std::string kind;  // "C", "D", "W001", ...
  std::optional<int64_t> transition;
  std::string src_in, src_out, rec_in, rec_out;
};

struct Event {
  std::string number;
  size_t line = 0;
  std::vector<Statement> statements;
  std::vector<std::pair<std::string, std::string>> comments;  // identifier, text after it
  std::optional<std::pair<std::string, std::string>> m2;      // reel, speed
  bool freeze = false;
  std::vector<std::string> locators;
};

// The body of a comment line after its identifier, or none when it isn't that comment:
// "* FROM CLIP NAME: x" for "FROM CLIP NAME".
std::optional<std::string> comment_body(std::string_view line, std::string_view id) {
  std::string_view rest = line;
  if (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.starts_with(id)) return std::nullopt;
  rest.remove_prefix(id.size());
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return std::string(ov_core::text::trim(rest));
}

struct Reader {
  detail::Problems problems;
  Cut cut;
  model::FrameRate rate{24, 1};
  std::map<std::string, size_t> media_by_key;
  // Each channel's track: "V" and "A1", "A2", ...; a stereo pair's second channel plays on
  // its first's track.
  std::map<std::string, size_t> track_by_channel;
  int64_t record_start = 0;

  size_t track_for(bool picture, int channel) {
    const std::string key = picture ? std::string("V") : fmt::format("A{}", channel);
    if (auto it = track_by_channel.find(key); it != track_by_channel.end()) return it->second;
    CutTrack t;
    t.name = key;
    t.kind = picture ? model::TrackKind::Video : model::TrackKind::Audio;
    cut.tracks.push_back(std::move(t));
    track_by_channel.emplace(key, cut.tracks.size() - 1);
    return cut.tracks.size() - 1;
  }

  // Events share a medium only when reel, clip name and file all agree: tools write one reel
  // for many clips (Premiere's AX for every event, Avid's for a whole roll), and each clip name
  // is matched to its own bin item.
  size_t medium(const std::string& reel, const std::string& clip_name, const std::string& file, bool sound) {
    const std::string key = reel + "\n" + clip_name + "\n" + file;
    if (auto it = media_by_key.find(key); it != media_by_key.end()) return it->second;
    CutMedia m;
    m.path = file;
    m.reel = reel;
    m.clip_name = clip_name;
    m.kind = file.empty() ? (sound ? model::MediaKind::Audio : model::MediaKind::Video) : media_kind_for_path(file);
    cut.media.push_back(std::move(m));
    media_by_key.emplace(key, cut.media.size() - 1);
    return cut.media.size() - 1;
  }

  std::optional<int64_t> at(const std::string& tc, const Event& e, std::string_view what) {
    auto f = frame_of(tc, rate);
    if (!f) problems.add(fmt::format("event {} (line {}) has a {} of '{}', which is no timecode at {} frames a second",
                                     e.number, e.line, what, tc, ov_core::json::format_f64(detail::nominal_fps(rate))));
    return f;
  }

  std::string comment(const Event& e, std::string_view id) const {
    for (const auto& [k, v] : e.comments)
      if (k == id) return v;
    return std::string();
  }

  // The file an event's comments name: FROM CLIP or FROM FILE (a path), else SOURCE FILE.
  std::string file_of(const Event& e) const {
    for (std::string_view id : {"FROM CLIP", "FROM FILE", "SOURCE FILE"})
      if (auto f = comment(e, id); !f.empty()) return f;
    return std::string();
  }

  void add_clip(const Event& e, const Statement& st, size_t track, int64_t start, int64_t length,
                int64_t source_in, double speed, const std::string& name, const std::string& file) {
    CutTrack& t = cut.tracks[track];
    CutClip c;
    c.name = name.empty() ? st.reel : name;
    c.media = medium(st.reel, name, file, model::is_sound_track(t.kind));
    c.start = start;
    c.duration = length;
    c.source_in = source_in;
    c.speed = speed;
    for (const auto& other : t.clips)
      if (other.start < start + length && start < other.start + other.duration) {
        problems.add(fmt::format("event {} (clip '{}' on track {}) overlaps the clip before it", e.number, c.name,
                                 t.name));
        return;
      }
    t.clips.push_back(std::move(c));
  }

  void event(const Event& e) {
    if (e.statements.empty()) return;
    double speed = 1.0;
    if (e.freeze) speed = 0.0;
    if (e.m2) {
      double fps = 0.0;
      const auto& text = e.m2->second;
      auto r = std::from_chars(text.data(), text.data() + text.size(), fps);
      if (r.ec != std::errc() || !std::isfinite(fps)) {
        problems.add(fmt::format("event {} (line {}) has an M2 speed of '{}', which is no number", e.number, e.line,
                                 text));
        return;
      }
      speed = fps == 0.0 ? 0.0 : fps / detail::nominal_fps(rate);
    }
    const Statement& last = e.statements.back();
    const bool dissolve = e.statements.size() >= 2 && last.kind == "D";
    if (last.kind != "C" && last.kind != "D") {
      problems.add(fmt::format("event {} (line {}) is a {} edit, which Orvane can't import (cuts and dissolves can)",
                               e.number, e.line, last.kind));
      return;
    }
    auto rec_in = at(last.rec_in, e, "record in");
    auto rec_out = at(last.rec_out, e, "record out");
    auto src_in = at(last.src_in, e, "source in");
    if (!rec_in || !rec_out || !src_in) return;
    const int64_t start = *rec_in - record_start;
    const int64_t length = *rec_out - *rec_in;
    const std::string name = comment(e, dissolve ? "TO CLIP NAME" : "FROM CLIP NAME");
    const std::string file = file_of(e);
    if (start < 0) {
      problems.add(fmt::format("event {} (clip '{}') starts before the timeline's first hour", e.number,
                               name.empty() ? last.reel : name));
      return;
    }
    if (length < 1 && !dissolve) {
      problems.add(fmt::format("event {} (clip '{}') has no length", e.number, name.empty() ? last.reel : name));
      return;
    }
    if (!last.channels.picture && last.channels.sound.empty()) {
      problems.add(fmt::format("event {} (line {}) names the channel '{}', which Orvane can't place", e.number, e.line,
                               last.channel_text));
      return;
    }
    std::vector<size_t> tracks;
    if (last.channels.picture) tracks.push_back(track_for(true, 0));
    // A pair of channels plays one stereo clip on its first channel's track.
    if (!last.channels.sound.empty()) tracks.push_back(track_for(false, last.channels.sound.front()));
    const bool pair = last.channels.sound.size() == 2;

    for (size_t track : tracks) {
      CutTrack& t = cut.tracks[track];
      if (dissolve) {
        // The dissolve starts at the record in: the outgoing clip plays on through it. Placed by
        // the project's rule for a centred transition, the cut is `before` frames later.
        const int64_t d = last.transition.value_or(0);
        const model::TransitionSpan span = model::transition_span(model::TransitionAlignment::Center, d);
        const bool from_black = is_black(e.statements.front().reel);
        if (is_black(last.reel)) {
          // A dissolve to black: the clip before fades out.
          if (!t.clips.empty() && t.clips.back().start + t.clips.back().duration == start) {
            t.clips.back().duration += d;
            t.clips.back().fade_out = d;
          }
          continue;
        }
        if (from_black || t.clips.empty() || t.clips.back().start + t.clips.back().duration != start) {
          add_clip(e, last, track, start, std::max<int64_t>(length, 1), *src_in, speed, name, file);
          if (!t.clips.empty() && t.clips.back().start == start) t.clips.back().fade_in = std::min(d, length);
          continue;
        }
        CutClip& from = t.clips.back();
        from.duration += span.before;
        const int64_t advance = ov_core::model::is_hold(speed) ? 0
                                : ov_core::model::saturating_cast<int64_t>(
                                      std::floor(static_cast<double>(span.before) * speed));
        const size_t from_index = t.clips.size() - 1;
        add_clip(e, last, track, start + span.before, length - span.before, *src_in + advance, speed, name, file);
        if (t.clips.size() == from_index + 2 && d > 0)
          t.transitions.push_back(CutTransition{from_index, from_index + 1,
                                                model::is_sound_track(t.kind) ? "equal_power" : "cross_dissolve",
                                                "center", d});
        continue;
      }
      add_clip(e, last, track, start, length, *src_in, speed, name, file);
    }
    if (pair)
      for (size_t track : tracks)
        if (model::is_sound_track(cut.tracks[track].kind) && !cut.tracks[track].clips.empty())
          cut.media[*cut.tracks[track].clips.back().media].channels = 2;
    for (const std::string& loc : e.locators) {
      // "01:00:01:14 RED  text"
      auto f = fields_of(loc);
      if (f.empty()) continue;
      auto frame = frame_of(f[0], rate);
      if (!frame) continue;
      CutMarker m;
      m.frame = *frame - record_start;
      std::string_view rest = loc;
      rest.remove_prefix(std::min(rest.size(), static_cast<size_t>(f[0].data() + f[0].size() - loc.data())));
      // The colour word comes first, in any case; the text is what follows it.
      auto words = fields_of(rest);
      if (!words.empty())
        if (auto hex = detail::hex_of_color(words[0])) {
          m.color = std::move(*hex);
          rest.remove_prefix(static_cast<size_t>(words[0].data() + words[0].size() - rest.data()));
        }
      m.label = std::string(ov_core::text::trim(rest));
      cut.markers.push_back(std::move(m));
    }
  }
};

// The rate the file implies: drop-frame timecode counts at 29.97 (59.94 past frame 29); else
// the highest frame number counted to decides.
model::FrameRate implied_rate(const std::vector<Event>& events, bool drop_header) {
  int64_t highest = 0;
  bool drop = drop_header;
  for (const auto& e : events)
    for (const auto& st : e.statements)
      for (const std::string* tc : {&st.src_in, &st.src_out, &st.rec_in, &st.rec_out}) {
        if (tc->find(';') != std::string::npos) drop = true;
        if (auto p = timecode_parts(*tc)) highest = std::max(highest, (*p)[3]);
      }
  if (drop) return highest >= 30 ? model::FrameRate(60000, 1001) : model::FrameRate(30000, 1001);
  if (highest >= 50) return model::FrameRate(60, 1);
  if (highest >= 30) return model::FrameRate(50, 1);
  if (highest >= 25) return model::FrameRate(30, 1);
  if (highest >= 24) return model::FrameRate(25, 1);
  return model::FrameRate(24, 1);
}

}  // namespace

Reading read_edl_reading(std::string_view text, const EdlReadOptions& options) {
  Reader r;
  std::vector<Event> events;
  bool drop_header = false;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = ov_core::text::trim(line);
    if (trimmed.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (trimmed.starts_with("TITLE:")) {
      r.cut.name = std::string(ov_core::text::trim(trimmed.substr(6)));
      continue;
    }
    if (trimmed.starts_with("FCM:")) {
      if (trimmed.find("NON-DROP") == std::string_view::npos && trimmed.find("DROP") != std::string_view::npos)
        drop_header = true;
      continue;
    }
    auto f = fields_of(trimmed);
    if (all_digits(f[0]) && (f.size() == 8 || f.size() == 9)) {
      Statement st;
      st.reel = std::string(f[1]);
      st.channel_text = std::string(f[2]);
      st.channels = channels_of(f[2]);
      st.kind = std::string(f[3]);
      size_t k = 4;
      if (f.size() == 9) {
        if (all_digits(f[4])) {
          int64_t d = 0;
          std::from_chars(f[4].data(), f[4].data() + f[4].size(), d);
          st.transition = d;
        }
        k = 5;
      }
      st.src_in = std::string(f[k]);
      st.src_out = std::string(f[k + 1]);
      st.rec_in = std::string(f[k + 2]);
      st.rec_out = std::string(f[k + 3]);
      if (!is_timecode(st.src_in) || !is_timecode(st.rec_in) || !is_timecode(st.rec_out)) {
        r.problems.add(fmt::format("line {} is an event without timecodes: '{}'", line_no, trimmed));
        continue;
      }
      const std::string number(f[0]);
      const bool same = !events.empty() && std::stoll(events.back().number) == std::stoll(number) &&
                        events.back().statements.size() == 1 && (st.kind == "D" || st.kind.starts_with("W"));
      if (!same) events.push_back(Event{number, line_no, {}, {}, std::nullopt, false, {}});
      events.back().statements.push_back(std::move(st));
      continue;
    }
    if (events.empty()) continue;  // header notes
    Event& e = events.back();
    if (trimmed.starts_with("M2")) {
      auto m = fields_of(trimmed.substr(2));
      // M2 REEL SPEED TRIGGER
      if (m.size() >= 2) e.m2 = std::pair{std::string(m[0]), std::string(m[m.size() >= 3 ? m.size() - 2 : 1])};
      continue;
    }
    if (comment_body(trimmed, "* FREEZE FRAME")) {
      e.freeze = true;
      continue;
    }
    if (auto loc = comment_body(trimmed, "LOC")) {
      e.locators.push_back(*loc);
      continue;
    }
    for (std::string_view id : {"FROM CLIP NAME", "TO CLIP NAME", "SOURCE FILE", "FROM CLIP", "FROM FILE"}) {
      if (auto body = comment_body(trimmed, id)) {
        e.comments.emplace_back(std::string(id), *body);
        break;
      }
    }
  }
  if (events.empty()) {
    Reading out;
    out.problems.push_back("the file holds no EDL events");
    return out;
  }
  r.rate = options.rate.value_or(implied_rate(events, drop_header));
  r.cut.rate = r.rate;
  // Record time counts from the hour the first event starts in, as EDLs start at an hour.
  std::optional<int64_t> first;
  for (const auto& e : events)
    for (const auto& st : e.statements)
      if (auto f = frame_of(st.rec_in, r.rate)) first = first ? std::min(*first, *f) : *f;
  if (first) {
    const int64_t hour = detail::one_hour(r.rate);
    r.record_start = (*first / hour) * hour;
  }
  // A stereo pair past the first two channels comes as two events, one a channel, alike but for
  // the channel: one stereo clip.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    Event& a = events[i];
    Event& b = events[i + 1];
    if (a.statements.size() != b.statements.size() || a.statements.empty()) continue;
    Statement& x = a.statements.back();
    const Statement& y = b.statements.back();
    if (x.channels.picture || y.channels.picture || x.channels.sound.size() != 1 || y.channels.sound.size() != 1 ||
        y.channels.sound[0] != x.channels.sound[0] + 1)
      continue;
    if (x.reel != y.reel || x.src_in != y.src_in || x.rec_in != y.rec_in || x.rec_out != y.rec_out ||
        r.file_of(a) != r.file_of(b))
      continue;
    x.channels.sound.push_back(y.channels.sound[0]);
    b.statements.clear();
  }
  for (const auto& e : events) r.event(e);
  // Picture first, then the sound tracks in channel order.
  std::stable_sort(r.cut.tracks.begin(), r.cut.tracks.end(), [](const CutTrack& a, const CutTrack& b) {
    return !model::is_sound_track(a.kind) && model::is_sound_track(b.kind);
  });
  for (auto& t : r.cut.tracks) detail::sort_clips_by_start(t);
  std::stable_sort(r.cut.markers.begin(), r.cut.markers.end(),
                   [](const CutMarker& a, const CutMarker& b) { return a.frame < b.frame; });
  Reading out;
  out.cut = std::move(r.cut);
  out.problems = r.problems.take();
  return out;
}

ReadResult<Cut> read_edl(std::string_view text, const EdlReadOptions& options) {
  return read_edl_reading(text, options).result();
}

void match_edl_sources(Cut& cut, const std::vector<BinFile>& bin) {
  auto name_of = [](const std::string& rel) { return std::filesystem::path(rel).filename().string(); };
  auto stem_of = [](const std::string& rel) { return std::filesystem::path(rel).stem().string(); };
  std::map<std::string, std::vector<const BinFile*>> by_reel;
  for (const BinFile& b : bin) by_reel[reel_base(b.rel_path)].push_back(&b);
  for (CutMedia& m : cut.media) {
    if (m.reel.empty() && m.clip_name.empty()) continue;  // not from an EDL
    const BinFile* found = nullptr;
    if (!m.clip_name.empty())
      for (const BinFile& b : bin)
        if (name_of(b.rel_path) == m.clip_name || stem_of(b.rel_path) == m.clip_name) {
          found = &b;
          break;
        }
    // The reel as a file's name gives it: Avid cuts a file's name to eight characters, so
    // ABC0000.mov is reel "ABC0000.".
    if (!found && !m.reel.empty())
      if (auto it = by_reel.find(detail::reel_of_name(m.reel).substr(0, 8));
          it != by_reel.end() && it->second.size() == 1)
        found = it->second.front();
    if (!found && !m.path.empty()) {
      const std::string wanted = std::filesystem::path(m.path).filename().string();
      for (const BinFile& b : bin)
        if (name_of(b.rel_path) == wanted) {
          found = &b;
          break;
        }
    }
    if (found) {
      m.bin_item = found->media_id;
      m.kind = found->kind;
    }
  }
}

}  // namespace ov_interchange
