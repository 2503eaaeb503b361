#pragma once
// Bringing a cut read from a file into the open project: finding its media files, checking it,
// and making it a new timeline through the engine's own commands, all at once or not at all.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/interchange/cut.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/project/engine.hpp"

namespace ov_interchange {

// Each medium's file, found in this order: inside `bundle_dir` when the cut came from a bundle
// (nothing outside it is looked at then); else the reference as a path (absolute, or relative
// to the document's folder); else a file of its name beside the document. Only regular files
// count. A medium found nowhere is a problem naming it and the clip and track that play it. A
// medium that plays a bin item (matched from an EDL) gets an empty path: nothing to copy.
ReadResult<std::vector<std::filesystem::path>> locate_media(const Cut& cut, const std::filesystem::path& document,
                                                            const std::optional<std::filesystem::path>& bundle_dir);

// Media named apart in the cut but found as one file (an EDL's events of one file under several
// clip names or reels) become one medium, so that the file comes into the bin once. `found` is
// what locate_media gave, and keeps step with the cut's media.
void share_found_media(Cut& cut, std::vector<std::filesystem::path>& found);

// What the project can't hold of a cut read from a file: a rate of 0, no picture size, a clip
// of no length or before the timeline's start, a gain out of range, fades longer than their
// clip, a transition of no length, an unknown kind or between clips that don't meet.
std::vector<std::string> check_cut(const Cut& cut);

struct ImportOutcome {
  ov_core::ids::TimelineId timeline_id;
  size_t tracks = 0;
  size_t clips = 0;
  size_t markers = 0;
  size_t media = 0;
  size_t transitions = 0;
};

// Makes the cut a new timeline of the project through the engine's commands: the timeline, its
// tracks with their levels and flags, each medium imported into the bin (placing the copy staged
// for it: `staged[i]` for medium i), the clips with their speeds, grades, gain and fades, the
// transitions (checked as any added by hand), the In and Out marks and the markers, all in
// `ctx`'s undo batch and inside one all-or-nothing group: a command that fails takes every one
// before it back. The bin items join the batch `batch_label`. A track is locked after its clips
// and transitions are in. `imported`, when given, hears of each bin item as it is made (medium i),
// before any command needs its length: the owner of the engine's media lengths tells them there.
using ImportedMedium = std::function<void(size_t index, const model::MediaItem& item)>;
ov_core::CoreResult<ImportOutcome> apply_cut(ov_core::ProjectEngine& engine, const Cut& cut,
                                             const ov_core::CommandContext& ctx,
                                             std::vector<ov_core::storage::StagedImport>& staged,
                                             const std::string& batch_label, const ImportedMedium& imported = {});

}  // namespace ov_interchange
