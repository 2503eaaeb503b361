/*
 * Checks the file helpers on real files, with each test in a temporary folder of its own: atomic
 * writes, whole reads, file modes and a copy that syncs its result. Failures come back as values,
 * so a result is checked before its content or error is used. The copy test also installs a sync
 * observer, which stays in place until it is replaced.
 */
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/unique_fd.hpp"
#include "ov/testing/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stop_token>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

TEST(SysFiles, WriteAtomicThenReadBack) {
    ov_testing::TempDir dir;
    fs::path file = dir / "data.bin";
    // The length is given because the literal holds a zero byte; without it the string would end
    // after "binary".
    std::string first("binary\0bytes\n", 13);
    ASSERT_TRUE(sys::write_file_atomic(file, first));
    EXPECT_EQ(sys::read_file(file).value(), first);

    std::string second(300000, 'z');  // replacing, longer than one read
    ASSERT_TRUE(sys::write_file_atomic(file, second));
    EXPECT_EQ(sys::read_file(file).value(), second);
    ASSERT_TRUE(sys::write_file_atomic(file, ""));
    EXPECT_EQ(sys::read_file(file).value(), "");

    // No temporary file stays behind.
    auto entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(entries, 1);
}

TEST(SysFiles, ModeIsApplied) {
    ov_testing::TempDir dir;
    ASSERT_TRUE(sys::write_file_atomic(dir / "secret", "token", 0600));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
    // The mask removes the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SysFiles, FailuresAreValues) {
    ov_testing::TempDir dir;
    // Missing parent folders are not created; the write fails instead.
    auto missing_dir = sys::write_file_atomic(dir / "no" / "such" / "file", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_THAT(missing_dir.error(), testing::HasSubstr("cannot write"));
    auto missing = sys::read_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), testing::HasSubstr("absent"));
    EXPECT_FALSE(sys::read_file(dir.path()));  // a folder
}

TEST(SysFiles, TempDirIsFreshAndRemovedWithItsContent) {
    fs::path kept;
    {
        ov_testing::TempDir a, b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        fs::create_directories(a / "x" / "y");
        ASSERT_TRUE(sys::write_file_atomic(a / "x" / "y" / "f", "data"));
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(SysFiles, CopySyncedCopiesInPiecesSyncsAtTheEndAndStopsBetweenPieces) {
    ov_testing::TempDir dir;
    // 9 MiB take more than one piece to copy, which the progress and stop checks below depend on.
    std::string bytes(9 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(sys::write_file_atomic(dir / "from", bytes));
    std::vector<fs::path> synced;
    sys::set_sync_observer([&](const fs::path& p) { synced.push_back(p); });
    // O_TRUNC empties the target on each call, so the size seen after the stopped copy comes from
    // that copy alone.
    auto copy = [&](const sys::SyncedCopyOptions& options) {
        sys::UniqueFd in(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
        sys::UniqueFd out(::open((dir / "to").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        return sys::copy_synced(in.get(), out.get(), dir / "to", bytes.size(), options);
    };

    std::vector<uint64_t> done;
    sys::SyncedCopyOptions options;
    options.progress = [&](uint64_t d, uint64_t total) {
        EXPECT_EQ(total, bytes.size());
        done.push_back(d);
    };
    ASSERT_TRUE(copy(options));
    EXPECT_EQ(sys::read_file(dir / "to").value(), bytes);
    // At least three reports are expected: 0 before the first byte, one or more on the way, and
    // the full size at the end.
    ASSERT_GE(done.size(), 3u);
    EXPECT_EQ(done.front(), 0u);
    EXPECT_EQ(done.back(), bytes.size());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(synced, std::vector<fs::path>{dir / "to"});

    // Asked to stop after the first piece: the copy ends there, unsynced.
    synced.clear();
    std::stop_source stop;
    options.stop = stop.get_token();
    // The first report is 0, before anything is copied, so the stop is requested only once d is
    // above it.
    options.progress = [&](uint64_t d, uint64_t) {
        if (d > 0) stop.request_stop();
    };
    auto stopped = copy(options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
    EXPECT_LT(fs::file_size(dir / "to"), bytes.size());
    EXPECT_TRUE(synced.empty());

    // A file and then its folder.
    EXPECT_TRUE(sys::sync_file_and_dir(dir / "to"));
    // The stopped copy synced nothing, so the list holds just these two, the file before the
    // folder that names it.
    EXPECT_EQ(synced, (std::vector<fs::path>{dir / "to", dir.path()}));
    EXPECT_EQ(sys::sync_file(dir / "absent").error(), std::errc::no_such_file_or_directory);
    // The observer refers to the local vector, so it must be removed before the test returns; a
    // later sync would otherwise write into a destroyed object.
    sys::set_sync_observer({});
}
