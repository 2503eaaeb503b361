/*
 * Turns a cut read from an interchange document into a timeline of the project. locate_media finds
 * a file for each medium, share_found_media folds together media that resolved to the same file,
 * check_cut lists what can't be held, and apply_cut runs the commands that build the timeline.
 * Media are tied together by position: clips, found paths and staged files all use the index in
 * cut.media, so staged files have to follow the list as it stands after sharing. apply_cut relies
 * on a cut for which check_cut returned no problems.
 */
#include "ov/interchange/import_plan.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "urls.hpp"

namespace ov_interchange {

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using ov_core::CoreError;
using ov_core::CoreResult;

namespace {

// The error_code overload keeps a failed lookup, such as an unreadable folder, from throwing; it
// counts as no file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The clip that plays medium `i` and its track, for problems: "clip 'A' on track 'V1'".
std::string clip_playing(const Cut& cut, size_t i) {
  // Several clips may play the medium; the first in track order is the one named.
  for (const auto& t : cut.tracks)
    for (const auto& c : t.clips)
      if (c.media && *c.media == i) return fmt::format("clip '{}' on track '{}'", c.name, t.name);
  return std::string("no clip");
}

// Outside a bundle the reference is tried as given, relative to the document's folder, and then by
// its bare file name beside the document. So /old/disk/a.mov that no longer exists is still found
// as a.mov next to the document. Inside a bundle there is no such second try.
std::optional<fs::path> locate(const std::string& reference, const fs::path& folder,
                               const std::optional<fs::path>& bundle_dir) {
  auto path = detail::path_of_reference(reference);
  if (!path) return std::nullopt;
  const fs::path p(*path);
  if (bundle_dir) {
    // Inside a bundle a medium is named relative to its top; nothing outside it is looked at.
    if (p.is_absolute()) return std::nullopt;
    auto resolved = ov_core::sys::resolve_under(*bundle_dir, p);
    if (resolved && regular_file(*resolved)) return *resolved;
    return std::nullopt;
  }
  const fs::path as_given = p.is_absolute() ? p : folder / p;
  // Normalising makes spellings such as x/../a.mov and a.mov equal, which matters because
  // share_found_media compares paths. It works on the text alone and follows no links.
  if (regular_file(as_given)) return as_given.lexically_normal();
  const fs::path name = p.filename();
  // A reference ending in a slash has an empty file name, and joining that, "." or ".." to the
  // folder would name a folder rather than a file.
  if (!name.empty() && name != "." && name != "..") {
    const fs::path beside = folder / name;
    if (regular_file(beside)) return beside;
  }
  return std::nullopt;
}

// apply_cut needs the id of each thing it creates to address the commands that follow, so an
// outcome without a string "id" is turned into an error.
CoreResult<std::string> id_of(const ov_core::CommandOutcome& outcome) {
  if (auto it = outcome.data.find("id"); it != outcome.data.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(CoreError::validation("A command of the import gave no id"));
}

}  // namespace

// On success the list has one path per entry of cut.media, in the same order, and an empty path
// stands for a bin item. Failures are gathered over the whole list, so one attempt reports them
// all.
ReadResult<std::vector<fs::path>> locate_media(const Cut& cut, const fs::path& document,
                                               const std::optional<fs::path>& bundle_dir) {
  // A bare name such as cut.edl has no parent path; "." stands for the current folder.
  const fs::path folder = document.parent_path().empty() ? fs::path(".") : document.parent_path();
  std::vector<fs::path> found;
  std::vector<std::string> problems;
  for (size_t i = 0; i < cut.media.size(); ++i) {
    const CutMedia& m = cut.media[i];
    if (m.bin_item) {
      found.emplace_back();  // played from the bin, nothing to copy
      continue;
    }
    auto p = m.path.empty() ? std::nullopt : locate(m.path, folder, bundle_dir);
    if (!p) {
      if (m.path.empty())
        problems.push_back(fmt::format("reel '{}'{} ({}) matches no bin item and names no file", m.reel,
                                       m.clip_name.empty() ? std::string() : fmt::format(" of clip '{}'", m.clip_name),
                                       clip_playing(cut, i)));
      else
        problems.push_back(fmt::format("missing media file {} ({})", m.path, clip_playing(cut, i)));
      // Keeps the positions in step while the remaining media are checked; the list itself is not
      // returned once there is a problem.
      found.emplace_back();
      continue;
    }
    found.push_back(std::move(*p));
  }
  if (!problems.empty()) return std::unexpected(ReadError{std::move(problems)});
  return found;
}

// Rebuilds both lists with one entry per distinct file and points the clips at the new positions.
// Found paths a, b, a give index 0, 1, 0 and two media, so a clip that played medium 2 now plays
// 0. Positions taken before the call no longer hold after it. Lists of different lengths are left
// untouched.
void share_found_media(Cut& cut, std::vector<fs::path>& found) {
  if (found.size() != cut.media.size()) return;
  std::map<fs::path, size_t> first;
  std::vector<size_t> index(cut.media.size());
  std::vector<CutMedia> media;
  std::vector<fs::path> paths;
  for (size_t i = 0; i < cut.media.size(); ++i) {
    // Bin items have empty paths and must not be taken for one shared file, so each keeps its own
    // entry.
    if (!found[i].empty())
      if (auto it = first.find(found[i]); it != first.end()) {
        index[i] = it->second;
        CutMedia& kept = media[it->second];
        // The first entry stands for all its duplicates, so it takes the largest channel count and
        // has sound if one of them has. Its other fields stay as they were.
        kept.channels = std::max(kept.channels, cut.media[i].channels);
        kept.has_audio = kept.has_audio || cut.media[i].has_audio;
        continue;
      }
    index[i] = media.size();
    // The path is copied into the map before it is moved away below, and media.size() is still the
    // position the entry is about to get.
    if (!found[i].empty()) first.emplace(found[i], media.size());
    media.push_back(std::move(cut.media[i]));
    paths.push_back(std::move(found[i]));
  }
  for (auto& t : cut.tracks)
    for (auto& c : t.clips)
      if (c.media) c.media = index[*c.media];
  cut.media = std::move(media);
  found = std::move(paths);
}

// Collects every problem rather than stopping at the first; an empty list means that apply_cut may
// be run.
std::vector<std::string> check_cut(const Cut& cut) {
  std::vector<std::string> problems;
  if (cut.rate.num == 0 || cut.rate.den == 0) problems.push_back("the timeline has no frame rate");
  if (cut.width == 0 || cut.height == 0) problems.push_back("the timeline has no picture size");
  for (const auto& t : cut.tracks) {
    for (const auto& c : t.clips) {
      if (c.duration < 1) problems.push_back(fmt::format("clip '{}' on track '{}' has no length", c.name, t.name));
      if (c.start < 0)
        problems.push_back(fmt::format("clip '{}' on track '{}' starts before the timeline", c.name, t.name));
      if (c.start > kMaxFrame || c.duration > kMaxFrame)
        problems.push_back(fmt::format("clip '{}' on track '{}' lies further than a timeline reaches", c.name, t.name));
      // Rejects NaN and infinity only; zero and negative speeds pass this check.
      if (!std::isfinite(c.speed)) problems.push_back(fmt::format("clip '{}' has no usable speed", c.name));
    }
    for (const auto& c : t.clips) {
      // NaN compares false against both bounds, so it needs the separate isfinite test. The pan
      // check below catches it by negating the in-range test instead.
      if (!std::isfinite(c.gain_db) || c.gain_db < model::kClipGainMinDb || c.gain_db > model::kClipGainMaxDb)
        problems.push_back(fmt::format("clip '{}' has a gain of {} dB (from {} to {} dB can be held)", c.name, c.gain_db,
                                       model::kClipGainMinDb, model::kClipGainMaxDb));
      if (!(c.pan >= model::kPanLeft && c.pan <= model::kPanRight))
        problems.push_back(fmt::format("clip '{}' has a pan of {} (from -100 to +100 can be held)", c.name, c.pan));
      // A channel number belongs to One alone, where it runs from 1 to 64. In the other modes it
      // must be 0, so Auto with channel 2 is reported.
      if (c.channels == model::SoundChannels::One ? !(c.channel >= 1 && c.channel <= 64) : c.channel != 0)
        problems.push_back(fmt::format("clip '{}' plays channel {}, which no clip can", c.name, c.channel));
      // Each fade is measured against the clip on its own: a clip of 10 frames may have two fades
      // of 10.
      if (c.fade_in < 0 || c.fade_out < 0 || c.fade_in > c.duration || c.fade_out > c.duration)
        problems.push_back(fmt::format("clip '{}' has fades longer than itself", c.name));
    }
    if (!std::isfinite(t.gain_db)) problems.push_back(fmt::format("track '{}' has no usable gain", t.name));
    if (!(t.pan >= model::kPanLeft && t.pan <= model::kPanRight))
      problems.push_back(fmt::format("track '{}' has a pan of {} (from -100 to +100 can be held)", t.name, t.pan));
    for (const auto& tr : t.transitions) {
      // The indices are tested first, so the clips are looked up only when both exist. The first
      // must then end exactly where the second starts: start 0 and duration 48 needs a start of
      // 48, and a gap or overlap of one frame is reported.
      if (tr.from >= t.clips.size() || tr.to >= t.clips.size() ||
          t.clips[tr.from].start + t.clips[tr.from].duration != t.clips[tr.to].start)
        problems.push_back(fmt::format("a transition on track '{}' joins clips that don't meet", t.name));
      // Kind and alignment are still text here. apply_cut converts them without testing the
      // result, so unknown names have to be caught at this point.
      if (!ov_core::json::enum_from_name<model::TransitionKind>(tr.kind))
        problems.push_back(fmt::format("a transition on track '{}' is of the unknown kind '{}'", t.name, tr.kind));
      if (!ov_core::json::enum_from_name<model::TransitionAlignment>(tr.alignment))
        problems.push_back(fmt::format("a transition on track '{}' has the unknown alignment '{}'", t.name, tr.alignment));
      if (tr.duration < 1) problems.push_back(fmt::format("a transition on track '{}' has no length", t.name));
    }
  }
  return problems;
}

// staged is indexed like cut.media, and the entries used are moved into the engine, so the caller
// can't use them again, even after a failure. Any failing step leaves the lambda at once with its
// error, and the counts in out are then dropped.
CoreResult<ImportOutcome> apply_cut(ov_core::ProjectEngine& engine, const Cut& cut, const ov_core::CommandContext& ctx,
                                    std::vector<ov_core::storage::StagedImport>& staged,
                                    const std::string& batch_label, const ImportedMedium& imported) {
  ImportOutcome out;
  auto run = [&](ov_core::Command c) { return engine.execute(std::move(c), ctx); };
  auto done = engine.all_or_nothing([&]() -> CoreResult<void> {
    std::string name = cut.name;
    // Trimming only decides whether the name is blank; a name with outer spaces is passed on as it
    // is.
    if (ov_core::text::trim(name).empty()) name = "Imported timeline";
    auto timeline = run(cmd::CreateTimeline{name, cut.rate.num, cut.rate.den, cut.width, cut.height});
    if (!timeline) return std::unexpected(timeline.error());
    auto timeline_id = id_of(*timeline);
    if (!timeline_id) return std::unexpected(timeline_id.error());
    out.timeline_id = ov_core::ids::TimelineId(*timeline_id);

    std::vector<ov_core::ids::MediaId> media(cut.media.size());
    for (size_t i = 0; i < cut.media.size(); ++i) {
      if (cut.media[i].bin_item) {
        // Already in the bin (an EDL's source matched to its item): played as it is.
        media[i] = ov_core::ids::MediaId(*cut.media[i].bin_item);
        continue;
      }
      // staged may be shorter than the media list as long as the entries beyond its end are bin
      // items.
      if (i >= staged.size()) return std::unexpected(CoreError::validation("A medium of the import was not copied"));
      // The source path has to be read before staged[i] is moved into the engine on the next line.
      cmd::ImportMedia import{staged[i].source().string(), cut.media[i].kind, batch_label};
      auto made = engine.execute(std::move(import), ctx, std::move(staged[i]));
      if (!made) return std::unexpected(made.error());
      auto id = id_of(*made);
      if (!id) return std::unexpected(id.error());
      media[i] = ov_core::ids::MediaId(*id);
      // Counts the media brought in here; those played from the bin are left out.
      ++out.media;
      // The callback runs in the middle of the batch, so a later step can still fail after it has
      // been told of a medium.
      if (imported) {
        auto item = engine.store().get_media(media[i]);
        if (!item) return std::unexpected(item.error());
        if (*item) imported(i, **item);
      }
    }

    for (size_t ti = 0; ti < cut.tracks.size(); ++ti) {
      const CutTrack& t = cut.tracks[ti];
      auto track = run(cmd::AddTrack{out.timeline_id, t.name, t.kind, static_cast<int32_t>(ti)});
      if (!track) return std::unexpected(track.error());
      auto track_id = id_of(*track);
      if (!track_id) return std::unexpected(track_id.error());
      const ov_core::ids::TrackId tid(*track_id);
      ++out.tracks;
      // Settings are sent only where they differ from what a new track is taken to have: not
      // muted, 0 dB, no solo, pan 0 and sync lock on. That is why sync lock is tested the other
      // way round.
      if (t.muted)
        if (auto r = run(cmd::SetTrackMuted{tid, true}); !r) return std::unexpected(r.error());
      if (t.gain_db != 0.0)
        if (auto r = run(cmd::SetTrackGain{tid, t.gain_db}); !r) return std::unexpected(r.error());
      if (t.solo)
        if (auto r = run(cmd::SetTrackSolo{tid, true}); !r) return std::unexpected(r.error());
      if (t.pan != 0.0)
        if (auto r = run(cmd::SetTrackPan{tid, t.pan}); !r) return std::unexpected(r.error());
      if (!t.sync_lock)
        if (auto r = run(cmd::SetTrackSyncLock{tid, false}); !r) return std::unexpected(r.error());
      // Holds the ids in the order of t.clips, because transitions name their clips by index. All
      // clips of the track therefore have to be added before its first transition.
      std::vector<ov_core::ids::ClipId> clip_ids;
      for (const CutClip& c : t.clips) {
        model::ClipSource source = c.source;
        // The clip's index into cut.media becomes the id of the imported or bin item; a clip
        // without one keeps its own source.
        if (c.media) source = model::clip_source::Media{media[*c.media]};
        auto clip = run(cmd::AddClip{tid, c.name, std::move(source), c.start, c.duration, c.source_in, c.speed});
        if (!clip) return std::unexpected(clip.error());
        ++out.clips;
        auto clip_id = id_of(*clip);
        if (!clip_id) return std::unexpected(clip_id.error());
        clip_ids.emplace_back(*clip_id);
        if (c.grade)
          if (auto r = run(cmd::SetClipGrade{clip_ids.back(), *c.grade}); !r) return std::unexpected(r.error());
        if (c.gain_db != 0.0)
          if (auto r = run(cmd::SetClipGain{clip_ids.back(), c.gain_db}); !r) return std::unexpected(r.error());
        // One command sets both fades, so a single fade sends the other as 0.
        if (c.fade_in != 0 || c.fade_out != 0)
          if (auto r = run(cmd::SetClipFades{clip_ids.back(), c.fade_in, c.fade_out}); !r)
            return std::unexpected(r.error());
        if (c.pan != 0.0)
          if (auto r = run(cmd::SetClipPan{clip_ids.back(), c.pan}); !r) return std::unexpected(r.error());
        // The channel number goes along for One only, in line with the rule in check_cut.
        if (c.channels != model::SoundChannels::Auto)
          if (auto r = run(cmd::SetClipChannels{clip_ids.back(), c.channels,
                                                c.channels == model::SoundChannels::One
                                                    ? std::optional<int64_t>(c.channel)
                                                    : std::nullopt});
              !r)
            return std::unexpected(r.error());
        if (!c.enabled)
          if (auto r = run(cmd::SetClipEnabled{clip_ids.back(), false}); !r) return std::unexpected(r.error());
      }
      for (const CutTransition& tr : t.transitions) {
        // at() throws on an index out of range, and dereferencing an empty lookup is undefined, so
        // both depend on check_cut having accepted the transition.
        auto r = run(cmd::AddTransition{clip_ids.at(tr.from), clip_ids.at(tr.to),
                                        *ov_core::json::enum_from_name<model::TransitionKind>(tr.kind), tr.duration,
                                        *ov_core::json::enum_from_name<model::TransitionAlignment>(tr.alignment)});
        if (!r) return std::unexpected(r.error());
        ++out.transitions;
      }
      // Last: a locked track takes no more clips or transitions.
      if (t.locked)
        if (auto r = run(cmd::SetTrackLocked{tid, true}); !r) return std::unexpected(r.error());
    }
    // Either mark alone is enough to send the command, and the other is then passed on unset.
    if (cut.mark_in || cut.mark_out)
      if (auto r = run(cmd::SetTimelineMarks{out.timeline_id, cut.mark_in, cut.mark_out}); !r)
        return std::unexpected(r.error());
    for (const CutMarker& m : cut.markers) {
      if (auto r = run(cmd::AddMarker{out.timeline_id, m.frame, m.label, m.color}); !r) return std::unexpected(r.error());
      ++out.markers;
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace ov_interchange
