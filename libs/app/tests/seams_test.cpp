/*
 * Checks two of the app's seams to the system: file dialogs run through yad, and worker threads.
 * The dialog tests go from building the argument list, through reading a finished process, to a
 * whole pick over a launcher whose answers the test sets. The worker tests cover the stop and join
 * when the owner is destroyed, and a thread that fails to start.
 */
#include <gtest/gtest.h>

#include "ov/app/seams.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/app/workers.hpp"

using namespace ov_app;

TEST(Yad, ArgumentsNeverGoThroughAShell) {
  auto a = YadFileDialogs::save_args("Export \"cut\"; rm -rf ~", "Night Drive $(x).mp4");
  // Quotes, the semicolon and $(x) come back unescaped, since each option is one element of the
  // vector and no shell splits it.
  EXPECT_EQ(a, (std::vector<std::string>{"--file", "--save", "--confirm-overwrite", "--title=Export \"cut\"; rm -rf ~",
                                         "--width=900", "--height=600", "--filename=Night Drive $(x).mp4"}));
  auto f = YadFileDialogs::file_args("Import", {{"Images", {"*.png", "*.jpg"}}});
  EXPECT_EQ(f.back(), "--file-filter=Images | *.png *.jpg");
  EXPECT_EQ(YadFileDialogs::folder_args("Choose")[1], "--directory");
}

TEST(Yad, TheChosenPathIsTheFirstLineOfASuccess) {
  ov_core::sys::ProcessResult ok;
  ok.status.exit_code = 0;
  ok.stdout_bytes = "/home/d/Films/My Film\n";
  EXPECT_EQ(YadFileDialogs::chosen_path(ok), std::filesystem::path("/home/d/Films/My Film"));
  ov_core::sys::ProcessResult cancelled;
  cancelled.status.exit_code = 1;
  EXPECT_FALSE(YadFileDialogs::chosen_path(cancelled));
  // Success with nothing printed counts as no choice too.
  ov_core::sys::ProcessResult empty;
  empty.status.exit_code = 0;
  EXPECT_FALSE(YadFileDialogs::chosen_path(empty));
}

TEST(Yad, DialogsGoThroughTheLauncher) {
  auto launcher = std::make_shared<RecordingLauncher>();
  launcher->on_run = [](const ov_core::sys::ProcessSpec&) {
    ov_core::sys::ProcessResult r;
    r.status.exit_code = 0;
    r.stdout_bytes = "/picked\n";
    return std::expected<ov_core::sys::ProcessResult, std::string>(r);
  };
  YadFileDialogs dialogs(launcher);
  EXPECT_EQ(dialogs.pick_folder("Where"), std::filesystem::path("/picked"));
  ASSERT_EQ(launcher->runs.size(), 1u);
  EXPECT_EQ(launcher->runs[0].program, "yad");
  // a missing yad is a cancelled dialog, not a crash
  launcher->on_run = nullptr;
  EXPECT_FALSE(dialogs.pick_file("What", {}));
}

TEST(Workers, AreJoinedAtClose) {
  std::atomic<int> finished{0};
  {
    WorkerThreads w;
    ASSERT_TRUE(w.start("test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reached only once a stop is requested, so a count of 1 after the scope shows that the
      // destructor both asked and waited.
      ++finished;
    }));
    EXPECT_EQ(w.count(), 1u);
  }
  EXPECT_EQ(finished.load(), 1);
}

TEST(Workers, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  WorkerThreads w([](WorkerThreads::Body) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto r = w.start("sign-in", [](std::stop_token) {});
  ASSERT_FALSE(r);
  // rfind from position 0 is a prefix test; the system's own wording follows.
  EXPECT_EQ(r.error().rfind("Could not start the sign-in worker: ", 0), 0u) << r.error();
  EXPECT_EQ(w.count(), 0u);
}
