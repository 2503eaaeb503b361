#include "ov/app/seams.hpp"

#include <cmath>
#include <csignal>
#include <cstdlib>

#include "ov/app/account_tokens.hpp"

namespace ov_app {

namespace sys = ov_core::sys;

// ---- Launcher ----

namespace {

class SystemChild final : public ChildHandle {
 public:
  explicit SystemChild(sys::Child child) : child_(std::move(child)) {}
  ~SystemChild() override { kill_and_reap(); }
  int pid() const override { return child_.pid(); }
  void kill_and_reap() override {
    if (reaped_) return;
    child_.kill(SIGKILL);
    (void)child_.wait();
    reaped_ = true;
  }
  bool reap_if_exited() override {
    if (!reaped_ && child_.try_wait()) reaped_ = true;
    return reaped_;
  }
  sys::Child::StderrTail stderr_tail(std::size_t max_bytes) const override { return child_.stderr_tail(max_bytes); }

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

std::optional<std::filesystem::path> YadFileDialogs::chosen_path(const sys::ProcessResult& result) {
  if (!result.success()) return std::nullopt;
  std::string_view out = result.stdout_bytes;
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

// ---- ffplay ----

FfplayAudioPlayer::FfplayAudioPlayer(std::shared_ptr<ProcessLauncher> launcher, std::string program)
    : launcher_(std::move(launcher)), program_(std::move(program)) {}

FfplayAudioPlayer::~FfplayAudioPlayer() { stop(); }

std::vector<std::string> FfplayAudioPlayer::args(const std::filesystem::path& wav) {
  // "file:" keeps a name from being read as an option or a protocol. "-stats" prints the status
  // line even at the quiet log level.
  return {"-nodisp", "-autoexit", "-loglevel", "quiet", "-stats", "file:" + wav.string()};
}

namespace {

// The clock of one status line ("   1.23 M-A: ...": the first field), none for "nan".
std::optional<double> line_clock(std::string_view line) {
  const std::string field(line.substr(0, line.find("M-A")));
  char* end = nullptr;
  const double clock = std::strtod(field.c_str(), &end);
  if (end == field.c_str() || !std::isfinite(clock)) return std::nullopt;
  return clock;
}

}  // namespace

std::optional<double> FfplayAudioPlayer::status_clock(std::string_view text) {
  // A status line ends with a carriage return, so it overwrites itself on a terminal.
  if (text.empty() || text.back() != '\r') return std::nullopt;
  text.remove_suffix(1);
  if (const auto from = text.find_last_of("\r\n"); from != std::string_view::npos) text.remove_prefix(from + 1);
  return line_clock(text);
}

int FfplayAudioPlayer::sounding_lines(std::string_view text) {
  int n = 0;
  for (std::size_t end = text.find('\r'); end != std::string_view::npos; end = text.find('\r')) {
    std::string_view line = text.substr(0, end);
    if (const auto from = line.find_last_of('\n'); from != std::string_view::npos) line.remove_prefix(from + 1);
    if (line_clock(line)) ++n;
    text.remove_prefix(end + 1);
  }
  return n;
}

std::expected<void, std::string> FfplayAudioPlayer::play(const std::filesystem::path& wav) {
  stop();
  sys::ProcessSpec spec;
  spec.program = program_;
  spec.args = args(wav);
  spec.capture_stdout = false;
  spec.capture_stderr = true;  // its status lines: where the sound is
  auto child = launcher_->spawn(spec);
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  return {};
}

void FfplayAudioPlayer::stop() {
  position_.reset();
  if (!child_) return;
  child_->kill_and_reap();
  child_.reset();
}

std::optional<SoundPosition> FfplayAudioPlayer::position() {
  if (!child_) return position_;
  // A status line is some 70 bytes: the tail holds the whole output while it starts.
  const auto tail = child_->stderr_tail(1024);
  if (!position_ && sounding_lines(tail.text) <= kSettlingLines) return std::nullopt;
  // The clock was read as the line was printed, which is when it arrived to within a pipe's
  // hand-over: it needs no time of its own.
  if (auto clock = status_clock(tail.text)) position_ = SoundPosition{*clock, tail.arrived};
  return position_;
}

void FfplayAudioPlayer::poll() {
  if (!child_ || !child_->reap_if_exited()) return;
  (void)position();  // its last words, read whole now that it is gone
  child_.reset();
}

// ---- System seams ----

Seams Seams::system() {
  Seams s;
  s.clock = std::make_shared<SystemClock>();
  auto launcher = std::make_shared<SystemLauncher>();
  s.launcher = launcher;
  s.file_dialogs = std::make_shared<YadFileDialogs>(launcher);
  s.audio = std::make_shared<FfplayAudioPlayer>(launcher);
  // The process-wide stores live for the whole run; the shared handles don't own them.
  s.provider_keys = std::shared_ptr<ov_providers::keychain::KeyStore>(&ov_providers::keychain::system_key_store(),
                                                                      [](auto*) {});
  s.account_tokens = std::shared_ptr<ov_providers::keychain::KeyStore>(&auth::system_token_store(), [](auto*) {});
  s.textures = std::make_shared<ov_app::ui::MemoryTextureStore>();
  return s;
}

}  // namespace ov_app
