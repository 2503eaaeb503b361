#pragma once
// Temporaries that a crash cannot strand.
//
// A program killed at any instant must leave no partial file under a final name, and nothing
// that the next start of its owner does not clean. So every file or folder that is written
// before it is given its name is made under a hidden temporary name beside its final place,
// and its writer holds an exclusive advisory lock (flock) on it for as long as the object
// that made it lives. The kernel drops the lock with the writer's last descriptor, also when
// the writer is killed, so a sweep can tell a live writer's temporary (lock taken) from one
// that nothing owns any more (lock free), whichever program or thread wrote it.
//
//     auto temp = OwnedTemp::create_file(final_path);   // ".<name>.tmp-<pid>-<n>", locked
//     ...write through temp->fd()...
//     temp->commit();                                   // synced, renamed, folder synced
//
//     sweep_temporaries(folder);                         // at start: removes abandoned ones
//
// Descriptors are close-on-exec: a child process holds the lock only when its writer passes
// fd() on to it (ProcessSpec::inherit_fds), which a writer whose child writes into the
// temporary does. The lock then lasts until the child is gone too, so a sweep never removes
// a file that a living child still writes, even in the instant after its writer was killed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ov/core/sys/unique_fd.hpp"

namespace ov_core::sys {

class OwnedTemp {
 public:
  enum class Kind { File, Folder };

  // A new empty file `.<final name>.tmp-<pid>-<n>` in the folder of `final_path`, opened for
  // reading and writing, with `mode` less the umask, locked.
  static std::expected<OwnedTemp, std::error_code> create_file(const std::filesystem::path& final_path,
                                                               unsigned mode = 0666);
  // A new empty folder, named the same way, locked through a descriptor of the folder.
  static std::expected<OwnedTemp, std::error_code> create_folder(const std::filesystem::path& final_path,
                                                                 unsigned mode = 0777);
  // A new file or folder at exactly `path` (which must not exist; EEXIST otherwise), for
  // owners with names of their own. `final_path` is where commit() puts it.
  static std::expected<OwnedTemp, std::error_code> create_at(const std::filesystem::path& path,
                                                             const std::filesystem::path& final_path, Kind kind,
                                                             unsigned mode);

  OwnedTemp() = default;
  OwnedTemp(OwnedTemp&& other) noexcept;
  OwnedTemp& operator=(OwnedTemp&& other) noexcept;
  OwnedTemp(const OwnedTemp&) = delete;
  OwnedTemp& operator=(const OwnedTemp&) = delete;
  // Removes the temporary unless it was committed or released.
  ~OwnedTemp();

  // Where the temporary is now (its final path once committed); empty once gone.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& final_path() const { return final_; }
  // The descriptor that holds the lock: the file, opened for reading and writing, or the folder.
  int fd() const { return fd_.get(); }
  bool committed() const { return committed_; }

  // Syncs the file's data (a folder: its entries), moves it to its final path and syncs the
  // folder that holds that. `replace` false never replaces what is there (EEXIST). The lock
  // stays held until this object goes, so that an owner may keep the named file from a sweep
  // until a record names it. An error leaves the temporary in place, still this object's.
  std::expected<void, std::error_code> commit(bool replace = true);
  // The same to another final path, for an owner that picks the name only now (a taken name
  // with `replace` false fails with EEXIST and may be tried again with another).
  std::expected<void, std::error_code> commit_to(const std::filesystem::path& final_path, bool replace);

  // Removes the temporary now (a folder with all it holds) and lets go of the lock.
  void discard();

  // Lets go of the lock and forgets the file, leaving it where it is.
  void release();

  // Once committed: forgets the file, which keeps its final name, and hands over the descriptor
  // that holds its lock, for an owner that keeps the named file from a sweep until a record
  // names it and lets the lock go only then. Empty when not committed (the temporary then stays
  // this object's).
  UniqueFd hand_over();

 private:
  std::filesystem::path path_;
  std::filesystem::path final_;
  UniqueFd fd_;
  Kind kind_ = Kind::File;
  bool committed_ = false;
};

// A new file at `final_path` holding `bytes`, written under a temporary name and committed (its
// data and its name synced), for a file that a record is to name: the returned object keeps its
// lock until the owner lets it go, once the record has committed. An error leaves nothing.
std::expected<OwnedTemp, std::error_code> write_owned_file(const std::filesystem::path& final_path,
                                                           std::string_view bytes, unsigned mode = 0666);

// Whether `name` is one OwnedTemp::create_file or create_folder makes: "." followed by a final
// name, ".tmp-" and a suffix.
bool is_owned_temp_name(std::string_view name);

// Takes the lock of the file or folder at `path` if no writer holds it: a descriptor holding
// the lock, or nothing when a writer holds it, the entry is gone, or it is a symbolic link.
std::optional<UniqueFd> try_lock_abandoned(const std::filesystem::path& path);

// Removes the entry at `path` (a folder with all it holds) if no writer holds its lock. True
// when it removed it.
bool remove_if_abandoned(const std::filesystem::path& path);

// Removes each entry of `folder` (not of its sub-folders) whose name `is_temp` accepts and
// whose lock no writer holds; folders go with all they hold. Symbolic links are left alone. A
// missing folder has nothing to sweep. Returns how many entries it removed.
std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view name)>& is_temp = is_owned_temp_name);

}  // namespace ov_core::sys
