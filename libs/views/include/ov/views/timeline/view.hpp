#pragma once
// The timeline view: a toolbar row, then a scroll area with the ruler, the rails with their
// headers and clip cards, the markers, the snap line and the playhead. It draws one timeline of
// the open project from the desktop's copy of its records, handles the gestures on it, and
// returns what they produced; it never writes the project.
//
//     std::vector<ov_app::BinAction> actions = timeline_view::draw_timeline_view(state, textures, {
//         .project_root = root, .timeline = &timeline, .tracks = tracks, .clips = clips,
//         .markers = markers, .media = bin_media, .selected_media = bin_selection});
//     for (auto& a : actions)
//       if (const auto* c = a.command()) queue_human_command(*c);   // through the hub
//       else show_inspector();
//
// Toolbar actions come first (in button order), then the rails' in rail order and, within a
// rail, in clip order.
//
// Items a test can find (recorded by name while a recorder is installed): the toolbar's
// buttons by their labels, "timecode", "ruler", "expand:<track id>", "mute:<track id>",
// "card:<clip id>", "clip:<clip id>" (the body), "trim:<clip id>", "vol:<clip id>", and a
// card's tags "speed:<clip id>" and "sound:<clip id>"; the editing handles "head:<clip id>"
// (a clip's start edge, while rippling), "cut:<outgoing clip id>" (the cut after a clip),
// "fade_in:<clip id>", "fade_out:<clip id>", "transition:<id>", "transition_in:<id>" and
// "transition_out:<id>" (its edges); the headers' "lock:", "sync:", "solo:" and "gain:" with
// the track id; "lanes" (the rails' empty space); the ruler's "mark_in" and "mark_out".
#include <filesystem>
#include <span>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/timeline/bin_action.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app::timeline_view {

struct TimelineInput {
  std::filesystem::path project_root;
  // The selected timeline (its id and rate); required.
  const model::Timeline* timeline = nullptr;
  std::span<const model::Track> tracks;    // by order_index
  std::span<const model::Clip> clips;      // by start_frame
  std::span<const model::Marker> markers;  // by frame
  std::span<const model::MediaItem> media; // the bin
  const model::MediaItem* selected_media = nullptr;
  // The clip "+ Add Clip" asked for last is still being added (its length is read from its
  // file): the button waits.
  bool adding_clip = false;
  std::span<const model::Transition> transitions;  // the timeline's
};

// Draws into the current window's remaining region. `textures` receives thumbnails.
std::vector<BinAction> draw_timeline_view(TimelineUiState& state, ui::TextureStore& textures,
                                          const TimelineInput& input);

}  // namespace ov_app::timeline_view
