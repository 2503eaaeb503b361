#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

TEST(SysFiles, WriteAtomicThenReadBack) {
    ov_testing::TempDir dir;
    fs::path file = dir / "data.bin";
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
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SysFiles, FailuresAreValues) {
    ov_testing::TempDir dir;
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
