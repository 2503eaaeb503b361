// Keeping the open project's copy in step with the hub and with other processes (frame steps
// 1 to 4), and the history keys of the workspace (step 7).
#include <variant>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/project/signature.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/window.hpp"

namespace ov_app {

namespace ev = ov_core::commands::ev;

void OrvaneApp::apply_project_event(const ov_core::commands::CoreEvent& event) {
  if (const auto* e = std::get_if<ev::CommandExecuted>(&event)) {
    if (!e->actor.is_agent()) return;
    project->agent_activity = *e->actor.agent_id + ": " + e->summary;
    if (follow_agent) {
      if (auto v = follow_view_for_command(e->command_name)) lower_view = *v;
    }
  } else if (std::holds_alternative<ev::MediaArrived>(event)) {
    if (follow_agent) lower_view = kLowerBin;
  } else if (const auto* j = std::get_if<ev::JobUpdated>(&event)) {
    if (j->job.status == ov_core::model::JobStatus::PendingApproval) show_job_queue = true;
  }
}

void OrvaneApp::sync_project() {
  if (!project) return;
  // 1. Events received since the last frame.
  bool received = false;
  for (;;) {
    auto r = project->events.try_recv();
    if (r.status != ov_core::sys::RecvStatus::Value) {
      // Events lost to a lagging receiver still changed the project: refresh.
      if (r.status == ov_core::sys::RecvStatus::Lagged) {
        received = true;
        continue;
      }
      break;
    }
    received = true;
    apply_project_event(*r.value);
  }
  // 2. The 3D scene's version.
  bool scene_changed = false;
  // The version is read before the copy: a change landing in between leaves the copy newer than
  // its version (read again next frame), never older, which a save would write over it.
  if (const uint64_t version = project->hub.scene_3d_version(); version != project->scene_version) {
    project->scene_version = version;
    scene = project->hub.scene_3d_snapshot();
    scene_changed = true;
  }
  // 3. Another process's writes, seen through the database fingerprint.
  const auto now = seams.clock->now();
  if (now - project->last_db_poll >= kDbPollInterval) {
    project->last_db_poll = now;
    // Agents come and go without an event: keep the MCP chip current at the poll's pace (the
    // agent table is read without the engine lock).
    auto agents = project->hub.list_agents();
    if (agents != project->connected_agents) {
      project->connected_agents = std::move(agents);
      ov_app::ui::request_redraw();
    }
    const uint64_t sig = ov_core::storage::db_file_signature(project->root);
    // Files that still show the engine's own last write changed by this program, whose events
    // told of it (step 1): only another process's write is handled here.
    if (sig != project->db_signature && sig != project->hub.change_mark().signature) {
      project->db_signature = sig;
      auto reloaded = project->hub.reload_scene_3d_from_store();
      if (reloaded) {
        project->scene_version = project->hub.scene_3d_version();
        scene = project->hub.scene_3d_snapshot();
      }
      if (reloaded || scene_changed) viewer.texture_key.clear();
      project->refresh();
      ov_app::ui::request_redraw();
      return;
    }
    project->db_signature = sig;
  }
  // 4. Without an outside write: a new scene redraws the viewer, events refresh the copy.
  if (scene_changed) {
    viewer.texture_key.clear();
    ov_app::ui::request_redraw();
  }
  // Events of a change the copy read already (its own command's) ask for no second read; a
  // whole read landed from its worker is taken in.
  if ((received && project->events_since_refresh()) || project->whole_read_landed()) {
    project->refresh();
    ov_app::ui::request_redraw();
  }
}

void OrvaneApp::handle_history_keys() {
  // While a text field has the keyboard focus, Ctrl+Z and Ctrl+Shift+Z belong to the field (its
  // own text undo): undoing a project batch from inside a half-typed name would surprise.
  if (!project || !ov_app::ui::keyboard_free()) return;
  const HistoryKey k = history_key(ov_app::ui::ctrl_held(), ov_app::ui::shift_held(),
                                   ov_app::ui::key_pressed(ov_app::ui::keys::Z));
  if (k == HistoryKey::None) return;
  // A redo copying on the worker redoes the newest undone batch once its copy is made: an undo
  // meanwhile would make that batch another one.
  if (bin.import_task && bin.import_task->is_redo()) {
    status = fmt::format("{}: {}", k == HistoryKey::Redo ? "Redo" : "Undo", kRedoInProgressText);
    return;
  }
  if (k == HistoryKey::Redo) {
    // A batch with an import may have to copy its file again (when the earlier copy is gone or
    // changed): that runs on the bin's import worker, so frames keep drawing with its progress.
    if (auto imports = project->hub.redo_imports(); imports && !imports->empty()) {
      if (bin.import_task) {
        status = fmt::format("Redo: {}", kImportInProgressText);
        return;
      }
      auto started = ImportTask::start_redo(workers, project->hub, *imports);
      if (!started) {
        status = "Redo: " + started.error();
        return;
      }
      bin.import_task = std::move(*started);
      // Its progress and Cancel are on the bin, where the item comes back.
      lower_view = kLowerBin;
      return;
    }
    auto n = project->hub.redo_last();
    if (n) {
      status = "Redid batch (" + std::to_string(*n) + " step(s))";
      project->refresh();
    } else {
      status = "Redo: " + n.error().display();
    }
  } else {
    auto n = project->hub.undo_last();
    if (n) {
      status = "Undid batch (" + std::to_string(*n) + " step(s))";
      project->refresh();
    } else {
      status = "Undo: " + n.error().display();
    }
  }
}

}  // namespace ov_app
