#pragma once
// The start screen's and the Project menu's file dialogs run on a worker: a test that clicks one
// lets it answer and draws the frame that acts on the answer (a dialog asked by that answer, as
// the package's destination is, answers in turn).
#include <functional>

#include "ov/app/app.hpp"
#include "ov/ui/test_driver.hpp"

namespace ov_app::testing {

inline void settle_file_dialogs(OrvaneApp& app, ui_test::Driver& ui, const std::function<void()>& draw) {
  for (int i = 0; i < 8 && app.file_dialog; ++i) {
    app.file_dialog->task->wait();
    ui.frames(1, draw);
  }
}

}  // namespace ov_app::testing
