/*
 * Connects the program to the real system: processes, file dialogs shown by a separate program,
 * and the set of handles the app is given at start. A dialog request becomes an argument list,
 * runs through the launcher until the process ends or is stopped, and its output is read back as a
 * path or nothing. A spawned child is instead handed back as a handle that its holder polls or
 * kills. Seams::system() ties these together, with one launcher shared by the dialogs and the app.
 */
#include "ov/app/seams.hpp"

#include <cmath>
#include <csignal>
#include <cstdlib>

#include "ov/app/account_tokens.hpp"

namespace ov_app {

namespace sys = ov_core::sys;

// ---- Launcher ----

namespace {

// Owns one running process and ends it when destroyed, so dropping the handle leaves neither a
// running child nor a zombie. Once reaped_ is set the child is not signalled or waited for again,
// since the system may have given its pid to another process.
class SystemChild final : public ChildHandle {
 public:
  explicit SystemChild(sys::Child child) : child_(std::move(child)) {}
  ~SystemChild() override { kill_and_reap(); }
  int pid() const override { return child_.pid(); }
  void kill_and_reap() override {
    if (reaped_) return;
    // SIGKILL can't be caught or ignored, so the wait that follows isn't held up by a child that
    // refuses to quit.
    child_.kill(SIGKILL);
    (void)child_.wait();
    reaped_ = true;
  }
  // Never blocks, and may be called repeatedly: after the first true it answers from reaped_
  // alone.
  bool reap_if_exited() override {
    if (!reaped_ && child_.try_wait()) reaped_ = true;
    return reaped_;
  }

 private:
  sys::Child child_;
  bool reaped_ = false;
};

}  // namespace

std::expected<sys::ProcessResult, std::string> SystemLauncher::run(const sys::ProcessSpec& spec, std::stop_token stop) {
  return sys::run(spec, std::move(stop));
}

std::expected<std::unique_ptr<ChildHandle>, std::string> SystemLauncher::spawn(const sys::ProcessSpec& spec) {
  auto child = sys::Child::spawn(spec);
  if (!child) return std::unexpected(child.error());
  return std::make_unique<SystemChild>(std::move(*child));
}

// ---- yad ----

YadFileDialogs::YadFileDialogs(std::shared_ptr<ProcessLauncher> launcher, std::string program)
    : launcher_(std::move(launcher)), program_(std::move(program)) {}

std::vector<std::string> YadFileDialogs::folder_args(std::string_view title) {
  return {"--file", "--directory", "--title=" + std::string(title), "--width=900", "--height=600"};
}

std::vector<std::string> YadFileDialogs::file_args(std::string_view title, const std::vector<FileFilter>& filters) {
  std::vector<std::string> a = {"--file", "--title=" + std::string(title), "--width=900", "--height=600"};
  for (const auto& f : filters) {
    // Builds the name, a bar, then the patterns parted by blanks: "Orvane Package" with "*.ov.zip"
    // gives "--file-filter=Orvane Package | *.ov.zip".
    std::string spec = f.name + " |";
    for (const auto& p : f.patterns) spec += " " + p;
    a.push_back("--file-filter=" + spec);
  }
  return a;
}

std::vector<std::string> YadFileDialogs::save_args(std::string_view title, std::string_view suggested_name) {
  std::vector<std::string> a = {"--file", "--save", "--confirm-overwrite", "--title=" + std::string(title),
                                "--width=900", "--height=600"};
  if (!suggested_name.empty()) a.push_back("--filename=" + std::string(suggested_name));
  return a;
}

// A cancelled dialog ends with a failing exit status and gives no path, as does empty output.
std::optional<std::filesystem::path> YadFileDialogs::chosen_path(const sys::ProcessResult& result) {
  if (!result.success()) return std::nullopt;
  std::string_view out = result.stdout_bytes;
  // Takes the first line: "/home/x/a\n" gives "/home/x/a". Without a newline find returns npos and
  // substr keeps the whole text.
  out = out.substr(0, out.find('\n'));
  if (out.empty()) return std::nullopt;
  return std::filesystem::path(std::string(out));
}

std::optional<std::filesystem::path> YadFileDialogs::ask(std::vector<std::string> args, std::stop_token stop) {
  sys::ProcessSpec spec;
  spec.program = program_;
  spec.args = std::move(args);
  spec.capture_stderr = false;
  // No time limit: the person takes the time they need. Closing the program stops it.
  auto r = launcher_->run(spec, std::move(stop));
  // Callers get the same empty answer for a dialog that couldn't be run as for one that was
  // cancelled.
  if (!r) return std::nullopt;
  return chosen_path(*r);
}

std::optional<std::filesystem::path> YadFileDialogs::pick_folder(std::string_view title, std::stop_token stop) {
  return ask(folder_args(title), std::move(stop));
}

std::optional<std::filesystem::path> YadFileDialogs::pick_file(std::string_view title,
                                                               const std::vector<FileFilter>& filters,
                                                               std::stop_token stop) {
  return ask(file_args(title, filters), std::move(stop));
}

std::optional<std::filesystem::path> YadFileDialogs::save_file(std::string_view title, std::string_view suggested_name,
                                                               std::stop_token stop) {
  return ask(save_args(title, suggested_name), std::move(stop));
}

// ---- System seams ----

Seams Seams::system() {
  Seams s;
  s.clock = std::make_shared<SystemClock>();
  auto launcher = std::make_shared<SystemLauncher>();
  s.launcher = launcher;
  s.file_dialogs = std::make_shared<YadFileDialogs>(launcher);
  s.sound = system_sound_output();
  // The process-wide stores live for the whole run; the shared handles don't own them.
  s.provider_keys = std::shared_ptr<ov_providers::keychain::KeyStore>(&ov_providers::keychain::system_key_store(),
                                                                      [](auto*) {});
  // The empty deleter matters: the store is returned by reference, and the default one would try
  // to delete it.
  s.account_tokens = std::shared_ptr<ov_providers::keychain::KeyStore>(&auth::system_token_store(), [](auto*) {});
  s.textures = std::make_shared<ov_app::ui::MemoryTextureStore>();
  return s;
}

}  // namespace ov_app
