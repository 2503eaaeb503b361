// CMX 3600 EDLs: one per picture track, of what that track shows, and one for the sound tracks
// with a channel for each. Source and record timecodes count at the timeline's rate.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/numbers.hpp"
#include "colors.hpp"
#include "lanes.hpp"
#include "problems.hpp"
#include "ov/interchange/formats.hpp"

namespace ov_interchange {

namespace {

// The source frame a clip shows at timeline frame f, reaching past its start into the handle
// a dissolve uses: source_in + floor((f - start) x speed), never below 0; a hold shows source_in.
int64_t source_at(const CutClip& c, int64_t f) {
  if (ov_core::model::is_hold(c.speed)) return c.source_in;
  const double s = std::floor(static_cast<double>(f - c.start) * c.speed);
  return std::max<int64_t>(0, c.source_in + ov_core::model::saturating_cast<int64_t>(s));
}

// A stretch of the record the clip `clip` shows.
struct Piece {
  size_t clip = 0;
  int64_t from = 0;
  int64_t to = 0;
};

// What a picture track shows, frame by frame: a hold covers the clips it overlaps, otherwise
// the first clip in the track's order. Only clips of a file count.
std::vector<Piece> shown_pieces(const CutTrack& t) {
  std::set<int64_t> edges;
  for (const auto& c : t.clips) {
    if (!c.media || c.duration < 1 || !c.enabled) continue;
    edges.insert(c.start);
    edges.insert(c.start + c.duration);
  }
  std::vector<Piece> pieces;
  if (edges.empty()) return pieces;
  for (auto it = edges.begin(); std::next(it) != edges.end(); ++it) {
    const int64_t a = *it, b = *std::next(it);
    std::optional<size_t> shown, hold;
    for (size_t i = 0; i < t.clips.size(); ++i) {
      const auto& c = t.clips[i];
      if (!c.media || c.duration < 1 || !c.enabled || c.start > a || c.start + c.duration < b) continue;
      if (!shown) shown = i;
      if (!hold && ov_core::model::is_hold(c.speed)) hold = i;
    }
    if (hold) shown = hold;
    if (!shown) continue;
    if (!pieces.empty() && pieces.back().clip == *shown && pieces.back().to == a) pieces.back().to = b;
    else pieces.push_back(Piece{*shown, a, b});
  }
  return pieces;
}

// Sound plays every clip: each is a piece of its own.
std::vector<Piece> sound_pieces(const CutTrack& t) {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < t.clips.size(); ++i) {
    const auto& c = t.clips[i];
    if (c.media && c.duration >= 1 && c.enabled) pieces.push_back(Piece{i, c.start, c.start + c.duration});
  }
  return pieces;
}

struct Reels {
  std::map<size_t, std::string> by_media;
  std::set<std::string> taken;

