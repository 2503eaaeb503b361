#pragma once
// Seams: the few ways the desktop program reaches outside itself, each one small interface that
// tests replace. Nothing in a view starts a program, touches the GPU or reads the clock itself;
// it goes through the `Seams` the application was built with.
//
//   Clock            monotonic and UTC time                 SystemClock / ManualClock
//   ProcessLauncher  child processes (argv, never a shell)  SystemLauncher / RecordingLauncher
//   FileDialogs      open folder, open file, save file      YadFileDialogs / ScriptedFileDialogs
//   SoundOutput      the audio device the preview plays on  SdlSoundOutput / FakeSoundOutput
//   KeyStore         provider keys and account tokens       Secret Service / MemoryKeyStore
//   TextureStore     pictures by name for ImGui::Image      GlTextureStore / MemoryTextureStore
//   account_backend  the account service's URL, key, curl   the environment's settings / a stand-in
//
// Seams::system() gives the real ones; ov/app/test_seams.hpp gives fakes for tests.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/sys/process.hpp"
#include "ov/core/time.hpp"
#include "ov/app/account/client.hpp"
#include "ov/app/sound_output.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/ui/texture_store.hpp"

namespace ov_app {

// ---- Clock ----
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;           // monotonic: frame timing, polls, playback
  virtual ov_core::Instant now_utc() const = 0;  // wall time: stored instants
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  ov_core::Instant now_utc() const override { return ov_core::now_utc(); }
};

// ---- Child processes ----
// A started child: killed and reaped when the handle goes.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual int pid() const = 0;
  // Ends the child (SIGKILL) and reaps it; safe to call twice.
  virtual void kill_and_reap() = 0;
  // Reaps the child if it has ended by itself, without waiting; true once it is gone.
  virtual bool reap_if_exited() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs to the end (see ov_core::sys::run); the error is for a program that could not start. A
  // stop request kills the child and reaps it at once (the result says `stopped`).
  virtual std::expected<ov_core::sys::ProcessResult, std::string> run(const ov_core::sys::ProcessSpec& spec,
                                                                      std::stop_token stop = {}) = 0;
  // Starts without waiting.
  virtual std::expected<std::unique_ptr<ChildHandle>, std::string> spawn(const ov_core::sys::ProcessSpec& spec) = 0;
};

class SystemLauncher final : public ProcessLauncher {
 public:
  std::expected<ov_core::sys::ProcessResult, std::string> run(const ov_core::sys::ProcessSpec& spec,
                                                              std::stop_token stop = {}) override;
  std::expected<std::unique_ptr<ChildHandle>, std::string> spawn(const ov_core::sys::ProcessSpec& spec) override;
};

// ---- File dialogs (block their caller until the person answers, or until `stop` is requested:
// then the dialog goes and the answer is none) ----
struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // {"*.png", "*.jpg"}
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or none when cancelled or when no dialog could be shown.
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title, std::stop_token stop = {}) = 0;
  virtual std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters,
                                                         std::stop_token stop = {}) = 0;
  virtual std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view suggested_name,
                                                         std::stop_token stop = {}) = 0;
};

// The GTK chooser of `yad --file`, as a child process through the launcher.
class YadFileDialogs final : public FileDialogs {
 public:
  explicit YadFileDialogs(std::shared_ptr<ProcessLauncher> launcher, std::string program = "yad");
  std::optional<std::filesystem::path> pick_folder(std::string_view title, std::stop_token stop = {}) override;
  std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters,
                                                 std::stop_token stop = {}) override;
  std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view suggested_name,
                                                 std::stop_token stop = {}) override;

  // The argv of each dialog (after the program), for tests.
  static std::vector<std::string> folder_args(std::string_view title);
  static std::vector<std::string> file_args(std::string_view title, const std::vector<FileFilter>& filters);
  static std::vector<std::string> save_args(std::string_view title, std::string_view suggested_name);
  // The path yad printed: its first line, when exit status 0 and not empty.
  static std::optional<std::filesystem::path> chosen_path(const ov_core::sys::ProcessResult& result);

 private:
  std::optional<std::filesystem::path> ask(std::vector<std::string> args, std::stop_token stop);
  std::shared_ptr<ProcessLauncher> launcher_;
  std::string program_;
};

// ---- Sound ----
// The preview's sound output (ov/app/sound_output.hpp): SdlSoundOutput, or a fake in tests.

// ---- All of them ----
struct Seams {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ProcessLauncher> launcher;
  std::shared_ptr<FileDialogs> file_dialogs;
  std::shared_ptr<SoundOutput> sound;
  // Provider keys (the Providers window) and the account's tokens: two services of one store kind.
  std::shared_ptr<ov_providers::keychain::KeyStore> provider_keys;
  std::shared_ptr<ov_providers::keychain::KeyStore> account_tokens;
  // Set once the window's GL context exists (a MemoryTextureStore until then and in tests).
  std::shared_ptr<ov_app::ui::TextureStore> textures;
  // Where the account service is, asked at every request (its settings are read each time);
  // tests point it at the stand-in.
  std::function<auth::AccountBackend()> account_backend = auth::AccountBackend::from_environment;

  // The real ones: system clock and launcher, yad, SDL's audio, the Secret Service, textures in memory
  // until the window replaces them with GL ones.
  static Seams system();
};

}  // namespace ov_app
