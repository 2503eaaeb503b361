// One frame of the desktop program, in a fixed order:
//   1-4  keep the open project in step with the hub and other processes   (open-project session)
//   5    take a finished account request's result
//   6    choose the screen: sign-in, start screen, or the workspace below
//   7    undo and redo keys            8  transport and editing keys, ` fills a panel
//   9    playback clock                10 top bar
//   11-12 panels (right, lower, viewer; or one filled panel)
//   13   History window                14 run the panels' commands
//   15   selective revert              16 manager window        17 second monitor
// Steps whose parts are not built yet keep their place as hooks.
#include <cmath>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/preview_cache.hpp"

namespace ov_app {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

// A fixed, undecorated window over min..max with the panel frame: fill #131313, a 1-point
// #222222 border, the given inner margin.
template <class F>
void panel_window(const char* id, ImVec2 min, ImVec2 max, ImVec2 margin, F&& contents) {
  ImGui::SetNextWindowPos(min);
  ImGui::SetNextWindowSize(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::COLOR_BG_PANEL);
  ImGui::PushStyleColor(ImGuiCol_Border, theme::COLOR_LINE);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  contents();
  ImGui::End();
}

bool pointer_in(ImVec2 min, ImVec2 max) {
  const ImVec2 p = ImGui::GetIO().MousePos;
  return ImGui::IsMousePosValid(&p) && p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y;
}

// A thin grip along a panel edge that drags its size (vertical: a width, horizontal: a height).
void splitter(const char* id, ImVec2 min, ImVec2 max, bool vertical, float& size, float sign) {
  ImGui::SetNextWindowPos(min);
  ImGui::SetNextWindowSize(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(2);
  ImGui::InvisibleButton("##grip", ImVec2(max.x - min.x, max.y - min.y));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  if (ImGui::IsItemActive()) size += sign * (vertical ? ImGui::GetIO().MouseDelta.x : ImGui::GetIO().MouseDelta.y);
  ImGui::End();
}

}  // namespace

void OrvaneApp::ui_frame() {
  // 1-4. Project sync.
  sync_project();
  // A bin import (or a redo's copy) that ended lands in the bin; a clip whose length is known
  // joins its track.
  take_import_result();
  take_clip_length();
  // 5. Account result.
  take_account_result();
  // A share choice the account service refused is shown, not dropped.
  if (profile_sync)
    if (auto failed = profile_sync->take_failure()) status = "Profile update failed: " + *failed;
  // A sign-out whose tokens the keyring kept is said, as is a finished Save or Remove of a
  // provider key or a live-model refresh whose page was closed meanwhile.
  if (auto failed = auth::take_token_failure(token_failure)) status = *failed;
  take_moved_tokens();
  if (providers) {
    const managers::ProvidersPage page{*providers, provider_key_inputs, provider_key_status, live_model_refresh,
                                       status, {}};
    managers::take_key_changes(page);
    managers::take_refreshed_models(page);
  }
  // Typed provider keys live only while the Providers window is open.
  if (manager_window != kManagerProviders && !provider_key_inputs.empty()) managers::wipe_key_inputs(provider_key_inputs);

  // A folder named on the command line opens once an account is signed in.
  if (config.session && pending_open_folder) {
    const std::filesystem::path folder = std::move(*pending_open_folder);
    pending_open_folder.reset();
    open_project_folder(folder);
  }

  // A saved or unpacked package, an exported cut, and a file dialog's answer, are acted on in the
  // frame they arrive.
  take_package_result();
  take_cut_export_result();
  take_cut_loudness_result();
  take_timeline_transfer_result();
  take_file_dialog_answer();

  // 6. Screen choice. While a file dialog is open the screen is drawn but takes no input.
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::BeginDisabled(file_dialog_open());
  if (!config.session || !project_open()) {
    second_monitor.close();  // it shows the workspace's picture only
    const ImVec2 margin = ImGui::GetStyle().WindowPadding;
    panel_window("##central", ImVec2(0, 0), io.DisplaySize, margin, [&] {
      if (!config.session) draw_sign_in_screen(*this);
      else draw_start_screen(*this);
    });
  } else {
    draw_workspace();
  }
  ImGui::EndDisabled();
}

PlaybackLoop OrvaneApp::selected_playback_loop() const {
  if (project)
    if (const auto* t = project->selected_timeline_record()) {
      auto it = project->clips_by_timeline.find(t->id.str());
      static const std::vector<ov_core::model::Clip> kNoClips;
      return playback_loop(*t, it != project->clips_by_timeline.end() ? it->second : kNoClips,
                           timeline_ui.min_length_frames);
    }
  return PlaybackLoop{timeline_ui.fps, timeline_ui.min_length_frames};
}

namespace {
// The longest Play or a jump holds the playhead for its frame: a file that decodes slower than
// this plays on with what it has.
constexpr auto kCueLimit = std::chrono::seconds(1);
// While playing the window draws when the picture moves, a display's frame at the most often
// (a fast shuttle), and at least 20 times a second for the meters and the playhead line.
constexpr double kShortestDrawGap = 1.0 / 60.0;
constexpr int kLongestDrawGapMs = 50;
constexpr double kLongestDrawGap = kLongestDrawGapMs / 1000.0;
// How far the sound may fall behind the picture before it is started again where it is due
// rather than holding the picture for it (half a frame of a 24 fps cut).
constexpr double kSoundBehindLimit = 0.02;
// A frame drawn a hair before its picture is due would show the one before it again.
constexpr double kPastThePicture = 0.001;

void redraw_for_next_picture(double playhead_secs, double fps, double rate) {
  const double wait = secs_to_next_picture(playhead_secs, fps, rate, kShortestDrawGap, kLongestDrawGap);
  ov_app::ui::request_redraw_at(std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(wait + kPastThePicture)));
}
}  // namespace