  // At most 8 characters from the file's name: letters and digits upper-cased, others
  // dropped; a name another file has already gets a number at its end.
  const std::string& of(const Cut& cut, size_t media) {
    if (auto it = by_media.find(media); it != by_media.end()) return it->second;
    const std::string base = detail::reel_of_name(std::filesystem::path(cut.media[media].path).stem().string());
    std::string name = base.substr(0, 8);
    for (int k = 2; taken.count(name); ++k) {
      const std::string n = std::to_string(k);
      name = base.substr(0, 8 - std::min<size_t>(n.size(), 8)) + n;
    }
    taken.insert(name);
    return by_media.emplace(media, name).first->second;
  }
};

// A sound clip plays two channels when its file has two or more (a stereo pair), unless it
// plays one channel of it.
bool stereo(const Cut& cut, const CutClip& c) {
  return c.media && cut.media[*c.media].channels >= 2 && c.channels != model::SoundChannels::One;
}

// The channel field of an event on channel `first` (1-based), one or two channels wide: V for
// picture; A, A2, A3 ... for one; AA for the first pair. A pair further on has no one name in
// CMX 3600: it is written as two events, one a channel.
std::vector<std::string> channel_names(int first, bool pair) {
  auto one = [](int n) { return n == 1 ? std::string("A") : fmt::format("A{}", n); };
  if (!pair) return {one(first)};
  if (first == 1) return {"AA"};
  return {one(first), one(first + 1)};
}

// The source frames `record` frames of a clip use: the record length times its speed, at
// least one; a hold uses its one frame.
int64_t source_span(const CutClip& c, int64_t record) {
  if (ov_core::model::is_hold(c.speed)) return 1;
  const double used = std::round(static_cast<double>(record) * c.speed);
  return std::max<int64_t>(1, ov_core::model::saturating_cast<int64_t>(used));
}

// A speed in frames a second as M2 writes it: three digits before the point, and as many
// after it (one to four) as it takes to be exact at the rate an editor gives the reader.
std::string m2_speed(double speed, model::FrameRate rate) {
  const double fps = std::abs(speed * detail::nominal_fps(rate));
  std::string text = fmt::format("{:.4f}", fps);
  while (text.size() > 2 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  const size_t point = text.find('.');
  if (point < 3) text.insert(0, 3 - point, '0');
  return speed < 0.0 ? "-" + text : text;
}

struct EdlWriter {
  const Cut& cut;
  model::FrameRate rate;
  int64_t record_start;
  Reels& reels;
  std::string out;
  int event = 0;
  // Where each event's lines begin in `out`, with its record in: locators are placed after them.
  std::vector<std::pair<size_t, int64_t>> events;

  std::string tc(int64_t f) const { return timecode(f, rate); }

  void line(int n, const std::string& reel, std::string_view channel, std::string_view trans,
            std::optional<int64_t> dur, int64_t src_in, int64_t src_out, int64_t rec_in, int64_t rec_out) {
    out += fmt::format("{:03}  {:<8} {:<5} {:<4} {:>3} {} {} {} {}\n", n, reel, channel, trans,
                       dur ? fmt::format("{:03}", *dur) : std::string(), tc(src_in), tc(src_out),
                       tc(record_start + rec_in), tc(record_start + rec_out));
  }

  // The M2 line of a clip at another speed (000.0 and a FREEZE FRAME line for a hold). Its
  // trigger timecode is written with colons at every rate: readers that take the M2 line
  // match it as digits and colons only.
  void speed_lines(const std::string& reel, const CutClip& c, int64_t src_in) {
    if (c.speed == 1.0) return;
    const bool hold = ov_core::model::is_hold(c.speed);
    std::string trigger = tc(src_in);
    std::replace(trigger.begin(), trigger.end(), ';', ':');
    out += fmt::format("M2   {:<8}       {:<5}                {}\n", reel, hold ? std::string("000.0") : m2_speed(c.speed, rate),
                       trigger);
    if (hold) out += "* * FREEZE FRAME\n";
  }

  std::string file_name(const CutClip& c) const {
    return std::filesystem::path(cut.media[*c.media].path).filename().string();
  }

  // The events of one track's pieces, each on the channels named.
  void write(const CutTrack& t, const std::vector<Piece>& pieces, const std::vector<std::string>& channels,
             const std::vector<std::string>& pair_channels) {
    for (size_t p = 0; p < pieces.size(); ++p) {
      Piece piece = pieces[p];
      const CutClip& c = t.clips[piece.clip];
      const std::string& reel = reels.of(cut, *c.media);
      // A dissolve from the piece before, when the two meet at the incoming clip's start.
      const CutTransition* tr = nullptr;
      if (p > 0 && pieces[p - 1].to == piece.from && piece.from == c.start)
        for (const auto& x : t.transitions)
          if (x.from == pieces[p - 1].clip && x.to == piece.clip && x.duration > 0) tr = &x;
      // The next piece's dissolve starts inside this one: this event ends where it starts.
      int64_t end = piece.to;
      if (p + 1 < pieces.size() && pieces[p + 1].from == piece.to) {
        const Piece& next = pieces[p + 1];
        for (const auto& x : t.transitions)
          if (x.from == piece.clip && x.to == next.clip && x.duration > 0 && next.from == t.clips[next.clip].start)
            end = std::max(piece.from, piece.to - before_cut(x));
      }
      for (const std::string& channel : stereo(cut, c) ? pair_channels : channels) {
        ++event;
        events.emplace_back(out.size(), tr ? piece.from - before_cut(*tr) : piece.from);
        if (tr) {
          const CutClip& from = t.clips[pieces[p - 1].clip];
          const std::string& from_reel = reels.of(cut, *from.media);
          const int64_t d0 = piece.from - before_cut(*tr);
          const int64_t src_from = source_at(from, d0);
          line(event, from_reel, channel, "C", std::nullopt, src_from, src_from, d0, d0);
          const int64_t src = source_at(c, d0);
          line(event, reel, channel, "D", tr->duration, src, src + source_span(c, end - d0), d0, end);
          speed_lines(reel, c, src);
          out += fmt::format("* FROM CLIP NAME: {}\n", from.name);
          out += fmt::format("* TO CLIP NAME: {}\n", c.name);
        } else {
          const int64_t src = source_at(c, piece.from);
          line(event, reel, channel, "C", std::nullopt, src, src + source_span(c, end - piece.from), piece.from, end);
          speed_lines(reel, c, src);
          out += fmt::format("* FROM CLIP NAME: {}\n", c.name);
        }
        out += fmt::format("* SOURCE FILE: {}\n", file_name(c));
        out += '\n';
      }
    }
  }

  // How much of a transition lies before its cut.
  static int64_t before_cut(const CutTransition& t) { return detail::span_of(t).before; }

  // The markers as locators, "* LOC: <record timecode> <colour word> <text>" as Avid writes
  // them: each after the last event that starts at or before it (one before every event after
  // the first), its colour the nearest of the words editing tools know.
  void locators(const std::vector<CutMarker>& markers) {
    if (events.empty() || markers.empty()) return;
    std::vector<std::string> after(events.size());
    for (const CutMarker& m : markers) {
      size_t k = 0;
      for (size_t i = 0; i < events.size(); ++i)
        if (events[i].second <= m.frame) k = i;
      std::string label = m.label;
      std::replace_if(label.begin(), label.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
      std::string loc = fmt::format("* LOC: {} {:<7} {}", tc(record_start + m.frame), detail::nearest_color(m.color), label);
      while (!loc.empty() && loc.back() == ' ') loc.pop_back();
      after[k] += loc + '\n';
    }
    std::string placed;
    for (size_t i = 0; i < events.size(); ++i) {
      const size_t from = events[i].first;
      const size_t to = i + 1 < events.size() ? events[i + 1].first : out.size();
      // An event's lines end with a blank line; its locators go before it.
      placed.append(out, from, to - from - 1);
      placed += after[i];
      placed += '\n';
    }
    out = out.substr(0, events.front().first) + placed;
  }
};

std::string header(const Cut& cut, std::string_view suffix, model::FrameRate rate) {
  return fmt::format("TITLE: {} {}\nFCM: {}\n\n", cut.name, suffix,
                     is_drop_frame(rate) ? "DROP FRAME" : "NON-DROP FRAME");
}

}  // namespace

namespace detail {

std::string reel_of_name(std::string_view stem) {
  std::string base;
  for (char ch : stem) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) base += static_cast<char>(std::toupper(c));
    else if (c == '_') base += '_';
  }
  return base.empty() ? std::string("AX") : base;
}

}  // namespace detail

