/*
 * Collects the entry names of a ZIP archive straight from its central directory. The end record is
 * searched for in the tail of the file, gives way to its ZIP64 form when one of its fields is
 * full, and yields the count, size and offset of the directory. Those are checked against the file
 * size before the walk over the headers relies on them. Reads go through pread, so the
 * descriptor's own file position doesn't move, and a failure at one step gives up the whole list.
 */
#include "zip_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "beneath.hpp"

namespace ov_app::package::detail {

namespace {

constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralHeaderSize = 46;

// Little-endian whatever the host's byte order or the alignment of `p`; `bytes` may be 8 at most.
// The bytes 50 4b 05 06 give 0x06054b50.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Goes on after a short read or EINTR; the end of the file before `size` bytes counts as failure.
// A size of 0 succeeds without a read, as for an empty name.
bool read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> central_directory_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  const auto file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < kEndRecordSize) return std::unexpected(std::string("not a ZIP archive"));

  // The end record sits at the end, after a comment of at most 65535 bytes.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndRecordSize + 0xFFFF);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, tail.data(), tail.size(), file_size - tail_size))
    return std::unexpected(std::string("cannot read the end of the archive"));
  std::optional<size_t> end_at;
  for (size_t pos = tail_size - kEndRecordSize + 1; pos-- > 0;) {
    // The signature may also occur inside the archive comment, so the comment length must lead
    // exactly to the end of the file as well.
    if (le(&tail[pos], 4) == kEndRecord && pos + kEndRecordSize + le(&tail[pos + 20], 2) == tail_size) {
      end_at = pos;
      break;
    }
  }
  if (!end_at) return std::unexpected(std::string("not a ZIP archive"));
  const unsigned char* end = &tail[*end_at];
  uint64_t count = le(end + 10, 2);
  uint64_t dir_size = le(end + 12, 4);
  uint64_t dir_offset = le(end + 16, 4);

  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    const uint64_t end_abs = file_size - tail_size + *end_at;
    unsigned char locator[kLocatorSize];
    if (end_abs < kLocatorSize || !read_at(fd, locator, sizeof locator, end_abs - kLocatorSize) ||
        le(locator, 4) != kZip64Locator)
      return std::unexpected(std::string("damaged ZIP64 end record"));
    unsigned char end64[56];
    if (!read_at(fd, end64, sizeof end64, le(locator + 8, 8)) || le(end64, 4) != kZip64EndRecord)
      return std::unexpected(std::string("damaged ZIP64 end record"));
    count = le(end64 + 32, 8);
    dir_size = le(end64 + 40, 8);
    dir_offset = le(end64 + 48, 8);
  }
  // Subtracting instead of adding keeps huge ZIP64 values from wrapping around. The bound on
  // `count` also limits the reserve below: a directory of 92 bytes can hold two headers of 46 at
  // most.
  if (dir_offset > file_size || dir_size > file_size - dir_offset || count > dir_size / kCentralHeaderSize)
    return std::unexpected(std::string("damaged central directory"));

  std::vector<std::string> names;
  names.reserve(count);
  uint64_t at = dir_offset;
  const uint64_t dir_end = dir_offset + dir_size;
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char header[kCentralHeaderSize];
    if (at + kCentralHeaderSize > dir_end || !read_at(fd, header, sizeof header, at) || le(header, 4) != kCentralHeader)
      return std::unexpected(std::string("damaged central directory"));
    const uint64_t name_size = le(header + 28, 2);
    const uint64_t rest = name_size + le(header + 30, 2) + le(header + 32, 2);
    if (at + kCentralHeaderSize + rest > dir_end) return std::unexpected(std::string("damaged central directory"));
    std::string name(name_size, '\0');
    if (!read_at(fd, name.data(), name.size(), at + kCentralHeaderSize))
      return std::unexpected(std::string("damaged central directory"));
    names.push_back(std::move(name));
    at += kCentralHeaderSize + rest;
  }
  return names;
}

}  // namespace ov_app::package::detail
