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
#include "lanes.hpp"
#include "ov/interchange/formats.hpp"

namespace ov_interchange {

namespace {

// The frame number whose timecode is one hour: drop-frame counts skip 108 numbers an hour at
// 29.97 (216 at 59.94).
int64_t one_hour(model::FrameRate rate) {
  const int64_t fps = std::max<int64_t>(rate.rounded(), 1);
  if (is_drop_frame(rate)) return fps * 3600 - (fps / 15) * 54;
  return fps * 3600;
}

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
    if (!c.media || c.duration < 1) continue;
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
      if (!c.media || c.duration < 1 || c.start > a || c.start + c.duration < b) continue;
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
    if (c.media && c.duration >= 1) pieces.push_back(Piece{i, c.start, c.start + c.duration});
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
    std::string base;
    for (char ch : std::filesystem::path(cut.media[media].path).stem().string()) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c)) base += static_cast<char>(std::toupper(c));
      else if (c == '_') base += '_';
    }
    if (base.empty()) base = "AX";
    std::string name = base.substr(0, 8);
    for (int k = 2; taken.count(name); ++k) {
      const std::string n = std::to_string(k);
      name = base.substr(0, 8 - std::min<size_t>(n.size(), 8)) + n;
    }
    taken.insert(name);
    return by_media.emplace(media, name).first->second;
  }
};

struct EdlWriter {
  const Cut& cut;
  model::FrameRate rate;
  int64_t record_start;
  Reels& reels;
  std::string out;
  int event = 0;

  std::string tc(int64_t f) const { return timecode(f, rate); }

  void line(int n, const std::string& reel, std::string_view channel, std::string_view trans,
            std::optional<int64_t> dur, int64_t src_in, int64_t src_out, int64_t rec_in, int64_t rec_out) {
    out += fmt::format("{:03}  {:<8} {:<5} {:<4} {:>3} {} {} {} {}\n", n, reel, channel, trans,
                       dur ? fmt::format("{:03}", *dur) : std::string(), tc(src_in), tc(src_out),
                       tc(record_start + rec_in), tc(record_start + rec_out));
  }

  void speed_line(const std::string& reel, const CutClip& c, int64_t src_in) {
    if (c.speed == 1.0) return;
    const double fps = (ov_core::model::is_hold(c.speed) ? 0.0 : c.speed) * rate.fps();
    out += fmt::format("M2   {:<8}       {:05.1f}                {}\n", reel, fps, tc(src_in));
  }

  // The events of one track's pieces on `channel`.
  void write(const CutTrack& t, const std::vector<Piece>& pieces, std::string_view channel) {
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
      ++event;
      if (tr) {
        const CutClip& from = t.clips[pieces[p - 1].clip];
        const std::string& from_reel = reels.of(cut, *from.media);
        const int64_t d0 = piece.from - before_cut(*tr);
        const int64_t src_from = source_at(from, d0);
        line(event, from_reel, channel, "C", std::nullopt, src_from, src_from, d0, d0);
        const int64_t src = source_at(c, d0);
        line(event, reel, channel, "D", tr->duration, src, src + (end - d0), d0, end);
        speed_line(reel, c, src);
        out += fmt::format("* FROM CLIP NAME: {}\n", from.name);
        out += fmt::format("* TO CLIP NAME: {}\n", c.name);
      } else {
        const int64_t src = source_at(c, piece.from);
        line(event, reel, channel, "C", std::nullopt, src, src + (end - piece.from), piece.from, end);
        speed_line(reel, c, src);
        out += fmt::format("* FROM CLIP NAME: {}\n", c.name);
      }
      out += '\n';
    }
  }

  // How much of a transition lies before its cut.
  static int64_t before_cut(const CutTransition& t) { return detail::span_of(t).before; }
};

std::string header(const Cut& cut, std::string_view suffix, model::FrameRate rate) {
  return fmt::format("TITLE: {} {}\nFCM: {}\n\n", cut.name, suffix,
                     is_drop_frame(rate) ? "DROP FRAME" : "NON-DROP FRAME");
}

}  // namespace

std::vector<EdlFile> write_edls(const Cut& cut, const EdlOptions& options) {
  const model::FrameRate rate = cut.rate();
  const int64_t start = options.record_start.value_or(one_hour(rate));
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
    w.write(t, shown_pieces(t), "V");
    files.push_back(EdlFile{suffix, std::move(w.out)});
  }

  EdlWriter sound{cut, rate, start, reels, header(cut, "A", rate)};
  size_t channel = 0;
  for (const auto& t : cut.tracks) {
    if (!model::is_sound_track(t.kind)) continue;
    auto pieces = sound_pieces(t);
    if (pieces.empty()) continue;
    sound.write(t, pieces, channel == 0 ? std::string("A") : fmt::format("A{}", channel + 1));
    ++channel;
  }
  if (channel > 0) files.push_back(EdlFile{"A", std::move(sound.out)});
  return files;
}

}  // namespace ov_interchange
