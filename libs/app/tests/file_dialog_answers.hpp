#pragma once
// The start screen's and the Project menu's file dialogs run on a worker, and so do the package
// saves and unpacks their answers start: a test that clicks one lets it answer and draws the frame
// that acts on the answer (a dialog asked by that answer, as the package's destination is, answers
// in turn; a package job runs to its end and its outcome is taken).
#include <functional>

#include "ov/app/app.hpp"
#include "ov/ui/test_driver.hpp"

namespace ov_app::testing {

inline void settle_file_dialogs(OrvaneApp& app, ui_test::Driver& ui, const std::function<void()>& draw) {
  for (int i = 0; i < 8 && (app.file_dialog || app.package_job); ++i) {
    if (app.file_dialog) app.file_dialog->task->wait();
    else app.package_job->task->wait();
    ui.frames(1, draw);
  }
}

}  // namespace ov_app::testing