void OrvaneApp::advance_playback_clock() {
  const auto now = seams.clock->now();
  double& playhead = timeline_ui.playhead_secs;
  // The selected timeline's real length at its true rate. The rate and the view's length are
  // kept in the timeline state on every frame, not only while the timeline is drawn or playing,
  // so the viewer's timecode and the transport's steps follow a timeline chosen elsewhere.
  const PlaybackLoop loop = selected_playback_loop();
  if (project) {
    if (const auto* t = project->selected_timeline_record()) {
      auto it = project->clips_by_timeline.find(t->id.str());
      static const std::vector<ov_core::model::Clip> kNoClips;
      timeline_ui.length_frames = timeline_view::timeline_length_frames(
          it != project->clips_by_timeline.end() ? it->second : kNoClips, timeline_ui.min_length_frames);
    }
  }
  timeline_ui.fps = loop.fps;
  // What is heard follows every edit, mute and volume, playing or not: the mix is ready before
  // Play, and one made while playing is heard from the playhead on.
  keep_preview_cut();
  if (preview_sound) preview_sound->poll(now);
  // While the cut plays its decoders have the machine; the timeline's thumbnails wait.
  if (timeline_ui.previews) timeline_ui.previews->hold_video_frames(playing);
  if (playing && play_rate != 1.0) {
    // A shuttle at another rate or backwards: the picture alone, on the wall clock at that rate.
    // Back at 1x the sound starts again from where the playhead stands.
    if (audio_playing) {
      stop_audio_playback();
      audio_playing = false;
    }
    cue_since.reset();
    const double dt = std::chrono::duration<double>(now - last_tick).count();
    const double rate = std::isfinite(play_rate) ? play_rate : 1.0;
    playhead = playback_wrap(playhead + std::min(dt, 0.1) * rate, playback_loop_secs(loop.fps, loop.frames));
    last_tick = now;
    audio_playhead_secs = playhead;
    redraw_for_next_picture(playhead, loop.fps, rate);
  } else if (playing) {
    bool steady = false;
    const double dt = std::chrono::duration<double>(now - last_tick).count();
    const double loop_secs = playback_loop_secs(loop.fps, loop.frames);
    if (!audio_playing || playhead != audio_playhead_secs || loop_secs != sound_loop_secs) {
      // Play, a move of the playhead by hand, or a new length: a run of the sound starts from the
      // playhead now. The picture does not wait for it: until the sound is heard the wall clock
      // moves the playhead, and the sound joins where it is due by then. Play moves the picture
      // from this frame on, by the time since the frame that took the click; a jump shows its
      // target.
      // A place whose frame is still being decoded is held, silent, until the viewer shows it:
      // running on would pass the frames of the shot that arrive meanwhile unseen.
      if (viewer_awaits_picture(*this)) {
        stop_audio_playback();
        cue_since = now;
      } else {
        cue_since.reset();
        if (!audio_playing) playhead = playback_wrap(playback_advance(playhead, dt, std::nullopt), loop_secs);
        start_audio_playback();
      }
    } else if (cue_since) {
      // The hold ends when the frame shows, or after a time the decode cannot be let to cost.
      if (!viewer_awaits_picture(*this) || now - *cue_since >= kCueLimit) {
        // The frame was drawn in the last frame of the window: it moves on from then.
        cue_since.reset();
        playhead = playback_wrap(playback_advance(playhead, dt, std::nullopt), loop_secs);
        start_audio_playback();
      }
    } else {
      // A frame of a running pass: the window's time to the screen says when this one will be
      // seen (a window that draws at the picture's pace has frames far longer than that).
      const auto present = ov_app::ui::last_present_secs();
      display_delay_secs = next_display_delay(display_delay_secs, present ? *present : dt);
      steady = true;
      std::optional<double> heard;
      if (sound_run && preview_sound)
        if (auto h = preview_sound->heard(now + display_delay()); h && h->run == *sound_run) heard = h->secs;
      const bool behind = heard && *heard < run_secs - kSoundBehindLimit;
      run_secs = playback_advance(run_secs, dt, behind ? std::nullopt : heard);
      playhead = playback_wrap(run_secs, loop_secs);
      // A device that comes back behind the picture (a sound server started again, whose first
      // writes it plays late) would hold the picture until it caught up: the picture goes on,
      // and the sound starts again where it is due.
      if (behind) start_audio_playback();
    }
    last_tick = now;
    audio_playing = true;
    audio_playhead_secs = playhead;
    // Starting or a jump: every frame until the pass runs. Cueing waits for a decoder, whose
    // frame wakes the window: drawing meanwhile would only take the cores the decoder needs (the
    // CPU rasteriser spreads each frame over them), so it draws no more often than the meters do.
    if (steady) redraw_for_next_picture(playhead, loop.fps, 1.0);
    else if (cue_since) ov_app::ui::request_redraw_after(std::chrono::milliseconds(kLongestDrawGapMs));
    else ov_app::ui::request_redraw();
  } else {
    play_rate = 1.0;
    cue_since.reset();
    if (audio_playing) {
      stop_audio_playback();
      audio_playing = false;
    }
    audio_playhead_secs = playhead;
    last_tick = now;
  }
}

