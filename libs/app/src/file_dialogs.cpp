// The file dialogs of the start screen and the Project menu. The chooser is a child process that
// waits for the person, so it runs on a worker: the window keeps drawing (and closing it, or a
// stop signal, kills the chooser), while the rest of the window waits for the answer.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

void OrvaneApp::ask_file_dialog(FileDialogAsk ask,
                                std::function<DialogTask::Answer(FileDialogs&, std::stop_token)> show) {
  // One at a time, and none while a package is saved or unpacked (its outcome may open a project).
  if (file_dialog || package_job || !seams.file_dialogs) return;
  auto started = DialogTask::start(workers, [dialogs = seams.file_dialogs, show = std::move(show)](std::stop_token stop) {
    return show(*dialogs, std::move(stop));
  });
  if (!started) {
    status = started.error();
    return;
  }
  ask.task = std::move(*started);
  file_dialog = std::move(ask);
}

void OrvaneApp::take_file_dialog_answer() {
  if (!file_dialog || !file_dialog->task->finished()) return;
  FileDialogAsk ask = std::move(*file_dialog);
  file_dialog.reset();
  auto taken = ask.task->take();
  if (!taken || !*taken) return;  // cancelled: nothing changes
  const std::filesystem::path& chosen = **taken;
  using Purpose = FileDialogAsk::Purpose;
  switch (ask.purpose) {
    case Purpose::CreateProjectIn:
      start_screen::create_project_in(*this, chosen);
      break;
    case Purpose::OpenProject:
      open_project_folder(chosen);
      break;
    case Purpose::OpenPackage:
      start_screen::ask_package_destination(*this, chosen);
      break;
    case Purpose::UnpackPackageInto:
      start_screen::unpack_and_open(*this, ask.package, chosen);
      break;
    case Purpose::SavePackage:
      // For the project it was asked for only.
      if (project && project->root == ask.project_root) top_bar::save_package_to(*this, chosen);
      break;
    case Purpose::ExportTimeline:
      if (project && project->root == ask.project_root) start_timeline_export(ask.format, ask.timeline_id, chosen);
      break;
    case Purpose::ImportTimeline:
      if (project && project->root == ask.project_root) start_timeline_import(chosen);
      break;
    case Purpose::Deliver:
      if (project && project->root == ask.project_root) start_delivery(ask.delivery, ask.timeline_id, chosen);
      break;
  }
}

}  // namespace ov_app
