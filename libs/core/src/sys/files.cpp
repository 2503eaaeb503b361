#include "ov/core/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/unique_fd.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ov_core::sys {

namespace {

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// Small enough that a stop request or a progress step is never far off on a slow disk, and
// that two of them in the page cache are nothing to write out at the end.
constexpr std::size_t kCopyPieceBytes = std::size_t{4} << 20;

std::mutex observer_mutex;
std::shared_ptr<const std::function<void(const fs::path&)>> sync_observer;

void tell_observer(const fs::path& path) {
    std::shared_ptr<const std::function<void(const fs::path&)>> observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = sync_observer;
    }
    if (observer && *observer) (*observer)(path);
}

std::expected<void, std::error_code> sync_fd(int fd, bool data_only) {
    while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
        if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
    return {};
}

// Writes all of `len` bytes of `buf`.
bool write_all(int fd, const char* buf, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the writeback of one range (`wait` false) or waits until an earlier one is on the
// disk (`wait` true). A file system that cannot tell ranges apart is left to the final sync.
std::expected<void, std::error_code> write_out(int fd, uint64_t offset, uint64_t length, bool wait) {
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER : SYNC_FILE_RANGE_WRITE;
    while (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return {};
        return std::unexpected(errno_code(errno));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.native(), errno_message(errno)));
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(fmt::format("cannot read {}: {}", path.native(), errno_message(err)));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::expected<OwnedTemp, std::error_code> write_owned_file(const fs::path& final_path, std::string_view bytes,
                                                           unsigned mode) {
    // A locked temporary, so that one left by a crash is told apart from a live writer's and
    // swept by the owner's next start.
    auto temp = OwnedTemp::create_file(final_path, mode);
    if (!temp) return std::unexpected(temp.error());
    if (!write_all(temp->fd(), bytes.data(), bytes.size())) return std::unexpected(errno_code(errno));
    if (auto committed = temp->commit(); !committed) {
        // The content is safe once renamed; only the folder's sync may have failed after it.
        if (!temp->committed()) return std::unexpected(committed.error());
    }
    return temp;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    if (!path.has_filename()) return std::unexpected(fmt::format("cannot write {}: not a file name", path.native()));
    auto written = write_owned_file(path, bytes, mode);
    if (!written) return std::unexpected(fmt::format("cannot write {}: {}", path.native(), written.error().message()));
    return {};
}

std::expected<void, std::error_code> sync_file(const fs::path& path) {
    // A descriptor opened for reading may sync on Linux: the file may be one a child wrote.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code(errno));
    if (auto synced = sync_fd(fd.get(), true); !synced) return synced;
    tell_observer(path);
    return {};
}

std::expected<void, std::error_code> sync_dir(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code(errno));
    if (auto synced = sync_fd(fd.get(), false); !synced) return synced;
    tell_observer(dir);
    return {};
}

std::expected<void, std::error_code> sync_file_and_dir(const fs::path& path) {
    if (auto synced = sync_file(path); !synced) return synced;
    return sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

std::expected<void, std::error_code> copy_synced(int in, int out, const fs::path& out_path, uint64_t total,
                                                 const SyncedCopyOptions& options) {
    uint64_t done = 0;
    // The piece sent to the disk last, not yet waited for.
    uint64_t pending_offset = 0;
    uint64_t pending_length = 0;
    bool in_kernel = true;
    std::vector<char> buffer;
    if (options.progress) options.progress(0, total);
    for (;;) {
        if (options.stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kCopyPieceBytes, 0);
            if (n < 0 && done == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(kCopyPieceBytes);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(n)))
                return std::unexpected(errno_code(errno));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        if (n == 0) break;
        const auto length = static_cast<uint64_t>(n);
        if (auto started = write_out(out, done, length, false); !started) return started;
        if (pending_length > 0) {
            if (auto written = write_out(out, pending_offset, pending_length, true); !written) return written;
        }
        pending_offset = done;
        pending_length = length;
        done += length;
        if (options.progress) options.progress(done, std::max(total, done));
    }
    if (auto synced = sync_fd(out, true); !synced) return synced;
    tell_observer(out_path);
    return {};
}

void set_sync_observer(std::function<void(const fs::path&)> observer) {
    auto shared = observer ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(observer)) : nullptr;
    std::lock_guard lock(observer_mutex);
    sync_observer = std::move(shared);
}

}  // namespace ov_core::sys