void OrvaneApp::draw_workspace() {
  update_meters(std::chrono::steady_clock::now());
  const ImVec2 screen = ImGui::GetIO().DisplaySize;

  // 7. Undo and redo keys. 8. The transport's and the editing keys, the fill key. (Not while a
  // file dialog waits for its answer.)
  if (!file_dialog_open()) {
    handle_history_keys();
    handle_transport_keys();
    handle_edit_keys();
    handle_fill_key();
  }
  // 9. Playback clock.
  advance_playback_clock();
  // The grade sliders follow the timeline's selected clip before any panel reads them.
  inspectors::follow_selected_clip(*this);

  // 10. Top bar.
  TopBarResult bar;
  panel_window("##top_bar", ImVec2(0, 0), ImVec2(screen.x, kTopBarHeight), ImVec2(12.0f, 0.0f),
               [&] { bar = draw_top_bar(*this); });
  if (bar.back_to_projects) {
    close_project();  // the bar's command, if any, is dropped with it
    return;
  }
  if (bar.command) run_human_command(std::move(*bar.command));

  // 11-12. Panels.
  hovered_panel = kPanelNone;
  std::vector<Command> commands;
  const ImVec2 no_margin(0.0f, 0.0f);
  if (filled_panel != kPanelNone) {
    panel_window("##filled", ImVec2(0, kTopBarHeight), screen, no_margin, [&] {
      if (filled_panel == kPanelViewer) draw_viewer_panel(*this, commands);
      else if (filled_panel == kPanelLower) draw_lower_panel(*this, commands);
      else draw_right_panel(*this, commands);
    });
    hovered_panel = filled_panel;
  } else {
    WorkspaceLayout l = workspace_layout(screen.x, screen.y, right_panel_width, lower_panel_height);
    right_panel_width = l.right_width;
    lower_panel_height = l.lower_height;
    panel_window("##right_panel", l.right_min, l.right_max, no_margin, [&] { draw_right_panel(*this, commands); });
    if (pointer_in(l.right_min, l.right_max)) hovered_panel = kPanelRight;
    panel_window("##lower_panel", l.lower_min, l.lower_max, no_margin, [&] { draw_lower_panel(*this, commands); });
    if (pointer_in(l.lower_min, l.lower_max)) hovered_panel = kPanelLower;
    panel_window("##viewer_panel", l.viewer_min, l.viewer_max, no_margin, [&] { draw_viewer_panel(*this, commands); });
    if (pointer_in(l.viewer_min, l.viewer_max)) hovered_panel = kPanelViewer;
    splitter("##right_split", ImVec2(l.right_min.x - 3.0f, l.right_min.y), ImVec2(l.right_min.x + 3.0f, l.right_max.y),
             true, right_panel_width, -1.0f);
    splitter("##lower_split", ImVec2(l.lower_min.x, l.lower_min.y - 3.0f), ImVec2(l.lower_max.x, l.lower_min.y + 3.0f),
             false, lower_panel_height, -1.0f);
  }

  // 13. History window.
  std::optional<ov_core::ids::HistoryEntryId> revert;
  if (show_history) revert = draw_history_drawer(*this);
  // 14. The panels' commands, as the human.
  for (auto& c : commands) run_human_command(std::move(c));
  // 15. Selective revert.
  if (revert && project) {
    auto r = project->hub.revert_history_entry(*revert);
    if (r) {
      status = "Selectively reverted history step";
      project->refresh();
    } else {
      status = "Revert error: " + r.error().display();
    }
  }

  // 16. Manager window.
  if (manager_window != kManagerNone) {
    const uint8_t kind = manager_window;
    const std::string title = std::string(manager_window_title(kind)) + "###manager_window";
    ImGui::SetNextWindowSize(manager_window_default_size(kind), ImGuiCond_Appearing);
    bool open = true;
    ManagerResults results;
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
      results = draw_manager_contents(*this, kind);
    }
    ImGui::End();
    if (!open) manager_window = kManagerNone;
    apply_manager_results(results);
  }

  draw_deliver_dialog(*this);

  // 17. Second monitor (also called while hidden, so its window goes).
  draw_second_monitor(*this);
  // A package being saved or a cut being exported shows how far it got, with its Cancel.
  draw_work_progress(*this);
}

}  // namespace ov_app