std::string reel_base(std::string_view path) {
  return detail::reel_of_name(std::filesystem::path(std::string(path)).stem().string()).substr(0, 8);
}

std::vector<EdlFile> write_edls(const Cut& cut, const EdlOptions& options) {
  const model::FrameRate rate = cut.rate;
  const int64_t start = options.record_start.value_or(detail::one_hour(rate));
  Reels reels;
  std::vector<EdlFile> files;

  // Picture tracks are numbered from the bottom: the cut's last picture track is V1.
  std::vector<size_t> picture;
  for (size_t i = cut.tracks.size(); i-- > 0;) {
    const auto& t = cut.tracks[i];
    if (model::is_sound_track(t.kind)) continue;
    if (std::none_of(t.clips.begin(), t.clips.end(), [](const CutClip& c) { return c.media.has_value(); })) continue;
    picture.push_back(i);
  }
  for (size_t k = 0; k < picture.size(); ++k) {
    const std::string suffix = fmt::format("V{}", k + 1);
    EdlWriter w{cut, rate, start, reels, header(cut, suffix, rate)};
    const auto& t = cut.tracks[picture[k]];
    w.write(t, shown_pieces(t), {"V"}, {"V"});
    // The timeline's markers go with its first EDL.
    if (k == 0) w.locators(cut.markers);
    files.push_back(EdlFile{suffix, std::move(w.out)});
  }

  // Each sound track takes the next channel, or the next two when it holds a stereo clip.
  EdlWriter sound{cut, rate, start, reels, header(cut, "A", rate)};
  int channel = 1;
  for (const auto& t : cut.tracks) {
    if (!model::is_sound_track(t.kind)) continue;
    auto pieces = sound_pieces(t);
    if (pieces.empty()) continue;
    const bool pair = std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return stereo(cut, t.clips[p.clip]); });
    sound.write(t, pieces, channel_names(channel, false), channel_names(channel, pair));
    channel += pair ? 2 : 1;
  }
  if (channel > 1) {
    if (picture.empty()) sound.locators(cut.markers);
    files.push_back(EdlFile{"A", std::move(sound.out)});
  }
  return files;
}

}  // namespace ov_interchange
