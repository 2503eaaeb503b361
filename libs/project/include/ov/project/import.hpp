#pragma once
// The copy of an outside media file into the project's `media/imports` folder, so that the
// project stays self-contained and the bin refers to every medium by a project-relative path.
//
// A copy of a large file takes long, so it is made in steps: `stage_import` copies the bytes
// under a hidden temporary name and syncs them, `StagedImport::settle` gives the copy its name
// and syncs the folder (both with no lock of the project held), and the command that registers
// the medium takes the named copy over with `StagedImport::place`. A staged copy that is never
// placed is removed, so a failed, cancelled or stopped import leaves nothing behind. Nothing
// of the copy is left to write to the disk by the time the engine lock is taken.
//
// A crash leaves what the object would have removed: the temporary copy, or a named copy that
// no record names yet. So the object holds an advisory lock on the copy from its first byte
// until it goes, and the engine keeps a placed one until the record naming it has committed;
// the sweep at a project's opening (sweep.hpp) removes only copies whose lock it can take.
//
//     auto staged = stage_import(root, source, {.stop = stop});   // slow, no lock held
//     staged->settle();                                            // quick, no lock held
//     ...take the engine lock...
//     auto rel_path = staged->place();                             // no disk write
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/core/error.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

// The error of a copy ended by a stop request (its temporary file is gone).
inline constexpr std::string_view kImportStopped = "Import stopped before the copy was complete";
// The program that clones a file where the file system can (copy-on-write). Started by absolute
// path, so that PATH cannot redirect it.
inline constexpr std::string_view kDefaultCloneProgram = "/bin/cp";

struct ImportOptions {
  // Ends the copy early: a running clone is killed and reaped, the temporary file removed.
  std::stop_token stop;
  // Called between pieces of a byte copy with the bytes written so far and the source's size
  // (from the copying thread).
  std::function<void(uint64_t done, uint64_t total)> progress;
  // The cloning program, given `--reflink=always --preserve=timestamps -- <source> <copy>`;
  // tests name another one to hold or fail the clone.
  std::string clone_program = std::string(kDefaultCloneProgram);
};

// The hidden name a copy has until it is settled: ".import-" + 32 hexadecimal digits + ".part".
bool is_import_temp_name(std::string_view name);

// A finished copy under its temporary name, removed when it goes unless it was placed. It holds
// the copy's lock for as long as it lives, placed or not.
class StagedImport {
 public:
  StagedImport() = default;
  StagedImport(std::filesystem::path dir, std::filesystem::path source, sys::OwnedTemp copy)
      : dir_(std::move(dir)), source_(std::move(source)), copy_(std::move(copy)) {}
  StagedImport(StagedImport&& other) noexcept;
  StagedImport& operator=(StagedImport&& other) noexcept;
  StagedImport(const StagedImport&) = delete;
  StagedImport& operator=(const StagedImport&) = delete;
  ~StagedImport();

  // The source path exactly as given to `stage_import`.
  const std::filesystem::path& source() const { return source_; }
  // Where the copy is while it waits to be placed (under its final name once settled); empty
  // once placed (or for an empty one).
  const std::filesystem::path& temp_path() const;

  // Gives the copy the source's file name in `media/imports`, or `<stem>_<8 hex digits>` plus
  // the extension when that name is taken, never replacing a file, and syncs the folder so
  // that the name lasts. The copy stays this object's: it goes with it unless placed. Made
  // before the engine lock is taken, so that the lock never waits for the disk. Io when it
  // fails (the copy stays this object's). A second call does nothing.
  CoreResult<void> settle();

  // Settles the copy unless it is already, and hands it over: the object no longer removes it,
  // but keeps its lock until it goes, which the owner lets happen once a record names the copy.
  // Returns the project-relative path ("media/imports/<name>").
  CoreResult<std::string> place();

 private:
  void discard();
  std::filesystem::path dir_;
  std::filesystem::path source_;
  sys::OwnedTemp copy_;
  // The copy's name once settled.
  std::optional<std::string> name_;
  bool placed_ = false;
};

// Copies the regular file at `source` under a hidden temporary name in `<root>/media/imports`:
// a copy-on-write clone where the file system allows it, else a byte copy in pieces (reporting
// progress as the pieces reach the disk, checking `stop` between pieces). The copy's data is
// synced before it returns. The copy keeps the source's modification time.
//
// Errors: NotFound "Source media not found: {source}" when the source cannot be reached;
// Validation "Invalid source file name" for a path without a usable UTF-8 file name;
// Validation "Source media is not a regular file: {source}" for a folder, device, FIFO or
// socket; Io when the folder cannot be made or the copy fails; Io kImportStopped when stopped.
// Nothing is left in the folder on any error, and a crash leaves only a temporary that the
// next sweep removes.
CoreResult<StagedImport> stage_import(const std::filesystem::path& root, const std::filesystem::path& source,
                                      const ImportOptions& options = {});

// Whether `rel_path` under `root` is a regular file with the size and modification time of the
// regular file `source`: an earlier copy of it that neither side has changed since.
bool is_unchanged_copy(const std::filesystem::path& root, std::string_view rel_path,
                       const std::filesystem::path& source);

// Stages and places at once: the whole import copy on the caller's thread.
CoreResult<std::string> copy_into_imports(const ProjectStore& store, const std::filesystem::path& source,
                                          std::stop_token stop = {});

namespace detail {
// A test-only switch, for crash tests of the real programs: with OV_TEST_IMPORT_HALT set to
// "<point>:kill" or "<point>:stop", an import reaching `point` sends its own process SIGKILL
// or SIGSTOP. The points: "copy", the temporary copy holding its first bytes; "named", the copy
// under its name before any record names it.
void halt_for_test(std::string_view point);
// The same copy with the cloning program named, so that tests can make the clone fail and
// see the byte copy take over.
CoreResult<std::string> copy_into_imports_with(const std::filesystem::path& root, const std::filesystem::path& source,
                                               const std::string& cp_program);
}  // namespace detail

}  // namespace ov_core::storage
